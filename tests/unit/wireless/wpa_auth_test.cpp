// The access point's WPA authenticator against a supplicant side written from the IEEE
// 802.11 text in wpa_auth_peer.h (its primitives checked first against the published
// vectors), for WPA2-CCMP and WPA-TKIP: the 4-way handshake, the group-key handshake and
// rekey, a wrong PSK, retransmissions, replayed and malformed frames. The authenticator
// meets the AP only through its hooks, which the fixture records.
#include "wireless/ap/pmksa_auth.h"
#include "wireless/ap/wpa_auth.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/eloop.h"
#include "wireless/crypto/random_pool.h"
#include "wireless/crypto/random_pool_internal.h"
#include "wireless/rsn/wpa_common.h"

#include "wcrypto/hex.h"
#include "wpa_auth_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using peer::Bytes;

const Bytes AA = unhex("020000000100");
const Bytes SPA = unhex("020000000200");
const Bytes Broadcast = unhex("ffffffffffff");

// ---- the independent side checked against published vectors -----------------------

TEST(WpaAuthPeer, PrimitivesMatchThePublishedVectors) {
    // IEEE 802.11i-2004 H.3.2, case 1: PRF-512(0b x 20, "prefix", "Hi There").
    EXPECT_EQ(hex(peer::prf(Bytes(20, 0x0b), "prefix", bytes("Hi There"), 64)),
              "bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee"
              "75df78c3d31e0f889f012120c0862beb67753e7439ae242edb8373698356cf5a");
    // IEEE 802.11 pass-phrase to PSK: "password", SSID "IEEE".
    EXPECT_EQ(hex(peer::passphrase_psk("password", "IEEE")),
              "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e");
    // RFC 3394 4.1: 128 bits of key data with a 128-bit KEK, both ways.
    const Bytes kek = unhex("000102030405060708090a0b0c0d0e0f");
    const Bytes wrapped = unhex("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5");
    EXPECT_EQ(hex(peer::aes_unwrap(kek, wrapped)), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(peer::aes_wrap(kek, unhex("00112233445566778899aabbccddeeff")), wrapped);
    Bytes bad = wrapped;
    bad[5] ^= 1;
    EXPECT_TRUE(peer::aes_unwrap(kek, bad).empty());
    // RC4 key stream (RFC 6229): 40-bit key at offsets 0 and 240, 128-bit key at 240.
    EXPECT_EQ(hex(peer::rc4(unhex("0102030405"), 0, Bytes(32))),
              "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919");
    EXPECT_EQ(hex(peer::rc4(unhex("0102030405"), 240, Bytes(32))),
              "28cb1132c96ce286421dcaadb8b69eae1cfcf62b03eddb641d77dfcf7f8d8c93");
    EXPECT_EQ(hex(peer::rc4(unhex("0102030405060708090a0b0c0d0e0f10"), 240, Bytes(32))),
              "065902e4b620f6cc36c8589f66432f2bd39d566bc6bce3010768151549f3873f");
}

// ---- the fixture: an authenticator with recording hooks -----------------------------

struct Profile {
    const char *name;
    uint32_t proto;  // WPA_PROTO_*
    uint32_t cipher; // pairwise and group
    int version;     // EAPOL-Key descriptor version
    const char *ie;  // the station's element
    size_t tk_len;
};

const Profile Rsn{
    "WPA2-CCMP", WPA_PROTO_RSN, WPA_CIPHER_CCMP, 2, "30 14 0100 000fac04 0100 000fac04 0100 000fac02 0000",
    16};
const Profile Wpa{
    "WPA-TKIP", WPA_PROTO_WPA, WPA_CIPHER_TKIP, 1, "dd 16 0050f201 0100 0050f202 0100 0050f202 0100 0050f202",
    32};

struct InstalledKey {
    int alg;
    Bytes addr;
    int idx;
    Bytes key;
};

class Auth {
public:
    explicit Auth(const Profile &p, const wpa_auth_config *override_conf = nullptr, bool entropy = true)
        : profile(p) {
        eloop_init();
        // Entropy for the first station's keys (its lack is tested on its own).
        for (int i = 0; i < 10 && entropy && !random_pool_is_ready(); i++)
            random_pool_mark_ready();
        psks.push_back(peer::passphrase_psk("correct horse", "qmr-ap"));
        wpa_auth_config conf;
        conf.wpa = p.proto;
        conf.wpa_key_mgmt = WPA_KEY_MGMT_PSK;
        conf.wpa_pairwise = p.cipher;
        conf.rsn_pairwise = p.cipher;
        conf.wpa_group = p.cipher;
        conf.wpa_group_rekey = 600;
        if (override_conf) conf = *override_conf;
        wpa_auth_hooks h;
        h.ctx = this;
        h.log = [](void *c, const uint8_t *, int, const char *text) { self(c)->logs.push_back(text); };
        h.disconnect = [](void *c, const uint8_t *addr, uint16_t reason) {
            self(c)->disconnects.push_back({Bytes(addr, addr + 6), reason});
        };
        h.mic_failure_report = [](void *c, const uint8_t *) {
            self(c)->mic_failures++;
            return 0;
        };
        h.psk_failure_report = [](void *c, const uint8_t *addr) {
            self(c)->psk_failures.push_back(Bytes(addr, addr + 6));
        };
        h.set_eapol = [](void *c, const uint8_t *addr, int var, int value) {
            self(c)->eapol[{Bytes(addr, addr + 6), var}] = value;
        };
        h.get_eapol = [](void *c, const uint8_t *addr, int var) {
            auto it = self(c)->eapol.find({Bytes(addr, addr + 6), var});
            return it == self(c)->eapol.end() ? 0 : it->second;
        };
        h.get_psk = [](void *c, const uint8_t *, const uint8_t *, const uint8_t *prev) -> const uint8_t * {
            auto &list = self(c)->psks;
            for (size_t i = 0; i < list.size(); i++)
                if (prev == nullptr || (list[i].data() == prev && ++i < list.size())) return list[i].data();
            return nullptr;
        };
        h.get_msk = [](void *c, const uint8_t *, uint8_t *out, size_t *len) {
            const Bytes &m = self(c)->msk;
            if (m.empty()) return -1;
            *len = std::min(*len, m.size());
            std::memcpy(out, m.data(), *len);
            return 0;
        };
        h.set_key = [](void *c, int, int alg, const uint8_t *addr, int idx, const uint8_t *key, size_t len) {
            self(c)->keys.push_back({alg, Bytes(addr, addr + 6), idx, key ? Bytes(key, key + len) : Bytes()});
            return 0;
        };
        h.get_seqnum = [](void *, const uint8_t *, int, uint8_t *seq) {
            std::memset(seq, 0, 8);
            seq[0] = 7; // a transmit counter the RSC field shows
            return 0;
        };
        h.send_eapol = [](void *c, const uint8_t *addr, const uint8_t *data, size_t len, int encrypt) {
            self(c)->sent.push_back({Bytes(addr, addr + 6), Bytes(data, data + len), encrypt});
            return 0;
        };
        h.for_each_sta = [](void *c, int (*cb)(wpa_auth_station *, void *), void *cb_ctx) {
            for (wpa_auth_station *sm : std::vector<wpa_auth_station *>(self(c)->stations))
                if (int r = cb(sm, cb_ctx)) return r;
            return 0;
        };
        auth = wpa_auth_init(AA.data(), &conf, &h);
    }
    ~Auth() {
        std::vector<wpa_auth_station *> gone;
        gone.swap(stations);
        for (wpa_auth_station *sm : gone)
            wpa_auth_station_free(sm);
        wpa_auth_deinit(auth);
        eloop_destroy();
    }

    static Auth *self(void *c) { return static_cast<Auth *>(c); }

    // The last key installed for an address (empty when none).
    Bytes key_for(const Bytes &addr, int *idx = nullptr) const {
        for (size_t i = keys.size(); i-- > 0;)
            if (keys[i].addr == addr && !keys[i].key.empty()) {
                if (idx) *idx = keys[i].idx;
                return keys[i].key;
            }
        return {};
    }
    size_t keys_for(const Bytes &addr) const {
        size_t n = 0;
        for (const auto &k : keys)
            n += k.addr == addr && !k.key.empty();
        return n;
    }

    struct Sent {
        Bytes addr, frame;
        int encrypt;
    };

    const Profile &profile;
    wpa_auth_context *auth = nullptr;
    std::vector<wpa_auth_station *> stations;
    std::vector<Sent> sent;
    std::vector<InstalledKey> keys;
    std::vector<std::pair<Bytes, int>> disconnects;
    std::vector<Bytes> psk_failures;
    std::vector<std::string> logs;
    std::map<std::pair<Bytes, int>, int> eapol;
    std::vector<Bytes> psks;
    Bytes msk; // the 802.1X session key the get_msk hook hands out
    int mic_failures = 0;

    bool logged(const std::string &text) const {
        for (const auto &l : logs)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

// The supplicant side of one station.
struct Station {
    Station(Auth &a, const Bytes &addr, const Bytes &pmk)
        : a(a), addr(addr), pmk(pmk), ie(unhex(a.profile.ie)) {
        snonce = Bytes(32);
        for (size_t i = 0; i < 32; i++)
            snonce[i] = static_cast<uint8_t>(0x40 + i + addr[5]);
    }

    Auth &a;
    Bytes addr, pmk, ie, snonce;
    peer::Ptk ptk;
    wpa_auth_station *sm = nullptr;

    bool rsn() const { return a.profile.proto == WPA_PROTO_RSN; }
    uint8_t type() const { return rsn() ? 2 : 254; }

    void associate() {
        sm = wpa_auth_station_new(a.auth, addr.data(), nullptr);
        ASSERT_NE(sm, nullptr);
        a.stations.push_back(sm);
        ASSERT_EQ(wpa_auth_check_station_element(a.auth, sm, ie.data(), ie.size()), WPA_IE_OK);
        wpa_auth_station_associated(a.auth, sm);
    }
    void receive(const Bytes &frame) { wpa_auth_receive(a.auth, sm, frame.data(), frame.size()); }

    static peer::Key last(const Auth &a) {
        peer::Key k;
        EXPECT_FALSE(a.sent.empty());
        if (!a.sent.empty()) {
            EXPECT_TRUE(peer::Key::parse(a.sent.back().frame.data(), a.sent.back().frame.size(), k));
        }
        return k;
    }

    // Message 2/4 to message 1/4: the SNonce, the element of the association request.
    peer::Key msg2(const peer::Key &m1, const Bytes &extra_kde = {}) {
        ptk = peer::derive_ptk(pmk, AA, addr, m1.nonce, snonce, a.profile.tk_len);
        peer::Key k;
        k.type = type();
        k.info = static_cast<uint16_t>(a.profile.version | peer::KeyTypePairwise | peer::Mic);
        k.replay = m1.replay;
        k.nonce = snonce;
        k.data = ie;
        k.data.insert(k.data.end(), extra_kde.begin(), extra_kde.end());
        return k;
    }
    peer::Key msg4(const peer::Key &m3) {
        peer::Key k;
        k.type = type();
        k.info = static_cast<uint16_t>(a.profile.version | peer::KeyTypePairwise | peer::Mic |
                                       (rsn() ? peer::Secure : 0));
        k.replay = m3.replay;
        return k;
    }
    peer::Key group2(const peer::Key &g1) {
        peer::Key k;
        k.type = type();
        k.info = static_cast<uint16_t>(a.profile.version | peer::Mic | peer::Secure);
        k.replay = g1.replay;
        return k;
    }
    // The GTK and its index a group message 1/2 (or a 3/4 of RSN) carries.
    Bytes gtk_of(const peer::Key &k, int *idx) const {
        Bytes plain = peer::decrypt_key_data(k, ptk.kek);
        if (rsn()) {
            Bytes kde = peer::find_kde(plain, 0x000fac01);
            if (kde.size() < 2) return {};
            *idx = kde[0] & 3;
            return Bytes(kde.begin() + 2, kde.begin() + 2 + static_cast<long>(a.profile.tk_len));
        }
        *idx = (k.info >> 4) & 3;
        plain.resize(a.profile.tk_len);
        return plain;
    }
};

class WpaAuthHandshake : public ::testing::TestWithParam<Profile> {};

// The whole road: keys at start, the 4-way handshake, (for WPA) the group handshake that
// follows, and a group rekey, each frame checked as the standard defines it.
TEST_P(WpaAuthHandshake, FourWayThenGroupRekeyInstallTheKeysBothSidesDerive) {
    const Profile &p = GetParam();
    Auth a(p);
    ASSERT_NE(a.auth, nullptr);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    int gidx = 0;
    ASSERT_EQ(a.key_for(Broadcast, &gidx).size(), p.tk_len);
    EXPECT_EQ(gidx, 1);

    Station s(a, SPA, a.psks[0]);
    s.associate();
    ASSERT_EQ(a.sent.size(), 1u);
    peer::Key m1 = Station::last(a);
    EXPECT_EQ(m1.type, s.type());
    EXPECT_EQ(m1.info, p.version | peer::Ack | peer::KeyTypePairwise);
    EXPECT_EQ(hex(m1.replay), "0000000000000001");
    EXPECT_EQ(m1.key_length, p.tk_len);
    EXPECT_TRUE(m1.data.empty());

    s.receive(s.msg2(m1).signed_bytes(s.ptk.kck));
    ASSERT_EQ(a.sent.size(), 2u);
    peer::Key m3 = Station::last(a);
    EXPECT_EQ(m3.mic, m3.compute_mic(s.ptk.kck)) << "message 3/4 is signed with the KCK both sides derived";
    EXPECT_EQ(m3.nonce, m1.nonce);
    EXPECT_EQ(hex(m3.replay), "0000000000000002");
    size_t own_len = 0;
    const uint8_t *own = wpa_auth_get_own_elements(a.auth, &own_len);
    const Bytes own_ie(own, own + own_len);
    if (p.proto == WPA_PROTO_RSN) {
        EXPECT_EQ(m3.info, p.version | peer::Install | peer::Ack | peer::Mic | peer::Secure |
                               peer::EncrKeyData | peer::KeyTypePairwise);
        const Bytes plain = peer::decrypt_key_data(m3, s.ptk.kek);
        ASSERT_FALSE(plain.empty()) << "the key data unwraps with the KEK";
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<long>(own_len)), own_ie);
        int idx = 0;
        EXPECT_EQ(s.gtk_of(m3, &idx), a.key_for(Broadcast));
        EXPECT_EQ(idx, 1);
        EXPECT_EQ(m3.rsc[0], 7);
    } else {
        EXPECT_EQ(m3.info, p.version | peer::Install | peer::Ack | peer::Mic | peer::KeyTypePairwise);
        EXPECT_EQ(m3.data, own_ie);
    }
    EXPECT_TRUE(a.key_for(SPA).empty()) << "no pairwise key before message 4/4";

    s.receive(s.msg4(m3).signed_bytes(s.ptk.kck));
    EXPECT_EQ(a.key_for(SPA), s.ptk.tk) << "the temporal key installed is the station's";
    EXPECT_EQ(a.keys.back().alg, wpa_cipher_driver_alg(p.cipher));
    EXPECT_EQ(wpa_auth_station_ptk_state(s.sm), WPA_PTK_PTKINITDONE);
    EXPECT_EQ((a.eapol[{SPA, WPA_EAPOL_authorized}]), 1);
    EXPECT_EQ((a.eapol[{SPA, WPA_EAPOL_portValid}]), 1);
    EXPECT_TRUE(a.logged(p.proto == WPA_PROTO_RSN ? "pairwise key handshake completed (RSN)"
                                                  : "pairwise key handshake completed (WPA)"));

    if (p.proto == WPA_PROTO_WPA) {
        // WPA hands the GTK over in a group-key handshake of its own, RC4-encrypted.
        ASSERT_EQ(a.sent.size(), 3u);
        peer::Key g1 = Station::last(a);
        EXPECT_EQ(g1.type, 254);
        EXPECT_EQ(g1.info & ~0x30, p.version | peer::Secure | peer::Mic | peer::Ack);
        EXPECT_EQ(g1.mic, g1.compute_mic(s.ptk.kck));
        int idx = 0;
        EXPECT_EQ(s.gtk_of(g1, &idx), a.key_for(Broadcast));
        EXPECT_EQ(idx, 1);
        s.receive(s.group2(g1).signed_bytes(s.ptk.kck));
        EXPECT_TRUE(a.logged("group key handshake completed (WPA)"));
    }
    EXPECT_EQ(wpa_auth_station_group_state(s.sm), WPA_PTK_GROUP_IDLE);

    // The group rekey interval passes: a new GTK at the other index reaches the station
    // first, and is installed for the group once it answered.
    const size_t before = a.sent.size();
    const Bytes old_gtk = a.key_for(Broadcast);
    eloop_run_due(600, 0);
    ASSERT_EQ(a.sent.size(), before + 1);
    peer::Key r1 = Station::last(a);
    EXPECT_EQ(r1.mic, r1.compute_mic(s.ptk.kck));
    int idx = 0;
    const Bytes new_gtk = s.gtk_of(r1, &idx);
    EXPECT_EQ(idx, 2);
    EXPECT_NE(new_gtk, old_gtk);
    EXPECT_EQ(a.key_for(Broadcast), old_gtk) << "the new GTK waits for the stations";
    s.receive(s.group2(r1).signed_bytes(s.ptk.kck));
    int installed_idx = 0;
    EXPECT_EQ(a.key_for(Broadcast, &installed_idx), new_gtk);
    EXPECT_EQ(installed_idx, 2);
    EXPECT_TRUE(a.disconnects.empty());
}

// A station with the wrong PSK: its 2/4 fails the MIC under every configured PSK; the AP
// reports a possible PSK mismatch, sends message 1/4 four times in all, and then
// deauthenticates the station (reason 2) without a fifth copy.
TEST_P(WpaAuthHandshake, WrongPskReportsMismatchAndDeauthenticatesAfterFourCopiesOfMessage1) {
    const Profile &p = GetParam();
    Auth a(p);
    a.psks.push_back(peer::passphrase_psk("another one", "qmr-ap")); // both are tried
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    Station s(a, SPA, peer::passphrase_psk("wrong horse", "qmr-ap"));
    s.associate();
    peer::Key m1 = Station::last(a);
    s.receive(s.msg2(m1).signed_bytes(s.ptk.kck));
    ASSERT_EQ(a.psk_failures.size(), 1u);
    EXPECT_EQ(a.psk_failures[0], SPA);
    char text[64];
    ASSERT_GT(wpa_auth_psk_mismatch_text(a.psk_failures[0].data(), text, sizeof(text)), 0);
    EXPECT_STREQ(text, "AP-STA-POSSIBLE-PSK-MISMATCH 02:00:00:00:02:00");
    EXPECT_TRUE(a.logged("invalid MIC in msg 2/4 of 4-Way Handshake"));
    EXPECT_TRUE(a.key_for(SPA).empty());

    for (int second = 0; second < 10; second++)
        eloop_run_due(1, 0);
    ASSERT_EQ(a.sent.size(), 4u) << "message 1/4 once and three retransmissions";
    for (size_t i = 0; i < a.sent.size(); i++) {
        peer::Key k;
        ASSERT_TRUE(peer::Key::parse(a.sent[i].frame.data(), a.sent[i].frame.size(), k));
        EXPECT_EQ(k.info, p.version | peer::Ack | peer::KeyTypePairwise);
        EXPECT_EQ(k.replay.back(), i + 1) << "each copy has a new replay counter";
        EXPECT_EQ(k.nonce, m1.nonce);
    }
    ASSERT_EQ(a.disconnects.size(), 1u);
    EXPECT_EQ(a.disconnects[0], (std::pair<Bytes, int>{SPA, 2}));
    EXPECT_TRUE(a.logged("PTKSTART: Retry limit 4 reached"));
}

// Frames that must leave the machine as it was while it waits for message 4/4; the real
// 4/4 afterwards still completes the handshake, and replaying it changes nothing.
TEST_P(WpaAuthHandshake, ReplayedAndMalformedFramesAreRefused) {
    const Profile &p = GetParam();
    Auth a(p);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    Station s(a, SPA, a.psks[0]);
    s.associate();
    peer::Key m1 = Station::last(a);
    const Bytes msg2 = s.msg2(m1).signed_bytes(s.ptk.kck);
    s.receive(msg2);
    peer::Key m3 = Station::last(a);
    peer::Key good4 = s.msg4(m3);
    const Bytes msg4 = good4.signed_bytes(s.ptk.kck);

    struct Bad {
        const char *what;
        Bytes frame;
    };
    std::vector<Bad> bad;
    for (size_t n : {0, 1, 4, 50, 98})
        bad.push_back({"truncated", Bytes(msg4.begin(), msg4.begin() + static_cast<long>(n))});
    Bytes overrun = msg4;
    overrun[98] = 10; // key data length beyond the frame
    bad.push_back({"key data past the end", overrun});
    Bytes long_body = msg4;
    long_body[3] = static_cast<uint8_t>(long_body[3] + 40); // 802.1X length beyond the frame
    bad.push_back({"802.1X length past the end", long_body});
    Bytes not_key = msg4;
    not_key[1] = 0; // EAP packet, not EAPOL-Key
    bad.push_back({"not an EAPOL-Key frame", not_key});
    peer::Key old = good4;
    old.replay = m1.replay;
    bad.push_back({"replay counter of message 1/4", old.signed_bytes(s.ptk.kck)});
    Bytes wrong_mic = msg4;
    wrong_mic[81] ^= 0x01;
    bad.push_back({"wrong MIC", wrong_mic});
    peer::Key ack = good4;
    ack.info |= peer::Ack;
    bad.push_back({"Ack set", ack.signed_bytes(s.ptk.kck)});
    peer::Key no_mic = good4;
    no_mic.info &= static_cast<uint16_t>(~peer::Mic);
    bad.push_back({"MIC flag clear", no_mic.signed_bytes(s.ptk.kck)});
    peer::Key wrong_type = good4;
    wrong_type.type = 77;
    bad.push_back({"unknown descriptor type", wrong_type.signed_bytes(s.ptk.kck)});
    if (p.proto == WPA_PROTO_RSN) {
        peer::Key v1 = good4;
        v1.info = static_cast<uint16_t>((v1.info & ~7) | 1); // HMAC-MD5 with CCMP
        bad.push_back({"descriptor version 1 with CCMP", v1.signed_bytes(s.ptk.kck)});
    }
    bad.push_back({"retransmitted message 2/4", msg2});
    peer::Key g2 = s.group2(m3);
    bad.push_back({"group message 2/2 before the group handshake", g2.signed_bytes(s.ptk.kck)});

    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        const size_t sent = a.sent.size();
        s.receive(b.frame);
        EXPECT_EQ(a.sent.size(), sent);
        EXPECT_TRUE(a.key_for(SPA).empty());
        EXPECT_EQ(wpa_auth_station_ptk_state(s.sm), WPA_PTK_PTKINITNEGOTIATING);
        EXPECT_TRUE(a.disconnects.empty());
    }

    s.receive(msg4);
    EXPECT_EQ(wpa_auth_station_ptk_state(s.sm), WPA_PTK_PTKINITDONE);
    EXPECT_EQ(a.keys_for(SPA), 1u);
    s.receive(msg4);
    s.receive(msg2);
    EXPECT_EQ(a.keys_for(SPA), 1u) << "a replayed 4/4 installs nothing again";
    EXPECT_EQ(wpa_auth_station_ptk_state(s.sm), WPA_PTK_PTKINITDONE);
}

