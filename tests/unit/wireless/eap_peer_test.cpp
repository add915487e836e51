// The EAP peer on an 802.1X port: identity, method selection and NAKs, duplicate
// requests, the success and failure rules, the round limit, and the one-shot methods.
#include "eap_harness.h"

#include "wireless/core/wpabuf.h"
#include "wireless/eap/ms_funcs.h"

namespace {

using Peer = EapHarness;

// The MD5 answer is checked against chap_md5 computed here over the same identifier, password and
// challenge, so the test does not rely on fixed digest bytes.
TEST_F(Peer, IdentityThenMd5EndsAuthorizedWithEvents) {
    set("identity", "\"alice\"");
    set("password", "\"secret\"");
    start();
    eap(request(7, EAP_TYPE_IDENTITY));
    // Code 2 (Response), the request's identifier 7, length 10 = 4 header bytes + 1 type byte +
    // the 5 bytes of "alice", then type 1 (Identity).
    EXPECT_EQ(last_response(), (std::vector<uint8_t>{2, 7, 0, 10, 1, 'a', 'l', 'i', 'c', 'e'}));
    EXPECT_TRUE(has_event("CTRL-EVENT-EAP-STARTED EAP authentication started"));

    const std::vector<uint8_t> challenge = {0x10, 0x20, 0x30, 0x40, 0x50};
    // An MD5-Challenge payload is a value-size byte followed by the value; here that gives {5,
    // 0x10, 0x20, 0x30, 0x40, 0x50}.
    std::vector<uint8_t> payload = {static_cast<uint8_t>(challenge.size())};
    payload.insert(payload.end(), challenge.begin(), challenge.end());
    eap(request(8, EAP_TYPE_MD5, payload));
    EXPECT_TRUE(has_event("CTRL-EVENT-EAP-PROPOSED-METHOD vendor=0 method=4"));
    EXPECT_TRUE(has_event("CTRL-EVENT-EAP-METHOD EAP vendor 0 method 4 (MD5) selected"));
    uint8_t expect[16];
    ASSERT_EQ(chap_md5(8, reinterpret_cast<const uint8_t *>("secret"), 6, challenge.data(), challenge.size(),
                       expect),
              0);
    std::vector<uint8_t> resp = last_response();
    // 22 = 4 header bytes + type + value-size byte + 16 digest bytes, so the digest starts at
    // offset 6.
    ASSERT_EQ(resp.size(), 22u);
    EXPECT_EQ(resp[4], EAP_TYPE_MD5);
    EXPECT_EQ(resp[5], 16);
    EXPECT_EQ(0, memcmp(resp.data() + 6, expect, 16));

    eap(success(8));
    EXPECT_TRUE(has_event("CTRL-EVENT-EAP-SUCCESS EAP authentication completed successfully"));
    EXPECT_NE(status().find("suppPortStatus=Authorized"), std::string::npos);
    // results is indexed by result kind, so exactly one success report came in.
    EXPECT_EQ(results[EAPOL_SUPP_RESULT_SUCCESS], 1);
}

TEST_F(Peer, WrongPasswordFailureLeavesPortUnauthorized) {
    set("identity", "\"alice\"");
    set("password", "\"wrong\"");
    start();
    eap(request(1, EAP_TYPE_IDENTITY));
    // A one-byte challenge is enough: the peer answers whatever the password is, and only the
    // server's Failure decides the outcome.
    eap(request(2, EAP_TYPE_MD5, {1, 0x55}));
    eap(failure(2));
    EXPECT_TRUE(has_event("CTRL-EVENT-EAP-FAILURE EAP authentication failed"));
    EXPECT_NE(status().find("suppPortStatus=Unauthorized"), std::string::npos);
    EXPECT_NE(status().find("Supplicant PAE state=HELD"), std::string::npos);
    EXPECT_EQ(results[EAPOL_SUPP_RESULT_FAILURE], 1);
}

TEST_F(Peer, NakListsAllowedMethodsInRegistrationOrder) {
    struct Case {
        const char *eap_field; // null: no method list
        uint8_t requested;
        std::vector<uint8_t> nak;
    };
    // The expected NAK bodies follow the registry order that RegistryOrderAndNames checks (MD5 TLS
    // MSCHAPV2 PEAP TTLS GTC OTP LEAP FAST WSC), without the requested type and without anything
    // outside the eap field. The two null cases must stay first: set is never undone, so an eap
    // field set by a later case would still be in force.
    const Case cases[] = {
        // Without a method list every method is allowed, WSC too: it is named by the
        // expanded type 254.
        {nullptr, 99, {4, 13, 26, 25, 21, 6, 5, 17, 43, 254}},
        {nullptr, 13, {4, 26, 25, 21, 6, 5, 17, 43, 254}}, // every method but the asked one
        {"PEAP TTLS", 4, {25, 21}},
        {"MD5", 4, {}}, // allowed: no NAK but the method runs
        {"GTC", 99, {6}},
    };
    set("identity", "\"u\"");
    set("password", "\"p\"");
    // Identifiers step by 5 per case, so no request repeats an identifier from the case before.
    uint8_t id = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.eap_field != nullptr ? c.eap_field : "(all)");
        if (c.eap_field != nullptr) set("eap", c.eap_field);
        // A fresh conversation for each case.
        eapol_supp_set_port_enabled(sm, false);
        start();
        sent.clear();
        eap(request(id, EAP_TYPE_IDENTITY));
        // {1, 0x42} is a well-formed one-byte MD5 challenge, so in the allowed case MD5 actually
        // runs and answers with type 4.
        eap(request(static_cast<uint8_t>(id + 1), c.requested, {1, 0x42}));
        std::vector<uint8_t> resp = last_response();
        // 5 bytes are the header plus the type byte; a NAK's list of allowed types starts at
        // offset 5.
        ASSERT_GE(resp.size(), 5u);
        if (c.nak.empty()) {
            EXPECT_EQ(resp[4], c.requested);
        } else {
            EXPECT_EQ(resp[4], EAP_TYPE_NAK);
            EXPECT_EQ(std::vector<uint8_t>(resp.begin() + 5, resp.end()), c.nak);
            EXPECT_TRUE(has_event("-> NAK"));
        }
        id = static_cast<uint8_t>(id + 5);
    }
}

