// Client discoverability from the searcher's side, across three modules on the test's air:
// the searcher learns a client from its group owner's probe response, asks the owner to
// wake it (Device Discoverability Request), the owner sends the client a GO
// Discoverability Request, the client stays awake 100 TU on the group's channel, and the
// owner's answer lets the searcher's negotiation go on. The searcher's frames are checked
// byte by byte as the Wi-Fi Direct frame formats have them.
#include "wireless/core/eloop.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/p2p/p2p_rx.h"

#include "p2p_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes SearcherDev = {0x02, 0x00, 0x00, 0x00, 0x99, 0x01};
const Bytes OwnerDev = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const Bytes OwnerIface = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
const Bytes ClientDev = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
const Bytes ClientIface = {0x02, 0xaa, 0x00, 0x00, 0x00, 0x01};
const std::string GroupSsid = "DIRECT-ab";

struct Sent {
    unsigned int freq;
    Bytes dst, src, bssid, frame;
    unsigned int wait;
};

struct Air {
    std::vector<Sent> sent;
    std::vector<std::pair<unsigned int, unsigned int>> listens; // frequency, ms
    int tx_done = 0;
    Bytes probe_ies; // the owner's P2P elements for probe responses
};

Air *of(void *ctx) {
    return static_cast<Air *>(ctx);
}

int record_tx(void *ctx, unsigned int freq, const uint8_t *dst, const uint8_t *src, const uint8_t *bssid,
              const uint8_t *buf, size_t len, unsigned int wait) {
    of(ctx)->sent.push_back({freq, Bytes(dst, dst + 6), Bytes(src, src + 6), Bytes(bssid, bssid + 6),
                             Bytes(buf, buf + len), wait});
    return 0;
}

int record_listen(void *ctx, unsigned int freq, unsigned int ms, const wpa_buf *) {
    of(ctx)->listens.push_back({freq, ms});
    return 0;
}

void record_tx_done(void *ctx) {
    of(ctx)->tx_done++;
}

void keep_probe_ies(void *ctx, wpa_buf *beacon, wpa_buf *probe) {
    if (probe) of(ctx)->probe_ies.assign(wpa_buf_head(probe), wpa_buf_head(probe) + wpa_buf_len(probe));
    wpa_buf_free(beacon);
    wpa_buf_free(probe);
}

struct Device {
    Air air;
    p2p_module *p2p;
    p2p_go_group *group = nullptr;
    Device(const Bytes &dev_addr, unsigned int max_listen = 0) {
        p2p_module_config cfg = p2p_test_config();
        memcpy(cfg.dev_addr, dev_addr.data(), 6);
        cfg.cb_ctx = &air;
        cfg.max_listen = max_listen;
        cfg.hooks.tx_action = record_tx;
        cfg.hooks.start_listen = record_listen;
        cfg.hooks.action_tx_done = record_tx_done;
        p2p = p2p_module_create(&cfg);
    }
    ~Device() {
        p2p_go_group_free(group);
        p2p_module_destroy(p2p);
    }
    // The group this device owns, with the client (client discoverability announced).
    void own_group_with_client() {
        auto *gcfg = static_cast<p2p_go_group_config *>(calloc(1, sizeof(p2p_go_group_config)));
        memcpy(gcfg->interface_addr, OwnerIface.data(), 6);
        gcfg->max_clients = 4;
        memcpy(gcfg->ssid, GroupSsid.data(), GroupSsid.size());
        gcfg->ssid_len = GroupSsid.size();
        gcfg->freq = 2437;
        gcfg->cb_ctx = &air;
        gcfg->ie_update = keep_probe_ies;
        group = p2p_go_group_new(p2p, gcfg);
        Bytes a = {2, 2, 0, 0x22, 0, 13, 21, 0};
        a.insert(a.end(), ClientDev.begin(), ClientDev.end());
        const Bytes rest = {0x00, 0x80, 0x00, 0x01, 0x00, 0x50, 0xf2, 0x04,
                            0x00, 0x01, 0x00, 0x10, 0x11, 0x00, 0x00};
        a.insert(a.end(), rest.begin(), rest.end());
        wpa_buf *b = wpa_buf_alloc_copy(a.data(), a.size());
        EXPECT_EQ(p2p_group_member_joined(group, ClientIface.data(), b), 0);
        wpa_buf_free(b);
    }
    // An action frame from the category on, as the air delivers it on 2437 MHz.
    void receive(const Bytes &da, const Bytes &sa, const Bytes &frame) {
        ASSERT_GE(frame.size(), 1u);
        p2p_rx_action(p2p, da.data(), sa.data(), da.data(), frame[0], frame.data() + 1, frame.size() - 1,
                      2437);
    }
    void tx_status(const Sent &s, int result) {
        p2p_tx_status(p2p, s.freq, s.dst.data(), s.src.data(), s.bssid.data(), result);
    }
};

