// What the group owner's group object answers about itself: whether a probe request's
// requested device type or Device ID names the owner or a member, whether a Group ID names
// the group, and the channels the owner shares with its members.
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_peer.h"

#include "p2p_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The owner's device address; it also serves as the group's interface address, so the Group ID
// test builds its expected value from these six bytes.
const Bytes OwnDev = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}; // p2p_test_config's
const Bytes OwnType = {0x00, 0x01, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x01};
const Bytes MemberDev = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
const Bytes MemberIface = {0x02, 0xaa, 0x00, 0x00, 0x00, 0x01};
const Bytes PrinterType = {0x00, 0x03, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x01};
const Bytes CameraType = {0x00, 0x04, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x02};
const std::string Ssid = "DIRECT-qmr";

// The group hands each new pair of element buffers to this callback, which frees both, so the
// queries can run without keeping the elements.
void drop_ies(void *, wpa_buf *a, wpa_buf *b) {
    wpa_buf_free(a);
    wpa_buf_free(b);
}

wpa_buf *buf(const Bytes &b) {
    return wpa_buf_alloc_copy(b.data(), b.size());
}

// One owner with a fresh module and group; each case below builds its own, so members never carry
// over between cases.
struct Owner {
    p2p_module *p2p;
    p2p_go_group *group;
    Owner() {
        p2p_module_config cfg = p2p_test_config();
        p2p = p2p_module_create(&cfg);
        auto *gcfg = static_cast<p2p_go_group_config *>(calloc(1, sizeof(p2p_go_group_config)));
        memcpy(gcfg->interface_addr, OwnDev.data(), 6);
        gcfg->max_clients = 4;
        memcpy(gcfg->ssid, Ssid.data(), Ssid.size());
        gcfg->ssid_len = Ssid.size();
        gcfg->freq = 2437;
        gcfg->ie_update = drop_ies;
        group = p2p_go_group_new(p2p, gcfg);
    }
    // Torn down in reverse order of creation, the group first, since it was made from the module.
    ~Owner() {
        p2p_go_group_free(group);
        p2p_module_destroy(p2p);
    }
    // A member whose Device Info names a printer with a camera as secondary type.
    void printer_joins() {
        // The Device Info body: device address, two bytes, primary type, a count of 1 secondary
        // type, the camera type, and a name attribute holding "p", for 6+2+8+1+8+5 = 30 bytes.
        Bytes info = MemberDev;
        info.insert(info.end(), {0x00, 0x80});
        info.insert(info.end(), PrinterType.begin(), PrinterType.end());
        info.push_back(1);
        info.insert(info.end(), CameraType.begin(), CameraType.end());
        info.insert(info.end(), {0x10, 0x11, 0x00, 0x01, 'p'});
        // A Capability attribute with a 2-byte body, then the Device Info header; its length is
        // little-endian, so 30 fits the low byte and the high byte stays 0.
        Bytes a = {2, 2, 0, 0x20, 0, 13, static_cast<uint8_t>(info.size()), 0};
        a.insert(a.end(), info.begin(), info.end());
        wpa_buf *b = buf(a);
        // The member joins under its interface address; the Device Info inside names its device
        // address.
        ASSERT_EQ(p2p_group_member_joined(group, MemberIface.data(), b), 0);
        wpa_buf_free(b);
    }
};

// WPS attributes of a probe request asking for the given device types.
Bytes requested_types(std::initializer_list<Bytes> types) {
    // WPS attributes use a 2-byte big-endian id and a 2-byte big-endian length, unlike the P2P
    // attributes.
    Bytes w = {0x10, 0x4a, 0x00, 0x01, 0x10}; // version
    for (const Bytes &t : types) {
        // Each requested type goes in as its own attribute of length 8, one per 8-byte type.
        w.insert(w.end(), {0x10, 0x6a, 0x00, 0x08});
        w.insert(w.end(), t.begin(), t.end());
    }
    return w;
}

Bytes device_id(const Bytes &addr) {
    Bytes a = {3, 6, 0};
    a.insert(a.end(), addr.begin(), addr.end());
    return a;
}

} // namespace