TEST_F(Peer, DuplicateRequestIsAnsweredFromTheLastResponse) {
    set("identity", "\"alice\"");
    set("password", "\"secret\"");
    start();
    eap(request(1, EAP_TYPE_IDENTITY));
    eap(request(2, EAP_TYPE_MD5, {1, 0x11}));
    std::vector<uint8_t> first = last_response();
    // Same identifier, different challenge: without workarounds the old answer is sent.
    eap(request(2, EAP_TYPE_MD5, {1, 0x22}));
    EXPECT_EQ(last_response(), first);
    // Three responses: Identity, the first MD5 answer, and the resend of that same answer. The
    // repeated request is answered, not dropped.
    EXPECT_EQ(responses(), 3u);
}

TEST_F(Peer, SuccessIdentifierRules) {
    struct Case {
        unsigned int workaround;
        int offset;
        bool success;
    };
    // The MD5 request carries identifier 31, so the Success arrives with 31, 33, 33 and 34. 31
    // passes. 33 fails without the workaround and passes with it. 34 fails even with the
    // workaround.
    const Case cases[] = {{0, 0, true}, {0, 2, false}, {1, 2, true}, {1, 3, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "workaround " << c.workaround << " offset " << c.offset);
        set("identity", "\"alice\"");
        set("password", "\"secret\"");
        // The configuration is applied anew in each case; the zero-initialised struct leaves every
        // other option off.
        eapol_supp_config ec{};
        ec.accept_802_1x_keys = 1;
        ec.workaround = c.workaround;
        eapol_supp_apply_config(sm, net, &ec);
        eapol_supp_set_port_enabled(sm, false);
        start();
        // Cleared after start so that has_event sees only this case's events.
        events.clear();
        eap(request(30, EAP_TYPE_IDENTITY));
        eap(request(31, EAP_TYPE_MD5, {1, 0x11}));
        eap(success(static_cast<uint8_t>(31 + c.offset)));
        EXPECT_EQ(has_event("CTRL-EVENT-EAP-SUCCESS"), c.success);
    }
}

