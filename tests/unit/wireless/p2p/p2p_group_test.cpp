// The group this device owns, on the module's side: the group SSID, the passphrase and
// the one the appliance keeps, and the P2P elements of beacons, probe responses and
// association responses with the members they describe. The elements are read here byte
// by byte as the Wi-Fi Direct attribute layout has them, not with the module's parser.
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_go_store.h"
#include "wireless/p2p/p2p_group.h"

#include "p2p_test_util.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t DevAddr[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

struct Module {
    explicit Module(const char *name = "qmr-p2p", const char *postfix = "", unsigned int passphrase_len = 8) {
        p2p_module_config cfg = p2p_test_config();
        cfg.dev_name = const_cast<char *>(name);
        cfg.ssid_postfix_len = strlen(postfix);
        memcpy(cfg.ssid_postfix, postfix, cfg.ssid_postfix_len);
        cfg.passphrase_len = passphrase_len;
        cfg.p2p_intra_bss = 1;
        p2p = p2p_module_create(&cfg);
    }
    ~Module() { p2p_module_destroy(p2p); }
    p2p_module *p2p;
};

std::string group_ssid(p2p_module *p2p) {
    uint8_t ssid[32];
    size_t len = 0;
    EXPECT_EQ(p2p_make_group_ssid(p2p, ssid, &len), 0);
    return std::string(reinterpret_cast<char *>(ssid), len);
}

// The P2P attributes of every P2P element (221, OUI 50-6F-9A, type 9) of an element list,
// concatenated; each element is checked for its length on the way.
Bytes p2p_attributes(const wpa_buf *ies, int *elements = nullptr) {
    Bytes out;
    int n = 0;
    const uint8_t *p = wpa_buf_head(ies);
    size_t left = wpa_buf_len(ies);
    while (left >= 2) {
        const size_t len = p[1];
        EXPECT_LE(2 + len, left);
        if (p[0] == 221 && len >= 4 && memcmp(p + 2, "\x50\x6f\x9a\x09", 4) == 0) {
            out.insert(out.end(), p + 6, p + 2 + len);
            n++;
        }
        p += 2 + len;
        left -= 2 + len;
    }
    EXPECT_EQ(left, 0u);
    if (elements) *elements = n;
    return out;
}

// {attribute id: body} of an attribute stream (id, 2-byte little-endian length, body).
std::map<int, Bytes> attributes(const Bytes &a) {
    std::map<int, Bytes> out;
    size_t pos = 0;
    while (pos + 3 <= a.size()) {
        const size_t len = a[pos + 1] | (a[pos + 2] << 8);
        EXPECT_LE(pos + 3 + len, a.size());
        out[a[pos]] =
            Bytes(a.begin() + static_cast<long>(pos) + 3, a.begin() + static_cast<long>(pos + 3 + len));
        pos += 3 + len;
    }
    EXPECT_EQ(pos, a.size());
    return out;
}

// The P2P attributes a P2P client puts in its association request: Capability and a
// Device Info with its device address and name.
wpa_buf *client_attrs(uint8_t last, const char *name) {
    Bytes a = {2, 2, 0, 0x25, 0x00}; // capability: service discovery, concurrent, invitation
    Bytes info = {0x02, 0x11, 0x22, 0x33, 0x44, last, 0x01, 0x88, 0x00,
                  0x0a, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x05, 0x00};
    info.push_back(0x10);
    info.push_back(0x11);
    info.push_back(0x00);
    info.push_back(static_cast<uint8_t>(strlen(name)));
    info.insert(info.end(), name, name + strlen(name));
    a.push_back(13);
    a.push_back(static_cast<uint8_t>(info.size()));
    a.push_back(0);
    a.insert(a.end(), info.begin(), info.end());
    return wpa_buf_alloc_copy(a.data(), a.size());
}

struct Recorder {
    Bytes beacon, probe;
    int beacon_updates = 0;
    std::vector<int> idle;
};

void record_ies(void *ctx, wpa_buf *beacon, wpa_buf *probe) {
    auto *r = static_cast<Recorder *>(ctx);
    if (beacon) {
        r->beacon.assign(wpa_buf_head(beacon), wpa_buf_head(beacon) + wpa_buf_len(beacon));
        r->beacon_updates++;
    }
    r->probe.clear();
    if (probe) r->probe.assign(wpa_buf_head(probe), wpa_buf_head(probe) + wpa_buf_len(probe));
    wpa_buf_free(beacon);
    wpa_buf_free(probe);
}