// The searcher hears the owner's probe response on 2437 MHz: the group SSID, the channel,
// and the owner's P2P elements with its client in the Group Info.
void hear_owner(Device &searcher, const Device &owner) {
    Bytes ies = {0, static_cast<uint8_t>(GroupSsid.size())};
    ies.insert(ies.end(), GroupSsid.begin(), GroupSsid.end());
    ies.insert(ies.end(), {3, 1, 6});
    ies.insert(ies.end(), owner.air.probe_ies.begin(), owner.air.probe_ies.end());
    ASSERT_EQ(
        p2p_peer_from_scan(searcher.p2p, OwnerIface.data(), 2437, nullptr, -40, ies.data(), ies.size(), 1),
        0);
}

// The Device Discoverability Request the searcher must send: public action, P2P subtype
// 5, the token, and a P2P element with the client's Device ID and the group's Group ID.
Bytes dev_disc_request(uint8_t token) {
    Bytes attrs = {3, 6, 0};
    attrs.insert(attrs.end(), ClientDev.begin(), ClientDev.end());
    attrs.insert(attrs.end(), {15, static_cast<uint8_t>(6 + GroupSsid.size()), 0});
    attrs.insert(attrs.end(), OwnerDev.begin(), OwnerDev.end());
    attrs.insert(attrs.end(), GroupSsid.begin(), GroupSsid.end());
    // The action header and the element's header go in front of the attributes.
    const auto element_len = static_cast<uint8_t>(4 + attrs.size());
    attrs.insert(attrs.begin(),
                 {4, 9, 0x50, 0x6f, 0x9a, 0x09, 5, token, 221, element_len, 0x50, 0x6f, 0x9a, 0x09});
    return attrs;
}

Bytes dev_disc_response(uint8_t token, uint8_t status) {
    return {4, 9, 0x50, 0x6f, 0x9a, 0x09, 6, token, 221, 8, 0x50, 0x6f, 0x9a, 0x09, 0, 1, 0, status};
}

struct Searching : ::testing::Test {
    void SetUp() override { eloop_init(); }
    void TearDown() override { eloop_destroy(); }
};

// The searcher with the owner's group in its peer table and a negotiation with the client
// under way.
struct Scene {
    Device owner{OwnerDev}, searcher{SearcherDev}, client{ClientDev};
    p2p_peer *target = nullptr;
    Scene() {
        owner.own_group_with_client();
        hear_owner(searcher, owner);
        target = p2p_peer_get(searcher.p2p, ClientDev.data());
        searcher.p2p->go_neg_peer = target;
        p2p_set_state(searcher.p2p, P2P_CONNECT);
    }
};

} // namespace

TEST_F(Searching, OwnerWakesItsClientAndTheNegotiationGoesOn) {
    Scene s;
    ASSERT_NE(s.target, nullptr);
    ASSERT_EQ(p2p_dev_disc_request_send(s.searcher.p2p, s.target), 0);
    ASSERT_EQ(s.searcher.air.sent.size(), 1u);
    const Sent req = s.searcher.air.sent[0];
    EXPECT_EQ(req.frame, dev_disc_request(1));
    EXPECT_EQ(req.dst, OwnerDev);
    EXPECT_EQ(req.bssid, OwnerDev);
    EXPECT_EQ(req.src, SearcherDev);
    EXPECT_EQ(req.freq, 2437u); // the group's channel, where the owner is
    EXPECT_EQ(req.wait, 1000u);

    // The owner wakes the client, which stays on the group's channel for 100 TU.
    s.owner.receive(req.dst, req.src, req.frame);
    ASSERT_EQ(s.owner.air.sent.size(), 1u);
    const Sent wake = s.owner.air.sent[0];
    EXPECT_EQ(wake.dst, ClientIface);
    s.client.receive(wake.dst, wake.src, wake.frame);
    ASSERT_EQ(s.client.air.listens.size(), 1u);
    EXPECT_EQ(s.client.air.listens[0], std::make_pair(2437u, 102u));
    // The driver's report of that listen is no listen of the client's own.
    p2p_listen_started(s.client.p2p, 2437, 102);
    EXPECT_EQ(s.client.p2p->pending_client_disc_freq, 0u);
    EXPECT_EQ(p2p_module_state(s.client.p2p), P2P_IDLE);

    // The client heard it: the owner says so, and the searcher's request goes out again at
    // once.
    s.searcher.tx_status(req, P2P_SEND_ACTION_SUCCESS);
    EXPECT_EQ(p2p_module_state(s.searcher.p2p), P2P_CONNECT);
    s.owner.tx_status(wake, P2P_SEND_ACTION_SUCCESS);
    ASSERT_EQ(s.owner.air.sent.size(), 2u);
    const Sent resp = s.owner.air.sent[1];
    EXPECT_EQ(resp.frame, dev_disc_response(1, 0));
    s.searcher.receive(resp.dst, resp.src, resp.frame);
    EXPECT_EQ(p2p_module_state(s.searcher.p2p), P2P_CONNECT_LISTEN);
    EXPECT_EQ(s.searcher.air.tx_done, 1);
    // A second copy of the answer changes nothing.
    p2p_set_state(s.searcher.p2p, P2P_CONNECT);
    s.searcher.receive(resp.dst, resp.src, resp.frame);
    EXPECT_EQ(p2p_module_state(s.searcher.p2p), P2P_CONNECT);
    EXPECT_EQ(s.searcher.air.tx_done, 1);
}

