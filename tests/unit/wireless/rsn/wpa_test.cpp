// The key machine on frames an authenticator builds with the element and key functions:
// 4-way and group handshakes for RSN and WPA, replay, the temporary PTK of each ANonce,
// forged message 1/4, install-once, descriptor versions, short and malformed key data,
// element mismatch, key requests.
#include "rsn_fixture.h"

namespace {

constexpr uint16_t PAIR = WPA_KEY_INFO_KEY_TYPE, ACK = WPA_KEY_INFO_ACK, MIC = WPA_KEY_INFO_MIC,
                   INSTALL = WPA_KEY_INFO_INSTALL, SECURE = WPA_KEY_INFO_SECURE,
                   ENCR = WPA_KEY_INFO_ENCR_KEY_DATA;

// Each test builds one fixture with one key machine. Its callbacks go to FakeCore, which records
// sent frames, installed keys, deauthentications, the state and log lines. FakeAp builds, wraps
// and signs the authenticator's frames. `ver` is the descriptor version put into frames;
// `configure` sets it to 1 for a TKIP pairwise cipher and to 2 otherwise.
struct Station : ::testing::Test {
    FakeCore core;
    FakeAp ap;
    rsn_supplicant *sm = nullptr;
    Bytes own_ie;
    // The default group key, 16 bytes of 0x61, which `rsn_handshake` delivers at index 1.
    Bytes gtk1 = Bytes(16, 0x61);
    int ver = 2;

    // The event loop is set up before the machine is created, because the machine registers
    // timeouts on it (see `RekeyTimerStartsWithThePtk`). The sink is set before the callback is
    // registered, so every captured line lands in `core.lines`.
    void SetUp() override {
        eloop_init();
        line_sink = &core.lines;
        wpa_msg_register_cb(capture_line);
        sm = wpa_sm_create(make_ops(&core));
        ASSERT_NE(nullptr, sm);
        // Key requests go out only while the core reports a BSSID;
        // `KeyRequestsCountUpAndCarryTheMic` clears it to see the send fail.
        core.bssid = ap.aa;
    }
    // Teardown runs in the reverse order of SetUp: the machine is destroyed while the loop that
    // holds its timeouts still exists.
    void TearDown() override {
        wpa_sm_destroy(sm);
        wpa_msg_register_cb(nullptr);
        line_sink = nullptr;
        eloop_destroy();
    }

    // The element built here serves three roles: it is the station's own element, the element the
    // AP advertises, and the key data that 2/4 must echo. So a 3/4 matches unless a test edits its
    // copy. An `ASSERT` in this void helper returns only from the helper.
    void configure(uint32_t proto, uint32_t pairwise, uint32_t group) {
        wpa_sm_configure_param(sm, WPA_PARAM_PROTO, proto);
        wpa_sm_configure_param(sm, WPA_PARAM_PAIRWISE, pairwise);
        wpa_sm_configure_param(sm, WPA_PARAM_GROUP, group);
        wpa_sm_configure_param(sm, WPA_PARAM_KEY_MGMT, WPA_KEY_MGMT_PSK);
        wpa_sm_store_own_addr(sm, ap.spa.data());
        uint8_t ie[64];
        size_t len = sizeof(ie);
        // RSN fills 22 of the 64 bytes and WPA fills 24 (see `OwnElementSizes`).
        ASSERT_EQ(0, wpa_sm_set_default_own_ie(sm, ie, &len));
        own_ie.assign(ie, ie + len);
        // The AP advertises the same suites.
        if (proto == WPA_PROTO_RSN)
            wpa_sm_store_ap_rsn_ie(sm, ie, len);
        else
            wpa_sm_store_ap_wpa_ie(sm, ie, len);
        // The PMK and both elements are stored before `wpa_sm_on_associated`. Tests call
        // `wpa_sm_on_associated` again to begin a new first handshake without reconfiguring.
        wpa_sm_store_pmk(sm, ap.pmk.data(), ap.pmk.size(), nullptr, nullptr);
        wpa_sm_on_associated(sm, ap.aa.data());
        ap.desc = proto == WPA_PROTO_RSN ? EAPOL_KEY_TYPE_RSN : EAPOL_KEY_TYPE_WPA;
        // The frame helpers OR `ver` into the key information, so TKIP frames are built with
        // version 1.
        ver = pairwise == WPA_CIPHER_TKIP ? 1 : 2;
    }

    // As the tests use it: 1 means processed, -1 means an EAPOL-Key frame that was dropped, and 0
    // means a frame that is ignored as not an EAPOL-Key frame at all.
    int rx(const Bytes &f) { return wpa_sm_process_eapol_key(sm, ap.aa.data(), f.data(), f.size()); }

    // Message 1/4; returns the 2/4 the station sent (and derives the AP's PTK from it).
    Bytes msg1(uint32_t cipher, const Bytes &key_data = {}) {
        // Cleared first, so that `core.sent[0]` is the 2/4 this 1/4 caused.
        core.sent.clear();
        // Message 1/4 sets ACK and carries no MIC. Its key length comes from the cipher; the WPA
        // test shows 32 for TKIP being echoed in 2/4.
        EXPECT_EQ(1, rx(ap.frame(ver | PAIR | ACK, wpa_cipher_tk_length(cipher), ap.anonce, key_data)));
        // On failure the helper adds a failure and returns an empty frame, so the calling test
        // keeps running.
        if (core.sent.size() != 1) {
            ADD_FAILURE() << "no 2/4";
            return {};
        }
        const Bytes m2 = core.sent[0].frame;
        // The AP's PTK comes from the station's SNonce and `ap.anonce`. Every frame that `ap.sign`
        // signs afterwards uses these keys.
        ap.derive(nonce_of(m2), cipher);
        return m2;
    }

    // Message 3/4 carries key data made of the own element followed by the GTK encapsulation,
    // wrapped with the KEK because ENCR is set. `extra` ORs further key information bits into the
    // frame.
    Bytes rsn_msg3(const Bytes &gtk, int idx, uint16_t extra = 0) {
        Bytes kd = own_ie;
        const Bytes kde = gtk_kde(idx, gtk);
        kd.insert(kd.end(), kde.begin(), kde.end());
        Bytes f =
            ap.frame(ver | PAIR | ACK | MIC | INSTALL | SECURE | ENCR | extra, 16, ap.anonce, ap.wrap(kd));
        // Signing comes last, because the MIC covers the whole finished frame.
        ap.sign(f, ver);
        return f;
    }

