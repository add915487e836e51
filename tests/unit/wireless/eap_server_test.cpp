// The EAP server session: Identity first, then the methods of the station's user entry;
// retransmission back-off and give-up, discarded and NAKed responses, the round limit,
// success with key material, and the server method registry.
#include "eap_one_round_method.h"
#include "eap_server_harness.h"

#include "wireless/common/eap_common.h"

namespace {

using namespace one_round_method;

struct Server : EapServerHarness {
    void SetUp() override {
        EapServerHarness::SetUp();
        ASSERT_EQ(eap_server_register_identity(), 0);
        ASSERT_EQ(register_one_round(), 0);
        // alice's entry holds a single method, vendor 0 type 4, and no password.
        users["alice"] = {{{0, 4}}, ""};
    }
    // Identity answered with the name; returns the identifier of the next request.
    void identify(const std::string &name) {
        start();
        // Only the Identity request has gone out; its identifier is the one the response must
        // carry.
        ASSERT_EQ(sent.size(), 1u);
        respond(identity(last_id(), name));
    }
};

TEST_F(Server, IdentityThenUserMethodThenSuccessWithKey) {
    start();
    ASSERT_EQ(sent.size(), 1u);
    std::vector<uint8_t> req = last();
    // Code 1, the server's own identifier, length 10 = 4 + type + the 5 bytes of req_id_text
    // "hello".
    EXPECT_EQ(req, (std::vector<uint8_t>{1, req[1], 0, 10, 1, 'h', 'e', 'l', 'l', 'o'}));
    EXPECT_TRUE(has_event("CTRL-EVENT-EAP-STARTED 02:11:22:33:44:55"));
    EXPECT_TRUE(has_event("CTRL-EVENT-EAP-PROPOSED-METHOD vendor=0 method=1"));

    respond(identity(req[1], "alice"));
    EXPECT_TRUE(has_log("EAP-Response/Identity 'alice'"));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(last()[1], static_cast<uint8_t>(req[1] + 1)); // identifiers count up
    EXPECT_EQ(last()[4], 4);
    EXPECT_TRUE(has_event("CTRL-EVENT-EAP-PROPOSED-METHOD vendor=0 method=4"));
    EXPECT_TRUE(has_log("Propose EAP method vendor=0 method=4"));

    // The byte 1 is the one-round method's passing answer;
    // MethodFailureAndUnknownStationsEndInFailure sends 0 to make it fail.
    respond(response(last_id(), 4, {1}));
    EXPECT_TRUE(eif().eapSuccess);
    EXPECT_TRUE(eif().eapKeyAvailable);
    EXPECT_EQ(eif().eapKeyDataLen, 64u);
    // The 4-byte Success repeats the identifier of the last request.
    EXPECT_EQ(last(), (std::vector<uint8_t>{3, static_cast<uint8_t>(req[1] + 1), 0, 4}));
    EXPECT_TRUE(has_event("CTRL-EVENT-EAP-SUCCESS 02:11:22:33:44:55"));
}

TEST_F(Server, MethodFailureAndUnknownStationsEndInFailure) {
    struct Case {
        const char *name;
        std::string who;
        bool answer_method; // answer the method with a failing byte
    };
    const Case cases[] = {
        {"method fails", "alice", true},
        {"no user entry", "mallory", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The session is destroyed before each case, so identify's start creates a fresh one; sent
        // and closing_taken are reset along with it.
        eap_server_session_destroy(sm);
        sm = nullptr;
        sent.clear();
        closing_taken = false;
        identify(c.who);
        // mallory has no user entry, so that case fails right after its Identity response.
        if (c.answer_method) respond(response(last_id(), 4, {0}));
        EXPECT_TRUE(eif().eapFail);
        EXPECT_FALSE(eif().eapSuccess);
        EXPECT_EQ(last()[0], EAP_CODE_FAILURE);
        EXPECT_EQ(sm->state, EAP_SRV_FAILURE);
    }
}

TEST_F(Server, UnansweredRequestIsRetransmittedWithBackOffThenTimesOut) {
    start();
    // The seconds between the request and each retransmission, then the give-up.
    std::vector<int> waits;
    int seconds = 0;
    size_t count = sent.size();
    // The 200-second bound ends the loop if the session never times out.
    while (sm->state != EAP_SRV_TIMEOUT_FAILURE && seconds < 200) {
        tick();
        seconds++;
        if (sent.size() != count) {
            count = sent.size();
            EXPECT_EQ(last(), sent.front()); // the same request again
            waits.push_back(seconds);
            seconds = 0;
        }
    }
    waits.push_back(seconds);
    // The waits double from 3 seconds and stop growing at 20. That makes five retransmissions,
    // then 20 more seconds before the give-up.
    EXPECT_EQ(waits, (std::vector<int>{3, 6, 12, 20, 20, 20}));
    EXPECT_EQ(sm->state, EAP_SRV_TIMEOUT_FAILURE);
    EXPECT_TRUE(eif().eapTimeout);
    // A timeout is reported through eapTimeout, not as a failure.
    EXPECT_FALSE(eif().eapFail);
}

TEST_F(Server, ResponseWithWrongIdentifierIsDiscardedAndRequestRetransmitted) {
    start();
    const uint8_t id = last_id();
    respond(identity(static_cast<uint8_t>(id + 7), "alice"));
    EXPECT_TRUE(has_log("Discard received EAP message"));
    // A mismatched identifier is dropped without a new request.
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sm->identity, nullptr);
    for (int i = 0; i < 3; i++)
        tick();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], sent[0]);
    // The retransmitted request is answered in time and the run goes on.
    respond(identity(id, "alice"));
    EXPECT_EQ(last()[4], 4);
}

