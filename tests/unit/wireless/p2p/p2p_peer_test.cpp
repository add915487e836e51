// The peer table and the frames around it in simulated time: peers from scan results and
// probe requests, their ageing and eviction, the probe answer while listening, and the
// dispatch of received action frames.
#include "p2p_test_util.h"

#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/p2p/p2p_rx.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the listed bytes at the end of b, in order.
void put(Bytes &b, std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v);
}

// Builds one attribute as id, a 16-bit length written low byte first, then the body. For example,
// a two-byte body gives {id, 2, 0, ...}.
Bytes attr(uint8_t id, const Bytes &body) {
    Bytes b{id, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8)};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Wraps the attributes in one vendor element (id 221). Its one-byte length counts the four header
// bytes plus the attributes, so the attributes must total at most 251 bytes. For example, one
// attribute with a two-byte body is 5 bytes, which gives a length of 9.
Bytes p2p_ie(const Bytes &attrs) {
    Bytes b{221, static_cast<uint8_t>(4 + attrs.size()), 0x50, 0x6f, 0x9a, 0x09};
    b.insert(b.end(), attrs.begin(), attrs.end());
    return b;
}

// Test devices differ only in the last byte, so mac(1) prints as "02:00:00:00:cc:01", the text the
// tests compare against.
Bytes mac(uint8_t last) {
    return {0x02, 0x00, 0x00, 0x00, 0xcc, last};
}

