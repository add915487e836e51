// Service discovery between two P2P modules back to back: the frames one module hands to
// tx_action reach the other's p2p_rx_action (after the sender's TX status), in simulated
// time. The querying module meets the answering one as a peer during find; the answering
// one answers with a fixed blob or from a registry of services. Also the query queue
// alone: counts of queries for every peer, cancel, the no-ACK rule.
#include "p2p_test_util.h"

#include "wireless/core/eloop.h"
#include "wireless/core/gas.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/p2p/p2p_rx.h"
#include "wireless/p2p/p2p_sd.h"
#include "wireless/p2p/p2p_sd_services.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t addr_a[6] = {0x02, 0, 0, 0, 0xa0, 1};
const uint8_t addr_b[6] = {0x02, 0, 0, 0, 0xb0, 1};

struct Air;

struct Frame {
    int from;
    unsigned int freq;
    uint8_t dst[6];
    uint8_t src[6];
    uint8_t bssid[6];
    Bytes body; // from the category on
};

// One module on the air, with what it said and heard.
struct Side {
    Air *air = nullptr;
    int index = 0;
    p2p_module *p2p = nullptr;
    std::vector<std::string> debug;
    std::vector<Bytes> requests; // TLVs of the requests it was asked
    std::vector<Bytes> responses;
    std::vector<uint16_t> response_indics;
    Bytes blob;              // the answer it gives when set
    supp_p2p_services srv{}; // else its registry answers
    bool answer = true;