TEST_F(Server, StationThatNaksEveryMethodEndsInFailure) {
    // The user's methods: the test method, then MD5-like type 6 that no server method has.
    users["alice"] = {{{0, 4}, {0, 6}}, ""};
    identify("alice");
    ASSERT_EQ(last()[4], 4);
    // NAK listing 6 only: 4 is dropped, 6 kept but not registered here.
    respond(response(last_id(), EAP_TYPE_NAK, {6}));
    EXPECT_TRUE(has_log("Could not find suitable EAP method"));
    EXPECT_TRUE(eif().eapFail);
    EXPECT_EQ(last()[0], EAP_CODE_FAILURE);
}

TEST_F(Server, NakFiltersTheRemainingMethodsToThoseListed) {
    ASSERT_EQ(eap_server_method_add([] {
                  eap_server_method *m =
                      eap_server_method_new(EAP_SERVER_METHOD_INTERFACE_VERSION, 0, 5, "FIVE");
                  m->init = one_init;
                  m->reset = one_reset;
                  m->buildReq = [](eap_server_session *, void *, uint8_t id) {
                      wpa_buf *req = eap_msg_alloc(EAP_VENDOR_IETF, 5, 0, EAP_CODE_REQUEST, id);
                      return req;
                  };
                  m->isDone = one_done;
                  m->isSuccess = one_success;
                  return m;
              }()),
              0);
    users["alice"] = {{{0, 4}, {0, 6}, {0, 5}}, ""};
    identify("alice");
    // alice's list is 4, 6, 5. The NAK rejects 4 and lists only 5 and 13, so 6 goes and 5 comes
    // next. 13 is not in the entry and adds nothing.
    respond(response(last_id(), EAP_TYPE_NAK, {5, 13}));
    // 6 is not listed, so 5 comes next.
    EXPECT_EQ(last()[4], 5);
    // After the NAK the entry is compacted: 5 moves to index 1 and index 2 is emptied.
    EXPECT_EQ(sm->user->methods[1].method, 5u);
    EXPECT_EQ(sm->user->methods[2].method, 0u);
}

