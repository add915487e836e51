// Group-owner negotiation between two modules back to back (p2p_pair.h): who owns the
// group, the statuses of refused negotiations, crossing requests, the wait for a peer that
// is not ready, lost acknowledgements, retries, and the result handed to the glue. Frames
// are checked with an independent decoder where their bytes matter.
#include "p2p_pair.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace p2p_pair;

constexpr int PBC = P2P_WPS_PBC;

void connect(Side &s, int intent, int method = PBC, unsigned int force_freq = 0) {
    const uint8_t iface[6] = {0x06, 0, 0, 0, 0, s.addr[5]};
    ASSERT_EQ(
        p2p_connect(s.p2p, s.other->addr.data(), method, intent, iface, force_freq, 0, nullptr, 0, 0, 0, 0),
        0);
}

void authorize(Side &s, int intent, int method = PBC) {
    const uint8_t iface[6] = {0x06, 0, 0, 0, 0, s.addr[5]};
    ASSERT_EQ(p2p_authorize(s.p2p, s.other->addr.data(), method, intent, iface, 0, 0, nullptr, 0, 0, 0), 0);
}

int invite(Side &s) {
    static const uint8_t ssid[] = {'D', 'I', 'R', 'E', 'C', 'T', '-', 'x', 'y'};
    return p2p_invite(s.p2p, s.other->addr.data(), P2P_INVITE_ROLE_GO, nullptr, ssid, sizeof(ssid), 0,
                      nullptr, 1, 0, -1);
}

// Both sides formed the group with each other: exactly one owner, one channel, one SSID.
void expect_group(const Pair &p, const Side &go, const Side &client) {
    ASSERT_EQ(go.results.size(), 1u);
    ASSERT_EQ(client.results.size(), 1u);
    const p2p_group_params &g = go.results[0], &c = client.results[0];
    EXPECT_EQ(g.status, 0);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(g.role_go, 1);
    EXPECT_EQ(c.role_go, 0);
    EXPECT_EQ(mac_of(g.peer_device_addr), client.addr);
    EXPECT_EQ(mac_of(c.peer_device_addr), go.addr);
    // Each names the other's intended interface address.
    EXPECT_EQ(g.peer_interface_addr[5], client.addr[5]);
    EXPECT_EQ(c.peer_interface_addr[5], go.addr[5]);
    EXPECT_EQ(g.freq, c.freq);
    EXPECT_GT(g.freq, 0);
    ASSERT_EQ(g.ssid_len, c.ssid_len);
    EXPECT_EQ(Bytes(g.ssid, g.ssid + g.ssid_len), Bytes(c.ssid, c.ssid + c.ssid_len));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(g.ssid), 7), "DIRECT-");
    // The owner has a fresh passphrase of the configured length, letters and digits only.
    EXPECT_EQ(strlen(g.passphrase), 8u);
    for (const char ch : std::string(g.passphrase))
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch))) << g.passphrase;
    EXPECT_EQ(c.passphrase[0], '\0');
    // Frequencies both can use: the owner's channel among them, zero-terminated.
    bool has = false;
    for (size_t i = 0; i < P2P_MAX_GROUP_FREQS && g.freq_list[i] != 0; i++)
        has = has || g.freq_list[i] == g.freq;
    EXPECT_TRUE(has);
    // The configuration timeout of the other role: the client's for the owner, the owner's
    // for the client (defaults 20 and 100, in 10 ms).
    EXPECT_EQ(g.peer_config_timeout, 20u);
    EXPECT_EQ(c.peer_config_timeout, 100u);
    EXPECT_EQ(go.state(), P2P_PROVISIONING);
    EXPECT_EQ(client.state(), P2P_PROVISIONING);
    (void)p;
}

TEST(P2pGoNeg, IntentsAndTieBreakerMakeExactlyOneOwner) {
    struct Case {
        int intent_a, intent_b;
        uint8_t tie_a; // the tie-breaker bit of a's request
        bool a_is_go;
    } cases[] = {
        {7, 7, 0, false}, // equal intents: the request's bit 0 makes the responder the owner
        {7, 7, 1, true},  {3, 12, 0, false}, {12, 3, 1, true}, {15, 0, 0, true}, {0, 15, 1, false},
    };
    for (const Case &c : cases) {
        Pair p;
        p.meet();
        authorize(p.b, c.intent_b);
        p.a.p2p->next_tie_breaker = c.tie_a;
        connect(p.a, c.intent_a);
        p.run(100);
        SCOPED_TRACE(testing::Message() << c.intent_a << "/" << c.intent_b << " tie " << int(c.tie_a));
        // The response carries the inverse of the request's bit.
        const Frame *req = p.a.last(P2P_GO_NEG_REQ), *resp = p.b.last(P2P_GO_NEG_RESP);
        ASSERT_NE(req, nullptr);
        ASSERT_NE(resp, nullptr);
        EXPECT_EQ(req->d.at(P2P_ATTR_GROUP_OWNER_INTENT)[0], c.intent_a << 1 | c.tie_a);
        EXPECT_EQ(resp->d.at(P2P_ATTR_GROUP_OWNER_INTENT)[0], c.intent_b << 1 | !c.tie_a);
        if (c.a_is_go)
            expect_group(p, p.a, p.b);
        else
            expect_group(p, p.b, p.a);
    }
}

