// The EAP-WSC methods one side at a time: the station's phase1 text, the start of the
// peer method, and what each side does with malformed, mismatched or oversized
// fragments.
#include "wsc_exchange_harness.h"

#include "wireless/eap/eap_wsc_i.h"

namespace {

// Builds an expanded-type EAP packet carrying WSC: the code, identifier, a two-byte length, type
// 254, the three-byte vendor id and four-byte vendor type, then the op code and flags. A msg_len
// of 0 or more adds the two-byte big-endian Message Length field. A negative msg_len leaves that
// field out, so tests can build fragments that lack it.
std::vector<uint8_t> wsc_msg(uint8_t code, uint8_t id, uint8_t op, uint8_t flags, int msg_len,
                             const std::vector<uint8_t> &data) {
    std::vector<uint8_t> p = {code, id, 0, 0, 254, 0, 0x37, 0x2a, 0, 0, 0, 1, op, flags};
    if (msg_len >= 0) {
        p.push_back(static_cast<uint8_t>(msg_len >> 8));
        p.push_back(static_cast<uint8_t>(msg_len));
    }
    p.insert(p.end(), data.begin(), data.end());
    // The EAP length is set last so that it counts the whole packet, header included. For example,
    // an empty WSC_Start is 14 bytes, giving p[2]=0 and p[3]=14.
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    return p;
}

TEST(WscPhase1, ReadsPinPushButtonHashAndNewSettings) {
    // ret is the expected return value of the parse, and the remaining fields are the expected
    // state of each flag after it.
    struct Case {
        const char *text;
        int ret;
        bool pin, pbc, nfc;
        uint16_t dev_pw_id;
        bool pkhash, new_settings;
    };
    // This is 40 hex digits, which make a 20-byte hash. The digits mix lower and upper case, so
    // both must be accepted.
    const std::string hash40 = "0123456789abcdef0123456789ABCDEF01234567";
    const std::string with_hash = "pin=12345670 pkhash=" + hash40;
    const Case cases[] = {
        {"pin=12345670", 0, true, false, false, 0, false, false},
        {"pbc=1", 0, false, true, false, 0, false, false},
        {"pin=nfc-pw dev_pw_id=7", 0, false, false, true, 7, false, false},
        {"dev_pw_id=7", 0, false, false, false, 7, false, false},
        {"pin=1234 dev_pw_id=5", 0, true, false, false, 5, false, false},
        {"pbc=1 dev_pw_id=5", 0, false, true, false, 0, false, false}, // only with a PIN or 7
        {"pin=nfc-pw", 0, false, false, true, 0, false, false},
        {with_hash.c_str(), 0, true, false, false, 0, true, false},
        {"pin=12345670 new_ssid=74657374 new_auth=WPA2PSK new_encr=CCMP new_key=3132333435363738", 0, true,
         false, false, 0, false, true},
        {"pin=12345670 new_ssid=74657374 new_auth=OPEN new_encr=NONE", 0, true, false, false, 0, false, true},
    };
    // Every text here must be refused. Among them: a dev_pw_id other than 7 with no PIN, an id
    // above 16 bits, hashes of the wrong length or with a non-hex digit, an odd-length or non-hex
    // SSID, incomplete new settings, WEP as auth or encryption, and a one-digit key.
    const char *const garbage[] = {
        "",
        "pbc=0",
        "dev_pw_id=5",
        "pin=",
        "pin= pbc=1",
        "pin=12345670 dev_pw_id=x",
        "pin=12345670 dev_pw_id=70000",
        "pin=12345670 pkhash=0123",
        "pin=12345670 pkhash=0123456789abcdef0123456789ABCDEF0123456g",
        "pin=12345670 pkhash=0123456789abcdef0123456789ABCDEF012345670",
        "pin=12345670 new_ssid=746",
        "pin=12345670 new_ssid=zz",
        "pin=12345670 new_ssid=74657374",
        "pin=12345670 new_ssid=74657374 new_auth=WPA2PSK",
        "pin=12345670 new_ssid=74657374 new_auth=WEP new_encr=CCMP",
        "pin=12345670 new_ssid=74657374 new_auth=WPA2PSK new_encr=WEP",
        "pin=12345670 new_ssid=74657374 new_auth=WPA2PSKX new_encr=CCMP",
        "pin=12345670 new_ssid=74657374 new_auth=WPA2PSK new_encr=CCMP new_key=1",
    };
    // The false and zero expectations check that the parse leaves every option the text does not
    // name cleared.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        eap_wsc_phase1 p;
        const char *why = nullptr;
        ASSERT_EQ(eap_wsc_parse_phase1(c.text, &p, &why), c.ret);
        EXPECT_EQ(p.has_pin, c.pin);
        EXPECT_EQ(p.pbc, c.pbc);
        EXPECT_EQ(p.nfc_pw, c.nfc);
        EXPECT_EQ(p.dev_pw_id, c.dev_pw_id);
        EXPECT_EQ(p.has_pkhash, c.pkhash);
        EXPECT_EQ(p.has_new_settings, c.new_settings);
    }
    for (const char *g : garbage) {
        SCOPED_TRACE(g);
        eap_wsc_phase1 p;
        const char *why = nullptr;
        EXPECT_EQ(eap_wsc_parse_phase1(g, &p, &why), -1);
        // A refusal must always come with a diagnostic text.
        EXPECT_NE(why, nullptr);
    }
}