TEST_F(Peer, SuccessWithoutASucceedingMethodNeverAuthorizes) {
    set("identity", "\"alice\"");
    start();
    // Before any method.
    eap(request(1, EAP_TYPE_IDENTITY));
    // The Success carries the Identity request's identifier, but no method has run, so it is
    // ignored.
    eap(success(1));
    EXPECT_FALSE(has_event("CTRL-EVENT-EAP-SUCCESS"));
    EXPECT_NE(status().find("suppPortStatus=Unauthorized"), std::string::npos);
}

TEST_F(Peer, CannedSuccessOnlyWhenAllowed) {
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        set("phase1", allowed ? "\"allow_canned_success=1\"" : "NULL");
        eapol_supp_config ec{};
        ec.accept_802_1x_keys = 1;
        ec.workaround = 1;
        eapol_supp_apply_config(sm, net, &ec);
        eapol_supp_set_port_enabled(sm, false);
        start();
        events.clear();
        // A Success with no request before it in this conversation. workaround is 1 in both
        // passes, so only the phase1 option makes the difference.
        eap(success(5));
        EXPECT_EQ(has_event("CTRL-EVENT-EAP-SUCCESS"), allowed);
    }
}

TEST_F(Peer, MoreThanFiftyRoundsAbort) {
    set("identity", "\"alice\"");
    start();
    // Each Notification counts as a round. Identifiers 0 to 50 make 51 requests, one past the
    // limit of 50.
    for (int i = 0; i < 51; i++)
        eap(request(static_cast<uint8_t>(i), EAP_TYPE_NOTIFICATION, {'h', 'i'}));
    EXPECT_TRUE(has_event("EAP: more than 50 authentication rounds - abort"));
    EXPECT_TRUE(has_event("CTRL-EVENT-EAP-FAILURE"));
}

TEST_F(Peer, NotificationIsReportedPrintableAndAnswered) {
    start();
    eap(request(3, EAP_TYPE_NOTIFICATION, {'a', '\n', 'b'}));
    // The newline in the notification text is shown as '_' in the event.
    EXPECT_TRUE(has_event("CTRL-EVENT-EAP-NOTIFICATION a_b"));
    // A Notification is answered with the bare header and type: length 5, identifier 3.
    EXPECT_EQ(last_response(), (std::vector<uint8_t>{2, 3, 0, 5, EAP_TYPE_NOTIFICATION}));
}

TEST_F(Peer, MissingCredentialsAreAskedAndTheKeptRequestRunsAgain) {
    start();
    eap(request(1, EAP_TYPE_IDENTITY));
    // With no identity set, the peer asks for one and sends nothing until it gets it.
    ASSERT_EQ(asked, std::vector<int>{WPA_CTRL_REQ_EAP_IDENTITY});
    EXPECT_EQ(responses(), 0u);
    // The answer arrives: the request kept in eapReqData is processed again.
    set("identity", "\"bob\"");
    // Clearing the pending flag marks the question as answered. eapol_supp_ctrl_response_ready
    // then runs the kept Identity request again, giving length 8 = 5 + the 3 bytes of "bob".
    net->pending_req_identity = 0;
    eapol_supp_ctrl_response_ready(sm);
    EXPECT_EQ(last_response(), (std::vector<uint8_t>{2, 1, 0, 8, 1, 'b', 'o', 'b'}));

    eap(request(2, EAP_TYPE_MD5, {1, 9}));
    EXPECT_EQ(asked.back(), WPA_CTRL_REQ_EAP_PASSWORD);
    set("password", "\"pw\"");
    net->pending_req_password = 0;
    eapol_supp_ctrl_response_ready(sm);
    EXPECT_EQ(last_response()[4], EAP_TYPE_MD5);
    // A monitor that attaches later hears of no pending request.
    asked.clear();
    // Both pending flags were cleared above, so attaching a monitor repeats no question.
    eapol_supp_monitor_attached(sm);
    EXPECT_TRUE(asked.empty());
}

TEST_F(Peer, Md5ChallengeOfLengthZeroIsIgnored) {
    set("identity", "\"alice\"");
    set("password", "\"secret\"");
    start();
    eap(request(1, EAP_TYPE_IDENTITY));
    // Value-size 0 gets no answer. The next request claims 9 value bytes with only 1 present and
    // gets none either, so only the Identity response was sent.
    eap(request(2, EAP_TYPE_MD5, {0, 1, 2}));
    eap(request(3, EAP_TYPE_MD5, {9, 1}));
    EXPECT_EQ(responses(), 1u);
}