TEST(P2pGoNeg, FramesFollowThePublishedLayout) {
    // A channel list of 15 classes no longer fits one element beside the other attributes:
    // the attributes continue in a second P2P element.
    p2p_module_config ca = Pair::config_for(1);
    for (uint8_t k = 1; k < 15; k++) {
        p2p_reg_class &rc = ca.channels.reg_class[ca.channels.reg_classes++];
        rc.reg_class = static_cast<uint8_t>(100 + k);
        for (uint8_t ch = 1; ch <= 20; ch++)
            rc.channel[rc.channels++] = ch;
    }
    Pair p(ca);
    p.meet();
    authorize(p.b, 0);
    p.a.mute = true; // only the request is looked at
    connect(p.a, 14, P2P_WPS_PIN_DISPLAY);
    const Frame *req = p.a.last(P2P_GO_NEG_REQ);
    ASSERT_NE(req, nullptr);
    const Decoded &d = req->d;
    ASSERT_EQ(d.subtype, P2P_GO_NEG_REQ);
    EXPECT_GE(d.p2p_elements, 2);
    EXPECT_TRUE(d.wps);
    EXPECT_EQ(req->freq, 2437u); // the peer's listen channel
    EXPECT_EQ(req->dst, p.b.addr);
    // Attributes in the published order, with their lengths.
    const std::vector<uint8_t> want = {
        P2P_ATTR_CAPABILITY,     P2P_ATTR_GROUP_OWNER_INTENT,      P2P_ATTR_CONFIGURATION_TIMEOUT,
        P2P_ATTR_LISTEN_CHANNEL, P2P_ATTR_INTENDED_INTERFACE_ADDR, P2P_ATTR_CHANNEL_LIST,
        P2P_ATTR_DEVICE_INFO,    P2P_ATTR_OPERATING_CHANNEL};
    EXPECT_EQ(d.order, want);
    EXPECT_EQ(d.at(P2P_ATTR_CAPABILITY).size(), 2u);
    EXPECT_EQ(d.at(P2P_ATTR_GROUP_OWNER_INTENT)[0] >> 1, 14);
    EXPECT_EQ(d.at(P2P_ATTR_CONFIGURATION_TIMEOUT), (Bytes{100, 20}));
    EXPECT_EQ(d.at(P2P_ATTR_LISTEN_CHANNEL), (Bytes{'X', 'X', 4, 81, 6}));
    EXPECT_EQ(d.at(P2P_ATTR_INTENDED_INTERFACE_ADDR), (Bytes{0x06, 0, 0, 0, 0, 1}));
    const Bytes &cl = d.at(P2P_ATTR_CHANNEL_LIST);
    ASSERT_EQ(cl.size(), 3u + (2 + 11) + 14u * (2 + 20));
    EXPECT_EQ(Bytes(cl.begin(), cl.begin() + 5), (Bytes{'X', 'X', 4, 81, 11}));
    const Bytes &di = d.at(P2P_ATTR_DEVICE_INFO);
    EXPECT_EQ(Bytes(di.begin(), di.begin() + 6), p.a.addr);
    // Display or keypad for a PIN negotiation, big-endian.
    EXPECT_EQ(Bytes(di.begin() + 6, di.begin() + 8), (Bytes{0x01, 0x08}));
    EXPECT_EQ(d.at(P2P_ATTR_OPERATING_CHANNEL).size(), 5u);
}