void record_idle(void *ctx, int idle) {
    static_cast<Recorder *>(ctx)->idle.push_back(idle);
}

p2p_go_group *new_group(p2p_module *p2p, Recorder *r, unsigned int max_clients, int persistent = 0) {
    auto *cfg = static_cast<p2p_go_group_config *>(calloc(1, sizeof(p2p_go_group_config)));
    cfg->persistent_group = persistent;
    memcpy(cfg->interface_addr, DevAddr, 6);
    cfg->max_clients = max_clients;
    memcpy(cfg->ssid, "DIRECT-qmr", 10);
    cfg->ssid_len = 10;
    cfg->freq = 2437;
    cfg->cb_ctx = r;
    cfg->ie_update = record_ies;
    cfg->idle_update = record_idle;
    return p2p_go_group_new(p2p, cfg);
}

std::map<int, Bytes> attrs_of(const Bytes &ies, int *elements = nullptr) {
    wpa_buf *b = wpa_buf_alloc_copy(ies.data(), ies.size());
    auto out = attributes(p2p_attributes(b, elements));
    wpa_buf_free(b);
    return out;
}

} // namespace

TEST(P2pGroupSsid, NameAndPostfixShareTheTwentyFiveBytesAfterTheWildcard) {
    const std::string forty(40, 'n');
    struct Case {
        const char *name, *postfix, *expected;
    } cases[] = {
        {"Printer", "", "DIRECT-Printer"},
        {forty.c_str(), "", "DIRECT-nnnnnnnnnnnnnnnnnnnnnnnnn"},
        {forty.c_str(), "-post", "DIRECT-nnnnnnnnnnnnnnnnnnnn-post"},
        {"", "-post", "DIRECT--post"},
    };
    for (const Case &c : cases) {
        Module m(c.name, c.postfix);
        const std::string ssid = group_ssid(m.p2p);
        EXPECT_EQ(ssid, c.expected) << c.name << "/" << c.postfix;
        EXPECT_LE(ssid.size(), 32u);
    }
}

TEST(P2pGroupSsid, WithoutNameAndPostfixTwoRandomCharactersFollowTheWildcard) {
    Module m("", "");
    std::set<std::string> seen;
    for (int i = 0; i < 20; i++) {
        const std::string ssid = group_ssid(m.p2p);
        ASSERT_EQ(ssid.size(), 9u) << ssid;
        EXPECT_EQ(ssid.substr(0, 7), "DIRECT-");
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(ssid[7])) &&
                    isalnum(static_cast<unsigned char>(ssid[8])));
        seen.insert(ssid);
    }
    // Never the bare wildcard, and not one fixed suffix either.
    EXPECT_GT(seen.size(), 1u);
}

TEST(P2pGroupPassphrase, RandomOfTheConfiguredLengthAndNotFromTheDeviceAddress) {
    for (unsigned int len : {8u, 12u, 63u}) {
        Module a("qmr", "", len), b("qmr", "", len); // the same device address
        p2p_group_params pa{}, pb{};
        ASSERT_EQ(p2p_go_params(a.p2p, &pa), 0);
        ASSERT_EQ(p2p_go_params(b.p2p, &pb), 0);
        EXPECT_EQ(strlen(pa.passphrase), len);
        for (const char *c = pa.passphrase; *c; c++)
            EXPECT_TRUE(isalnum(static_cast<unsigned char>(*c))) << pa.passphrase;
        EXPECT_STRNE(pa.passphrase, pb.passphrase);
        // Not the address bytes written as hexadecimal digits.
        EXPECT_STRNE(pa.passphrase, "00000001");
        EXPECT_EQ(std::string(reinterpret_cast<char *>(pa.ssid), pa.ssid_len), "DIRECT-qmr");
    }
}