// A 2/4 whose element differs from the one of the association request ends the station.
TEST_P(WpaAuthHandshake, ElementInMessage2DifferentFromAssociationDisconnects) {
    const Profile &p = GetParam();
    Auth a(p);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    Station s(a, SPA, a.psks[0]);
    s.associate();
    peer::Key m2 = s.msg2(Station::last(a));
    m2.data.back() ^= 0x01;
    s.receive(m2.signed_bytes(s.ptk.kck));
    EXPECT_EQ(a.sent.size(), 1u);
    ASSERT_EQ(a.disconnects.size(), 1u);
    EXPECT_EQ(a.disconnects[0].second, 2);
    EXPECT_TRUE(a.logged("WPA IE from (Re)AssocReq did not match with msg 2/4"));
    (void)p;
}

INSTANTIATE_TEST_SUITE_P(Ciphers, WpaAuthHandshake, ::testing::Values(Rsn, Wpa),
                         [](const ::testing::TestParamInfo<Profile> &i) {
                             return std::string(i.param.proto == WPA_PROTO_RSN ? "Wpa2Ccmp" : "WpaTkip");
                         });

// ---- group rekeys, MIC failure reports, 802.1X keys and retransmission timing ----------

// Runs the 4-way handshake of a station to its end.
void complete_four_way(Station &s) {
    s.associate();
    s.receive(s.msg2(Station::last(s.a)).signed_bytes(s.ptk.kck));
    s.receive(s.msg4(Station::last(s.a)).signed_bytes(s.ptk.kck));
    ASSERT_EQ(wpa_auth_station_ptk_state(s.sm), WPA_PTK_PTKINITDONE);
}