    bool said(const std::string &prefix) const {
        for (const std::string &d : debug)
            if (d.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

struct Air {
    Side a, b;
    std::deque<Frame> queue;
    std::vector<Frame> log;
    bool b_hears = true;
    // Returns the number of copies of a frame that reach the other side (0 drops it).
    std::function<int(const Frame &)> copies = [](const Frame &) { return 1; };

    static Side *side(void *ctx) { return static_cast<Side *>(ctx); }

    static int tx_action(void *ctx, unsigned int freq, const uint8_t *dst, const uint8_t *src,
                         const uint8_t *bssid, const uint8_t *buf, size_t len, unsigned int) {
        Side *s = side(ctx);
        Frame f{s->index, freq, {}, {}, {}, Bytes(buf, buf + len)};
        memcpy(f.dst, dst, 6);
        memcpy(f.src, src, 6);
        memcpy(f.bssid, bssid, 6);
        s->air->queue.push_back(f);
        s->air->log.push_back(f);
        eloop_register_timeout(0, 0, deliver, s->air, nullptr);
        return 0;
    }
    static void deliver(void *eloop_ctx, void *) {
        Air *air = static_cast<Air *>(eloop_ctx);
        while (!air->queue.empty()) {
            Frame f = air->queue.front();
            air->queue.pop_front();
            Side &from = f.from == 0 ? air->a : air->b;
            Side &to = f.from == 0 ? air->b : air->a;
            const bool heard = memcmp(f.dst, to.p2p->cfg->dev_addr, 6) == 0 && (f.from != 0 || air->b_hears);
            const int n = heard ? air->copies(f) : 0;
            p2p_tx_status(from.p2p, f.freq, f.dst, f.src, f.bssid,
                          n > 0 ? P2P_SEND_ACTION_SUCCESS : P2P_SEND_ACTION_NO_ACK);
            for (int i = 0; i < n; i++)
                p2p_rx_action(to.p2p, f.dst, f.src, f.bssid, f.body[0], f.body.data() + 1, f.body.size() - 1,
                              static_cast<int>(f.freq));
        }
    }
    static int start_listen(void *, unsigned int, unsigned int, const wpa_buf *) { return 0; }
    static void debug_text(void *ctx, int, const char *text) { side(ctx)->debug.push_back(text); }
    static void sd_request(void *ctx, int freq, const uint8_t *sa, uint8_t token, uint16_t,
                           const uint8_t *tlvs, size_t len) {
        Side *s = side(ctx);
        s->requests.emplace_back(tlvs, tlvs + len);
        if (!s->answer) return;
        wpa_buf *resp;
        if (!s->blob.empty()) {
            resp = wpa_buf_alloc_copy(s->blob.data(), s->blob.size());
        } else {
            resp = wpa_buf_alloc(P2P_SD_ANSWER_MAX);
            if (p2p_sd_build_answer(&s->srv, nullptr, 0, tlvs, len, resp) < 0) {
                wpa_buf_free(resp);
                return;
            }
        }
        p2p_sd_send_response(s->p2p, freq, sa, token, resp);
        wpa_buf_free(resp);
    }
    static void sd_response(void *ctx, const uint8_t *, uint16_t indic, const uint8_t *tlvs, size_t len) {
        side(ctx)->responses.emplace_back(tlvs, tlvs + len);
        side(ctx)->response_indics.push_back(indic);
    }

    void make(Side &s, int index, const uint8_t *addr) {
        s.air = this;
        s.index = index;
        p2p_module_config cfg = p2p_test_config();
        memcpy(cfg.dev_addr, addr, 6);
        cfg.cb_ctx = &s;
        cfg.hooks.tx_action = tx_action;
        cfg.hooks.start_listen = start_listen;
        cfg.hooks.debug_text = debug_text;
        cfg.hooks.sd_request = sd_request;
        cfg.hooks.sd_response = sd_response;
        s.p2p = p2p_module_create(&cfg);
    }

    Air() {
        eloop_init();
        make(a, 0, addr_a);
        make(b, 1, addr_b);
    }
    ~Air() {
        p2p_module_destroy(a.p2p);
        p2p_module_destroy(b.p2p);
        p2p_srv_flush(&a.srv);
        p2p_srv_flush(&b.srv);
        eloop_cancel_timeout(deliver, this, nullptr);
        eloop_destroy();
    }

    // The answering side as a peer of the querying one, listening on freq.
    p2p_peer *meet(int freq = 2437) {
        p2p_peer *peer = p2p_peer_add(a.p2p, addr_b);
        peer->listen_freq = freq;
        peer->info.dev_capab = P2P_DEV_CAPAB_SERVICE_DISCOVERY;
        return peer;
    }

    void run(unsigned int ms) {
        eloop_run_due(0, 0);
        for (unsigned int t = 0; t < ms; t += 10) {
            os_reltime_add_test_offset(0, 10000);
            eloop_run_due(0, 0);
        }
    }

    std::vector<Frame> sent(int from, uint8_t action) const {
        std::vector<Frame> out;
        for (const Frame &f : log)
            if (f.from == from && f.body.size() >= 2 && f.body[0] == 4 && f.body[1] == action)
                out.push_back(f);
        return out;
    }
};

Bytes blob_of(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

wpa_buf *buf(const Bytes &b) {
    return wpa_buf_alloc_copy(b.data(), b.size());
}

uint64_t add_query(p2p_module *p2p, const uint8_t *dst, const Bytes &tlvs) {
    wpa_buf *t = buf(tlvs);
    const uint64_t h = p2p_sd_add_query(p2p, dst, t);
    wpa_buf_free(t);
    return h;
}

TEST(P2pSd, AnswerGoesWholeOrInComebackFragmentsAndArrivesWhole) {
    struct Case {
        int freq;
        size_t size;
        size_t fragments; // 0: in the initial response
    } cases[] = {
        {2437, 1, 0},    {2437, 1400, 0}, {2437, 1401, 2}, {2437, 2800, 2},
        {2437, 2801, 3}, {2437, 9000, 7}, {60480, 928, 0}, {60480, 929, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.freq) + "/" + std::to_string(c.size));
        Air air;
        air.meet(c.freq);
        air.b.blob = blob_of(c.size);
        p2p_sd_service_update(air.b.p2p);
        const Bytes query = {4, 0, 1, 7, 0, 0};
        ASSERT_NE(add_query(air.a.p2p, addr_b, query), 0u);
        p2p_continue_find(air.a.p2p);
        air.run(0);
        ASSERT_EQ(air.b.requests.size(), 1u);
        EXPECT_EQ(air.b.requests[0], query);
        ASSERT_EQ(air.a.responses.size(), 1u);
        EXPECT_EQ(air.a.responses[0], air.b.blob);
        EXPECT_EQ(air.a.response_indics[0], 1);
        const std::vector<Frame> initial = air.sent(1, WLAN_PA_GAS_INITIAL_RESP);
        ASSERT_EQ(initial.size(), 1u);
        gas_frame g;
        ASSERT_EQ(gas_parse(initial[0].body.data(), initial[0].body.size(), &g), 0);
        const std::vector<Frame> frags = air.sent(1, WLAN_PA_GAS_COMEBACK_RESP);
        EXPECT_EQ(frags.size(), c.fragments);
        EXPECT_EQ(air.sent(0, WLAN_PA_GAS_COMEBACK_REQ).size(), c.fragments);
        if (c.fragments == 0) {
            EXPECT_EQ(g.comeback_delay, 0);
            EXPECT_EQ(g.payload_len, 10 + c.size);
        } else {
            EXPECT_EQ(g.comeback_delay, 1);
            EXPECT_EQ(g.payload_len, 0u);
            const size_t limit = c.freq > 56160 ? 928 : 1400;
            size_t total = 0;
            for (size_t i = 0; i < frags.size(); i++) {
                ASSERT_EQ(gas_parse(frags[i].body.data(), frags[i].body.size(), &g), 0);
                EXPECT_EQ(g.frag_id, i);
                EXPECT_EQ(g.more_frags, i + 1 < frags.size() ? 1 : 0);
                const size_t slice = std::min(limit, c.size - total);
                // The first fragment opens the vendor element with the whole length.
                EXPECT_EQ(g.payload_len, slice + (i == 0 ? 10 : 0));
                if (i == 0) {
                    EXPECT_EQ(g.payload[0] | g.payload[1] << 8, 0xdddd);
                    EXPECT_EQ(static_cast<size_t>(g.payload[2] | g.payload[3] << 8), c.size + 6);
                }
                total += slice;
            }
        }
        // The answered query for one peer is done; the find went on.
        EXPECT_EQ(air.a.p2p->sd_queries, nullptr);
        EXPECT_EQ(p2p_module_state(air.a.p2p), P2P_SEARCH);
        EXPECT_EQ(air.b.p2p->sd_resp, nullptr);
    }
}

TEST(P2pSd, RegistryAnswersBonjourAcrossFragments) {
    Air air;
    air.meet();
    // Two Bonjour services of 1000 bytes of response each: one answer of two TLVs.
    const Bytes key1 = {0x05, 'p', 'r', 'i', 'n', 't', 0xc0, 0x0c, 0x00, 0x0c, 0x01};
    const Bytes key2 = {0x04, 's', 'c', 'a', 'n', 0xc0, 0x0c, 0x00, 0x0c, 0x01};
    ASSERT_EQ(p2p_srv_bonjour_add(&air.b.srv, buf(key1), buf(blob_of(1000))), 0);
    ASSERT_EQ(p2p_srv_bonjour_add(&air.b.srv, buf(key2), buf(blob_of(1000))), 0);
    ASSERT_NE(add_query(air.a.p2p, nullptr, {2, 0, 1, 9}), 0u);
    p2p_continue_find(air.a.p2p);
    air.run(0);
    ASSERT_EQ(air.a.responses.size(), 1u);
    const Bytes &r = air.a.responses[0];
    ASSERT_EQ(r.size(), 2 * 5 + key1.size() + key2.size() + 2000);
    // Newest first: the scan service, then the print service.
    EXPECT_EQ(r[0] | r[1] << 8, 3 + key2.size() + 1000);
    EXPECT_EQ(Bytes(r.begin() + 2, r.begin() + 5), (Bytes{1, 9, 0}));
    EXPECT_EQ(Bytes(r.begin() + 5, r.begin() + 5 + key2.size()), key2);
    EXPECT_EQ(air.sent(1, WLAN_PA_GAS_COMEBACK_RESP).size(), 2u);
    // A query for every peer stays queued; this peer has had it.
    ASSERT_NE(air.a.p2p->sd_queries, nullptr);
    EXPECT_EQ(p2p_peer_get(air.a.p2p, addr_b)->sd_pending_bcast_queries, -1);
}

TEST(P2pSd, BrokenComebackExchangesEndAndTheFindGoesOn) {
    auto only = [](uint8_t action, int n) {
        return [action, n](const Frame &f) { return f.from == 1 && f.body[1] == action ? n : 1; };
    };
    struct Case {
        const char *name;
        size_t size;
        std::function<int(const Frame &)> copies;
        bool answered;
        const char *line;
    } cases[] = {
        // Every fragment twice: the repeats are ignored, the answer is whole.
        {"repeated", 5000, only(WLAN_PA_GAS_COMEBACK_RESP, 2), true,
         "Ignore GAS Comeback Response fragment 0"},
        // A peer that stops answering holds the find only until the wait ends.
        {"silent", 5000, only(WLAN_PA_GAS_COMEBACK_RESP, 0), false, "Service Discovery Query timeout"},
        {"no initial response", 100, only(WLAN_PA_GAS_INITIAL_RESP, 0), false,
         "Service Discovery Query timeout"},
        {"too long", 66000, only(0, 1), false, "Too long SD response - drop it"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        Air air;
        air.meet();
        air.b.blob = blob_of(c.size);
        air.copies = c.copies;
        ASSERT_NE(add_query(air.a.p2p, nullptr, {2, 0, 1, 1}), 0u);
        p2p_continue_find(air.a.p2p);
        air.run(2000);
        ASSERT_EQ(air.a.responses.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_EQ(air.a.responses[0], air.b.blob);
        }
        EXPECT_TRUE(air.a.said(c.line));
        EXPECT_EQ(p2p_module_state(air.a.p2p), P2P_SEARCH);
        EXPECT_EQ(air.a.p2p->sd_peer, nullptr);
        // Asked once: the peer had its query for every peer.
        EXPECT_EQ(air.b.requests.size(), 1u);
    }
}

TEST(P2pSd, AnswererIgnoresComebackRequestsOfOthers) {
    Air air;
    const uint8_t other[6] = {0x02, 0, 0, 0, 0xcc, 9};
    // No answer waits yet.
    const uint8_t req[] = {WLAN_PA_GAS_COMEBACK_REQ, 5};
    p2p_rx_action(air.b.p2p, addr_b, addr_a, addr_b, 4, req, sizeof(req), 2437);
    EXPECT_TRUE(air.b.said("No pending SD response fragment available"));
    wpa_buf *resp = buf(blob_of(3000));
    p2p_sd_send_response(air.b.p2p, 2437, addr_a, 5, resp);
    wpa_buf_free(resp);
    air.run(0);
    const size_t frames = air.log.size();
    const uint8_t wrong_token[] = {WLAN_PA_GAS_COMEBACK_REQ, 6};
    p2p_rx_action(air.b.p2p, addr_b, addr_a, addr_b, 4, wrong_token, sizeof(wrong_token), 2437);
    EXPECT_TRUE(air.b.said("No pending SD response fragment for dialog token 6"));
    p2p_rx_action(air.b.p2p, addr_b, other, addr_b, 4, req, sizeof(req), 2437);
    EXPECT_TRUE(air.b.said("No pending SD response fragment for 02:00:00:00:cc:09"));
    air.run(0);
    EXPECT_EQ(air.log.size(), frames);
    // The one it is for gets the first fragment.
    p2p_rx_action(air.b.p2p, addr_b, addr_a, addr_b, 4, req, sizeof(req), 2437);
    air.run(0);
    EXPECT_EQ(air.sent(1, WLAN_PA_GAS_COMEBACK_RESP).size(), 1u);
    EXPECT_TRUE(air.b.said("Send GAS Comeback Response (frag_id 0 more=1 frag_len=1400)"));
}

TEST(P2pSd, MalformedRequestsNeverReachTheHook) {
    // After the action code: dialog token, Advertisement Protocol element, query length,
    // ANQP vendor element {info id, length, OUI type, update indicator, TLVs}.
    const Bytes good = {10, 1, 108,  2,    0,    0,    12, 0, 0xdd, 0xdd,
                        8,  0, 0x50, 0x6f, 0x9a, 0x09, 3,  0, 0xaa, 0xbb};
    struct Case {
        size_t at;
        uint8_t value;
        const char *line;
    } cases[] = {
        {2, 107, "Unexpected IE in GAS Initial Request: 107"},
        {3, 1, "Invalid IE in GAS Initial Request"},
        {5, 1, "Unsupported GAS advertisement protocol id 1"},
        {6, 40, "Invalid ANQP Query Request length"},
        {8, 0xdc, "Unsupported ANQP Info ID 56796"},
        {10, 3, "Invalid ANQP Query Request length"},
        {15, 0x0a, "Unsupported ANQP vendor OUI-type 506f9a0a"},
    };
    Air air;
    p2p_rx_action(air.b.p2p, addr_b, addr_a, addr_b, 4, good.data(), good.size(), 2437);
    ASSERT_EQ(air.b.requests.size(), 1u);
    EXPECT_EQ(air.b.requests[0], (Bytes{0xaa, 0xbb}));
    for (const Case &c : cases) {
        Bytes bad = good;
        bad[c.at] = c.value;
        p2p_rx_action(air.b.p2p, addr_b, addr_a, addr_b, 4, bad.data(), bad.size(), 2437);
        EXPECT_EQ(air.b.requests.size(), 1u) << c.line;
        EXPECT_TRUE(air.b.said(c.line)) << c.line;
    }
    for (size_t n = 0; n < good.size(); n++)
        p2p_rx_action(air.b.p2p, addr_b, addr_a, addr_b, 4, good.data(), n, 2437);
    EXPECT_EQ(air.b.requests.size(), 1u);
}

TEST(P2pSd, PeerThatDoesNotAcknowledgeIsSkippedForTheRestOfTheIteration) {
    Air air;
    air.meet();
    air.b_hears = false;
    ASSERT_NE(add_query(air.a.p2p, addr_b, {2, 0, 1, 1}), 0u);
    p2p_continue_find(air.a.p2p);
    air.run(0);
    EXPECT_TRUE(air.a.said("First SD Query no-ACK in this search iteration: 02:00:00:00:b0:01"));
    EXPECT_TRUE(
        air.a.said("Do not start Service Discovery with 02:00:00:00:b0:01 due to it being the first no-ACK"));
    EXPECT_EQ(air.sent(0, WLAN_PA_GAS_INITIAL_REQ).size(), 1u);
    EXPECT_NE(air.a.p2p->sd_queries, nullptr);
    // The next iteration tries again.
    air.b_hears = true;
    p2p_continue_find(air.a.p2p);
    air.run(0);
    EXPECT_EQ(air.sent(0, WLAN_PA_GAS_INITIAL_REQ).size(), 2u);
    EXPECT_EQ(air.a.responses.size(), 1u);
}

TEST(P2pSd, QueriesForEveryPeerAreCountedPerPeerAndCancelled) {
    Air air;
    p2p_module *p2p = air.a.p2p;
    const uint8_t p1[6] = {0x02, 0, 0, 0, 0xb0, 1}; // the answering module
    p2p_peer *one = air.meet();
    // A peer is counted when the find first serves it: it then has all of them to get.
    EXPECT_EQ(add_query(p2p, nullptr, {2, 0, 1, 1}), 1u);
    const uint64_t q2 = add_query(p2p, nullptr, {2, 0, 1, 2});
    const uint64_t unicast = add_query(p2p, p1, {2, 0, 1, 3});
    EXPECT_EQ(one->sd_pending_bcast_queries, 0);
    EXPECT_EQ(p2p->num_p2p_sd_queries, 2u);

    // The find serves the peer in list order: its own newest query, then those for every
    // peer oldest first; each is answered.
    air.b.blob = {9, 9};
    p2p_continue_find(p2p);
    air.run(0);
    EXPECT_EQ(air.b.requests, (std::vector<Bytes>{{2, 0, 1, 3}, {2, 0, 1, 1}, {2, 0, 1, 2}}));
    EXPECT_EQ(air.a.responses.size(), 3u);
    EXPECT_EQ(one->sd_pending_bcast_queries, -1);
    EXPECT_EQ(p2p_sd_start(p2p, one), -1);            // nothing left for it
    EXPECT_EQ(p2p_sd_cancel_query(p2p, unicast), -1); // answered, gone already

    // A peer met later has not been counted: it gets every query for every peer, the
    // oldest first. This one does not hear it.
    const uint8_t p2[6] = {0x02, 0, 0, 0, 0xb0, 2};
    p2p_peer *two = p2p_peer_add(p2p, p2);
    two->listen_freq = 2412;
    two->info.dev_capab = P2P_DEV_CAPAB_SERVICE_DISCOVERY;
    EXPECT_EQ(two->sd_pending_bcast_queries, 0);
    p2p_continue_find(p2p);
    air.run(0);
    EXPECT_EQ(two->sd_pending_bcast_queries, 2);
    const Frame &lost = air.log.back();
    EXPECT_EQ(memcmp(lost.dst, p2, 6), 0);
    EXPECT_EQ(Bytes(lost.body.end() - 4, lost.body.end()), (Bytes{2, 0, 1, 1}));

    // Cancelling the newer query for every peer: the second peer has the older one left.
    EXPECT_EQ(p2p_sd_cancel_query(p2p, q2), 0);
    EXPECT_EQ(p2p_sd_cancel_query(p2p, q2), -1);
    EXPECT_EQ(p2p->num_p2p_sd_queries, 1u);
    EXPECT_EQ(two->sd_pending_bcast_queries, 1);
    EXPECT_EQ(one->sd_pending_bcast_queries, -1);
    // A new one: the first peer has exactly that one to get, the second one more.
    add_query(p2p, nullptr, {2, 0, 1, 4});
    EXPECT_EQ(one->sd_pending_bcast_queries, 1);
    EXPECT_EQ(two->sd_pending_bcast_queries, 2);
    ASSERT_EQ(p2p_sd_start(p2p, one), 0);
    air.run(0);
    EXPECT_EQ(air.b.requests.back(), (Bytes{2, 0, 1, 4}));

    // Peers without service discovery get nothing; more than 100 requests end it too.
    two->info.dev_capab = 0;
    EXPECT_EQ(p2p_sd_start(p2p, two), -1);
    two->info.dev_capab = P2P_DEV_CAPAB_SERVICE_DISCOVERY;
    two->sd_reqs = 101;
    EXPECT_EQ(p2p_sd_start(p2p, two), -1);
    EXPECT_TRUE(air.a.said("Too many SD request attempts to 02:00:00:00:b0:02 - skip remaining queries"));
    two->listen_freq = 0;
    EXPECT_EQ(p2p_sd_start(p2p, two), -1);
    EXPECT_TRUE(air.a.said("No Listen/Operating frequency known for the peer 02:00:00:00:b0:02"));

    p2p_sd_flush_queries(p2p);
    EXPECT_EQ(p2p->sd_queries, nullptr);
    EXPECT_EQ(p2p->num_p2p_sd_queries, 0u);
}

} // namespace