TEST(WscPhase1, BoundsAndValues) {
    eap_wsc_phase1 p;
    const char *why;
    // 32-byte SSID and 64-byte key are the most; one byte more is refused.
    const std::string ssid32(64, 'a'), key64(128, 'b');
    // SSID and key are hex encoded, so 64 digits give 32 bytes and 128 digits give 64 bytes.
    std::string text = "pin=1 new_ssid=" + ssid32 + " new_auth=WPAPSK new_encr=TKIP new_key=" + key64;
    ASSERT_EQ(eap_wsc_parse_phase1(text.c_str(), &p, &why), 0);
    EXPECT_EQ(p.new_settings.ssid_len, 32u);
    EXPECT_EQ(p.new_settings.key_len, 64u);
    // The parse maps WPAPSK to 0x0002 and TKIP to 0x0004.
    EXPECT_EQ(p.new_settings.auth_type, 0x0002);
    EXPECT_EQ(p.new_settings.encr_type, 0x0004);
    // The extra "aa" makes the SSID 33 bytes.
    text = "pin=1 new_ssid=" + ssid32 + "aa new_auth=OPEN new_encr=NONE";
    EXPECT_EQ(eap_wsc_parse_phase1(text.c_str(), &p, &why), -1);
    // The extra "cc" makes the key 65 bytes.
    text = "pin=1 new_ssid=aa new_auth=OPEN new_encr=NONE new_key=" + key64 + "cc";
    EXPECT_EQ(eap_wsc_parse_phase1(text.c_str(), &p, &why), -1);
    // A PIN of 64 characters is the longest.
    text = "pin=" + std::string(64, '1');
    EXPECT_EQ(eap_wsc_parse_phase1(text.c_str(), &p, &why), 0);
    text = "pin=" + std::string(65, '1');
    EXPECT_EQ(eap_wsc_parse_phase1(text.c_str(), &p, &why), -1);
    ASSERT_EQ(eap_wsc_parse_phase1("pin=12345670 pkhash=000102030405060708090a0b0c0d0e0f10111213", &p, &why),
              0);
    // The hash is decoded pair by pair in order: "00" becomes byte 0 and "13" becomes byte 19.
    EXPECT_EQ(p.pkhash[0], 0);
    EXPECT_EQ(p.pkhash[19], 0x13);
    // The PIN is kept as its raw characters together with a length.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p.pin), p.pin_len), "12345670");
}

using WscPeer = WscExchange;

// The station is enrollee; the test speaks for the access point.
struct WscPeerAlone : WscExchange {
    // This is the EAP identifier for the next request. Each request moves it on, so no two
    // requests carry the same one.
    uint8_t id = 1;
    size_t answers() const { return peer_sent.size(); }
    void req(const std::vector<uint8_t> &pkt) { deliver_to_peer(pkt); }
    // Leaves the station waiting for M2. It creates the peer with the station's WPS context,
    // answers an Identity request (code 1, length 5, type 1), then answers WSC_Start with M1.
    void started() {
        create_peer(&station_wps);
        req({1, id++, 0, 5, 1});
        ASSERT_EQ(answers(), 1u);
        req(wsc_msg(1, id++, WSC_Start, 0, -1, {}));
        ASSERT_EQ(answers(), 2u); // M1
    }
    // A request the station ignores gets no answer and leaves its response as it was.
    void expect_ignored(const std::vector<uint8_t> &pkt) {
        // Only the count of responses is compared, so a request that draws any response at all
        // fails this check.
        const size_t before = answers();
        req(pkt);
        EXPECT_EQ(answers(), before);
    }
};