// A GTK rekey skips a station still in PTKSTART: only the finished one gets message 1/2,
// and the late one receives the new GTK in its message 3/4.
TEST(WpaAuthRekey, StationInPtkStartIsSkippedAndGetsTheNewGtkInMessage3) {
    Auth a(Rsn);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    Station done(a, SPA, a.psks[0]);
    complete_four_way(done);
    Bytes late_addr = SPA;
    late_addr[5] = 0x99;
    Station late(a, late_addr, a.psks[0]);
    late.associate();
    const peer::Key late_m1 = Station::last(a);
    const size_t before = a.sent.size();
    eloop_run_due(600, 0); // the rekey interval; the late station's 1/4 timer fires as well
    size_t group_msgs = 0;
    for (size_t i = before; i < a.sent.size(); i++) {
        peer::Key k;
        ASSERT_TRUE(peer::Key::parse(a.sent[i].frame.data(), a.sent[i].frame.size(), k));
        if (!(k.info & peer::KeyTypePairwise)) {
            EXPECT_EQ(a.sent[i].addr, SPA) << "only the finished station takes part in the rekey";
            group_msgs++;
        }
    }
    ASSERT_EQ(group_msgs, 1u);
    int idx = 0;
    peer::Key g1;
    for (size_t i = a.sent.size(); i-- > before;)
        if (a.sent[i].addr == SPA) {
            ASSERT_TRUE(peer::Key::parse(a.sent[i].frame.data(), a.sent[i].frame.size(), g1));
            break;
        }
    const Bytes new_gtk = done.gtk_of(g1, &idx);
    EXPECT_EQ(idx, 2);
    // The late station answers its latest 1/4 and gets the new GTK, at index 2.
    peer::Key late_latest;
    for (size_t i = a.sent.size(); i-- > 0;)
        if (a.sent[i].addr == late_addr) {
            ASSERT_TRUE(peer::Key::parse(a.sent[i].frame.data(), a.sent[i].frame.size(), late_latest));
            break;
        }
    EXPECT_EQ(late_latest.nonce, late_m1.nonce);
    late.receive(late.msg2(late_latest).signed_bytes(late.ptk.kck));
    peer::Key m3 = Station::last(a);
    ASSERT_EQ(a.sent.back().addr, late_addr);
    int late_idx = 0;
    EXPECT_EQ(late.gtk_of(m3, &late_idx), new_gtk);
    EXPECT_EQ(late_idx, 2);
}