TEST(P2pGoNeg, BothInsistingOnOwnershipFails) {
    // Responder side: both intents 15 are answered with status 9.
    {
        Pair p;
        p.meet();
        authorize(p.b, 15);
        connect(p.a, 15);
        p.run(100);
        const Frame *resp = p.b.last(P2P_GO_NEG_RESP);
        ASSERT_NE(resp, nullptr);
        EXPECT_EQ(resp->d.at(P2P_ATTR_STATUS), Bytes{P2P_SC_FAIL_BOTH_GO_INTENT_15});
        ASSERT_EQ(p.a.results.size(), 1u);
        EXPECT_EQ(p.a.results[0].status, P2P_SC_FAIL_BOTH_GO_INTENT_15);
        EXPECT_EQ(p.a.state(), P2P_IDLE);
        EXPECT_EQ(p.a.count(P2P_GO_NEG_CONF), 0u);
    }
    // Initiator side: a response that insists too (built here by hand) gets a confirmation
    // with status 2.
    Pair p;
    p.meet();
    p.a.mute = true;
    connect(p.a, 15);
    const Frame *req = p.a.last(P2P_GO_NEG_REQ);
    ASSERT_NE(req, nullptr);
    Bytes attrs = attr(P2P_ATTR_STATUS, {0});
    put(attrs, attr(P2P_ATTR_CAPABILITY, {0x25, 0}));
    put(attrs, attr(P2P_ATTR_GROUP_OWNER_INTENT, {15 << 1 | 1}));
    put(attrs, attr(P2P_ATTR_CONFIGURATION_TIMEOUT, {100, 20}));
    put(attrs, attr(P2P_ATTR_OPERATING_CHANNEL, {'X', 'X', 4, 81, 6}));
    put(attrs, attr(P2P_ATTR_INTENDED_INTERFACE_ADDR, {0x06, 0, 0, 0, 0, 2}));
    put(attrs, attr(P2P_ATTR_CHANNEL_LIST, channel_list("XX\x04", {{81, {1, 6, 11}}})));
    put(attrs, attr(P2P_ATTR_DEVICE_INFO, dev_info(p.b.addr, "peer")));
    put(attrs, attr(P2P_ATTR_GROUP_ID, {2, 0, 0, 0, 0, 2, 'D', 'I', 'R', 'E', 'C', 'T', '-', 'z', 'z'}));
    const Bytes resp = public_action(P2P_GO_NEG_RESP, req->d.dialog_token, attrs, 4);
    p2p_rx_action(p.a.p2p, p.a.addr.data(), p.b.addr.data(), p.b.addr.data(), resp[0], resp.data() + 1,
                  resp.size() - 1, 2437);
    const Frame *conf = p.a.last(P2P_GO_NEG_CONF);
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf->d.dialog_token, req->d.dialog_token);
    EXPECT_EQ(conf->d.at(P2P_ATTR_STATUS), Bytes{P2P_SC_FAIL_INCOMPATIBLE_PARAMS});
    ASSERT_EQ(p.a.results.size(), 1u);
    EXPECT_EQ(p.a.results[0].status, P2P_SC_FAIL_INCOMPATIBLE_PARAMS);
    EXPECT_EQ(p.a.state(), P2P_IDLE);
}

TEST(P2pGoNeg, CrossingRequestsAreAnsweredByTheHigherAddressOnly) {
    Pair p; // a is ...:01, b is ...:02
    p.meet();
    connect(p.a, 7);
    connect(p.b, 7);
    p.run(200);
    EXPECT_TRUE(p.a.said("Do not reply since peer has higher address and GO Neg Request already sent"));
    EXPECT_EQ(p.a.count(P2P_GO_NEG_RESP), 0u);
    EXPECT_EQ(p.b.count(P2P_GO_NEG_RESP), 1u);
    EXPECT_EQ(p.a.count(P2P_GO_NEG_CONF), 1u);
    ASSERT_EQ(p.a.results.size(), 1u);
    ASSERT_EQ(p.b.results.size(), 1u);
    if (p.a.results[0].role_go)
        expect_group(p, p.a, p.b);
    else
        expect_group(p, p.b, p.a);
}