TEST_F(WscPeerAlone, SelectedMethodWaitsThirtySeconds) {
    started();
    // Once the method is selected, the status text must show its 30-second client time-out and the
    // method name.
    EXPECT_NE(peer_status().find("ClientTimeout=30\n"), std::string::npos) << peer_status();
    EXPECT_NE(peer_status().find("(EAP-WSC)"), std::string::npos) << peer_status();
}

TEST_F(WscPeerAlone, MalformedRequestsAreIgnored) {
    started();
    const std::vector<uint8_t> m2(station_wps.sizes[2], 0x11);
    // Each packet reuses the current identifier, which the loop then advances. Each one also
    // breaks a different rule of the header, op code or vendor.
    const std::vector<std::vector<uint8_t>> bad = {
        wsc_msg(1, id, WSC_MSG, WSC_FLAGS_LF, 50001, {1, 2, 3}), // Message Length above the bound
        wsc_msg(1, id, WSC_MSG, WSC_FLAGS_LF, 2, {1, 2, 3}),     // below this fragment's data
        wsc_msg(1, id, WSC_MSG, WSC_FLAGS_LF, -1, {7}),          // length field cut short
        wsc_msg(1, id, WSC_MSG, WSC_FLAGS_MF, -1, {1, 2, 3}),    // first fragment without length
        wsc_msg(1, id, 0, 0, -1, {1}),                           // op codes outside 1 .. 5
        wsc_msg(1, id, 7, 0, -1, {1}),                           //
        wsc_msg(1, id, WSC_FRAG_ACK, 0, -1, {}),                 // nothing to acknowledge
        wsc_msg(1, id, WSC_Start, 0, -1, {}),                    // started already
        std::vector<uint8_t>{1, id, 0, 13, 254, 0, 0x37, 0x2a, 0, 0, 0, 1, 4},    // one payload byte
        std::vector<uint8_t>{1, id, 0, 14, 254, 0, 0x37, 0x2b, 0, 0, 0, 1, 4, 0}, // other vendor
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(testing::PrintToString(b));
        expect_ignored(b);
        id++;
    }
    // The run is still waiting for M2: the right one still works.
    ASSERT_EQ(FakeRunLog::created, 1);
    req(wsc_msg(1, id++, WSC_MSG, 0, -1, fake_message(station_wps, 2)));
    EXPECT_EQ(answers(), 3u); // M3
    // The payload returned by wsc() begins with the op code, followed by the flags.
    EXPECT_EQ(wsc(peer_sent.back())[0], WSC_MSG);
}

TEST_F(WscPeerAlone, FragmentWithAnotherOpCodeIsIgnoredAndOverflowFails) {
    // With M2 set to 200 bytes, it can be split into 120 and 80 bytes below.
    station_wps.sizes[2] = 200;
    started();
    const std::vector<uint8_t> m2 = fake_message(station_wps, 2);
    const std::vector<uint8_t> first(m2.begin(), m2.begin() + 120), rest(m2.begin() + 120, m2.end());
    // The first fragment announces the full 200 bytes (120 + 80) and sets More Fragments.
    req(wsc_msg(1, id++, WSC_MSG, WSC_FLAGS_MF | WSC_FLAGS_LF, 200, first));
    ASSERT_EQ(answers(), 3u);
    EXPECT_EQ(wsc(peer_sent.back()), (std::vector<uint8_t>{WSC_FRAG_ACK, 0}));
    // The second fragment under another op code is ignored; the right one completes M2.
    expect_ignored(wsc_msg(1, id++, WSC_Done, 0, -1, rest));
    req(wsc_msg(1, id++, WSC_MSG, 0, -1, rest));
    ASSERT_EQ(answers(), 4u);
    EXPECT_EQ(wsc(peer_sent.back())[0], WSC_MSG); // M3

    // An M4 whose fragments carry more than announced fails the method.
    req(wsc_msg(1, id++, WSC_MSG, WSC_FLAGS_MF | WSC_FLAGS_LF, 150, std::vector<uint8_t>(100, 1)));
    ASSERT_EQ(answers(), 5u);
    expect_ignored(wsc_msg(1, id++, WSC_MSG, 0, -1, std::vector<uint8_t>(51, 1)));
    EXPECT_NE(peer_status().find("methodState=MAY_CONT"), std::string::npos);
    close_both();
    // The finished run received only M2. The overflowing M4 was never handed to it.
    EXPECT_EQ(finished(0)->received, (std::vector<int>{2}));
}