// With strict rekeying, a station that had the GTK leaving makes a new GTK half a
// second later.
TEST(WpaAuthRekey, StrictRekeyReplacesTheGtkWhenAStationLeaves) {
    wpa_auth_config conf;
    conf.wpa = WPA_PROTO_RSN;
    conf.wpa_key_mgmt = WPA_KEY_MGMT_PSK;
    conf.wpa_pairwise = conf.rsn_pairwise = conf.wpa_group = WPA_CIPHER_CCMP;
    conf.wpa_strict_rekey = 1;
    Auth a(Rsn, &conf);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    Station s(a, SPA, a.psks[0]);
    complete_four_way(s);
    const Bytes gtk = a.key_for(Broadcast);
    a.stations.clear();
    wpa_auth_station_free(s.sm);
    EXPECT_TRUE(a.logged("strict rekeying - force GTK rekey since STA is leaving"));
    eloop_run_due(0, 400000);
    EXPECT_EQ(a.key_for(Broadcast), gtk);
    eloop_run_due(0, 200000);
    int idx = 0;
    const Bytes fresh = a.key_for(Broadcast, &idx);
    EXPECT_NE(fresh, gtk);
    EXPECT_EQ(idx, 2);
}

// A station's Michael MIC failure report: with TKIP it reaches the AP's countermeasures
// hook, with CCMP it is ignored; both start a new 4-way handshake. A replayed request is
// refused.
TEST_P(WpaAuthHandshake, MichaelMicFailureReportOnlyCountsForTkip) {
    const Profile &p = GetParam();
    Auth a(p);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    Station s(a, SPA, a.psks[0]);
    complete_four_way(s);
    if (p.proto == WPA_PROTO_WPA) {
        peer::Key g1 = Station::last(a);
        s.receive(s.group2(g1).signed_bytes(s.ptk.kck));
    }
    peer::Key req;
    req.type = s.type();
    req.info = static_cast<uint16_t>(p.version | peer::Mic | peer::Secure | peer::Error | peer::Request |
                                     peer::KeyTypePairwise);
    req.replay = unhex("00000000000000a0");
    const Bytes frame = req.signed_bytes(s.ptk.kck);
    const size_t before = a.sent.size();
    s.receive(frame);
    EXPECT_EQ(a.mic_failures, p.proto == WPA_PROTO_WPA ? 1 : 0);
    if (p.proto == WPA_PROTO_RSN) {
        EXPECT_TRUE(a.logged("ignore Michael MIC failure report since pairwise cipher is not TKIP"));
    }
    ASSERT_EQ(a.sent.size(), before + 1) << "a new 4-way handshake starts";
    peer::Key m1 = Station::last(a);
    EXPECT_EQ(m1.info, p.version | peer::Ack | peer::KeyTypePairwise);
    s.receive(frame);
    EXPECT_EQ(a.mic_failures, p.proto == WPA_PROTO_WPA ? 1 : 0) << "the same request counter again";
    EXPECT_TRUE(a.logged("received EAPOL-Key request with replayed counter"));
}