// Device Info: address, config methods, primary type, no secondary types, WPS name.
Bytes dev_info(const Bytes &addr, uint16_t methods, const std::string &name) {
    // Unlike the attribute length, the config methods go in high byte first. The name's length has
    // room for one byte only, so names stay under 256 characters.
    Bytes b = addr;
    put(b, {static_cast<uint8_t>(methods >> 8), static_cast<uint8_t>(methods)});
    put(b, {0x00, 0x0a, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x05, 0x00});
    put(b, {0x10, 0x11, 0x00, static_cast<uint8_t>(name.size())});
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

// Gives a scan's elements in this order: an SSID element, then a DS element only when ds is above
// zero (the default -1 leaves it out), then a P2P element with a Capability attribute and a Device
// Info attribute. The device is named "dev" plus the last byte, so 1 gives "dev1".
Bytes device_ies(uint8_t last, uint16_t methods = 0x0188, const std::string &ssid = "DIRECT-", int ds = -1) {
    Bytes ies{0, static_cast<uint8_t>(ssid.size())};
    ies.insert(ies.end(), ssid.begin(), ssid.end());
    if (ds > 0) put(ies, {3, 1, static_cast<uint8_t>(ds)});
    Bytes attrs = attr(2, {0x25, 0x00});
    Bytes info = attr(13, dev_info(mac(last), methods, "dev" + std::to_string(last)));
    attrs.insert(attrs.end(), info.begin(), info.end());
    Bytes p2p = p2p_ie(attrs);
    ies.insert(ies.end(), p2p.begin(), p2p.end());
    return ies;
}

// Owns one module and the event loop for one test. The hooks record into the vectors through
// cb_ctx, which points at this object, so the object must not be copied or moved while the module
// lives.
struct PeerAir {
    p2p_module *p2p = nullptr;
    std::vector<std::string> found, lost, debug;
    std::vector<Bytes> probe_responses;
    std::vector<unsigned int> probe_freqs;

    // Turns the callback context back into the fixture that registered it.
    static PeerAir *of(void *ctx) { return static_cast<PeerAir *>(ctx); }
    // Six two-digit bytes and five colons make 17 characters; the 18th byte holds the terminator.
    static std::string text(const uint8_t *a) {
        char buf[18];
        snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
        return buf;
    }
    // Records the address together with the reported device name, for example "02:00:00:00:cc:01
    // dev1".
    static void device_found(void *ctx, const uint8_t *addr, const p2p_peer_info *info, int) {
        of(ctx)->found.push_back(text(addr) + " " + info->device_name);
    }
    static void device_lost(void *ctx, const uint8_t *addr) { of(ctx)->lost.push_back(text(addr)); }
    // Copies the frame bytes so the tests can inspect them after the buffer is gone, and keeps
    // each frequency in the same order. It always returns 0.
    static int send_probe_response(void *ctx, const wpa_buf *buf, unsigned int freq) {
        of(ctx)->probe_responses.emplace_back(wpa_buf_head(buf), wpa_buf_head(buf) + wpa_buf_len(buf));
        of(ctx)->probe_freqs.push_back(freq);
        return 0;
    }
    static void debug_text(void *ctx, int, const char *text) { of(ctx)->debug.push_back(text); }

    // The event loop is set up before the module is created. The destructor tears them down in the
    // reverse order.
    explicit PeerAir(size_t max_peers = 100) {
        eloop_init();
        p2p_module_config cfg = p2p_test_config();
        cfg.max_peers = max_peers;
        cfg.cb_ctx = this;
        cfg.hooks.device_found = device_found;
        cfg.hooks.device_lost = device_lost;
        cfg.hooks.send_probe_response = send_probe_response;
        cfg.hooks.debug_text = debug_text;
        p2p = p2p_module_create(&cfg);
    }
    ~PeerAir() {
        p2p_module_destroy(p2p);
        eloop_destroy();
    }
    // Stamps the scan result with the current relative time, so the peer counts as heard just now.
    int scan(uint8_t last, int freq, const Bytes &ies) {
        os_reltime now;
        os_get_reltime(&now);
        return scan_at(last, freq, ies, now);
    }
    // A scan result whose frame was received at rx_time (scan results can be older than
    // what the table heard since).
    int scan_at(uint8_t last, int freq, const Bytes &ies, const os_reltime &rx_time) {
        // The transmitter address is built from the same last byte as the Device Info address in
        // device_ies, so both name the same device.
        const Bytes addr = mac(last);
        // The signal level is fixed at -40 for every simulated result.
        return p2p_scan_result(p2p, addr.data(), freq, &rx_time, -40, ies.data(), ies.size());
    }
    // Needs an exact match of a whole debug line, not a substring.
    bool said(const std::string &line) const {
        for (const std::string &d : debug)
            if (d == line) return true;
        return false;
    }
    // Moves the relative clock forward, so ageing checks see the time as passed without sleeping.
    // Calls add up: 30 followed by 31 makes 61 seconds.
    void pass_seconds(int s) { os_reltime_add_test_offset(s, 0); }
};

TEST(P2pPeer, ScanResultAddsReportedPeerWithListenFrequencyAndName) {
    PeerAir air;
    ASSERT_EQ(air.scan(1, 2437, device_ies(1)), 0);
    ASSERT_EQ(air.found.size(), 1u);
    EXPECT_EQ(air.found[0], "02:00:00:00:cc:01 dev1");
    const Bytes a = mac(1);
    p2p_peer *peer = p2p_peer_get(air.p2p, a.data());
    ASSERT_NE(peer, nullptr);
    // With no DS element, the listen frequency is simply the frequency the result was received on.
    EXPECT_EQ(peer->listen_freq, 2437);
    EXPECT_EQ(peer->info.config_methods, 0x0188);
    // The same frame again is not reported again within the find.
    air.scan(1, 2437, device_ies(1));
    EXPECT_EQ(air.found.size(), 1u);
    char text[1000];
    ASSERT_GT(p2p_peer_info_text(peer, text, sizeof(text)), 0);
    EXPECT_NE(std::string(text).find("listen_freq=2437\n"), std::string::npos) << text;
    EXPECT_NE(std::string(text).find("flags=[REPORTED]\n"), std::string::npos) << text;
    // Too small a buffer for the first part gives 0.
    EXPECT_EQ(p2p_peer_info_text(peer, text, 40), 0);
}

TEST(P2pPeer, ListenFrequencyAndOperatingSsidRules) {
    struct Case {
        int freq;
        int ds;
        std::string ssid;
        int listen_freq;
        size_t oper_ssid_len;
    };
    // On 2.4 GHz, channel n maps to 2407 + 5n MHz, so channel 6 gives 2437. Channel 14 is the
    // exception at 2484.
    const Case cases[] = {
        {2412, 6, "DIRECT-", 2437, 0},    // the DS parameter set names the channel
        {2412, 14, "DIRECT-", 2484, 0},   // channel 14
        {5180, 6, "DIRECT-", 5180, 0},    // not on 2.4 GHz: the DS element is not used
        {2462, -1, "DIRECT-xy", 2462, 9}, // a group's SSID is kept
        {2462, -1, "DIRECT-", 2462, 0},   // the wildcard is no group SSID
    };
    // A fresh fixture for each case keeps a peer from one case out of the next.
    for (const Case &c : cases) {
        PeerAir air;
        air.scan(1, c.freq, device_ies(1, 0x0188, c.ssid, c.ds));
        const Bytes a = mac(1);
        p2p_peer *peer = p2p_peer_get(air.p2p, a.data());
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(peer->listen_freq, c.listen_freq) << c.freq << " ds " << c.ds;
        // "DIRECT-xy" is 9 bytes, the expected length of the kept SSID.
        EXPECT_EQ(peer->oper_ssid_len, c.oper_ssid_len) << c.ssid;
    }
}

TEST(P2pPeer, DeviceWithoutConfigMethodsOnSocialChannelIsNotReported) {
    PeerAir air;
    air.scan(1, 2437, device_ies(1, 0));
    EXPECT_TRUE(air.found.empty());
    EXPECT_TRUE(air.said("Do not report peer 02:00:00:00:cc:01 with unknown config methods"));
    // The same zero config methods on 5180 MHz is reported, so the rule depends on the frequency
    // the device was heard on.
    air.scan(2, 5180, device_ies(2, 0));
    EXPECT_EQ(air.found.size(), 1u);
}

TEST(P2pPeer, ScanDataWithoutDeviceAddressOrGarbageIsRefused) {
    PeerAir air;
    // Has only a Capability attribute, with neither a Device Info nor a Device ID attribute.
    const Bytes no_addr = p2p_ie(attr(2, {0x25, 0x00}));
    EXPECT_EQ(air.scan(1, 2437, no_addr), 0); // the scan goes on
    // The Device Info attribute claims 255 bytes (0xff, 0x00 low byte first) but only 2 follow.
    // The element length of 9 covers the 4 header bytes plus these 5.
    const Bytes garbage = {221, 9, 0x50, 0x6f, 0x9a, 0x09, 13, 0xff, 0x00, 1, 2};
    air.scan(2, 2437, garbage);
    // Neither result left an entry in the table.
    EXPECT_EQ(air.p2p->peers, nullptr);
    EXPECT_TRUE(air.said("Ignore scan data without P2P Device Info or P2P Device Id"));
}

TEST(P2pPeer, PeerSilentForMoreThanSixtySecondsExpiresAndIsReportedLost) {
    PeerAir air;
    // Peer 1 is heard at 0 s and peer 2 at 30 s. At 61 s peer 1 has been silent for 61 seconds and
    // expires, while peer 2 has been silent for only 31 seconds.
    air.scan(1, 2437, device_ies(1));
    air.pass_seconds(30);
    air.scan(2, 2437, device_ies(2));
    air.pass_seconds(31);
    p2p_expire_stale_peers(air.p2p);
    ASSERT_EQ(air.lost.size(), 1u);
    EXPECT_EQ(air.lost[0], "02:00:00:00:cc:01");
    EXPECT_TRUE(air.said("Expiring old peer entry 02:00:00:00:cc:01"));
    const Bytes a2 = mac(2);
    EXPECT_NE(p2p_peer_get(air.p2p, a2.data()), nullptr);
    // A peer only seen in probe requests was never reported: it goes without a lost report.
    const Bytes probe = [] {
        Bytes b{0, 7, 'D', 'I', 'R', 'E', 'C', 'T', '-'};
        Bytes ie = p2p_ie(attr(2, {0x21, 0x00}));
        b.insert(b.end(), ie.begin(), ie.end());
        return b;
    }();
    const Bytes a3 = mac(3);
    // Adds a peer from a probe request alone, which never triggers a found report.
    p2p_peer_from_probe_request(air.p2p, a3.data(), probe.data(), probe.size());
    ASSERT_NE(p2p_peer_get(air.p2p, a3.data()), nullptr);
    // Now both remaining peers are over the age. Only peer 2 was reported, so the lost count rises
    // from 1 to 2.
    air.pass_seconds(61);
    p2p_expire_stale_peers(air.p2p);
    EXPECT_EQ(air.p2p->peers, nullptr);
    EXPECT_EQ(air.lost.size(), 2u);
}

TEST(P2pPeer, SilentMemberOfOwnGroupStaysUntilItLeaves) {
    PeerAir air;
    // calloc leaves every field the test does not set at zero.
    auto *cfg = static_cast<p2p_go_group_config *>(calloc(1, sizeof(p2p_go_group_config)));
    ASSERT_NE(cfg, nullptr);
    const uint8_t own[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
    memcpy(cfg->interface_addr, own, 6);
    cfg->max_clients = 4;
    memcpy(cfg->ssid, "DIRECT-qmr", 10);
    cfg->ssid_len = 10;
    cfg->freq = 2437;
    p2p_go_group *group = p2p_go_group_new(air.p2p, cfg);
    ASSERT_NE(group, nullptr);
    // The member associates with its interface address; its Device Info names the device.
    Bytes attrs = attr(2, {0x25, 0x00});
    const Bytes info = attr(13, dev_info(mac(5), 0x0188, "member"));
    attrs.insert(attrs.end(), info.begin(), info.end());
    wpa_buf *p2p_attrs = wpa_buf_alloc_copy(attrs.data(), attrs.size());
    const uint8_t iface[6] = {0x02, 0x00, 0x00, 0x00, 0xbb, 0x05};
    // The member joins under its interface address, but the table entry is keyed by the device
    // address from Device Info, mac(5).
    ASSERT_EQ(p2p_group_member_joined(group, iface, p2p_attrs), 0);
    wpa_buf_free(p2p_attrs);
    const Bytes dev = mac(5);
    ASSERT_NE(p2p_peer_get(air.p2p, dev.data()), nullptr);

    // Silent for longer than the age, still a member: kept, its age starts again.
    air.pass_seconds(61);
    p2p_expire_stale_peers(air.p2p);
    EXPECT_NE(p2p_peer_get(air.p2p, dev.data()), nullptr);
    EXPECT_TRUE(air.lost.empty());
    // 91 seconds after the join the entry is still there, 30 seconds after its age started again.
    air.pass_seconds(30);
    p2p_expire_stale_peers(air.p2p);
    EXPECT_NE(p2p_peer_get(air.p2p, dev.data()), nullptr);

    // Once it left, the next silent minute ends it like any other peer.
    p2p_group_member_left(group, iface);
    // After the member leaves, a silent minute is enough to expire it, and it is reported lost.
    air.pass_seconds(61);
    p2p_expire_stale_peers(air.p2p);
    EXPECT_EQ(p2p_peer_get(air.p2p, dev.data()), nullptr);
    EXPECT_EQ(air.lost, (std::vector<std::string>{"02:00:00:00:cc:05"}));
    p2p_go_group_free(group);
}

TEST(P2pPeer, FullTableEvictsThePeerSeenLongestAgo) {
    // A table with room for three peers.
    PeerAir air(3);
    // Peers 1, 2 and 3 are heard at 0, 1 and 2 s. Peer 4 arrives at 3 s, and peer 1, the longest
    // silent, is removed to make room.
    for (uint8_t i = 1; i <= 3; i++) {
        air.scan(i, 5180, device_ies(i));
        air.pass_seconds(1);
    }
    air.scan(4, 5180, device_ies(4));
    const Bytes a1 = mac(1), a4 = mac(4);
    EXPECT_EQ(p2p_peer_get(air.p2p, a1.data()), nullptr);
    EXPECT_NE(p2p_peer_get(air.p2p, a4.data()), nullptr);
    EXPECT_TRUE(air.said("Remove oldest peer entry to make room for a new peer"));
    // The listing walks newest first and ends after the last.
    p2p_peer *p = p2p_peer_lookup_or_next(air.p2p, nullptr, 0);
    int n = 0;
    while (p != nullptr) {
        n++;
        p = p2p_peer_lookup_or_next(air.p2p, p->info.p2p_device_addr, 1);
    }
    // Three entries match max_peers: the eviction kept the table at its limit.
    EXPECT_EQ(n, 3);
}

// A group owner's elements with a Group Info attribute listing clients first..end-1.
Bytes group_owner_ies(uint8_t owner, uint8_t first, uint8_t end) {
    Bytes gi;
    // Each client descriptor is its length byte, then the device address, an interface address
    // starting with 0x06, fixed capability and type bytes, and the name "c0", "c1" and so on. Each
    // descriptor is 30 bytes plus its length byte, so three clients make 93 bytes.
    for (uint8_t c = first; c < end; c++) {
        Bytes desc = mac(c);
        const Bytes iface = {0x06, 0x00, 0x00, 0x00, 0xcc, c};
        desc.insert(desc.end(), iface.begin(), iface.end());
        put(desc, {0x25, 0x01, 0x88, 0x00, 0x0a, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x05, 0x00});
        put(desc, {0x10, 0x11, 0x00, 0x02, 'c', static_cast<uint8_t>('0' + c - first)});
        gi.push_back(static_cast<uint8_t>(desc.size()));
        gi.insert(gi.end(), desc.begin(), desc.end());
    }
    // The owner's own device data stays in the first P2P element; the Group Info attribute goes in
    // a second P2P element.
    Bytes ies = device_ies(owner, 0x0188, "DIRECT-go");
    Bytes extra = p2p_ie(attr(14, gi));
    ies.insert(ies.end(), extra.begin(), extra.end());
    return ies;
}

TEST(P2pPeer, GroupOwnerListsItsClientsAsGroupClientOnlyPeers) {
    PeerAir air;
    // Clients 10, 11 and 12, since end is exclusive.
    air.scan(1, 2412, group_owner_ies(1, 10, 13));
    for (uint8_t c = 10; c < 13; c++) {
        const Bytes a = mac(c);
        p2p_peer *peer = p2p_peer_get(air.p2p, a.data());
        ASSERT_NE(peer, nullptr) << int(c);
        EXPECT_TRUE(peer->flags & P2P_DEV_GROUP_CLIENT_ONLY);
        // A client's operating frequency is taken from the frequency its owner's result was heard
        // on.
        EXPECT_EQ(peer->oper_freq, 2412);
        EXPECT_EQ(peer->interface_addr[0], 0x06);
    }
    // Four reports: the owner plus its three clients.
    EXPECT_EQ(air.found.size(), 4u);
}

TEST(P2pPeer, FullTableNeverEvictsTheGroupOwnerWhoseClientsAreBeingAdded) {
    // The owner is heard first, then two fresher devices fill the table; a scan result
    // of the owner received back then lists a new client. Making room for the client
    // must not free the owner's record, which is still being updated.
    PeerAir air(3);
    // heard is captured once and reused, so the later owner result carries the old receive time
    // rather than a fresh one.
    os_reltime heard;
    os_get_reltime(&heard);
    air.scan_at(1, 2412, device_ies(1, 0x0188, "DIRECT-go"), heard);
    // Peers 2 and 3 are heard at 1 s and 2 s, after the owner at 0 s, which leaves the owner as
    // the oldest entry in the full table.
    for (uint8_t i = 2; i <= 3; i++) {
        air.pass_seconds(1);
        air.scan(i, 5180, device_ies(i));
    }
    Bytes ies = group_owner_ies(1, 10, 11);
    // A vendor element outside P2P. It is expected back whole, all 7 bytes, in the owner's
    // vendor_elems.
    const Bytes vendor = {221, 5, 0x00, 0x11, 0x22, 0x01, 0x7f};
    ies.insert(ies.end(), vendor.begin(), vendor.end());
    EXPECT_EQ(air.scan_at(1, 2412, ies, heard), 0);

    const Bytes owner = mac(1), client = mac(10), fresher = mac(2);
    p2p_peer *go = p2p_peer_get(air.p2p, owner.data());
    ASSERT_NE(go, nullptr);
    ASSERT_NE(go->info.vendor_elems, nullptr);
    EXPECT_EQ(wpa_buf_len(go->info.vendor_elems), vendor.size());
    EXPECT_NE(p2p_peer_get(air.p2p, client.data()), nullptr);
    // Peer 2, the oldest entry other than the owner, gave up its place to the client.
    EXPECT_EQ(p2p_peer_get(air.p2p, fresher.data()), nullptr);
    EXPECT_EQ(air.lost, std::vector<std::string>{"02:00:00:00:cc:02"});

    // With room for no one but the owner, the client is left out and the owner stays.
    PeerAir tight(1);
    tight.scan_at(1, 2412, device_ies(1, 0x0188, "DIRECT-go"), heard);
    EXPECT_EQ(tight.scan_at(1, 2412, group_owner_ies(1, 10, 11), heard), 0);
    EXPECT_NE(p2p_peer_get(tight.p2p, owner.data()), nullptr);
    EXPECT_EQ(p2p_peer_get(tight.p2p, client.data()), nullptr);
    EXPECT_TRUE(tight.lost.empty());
}

// ---- probe requests while listening

Bytes probe_ies(const std::string &ssid, const Bytes &extra_attrs = {}) {
    // Gives a probe request's elements: the SSID, a supported rates element with 8 rates, and a
    // P2P element holding a Capability attribute followed by extra_attrs.
    Bytes b{0, static_cast<uint8_t>(ssid.size())};
    b.insert(b.end(), ssid.begin(), ssid.end());
    put(b, {1, 8, 0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c});
    Bytes attrs = attr(2, {0x21, 0x00});
    attrs.insert(attrs.end(), extra_attrs.begin(), extra_attrs.end());
    Bytes ie = p2p_ie(attrs);
    b.insert(b.end(), ie.begin(), ie.end());
    return b;
}

TEST(P2pProbe, AnswerDependsOnListenSsidDestinationAndDeviceId) {
    const Bytes bcast(6, 0xff);
    const Bytes own = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    struct Case {
        const char *what;
        bool listening;
        std::string ssid;
        Bytes dst;
        Bytes attrs; // after the Capability attribute
        int result;
    };
    // A Device ID attribute whose length runs past the element.
    const Bytes cut = {3, 6, 0, 0x02, 0x00};
    const Case cases[] = {
        {"not listening", false, "DIRECT-", bcast, {}, P2P_PREQ_NOT_LISTEN},
        {"longer SSID", true, "DIRECT-ab", bcast, {}, P2P_PREQ_NOT_PROCESSED},
        {"other destination", true, "DIRECT-", mac(9), {}, P2P_PREQ_NOT_PROCESSED},
        {"other device id", true, "DIRECT-", bcast, attr(3, mac(9)), P2P_PREQ_NOT_PROCESSED},
        {"own device id", true, "DIRECT-", bcast, attr(3, own), P2P_PREQ_PROCESSED},
        {"to us", true, "DIRECT-", own, {}, P2P_PREQ_PROCESSED},
        {"unparsable attributes", true, "DIRECT-", bcast, cut, P2P_PREQ_NOT_P2P},
        {"unparsable attributes, not listening", false, "DIRECT-", bcast, cut, P2P_PREQ_NOT_P2P},
        {"unparsable attributes, longer SSID", true, "DIRECT-ab", bcast, cut, P2P_PREQ_NOT_PROCESSED},
    };
    // Read together, the outcomes give the order of checks. A longer SSID is refused even when the
    // attributes are unparsable, and unparsable attributes win over not listening, so the SSID is
    // checked first, then parsing, then listening.
    for (const Case &c : cases) {
        PeerAir air;
        if (c.listening) {
            // Set directly, so the handler sees the module as listening on 2437 without a driver.
            air.p2p->in_listen = 1;
            air.p2p->drv_in_listen = 2437;
        }
        const Bytes ies = probe_ies(c.ssid, c.attrs);
        const Bytes sa = mac(5);
        // The third address is the BSSID, which is broadcast throughout. The frequency 2437
        // matches the listen frequency.
        EXPECT_EQ(p2p_rx_probe_request(air.p2p, sa.data(), c.dst.data(), bcast.data(), ies.data(), ies.size(),
                                       2437, 0),
                  c.result)
            << c.what;
        // A response goes out exactly when the request is processed.
        EXPECT_EQ(air.probe_responses.size(), c.result == P2P_PREQ_PROCESSED ? 1u : 0u) << c.what;
    }
    // Without a P2P element it is no P2P probe; garbage does not parse.
    PeerAir air;
    const Bytes plain = {0, 7, 'D', 'I', 'R', 'E', 'C', 'T', '-'};
    // The SSID length claims 7 bytes but only 3 follow. That makes the request malformed, while
    // the complete plain SSID is merely not P2P.
    const Bytes garbage = {0, 7, 'D', 'I', 'R'};
    const Bytes sa = mac(5);
    EXPECT_EQ(p2p_rx_probe_request(air.p2p, sa.data(), bcast.data(), bcast.data(), plain.data(), plain.size(),
                                   2437, 0),
              P2P_PREQ_NOT_P2P);
    EXPECT_EQ(p2p_rx_probe_request(air.p2p, sa.data(), bcast.data(), bcast.data(), garbage.data(),
                                   garbage.size(), 2437, 0),
              P2P_PREQ_MALFORMED);
}

TEST(P2pProbe, ResponseHasWildcardSsidOfdmRatesAndListenChannel) {
    PeerAir air;
    air.p2p->in_listen = 1;
    air.p2p->drv_in_listen = 2437;
    const Bytes bcast(6, 0xff), sa = mac(5);
    const Bytes ies = probe_ies("DIRECT-");
    ASSERT_EQ(
        p2p_rx_probe_request(air.p2p, sa.data(), bcast.data(), bcast.data(), ies.data(), ies.size(), 2437, 0),
        P2P_PREQ_PROCESSED);
    ASSERT_EQ(air.probe_responses.size(), 1u);
    const Bytes &f = air.probe_responses[0];
    ASSERT_GT(f.size(), 58u);
    // 0x50 in the first frame-control byte marks a management frame of the probe response subtype.
    EXPECT_EQ(f[0], 0x50);
    // The first address, at offset 4, is the requester.
    EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 10), sa);
    // 24 header bytes plus an 8-byte timestamp put the beacon interval at offset 32, read low byte
    // first.
    EXPECT_EQ(f[32] | f[33] << 8, 100);
    EXPECT_EQ(f[34] | f[35] << 8, 0x0430);
    const Bytes fixed = {0,    7,    'D',  'I',  'R',  'E',  'C',  'T',  '-', 1, 8,
                         0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c, 3,   1, 6};
    // The SSID, rates and DS elements start right after the 2-byte capability field. The DS
    // element's channel 6 matches 2437.
    EXPECT_EQ(Bytes(f.begin() + 36, f.begin() + 58), fixed);
    EXPECT_EQ(air.probe_freqs[0], 2437u);
    // A frequency without a channel builds nothing.
    wpa_buf *buf = wpa_buf_alloc(2000);
    // 2300 MHz maps to no channel, so the builder gives -1.
    EXPECT_EQ(p2p_build_probe_response(air.p2p, buf, nullptr, sa.data(), 2300), -1);
    wpa_buf_free(buf);
}