    Bytes rsn_group1(const Bytes &gtk, int idx) {
        // Group 1/2 has no PAIR bit, key length 0 and a zero nonce, and its wrapped key data holds
        // only the GTK encapsulation.
        Bytes f = ap.frame(ver | ACK | MIC | SECURE | ENCR, 0, Bytes(32, 0), ap.wrap(gtk_kde(idx, gtk)));
        ap.sign(f, ver);
        return f;
    }

    // The `ASSERT` returns only from this helper, so each caller checks the key count again
    // itself.
    void rsn_handshake() {
        configure(WPA_PROTO_RSN, WPA_CIPHER_CCMP, WPA_CIPHER_CCMP);
        msg1(WPA_CIPHER_CCMP);
        ASSERT_EQ(1, rx(rsn_msg3(gtk1, 1)));
    }

    // `rfind` with position 0 tests only for a match at the start, so this is a prefix test.
    bool logged(const std::string &prefix) const {
        for (const auto &l : core.lines)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

TEST_F(Station, RsnFourWayHandshakeInstallsPairwiseAndGroupKeys) {
    configure(WPA_PROTO_RSN, WPA_CIPHER_CCMP, WPA_CIPHER_CCMP);
    const Bytes m2 = msg1(WPA_CIPHER_CCMP);
    EXPECT_EQ(ap.aa, core.sent[0].dest);
    EXPECT_EQ(ETH_P_EAPOL, core.sent[0].proto);
    // Byte 4 follows the four-byte EAPOL header and holds the descriptor type.
    EXPECT_EQ(EAPOL_KEY_TYPE_RSN, m2[4]);
    // Message 2/4 keeps version 2, PAIR and MIC, and drops ACK, INSTALL and SECURE.
    EXPECT_EQ(2 | PAIR | MIC, key_info_of(m2));
    EXPECT_EQ(unhex("0000000000000001"), replay_of(m2)) << "2/4 echoes the replay counter of 1/4";
    // Bytes 7 and 8 hold the big-endian key length.
    EXPECT_EQ(0, m2[7] | m2[8]) << "RSN key length 0";
    EXPECT_EQ(own_ie, key_data_of(m2)) << "2/4 carries the association element";
    // The AP derived its PTK from this same 2/4's SNonce, so the MIC verifies only if both sides
    // hold the same KCK.
    EXPECT_TRUE(mic_ok(m2, ap.ptk, 2));
    EXPECT_EQ(WPA_4WAY_HANDSHAKE, core.state);
    EXPECT_TRUE(core.keys.empty());

    core.sent.clear();
    ASSERT_EQ(1, rx(rsn_msg3(gtk1, 1)));
    ASSERT_EQ(1u, core.sent.size());
    const Bytes m4 = core.sent[0].frame;
    EXPECT_EQ(2 | PAIR | MIC | SECURE, key_info_of(m4));
    EXPECT_TRUE(key_data_of(m4).empty());
    EXPECT_TRUE(mic_ok(m4, ap.ptk, 2));

    // The pairwise key is installed first, then the group key.
    ASSERT_EQ(2u, core.keys.size());
    const KeySet &ptk = core.keys[0];
    EXPECT_EQ(3, ptk.alg);
    EXPECT_EQ(ap.aa, ptk.addr);
    EXPECT_EQ(0, ptk.idx);
    EXPECT_EQ(1, ptk.tx);
    EXPECT_EQ(Bytes(6, 0), ptk.seq) << "RSN installs the PTK with a zero counter";
    EXPECT_EQ(Bytes(ap.ptk.tk, ap.ptk.tk + 16), ptk.key);
    const KeySet &gtk = core.keys[1];
    EXPECT_EQ(Bytes(6, 0xff), gtk.addr);
    EXPECT_EQ(1, gtk.idx);
    EXPECT_EQ(0, gtk.tx);
    EXPECT_EQ(gtk1, gtk.key);
    EXPECT_EQ(WPA_COMPLETED, core.state);
    EXPECT_TRUE(logged("WPA: Key negotiation completed with 02:00:00:00:01:00 [PTK=CCMP GTK=CCMP]"));
    EXPECT_TRUE(core.deauths.empty());
}

TEST_F(Station, RepeatedMessage3IsAnsweredButInstallsNothing) {
    rsn_handshake();
    ASSERT_EQ(2u, core.keys.size());

    // The same frame again: its replay counter did not increase.
    ap.replay--;
    Bytes same = rsn_msg3(gtk1, 1);
    core.sent.clear();
    // A repeated counter is dropped before any answer, so nothing is sent.
    EXPECT_EQ(-1, rx(same));
    EXPECT_TRUE(core.sent.empty());

    // A higher counter: answered with 4/4, but neither key goes to the driver again (a
    // reinstalled key would reset its receive counter).
    EXPECT_EQ(1, rx(rsn_msg3(gtk1, 1)));
    EXPECT_EQ(1u, core.sent.size());
    EXPECT_EQ(2u, core.keys.size());
    EXPECT_TRUE(core.deauths.empty());
}

TEST_F(Station, ForgedMessage1DoesNotLetARepeatedMessage3InstallTheKeyAgain) {
    rsn_handshake();
    ASSERT_EQ(2u, core.keys.size());

    // A message 1/4 carries no MIC, so anyone may send one: same ANonce, higher counter.
    core.sent.clear();
    // The frame reuses the ANonce that is in use, and the fixture gives it a fresh counter. The
    // station must answer it without forgetting that its keys are already installed.
    EXPECT_EQ(1, rx(ap.frame(ver | PAIR | ACK, 16, ap.anonce, {})));
    EXPECT_EQ(1u, core.sent.size()) << "answered with a 2/4 all the same";

    // The AP repeats its 3/4 (still signed with the PTK in use): answered, nothing installed.
    core.sent.clear();
    EXPECT_EQ(1, rx(rsn_msg3(gtk1, 1)));
    EXPECT_EQ(1u, core.sent.size());
    EXPECT_EQ(2u, core.keys.size()) << "the pairwise key goes to the driver once";
    for (const KeySet &k : core.keys)
        EXPECT_NE(Bytes(k.key.size(), 0), k.key) << "an all-zero key was installed";
    EXPECT_TRUE(core.deauths.empty());
}

TEST_F(Station, NewMessage1MakesATemporaryKeyThatReplacesThePtkOnlyWhenAMicVerifies) {
    rsn_handshake();
    const wpa_ptk_keys old_ptk = ap.ptk;
    // The KCK is read from the machine itself to show that the PTK in use is untouched by a rekey
    // 1/4.
    const Bytes old_kck(sm->ptk.kck, sm->ptk.kck + 16);

    // Rekey: a new 1/4 with a fresh ANonce derives a TPTK, the PTK stays.
    ap.anonce = Bytes(32, 0xb2);
    // The station answers with a new SNonce and keeps the derived keys as a TPTK. `msg1` rederives
    // `ap.ptk` to match, which is why the old value is saved first.
    msg1(WPA_CIPHER_CCMP);
    EXPECT_EQ(old_kck, Bytes(sm->ptk.kck, sm->ptk.kck + 16));
    EXPECT_TRUE(sm->tptk_set);

    // A group message still signed with the old PTK verifies after the TPTK fails.
    const wpa_ptk_keys new_ptk = ap.ptk;
    // The AP signs with the old keys. The station tries the TPTK first, logs the failure, drops
    // the TPTK and verifies the frame with the PTK.
    ap.ptk = old_ptk;
    core.keys.clear();
    EXPECT_EQ(1, rx(rsn_group1(Bytes(16, 0x62), 2)));
    EXPECT_TRUE(logged("WPA: Invalid EAPOL-Key MIC when using TPTK - ignoring TPTK"));
    EXPECT_EQ(old_kck, Bytes(sm->ptk.kck, sm->ptk.kck + 16));
    // The one installed key is the group key delivered under the old PTK.
    ASSERT_EQ(1u, core.keys.size());

    // 3/4 with the new keys: the TPTK becomes the PTK and is installed.
    ap.ptk = new_ptk;
    core.keys.clear();
    EXPECT_EQ(1, rx(rsn_msg3(gtk1, 1)));
    // A 3/4 that verifies with the TPTK makes it the PTK and clears the TPTK flag.
    EXPECT_EQ(Bytes(new_ptk.kck, new_ptk.kck + 16), Bytes(sm->ptk.kck, sm->ptk.kck + 16));
    EXPECT_FALSE(sm->tptk_set);
    ASSERT_GE(core.keys.size(), 1u);
    EXPECT_EQ(Bytes(new_ptk.tk, new_ptk.tk + 16), core.keys[0].key);
}

TEST_F(Station, GroupRekeyInstallsNewIndexAndIgnoresRepeats) {
    rsn_handshake();
    core.keys.clear();
    core.sent.clear();
    core.lines.clear();
    const Bytes gtk2(16, 0x62);
    ASSERT_EQ(1, rx(rsn_group1(gtk2, 2)));
    ASSERT_EQ(1u, core.keys.size());
    EXPECT_EQ(2, core.keys[0].idx);
    EXPECT_EQ(gtk2, core.keys[0].key);
    ASSERT_EQ(1u, core.sent.size());
    // Group 2/2 carries the key index in bits 4 and 5 (2 << 4). It has version 2, MIC and SECURE,
    // and no PAIR bit.
    EXPECT_EQ((2 << 4) | 2 | MIC | SECURE, key_info_of(core.sent[0].frame));
    EXPECT_TRUE(mic_ok(core.sent[0].frame, ap.ptk, 2));
    EXPECT_EQ(WPA_COMPLETED, core.state);
    EXPECT_TRUE(logged("WPA: Group rekeying completed with 02:00:00:00:01:00 [GTK=CCMP]"));
    EXPECT_FALSE(logged("WPA: Key negotiation completed")) << "a rekey is no new connection";

    // The same GTK again (higher counter): 2/2 goes out, the key is not installed again.
    core.sent.clear();
    ASSERT_EQ(1, rx(rsn_group1(gtk2, 2)));
    EXPECT_EQ(1u, core.keys.size());
    EXPECT_EQ(1u, core.sent.size());
}

TEST_F(Station, GroupMessageBeforeMessage3Deauthenticates) {
    configure(WPA_PROTO_RSN, WPA_CIPHER_CCMP, WPA_CIPHER_CCMP);
    msg1(WPA_CIPHER_CCMP);
    // Signed with the TPTK, so the MIC verifies; the handshake order does not.
    core.sent.clear();
    EXPECT_EQ(1, rx(rsn_group1(gtk1, 1)));
    // One deauthentication is recorded, with code 1. No 2/2 is sent and no key is installed.
    EXPECT_EQ(std::vector<int>{1}, core.deauths);
    EXPECT_TRUE(core.keys.empty());
    EXPECT_TRUE(core.sent.empty());
}

TEST_F(Station, FramesDroppedBeforeAnyAnswer) {
    rsn_handshake();
    core.sent.clear();
    core.keys.clear();
    struct Case {
        const char *what;
        uint16_t key_info;
        bool sign;
        int result;
    };
    // Every case is signed except the bad-MIC case. Each is built as a group frame with a wrapped
    // key for index 2, so only the listed field makes it wrong.
    const Case cases[] = {
        {"pairwise with key index 1", 2 | PAIR | ACK | MIC | SECURE | (1 << 4), true, -1},
        {"descriptor version 1 on CCMP", 1 | PAIR | ACK | MIC | SECURE, true, -1},
        {"descriptor version 3", 3 | ACK | MIC | SECURE, true, -1},
        {"no ack", 2 | PAIR | MIC | SECURE, true, -1},
        {"request bit", 2 | ACK | MIC | SECURE | WPA_KEY_INFO_REQUEST, true, -1},
        {"bad MIC", 2 | ACK | MIC | SECURE | ENCR, false, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes f = ap.frame(c.key_info, 0, Bytes(32, 0), ap.wrap(gtk_kde(2, Bytes(16, 7))));
        // The low three bits of the key information pick the signing version: version 1 frames get
        // the MD5 MIC and all others the version 2 MIC.
        if (c.sign) ap.sign(f, (c.key_info & 7) == 1 ? 1 : 2);
        EXPECT_EQ(c.result, rx(f));
    }
    EXPECT_TRUE(core.sent.empty());
    EXPECT_TRUE(core.keys.empty());
    EXPECT_TRUE(core.deauths.empty());
}

TEST_F(Station, ShortAndMalformedFramesAreBounded) {
    rsn_handshake();
    core.sent.clear();
    core.keys.clear();
    // A valid signed group message for index 3. Each variant below changes or cuts one part of it.
    Bytes good = rsn_group1(Bytes(16, 0x63), 3);

    // Truncated or foreign frames are ignored (0).
    for (size_t cut : {0u, 4u, 98u}) {
        Bytes f(good.begin(), good.begin() + static_cast<long>(cut));
        EXPECT_EQ(0, rx(f)) << cut;
    }
    Bytes other = good;
    // Byte 1 is the EAPOL packet type.
    other[1] = 0; // EAP packet
    EXPECT_EQ(0, rx(other));
    other = good;
    other[4] = 1; // RC4 descriptor
    EXPECT_EQ(0, rx(other));
    other = good;
    // Byte 2 is the high byte of the body length, so the length now claims at least 0xff00 bytes.
    other[2] = 0xff; // body longer than received
    EXPECT_EQ(0, rx(other));

    // Key data length past the body: dropped.
    other = good;
    // Byte 97 is the high byte of the key data length. Setting it to 1 adds 256 to the length,
    // which then runs past the body. The frame is parsed as EAPOL-Key and dropped with -1.
    other[97] = 0x01;
    EXPECT_EQ(-1, rx(other));

    // Encrypted key data that is no whole number of blocks: dropped.
    Bytes odd = ap.frame(2 | ACK | MIC | SECURE | ENCR, 0, Bytes(32, 0), Bytes(12, 0));
    ap.sign(odd, 2);
    EXPECT_EQ(-1, rx(odd));
    // Key data that does not unwrap: dropped.
    Bytes junk = ap.frame(2 | ACK | MIC | SECURE | ENCR, 0, Bytes(32, 0), Bytes(24, 0x5a));
    ap.sign(junk, 2);
    EXPECT_EQ(-1, rx(junk));

    EXPECT_TRUE(core.sent.empty());
    EXPECT_TRUE(core.keys.empty());
    EXPECT_TRUE(core.deauths.empty());

    // A GTK encapsulation too short for its two header bytes fails the handshake
    // instead of reading a key from beyond it.
    const Bytes short_kde = {0xdd, 0x05, 0x00, 0x0f, 0xac, 0x01, 0x01};
    Bytes f = ap.frame(2 | ACK | MIC | SECURE | ENCR, 0, Bytes(32, 0), ap.wrap(short_kde));
    ap.sign(f, 2);
    // The frame is processed (1), the handshake fails with one deauthentication of code 1, and no
    // group key is installed.
    EXPECT_EQ(1, rx(f));
    EXPECT_EQ(std::vector<int>{1}, core.deauths);
    EXPECT_TRUE(core.keys.empty());
}

TEST_F(Station, Message3ElementMismatchLeavesWithReason17) {
    configure(WPA_PROTO_RSN, WPA_CIPHER_CCMP, WPA_CIPHER_CCMP);
    msg1(WPA_CIPHER_CCMP);
    // The AP advertised CCMP; 3/4 names TKIP as group cipher.
    Bytes ie = own_ie;
    // Bytes 4 to 7 hold the group suite after the ID, length and version fields. Byte 7 is the
    // suite type, here changed to 2.
    ie[7] = 2;
    Bytes kd = ie;
    const Bytes kde = gtk_kde(1, gtk1);
    kd.insert(kd.end(), kde.begin(), kde.end());
    core.sent.clear();
    Bytes f = ap.frame(2 | PAIR | ACK | MIC | INSTALL | SECURE | ENCR, 16, ap.anonce, ap.wrap(kd));
    ap.sign(f, 2);
    EXPECT_EQ(1, rx(f));
    // Two deauthentications are recorded, with codes 17 and then 1. No 4/4 is sent and no key is
    // installed.
    EXPECT_EQ((std::vector<int>{17, 1}), core.deauths);
    EXPECT_TRUE(core.sent.empty()) << "no 4/4";
    EXPECT_TRUE(core.keys.empty());
    EXPECT_TRUE(
        logged("WPA: IE in 3/4 msg does not match with IE in Beacon/ProbeResp (src=02:00:00:00:01:00)"));
}

// Message 1/4 has no MIC: whoever sends one gets a 2/4 at most. A 1/4 ends no connection,
// and only the association's first handshake moves the state; the core judges a wrong key
// by wpa_sm_pmk_unconfirmed, which no 1/4 sets once a MIC of the AP has verified.
TEST_F(Station, UnauthenticatedMessage1EndsNothingAndMovesOnlyTheFirstHandshake) {
    struct Case {
        const char *what;
        Bytes key_data;
        int result;
    };
    // In the two -1 cases, key data that runs past its length is dropped. The encapsulation claims
    // 0x16 = 22 bytes but only 4 follow. In the other, a 0x30 element claims 16 bytes after a good
    // PMKID and has none.
    const Case cases[] = {
        {"well-formed, fresh ANonce", {}, 1},
        {"PMKID encapsulation", unhex("dd14 000fac04 00112233445566778899aabbccddeeff"), 1},
        {"encapsulation running past the key data", unhex("dd16 000fac04 00000000"), -1},
        {"element after a good one running past the key data",
         unhex("dd14 000fac04 00112233445566778899aabbccddeeff 3010"), -1},
    };
    configure(WPA_PROTO_RSN, WPA_CIPHER_CCMP, WPA_CIPHER_CCMP);
    // The first pass runs each case as an association's first handshake. The second pass runs them
    // after a completed handshake.
    for (const bool joined : {false, true}) {
        if (joined) {
            msg1(WPA_CIPHER_CCMP);
            ASSERT_EQ(1, rx(rsn_msg3(gtk1, 1)));
        }
        const int state = core.state;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (joined ? " (joined)" : " (first handshake)"));
            // Reassociating before each case makes every 1/4 in the first pass the first one of
            // its association.
            if (!joined) wpa_sm_on_associated(sm, ap.aa.data());
            core.sent.clear();
            // The state is restored because an accepted case moves it to WPA_4WAY_HANDSHAKE.
            core.state = state;
            // The 0xf0 ANonce differs from `ap.anonce`, so none of these frames can lead to a 3/4
            // that `ap` could sign.
            EXPECT_EQ(c.result, rx(ap.frame(ver | PAIR | ACK, 16, Bytes(32, 0xf0), c.key_data)));
            EXPECT_EQ(c.result == 1 ? 1u : 0u, core.sent.size());
            EXPECT_TRUE(core.deauths.empty());
            if (joined)
                EXPECT_EQ(WPA_COMPLETED, core.state);
            else
                EXPECT_EQ(c.result == 1 ? WPA_4WAY_HANDSHAKE : WPA_ASSOCIATED, core.state);
            // Only an accepted 1/4 of a first handshake leaves the PMK unconfirmed. After the
            // joined handshake the AP's MIC has already verified.
            EXPECT_EQ(!joined && c.result == 1, wpa_sm_pmk_unconfirmed(sm) != 0);
        }
        // After the first pass, the station reassociates and the state is reset, so the joined
        // pass starts its real handshake from WPA_ASSOCIATED.
        if (!joined) {
            wpa_sm_on_associated(sm, ap.aa.data());
            core.state = WPA_ASSOCIATED;
        }
    }
    // The two keys are the PTK and GTK of the joined pass's own handshake.
    EXPECT_EQ(2u, core.keys.size()) << "only the handshake's own keys went to the driver";
}

// The station keeps the TPTK of each ANonce it answered and checks a 3/4 with the one of
// the ANonce the 3/4 carries; a 3/4 that matches none is dropped, and ends nothing.
TEST_F(Station, Message3IsCheckedWithTheTemporaryKeyOfItsANonce) {
    // Each ANonce is a distinct 32-byte pattern, so each 1/4 gets its own TPTK.
    const Bytes real = Bytes(32, 0xa1), forged1 = Bytes(32, 0xf1), forged2 = Bytes(32, 0xf2),
                forged3 = Bytes(32, 0xf3), forged4 = Bytes(32, 0xf4), other = Bytes(32, 0xee);
    struct Case {
        const char *what;
        std::vector<Bytes> answered; // the ANonces of the 1/4s, in order
        Bytes msg3;                  // the ANonce the 3/4 carries
        bool good_mic;
        bool completes;
    };
    // By these cases, answering four forged ANonces after the real one drops the real one's key.
    // Answering the real one again in between keeps it.
    const Case cases[] = {
        {"a forged 1/4 behind the real one", {real, forged1}, real, true, true},
        {"a forged 1/4 before the real one", {forged1, real}, real, true, true},
        {"the real one repeated among four forged",
         {real, forged1, forged2, real, forged3, forged4},
         real,
         true,
         true},
        {"as many forged as slots behind the real one",
         {real, forged1, forged2, forged3, forged4},
         real,
         true,
         false},
        {"3/4 of an ANonce never answered", {real}, other, true, false},
        {"3/4 of a forged ANonce signed with the real keys", {real, forged1}, forged1, true, false},
        {"3/4 of the real ANonce with a bad MIC", {real, forged1}, real, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // `configure` reassociates and restarts the machine for each case. The fixture's state,
        // keys and deauthentications are reset below.
        configure(WPA_PROTO_RSN, WPA_CIPHER_CCMP, WPA_CIPHER_CCMP);
        core.state = WPA_ASSOCIATED;
        core.keys.clear();
        core.deauths.clear();
        for (const Bytes &anonce : c.answered) {
            core.sent.clear();
            ASSERT_EQ(1, rx(ap.frame(ver | PAIR | ACK, 16, anonce, {})));
            ASSERT_EQ(1u, core.sent.size());
            // Only the 2/4 answering the real ANonce feeds `ap.derive`, so `ap` signs with the
            // real keys. `msg1` is not used here because it would rederive on every ANonce.
            if (anonce == real) {
                ap.anonce = real;
                ap.derive(nonce_of(core.sent[0].frame), WPA_CIPHER_CCMP);
            }
        }
        EXPECT_EQ(WPA_4WAY_HANDSHAKE, core.state);
        // The ANonce is set after the derivation, so a forged ANonce's 3/4 is still signed with
        // the real keys.
        ap.anonce = c.msg3;
        Bytes m3 = rsn_msg3(gtk1, 1);
        // The MIC starts at byte 81, after the 4-byte EAPOL header and 77 bytes of descriptor
        // fields. Flipping a bit there breaks the MIC.
        if (!c.good_mic) m3[81] ^= 1;
        core.sent.clear();
        EXPECT_EQ(c.completes ? 1 : -1, rx(m3));
        EXPECT_TRUE(core.deauths.empty());
        if (c.completes) {
            EXPECT_EQ(WPA_COMPLETED, core.state);
            ASSERT_EQ(2u, core.keys.size());
            EXPECT_EQ(Bytes(ap.ptk.tk, ap.ptk.tk + 16), core.keys[0].key);
            ASSERT_EQ(1u, core.sent.size());
            EXPECT_TRUE(mic_ok(core.sent[0].frame, ap.ptk, 2));
            EXPECT_FALSE(sm->tptk_set) << "the other ANonces' keys are gone";
            // Once the AP's MIC has verified in 3/4, the PMK counts as confirmed.
            EXPECT_FALSE(wpa_sm_pmk_unconfirmed(sm));
        } else {
            EXPECT_EQ(WPA_4WAY_HANDSHAKE, core.state);
            EXPECT_TRUE(core.keys.empty());
            EXPECT_TRUE(core.sent.empty()) << "no 4/4";
            EXPECT_TRUE(wpa_sm_pmk_unconfirmed(sm)) << "no MIC of the AP verified yet";
        }
    }
}

TEST_F(Station, PmkidInMessage1OfAPskNetworkDoesNotStopTheHandshake) {
    configure(WPA_PROTO_RSN, WPA_CIPHER_CCMP, WPA_CIPHER_CCMP);
    const Bytes pmkid_kde = unhex("dd14 000fac04 00112233445566778899aabbccddeeff");
    const Bytes m2 = msg1(WPA_CIPHER_CCMP, pmkid_kde);
    // With PSK the PMKID in 1/4 is not looked up, and a 2/4 still goes out.
    EXPECT_FALSE(m2.empty());
    EXPECT_EQ(1, rx(rsn_msg3(gtk1, 1)));
    EXPECT_EQ(WPA_COMPLETED, core.state);
}

TEST_F(Station, WpaTkipHandshakeUsesMd5Rc4AndSwapsMicKeys) {
    configure(WPA_PROTO_WPA, WPA_CIPHER_TKIP, WPA_CIPHER_TKIP);
    // A TKIP pairwise cipher selects descriptor version 1: HMAC-MD5 MICs and RC4-encrypted key
    // data.
    ASSERT_EQ(1, ver);
    const Bytes m2 = msg1(WPA_CIPHER_TKIP);
    EXPECT_EQ(EAPOL_KEY_TYPE_WPA, m2[4]);
    EXPECT_EQ(1 | PAIR | MIC, key_info_of(m2));
    // The 1/4 was built with key length 32, and WPA's 2/4 echoes it.
    EXPECT_EQ(32, m2[7] << 8 | m2[8]) << "WPA copies the key length";
    EXPECT_TRUE(mic_ok(m2, ap.ptk, 1));

    // WPA 3/4: the WPA element in clear key data, no GTK; the RSC counts.
    const Bytes rsc = unhex("0102030405060000");
    core.sent.clear();
    // The WPA 3/4 has no SECURE or ENCR bit. It carries the own element in clear key data and
    // passes `rsc` as the receive counter.
    Bytes m3 = ap.frame(1 | PAIR | ACK | MIC | INSTALL, 32, ap.anonce, own_ie, rsc);
    ap.sign(m3, 1);
    ASSERT_EQ(1, rx(m3));
    ASSERT_EQ(1u, core.sent.size());
    EXPECT_EQ(1 | PAIR | MIC, key_info_of(core.sent[0].frame));
    ASSERT_EQ(1u, core.keys.size());
    EXPECT_EQ(2, core.keys[0].alg);
    // Only the first six bytes of the eight-byte RSC go to the driver.
    EXPECT_EQ(Bytes(rsc.begin(), rsc.begin() + 6), core.keys[0].seq) << "WPA installs with the frame's RSC";
    // Station view: the authenticator's Tx MIC key is its Rx MIC key.
    Bytes tk(ap.ptk.tk, ap.ptk.tk + 32);
    EXPECT_EQ(Bytes(tk.begin(), tk.begin() + 16),
              Bytes(core.keys[0].key.begin(), core.keys[0].key.begin() + 16));
    EXPECT_EQ(Bytes(tk.begin() + 24, tk.end()),
              Bytes(core.keys[0].key.begin() + 16, core.keys[0].key.begin() + 24));
    EXPECT_EQ(Bytes(tk.begin() + 16, tk.begin() + 24),
              Bytes(core.keys[0].key.begin() + 24, core.keys[0].key.end()));
    // WPA delivers the GTK in a separate group handshake, so completing 3/4 stops at
    // WPA_GROUP_HANDSHAKE.
    EXPECT_EQ(WPA_GROUP_HANDSHAKE, core.state);

    // WPA group 1/2: RC4-encrypted GTK with IV, index from key information.
    Bytes gtk(32);
    // The bytes 0 to 31 make the MIC-key swap visible in the installed key.
    for (size_t i = 0; i < gtk.size(); i++)
        gtk[i] = static_cast<uint8_t>(i);
    const Bytes iv(16, 0x33);
    Bytes enc = gtk;
    uint8_t ek[32];
    // The RC4 key is the 16-byte IV followed by the 16-byte KEK. The first 256 keystream bytes are
    // skipped.
    std::memcpy(ek, iv.data(), 16);
    std::memcpy(ek + 16, ap.ptk.kek, 16);
    ASSERT_EQ(0, crypto_rc4_skip_encrypt(ek, 32, 256, enc.data(), enc.size()));
    core.sent.clear();
    // This is group 1/2 with key index 1, key length 32, a zero nonce, the encrypted GTK, a zero
    // RSC and the IV.
    Bytes g1 = ap.frame(1 | ACK | MIC | SECURE | (1 << 4), 32, Bytes(32, 0), enc, Bytes(8, 0), iv);
    ap.sign(g1, 1);
    ASSERT_EQ(1, rx(g1));
    ASSERT_EQ(2u, core.keys.size());
    EXPECT_EQ(1, core.keys[1].idx);
    Bytes swapped = gtk;
    // The group key's MIC halves (bytes 16–23 and 24–31) are swapped as for the PTK.
    std::swap_ranges(swapped.begin() + 16, swapped.begin() + 24, swapped.begin() + 24);
    EXPECT_EQ(swapped, core.keys[1].key);
    ASSERT_EQ(1u, core.sent.size());
    EXPECT_EQ((1 << 4) | 1 | MIC | SECURE, key_info_of(core.sent[0].frame));
    // WPA's 2/2 echoes the key length of 32.
    EXPECT_EQ(32, core.sent[0].frame[7] << 8 | core.sent[0].frame[8]);
    EXPECT_EQ(WPA_COMPLETED, core.state);
}

TEST_F(Station, CcmpPairwiseAcceptsVersion1GroupMessagesForTkipGroup) {
    configure(WPA_PROTO_WPA, WPA_CIPHER_CCMP, WPA_CIPHER_TKIP);
    ASSERT_EQ(2, ver);
    msg1(WPA_CIPHER_CCMP);
    // WPA with a CCMP pairwise cipher uses version 2 and clear key data for its 3/4.
    Bytes m3 = ap.frame(2 | PAIR | ACK | MIC | INSTALL, 16, ap.anonce, own_ie);
    ap.sign(m3, 2);
    ASSERT_EQ(1, rx(m3));

    const Bytes gtk(32, 0x44), iv(16, 0x11);
    Bytes enc = gtk;
    uint8_t ek[32];
    std::memcpy(ek, iv.data(), 16);
    std::memcpy(ek + 16, ap.ptk.kek, 16);
    ASSERT_EQ(0, crypto_rc4_skip_encrypt(ek, 32, 256, enc.data(), enc.size()));
    // The group message uses version 1 (RC4 and MD5) even though the pairwise cipher selects
    // version 2. It is accepted because the group cipher is TKIP.
    Bytes g1 = ap.frame(1 | ACK | MIC | SECURE | (1 << 4), 32, Bytes(32, 0), enc, Bytes(8, 0), iv);
    ap.sign(g1, 1);
    EXPECT_EQ(1, rx(g1));
    EXPECT_TRUE(logged("WPA: Backwards compatibility: allow invalid version for non-CCMP group keys"));
    EXPECT_EQ(WPA_COMPLETED, core.state);
    EXPECT_TRUE(core.deauths.empty());
}

TEST_F(Station, KeyRequestsCountUpAndCarryTheMic) {
    rsn_handshake();
    core.sent.clear();
    // The arguments are error=1 and pairwise=1, as the log line below shows.
    ASSERT_EQ(0, wpa_sm_send_key_request(sm, 1, 1));
    ASSERT_EQ(0, wpa_sm_send_key_request(sm, 1, 1));
    ASSERT_EQ(2u, core.sent.size());
    const Bytes &a = core.sent[0].frame, &b = core.sent[1].frame;
    // The ERROR bit comes from the first argument and the PAIR bit from the second. SECURE is set
    // because the PTK is in place.
    EXPECT_EQ(2 | WPA_KEY_INFO_REQUEST | MIC | SECURE | WPA_KEY_INFO_ERROR | PAIR, key_info_of(a));
    // The station's own request counter starts at 0 and rises by one per request.
    EXPECT_EQ(Bytes(8, 0), replay_of(a));
    EXPECT_EQ(unhex("0000000000000001"), replay_of(b));
    EXPECT_TRUE(mic_ok(a, ap.ptk, 2));
    // With empty key data the frame is 99 bytes: a 4-byte header plus 95 bytes of descriptor
    // fields.
    EXPECT_TRUE(logged("WPA: Sending EAPOL-Key Request (error=1 pairwise=1 ptk_set=1 len=99)"));

    // Without a BSSID from the driver nothing goes out.
    core.bssid.clear();
    // Without a BSSID the call returns -1 and sends nothing.
    EXPECT_EQ(-1, wpa_sm_send_key_request(sm, 0, 1));
}

TEST_F(Station, DisassociationCountsHandshakeFailuresAndClearsKeys) {
    configure(WPA_PROTO_RSN, WPA_CIPHER_CCMP, WPA_CIPHER_CCMP);
    msg1(WPA_CIPHER_CCMP);
    wpa_sm_on_disassociated(sm);
    // Disassociating after a 1/4 and before 3/4 counts one handshake failure.
    EXPECT_EQ(1u, sm->dot11RSNA4WayHandshakeFailures);
    EXPECT_FALSE(sm->tptk_set);
    // Checking the first and last bytes of the 32-byte PMK shows it was wiped.
    EXPECT_EQ(0, sm->pmk[0] | sm->pmk[31]);
}

TEST_F(Station, OwnElementSizes) {
    configure(WPA_PROTO_RSN, WPA_CIPHER_CCMP, WPA_CIPHER_CCMP);
    uint8_t buf[64];
    // The 22 bytes are ID and length (2), version (2), group suite (4), pairwise count and suite
    // (6), AKM count and suite (6), and capabilities (2).
    ASSERT_EQ(22, wpa_build_own_ie(sm, buf, sizeof(buf)));
    EXPECT_EQ(20, buf[1]);
    // A buffer one byte short gives -1.
    EXPECT_EQ(-1, wpa_build_own_ie(sm, buf, 21));
    pmksa_entry *e = pmksa_cache_insert(sm->pmksa, ap.pmk.data(), 32, nullptr, nullptr, 0, ap.aa.data(),
                                        ap.spa.data(), nullptr, WPA_KEY_MGMT_IEEE8021X);
    ASSERT_NE(nullptr, e);
    // A current PMKSA adds a two-byte PMKID count and a 16-byte PMKID: 22 + 2 + 16 = 40.
    sm->cur_pmksa = e;
    ASSERT_EQ(40, wpa_build_own_ie(sm, buf, sizeof(buf)));
    EXPECT_EQ(38, buf[1]);
    EXPECT_EQ(1, buf[22]);
    EXPECT_EQ(Bytes(e->pmkid, e->pmkid + 16), Bytes(buf + 24, buf + 40));
    wpa_ie_info info;
    EXPECT_EQ(0, wpa_decode_rsn_ie(buf, 40, &info));
    EXPECT_EQ(1u, info.num_pmkid);

    wpa_sm_configure_param(sm, WPA_PARAM_PROTO, WPA_PROTO_WPA);
    // The WPA element is 24 bytes, so a 23-byte buffer gives -1.
    EXPECT_EQ(-1, wpa_build_own_ie(sm, buf, 23));
    ASSERT_EQ(24, wpa_build_own_ie(sm, buf, 24));
    EXPECT_EQ(0, wpa_decode_wpa1_ie(buf, 24, &info));
    EXPECT_EQ(WPA_KEY_MGMT_PSK, info.key_mgmt);
    wpa_sm_configure_param(sm, WPA_PARAM_KEY_MGMT, WPA_KEY_MGMT_SAE);
    // With the WPA protocol still set, an SAE AKM builds no element.
    EXPECT_EQ(-1, wpa_build_own_ie(sm, buf, sizeof(buf)));
}

TEST_F(Station, StatusAndMibTexts) {
    rsn_handshake();
    char buf[2048];
    ASSERT_GT(wpa_sm_status_text(sm, buf, sizeof(buf)), 0);
    EXPECT_STREQ("pairwise_cipher=CCMP\ngroup_cipher=CCMP\nkey_mgmt=WPA2-PSK\n", buf);
    ASSERT_GT(wpa_sm_mib_text(sm, buf, sizeof(buf)), 0);
    const std::string mib = buf;
    EXPECT_NE(std::string::npos, mib.find("dot11RSNAEnabled=TRUE\n"));
    EXPECT_NE(std::string::npos, mib.find("dot11RSNAConfigGroupCipherSize=128\n"));
    EXPECT_NE(std::string::npos, mib.find("dot11RSNAAuthenticationSuiteSelected=00-0f-ac-2\n"));
    EXPECT_NE(std::string::npos, mib.find("dot11RSNAPairwiseCipherSelected=00-0f-ac-4\n"));
    EXPECT_NE(std::string::npos, mib.find("dot11RSNAPMKIDUsed=\n"));
    EXPECT_NE(std::string::npos, mib.find("dot11RSNA4WayHandshakeFailures=0\n"));
    // A buffer that holds only the first block ends there.
    const size_t first = mib.find("dot11RSNAAuthenticationSuiteSelected");
    // The buffer ends 10 bytes into the suite line, so the text stops before that block. The
    // return value is the length written, which equals `first`.
    EXPECT_EQ(static_cast<int>(first), wpa_sm_mib_text(sm, buf, first + 10));
}

TEST_F(Station, RekeyTimerStartsWithThePtk) {
    rsn_network_settings net{};
    // A PTK lifetime of 600 s makes completing the handshake register `wpa_sm_rekey_ptk` on the
    // loop.
    net.wpa_ptk_rekey = 600;
    net.network_ctx = &core.network;
    wpa_sm_set_network_config(sm, &net);
    rsn_handshake();
    EXPECT_TRUE(eloop_is_timeout_registered(wpa_sm_rekey_ptk, sm, nullptr));
    core.sent.clear();
    // Calling the timeout handler directly stands in for the timer expiring. It sends a request
    // without the ERROR bit.
    wpa_sm_rekey_ptk(sm, nullptr);
    ASSERT_EQ(1u, core.sent.size());
    EXPECT_EQ(2 | WPA_KEY_INFO_REQUEST | MIC | SECURE | PAIR, key_info_of(core.sent[0].frame));
}

TEST_F(Station, RscRelaxationZeroesOnlyBogusGroupCounters) {
    struct Case {
        const char *rsc;
        bool relax;
        const char *installed;
    };
    // With relaxation on, a plausible RSC is kept. A set byte 6, or a set byte 5 with byte 0 zero,
    // installs a zero counter. With relaxation off, the first six bytes are installed as received.
    const Case cases[] = {
        {"0102030405060000", false, "010203040506"},
        {"0102030405060000", true, "010203040506"}, // plausible: kept
        {"0102030405060700", true, "000000000000"}, // byte 6 set
        {"0000000000ff0000", true, "000000000000"}, // byte 5 set, byte 0 zero
        {"0000000000ff0000", false, "0000000000ff"},
    };
    // Only the first case runs the handshake. Later cases reconfigure the network and send another
    // group message under the same PTK.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rsc);
        rsn_network_settings net{};
        net.wpa_rsc_relaxation = c.relax;
        wpa_sm_set_network_config(sm, &net);
        if (n++ == 0) rsn_handshake();
        core.keys.clear();
        // Each case's GTK differs (0x71, 0x72, …), so no case resends the key already installed
        // and every case installs one key.
        Bytes gtk(16, static_cast<uint8_t>(0x70 + n));
        Bytes f =
            ap.frame(2 | ACK | MIC | SECURE | ENCR, 0, Bytes(32, 0), ap.wrap(gtk_kde(2, gtk)), unhex(c.rsc));
        ap.sign(f, 2);
        ASSERT_EQ(1, rx(f));
        ASSERT_EQ(1u, core.keys.size());
        EXPECT_EQ(c.installed, hex(core.keys[0].seq));
    }
}

// 802.1X: the PMK comes from EAP, or from a cached PMKSA the AP names in 1/4.
struct EapStation : Station {
    // These are static because the callbacks are capture-less lambdas converted to plain function
    // pointers, which can reach only static state.
    static inline int cached_successes = 0;
    static inline bool have_key = true;
    static inline int fake_eapol = 0;