// 802.1X: the PMK is the session key's first 32 bytes, message 1/4 names its PMKID; once
// cached, a station naming that PMKID in its element gets the same PMK without EAP.
TEST(WpaAuthIeee8021x, PmkFromTheSessionKeyAndFromThePmksaCache) {
    wpa_auth_config conf;
    conf.wpa = WPA_PROTO_RSN;
    conf.wpa_key_mgmt = WPA_KEY_MGMT_IEEE8021X;
    conf.wpa_pairwise = conf.rsn_pairwise = conf.wpa_group = WPA_CIPHER_CCMP;
    Auth a(Rsn, &conf);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    Bytes &msk = a.msk;
    msk = Bytes(64);
    for (size_t i = 0; i < msk.size(); i++)
        msk[i] = static_cast<uint8_t>(i * 7 + 1);
    a.eapol[{SPA, WPA_EAPOL_keyRun}] = 1;
    a.eapol[{SPA, WPA_EAPOL_keyAvailable}] = 1;
    const Bytes pmk(msk.begin(), msk.begin() + 32);
    Station s(a, SPA, pmk);
    s.ie = unhex("30 14 0100 000fac04 0100 000fac04 0100 000fac01 0000");
    s.associate();
    peer::Key m1 = Station::last(a);
    Bytes name = bytes("PMK Name");
    name.insert(name.end(), AA.begin(), AA.end());
    name.insert(name.end(), SPA.begin(), SPA.end());
    Bytes pmkid = peer::hmac(EVP_sha1(), pmk, name);
    pmkid.resize(16);
    EXPECT_EQ(peer::find_kde(m1.data, 0x000fac04), pmkid);
    s.receive(s.msg2(m1).signed_bytes(s.ptk.kck));
    s.receive(s.msg4(Station::last(a)).signed_bytes(s.ptk.kck));
    ASSERT_EQ(a.key_for(SPA), s.ptk.tk);
    EXPECT_EQ((a.eapol[{SPA, WPA_EAPOL_keyRun}]), 0);

    const Bytes session_key = msk;
    ASSERT_EQ(wpa_auth_cache_pmk(s.sm, session_key.data(), session_key.size(), 0), 0);
    // The station comes back naming the PMKID; the session key is gone.
    a.stations.clear();
    wpa_auth_station_free(s.sm);
    msk.clear();
    // The 802.1X side finds the PMKSA too and lets the key machine run at once.
    a.eapol[{SPA, WPA_EAPOL_keyRun}] = 1;
    a.eapol[{SPA, WPA_EAPOL_keyAvailable}] = 1;
    Station back(a, SPA, pmk);
    back.ie = unhex("30 26 0100 000fac04 0100 000fac04 0100 000fac01 0000 0100");
    back.ie.insert(back.ie.end(), pmkid.begin(), pmkid.end());
    back.associate();
    ASSERT_NE(wpa_auth_station_pmksa(back.sm), nullptr);
    peer::Key again = Station::last(a);
    EXPECT_EQ(peer::find_kde(again.data, 0x000fac04), pmkid);
    back.receive(back.msg2(again).signed_bytes(back.ptk.kck));
    back.receive(back.msg4(Station::last(a)).signed_bytes(back.ptk.kck));
    EXPECT_EQ(a.key_for(SPA), back.ptk.tk);
}