TEST(P2pGroupPassphrase, TheFirstKeptPassphraseWinsAndGarbageIsReplaced) {
    char dir[] = "/tmp/p2pgoXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/kept";
    supp_p2p_set_go_passphrase_file(file);
    struct Step {
        const char *file_before; // null: leave the file as it is
        const char *offered, *expected;
    } steps[] = {
        {nullptr, "FirstOne", "FirstOne"},               // nothing kept: the new one is kept
        {nullptr, "SecondOne", "FirstOne"},              // kept: it wins
        {"short\n", "ThirdOne", "ThirdOne"},             // too short to be one: replaced
        {"bad\x01passphrase\n", "Fourth01", "Fourth01"}, // not printable: replaced
        {"", "Fifth0001", "Fifth0001"},                  // empty file
    };
    for (const Step &s : steps) {
        if (s.file_before) std::ofstream(file, std::ios::binary | std::ios::trunc) << s.file_before;
        char pass[64];
        snprintf(pass, sizeof(pass), "%s", s.offered);
        ASSERT_EQ(supp_p2p_go_keep_passphrase(pass, sizeof(pass)), 0);
        EXPECT_STREQ(pass, s.expected) << s.offered;
    }
    // A file that cannot be written means no passphrase that would change on restart.
    supp_p2p_set_go_passphrase_file(std::string(dir) + "/missing/kept");
    char pass[64] = "Another1";
    EXPECT_EQ(supp_p2p_go_keep_passphrase(pass, sizeof(pass)), -1);
    supp_p2p_set_go_passphrase_file("");
    unlink(file.c_str());
    rmdir(dir);
}

TEST(P2pGoElements, BeaconCarriesOwnerCapabilityAndDeviceId) {
    Module m;
    Recorder r;
    p2p_go_group *g = new_group(m.p2p, &r, 4, 2);
    ASSERT_NE(g, nullptr);
    auto beacon = attrs_of(r.beacon);
    ASSERT_EQ(beacon.size(), 2u);
    // Device capability without client discoverability; group owner, persistent with
    // reconnect, intra-BSS distribution, and group formation until it is done.
    const uint8_t dev = m.p2p->dev_capab & ~0x02;
    EXPECT_EQ(beacon[2], (Bytes{dev, 0x01 | 0x02 | 0x20 | 0x08 | 0x40}));
    EXPECT_EQ(beacon[3], Bytes(DevAddr, DevAddr + 6));
    p2p_group_formation_done(g);
    EXPECT_EQ(attrs_of(r.beacon)[2], (Bytes{dev, 0x01 | 0x02 | 0x20 | 0x08}));
    // The probe response: Capability and Device Info, no group info without members.
    auto probe = attrs_of(r.probe);
    EXPECT_EQ(probe.count(2), 1u);
    ASSERT_EQ(probe.count(13), 1u);
    EXPECT_EQ(Bytes(probe[13].begin(), probe[13].begin() + 6), Bytes(DevAddr, DevAddr + 6));
    EXPECT_EQ(probe.count(14), 0u);
    EXPECT_EQ(r.idle, (std::vector<int>{1}));
    p2p_go_group_free(g);
}