TEST(P2pGoNeg, PeerNotReadyIsAwaitedForTwoMinutes) {
    // b has not been authorised: it answers status 1 and tells its glue.
    {
        Pair p;
        p.meet();
        connect(p.a, 7);
        p.run(100);
        const Frame *resp = p.b.last(P2P_GO_NEG_RESP);
        ASSERT_NE(resp, nullptr);
        EXPECT_EQ(resp->d.at(P2P_ATTR_STATUS), Bytes{P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE});
        ASSERT_EQ(p.b.go_neg_requests.size(), 1u);
        EXPECT_EQ(p.b.go_neg_requests[0].src, p.a.addr);
        EXPECT_EQ(p.b.go_neg_requests[0].pw_id, 4); // push button
        EXPECT_EQ(p.b.go_neg_requests[0].intent, 7);
        p.run(119000);
        EXPECT_TRUE(p.a.state() == P2P_WAIT_PEER_IDLE || p.a.state() == P2P_WAIT_PEER_CONNECT);
        EXPECT_TRUE(p.a.results.empty());
        EXPECT_GT(p.a.listens.size(), 100u); // a listens so that b can find it
        EXPECT_EQ(p.a.count(P2P_GO_NEG_REQ), 1u);
        p.run(1100);
        EXPECT_TRUE(p.a.said("Timeout on waiting peer to become ready for GO Negotiation"));
        ASSERT_EQ(p.a.results.size(), 1u);
        EXPECT_EQ(p.a.results[0].status, -1);
        EXPECT_EQ(p.a.state(), P2P_IDLE);
    }
    // When b's user accepts within the wait, b's own request completes the negotiation
    // and the wait ends.
    Pair p;
    p.meet();
    connect(p.a, 7);
    p.run(5000);
    connect(p.b, 7);
    p.run(500);
    ASSERT_EQ(p.a.results.size(), 1u);
    if (p.a.results[0].role_go)
        expect_group(p, p.a, p.b);
    else
        expect_group(p, p.b, p.a);
    p.run(120000);
    EXPECT_EQ(p.a.results.size(), 1u);
}

TEST(P2pGoNeg, UnacknowledgedConfirmationIsSentThreeTimesThenAssumed) {
    Pair p;
    p.meet();
    authorize(p.b, 3);
    p.a.tx_result = [](const Frame &f) {
        return f.d.subtype == P2P_GO_NEG_CONF ? P2P_SEND_ACTION_NO_ACK : P2P_SEND_ACTION_SUCCESS;
    };
    p.a.heard = [](const Frame &) { return true; }; // only the acknowledgements are lost
    connect(p.a, 10);
    p.run(200);
    EXPECT_EQ(p.a.count(P2P_GO_NEG_CONF), 3u);
    EXPECT_TRUE(
        p.a.said("Assume GO Negotiation Confirm TX was actually received by the peer even though Ack was "
                 "not reported"));
    expect_group(p, p.a, p.b);
}

