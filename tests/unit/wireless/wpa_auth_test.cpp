// The access point's WPA authenticator against a supplicant side written from the IEEE
// 802.11 text in wpa_auth_peer.h (its primitives checked first against the published
// vectors), for WPA2-CCMP and WPA-TKIP: the 4-way handshake, the group-key handshake and
// rekey, a wrong PSK, retransmissions, replayed and malformed frames, Michael MIC failure
// reports. The authenticator meets the AP only through its hooks, which the fixture
// records (wpa_auth_fixture.h).
#include "wpa_auth_fixture.h"

namespace {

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

// A verified request of the station while its message 3/4 waits for the 4/4 (here one
// with a MAC address KDE, which starts nothing) leaves the retransmissions of 3/4 going:
// four copies in all, then the station is sent away (reason 2) if it never answers.
TEST_P(WpaAuthHandshake, RequestWhileMessage3WaitsLeavesItsRetransmissionsGoing) {
    const Profile &p = GetParam();
    Auth a(p);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    Station s(a, SPA, a.psks[0]);
    s.associate();
    s.receive(s.msg2(Station::last(a)).signed_bytes(s.ptk.kck));
    ASSERT_EQ(a.sent.size(), 2u);
    peer::Key req;
    req.type = s.type();
    req.info = static_cast<uint16_t>(p.version | peer::Mic | peer::Secure | peer::Request);
    req.replay = unhex("0000000000000001");
    req.data = unhex("dd0a000fac03020000000300");
    s.receive(req.signed_bytes(s.ptk.kck));
    EXPECT_TRUE(a.logged("received EAPOL-Key frame (Request)"));
    for (int second = 0; second < 10 && a.disconnects.empty(); second++)
        eloop_run_due(1, 0);
    ASSERT_EQ(a.sent.size(), 5u) << "message 1/4, then 3/4 once and three retransmissions";
    for (size_t i = 1; i < a.sent.size(); i++) {
        peer::Key k;
        ASSERT_TRUE(peer::Key::parse(a.sent[i].frame.data(), a.sent[i].frame.size(), k));
        EXPECT_TRUE(k.info & peer::Install) << i;
    }
    ASSERT_EQ(a.disconnects.size(), 1u);
    EXPECT_EQ(a.disconnects[0], (std::pair<Bytes, int>{SPA, 2}));
    EXPECT_TRUE(a.logged("PTKINITNEGOTIATING: Retry limit 4 reached"));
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

// Every new 4-way handshake draws an ANonce of its own: a station's request for a new
// PTK, its Michael MIC failure report and the PTK rekey timer each start one, and a
// station that keeps its SNonce still gets a temporal key other than the one before (the
// same key again would restart its packet numbers under that key). Only the
// retransmissions of a message 1/4 repeat its ANonce.
TEST_P(WpaAuthHandshake, EveryNewHandshakeDrawsAFreshANonceAndInstallsANewKey) {
    const Profile &p = GetParam();
    struct Case {
        const char *what;
        uint16_t request; // the key information of the station's request; 0: the rekey timer
    };
    const Case cases[] = {
        {"pairwise key request", peer::Request | peer::KeyTypePairwise},
        {"Michael MIC failure report", peer::Request | peer::Error | peer::KeyTypePairwise},
        {"PTK rekey timer", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wpa_auth_config conf = default_conf(p);
        conf.wpa_group_rekey = 0;
        conf.wpa_ptk_rekey = 3600;
        Auth a(p, &conf);
        ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
        Station s(a, SPA, a.psks[0]);
        s.associate();
        const peer::Key first = Station::last(a);
        s.receive(s.msg2(first).signed_bytes(s.ptk.kck));
        s.receive(s.msg4(Station::last(a)).signed_bytes(s.ptk.kck));
        if (p.proto == WPA_PROTO_WPA) s.receive(s.group2(Station::last(a)).signed_bytes(s.ptk.kck));
        const Bytes first_tk = a.key_for(SPA);
        ASSERT_EQ(first_tk, s.ptk.tk);

        const size_t before = a.sent.size();
        if (c.request) {
            peer::Key req;
            req.type = s.type();
            req.info = static_cast<uint16_t>(p.version | peer::Mic | peer::Secure | c.request);
            req.replay = unhex("00000000000000a0");
            s.receive(req.signed_bytes(s.ptk.kck));
        } else {
            eloop_run_due(3600, 0);
        }
        ASSERT_EQ(a.sent.size(), before + 1) << "a new 4-way handshake starts";
        const peer::Key m1 = Station::last(a);
        EXPECT_EQ(m1.info, p.version | peer::Ack | peer::KeyTypePairwise);
        EXPECT_NE(hex(m1.nonce), hex(first.nonce)) << "the new handshake has an ANonce of its own";
        eloop_run_due(1, 0);
        ASSERT_EQ(a.sent.size(), before + 2);
        EXPECT_EQ(hex(Station::last(a).nonce), hex(m1.nonce)) << "a retransmission repeats the ANonce";

        s.receive(s.msg2(Station::last(a)).signed_bytes(s.ptk.kck));
        s.receive(s.msg4(Station::last(a)).signed_bytes(s.ptk.kck));
        EXPECT_EQ(wpa_auth_station_ptk_state(s.sm), WPA_PTK_PTKINITDONE);
        EXPECT_EQ(a.key_for(SPA), s.ptk.tk);
        EXPECT_NE(hex(a.key_for(SPA)), hex(first_tk)) << "the same SNonce, yet a new temporal key";
        EXPECT_TRUE(a.disconnects.empty());
    }
}

// A message 2/4 whose MIC does not verify under the PTK of its own SNonce is dropped
// before it changes anything, whatever it carries: the station's element (a forger that
// answers message 1/4 first, with the replay counter it heard), an element other than
// the association's, a request for an address of the group owner's pool, or, once
// message 3/4 is out, an SNonce "update" answering a retransmitted 1/4. The station's
// own 2/4 and 4/4 still complete the handshake, with the key of its own SNonce.
TEST_P(WpaAuthHandshake, Message2WithAMicThatDoesNotVerifyChangesNothing) {
    const Profile &p = GetParam();
    wpa_auth_config conf = default_conf(p);
    set_ip_pool(conf, unhex("0a000001"), unhex("ffffff00"), unhex("0a00000a"), unhex("0a000014"));
    Auth a(p, &conf);
    ASSERT_EQ(wpa_auth_init_keys(a.auth), 0);
    Station s(a, SPA, a.psks[0]);
    s.associate();
    const peer::Key m1a = Station::last(a);
    eloop_run_due(1, 0);
    ASSERT_EQ(a.sent.size(), 2u);
    const peer::Key m1b = Station::last(a);

    // The forger knows no PSK: its own SNonce, the replay counter it heard, a made-up MIC.
    auto forged = [&](const peer::Key &m1, const Bytes &data) {
        peer::Key k;
        k.type = s.type();
        k.info = static_cast<uint16_t>(p.version | peer::KeyTypePairwise | peer::Mic);
        k.replay = m1.replay;
        k.nonce = Bytes(32, 0x5a);
        k.data = data;
        k.mic = Bytes(16, 0xee);
        return k.bytes();
    };
    Bytes other_ie = s.ie;
    other_ie.back() ^= 0x01;
    Bytes ip_request = s.ie;
    for (uint8_t b : unhex("dd05 506f9a04 01"))
        ip_request.push_back(b);
    struct Case {
        const char *what;
        Bytes frame;
    };
    const Case cases[] = {
        {"the station's element", forged(m1b, s.ie)},
        {"an element other than the association's", forged(m1b, other_ie)},
        {"an address request", forged(m1b, ip_request)},
    };
    uint8_t ip[4];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        s.receive(c.frame);
        EXPECT_EQ(a.sent.size(), 2u);
        EXPECT_EQ(wpa_auth_station_ptk_state(s.sm), WPA_PTK_PTKSTART);
        EXPECT_TRUE(a.disconnects.empty());
        EXPECT_EQ(wpa_auth_station_ip_addr(s.sm, ip), -1) << "no address taken from the pool";
    }

    s.receive(s.msg2(m1a).signed_bytes(s.ptk.kck));
    ASSERT_EQ(a.sent.size(), 3u) << "the station's own 2/4 is taken";
    const peer::Key m3 = Station::last(a);
    EXPECT_EQ(m3.mic, m3.compute_mic(s.ptk.kck))
        << "message 3/4 is signed with the PTK of the station's SNonce";

    s.receive(forged(m1b, s.ie));
    EXPECT_EQ(a.sent.size(), 3u) << "no 3/4 for the forged SNonce";
    EXPECT_EQ(wpa_auth_station_ptk_state(s.sm), WPA_PTK_PTKINITNEGOTIATING);
    s.receive(s.msg4(m3).signed_bytes(s.ptk.kck));
    EXPECT_EQ(wpa_auth_station_ptk_state(s.sm), WPA_PTK_PTKINITDONE);
    EXPECT_EQ(a.key_for(SPA), s.ptk.tk);
    EXPECT_TRUE(a.disconnects.empty());
}

// 802.1X: the PMK is the session key's first 32 bytes, message 1/4 names its PMKID; once
// cached, a station naming that PMKID in its element gets the same PMK without EAP.

INSTANTIATE_TEST_SUITE_P(Ciphers, WpaAuthHandshake, ::testing::Values(Rsn, Wpa),
                         [](const ::testing::TestParamInfo<Profile> &i) {
                             return std::string(i.param.proto == WPA_PROTO_RSN ? "Wpa2Ccmp" : "WpaTkip");
                         });

} // namespace