    void SetUp() override {
        Station::SetUp();
        cached_successes = 0;
        have_key = true;
        rsn_eapol_ops ops{};
        ops.get_key = [](eapol_supp_sm *, uint8_t *buf, size_t len) {
            if (!have_key) return -1;
            std::memset(buf, 0x42, len); // the AP's PMK in the fixture
            return 0;
        };
        ops.note_cached_success = [](eapol_supp_sm *) { cached_successes++; };
        // The address of `fake_eapol` serves only as the opaque EAPOL handle passed back to the
        // callbacks.
        wpa_sm_attach_eapol(sm, reinterpret_cast<eapol_supp_sm *>(&fake_eapol), &ops);
        rsn_network_settings net{};
        net.network_ctx = &core.network;
        wpa_sm_set_network_config(sm, &net);
    }

    void configure_eap() {
        configure(WPA_PROTO_RSN, WPA_CIPHER_CCMP, WPA_CIPHER_CCMP);
        wpa_sm_configure_param(sm, WPA_PARAM_KEY_MGMT, WPA_KEY_MGMT_IEEE8021X);
        wpa_sm_clear_keys(sm); // no PSK: the PMK must come from EAP or the cache
        // With `pmk_len` at 0 there is no PSK-derived PMK, so 1/4 must get its key through
        // `get_key` or the cache.
        sm->pmk_len = 0;
    }