TEST(P2pGoNeg, RefusalsCarryTheirStatus) {
    struct Case {
        const char *what;
        int method_a, method_b;
        p2p_channels channels_b;
        uint8_t status;
    };
    p2p_channels five_ghz{};
    five_ghz.reg_classes = 1;
    five_ghz.reg_class[0] = {115, {36, 40}, 2};
    const Case cases[] = {
        {"push button against an authorised PIN", PBC, P2P_WPS_PIN_KEYPAD, p2p_test_social_channels(),
         P2P_SC_FAIL_INCOMPATIBLE_PROV_METHOD},
        {"PIN entered against PIN displayed", P2P_WPS_PIN_KEYPAD, P2P_WPS_PIN_DISPLAY,
         p2p_test_social_channels(), P2P_SC_SUCCESS},
        {"no common channel", PBC, PBC, five_ghz, P2P_SC_FAIL_NO_COMMON_CHANNELS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        p2p_module_config cb = Pair::config_for(2);
        cb.channels = c.channels_b;
        Pair p(Pair::config_for(1), cb);
        p.meet();
        authorize(p.b, 7, c.method_b);
        connect(p.a, 7, c.method_a);
        p.run(200);
        const Frame *resp = p.b.last(P2P_GO_NEG_RESP);
        ASSERT_NE(resp, nullptr);
        EXPECT_EQ(resp->d.at(P2P_ATTR_STATUS), Bytes{c.status});
        ASSERT_EQ(p.a.results.size(), 1u);
        EXPECT_EQ(p.a.results[0].status, c.status);
        if (c.status != P2P_SC_SUCCESS) {
            EXPECT_EQ(p.a.state(), P2P_IDLE);
            EXPECT_EQ(p.a.count(P2P_GO_NEG_CONF), 0u);
        }
    }
}

TEST(P2pGoNeg, PeerChannelListCountryMustMatchUnlessGlobal) {
    struct Case {
        const char *country_a, *country_b;
        uint8_t status;
    } cases[] = {
        {"US\x04", "DE\x04", P2P_SC_SUCCESS}, // global operating classes: any country
        {"US ", "DE ", P2P_SC_FAIL_NO_COMMON_CHANNELS},
        {"DE ", "DE\x04", P2P_SC_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.country_a);
        p2p_module_config ca = Pair::config_for(1), cb = Pair::config_for(2);
        memcpy(ca.country, c.country_a, 3);
        memcpy(cb.country, c.country_b, 3);
        Pair p(ca, cb);
        p.meet();
        authorize(p.b, 7);
        connect(p.a, 7);
        p.run(200);
        const Frame *resp = p.b.last(P2P_GO_NEG_RESP);
        ASSERT_NE(resp, nullptr);
        EXPECT_EQ(resp->d.at(P2P_ATTR_STATUS), Bytes{c.status});
        if (c.status != P2P_SC_SUCCESS) {
            EXPECT_TRUE(p.b.said("Mismatching country (ours=DE peer's=US)"));
        }
    }
}

TEST(P2pGoNeg, UnansweredRequestsEndAfterOneHundredTwenty) {
    Pair p;
    p.meet();
    p.a.mute = true; // b never hears a
    connect(p.a, 7);
    p.run(100000);
    EXPECT_EQ(p.a.count(P2P_GO_NEG_REQ), 120u);
    EXPECT_TRUE(p.a.said("Timeout on sending GO Negotiation Request without getting response"));
    ASSERT_EQ(p.a.results.size(), 1u);
    EXPECT_EQ(p.a.results[0].status, -1);
    EXPECT_EQ(p.a.state(), P2P_IDLE);
    // Between requests a listens on its own listen channel.
    EXPECT_GE(p.a.listens.size(), 100u);
}

TEST(P2pGoNeg, PeerSeenProbingGetsTheNextRequestAtOnce) {
    Pair p;
    p.meet();
    authorize(p.b, 7);
    p.a.mute = true; // b does not hear a yet
    connect(p.a, 7);
    // Run until a listens between requests.
    for (int i = 0; i < 100 && !(p.a.state() == P2P_CONNECT_LISTEN && p.a.listening); i++)
        p.run(10);
    ASSERT_EQ(p.a.state(), P2P_CONNECT_LISTEN);
    const size_t before = p.a.count(P2P_GO_NEG_REQ);
    p.a.mute = false;
    // b's probe request: the wildcard SSID, OFDM rates and its P2P element.
    Bytes ies{0, 7, 'D', 'I', 'R', 'E', 'C', 'T', '-', 1, 4, 0x0c, 0x12, 0x18, 0x24};
    wpa_buf *p2p_ie = wpa_buf_alloc(100);
    p2p_scan_ie(p.b.p2p, p2p_ie, nullptr, 0);
    ies.insert(ies.end(), wpa_buf_head(p2p_ie), wpa_buf_head(p2p_ie) + wpa_buf_len(p2p_ie));
    wpa_buf_free(p2p_ie);
    const Bytes bcast(6, 0xff);
    const int res = p2p_rx_probe_request(p.a.p2p, p.b.addr.data(), bcast.data(), bcast.data(), ies.data(),
                                         ies.size(), 2437, 0);
    EXPECT_TRUE(res == P2P_PREQ_NOT_PROCESSED || res == P2P_PREQ_PROCESSED);
    EXPECT_TRUE(p.a.said("Found GO Negotiation peer - try to start GO negotiation from timeout"));
    p.run(0);
    EXPECT_GT(p.a.count(P2P_GO_NEG_REQ), before);
    p.run(200);
    ASSERT_EQ(p.a.results.size(), 1u);
    EXPECT_EQ(p.a.results[0].status, 0);
}

TEST(P2pGoNeg, ConnectBeforeAnAskedListenStartedStillListensBetweenRequests) {
    Pair p;
    p.meet();
    authorize(p.b, 7);
    // a asked the driver for a listen that has not started when the connect stops it.
    ASSERT_EQ(p2p_listen(p.a.p2p, 5000), 0);
    ASSERT_EQ(p.a.listens.size(), 1u);
    p.a.mute = true; // the first requests go unheard
    connect(p.a, 7);
    p.run(500);
    // Between requests a listens again and goes on asking: the cancelled listen is not
    // awaited.
    EXPECT_FALSE(p.a.said("p2p_listen command pending already"));
    EXPECT_GE(p.a.listens.size(), 2u);
    const size_t before = p.a.count(P2P_GO_NEG_REQ);
    p.a.mute = false;
    p.run(2000);
    EXPECT_GT(p.a.count(P2P_GO_NEG_REQ), before);
    ASSERT_EQ(p.a.results.size(), 1u);
    EXPECT_EQ(p.a.results[0].status, 0);
}

TEST(P2pGoNeg, ConnectDuringScanWaitsForItsResults) {
    Pair p;
    p.meet();
    authorize(p.b, 7);
    p2p_scan_requested(p.a.p2p, 0); // a p2p_scan runs
    connect(p.a, 7);
    EXPECT_TRUE(p.a.said("p2p_scan running - delay connect send"));
    EXPECT_TRUE(p.a.sent.empty());
    p2p_scan_done(p.a.p2p);
    EXPECT_EQ(p.a.count(P2P_GO_NEG_REQ), 1u);
    p.run(200);
    ASSERT_EQ(p.a.results.size(), 1u);
    EXPECT_EQ(p.a.results[0].status, 0);
}

TEST(P2pGoNeg, LosingThePeerEndsTheNegotiation) {
    p2p_module_config ca = Pair::config_for(1);
    ca.max_peers = 1;
    Pair p(ca);
    p.meet();
    p.a.mute = true;
    connect(p.a, 7);
    p.run(50);
    // A new device takes the only slot of a's table.
    wpa_buf *ies = p2p_build_probe_resp_ies(p.b.p2p);
    Bytes other = p.b.addr;
    other[5] = 9;
    wpa_buf *changed = wpa_buf_dup(ies);
    // The Device Info attribute carries b's address: point it at the new device.
    uint8_t *pos = wpa_buf_mhead(changed);
    for (size_t i = 0; i + 6 <= wpa_buf_len(changed); i++)
        if (memcmp(pos + i, p.b.addr.data(), 6) == 0) pos[i + 5] = 9;
    p2p_peer_from_scan(p.a.p2p, other.data(), 2437, nullptr, -40, wpa_buf_head(changed), wpa_buf_len(changed),
                       1);
    wpa_buf_free(ies);
    wpa_buf_free(changed);
    ASSERT_EQ(p.a.results.size(), 1u);
    EXPECT_EQ(p.a.results[0].status, -1);
    EXPECT_EQ(p.a.state(), P2P_IDLE);
    p.run(1000);
    EXPECT_EQ(p.a.count(P2P_GO_NEG_REQ), 1u);
}

TEST(P2pGoNeg, GroupFormationEndReturnsToIdle) {
    Pair p;
    p.meet();
    authorize(p.b, 0);
    connect(p.a, 15);
    p.run(200);
    expect_group(p, p.a, p.b);
    // Only the negotiation peer's interface address ends the formation.
    const uint8_t stranger[6] = {6, 0, 0, 0, 0, 9};
    p2p_wps_success_notify(p.a.p2p, stranger);
    EXPECT_EQ(p.a.state(), P2P_PROVISIONING);
    p2p_wps_success_notify(p.a.p2p, p.a.results[0].peer_interface_addr);
    EXPECT_EQ(p.a.state(), P2P_IDLE);
    p2p_wps_success_notify(p.a.p2p, p.a.results[0].peer_interface_addr);
    EXPECT_TRUE(p.a.said("No pending Group Formation - ignore WPS registration success notification"));
    p2p_group_formation_failed_notify(p.b.p2p);
    EXPECT_EQ(p.b.state(), P2P_IDLE);
}

TEST(P2pGoNeg, DestroyedModulesLeaveNoTimerBehind) {
    // a waits for a peer that is not ready and has a restart pending; b invites and has its
    // own restart pending. Then both modules go.
    Pair p;
    p.meet();
    connect(p.a, 7);
    p.run(100);
    ASSERT_TRUE(p.a.state() == P2P_WAIT_PEER_IDLE || p.a.state() == P2P_WAIT_PEER_CONNECT);
    p.b.mute = true;
    ASSERT_EQ(invite(p.b), 0);
    p2p_set_state(p.a.p2p, P2P_CONNECT);
    p2p_go_neg_peer_seen(p.a.p2p, p.b.addr.data());
    p2p_invite_peer_seen(p.b.p2p, p.a.addr.data());
    for (Side *s : {&p.a, &p.b}) {
        p2p_module_destroy(s->p2p);
        s->p2p = nullptr;
        eloop_cancel_timeout(Pair::listen_start, s, nullptr);
        eloop_cancel_timeout(Pair::listen_end, s, nullptr);
    }
    eloop_cancel_timeout(Pair::pump, &p, nullptr);
    os_reltime_add_test_offset(200, 0);
    EXPECT_EQ(eloop_run_due(0, 0), 0);
}

TEST(P2pGoNeg, ConnectRefusesUnknownPeersAndBadArguments) {
    Pair p;
    const uint8_t iface[6] = {6, 0, 0, 0, 0, 1};
    EXPECT_EQ(p2p_connect(p.a.p2p, p.b.addr.data(), PBC, 7, iface, 0, 0, nullptr, 0, 0, 0, 0), -1);
    EXPECT_EQ(p2p_authorize(p.a.p2p, p.b.addr.data(), PBC, 7, iface, 0, 0, nullptr, 0, 0, 0), -1);
    p.meet();
    EXPECT_EQ(p2p_connect(p.a.p2p, p.b.addr.data(), PBC, 16, iface, 0, 0, nullptr, 0, 0, 0, 0), -1);
    // A forced frequency outside the channel list.
    EXPECT_EQ(p2p_connect(p.a.p2p, p.b.addr.data(), PBC, 7, iface, 5180, 0, nullptr, 0, 0, 0, 0), -1);
    EXPECT_TRUE(p.a.sent.empty());
    EXPECT_EQ(p2p_unauthorize(p.a.p2p, iface), -1);
    EXPECT_EQ(p2p_unauthorize(p.a.p2p, p.b.addr.data()), 0);
}

} // namespace