TEST_F(WscPeer, MethodRefusesToStartWithoutWhatItNeeds) {
    struct Case {
        const char *name;
        const char *identity;
        const char *phase1;
        const char *fragment_size;
        bool wps;
        bool bound;
        const char *reason; // the diagnostic line, when there is one
    };
    // Each case misses one thing the method needs to start: the enrollee identity exactly, a WPS
    // context, a PIN or push button, a fragment size of at least 5, or a bound run.
    const Case cases[] = {
        {"another identity", "\"WFA-SimpleConfig-Enrollee-1-1\"", "\"pin=1\"", "1400", true, true, nullptr},
        {"identity with a byte more", "\"WFA-SimpleConfig-Enrollee-1-0 \"", "\"pin=1\"", "1400", true, true,
         nullptr},
        {"no WPS context", "\"WFA-SimpleConfig-Enrollee-1-0\"", "\"pin=1\"", "1400", false, true, nullptr},
        {"no PIN or push button", "\"WFA-SimpleConfig-Enrollee-1-0\"", "\"pbc=0\"", "1400", true, true,
         "EAP-WSC: invalid phase1: neither a PIN nor push button"},
        {"fragment size too small", "\"WFA-SimpleConfig-Enrollee-1-0\"", "\"pin=1\"", "4", true, true,
         "EAP-WSC: fragment_size 4 is below 5"},
        {"no run bound", "\"WFA-SimpleConfig-Enrollee-1-0\"", "\"pin=1\"", "1400", true, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh fixture, so settings from the previous case do not carry
        // over.
        TearDown();
        SetUp();
        set("identity", c.identity);
        set("phase1", c.phase1);
        set("fragment_size", c.fragment_size);
        if (!c.bound) eap_wsc_bind_run(nullptr);
        create_peer(c.wps ? &station_wps : nullptr);
        deliver_to_peer({1, 1, 0, 5, 1});
        deliver_to_peer(wsc_msg(1, 2, WSC_Start, 0, -1, {}));
        // The vendor bytes 0x00, 0x37, 0x2a that wsc_msg writes are the vendor 14122 named in this
        // line.
        EXPECT_TRUE(has_event("EAP: Failed to initialize EAP method: vendor 14122 method 1 (WSC)"));
        if (c.reason != nullptr) {
            EXPECT_TRUE(has_event(c.reason));
        }
        // The two responses are the Identity answer and the NAK sent in place of M1.
        ASSERT_EQ(peer_sent.size(), 2u);
        // An expanded NAK.
        EXPECT_EQ(peer_sent[1][4], 254);
        // Byte 11 is the low byte of the four-byte vendor type, and it carries the NAK type.
        EXPECT_EQ(peer_sent[1][11], EAP_TYPE_NAK);
        // A refused start must never create a run.
        EXPECT_EQ(FakeRunLog::created, 0);
    }
}

// The access point is registrar; the test speaks for the station.
struct WscServerAlone : WscExchange {
    // Leaves the registrar just after its WSC_Start request, with no flags set.
    void started() {
        create_peer(&station_wps);
        start();
        respond(identity(last_id(), "WFA-SimpleConfig-Enrollee-1-0"));
        ASSERT_EQ(wsc(last()), (std::vector<uint8_t>{WSC_Start, 0}));
    }
};

TEST_F(WscServerAlone, MismatchedOrOversizedFragmentsFailTheMethod) {
    struct Case {
        const char *name;
        std::vector<uint8_t> second; // WSC payload after the first fragment of M1
    };
    const Case cases[] = {
        {"another op code", {WSC_Done, 0, 1, 2, 3}},
        {"more than announced", {WSC_MSG, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"not a message op code", {WSC_Start, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        started();
        // The first fragment of M1 announces 20 bytes and carries 10 of them.
        respond(wsc_msg(2, last_id(), WSC_MSG, WSC_FLAGS_MF | WSC_FLAGS_LF, 20, std::vector<uint8_t>(10, 1)));
        ASSERT_EQ(wsc(last()), (std::vector<uint8_t>{WSC_FRAG_ACK, 0}));
        // The packet is built by hand so that each case supplies its own op code and flags. One
        // length byte is enough, because these packets stay under 256 bytes.
        std::vector<uint8_t> second = {2, last_id(), 0, 0, 254, 0, 0x37, 0x2a, 0, 0, 0, 1};
        second.insert(second.end(), c.second.begin(), c.second.end());
        second[3] = static_cast<uint8_t>(second.size());
        respond(second);
        // In the "more than announced" case, 10 + 11 data bytes make 21, which is above the
        // announced 20. Every case must end in EAP Failure.
        EXPECT_EQ(sm->state, EAP_SRV_FAILURE);
        EXPECT_EQ(last()[0], EAP_CODE_FAILURE);
    }
}

TEST_F(WscServerAlone, BadLengthOrForeignResponseRepeatsTheRequest) {
    started();
    const std::vector<uint8_t> m1 = fake_message(ap_wps, 1);
    // M1 is sent as a first fragment that announces 400 bytes and carries its first 200.
    respond(wsc_msg(2, last_id(), WSC_MSG, WSC_FLAGS_MF | WSC_FLAGS_LF, 400,
                    std::vector<uint8_t>(m1.begin(), m1.begin() + 200)));
    ASSERT_EQ(wsc(last()), (std::vector<uint8_t>{WSC_FRAG_ACK, 0}));
    // A bad Message Length leaves the method where it was: WSC_FRAG_ACK again.
    const size_t before = sent.size();
    // This Message Length is above the bound. The server repeats its request instead of failing,
    // which is the opposite of a fragment mismatch.
    respond(wsc_msg(2, last_id(), WSC_MSG, WSC_FLAGS_LF, 50001, {1}));
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(wsc(last()), (std::vector<uint8_t>{WSC_FRAG_ACK, 0}));
    // A response that is not WSC at all is discarded.
    respond(response(last_id(), 1, {'x'}));
    EXPECT_TRUE(has_log("Discard received EAP message"));
    EXPECT_EQ(sent.size(), before + 1);
    // The rest of M1 completes it, and M2 follows.
    respond(wsc_msg(2, last_id(), WSC_MSG, 0, -1, std::vector<uint8_t>(m1.begin() + 200, m1.end())));
    EXPECT_EQ(wsc(last())[0], WSC_MSG);
    EXPECT_NE(sm->state, EAP_SRV_FAILURE);
}

TEST_F(WscServerAlone, FirstFragmentWithoutLengthFailsTheMethod) {
    started();
    // On the server, a first fragment without a length fails the method. On the peer side, the
    // same packet is only ignored.
    respond(wsc_msg(2, last_id(), WSC_MSG, WSC_FLAGS_MF, -1, {1, 2, 3}));
    EXPECT_EQ(sm->state, EAP_SRV_FAILURE);
}

TEST_F(WscServerAlone, WrongAnswerToAFragmentFailsTheMethod) {
    ap_wps.sizes[2] = 3000; // M2 in three fragments
    started();
    // M1 arrives whole. The server answers with the first fragment of M2, flagged with More
    // Fragments and Length Field.
    respond(wsc_msg(2, last_id(), WSC_MSG, 0, -1, fake_message(ap_wps, 1)));
    ASSERT_EQ(wsc(last())[1], WSC_FLAGS_MF | WSC_FLAGS_LF);
    // Instead of WSC_FRAG_ACK the station sends WSC_ACK.
    respond(wsc_msg(2, last_id(), WSC_ACK, 0, -1, {}));
    EXPECT_EQ(sm->state, EAP_SRV_FAILURE);
    EXPECT_EQ(sm->MaxRetrans, 2);
}

} // namespace