    Bytes pmkid_kde(const uint8_t *pmkid) {
        // The encapsulation header is 0xdd with length 0x14 = 20: the 000fac OUI, type 04 and the
        // 16-byte PMKID appended below.
        Bytes kde = unhex("dd14 000fac04");
        kde.insert(kde.end(), pmkid, pmkid + 16);
        return kde;
    }
};

TEST_F(EapStation, EapKeyBecomesAPmksaForTheAp) {
    configure_eap();
    // The 1/4 names no PMKID, so the key comes from `get_key` and is stored as a PMKSA for
    // `ap.aa`.
    msg1(WPA_CIPHER_CCMP);
    ASSERT_NE(nullptr, sm->cur_pmksa);
    EXPECT_EQ(ap.aa, Bytes(sm->cur_pmksa->aa, sm->cur_pmksa->aa + 6));
    EXPECT_EQ(1, rx(rsn_msg3(gtk1, 1)));
    EXPECT_EQ(WPA_COMPLETED, core.state);
}

TEST_F(EapStation, CachedPmksaNamedInMessage1SkipsEap) {
    configure_eap();
    pmksa_entry *e = pmksa_cache_insert(sm->pmksa, ap.pmk.data(), 32, nullptr, nullptr, 0, ap.aa.data(),
                                        ap.spa.data(), &core.network, WPA_KEY_MGMT_IEEE8021X);
    ASSERT_NE(nullptr, e);
    // With `get_key` failing, only the cached entry named in 1/4 can supply the PMK, and its use
    // is counted once.
    have_key = false; // EAP did not run
    msg1(WPA_CIPHER_CCMP, pmkid_kde(e->pmkid));
    EXPECT_EQ(1, cached_successes);
    EXPECT_EQ(e, sm->cur_pmksa);
    EXPECT_EQ(1, rx(rsn_msg3(gtk1, 1)));
    EXPECT_EQ(WPA_COMPLETED, core.state);
}

TEST_F(EapStation, UnknownPmkidWithoutEapKeyStartsEapInstead) {
    configure_eap();
    have_key = false;
    core.sent.clear();
    // This PMKID matches no cache entry.
    const uint8_t unknown[16] = {9};
    EXPECT_EQ(1, rx(ap.frame(2 | PAIR | ACK, 16, ap.anonce, pmkid_kde(unknown))));
    ASSERT_EQ(1u, core.sent.size());
    EXPECT_EQ(ap.aa, core.sent[0].dest);
    EXPECT_EQ(ETH_P_EAPOL, core.sent[0].proto);
    // The frame is version 2, type 1 (Start), with a zero-length body.
    EXPECT_EQ(unhex("02 01 0000"), core.sent[0].frame) << "EAPOL-Start, no 2/4";
    EXPECT_TRUE(core.deauths.empty());
}

TEST_F(Station, DescriptorVersionRulesByAkmAndCipher) {
    struct Case {
        uint32_t akm, pairwise;
        int ver;
        const char *line;
    };
    const Case cases[] = {
        {WPA_KEY_MGMT_OSEN, WPA_CIPHER_CCMP, 2, "OSEN: Unsupported EAPOL-Key descriptor version 2"},
        {WPA_KEY_MGMT_IEEE8021X_SUITE_B, WPA_CIPHER_GCMP, 1,
         "RSN: Unsupported EAPOL-Key descriptor version 1 (expected AKM defined = 0)"},
        {WPA_KEY_MGMT_PSK, WPA_CIPHER_CCMP, 0, "WPA: Unsupported EAPOL-Key descriptor version 0"},
        {WPA_KEY_MGMT_PSK, WPA_CIPHER_GCMP, 1,
         "WPA: GCMP is used, but EAPOL-Key descriptor version (1) is not 2"},
        {WPA_KEY_MGMT_PSK, WPA_CIPHER_CCMP, 1,
         "WPA: CCMP is used, but EAPOL-Key descriptor version (1) is not 2"},
    };
    // Only the AKM and the pairwise cipher change between cases. The logged line names the rule
    // that each descriptor version broke.
    configure(WPA_PROTO_RSN, WPA_CIPHER_CCMP, WPA_CIPHER_CCMP);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        wpa_sm_configure_param(sm, WPA_PARAM_KEY_MGMT, c.akm);
        wpa_sm_configure_param(sm, WPA_PARAM_PAIRWISE, c.pairwise);
        core.lines.clear();
        core.sent.clear();
        EXPECT_EQ(-1, rx(ap.frame(c.ver | PAIR | ACK, 16, ap.anonce, {})));
        EXPECT_TRUE(logged(c.line));
        EXPECT_TRUE(core.sent.empty());
    }
}

} // namespace