// The operator's vendor elements of each negotiation and invitation frame kind go into
// that kind's frames only.
TEST(P2pGoNeg, FramesCarryTheVendorElementsOfTheirKind) {
    auto slot_elem = [](int n) { return Bytes{221, 5, 0x00, 0x11, 0x22, static_cast<uint8_t>(n), 0xee}; };
    wpa_buf *table[NUM_VENDOR_ELEM_FRAMES] = {};
    for (int i = 0; i < NUM_VENDOR_ELEM_FRAMES; i++) {
        const Bytes e = slot_elem(i);
        table[i] = wpa_buf_alloc_copy(e.data(), e.size());
    }
    auto slots_in = [&](const Frame *f) {
        std::vector<int> out;
        for (int i = 0; i < NUM_VENDOR_ELEM_FRAMES; i++) {
            const Bytes e = slot_elem(i);
            if (std::search(f->bytes.begin(), f->bytes.end(), e.begin(), e.end()) != f->bytes.end())
                out.push_back(i);
        }
        return out;
    };
    {
        Pair p;
        p2p_attach_vendor_elements(p.a.p2p, table);
        p2p_attach_vendor_elements(p.b.p2p, table);
        p.meet();
        authorize(p.b, 3);
        connect(p.a, 12);
        p.run(100);
        ASSERT_NE(p.a.last(P2P_GO_NEG_REQ), nullptr);
        ASSERT_NE(p.b.last(P2P_GO_NEG_RESP), nullptr);
        ASSERT_NE(p.a.last(P2P_GO_NEG_CONF), nullptr);
        EXPECT_EQ(slots_in(p.a.last(P2P_GO_NEG_REQ)), std::vector<int>{VENDOR_ELEM_P2P_GO_NEG_REQ});
        EXPECT_EQ(slots_in(p.b.last(P2P_GO_NEG_RESP)), std::vector<int>{VENDOR_ELEM_P2P_GO_NEG_RESP});
        EXPECT_EQ(slots_in(p.a.last(P2P_GO_NEG_CONF)), std::vector<int>{VENDOR_ELEM_P2P_GO_NEG_CONF});
        // The elements do not disturb the P2P attributes around them.
        EXPECT_TRUE(p.a.last(P2P_GO_NEG_CONF)->d.has(P2P_ATTR_STATUS));
    }
    {
        Pair p;
        p2p_attach_vendor_elements(p.a.p2p, table);
        p2p_attach_vendor_elements(p.b.p2p, table);
        p.meet();
        static const uint8_t ssid[] = {'D', 'I', 'R', 'E', 'C', 'T', '-', 'x', 'y'};
        const uint8_t bssid[6] = {0x06, 0, 0, 0, 0, 1};
        ASSERT_EQ(p2p_invite(p.a.p2p, p.b.addr.data(), P2P_INVITE_ROLE_ACTIVE_GO, bssid, ssid, sizeof(ssid),
                             0, nullptr, 0, 0, -1),
                  0);
        p.run(100);
        ASSERT_NE(p.a.last(P2P_INVITATION_REQ), nullptr);
        ASSERT_NE(p.b.last(P2P_INVITATION_RESP), nullptr);
        EXPECT_EQ(slots_in(p.a.last(P2P_INVITATION_REQ)), std::vector<int>{VENDOR_ELEM_P2P_INV_REQ});
        EXPECT_EQ(slots_in(p.b.last(P2P_INVITATION_RESP)), std::vector<int>{VENDOR_ELEM_P2P_INV_RESP});
    }
    for (wpa_buf *b : table)
        wpa_buf_free(b);
}