TEST_F(Server, FiftyFirstResponseEndsInFailure) {
    start();
    // An identifier 100 away from the request's never matches, so each response is discarded but
    // still counted.
    const uint8_t wrong = static_cast<uint8_t>(last_id() + 100);
    for (int i = 0; i < 50; i++)
        respond(identity(wrong, "x"));
    EXPECT_FALSE(eif().eapFail);
    EXPECT_EQ(sm->state, EAP_SRV_IDLE);
    respond(identity(wrong, "x"));
    // The 51st response crosses the limit of 50 and ends the session in failure.
    EXPECT_TRUE(eif().eapFail);
    EXPECT_EQ(sm->state, EAP_SRV_FAILURE);
}

TEST_F(Server, UserWhoseFirstMethodIsIdentityFailsInsteadOfLooping) {
    users["loop"] = {{{0, 1}}, ""};
    identify("loop");
    // Identity as the user's first method would only repeat the Identity round, so the session
    // fails instead.
    EXPECT_TRUE(eif().eapFail);
    EXPECT_EQ(sent.size(), 2u); // the Identity request and the EAP-Failure
}

TEST_F(Server, DisabledPortStopsAndRestartBeginsAnew) {
    identify("alice");
    // Dropping portEnabled alone takes the session to DISABLED on the next run.
    eif().portEnabled = false;
    run();
    EXPECT_EQ(sm->state, EAP_SRV_DISABLED);
    eif().portEnabled = true;
    eif().eapRestart = true;
    sent.clear();
    run();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(last()[4], 1); // Identity again: a local server keeps the identity but not the round
}

TEST_F(Server, ServerIdentityDefaultsToApd) {
    start();
    ASSERT_NE(sm->server_id, nullptr);
    // conf is zeroed in SetUp, so this is the server identity used when none is configured.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sm->server_id), sm->server_id_len), "apd");
}

TEST_F(Server, RegistryKeepsOrderAndRefusesDuplicates) {
    eap_server_methods_release_all();
    ASSERT_EQ(eap_server_register_methods(), 0);
    int vendor = -1;
    EXPECT_EQ(eap_server_method_type_by_name("Identity", &vendor), 1u);
    EXPECT_EQ(vendor, 0);
    // WSC also has type 1, but under vendor 0x372a, so a name lookup tells it apart from Identity.
    EXPECT_EQ(eap_server_method_type_by_name("WSC", &vendor), 1u);
    EXPECT_EQ(vendor, 0x372a);
    EXPECT_EQ(eap_server_method_type_by_name("nothing", &vendor), 0u);
    // An unknown name gives 0 and also sets the vendor to 0.
    EXPECT_EQ(vendor, 0);
    EXPECT_STREQ(eap_server_method_name(0, 254), "expanded");
    EXPECT_STREQ(eap_server_method_name(0, 99), "unknown");
    EXPECT_STREQ(eap_server_method_name(0x372a, 1), "WSC");
    // (0, 1) is Identity's pair, so this -2 is for a duplicate type. The next line gets -2 for
    // reusing the name WSC with a new type, so names must be unique too.
    EXPECT_EQ(eap_server_method_add(eap_server_method_new(1, 0, 1, "Other")), -2);
    EXPECT_EQ(eap_server_method_add(eap_server_method_new(1, 0, 77, "WSC")), -2);
    // Version 2 and a missing name are each refused with -1. Version 1 with a new type and name is
    // accepted.
    EXPECT_EQ(eap_server_method_add(eap_server_method_new(2, 0, 77, "New")), -1);
    EXPECT_EQ(eap_server_method_add(eap_server_method_new(1, 0, 77, nullptr)), -1);
    EXPECT_EQ(eap_server_method_add(eap_server_method_new(1, 0, 77, "New")), 0);
    // register_methods already added Identity, so registering it again is a duplicate.
    EXPECT_EQ(eap_server_register_identity(), -2);
}