TEST_F(Peer, GtcAndOtpSendTheOneTimePasswordOnce) {
    for (uint8_t type : {uint8_t(EAP_TYPE_GTC), uint8_t(EAP_TYPE_OTP)}) {
        SCOPED_TRACE(int(type));
        set("identity", "\"alice\"");
        set("password", "NULL");
        // Turning the port off and on gives each method a fresh conversation. With password NULL,
        // the peer has nothing to answer the challenge with.
        eapol_supp_set_port_enabled(sm, false);
        start();
        asked.clear();
        eap(request(1, EAP_TYPE_IDENTITY));
        eap(request(2, type, {'c', 'h'}));
        ASSERT_EQ(asked, std::vector<int>{WPA_CTRL_REQ_EAP_OTP});
        // The challenge text "ch" comes back in brackets as the pending OTP request.
        EXPECT_STREQ(net->pending_req_otp, "[ch]");
        const char otp[] = "123456";
        // The buffer holds the six digits and a terminating zero, but len counts only the six
        // digits.
        net->otp.data = static_cast<uint8_t *>(malloc(sizeof(otp)));
        memcpy(net->otp.data, otp, sizeof(otp));
        net->otp.len = 6;
        eapol_supp_ctrl_response_ready(sm);
        std::vector<uint8_t> resp = last_response();
        // 11 = 5 header-and-type bytes + the 6 digits, sent without the terminator.
        ASSERT_EQ(resp.size(), 11u);
        EXPECT_EQ(std::string(resp.begin() + 5, resp.end()), "123456");
        // The peer takes the one-time password on use and leaves otp.data null, so each pass must
        // supply a new one.
        EXPECT_EQ(net->otp.data, nullptr);
        // The pending request text is released here before the next pass.
        free(net->pending_req_otp);
        net->pending_req_otp = nullptr;
    }
}

TEST_F(Peer, StatusAndMibTexts) {
    start();
    std::string s = status();
    EXPECT_NE(s.find("Supplicant PAE state=CONNECTING\nsuppPortStatus=Unauthorized\nheldPeriod=60\n"
                     "authPeriod=30\nstartPeriod=30\nmaxStart=3\nportControl=Auto\n"),
              std::string::npos);
    EXPECT_NE(s.find("EAP state=IDLE\n"), std::string::npos);
    char mib[2048];
    int n = eapol_supp_mib_text(sm, mib, sizeof(mib));
    std::string m(mib, static_cast<size_t>(n));
    EXPECT_NE(m.find("dot1xSuppPaeState=3\n"), std::string::npos);
    EXPECT_NE(m.find("dot1xSuppLastEapolFrameSource=00:00:00:00:00:00\n"), std::string::npos);
    // A buffer too small for the counters keeps the first block only.
    n = eapol_supp_mib_text(sm, mib, 250);
    EXPECT_EQ(std::string(mib, static_cast<size_t>(n)).find("dot1xSuppEapolFramesRx"), std::string::npos);
}

TEST_F(Peer, RegistryOrderAndNames) {
    char buf[128];
    eap_peer_method_list_text(buf, sizeof(buf));
    EXPECT_STREQ(buf, "MD5 TLS MSCHAPV2 PEAP TTLS GTC OTP LEAP FAST WSC");
    // A 12-byte buffer holds "MD5 TLS" but not "MD5 TLS MSCHAPV2", so only whole names are
    // written.
    eap_peer_method_list_text(buf, 12);
    EXPECT_STREQ(buf, "MD5 TLS");
    EXPECT_STREQ(eap_peer_method_name_by_type(0, 254), "expanded");
    EXPECT_EQ(eap_peer_method_name_by_type(0, 99), nullptr);
    eap_peer_method *dup = eap_peer_method_new(EAP_PEER_METHOD_INTERFACE_VERSION, 0, 4, "OTHER");
    // Type 4 is already taken by MD5, so a second method under another name is refused with -2.
    EXPECT_EQ(eap_peer_method_add(dup), -2);
    eap_peer_method *bad = eap_peer_method_new(2, 0, 200, "NEW");
    // Interface version 2 with a free type is refused with -1, a different code from the
    // duplicate's.
    EXPECT_EQ(eap_peer_method_add(bad), -1);
}

} // namespace