// A peer that is a client of another group sleeps between its owner's beacons: when it
// does not acknowledge the request, its owner is asked to wake it.
TEST(P2pGoNeg, UnacknowledgedClientOfAGroupIsWokenThroughItsOwner) {
    Pair p;
    p.meet();
    const uint8_t go_dev[6] = {0x02, 0, 0, 0, 0x60, 1}, go_iface[6] = {0x06, 0, 0, 0, 0x60, 1};
    p2p_peer *owner = p2p_peer_add(p.a.p2p, go_dev);
    ASSERT_NE(owner, nullptr);
    memcpy(owner->interface_addr, go_iface, 6);
    owner->oper_freq = 2437;
    p2p_peer *client = p2p_peer_get(p.a.p2p, p.b.addr.data());
    ASSERT_NE(client, nullptr);
    client->flags |= P2P_DEV_GROUP_CLIENT_ONLY;
    client->info.dev_capab |= P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY;
    memcpy(client->member_in_go_dev, go_dev, 6);
    memcpy(client->member_in_go_iface, go_iface, 6);
    client->oper_freq = 2437;
    // The client does not acknowledge the request.
    p.a.tx_result = [](const Frame &f) { return f.d.subtype == P2P_GO_NEG_REQ ? 1 : 0; };
    connect(p.a, 7);
    p.run(300);
    ASSERT_NE(p.a.last(P2P_GO_NEG_REQ), nullptr);
    const Frame *disc = p.a.last(P2P_DEV_DISC_REQ);
    ASSERT_NE(disc, nullptr);
    EXPECT_EQ(disc->dst, Bytes(go_dev, go_dev + 6));
    EXPECT_EQ(disc->freq, 2437u);
    EXPECT_GE(p.a.action_tx_done, 1);
}