TEST(P2pGroupQuery, RequestedDeviceTypeMustNameTheOwnerOrAMember) {
    // Only the first two bytes are set; the case expecting a match shows that zeros in the rest
    // make a request by category alone.
    const Bytes category_printer = {0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    struct Case {
        const char *what;
        Bytes wps;
        bool with_member;
        int matches;
    } cases[] = {
        {"nothing requested", requested_types({}), false, 1},
        {"the owner's type", requested_types({OwnType}), false, 1},
        {"a member's primary type", requested_types({PrinterType}), true, 1},
        {"a member's secondary type", requested_types({CameraType}), true, 1},
        {"a member's category", requested_types({category_printer}), true, 1},
        {"one of several", requested_types({{0, 9, 0, 0x50, 0xf2, 4, 0, 1}, PrinterType}), true, 1},
        {"nobody's type", requested_types({{0, 9, 0, 0x50, 0xf2, 4, 0, 1}}), true, 0},
        {"a printer, none in the group", requested_types({PrinterType}), false, 0},
        {"attributes that do not parse", Bytes{0x10, 0x6a, 0x00, 0x08, 0x00}, true, 1},
    };
    // The last case declares an 8-byte type but carries 1 byte; a stream that does not parse
    // counts as a match, not a refusal.
    for (const Case &c : cases) {
        Owner o;
        if (c.with_member) o.printer_joins();
        wpa_buf *w = buf(c.wps);
        EXPECT_EQ(p2p_group_matches_requested_type(o.group, w), c.matches) << c.what;
        wpa_buf_free(w);
    }
    Owner o;
    // No WPS attributes at all means nothing was requested, so the group answers as matching.
    EXPECT_EQ(p2p_group_matches_requested_type(o.group, nullptr), 1);
}

TEST(P2pGroupQuery, MemberWithAShortDescriptorMatchesNoType) {
    Owner o;
    // Capability and a Device Info that ends after the primary type: no descriptor for the
    // group info, nothing to match.
    Bytes a = {2, 2, 0, 0x20, 0, 13, 16, 0};
    a.insert(a.end(), MemberDev.begin(), MemberDev.end());
    a.insert(a.end(), {0x00, 0x80});
    a.insert(a.end(), PrinterType.begin(), PrinterType.end());
    wpa_buf *b = buf(a);
    ASSERT_EQ(p2p_group_member_joined(o.group, MemberIface.data(), b), 0);
    wpa_buf_free(b);
    wpa_buf *w = buf(requested_types({PrinterType}));
    EXPECT_EQ(p2p_group_matches_requested_type(o.group, w), 0);
    wpa_buf_free(w);
}

TEST(P2pGroupQuery, DeviceIdMustNameTheOwnerOrAMember) {
    struct Case {
        const char *what;
        Bytes attrs;
        int matches;
    } cases[] = {
        {"no Device ID", Bytes{2, 2, 0, 0, 0}, 1},
        {"the owner", device_id(OwnDev), 1},
        {"the member", device_id(MemberDev), 1},
        {"the member's interface", device_id(MemberIface), 0},
        {"somebody else", device_id({0x02, 0, 0, 0, 0x77, 0x77}), 0},
        {"attributes that do not parse", Bytes{3, 6, 0, 0x02}, 1},
    };
    for (const Case &c : cases) {
        Owner o;
        // The printer member is present in every case; only its device address (MemberDev) may
        // match, not the interface address it joined with.
        o.printer_joins();
        wpa_buf *p = buf(c.attrs);
        // A Device ID cut short after one address byte counts as a match, as with WPS attributes
        // that do not parse.
        EXPECT_EQ(p2p_group_matches_device_id(o.group, p), c.matches) << c.what;
        wpa_buf_free(p);
    }
}

TEST(P2pGroupQuery, GroupIdIsTheOwnersDeviceAddressAndTheSsid) {
    Owner o;
    // Group ID is the 6-byte device address followed directly by the SSID bytes, with no length
    // field between.
    Bytes id = OwnDev;
    id.insert(id.end(), Ssid.begin(), Ssid.end());
    EXPECT_EQ(p2p_group_id_matches(o.group, id.data(), id.size()), 1);
    Bytes other_addr = id;
    // Flipping the low bit of the last address byte leaves the SSID intact, so only the address
    // decides this result.
    other_addr[5] ^= 1;
    EXPECT_EQ(p2p_group_id_matches(o.group, other_addr.data(), other_addr.size()), 0);
    EXPECT_EQ(p2p_group_id_matches(o.group, id.data(), id.size() - 1), 0); // SSID cut short
    // Five bytes are too few to hold even the address.
    EXPECT_EQ(p2p_group_id_matches(o.group, id.data(), 5), 0);
    Bytes longer = id;
    longer.push_back('x');
    EXPECT_EQ(p2p_group_id_matches(o.group, longer.data(), longer.size()), 0);
}

TEST(P2pGroupQuery, CommonFrequenciesOfTheOwnerAndItsKnownMembers) {
    Owner o;
    int freqs[20];
    unsigned int n = 20;
    ASSERT_EQ(p2p_group_common_freqs(o.group, freqs, &n), 0);
    // Channels 1 to 11 step 5 MHz from 2412, so freqs[10] is 2412 + 10 × 5 = 2462.
    EXPECT_EQ(n, 11u); // the owner's channels 1 to 11
    EXPECT_EQ(freqs[0], 2412);
    EXPECT_EQ(freqs[10], 2462);

    // A member known as a peer with channels 1, 6 and 13 leaves 1 and 6.
    o.printer_joins();
    // The peer is looked up by the member's device address from its Device Info, not by the
    // interface address.
    p2p_peer *peer = p2p_peer_get(o.p2p, MemberDev.data());
    ASSERT_NE(peer, nullptr);
    peer->channels = p2p_channels{};
    peer->channels.reg_classes = 1;
    peer->channels.reg_class[0].reg_class = 81;
    peer->channels.reg_class[0].channels = 3;
    peer->channels.reg_class[0].channel[0] = 1;
    peer->channels.reg_class[0].channel[1] = 6;
    // Intersected with the owner's 1 to 11, channel 13 drops out; 1 and 6 give 2412 and 2412 + 5 ×
    // 5 = 2437.
    peer->channels.reg_class[0].channel[2] = 13;
    n = 20;
    ASSERT_EQ(p2p_group_common_freqs(o.group, freqs, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(freqs[0], 2412);
    EXPECT_EQ(freqs[1], 2437);
    // The list stays zero-terminated within the room given.
    freqs[1] = -1;
    n = 2;
    ASSERT_EQ(p2p_group_common_freqs(o.group, freqs, &n), 0);
    // Room for 2 entries leaves 1 for a frequency and 1 for the zero, so n comes back as 1.
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(freqs[0], 2412);
    EXPECT_EQ(freqs[1], 0);
    // A null output array or a null group fails with -1.
    EXPECT_EQ(p2p_group_common_freqs(o.group, nullptr, &n), -1);
    EXPECT_EQ(p2p_group_common_freqs(nullptr, freqs, &n), -1);
}