TEST(P2pGoElements, MembersFillGroupInfoAndTheLimitBitFollowsTheCount) {
    Module m;
    Recorder r;
    p2p_go_group *g = new_group(m.p2p, &r, 2);
    p2p_group_formation_done(g);
    const uint8_t a1[6] = {0x02, 0xaa, 0, 0, 0, 1}, a2[6] = {0x02, 0xaa, 0, 0, 0, 2};
    wpa_buf *c1 = client_attrs(1, "phone");
    ASSERT_EQ(p2p_group_member_joined(g, a1, c1), 0);
    EXPECT_EQ(r.idle, (std::vector<int>{1, 0}));
    auto probe = attrs_of(r.probe);
    ASSERT_EQ(probe.count(14), 1u);
    const Bytes &gi = probe[14];
    // Descriptor: length, device address, interface address, device capability, then the
    // Device Info after its address.
    ASSERT_GE(gi.size(), 14u);
    EXPECT_EQ(gi[0] + 1u, gi.size());
    EXPECT_EQ(Bytes(gi.begin() + 1, gi.begin() + 7), (Bytes{0x02, 0x11, 0x22, 0x33, 0x44, 1}));
    EXPECT_EQ(Bytes(gi.begin() + 7, gi.begin() + 13), Bytes(a1, a1 + 6));
    EXPECT_EQ(gi[13], 0x25);
    EXPECT_EQ(std::string(gi.end() - 5, gi.end()), "phone");
    const uint8_t dev1[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 1};
    ASSERT_NE(p2p_group_member_iface_addr(g, dev1), nullptr);
    EXPECT_EQ(memcmp(p2p_group_member_iface_addr(g, dev1), a1, 6), 0);
    EXPECT_EQ(attrs_of(r.beacon)[2][1] & 0x04, 0);

    // A legacy station is a member without a descriptor; the group is full now.
    ASSERT_EQ(p2p_group_member_joined(g, a2, nullptr), 0);
    EXPECT_EQ(p2p_group_member_count(g), 2u);
    EXPECT_EQ(attrs_of(r.beacon)[2][1] & 0x04, 0x04);
    EXPECT_EQ(attrs_of(r.probe)[14], gi);
    EXPECT_EQ(p2p_group_member_device_addr(g, a2), nullptr);

    // Association again replaces the entry; leaving clears the limit, the last one idles.
    ASSERT_EQ(p2p_group_member_joined(g, a1, c1), 0);
    EXPECT_EQ(p2p_group_member_count(g), 2u);
    p2p_group_member_left(g, a2);
    EXPECT_EQ(attrs_of(r.beacon)[2][1] & 0x04, 0);
    p2p_group_member_left(g, a2); // unknown now: nothing
    p2p_group_member_left(g, a1);
    EXPECT_EQ(p2p_group_member_count(g), 0u);
    EXPECT_EQ(r.idle, (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(attrs_of(r.probe).count(14), 0u);
    wpa_buf_free(c1);
    p2p_go_group_free(g);
}

TEST(P2pGoElements, ManyMembersSplitOverElementsOfAtMost251AttributeBytes) {
    Module m;
    Recorder r;
    p2p_go_group *g = new_group(m.p2p, &r, 20);
    const std::string name(30, 'x');
    for (uint8_t i = 1; i <= 12; i++) {
        const uint8_t a[6] = {0x02, 0xbb, 0, 0, 0, i};
        wpa_buf *c = client_attrs(i, name.c_str());
        ASSERT_EQ(p2p_group_member_joined(g, a, c), 0);
        wpa_buf_free(c);
    }
    int elements = 0;
    wpa_buf *b = wpa_buf_alloc_copy(r.probe.data(), r.probe.size());
    const Bytes attrs = p2p_attributes(b, &elements);
    wpa_buf_free(b);
    EXPECT_GT(elements, 1);
    // Every element but the last is full; the work buffer bounds the whole.
    size_t pos = 0;
    for (int e = 0; e < elements; e++) {
        const size_t len = r.probe[pos + 1];
        if (e + 1 < elements) {
            EXPECT_EQ(len, 255u);
        }
        pos += 2 + len;
    }
    EXPECT_LE(attrs.size(), 500u);
    auto parsed = attributes(attrs);
    ASSERT_EQ(parsed.count(14), 1u);
    // Whole descriptors only.
    const Bytes &gi = parsed[14];
    size_t d = 0, count = 0;
    while (d < gi.size()) {
        d += 1 + gi[d];
        count++;
    }
    EXPECT_EQ(d, gi.size());
    EXPECT_GT(count, 1u);
    EXPECT_LT(count, 12u);
    p2p_go_group_free(g);
}

TEST(P2pGoElements, AssociationResponseElementHasStatusOnlyOnFailure) {
    Module m;
    Recorder r;
    p2p_go_group *g = new_group(m.p2p, &r, 4);
    wpa_buf *ok = p2p_group_make_assoc_response_ie(g, 0);
    EXPECT_EQ(Bytes(wpa_buf_head(ok), wpa_buf_head(ok) + wpa_buf_len(ok)),
              (Bytes{221, 4, 0x50, 0x6f, 0x9a, 0x09}));
    wpa_buf *full = p2p_group_make_assoc_response_ie(g, 3);
    EXPECT_EQ(Bytes(wpa_buf_head(full), wpa_buf_head(full) + wpa_buf_len(full)),
              (Bytes{221, 8, 0x50, 0x6f, 0x9a, 0x09, 0, 1, 0, 3}));
    wpa_buf_free(ok);
    wpa_buf_free(full);
    p2p_go_group_free(g);
}

TEST(P2pGoElements, NoticeOfAbsenceGoesIntoBeaconAndProbeResponse) {
    Module m;
    Recorder r;
    p2p_go_group *g = new_group(m.p2p, &r, 4);
    // Index 1, CTWindow 10 with opportunistic power save, one descriptor.
    const Bytes noa = {1, 0x8a, 255, 100, 0, 0, 0, 200, 0, 0, 0, 50, 0, 0, 0};
    p2p_group_set_noa(g, noa.data(), noa.size());
    EXPECT_EQ(attrs_of(r.beacon)[12], noa);
    EXPECT_EQ(attrs_of(r.probe)[12], noa);
    p2p_group_set_noa(g, nullptr, 0);
    EXPECT_EQ(attrs_of(r.beacon).count(12), 0u);
    p2p_go_group_free(g);
}