// With a driver that reports EAPOL TX status, message 1/4 is retried after 100 ms unless
// its acknowledgement arrives, which gives the station a second.
TEST(WpaAuthTiming, AcknowledgedMessage1WaitsASecondOtherwiseRetriedAfter100ms) {
    wpa_auth_config conf;
    conf.wpa = WPA_PROTO_RSN;
    conf.wpa_key_mgmt = WPA_KEY_MGMT_PSK;
    conf.wpa_pairwise = conf.rsn_pairwise = conf.wpa_group = WPA_CIPHER_CCMP;
    conf.tx_status = 1;
    Auth a(Rsn, &conf);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    Station s(a, SPA, a.psks[0]);
    s.associate();
    ASSERT_EQ(a.sent.size(), 1u);
    eloop_run_due(0, 110000);
    EXPECT_EQ(a.sent.size(), 2u) << "no acknowledgement: retried after 100 ms";
    Bytes other = SPA;
    other[5] = 0x42;
    Station t(a, other, a.psks[0]);
    t.associate();
    ASSERT_EQ(a.sent.size(), 3u);
    wpa_auth_eapol_tx_status(a.auth, t.sm, 1);
    const size_t now = a.sent.size();
    eloop_run_due(0, 500000);
    size_t to_t = 0;
    for (size_t i = now; i < a.sent.size(); i++)
        to_t += a.sent[i].addr == other;
    EXPECT_EQ(to_t, 0u) << "acknowledged: the station has a second to answer";
    eloop_run_due(0, 600000);
    to_t = 0;
    for (size_t i = now; i < a.sent.size(); i++)
        to_t += a.sent[i].addr == other;
    EXPECT_EQ(to_t, 1u);
}

// Without entropy for the group keys the first station's handshake is refused: its 2/4
// adds its nonce to the pool, marks the pool ready and ends the station; the next
// station gets fresh keys.
TEST(WpaAuthEntropy, FirstHandshakeWithoutEntropyIsRefusedThenTheNextOneWorks) {
    random_pool_reset();
    ASSERT_FALSE(random_pool_is_ready());
    Auth a(Rsn, nullptr, false);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    Station s(a, SPA, a.psks[0]);
    s.associate();
    EXPECT_TRUE(a.logged("not enough entropy in random pool to proceed - reject first 4-way handshake"));
    s.receive(s.msg2(Station::last(a)).signed_bytes(s.ptk.kck));
    EXPECT_EQ(a.sent.size(), 1u) << "no message 3/4";
    ASSERT_EQ(a.disconnects.size(), 1u);
    for (int i = 0; i < 10 && !random_pool_is_ready(); i++)
        random_pool_mark_ready();
    a.stations.clear();
    wpa_auth_station_free(s.sm);
    Station next(a, SPA, a.psks[0]);
    complete_four_way(next);
    EXPECT_EQ(a.key_for(SPA), next.ptk.tk);
}