TEST(P2pProbe, ResponseNamesTheNegotiationPeersPasswordAndTheDeviceCapability) {
    PeerAir air;
    ASSERT_EQ(air.scan(1, 2437, device_ies(1)), 0);
    const Bytes a = mac(1);
    p2p_peer *peer = p2p_peer_get(air.p2p, a.data());
    ASSERT_NE(peer, nullptr);
    // Method of the negotiation peer (none: no peer) and the password ID announced.
    const struct {
        int method;
        int pw_id;
    } cases[] = {
        {-1, -1}, {P2P_WPS_PBC, 0x0004}, {P2P_WPS_PIN_DISPLAY, 0x0005}, {P2P_WPS_PIN_KEYPAD, 0x0001}};
    for (const auto &c : cases) {
        // Without a negotiation peer, the response carries no Device Password ID.
        air.p2p->go_neg_peer = c.method < 0 ? nullptr : peer;
        peer->wps_method = c.method < 0 ? P2P_WPS_NOT_READY : c.method;
        wpa_buf *ies = p2p_build_probe_resp_ies(air.p2p);
        ASSERT_NE(ies, nullptr);
        p2p_message msg{};
        ASSERT_EQ(p2p_parse_ies(wpa_buf_head(ies), wpa_buf_len(ies), &msg), 0);
        EXPECT_EQ(msg.dev_password_id_present, c.pw_id >= 0) << c.method;
        if (c.pw_id >= 0) {
            EXPECT_EQ(msg.dev_password_id, c.pw_id) << c.method;
        }
        // The capability is the device's own, client discoverability included.
        ASSERT_NE(msg.capability, nullptr);
        EXPECT_EQ(msg.capability[0], air.p2p->dev_capab);
        EXPECT_TRUE(msg.capability[0] & P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY);
        EXPECT_EQ(msg.capability[1], 0);
        p2p_parse_free(&msg);
        wpa_buf_free(ies);
    }
    // Cleared before the fixture is destroyed, so the module holds no negotiation peer at that
    // point.
    air.p2p->go_neg_peer = nullptr;
}