TEST_F(Searching, AnswersThatDoNotFitThePendingRequestAreIgnored) {
    struct Case {
        const char *what;
        Bytes from;
        Bytes frame;
        bool drop_negotiation;
    } cases[] = {
        {"another device", SearcherDev, dev_disc_response(1, 0), false},
        {"another dialog token", OwnerDev, dev_disc_response(2, 0), false},
        {"failure status", OwnerDev, dev_disc_response(1, 5), false},
        {"negotiation given up", OwnerDev, dev_disc_response(1, 0), true},
        {"no status", OwnerDev, Bytes{4, 9, 0x50, 0x6f, 0x9a, 0x09, 6, 1, 221, 4, 0x50, 0x6f, 0x9a, 0x09},
         false},
        {"element running past", OwnerDev, Bytes{4, 9, 0x50, 0x6f, 0x9a, 0x09, 6, 1, 221, 30, 0x50}, false},
        {"no dialog token", OwnerDev, Bytes{4, 9, 0x50, 0x6f, 0x9a, 0x09, 6}, false},
    };
    for (const Case &c : cases) {
        Scene s;
        ASSERT_EQ(p2p_dev_disc_request_send(s.searcher.p2p, s.target), 0) << c.what;
        if (c.drop_negotiation) s.searcher.p2p->go_neg_peer = nullptr;
        s.searcher.receive(SearcherDev, c.from, c.frame);
        EXPECT_EQ(p2p_module_state(s.searcher.p2p), P2P_CONNECT) << c.what;
        EXPECT_EQ(s.searcher.air.tx_done, 0) << c.what;
    }
}

TEST_F(Searching, UnacknowledgedRequestFallsBackToTheNegotiationCycle) {
    Scene s;
    p2p_set_state(s.searcher.p2p, P2P_CONNECT_LISTEN);
    ASSERT_EQ(p2p_dev_disc_request_send(s.searcher.p2p, s.target), 0);
    s.searcher.tx_status(s.searcher.air.sent[0], P2P_SEND_ACTION_NO_ACK);
    EXPECT_EQ(p2p_module_state(s.searcher.p2p), P2P_CONNECT);
    EXPECT_EQ(s.searcher.p2p->pending_action_state, P2P_NO_PENDING_ACTION);
}

TEST_F(Searching, DialogTokenSkipsZeroAndWaitFollowsTheDriverLimit) {
    Scene s;
    p2p_peer *go = p2p_peer_get(s.searcher.p2p, OwnerDev.data());
    ASSERT_NE(go, nullptr);
    go->dialog_token = 255;
    ASSERT_EQ(p2p_dev_disc_request_send(s.searcher.p2p, s.target), 0);
    EXPECT_EQ(s.searcher.air.sent.back().frame, dev_disc_request(1));
    ASSERT_EQ(p2p_dev_disc_request_send(s.searcher.p2p, s.target), 0);
    EXPECT_EQ(s.searcher.air.sent.back().frame, dev_disc_request(2));

    // A driver that stays at most 300 ms off its channel waits that long for the answer.
    Device limited(SearcherDev, 300);
    hear_owner(limited, s.owner);
    ASSERT_EQ(p2p_dev_disc_request_send(limited.p2p, p2p_peer_get(limited.p2p, ClientDev.data())), 0);
    EXPECT_EQ(limited.air.sent.back().wait, 300u);
}

TEST_F(Searching, ClientWithoutKnownOwnerOrChannelIsNotAsked) {
    Scene s;
    // The owner's entry is gone.
    Scene t;
    p2p_peer_free(t.searcher.p2p, p2p_peer_get(t.searcher.p2p, OwnerDev.data()));
    EXPECT_EQ(p2p_dev_disc_request_send(t.searcher.p2p, t.target), -1);
    EXPECT_TRUE(t.searcher.air.sent.empty());
    // The client's channel is unknown.
    s.target->oper_freq = 0;
    EXPECT_EQ(p2p_dev_disc_request_send(s.searcher.p2p, s.target), -1);
    EXPECT_TRUE(s.searcher.air.sent.empty());
}

TEST_F(Searching, WakeUpOnAnUnknownChannelStartsNoListen) {
    Device client(ClientDev);
    const Bytes wake = {127, 0x50, 0x6f, 0x9a, 0x09, 3, 0};
    p2p_rx_action(client.p2p, ClientIface.data(), OwnerIface.data(), OwnerIface.data(), wake[0],
                  wake.data() + 1, wake.size() - 1, 0);
    EXPECT_TRUE(client.air.listens.empty());
    EXPECT_EQ(client.p2p->pending_client_disc_freq, 0u);
}
