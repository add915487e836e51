// A station's EAP peer running WSC against the access point's EAP server running
// Identity and WSC, both carrying a scripted WPS run: fragmentation at the configured
// size with WSC_FRAG_ACK, reassembly, retransmission and give-up on a fake clock, and the
// end of the exchange, which is always an EAP-Failure.
#include "wsc_exchange_harness.h"

namespace {

struct Sizes {
    size_t m[11];
};

TEST_F(WscExchange, EnrolleeStationCompletesWithRegistrarAtEveryFragmentSize) {
    struct Case {
        const char *name;
        int frag;
        Sizes sizes;
    };
    const Case cases[] = {
        {"1400, a 4 KB M8", 1400, {{0, 400, 450, 200, 300, 150, 150, 300, 4000, 100, 60}}},
        {"1400, messages that fit exactly", 1400, {{0, 1398, 1398, 1, 1399, 0, 2, 700, 2792, 10, 0}}},
        {"100, a 3 KB M8", 100, {{0, 150, 150, 90, 90, 90, 90, 150, 3000, 50, 50}}},
        {"5, the smallest fragments", 5, {{0, 3, 4, 1, 2, 3, 1, 2, 30, 1, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        memcpy(station_wps.sizes, c.sizes.m, sizeof(c.sizes.m));
        memcpy(ap_wps.sizes, c.sizes.m, sizeof(c.sizes.m));
        set("fragment_size", std::to_string(c.frag).c_str());
        conf.fragment_size = c.frag;
        begin(&station_wps);

        // Identity, then the access point as registrar starts with WSC_Start.
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[0][4], EAP_TYPE_IDENTITY);
        EXPECT_EQ(wsc(sent[1]), (std::vector<uint8_t>{WSC_Start, 0}));
        // Every WSC message on the air fits the fragment size.
        for (const auto &m : sent)
            if (!wsc(m).empty()) {
                EXPECT_LE(wsc(m).size(), static_cast<size_t>(c.frag));
            }
        for (const auto &m : peer_sent)
            if (!wsc(m).empty()) {
                EXPECT_LE(wsc(m).size(), static_cast<size_t>(c.frag));
            }

        // The station sent WSC_Done last and waits for the end with a short timeout.
        ASSERT_FALSE(peer_sent.empty());
        EXPECT_EQ(wsc(peer_sent.back())[0], WSC_Done);
        EXPECT_EQ(sm->state, EAP_SRV_FAILURE);
        EXPECT_TRUE(eif().eapFail);
        EXPECT_FALSE(eif().eapSuccess);
        EXPECT_EQ(last()[0], EAP_CODE_FAILURE);
        EXPECT_EQ(peer_sm->state, EAP_FAILURE);
        EXPECT_FALSE(vars[EAPOL_eapSuccess]);
        EXPECT_TRUE(vars[EAPOL_eapFail]);

        close_both();
        const FakeRun *enrollee = finished(0);
        const FakeRun *registrar = finished(1);
        ASSERT_NE(enrollee, nullptr);
        ASSERT_NE(registrar, nullptr);
        EXPECT_FALSE(enrollee->failed);
        EXPECT_FALSE(registrar->failed);
        EXPECT_EQ(enrollee->received, (std::vector<int>{2, 4, 6, 8}));
        EXPECT_EQ(registrar->received, (std::vector<int>{1, 3, 5, 7, 9}));
        EXPECT_EQ(enrollee->pin, "12345670");
        EXPECT_EQ(registrar->pin, "");
    }
}

TEST_F(WscExchange, LargeMessageIsCutAsAnnouncedAndAcknowledgedFragmentByFragment) {
    // A 1500-byte M8 at 1400: 1396 bytes with MF|LF and length 1500, then 104 bytes.
    begin(&station_wps);
    std::vector<std::vector<uint8_t>> m8;
    for (const auto &m : sent) {
        const std::vector<uint8_t> p = wsc(m);
        if (p.size() > 2 && p[0] == WSC_MSG && (p.size() == 1400 || p.size() == 106)) m8.push_back(p);
    }
    ASSERT_EQ(m8.size(), 2u);
    EXPECT_EQ(m8[0][1], WSC_FLAGS_MF | WSC_FLAGS_LF);
    EXPECT_EQ((m8[0][2] << 8) | m8[0][3], 1500);
    EXPECT_EQ(m8[0].size() - 4, 1396u);
    EXPECT_EQ(m8[1][1], 0);
    EXPECT_EQ(m8[1].size() - 2, 104u);
    // The station acknowledged the first fragment with WSC_FRAG_ACK, flags 0.
    size_t frag_acks = 0;
    for (const auto &m : peer_sent)
        if (wsc(m) == std::vector<uint8_t>{WSC_FRAG_ACK, 0}) frag_acks++;
    EXPECT_EQ(frag_acks, 1u);
    EXPECT_EQ(peer_sm->state, EAP_FAILURE);
}

TEST_F(WscExchange, AccessPointAsEnrolleeSendsM1FirstWithItsPin) {
    // The station is registrar (setting up the access point with its PIN).
    set("identity", "\"WFA-SimpleConfig-Registrar-1-0\"");
    set("phase1", "\"pin=87654321\"");
    // The station's association elements reach the access point's run.
    const uint8_t wps_ie[] = {0xdd, 4, 0x00, 0x50, 0xf2, 0x04}, p2p_ie[] = {0xdd, 4, 0x50, 0x6f, 0x9a, 0x09};
    wpa_buf *wps_buf = wpa_buf_alloc_copy(wps_ie, sizeof(wps_ie)),
            *p2p_buf = wpa_buf_alloc_copy(p2p_ie, sizeof(p2p_ie));
    conf.assoc_wps_ie = wps_buf;
    conf.assoc_p2p_ie = p2p_buf;
    begin(&station_wps);
    wpa_buf_free(wps_buf);
    wpa_buf_free(p2p_buf);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(wsc(sent[1])[0], WSC_MSG); // M1, no WSC_Start
    EXPECT_EQ(station_wps.wildcard_pins, (std::vector<std::string>{"87654321"}));
    EXPECT_EQ(sm->state, EAP_SRV_FAILURE);
    EXPECT_EQ(peer_sm->state, EAP_FAILURE);
    close_both();
    ASSERT_NE(finished(0), nullptr);
    ASSERT_NE(finished(1), nullptr);
    EXPECT_EQ(finished(0)->pin, "87654321"); // the access point's PIN from the user entry
    EXPECT_EQ(finished(0)->assoc_wps_ie, (std::vector<uint8_t>{0xdd, 4, 0x00, 0x50, 0xf2, 0x04}));
    EXPECT_EQ(finished(0)->conf.use_psk_key, 1);
    EXPECT_EQ(finished(1)->received, (std::vector<int>{1, 3, 5, 7, 9}));
    EXPECT_EQ(finished(0)->received, (std::vector<int>{2, 4, 6, 8, 10}));
    EXPECT_FALSE(finished(0)->failed);
    // The station answered WSC_Done with WSC_ACK and forgot the network key at its end.
    EXPECT_EQ(wsc(peer_sent.back())[0], WSC_ACK);
    EXPECT_EQ(station_wps.network_key_clears, 1);
}

TEST_F(WscExchange, LostFramesAreRetransmittedAndTheRunCompletes) {
    struct Case {
        const char *name;
        bool to_peer; // lose a request (else a response)
        int nth;      // the nth WSC frame of that direction
    };
    const Case cases[] = {
        {"a fragment of the station", false, 3},
        {"a request of the access point", true, 4},
        {"a WSC_FRAG_ACK of the station", false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        station_wps.sizes[1] = 3000; // M1 in three fragments
        ap_wps.sizes[1] = 3000;
        int seen = 0;
        lose = [&](const std::vector<uint8_t> &m, bool to_peer) {
            if (to_peer != c.to_peer || wsc(m).empty()) return false;
            return ++seen == c.nth;
        };
        begin(&station_wps);
        EXPECT_EQ(lost, 1);
        EXPECT_FALSE(server_done());
        const int s = run_out();
        // The access point waits 5 s before it sends its request again.
        EXPECT_EQ(s, 5);
        EXPECT_EQ(sm->state, EAP_SRV_FAILURE);
        EXPECT_EQ(peer_sm->state, EAP_FAILURE);
        close_both();
        EXPECT_EQ(finished(1)->received, (std::vector<int>{1, 3, 5, 7, 9}));
        EXPECT_EQ(finished(0)->received, (std::vector<int>{2, 4, 6, 8}));
    }
}

TEST_F(WscExchange, SilentStationIsGivenUpAfterTwoRetransmissions) {
    // From the third WSC request on, the station hears nothing.
    int wsc_requests = 0;
    lose = [&](const std::vector<uint8_t> &m, bool to_peer) {
        return to_peer && !wsc(m).empty() && ++wsc_requests >= 3;
    };
    begin(&station_wps);
    const size_t before = sent.size();
    int s = 0;
    while (s < 100 && sm->state != EAP_SRV_TIMEOUT_FAILURE) {
        second();
        s++;
    }
    EXPECT_EQ(sm->state, EAP_SRV_TIMEOUT_FAILURE);
    EXPECT_TRUE(eif().eapTimeout);
    EXPECT_EQ(sent.size() - before, 2u); // the request went out three times in all
    EXPECT_EQ(s, 15);                    // 5 s for each
    // The station gives up on its own once its 30 s pass.
    EXPECT_NE(peer_status().find("ClientTimeout=30"), std::string::npos);
    while (s < 100 && peer_sm->state != EAP_FAILURE) {
        second();
        s++;
    }
    EXPECT_EQ(peer_sm->state, EAP_FAILURE);
    EXPECT_LE(s, 35);
}

TEST_F(WscExchange, StationAfterWscDoneWaitsTwoSecondsForTheEnd) {
    // The closing EAP-Failure is lost.
    lose = [&](const std::vector<uint8_t> &m, bool to_peer) { return to_peer && m.size() == 4; };
    begin(&station_wps);
    EXPECT_EQ(sm->state, EAP_SRV_FAILURE);
    EXPECT_EQ(peer_sm->state, EAP_IDLE);
    const std::string st = peer_status();
    EXPECT_NE(st.find("methodState=DONE"), std::string::npos) << st;
    EXPECT_NE(st.find("decision=FAIL"), std::string::npos) << st;
    EXPECT_NE(st.find("ClientTimeout=2\n"), std::string::npos) << st;
    EXPECT_EQ(run_out(), 2);
    EXPECT_EQ(peer_sm->state, EAP_FAILURE);
}

TEST_F(WscExchange, RejectedMessageEndsWithNackAndFailure) {
    station_wps.nack_at = 4; // the station rejects M4
    begin(&station_wps);
    ASSERT_FALSE(peer_sent.empty());
    EXPECT_EQ(wsc(peer_sent.back())[0], WSC_NACK);
    EXPECT_EQ(sm->state, EAP_SRV_FAILURE);
    EXPECT_EQ(peer_sm->state, EAP_FAILURE);
    close_both();
    EXPECT_EQ(finished(1)->received, (std::vector<int>{1, 3, -1}));
}

TEST_F(WscExchange, TooManyFragmentsHitTheRoundLimit) {
    // At 100 bytes a 6 KB M8 needs more than 50 rounds: the station gives up on the way,
    // and the access point once its retransmissions go unanswered.
    station_wps.sizes[8] = 6000;
    ap_wps.sizes[8] = 6000;
    set("fragment_size", "100");
    conf.fragment_size = 100;
    begin(&station_wps);
    EXPECT_EQ(peer_sm->state, EAP_FAILURE);
    EXPECT_TRUE(has_event("EAP: more than 50 authentication rounds - abort"));
    EXPECT_FALSE(server_done());
    run_out();
    EXPECT_EQ(sm->state, EAP_SRV_TIMEOUT_FAILURE);
    close_both();
    EXPECT_EQ(finished(1)->received, (std::vector<int>{1, 3, 5, 7}));
}

TEST_F(WscExchange, AccessPointWithoutRegistrarOrRunRefusesTheStation) {
    struct Case {
        const char *name;
        bool has_registrar;
        bool bound;
        int fragment_size;
    };
    const Case cases[] = {
        {"no registrar", false, true, 1400},
        {"no run bound", true, false, 1400},
        {"fragment size too small for a message byte", true, true, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ap_wps.has_registrar = c.has_registrar;
        conf.fragment_size = c.fragment_size;
        create_peer(&station_wps);
        if (!c.bound) eap_wsc_bind_run(nullptr);
        start();
        settle();
        EXPECT_TRUE(has_log("Could not find suitable EAP method"));
        EXPECT_EQ(sm->state, EAP_SRV_FAILURE);
        EXPECT_EQ(sent.size(), 2u); // Identity and EAP-Failure
    }
}

} // namespace