TEST(P2pProbe, RequestedDeviceTypeMustMatchOwnTypeOrCategory) {
    // Own primary type: category 1, OUI 0050F204, sub-category 1 (p2p_test_config).
    struct Case {
        Bytes type;
        int result;
    };
    const Case cases[] = {
        {{0x00, 0x01, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x01}, P2P_PREQ_PROCESSED},
        {{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, P2P_PREQ_PROCESSED}, // the whole category
        {{0x00, 0x07, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x01}, P2P_PREQ_NOT_PROCESSED},
        {{0x00, 0x01, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x02}, P2P_PREQ_NOT_PROCESSED},
    };
    const Bytes bcast(6, 0xff), sa = mac(5);
    for (const Case &c : cases) {
        PeerAir air;
        air.p2p->in_listen = 1;
        air.p2p->drv_in_listen = 2437;
        Bytes ies = probe_ies("DIRECT-");
        // A WPS element with Version and one Requested Device Type.
        Bytes wps = {221,  4 + 5 + 12, 0x00, 0x50, 0xf2, 0x04, 0x10, 0x4a,
                     0x00, 0x01,       0x10, 0x10, 0x6a, 0x00, 0x08};
        wps.insert(wps.end(), c.type.begin(), c.type.end());
        ies.insert(ies.end(), wps.begin(), wps.end());
        EXPECT_EQ(p2p_rx_probe_request(air.p2p, sa.data(), bcast.data(), bcast.data(), ies.data(), ies.size(),
                                       2437, 0),
                  c.result)
            << int(c.type[1]) << "/" << int(c.type[7]);
    }
}

// ---- action frames

TEST(P2pAction, DispatchLogsByKindAndDropsShortOrForeignFrames) {
    PeerAir air;
    const Bytes sa = mac(7), da = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    struct Case {
        uint8_t category;
        Bytes body;
        const char *line; // null: nothing but the RX line, or nothing at all
    };
    // A Public Action body that stops right after its header logs only the RX line. One with a
    // different fourth header byte, or one too short to hold the header, logs nothing.
    const Case cases[] = {
        {4, {9, 0x50, 0x6f, 0x9a, 0x09, 9, 1}, "Unsupported P2P Public Action frame type 9"},
        {4, {9, 0x50, 0x6f, 0x9a, 0x09}, "RX P2P Public Action from 02:00:00:00:cc:07"},
        {4, {9, 0x50, 0x6f, 0x9a, 0x0a, 0, 1}, nullptr},
        {127, {0x50, 0x6f, 0x9a, 0x09, 0, 1}, "Received P2P Action - Notice of Absence"},
        {127, {0x50, 0x6f, 0x9a, 0x09, 7, 1}, "Received P2P Action - unknown type 7"},
        {4, {9}, nullptr},
        {127, {}, nullptr},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so said and empty look only at this frame's output.
        air.debug.clear();
        p2p_rx_action(air.p2p, da.data(), sa.data(), da.data(), c.category, c.body.data(), c.body.size(),
                      2437);
        if (c.line != nullptr)
            EXPECT_TRUE(air.said(c.line)) << c.line;
        else
            EXPECT_TRUE(air.debug.empty()) << int(c.category) << " " << c.body.size();
    }
    // None of these frames moves the module out of idle.
    EXPECT_EQ(air.p2p->state, P2P_IDLE);
}

} // namespace