// A station that answered two copies of message 1/4 with different SNonces: the second
// 2/4 arrives after message 3/4 went out and is taken as an SNonce update; a 4/4 made
// with the first SNonce's PTK against the earlier 3/4 is still accepted, and the key
// installed is that PTK's.
TEST(WpaAuthSnonce, FourOfFourFromTheEarlierSnonceIsAcceptedAfterAnUpdate) {
    Auth a(Rsn);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    Station s(a, SPA, a.psks[0]);
    s.associate();
    const peer::Key m1a = Station::last(a);
    eloop_run_due(1, 0);
    ASSERT_EQ(a.sent.size(), 2u);
    const peer::Key m1b = Station::last(a);
    EXPECT_EQ(m1b.nonce, m1a.nonce);
    // The answer to the first copy with SNonce A.
    s.receive(s.msg2(m1a).signed_bytes(s.ptk.kck));
    ASSERT_EQ(a.sent.size(), 3u);
    const peer::Key m3a = Station::last(a);
    const peer::Ptk ptk_a = s.ptk;
    // The answer to the second copy with SNonce B.
    Station b(a, SPA, a.psks[0]);
    b.sm = s.sm;
    b.snonce[0] ^= 0xff;
    b.receive(b.msg2(m1b).signed_bytes(b.ptk.kck));
    EXPECT_TRUE(a.logged("Process SNonce update from STA based on retransmitted EAPOL-Key 1/4"));
    ASSERT_EQ(a.sent.size(), 4u) << "a new 3/4 with the PTK of SNonce B";
    const peer::Key m3b = Station::last(a);
    EXPECT_EQ(m3b.mic, m3b.compute_mic(b.ptk.kck));
    // The station's 4/4 to the earlier 3/4, made with SNonce A's PTK.
    peer::Key m4 = s.msg4(m3a);
    s.receive(m4.signed_bytes(ptk_a.kck));
    EXPECT_TRUE(a.logged("Try to process received EAPOL-Key 4/4 based on old Replay Counter"));
    EXPECT_EQ(wpa_auth_station_ptk_state(s.sm), WPA_PTK_PTKINITDONE);
    EXPECT_EQ(a.key_for(SPA), ptk_a.tk);
}

// ---- elements ------------------------------------------------------------------------

TEST(WpaAuthElements, OwnElementsPutRsnBeforeWpa) {
    eloop_init();
    wpa_auth_config conf;
    conf.wpa = WPA_PROTO_WPA | WPA_PROTO_RSN;
    conf.wpa_key_mgmt = WPA_KEY_MGMT_PSK;
    conf.wpa_pairwise = WPA_CIPHER_TKIP;
    conf.rsn_pairwise = WPA_CIPHER_CCMP;
    conf.wpa_group = WPA_CIPHER_TKIP;
    conf.wmm_enabled = 1;
    wpa_auth_hooks h;
    wpa_auth_context *auth = wpa_auth_init(AA.data(), &conf, &h);
    ASSERT_NE(auth, nullptr);
    size_t len = 0;
    const uint8_t *ie = wpa_auth_get_own_elements(auth, &len);
    EXPECT_EQ(hex(ie, len), "30140100000fac020100000fac040100000fac020c00"
                            "dd160050f20101000050f20201000050f20201000050f202");
    wpa_auth_deinit(auth);
    eloop_destroy();
}

TEST(WpaAuthElements, StationElementCheckGivesTheReasonCodes) {
    Auth a(Rsn);
    struct Case {
        const char *ie;
        int result;
        uint16_t reason;
    };
    const Case cases[] = {
        {"30 14 0100 000fac04 0100 000fac04 0100 000fac02 0000", WPA_IE_OK, 0},
        {"dd 16 0050f201 0100 0050f204 0100 0050f204 0100 0050f202", WPA_INVALID_PROTO, 13}, // WPA, RSN only
        {"30 14 0100 000fac02 0100 000fac04 0100 000fac02 0000", WPA_INVALID_GROUP, 18},     // TKIP group
        {"30 14 0100 000fac04 0100 000fac02 0100 000fac02 0000", WPA_INVALID_PAIRWISE, 19},  // TKIP only
        {"30 14 0100 000fac04 0100 000fac04 0100 000fac01 0000", WPA_INVALID_AKMP, 20},      // 802.1X
        {"30 05 0100 000f", WPA_INVALID_IE, 13},                                             // truncated
        {"30", WPA_INVALID_IE, 13},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ie);
        wpa_auth_station *sm = wpa_auth_station_new(a.auth, SPA.data(), nullptr);
        ASSERT_NE(sm, nullptr);
        const Bytes ie = unhex(c.ie);
        const int r = wpa_auth_check_station_element(a.auth, sm, ie.data(), ie.size());
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(wpa_auth_element_reason(r), c.reason);
        if (r == WPA_IE_OK) {
            EXPECT_EQ(wpa_auth_station_version(sm), 2);
            EXPECT_EQ(wpa_auth_station_pairwise_cipher(sm), static_cast<uint32_t>(WPA_CIPHER_CCMP));
            EXPECT_EQ(wpa_auth_station_key_mgmt(sm), WPA_KEY_MGMT_PSK);
        }
        wpa_auth_station_free(sm);
    }
    EXPECT_EQ(wpa_auth_check_station_element(a.auth, nullptr, nullptr, 0), WPA_NOT_ENABLED);
}

// ---- the P2P group owner's address pool ---------------------------------------------