TEST_F(Server, GarbageResponsesNeverReachTheMethod) {
    start();
    const uint8_t id = last_id();
    // In order: empty; one byte; a header cut short; a length field of 200 over 6 bytes; length 4
    // with no type; a Request code instead of a Response; and an expanded-type response naming
    // vendor 0x372a type 1 while Identity is outstanding.
    const std::vector<std::vector<uint8_t>> garbage = {
        {},
        {2},
        {2, id, 0},
        {2, id, 0, 200, 1, 'a'}, // length beyond the buffer
        {2, id, 0, 4},           // no type
        {1, id, 0, 5, 1},        // a request, not a response
        {2, id, 0, 12, 254, 0, 0x37, 0x2a, 0, 0, 0, 1},
    };
    for (const auto &g : garbage)
        respond(g);
    // None of them set an identity or moved the session, and the same identifier still works
    // afterwards.
    EXPECT_EQ(sm->identity, nullptr);
    EXPECT_EQ(sm->state, EAP_SRV_IDLE);
    respond(identity(id, "alice"));
    EXPECT_EQ(last()[4], 4);
}

} // namespace

namespace {

TEST_F(Server, LowerLayerIdentityIsPickedUp) {
    // The station's Identity response came before the session: the server takes it over.
    conf.backend_auth = 1;
    sm = eap_server_session_create(this, &cb, &conf);
    ASSERT_NE(sm, nullptr);
    // The Identity response with identifier 9 is placed before start and freed after it.
    eif().eapRespData = wpa_buf_alloc_copy(identity(9, "alice").data(), identity(9, "alice").size());
    start();
    wpa_buf_free(eif().eapRespData);
    eif().eapRespData = nullptr;
    EXPECT_TRUE(has_event("CTRL-EVENT-EAP-PROPOSED-METHOD method=1"));
    EXPECT_TRUE(has_log("EAP-Response/Identity 'alice'"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(last()[4], 4);
    // The next request uses 9 + 1.
    EXPECT_EQ(last()[1], 10); // the identifier after the picked-up one
}

TEST_F(Server, PassThroughWaitsForTheAaaSide) {
    // With eap_server off, the session passes responses to the AAA side instead of running methods
    // itself.
    conf.eap_server = 0;
    identify("alice");
    EXPECT_EQ(sm->state, EAP_SRV_AAA_IDLE);
    EXPECT_TRUE(eif().aaaEapResp);
    ASSERT_NE(eif().aaaEapRespData, nullptr);
    // The forwarded packet is the Identity response: type 1 at offset 4.
    EXPECT_EQ(wpa_buf_head(eif().aaaEapRespData)[4], 1);
    // Nothing answers here; a failure of the AAA side ends the session.
    eif().aaaFail = true;
    run();
    EXPECT_EQ(sm->state, EAP_SRV_FAILURE2);
    EXPECT_TRUE(eif().eapFail);
}

TEST_F(Server, ReauthStartIsTriedOnceBeforeIdentity) {
    cb.get_erp_send_reauth_start = [](void *) { return 1; };
    cb.get_erp_domain = [](void *) -> const char * { return "example.com"; };
    start();
    ASSERT_EQ(sent.size(), 1u);
    // Length 19 = the 4 header bytes + the bytes 1, 0, 4 and 11 + the 11 bytes of "example.com".
    const std::vector<uint8_t> expect = {5,   last_id(), 0,   19,  1,   0,   4,   11,  'e', 'x',
                                         'a', 'm',       'p', 'l', 'e', '.', 'c', 'o', 'm'};
    EXPECT_EQ(last(), expect);
    // One second without an answer: Identity follows.
    tick();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(last()[0], EAP_CODE_REQUEST);
    EXPECT_EQ(last()[4], 1);
}

TEST_F(Server, CachedKeySkipsEapAndClearedIdentityIsAskedAgain) {
    identify("alice");
    size_t len = 0;
    ASSERT_NE(eap_server_get_identity(sm, &len), nullptr);
    // 5 is the length of "alice".
    EXPECT_EQ(len, 5u);
    eap_server_clear_identity(sm);
    EXPECT_EQ(eap_server_get_identity(sm, &len), nullptr);
    // With a cached key the session goes straight to SUCCESS, even though the identity was cleared
    // just before.
    eap_server_notify_cached(sm);
    EXPECT_EQ(sm->state, EAP_SRV_SUCCESS);
}

} // namespace