namespace {

using namespace p2p_pair;

// The device password ID 8 (the P2PS default PIN) is named in the request's words by the
// responder and in the response's words by the requester.
TEST(P2pGoNeg, P2psDefaultPinIsNamedOnBothPaths) {
    Pair p;
    p.meet();
    authorize(p.b, 7, P2P_WPS_P2PS);
    connect(p.a, 7, P2P_WPS_P2PS);
    p.run(300);
    ASSERT_EQ(p.a.results.size(), 1u);
    EXPECT_EQ(p.a.results[0].status, 0);
    EXPECT_TRUE(p.b.said("Peer using P2PS pin"));
    EXPECT_TRUE(p.a.said("Peer using P2PS default pin"));
    EXPECT_FALSE(p.a.said("Peer using P2PS pin"));
}

// A peer that was told "not ready" waits for this device's request and listens only
// briefly: an acknowledged request to it that brings no response goes again within
// 200 ms rather than after the usual 500 ms.
TEST(P2pGoNeg, RequestToAPeerWaitingForItIsRepeatedSoonEvenWhenAcknowledged) {
    Pair p;
    p.meet();
    connect(p.a, 7);
    p.run(100);
    ASSERT_EQ(p.b.go_neg_requests.size(), 1u);
    const p2p_peer *a_at_b = p2p_peer_get(p.b.p2p, p.a.addr.data());
    ASSERT_NE(a_at_b, nullptr);
    ASSERT_TRUE(a_at_b->flags & P2P_DEV_PEER_WAITING_RESPONSE);
    p.b.heard = [](const Frame &) { return false; }; // acknowledged, yet a misses it
    connect(p.b, 7);
    p.run(250);
    EXPECT_GE(p.b.count(P2P_GO_NEG_REQ), 2u);
}

// A failure answer to the peer of a negotiation this device still kept while it started a
// find ends that negotiation, and the find goes on with its listen.
TEST(P2pGoNeg, FailureAnswerDuringAFindLetsTheFindGoOn) {
    Pair p;
    p.meet();
    p.b.p2p->cfg->hooks.start_scan = [](void *, int, int, unsigned int, const uint8_t *, const uint8_t *,
                                        uint16_t) { return 0; };
    p.b.mute = true;
    connect(p.b, 15);
    p.run(50);
    ASSERT_EQ(p2p_start_find(p.b.p2p, 0, P2P_FIND_ONLY_SOCIAL, 0, nullptr, nullptr, 0, 0, nullptr, 0), 0);
    ASSERT_EQ(p.b.state(), P2P_SEARCH);
    p.b.mute = false;
    const size_t listens = p.b.listens.size();
    connect(p.a, 15);
    p.run(50);
    const Frame *resp = p.b.last(P2P_GO_NEG_RESP);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->d.at(P2P_ATTR_STATUS), Bytes{P2P_SC_FAIL_BOTH_GO_INTENT_15});
    ASSERT_FALSE(p.b.results.empty());
    EXPECT_EQ(p.b.results.back().status, P2P_SC_FAIL_BOTH_GO_INTENT_15);
    EXPECT_EQ(p.b.state(), P2P_SEARCH);
    EXPECT_GT(p.b.listens.size(), listens);
}

} // namespace