// The pool's addresses are counted in host order across a byte boundary of the network
// order bytes: .254, .255, then the next /24's .0.
TEST(WpaAuthAddressPool, ClientsGetConsecutiveAddressesAcrossAByteBoundary) {
    wpa_auth_config conf;
    conf.wpa = WPA_PROTO_RSN;
    conf.wpa_key_mgmt = WPA_KEY_MGMT_PSK;
    conf.wpa_pairwise = conf.rsn_pairwise = conf.wpa_group = WPA_CIPHER_CCMP;
    const uint8_t go[4] = {10, 0, 0, 1}, mask[4] = {255, 255, 254, 0}, start[4] = {10, 0, 0, 254},
                  end[4] = {10, 0, 1, 3};
    std::memcpy(conf.ip_addr_go, go, 4);
    std::memcpy(conf.ip_addr_mask, mask, 4);
    std::memcpy(conf.ip_addr_start, start, 4);
    std::memcpy(conf.ip_addr_end, end, 4);
    Auth a(Rsn, &conf);
    ASSERT_NE(a.auth, nullptr);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    const char *expect[] = {"0a0000fe", "0a0000ff", "0a000100", "0a000101", "0a000102", "0a000103", ""};
    std::vector<std::unique_ptr<Station>> stas;
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE(i);
        Bytes addr = SPA;
        addr[5] = static_cast<uint8_t>(0x10 + i);
        stas.push_back(std::make_unique<Station>(a, addr, a.psks[0]));
        Station &s = *stas.back();
        s.associate();
        const Bytes ip_request = unhex("dd05 506f9a04 01");
        s.receive(s.msg2(Station::last(a), ip_request).signed_bytes(s.ptk.kck));
        peer::Key m3 = Station::last(a);
        const Bytes alloc = peer::find_kde(peer::decrypt_key_data(m3, s.ptk.kek), 0x506f9a05);
        uint8_t ip[4];
        if (*expect[i] == '\0') {
            EXPECT_TRUE(alloc.empty()) << "the pool is used up";
            EXPECT_EQ(wpa_auth_station_ip_addr(s.sm, ip), -1);
            continue;
        }
        ASSERT_EQ(alloc.size(), 12u);
        EXPECT_EQ(hex(Bytes(alloc.begin(), alloc.begin() + 4)), expect[i]);
        EXPECT_EQ(hex(Bytes(alloc.begin() + 4, alloc.end())), "fffffe000a000001");
        ASSERT_EQ(wpa_auth_station_ip_addr(s.sm, ip), 0);
        EXPECT_EQ(hex(ip, 4), expect[i]);
    }
    // A client that leaves gives its address back to the pool.
    wpa_auth_station *gone = stas[1]->sm;
    a.stations.erase(std::find(a.stations.begin(), a.stations.end(), gone));
    wpa_auth_station_free(gone);
    Bytes addr = SPA;
    addr[5] = 0x30;
    Station again(a, addr, a.psks[0]);
    again.associate();
    again.receive(again.msg2(Station::last(a), unhex("dd05 506f9a04 01")).signed_bytes(again.ptk.kck));
    uint8_t ip[4];
    ASSERT_EQ(wpa_auth_station_ip_addr(again.sm, ip), 0);
    EXPECT_EQ(hex(ip, 4), "0a0000ff");
}

// ---- the PMKSA cache -----------------------------------------------------------------

TEST(PmksaAuthCache, LifetimeReplacementEvictionAndListText) {
    eloop_init();
    pmksa_auth_cache *c = pmksa_auth_new(nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    const Bytes pmk(32, 0x11);
    Bytes spa = SPA;
    pmksa_auth_entry *e = pmksa_auth_add(c, pmk.data(), 32, nullptr, nullptr, 0, AA.data(), spa.data(), 0,
                                         nullptr, WPA_KEY_MGMT_IEEE8021X);
    ASSERT_NE(e, nullptr);
    // The PMKID is HMAC-SHA1-128(PMK, "PMK Name" | AA | SPA).
    Bytes name = bytes("PMK Name");
    name.insert(name.end(), AA.begin(), AA.end());
    name.insert(name.end(), spa.begin(), spa.end());
    Bytes pmkid = peer::hmac(EVP_sha1(), pmk, name);
    pmkid.resize(16);
    EXPECT_EQ(Bytes(e->pmkid, e->pmkid + 16), pmkid);
    EXPECT_EQ(pmksa_auth_get(c, spa.data(), pmkid.data()), e);
    char text[4096];
    ASSERT_GT(pmksa_auth_list_text(c, text, sizeof(text)), 0);
    EXPECT_NE(std::string(text).find(" 43200 0\n"), std::string::npos) << text;

    // A second entry for the same station replaces the first.
    ASSERT_NE(pmksa_auth_add(c, pmk.data(), 32, nullptr, nullptr, 0, AA.data(), spa.data(), 100, nullptr,
                             WPA_KEY_MGMT_IEEE8021X),
              nullptr);
    EXPECT_EQ(pmksa_auth_count(c), 1u);
    // A full cache gives up the entry that expires first.
    spa[3] = 0x77; // other stations than SPA
    for (int i = 1; i < PMKSA_AUTH_MAX_ENTRIES + 1; i++) {
        spa[4] = static_cast<uint8_t>(i >> 8);
        spa[5] = static_cast<uint8_t>(i);
        ASSERT_NE(pmksa_auth_add(c, pmk.data(), 32, nullptr, nullptr, 0, AA.data(), spa.data(), 200 + i,
                                 nullptr, WPA_KEY_MGMT_IEEE8021X),
                  nullptr);
    }
    EXPECT_EQ(pmksa_auth_count(c), static_cast<size_t>(PMKSA_AUTH_MAX_ENTRIES));
    EXPECT_EQ(pmksa_auth_get(c, SPA.data(), nullptr), nullptr) << "the 100 s entry was the first to expire";
    // Rows are numbered from 1.
    pmksa_auth_flush(c);
    for (int i = 0; i < 3; i++) {
        spa[5] = static_cast<uint8_t>(0xa0 + i);
        pmksa_auth_add(c, pmk.data(), 32, nullptr, nullptr, 0, AA.data(), spa.data(), 10 + i, nullptr,
                       WPA_KEY_MGMT_IEEE8021X);
    }
    ASSERT_GT(pmksa_auth_list_text(c, text, sizeof(text)), 0);
    const std::string list = text;
    EXPECT_EQ(list.rfind("Index / SPA / PMKID / expiration (in seconds) / opportunistic\n", 0), 0u);
    EXPECT_NE(list.find("\n1 "), std::string::npos);
    EXPECT_NE(list.find("\n2 "), std::string::npos);
    EXPECT_NE(list.find("\n3 "), std::string::npos);
    // A PMK longer than 48 bytes is refused.
    const Bytes big(49, 1);
    EXPECT_EQ(pmksa_auth_add(c, big.data(), big.size(), nullptr, nullptr, 0, AA.data(), spa.data(), 0,
                             nullptr, WPA_KEY_MGMT_IEEE8021X),
              nullptr);
    pmksa_auth_free(c);
    eloop_destroy();
}

} // namespace
