// Provision discovery between two modules on a test air: each module's action frames reach
// the other one (when it hears) after the sender's TX status, in simulated time, so whole
// exchanges run as on a radio: the methods agreed on both sides, refusals, retries of a
// user's request until its failure, the find's walk over postponed requests, and P2PS
// requests checked attribute by attribute.
#include "p2p_test_util.h"

#include "wireless/core/eloop.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/p2p/p2p_rx.h"
#include "wireless/wps/wps_defs.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

// Fixed device addresses: A is dev[0] and B is dev[1]. The debug lines the tests match print them
// as 02:00:00:00:00:01 and 02:00:00:00:00:02.
const uint8_t AddrA[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t AddrB[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// Declared ahead so that each Device can point back to the Air that carries its frames.
struct Air;

// One report from the pd_request hook: the peer's address, the config methods it asked for, and
// its device name. The hook drops all its other arguments.
struct PdRequest {
    std::vector<uint8_t> peer;
    uint16_t methods;
    std::string name;
};

// One report from the pd_failure hook. session_kind tells a null session pointer ("none") from a
// given text ("text"), because session holds "" in the null case and so cannot tell them apart
// alone.
struct PdFailure {
    std::vector<uint8_t> peer;
    int status;
    uint32_t adv_id;
    int deferred;
    const char *session_kind; // "none" without a session text, else "text"
    std::string session;
};

// One report from the p2ps_pd_completed hook, keeping only the fields the tests check. info is ""
// when the hook got a null text.
struct P2psResult {
    int status;
    uint8_t conncap;
    int passwd_id;
    int prov_start;
    std::string info;
};

// One device: its module and what its hooks saw.
struct Device {
    // Set by the Air constructor before the module is created, so the hooks can reach the air and
    // the other device, which is dev[1 - index].
    Air *air = nullptr;
    int index = 0;
    p2p_module *p2p = nullptr;
    // When false, no frame sent to this device is delivered and none is acknowledged, so the
    // sender always gets P2P_SEND_ACTION_NO_ACK.
    bool hears = true;
    // The group_capability hook returns this value whatever the request offered. By default the
    // device asks to be the group owner.
    uint8_t conncap_answer = P2PS_SETUP_GROUP_OWNER;
    std::vector<std::string> debug;
    // Every frame this device sent, from the category byte on, after any tamper has changed it.
    // This is what the peer received.
    std::vector<std::vector<uint8_t>> sent;
    std::vector<PdRequest> requests;
    // Each pd_response report as a pair of the peer address and the config methods.
    std::vector<std::pair<std::vector<uint8_t>, uint16_t>> responses;
    std::vector<PdFailure> failures;
    std::vector<P2psResult> p2ps;

    // True only when some recorded debug line equals the whole given text, not a part of it.
    bool said(const std::string &line) const {
        for (const std::string &d : debug)
            if (d == line) return true;
        return false;
    }
    p2p_peer *peer(const uint8_t *addr) const { return p2p_peer_get(p2p, addr); }
};

// Two devices on one channel. Frames go through a queue: the sender's TX status first,
// then the delivery to the other device when it hears.
struct Air {
    // The hook calls are not run at once but appended here as closures. pump runs them in order,
    // so a handler that sends during delivery only queues more work.
    Device dev[2];
    std::deque<std::function<void()>> queue;
    // When set, it may rewrite each frame before it is recorded and delivered. The first argument
    // is the index of the sending device.
    std::function<void(int from, std::vector<uint8_t> &)> tamper;

    static Device *of(void *ctx) { return static_cast<Device *>(ctx); }

    // Stands in for the driver. It copies the frame, lets tamper edit it, records it, and queues
    // two closures: first the sender's TX status, then, if the peer hears, the delivery. The
    // sender therefore handles its status before the peer handles the frame. It returns 0 for
    // every frame, so the module never sees a send fail.
    static int tx_action(void *ctx, unsigned int freq, const uint8_t *dst, const uint8_t *src,
                         const uint8_t *bssid, const uint8_t *buf, size_t len, unsigned int) {
        Device *d = of(ctx);
        Air *air = d->air;
        std::vector<uint8_t> frame(buf, buf + len);
        if (air->tamper) air->tamper(d->index, frame);
        d->sent.push_back(frame);
        Device *other = &air->dev[1 - d->index];
        // Heard only when the peer is listening at all and the frame is addressed to its device
        // address. A frame to any other address gets NO_ACK, as an unanswered frame would.
        const bool heard = other->hears && memcmp(dst, p2p_get_config(other->p2p)->dev_addr, 6) == 0;
        // The closures run after this call returns, so they keep their own copies of the addresses
        // and of the frame instead of the module's pointers.
        std::vector<uint8_t> a(dst, dst + 6), s(src, src + 6), b(bssid, bssid + 6);
        air->queue.push_back([d, freq, a, s, b, heard] {
            p2p_tx_status(d->p2p, freq, a.data(), s.data(), b.data(),
                          heard ? P2P_SEND_ACTION_SUCCESS : P2P_SEND_ACTION_NO_ACK);
        });
        if (heard)
            air->queue.push_back([other, freq, a, s, b, frame] {
                // The category byte (frame[0]) is passed on its own, and the body from the action
                // byte on is passed after it, as p2p_rx_action takes them.
                p2p_rx_action(other->p2p, a.data(), s.data(), b.data(), frame[0], frame.data() + 1,
                              frame.size() - 1, static_cast<int>(freq));
            });
        return 0;
    }
    static void debug_text(void *ctx, int, const char *text) { of(ctx)->debug.push_back(text); }
    // Only the peer, the methods and the name are kept; the remaining arguments are ignored.
    static void pd_request(void *ctx, const uint8_t *peer, uint16_t methods, const uint8_t *, const uint8_t *,
                           const char *name, uint16_t, uint8_t, uint8_t, const uint8_t *, size_t) {
        of(ctx)->requests.push_back({std::vector<uint8_t>(peer, peer + 6), methods, name});
    }
    static void pd_response(void *ctx, const uint8_t *peer, uint16_t methods) {
        of(ctx)->responses.push_back({std::vector<uint8_t>(peer, peer + 6), methods});
    }
    // A null session is stored as an empty string together with the kind "none", so the tests can
    // tell it from a given empty text.
    static void pd_failure(void *ctx, const uint8_t *peer, int status, uint32_t adv_id, int deferred,
                           const char *session) {
        of(ctx)->failures.push_back({std::vector<uint8_t>(peer, peer + 6), status, adv_id, deferred,
                                     session != nullptr ? "text" : "none",
                                     session != nullptr ? session : ""});
    }
    // Keeps the status, conncap, passwd_id, prov_start and info of each P2PS completion, in the
    // order they arrive.
    static void p2ps_completed(void *ctx, int status, const uint8_t *, const uint8_t *, const uint8_t *,
                               const uint8_t *, uint32_t, uint32_t, uint8_t conncap, int passwd_id,
                               const uint8_t *, size_t, int, int prov_start, const char *info,
                               const uint8_t *, size_t, unsigned int, const uint8_t *, size_t) {
        of(ctx)->p2ps.push_back({status, conncap, passwd_id, prov_start, info != nullptr ? info : ""});
    }
    // Both offered capabilities and the two frequency outputs are ignored. The answer is this
    // device's conncap_answer.
    static uint8_t group_capability(void *ctx, uint8_t, uint8_t, unsigned int *, unsigned int *) {
        return of(ctx)->conncap_answer;
    }

    // Both devices advertise display, keypad, pushbutton and P2PS config methods, so each plain
    // method can be agreed on. cb_ctx points at the Device, which is how the static hooks find
    // their device through of().
    Air() {
        eloop_init();
        const uint8_t *addrs[2] = {AddrA, AddrB};
        const char *names[2] = {"dev-a", "dev-b"};
        for (int i = 0; i < 2; i++) {
            p2p_module_config cfg = p2p_test_config();
            memcpy(cfg.dev_addr, addrs[i], 6);
            // The config field is not const, but the names are string literals, so the cast only
            // drops the qualifier.
            cfg.dev_name = const_cast<char *>(names[i]);
            cfg.config_methods = P2P_WPS_CONFIG_DISPLAY | P2P_WPS_CONFIG_KEYPAD | P2P_WPS_CONFIG_PUSHBUTTON |
                                 P2P_WPS_CONFIG_P2PS;
            cfg.cb_ctx = &dev[i];
            cfg.hooks.tx_action = tx_action;
            cfg.hooks.debug_text = debug_text;
            cfg.hooks.pd_request = pd_request;
            cfg.hooks.pd_response = pd_response;
            cfg.hooks.pd_failure = pd_failure;
            cfg.hooks.p2ps_pd_completed = p2ps_completed;
            cfg.hooks.p2ps_group_capability = group_capability;
            dev[i].air = this;
            dev[i].index = i;
            dev[i].p2p = p2p_module_create(&cfg);
        }
    }
    // The modules are destroyed before the event loop they registered their timeouts on.
    ~Air() {
        for (Device &d : dev)
            p2p_module_destroy(d.p2p);
        eloop_destroy();
    }

    // Each device learns the other from a probe response it heard on channel 6.
    void meet() {
        // Each device is fed the other's own probe-response IEs as a scan result on 2437 MHz at
        // level -40, so each peer entry holds real device data.
        for (int i = 0; i < 2; i++) {
            wpa_buf *ies = p2p_build_probe_resp_ies(dev[1 - i].p2p);
            // An ASSERT inside a void helper returns only from meet(). The test itself goes on.
            ASSERT_NE(ies, nullptr);
            p2p_peer_from_scan(dev[i].p2p, p2p_get_config(dev[1 - i].p2p)->dev_addr, 2437, nullptr, -40,
                               wpa_buf_head(ies), wpa_buf_len(ies), 1);
            wpa_buf_free(ies);
        }
    }

    // Runs closures until the queue is empty, including the ones the closures add. An answer sent
    // from a receive handler is therefore delivered within the same call. Each closure is moved
    // out and popped before it runs, so adding to the queue while it runs cannot touch the running
    // closure.
    void pump() {
        while (!queue.empty()) {
            std::function<void()> f = std::move(queue.front());
            queue.pop_front();
            f();
        }
    }

    // Simulated time in 10 ms steps; frames move at every step.
    void run(unsigned int ms) {
        // The first pump delivers frames queued by calls made before run. Timeouts that are
        // already due then run, and the second pump carries whatever they sent. run(0) therefore
        // completes an exchange without letting any time pass.
        pump();
        eloop_run_due(0, 0);
        pump();
        // Time moves in whole 10 ms steps, and a partial step counts as a full one. run(40000) is
        // 4000 steps, and run(15) advances 20 ms.
        for (unsigned int t = 0; t < ms; t += 10) {
            os_reltime_add_test_offset(0, 10000);
            eloop_run_due(0, 0);
            pump();
        }
    }

    // a() is the device with AddrA, b() the one with AddrB.
    Device &a() { return dev[0]; }
    Device &b() { return dev[1]; }
};

// Copies a 6-byte address into a vector so it can be compared with the hooks' records.
std::vector<uint8_t> addr(const uint8_t *a) {
    return std::vector<uint8_t>(a, a + 6);
}

// The parse of an action frame this test air carried (category, action, OUI and type,
// subtype, then the dialog token and the elements).
struct Parsed {
    // msg is zero-initialised, so after a failed or skipped parse its pointers are null.
    p2p_message msg{};
    bool ok = false;
    explicit Parsed(const std::vector<uint8_t> &frame) {
        // Skips category, action, the 4 bytes of OUI and type, and the subtype (7 bytes), so that
        // parsing starts at the dialog token. At least 8 bytes make sure that token is there. ok
        // is set only when p2p_parse returns 0.
        if (frame.size() >= 8) ok = p2p_parse(frame.data() + 7, frame.size() - 7, &msg) == 0;
    }
    ~Parsed() { p2p_parse_free(&msg); }
};

// Checks that each plain method is agreed on both sides. When A asks to display, B records A as a
// display peer and its own method as keypad, and the other way round. Pushbutton sets neither
// flag. Each case uses a fresh Air, so no state carries over between cases.
TEST(P2pPd, PlainRequestAgreesTheMethodOnBothSides) {
    const struct Case {
        uint16_t requested;
        uint32_t flag_a; // what A knows of B
        uint32_t flag_b; // what B knows of A
        uint16_t result_b;
    } cases[] = {
        {P2P_WPS_CONFIG_DISPLAY, P2P_DEV_PD_PEER_DISPLAY, P2P_DEV_PD_PEER_KEYPAD, P2P_WPS_CONFIG_KEYPAD},
        {P2P_WPS_CONFIG_KEYPAD, P2P_DEV_PD_PEER_KEYPAD, P2P_DEV_PD_PEER_DISPLAY, P2P_WPS_CONFIG_DISPLAY},
        {P2P_WPS_CONFIG_PUSHBUTTON, 0, 0, P2P_WPS_CONFIG_PUSHBUTTON},
    };
    // The peer flags that record which role the provision discovery agreed on. Only these are
    // compared.
    const uint32_t pd_flags = P2P_DEV_PD_PEER_DISPLAY | P2P_DEV_PD_PEER_KEYPAD | P2P_DEV_PD_PEER_P2PS;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requested);
        Air air;
        air.meet();
        ASSERT_EQ(p2p_prov_disc_request(air.a().p2p, AddrB, nullptr, c.requested, 0, 0, 1), 0);
        // Without any time passing, this carries the request to B, B's answer to A, and A's
        // handling of that answer.
        air.run(0);

        // B was asked and reports the request with A's device data.
        ASSERT_EQ(air.b().requests.size(), 1u);
        EXPECT_EQ(air.b().requests[0].peer, addr(AddrA));
        EXPECT_EQ(air.b().requests[0].methods, c.requested);
        EXPECT_EQ(air.b().requests[0].name, "dev-a");
        EXPECT_EQ(air.b().peer(AddrA)->flags & pd_flags, c.flag_b);
        EXPECT_EQ(p2p_get_provisioning_info(air.b().p2p, AddrA), c.result_b);

        // A heard the acceptance: a plain success answer is only the WPS element.
        ASSERT_EQ(air.b().sent.size(), 1u);
        Parsed resp(air.b().sent[0]);
        ASSERT_TRUE(resp.ok);
        // The answer carries no P2P element at all: only its WPS config methods echo the request.
        EXPECT_EQ(resp.msg.p2p_attributes, nullptr);
        EXPECT_EQ(resp.msg.wps_config_methods, c.requested);
        ASSERT_EQ(air.a().responses.size(), 1u);
        EXPECT_EQ(air.a().responses[0], std::make_pair(addr(AddrB), c.requested));
        EXPECT_EQ(air.a().peer(AddrB)->flags & pd_flags, c.flag_a);
        EXPECT_EQ(p2p_get_provisioning_info(air.a().p2p, AddrB), c.requested);
        EXPECT_TRUE(air.a().failures.empty());

        // The request is over: nothing is sent again.
        air.run(40000);
        EXPECT_EQ(air.a().sent.size(), 1u);
        EXPECT_TRUE(air.a().failures.empty());
    }
}

// B runs a group with SSID "DIRECT-ab". A's join request names the SSID A holds for B, and B
// rejects a name it does not run. A rejected request is not reported on B, and A gets a failure
// instead of a response.
TEST(P2pPd, JoinRequestMustNameAGroupThePeerRuns) {
    Air air;
    air.meet();
    // The group config is zero-filled, so every field not set below starts at zero.
    auto *gcfg = static_cast<p2p_go_group_config *>(calloc(1, sizeof(p2p_go_group_config)));
    memcpy(gcfg->interface_addr, AddrB, 6);
    memcpy(gcfg->ssid, "DIRECT-ab", 9);
    gcfg->ssid_len = 9;
    gcfg->max_clients = 4;
    gcfg->freq = 2437;
    p2p_go_group *group = p2p_go_group_new(air.b().p2p, gcfg);
    ASSERT_NE(group, nullptr);
    const struct Case {
        const char *ssid;
        bool accepted;
    } cases[] = {{"DIRECT-ab", true}, {"DIRECT-zz", false}};
    // All cases share one Air and one group, so the records from the previous case are cleared
    // first.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ssid);
        air.a().responses.clear();
        air.a().failures.clear();
        air.b().requests.clear();
        p2p_peer *b = air.a().peer(AddrB);
        // Both case SSIDs are exactly 9 characters, which matches the 9 bytes copied.
        memcpy(b->oper_ssid, c.ssid, 9);
        b->oper_ssid_len = 9;
        ASSERT_EQ(p2p_prov_disc_request(air.a().p2p, AddrB, nullptr, P2P_WPS_CONFIG_PUSHBUTTON, 1, 0, 1), 0);
        air.run(0);
        EXPECT_EQ(air.b().requests.size(), c.accepted ? 1u : 0u);
        EXPECT_EQ(air.a().responses.size(), c.accepted ? 1u : 0u);
        EXPECT_EQ(air.a().failures.size(), c.accepted ? 0u : 1u);
        EXPECT_EQ(air.b().said("PD request for unknown P2P Group ID - reject"), !c.accepted);
    }
    p2p_go_group_free(group);
}

TEST(P2pPd, EthernetOnlyRequestIsAnsweredWithNoMethods) {
    Air air;
    air.meet();
    // Asks only for method 0x0002, which is not among the methods B was configured with.
    ASSERT_EQ(p2p_prov_disc_request(air.a().p2p, AddrB, nullptr, 0x0002, 0, 0, 1), 0);
    air.run(0);
    EXPECT_TRUE(air.b().said("Unsupported Config Methods in Provision Discovery Request"));
    EXPECT_TRUE(air.b().requests.empty());
    ASSERT_EQ(air.b().sent.size(), 1u);
    Parsed resp(air.b().sent[0]);
    ASSERT_TRUE(resp.ok);
    EXPECT_EQ(resp.msg.wps_config_methods, 0);
    ASSERT_NE(resp.msg.status, nullptr);
    // The refusal is status 2 with no config methods. A reports it as a failure with that status
    // and keeps no agreed method.
    EXPECT_EQ(*resp.msg.status, 2);
    // A takes it as a refusal.
    EXPECT_TRUE(air.a().responses.empty());
    ASSERT_EQ(air.a().failures.size(), 1u);
    EXPECT_EQ(air.a().failures[0].status, 2);
    EXPECT_EQ(p2p_get_provisioning_info(air.a().p2p, AddrB), 0);
}

// B is known to A only from a probe request: an SSID element holding "DIRECT-" and a P2P element
// with capability and listen channel. A refuses to send to such a peer at once, with -1, and
// nothing reaches the air.
TEST(P2pPd, PeerKnownOnlyFromItsProbeRequestIsRefusedLocally) {
    Air air;
    wpa_buf *ies = wpa_buf_alloc(200);
    static const uint8_t ssid[] = {0, 7, 'D', 'I', 'R', 'E', 'C', 'T', '-'};
    wpa_buf_put_data(ies, ssid, sizeof(ssid));
    // Returns the place of the element's length byte. The update call below fills that byte in
    // once the attributes are written.
    uint8_t *len = p2p_buf_add_ie_hdr(ies);
    p2p_buf_add_capability(ies, 0x25, 0);
    p2p_buf_add_listen_channel(ies, "XX\x04", 81, 6);
    p2p_buf_update_ie_hdr(ies, len);
    p2p_peer_from_probe_request(air.a().p2p, AddrB, wpa_buf_head(ies), wpa_buf_len(ies));
    wpa_buf_free(ies);
    ASSERT_NE(air.a().peer(AddrB), nullptr);

    EXPECT_EQ(p2p_prov_disc_request(air.a().p2p, AddrB, nullptr, P2P_WPS_CONFIG_DISPLAY, 0, 0, 1), -1);
    EXPECT_TRUE(air.a().said("Provision Discovery Request destination 02:00:00:00:00:02 not yet known"));
    air.run(1000);
    EXPECT_TRUE(air.a().sent.empty());
}

TEST(P2pPd, ResponseWithAnotherDialogTokenLeavesTheRequestPending) {
    Air air;
    air.meet();
    // Each frame from B (index 1) gets its dialog token, byte 7, raised by one. Because it is a
    // uint8_t, 255 wraps to 0. A still receives the frame, since tamper does not touch delivery.
    air.tamper = [](int from, std::vector<uint8_t> &frame) {
        if (from == 1) frame[7]++;
    };
    ASSERT_EQ(p2p_prov_disc_request(air.a().p2p, AddrB, nullptr, P2P_WPS_CONFIG_KEYPAD, 0, 0, 1), 0);
    air.run(0);
    const uint8_t token = air.a().peer(AddrB)->dialog_token;
    char line[100];
    snprintf(line, sizeof(line),
             "Ignore Provision Discovery Response with unexpected Dialog Token %u (expected %u)",
             (token + 1) & 0xff, token);
    EXPECT_TRUE(air.a().said(line));
    EXPECT_TRUE(air.a().responses.empty());
    EXPECT_EQ(air.a().peer(AddrB)->req_config_methods, P2P_WPS_CONFIG_KEYPAD);
    // The request is still pending: its methods are kept and A still holds B as the pending
    // provision discovery peer.
    EXPECT_EQ(memcmp(air.a().p2p->pending_pd_devaddr, AddrB, 6), 0);

    // The retry meets an untampered answer.
    air.tamper = nullptr;
    // Within 500 ms A retries once. The untouched answer then completes the request and clears the
    // requested methods.
    air.run(500);
    EXPECT_EQ(air.a().sent.size(), 2u);
    ASSERT_EQ(air.a().responses.size(), 1u);
    EXPECT_EQ(air.a().responses[0].second, P2P_WPS_CONFIG_KEYPAD);
    EXPECT_EQ(air.a().peer(AddrB)->req_config_methods, 0);
}

// B hears nothing, so each request gets NO_ACK. The user's request is retried until it times out.
// The failure status differs by case: 1 for a plain request, 3 for a join.
TEST(P2pPd, UserRequestIsRetriedThenFails) {
    const struct Case {
        int join;
        int status;
    } cases[] = {{0, 1}, {1, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.join);
        Air air;
        air.meet();
        air.b().hears = false;
        ASSERT_EQ(p2p_prov_disc_request(air.a().p2p, AddrB, nullptr, P2P_WPS_CONFIG_PUSHBUTTON, c.join, 0, 1),
                  0);
        air.run(30000);
        EXPECT_TRUE(air.a().failures.empty());
        // After 30 s the request is still being retried and has not failed.
        EXPECT_GT(air.a().sent.size(), 50u);
        air.run(10000);
        // The first request and 120 retries, then the failure.
        EXPECT_EQ(air.a().sent.size(), 121u);
        ASSERT_EQ(air.a().failures.size(), 1u);
        EXPECT_EQ(air.a().failures[0].peer, addr(AddrB));
        EXPECT_EQ(air.a().failures[0].status, c.status);
        EXPECT_TRUE(air.a().said("User initiated Provision Discovery Request timeout"));
        // A join request names the group to join.
        Parsed req(air.a().sent.back());
        ASSERT_TRUE(req.ok);
        EXPECT_EQ(req.msg.group_id != nullptr, c.join != 0);
        EXPECT_EQ(air.a().p2p->user_initiated_pd, 0);
        air.run(5000);
        EXPECT_EQ(air.a().sent.size(), 121u);
    }
}

// The listen-only state ending (the driver's listen is over) ends only the listen: a
// user's request that waits for its retry is still retried.
TEST(P2pPd, EndOfListenOnlyKeepsTheRetryOfAUserRequest) {
    Air air;
    air.meet();
    p2p_module *a = air.a().p2p;
    // The hook is replaced by one that does nothing, so no listen timeouts are scheduled. The test
    // reports the listen start itself just below.
    a->cfg->hooks.start_listen = [](void *, unsigned int, unsigned int, const wpa_buf *) { return 0; };
    ASSERT_EQ(p2p_listen(a, 5000), 0);
    p2p_listen_started(a, 2437, 5000);
    ASSERT_EQ(p2p_module_state(a), P2P_LISTEN_ONLY);
    air.b().hears = false;
    ASSERT_EQ(p2p_prov_disc_request(a, AddrB, nullptr, P2P_WPS_CONFIG_PUSHBUTTON, 0, 0, 1), 0);
    air.run(0);
    ASSERT_EQ(air.a().sent.size(), 1u);
    // Only the listen-only state ends, back to idle. The pending request keeps being retried: more
    // than three frames in 2 s, and no failure.
    p2p_stop_listen_only(a);
    EXPECT_EQ(p2p_module_state(a), P2P_IDLE);
    air.run(2000);
    EXPECT_GT(air.a().sent.size(), 3u);
    EXPECT_TRUE(air.a().failures.empty());
}

TEST(P2pPd, ResponseAfterPdBeforeNegotiationStartsTheNegotiation) {
    Air air;
    air.meet();
    // With this flag set, A's handling of B's answer starts group owner negotiation instead of
    // reporting a response. The flag is cleared, and the agreed method is kept for the
    // negotiation.
    air.a().peer(AddrB)->flags |= P2P_DEV_PD_BEFORE_GO_NEG;
    ASSERT_EQ(p2p_prov_disc_request(air.a().p2p, AddrB, nullptr, P2P_WPS_CONFIG_DISPLAY, 0, 0, 1), 0);
    air.run(0);
    EXPECT_TRUE(air.a().said("Start GO Neg after the PD-before-GO-Neg workaround with 02:00:00:00:00:02"));
    EXPECT_TRUE(air.a().responses.empty());
    EXPECT_FALSE(air.a().peer(AddrB)->flags & P2P_DEV_PD_BEFORE_GO_NEG);
    // The agreement stands for the negotiation.
    EXPECT_EQ(p2p_get_provisioning_info(air.a().p2p, AddrB), P2P_WPS_CONFIG_DISPLAY);
}

// While A is in the GO negotiation state, a request made with the last argument 0 is only
// postponed: it is logged and nothing is sent. The next p2p_continue_find sends it, and once it is
// answered a further round sends nothing.
TEST(P2pPd, PostponedRequestGoesOutFromTheFindWalk) {
    Air air;
    air.meet();
    p2p_set_state(air.a().p2p, P2P_GO_NEG);
    ASSERT_EQ(p2p_prov_disc_request(air.a().p2p, AddrB, nullptr, P2P_WPS_CONFIG_DISPLAY, 0, 0, 0), 0);
    // The line prints the requested config methods in hex, 0x8 for the display request made here.
    EXPECT_TRUE(air.a().said("Busy with other operations; postpone Provision Discovery Request with "
                             "02:00:00:00:00:02 (config methods 0x8)"));
    air.run(0);
    EXPECT_TRUE(air.a().sent.empty());

    p2p_continue_find(air.a().p2p);
    EXPECT_TRUE(
        air.a().said("Send pending Provision Discovery Request to 02:00:00:00:00:02 (config methods 0x8)"));
    air.run(0);
    ASSERT_EQ(air.a().sent.size(), 1u);
    ASSERT_EQ(air.a().responses.size(), 1u);
    EXPECT_EQ(air.a().peer(AddrB)->req_config_methods, 0);
    // Answered: the next round has nobody to serve.
    p2p_continue_find(air.a().p2p);
    air.run(0);
    EXPECT_EQ(air.a().sent.size(), 1u);
    // Ends the find that p2p_continue_find started.
    p2p_stop_find(air.a().p2p);
}

// ---- P2PS requests built here from the P2P attribute layouts ----

constexpr uint32_t AdvId = 0x1234;
// Used both in the requests this file builds and in the answers it checks. Only the low byte of
// the advertisement id is compared.
constexpr uint32_t SessionId = 0x77;

// Selects the attributes p2ps_request writes. AllAttrs (0x7ff) is the OR of the first eleven
// flags. WithPersistentOfSeeker and WithShortFeatureCap lie outside it and must be added on
// purpose.
enum : unsigned int {
    WithSession = 0x001,
    WithCapability = 0x002,
    WithDeviceInfo = 0x004,
    WithFeatureCap = 0x008,
    WithConnCap = 0x010,
    WithGroupId = 0x020,
    WithIntended = 0x040,
    WithOperChannel = 0x080,
    WithChannelList = 0x100,
    WithListenChannel = 0x200,
    WithConfigTimeout = 0x400,
    WithPersistentOfSeeker = 0x800,
    WithShortFeatureCap = 0x1000,
    AllAttrs = 0x7ff,
};

// Builds a P2PS provision discovery request as the seeker's frame bytes. The attributes are
// written in a fixed order, and the advertisement id, with B as the advertiser, is always present.
// The session info is added only when info is given. The dialog token is always 9, and the config
// methods go into a WPS element after the P2P elements.
std::vector<uint8_t> p2ps_request(p2p_module *seeker, unsigned int with, uint8_t conncap, uint16_t methods,
                                  const char *info = nullptr) {
    const p2p_channels chans = p2p_test_social_channels();
    wpa_buf *attrs = wpa_buf_alloc(1000);
    const uint8_t *own = p2p_get_config(seeker)->dev_addr;
    if (with & WithCapability) p2p_buf_add_capability(attrs, 0x25, 0x22);
    if (with & WithDeviceInfo) p2p_buf_add_device_info(attrs, seeker, -1);
    if (with & WithGroupId)
        p2p_buf_add_group_id(attrs, own, reinterpret_cast<const uint8_t *>("DIRECT-xy"), 9);
    if (with & WithIntended) p2p_buf_add_intended_addr(attrs, own);
    if (with & WithOperChannel) p2p_buf_add_operating_channel(attrs, "XX\x04", 81, 6);
    if (with & WithChannelList) p2p_buf_add_channel_list(attrs, "XX\x04", &chans);
    if (info != nullptr) p2p_buf_add_session_info(attrs, info);
    if (with & WithConnCap) p2p_buf_add_connection_capability(attrs, conncap);
    const uint32_t adv_id = AdvId, ses_id = SessionId;
    p2p_buf_add_advertisement_id(attrs, &adv_id, AddrB);
    if (with & WithConfigTimeout) p2p_buf_add_config_timeout(attrs, 100, 20);
    if (with & WithListenChannel) p2p_buf_add_listen_channel(attrs, "XX\x04", 81, 6);
    if (with & WithSession) p2p_buf_add_session_id(attrs, &ses_id, own);
    const uint8_t fcap[2] = {P2PS_FEATURE_CAPAB_UDP_TRANSPORT, 0};
    // The short flag writes a feature capability of length 1 instead of 2. This is the case B
    // reports as an invalid length.
    if (with & WithFeatureCap)
        p2p_buf_add_feature_capability(attrs, (with & WithShortFeatureCap) ? 1 : 2, fcap);
    if (with & WithPersistentOfSeeker)
        p2p_buf_add_persistent_group_info(attrs, own, reinterpret_cast<const uint8_t *>("DIRECT-pq"), 9);

    wpa_buf *frame = wpa_buf_alloc(1200);
    p2p_buf_add_pub_action_hdr(frame, P2P_PROV_DISC_REQ, 9);
    p2p_buf_add_p2p_elements(frame, wpa_buf_head(attrs), wpa_buf_len(attrs));
    // The WPS element length of 10 is the 4 OUI bytes plus the attribute's 2-byte type, 2-byte
    // length and 2-byte value. It holds only because exactly one attribute follows.
    static const uint8_t wps_hdr[] = {221, 10, 0x00, 0x50, 0xf2, 0x04};
    wpa_buf_put_data(frame, wps_hdr, sizeof(wps_hdr));
    wpa_buf_put_be16(frame, ATTR_CONFIG_METHODS);
    wpa_buf_put_be16(frame, 2);
    wpa_buf_put_be16(frame, methods);
    std::vector<uint8_t> out(wpa_buf_head(frame), wpa_buf_head(frame) + wpa_buf_len(frame));
    wpa_buf_free(attrs);
    wpa_buf_free(frame);
    return out;
}

// A's request delivered to B as if from the air; B's answer is the last frame it sent.
void deliver(Air &air, const std::vector<uint8_t> &frame) {
    // The frame reaches B without A's TX path, so A's sent stays empty. run(0) then carries B's
    // answer to A through the air.
    p2p_rx_action(air.b().p2p, AddrB, AddrA, AddrB, frame[0], frame.data() + 1, frame.size() - 1, 2437);
    air.run(0);
}

// Each request lacks, or spoils, one attribute. B logs why, answers status 4 with no config
// methods while echoing the advertisement id, and neither reports a P2PS completion nor keeps a
// provisioning record. Which attributes are required depends on the offered connection capability.
// For example, with conncap 1 a missing group id is reported, with 2 a missing channel list, and 3
// is refused outright.
TEST(P2pPd, P2psRequestWithoutRequiredAttributeIsAnsweredInvalid) {
    const struct Case {
        unsigned int with;
        uint8_t conncap;
        const char *line;
    } cases[] = {
        {AllAttrs & ~WithSession, 2, "Not P2PS PD Request. Missing session_id"},
        {AllAttrs & ~WithCapability, 2, "Not P2PS PD Request. Missing capability"},
        {AllAttrs & ~WithDeviceInfo, 2, "Not P2PS PD Request. Missing p2p_device_info"},
        {AllAttrs & ~WithFeatureCap, 2, "Not P2PS PD Request. Missing feature_cap"},
        {AllAttrs | WithShortFeatureCap, 2, "P2PS: Invalid feature capability len"},
        {AllAttrs & ~WithConnCap, 2, "Not P2PS PD Request. Missing conn_cap"},
        {AllAttrs, 3, "Invalid P2PS PD connection capability"},
        {AllAttrs & ~WithChannelList, 2, "Not P2PS PD Request. Missing channel_list"},
        {AllAttrs & ~WithConfigTimeout, 2, "Not P2PS PD Request. Missing config_timeout"},
        {(AllAttrs & ~WithIntended) | WithPersistentOfSeeker, 2,
         "Not P2PS PD Request. Missing intended_addr"},
        {AllAttrs & ~WithGroupId, 1, "Not P2PS PD Request. Missing group_id"},
        {AllAttrs & ~WithListenChannel, 1, "Not P2PS PD Request. Missing listen_channel"},
        {AllAttrs & ~WithOperChannel, 4, "Not P2PS PD Request. Missing operating_channel"},
        {(AllAttrs & ~WithListenChannel) | WithPersistentOfSeeker, 4,
         "Not P2PS PD Request. Missing listen_channel"},
        {AllAttrs & ~WithIntended, 6, "Not P2PS PD Request. Missing intended_addr"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Air air;
        air.meet();
        const uint8_t cpt[] = {P2PS_FEATURE_CAPAB_UDP_TRANSPORT, 0};
        // B advertises AdvId with auto accept on, so each refusal here comes from the attribute
        // check and not from the advertisement.
        ASSERT_EQ(
            p2p_asp_add(air.b().p2p, 1, AdvId, "org.example.svc", 1, P2P_WPS_CONFIG_DISPLAY, nullptr, cpt),
            0);
        deliver(air, p2ps_request(air.a().p2p, c.with, c.conncap, P2P_WPS_CONFIG_DISPLAY));
        EXPECT_TRUE(air.b().said(c.line));
        ASSERT_EQ(air.b().sent.size(), 1u);
        Parsed resp(air.b().sent[0]);
        ASSERT_TRUE(resp.ok);
        ASSERT_NE(resp.msg.status, nullptr);
        EXPECT_EQ(*resp.msg.status, 4);
        EXPECT_EQ(resp.msg.wps_config_methods, 0);
        ASSERT_NE(resp.msg.adv_id, nullptr);
        EXPECT_EQ(resp.msg.adv_id[0], AdvId & 0xff);
        EXPECT_TRUE(air.b().p2ps.empty());
        EXPECT_EQ(air.b().p2p->p2ps_prov, nullptr);
    }
}

TEST(P2pPd, P2psRequestToAdvertisementWithoutAutoAcceptIsDeferred) {
    Air air;
    air.meet();
    // The seeker offers only UDP, so of B's two transports UDP is the one the answer carries.
    const uint8_t cpt[] = {P2PS_FEATURE_CAPAB_MAC_TRANSPORT, P2PS_FEATURE_CAPAB_UDP_TRANSPORT, 0};
    ASSERT_EQ(p2p_asp_add(air.b().p2p, 0, AdvId, "org.example.svc", 1, P2P_WPS_CONFIG_DISPLAY, nullptr, cpt),
              0);
    // Auto accept is off, and the session text holds an apostrophe and a newline.
    deliver(air, p2ps_request(air.a().p2p, AllAttrs, 2, P2P_WPS_CONFIG_DISPLAY, "it's\nme"));

    // The user decides: the seeker hears "information unavailable" with its session.
    ASSERT_EQ(air.b().sent.size(), 1u);
    Parsed resp(air.b().sent[0]);
    ASSERT_TRUE(resp.ok);
    ASSERT_NE(resp.msg.status, nullptr);
    EXPECT_EQ(*resp.msg.status, 1);
    EXPECT_EQ(resp.msg.wps_config_methods, P2P_WPS_CONFIG_DISPLAY);
    ASSERT_NE(resp.msg.session_id, nullptr);
    EXPECT_EQ(resp.msg.session_id[0], SessionId);
    EXPECT_EQ(memcmp(resp.msg.session_mac, AddrA, 6), 0);
    ASSERT_NE(resp.msg.feature_cap, nullptr);
    EXPECT_EQ(resp.msg.feature_cap[0], P2PS_FEATURE_CAPAB_UDP_TRANSPORT);
    EXPECT_EQ(resp.msg.conn_cap, nullptr);

    // B's user is asked, with the session text safe for one event line.
    ASSERT_EQ(air.b().p2ps.size(), 1u);
    EXPECT_EQ(air.b().p2ps[0].prov_start, 1);
    EXPECT_EQ(air.b().p2ps[0].conncap, P2PS_SETUP_GROUP_OWNER);
    EXPECT_EQ(air.b().p2ps[0].passwd_id, 1);
    // The reported text has the apostrophe escaped and the newline replaced by an underscore, so
    // it fits on one event line.
    EXPECT_EQ(air.b().p2ps[0].info, "it\\'s_me");
    ASSERT_NE(air.b().p2p->p2ps_prov, nullptr);
    EXPECT_EQ(air.b().p2p->p2ps_prov->status, 1);
    // A P2PS request goes to the P2PS hook, not to the plain pd_request hook.
    EXPECT_TRUE(air.b().requests.empty());
}

TEST(P2pPd, P2psRequestForUnknownAdvertisementIsRefused) {
    Air air;
    air.meet();
    // B has no advertisement at all, so AdvId is unknown to it.
    deliver(air, p2ps_request(air.a().p2p, AllAttrs, 2, P2P_WPS_CONFIG_P2PS));
    EXPECT_TRUE(air.b().said("P2PS PD invalid adv_id=0x1234"));
    ASSERT_EQ(air.b().sent.size(), 1u);
    Parsed resp(air.b().sent[0]);
    ASSERT_TRUE(resp.ok);
    ASSERT_NE(resp.msg.status, nullptr);
    EXPECT_EQ(*resp.msg.status, 2);
    ASSERT_EQ(air.b().p2ps.size(), 1u);
    EXPECT_EQ(air.b().p2ps[0].status, 2);
    // B reports the refusal with status 2 as a finished exchange (prov_start 0), not as a question
    // to its user.
    EXPECT_EQ(air.b().p2ps[0].prov_start, 0);
}

// ---- P2PS between the two modules: A seeks, B advertises ----

p2ps_provision *record(int status, uint16_t method, uint8_t conncap, int seeker) {
    // The extra zero-filled byte leaves an empty info text after the structure. The session
    // belongs to A and the advertisement to B, and UDP is the only transport offered.
    auto *prov = static_cast<p2ps_provision *>(calloc(1, sizeof(p2ps_provision) + 1));
    prov->pd_seeker = seeker;
    prov->status = status;
    prov->adv_id = AdvId;
    prov->session_id = SessionId;
    prov->method = method;
    prov->conncap = conncap;
    memcpy(prov->session_mac, AddrA, 6);
    memcpy(prov->adv_mac, AddrB, 6);
    prov->cpt_priority[0] = P2PS_FEATURE_CAPAB_UDP_TRANSPORT;
    prov->cpt_mask = P2PS_FEATURE_CAPAB_UDP_TRANSPORT;
    return prov;
}

// A's first request to B's advertisement; false when the request could not be sent.
bool seek(Air &air, uint16_t method, int auto_accept) {
    const uint8_t cpt[] = {P2PS_FEATURE_CAPAB_UDP_TRANSPORT, 0};
    // B advertises with the chosen auto accept. An EXPECT here records a failed add but lets the
    // seek go on.
    EXPECT_EQ(p2p_asp_add(air.b().p2p, auto_accept, AdvId, "org.example.svc", 1, 0x1108, nullptr, cpt), 0);
    // A is the seeker (last field 1) and offers both group owner and client, so B's capability
    // answer decides the roles. Status -1 marks a first request, not a follow-on.
    const int res = p2p_prov_disc_request(
        air.a().p2p, AddrB, record(-1, method, P2PS_SETUP_GROUP_OWNER | P2PS_SETUP_CLIENT, 1), 0, 0, 0, 1);
    air.run(0);
    // Reports only whether the request was accepted for sending. The exchange itself has already
    // run through run(0).
    return res == 0;
}

// With auto accept on, one request and one answer finish the provisioning. B owns the group and A
// joins it as client, both with password id 8, and each side drops its provisioning record.
TEST(P2pPd, P2psAutoAcceptedProvisioningCompletesOnBothSides) {
    Air air;
    air.meet();
    ASSERT_TRUE(seek(air, 0, 1)) << "the P2PS request was not sent";
    // The P2PS PIN, offered by B, is asked for; B will own the group.
    Parsed req(air.a().sent.at(0));
    ASSERT_TRUE(req.ok);
    EXPECT_EQ(req.msg.wps_config_methods, P2P_WPS_CONFIG_P2PS);
    ASSERT_EQ(air.b().p2ps.size(), 1u);
    EXPECT_EQ(air.b().p2ps[0].status, 0);
    EXPECT_EQ(air.b().p2ps[0].conncap, P2PS_SETUP_GROUP_OWNER);
    EXPECT_EQ(air.b().p2ps[0].passwd_id, 8);
    Parsed resp(air.b().sent.at(0));
    ASSERT_TRUE(resp.ok);
    ASSERT_NE(resp.msg.group_id, nullptr);
    ASSERT_NE(resp.msg.conn_cap, nullptr);
    EXPECT_EQ(*resp.msg.conn_cap, P2PS_SETUP_GROUP_OWNER);
    // A joins B's group: the capability seen from A.
    ASSERT_EQ(air.a().p2ps.size(), 1u);
    EXPECT_EQ(air.a().p2ps[0].status, 0);
    EXPECT_EQ(air.a().p2ps[0].conncap, P2PS_SETUP_CLIENT);
    EXPECT_EQ(air.a().p2ps[0].passwd_id, 8);
    EXPECT_TRUE(air.a().failures.empty());
    EXPECT_EQ(p2p_get_provisioning_info(air.a().p2p, AddrB), P2P_WPS_CONFIG_P2PS);
    EXPECT_EQ(air.a().p2p->p2ps_prov, nullptr);
    EXPECT_EQ(air.b().p2p->p2ps_prov, nullptr);
}

// With auto accept off, A's request ends on A as a deferred failure with status 4, and B's user is
// asked. The provisioning completes only when B sends its follow-on request.
TEST(P2pPd, P2psDeferredProvisioningEndsWithTheAdvertisersFollowOn) {
    Air air;
    air.meet();
    ASSERT_TRUE(seek(air, P2P_WPS_CONFIG_DISPLAY, 0)) << "the P2PS request was not sent";
    ASSERT_EQ(air.a().failures.size(), 1u);
    EXPECT_EQ(air.a().failures[0].status, 4);
    EXPECT_EQ(air.a().failures[0].adv_id, AdvId);
    EXPECT_EQ(air.a().failures[0].deferred, 1);
    ASSERT_EQ(air.b().p2ps.size(), 1u);
    EXPECT_EQ(air.b().p2ps[0].prov_start, 1);

    // B's user accepts: the follow-on asks A to type the PIN B shows.
    ASSERT_EQ(p2p_prov_disc_request(air.b().p2p, AddrA, record(12, 0, P2PS_SETUP_GROUP_OWNER, 0), 0, 0, 0, 1),
              0);
    air.run(0);
    Parsed follow(air.b().sent.back());
    ASSERT_TRUE(follow.ok);
    ASSERT_NE(follow.msg.status, nullptr);
    EXPECT_EQ(*follow.msg.status, 12);
    EXPECT_EQ(follow.msg.wps_config_methods, P2P_WPS_CONFIG_KEYPAD);
    ASSERT_EQ(air.a().p2ps.size(), 1u);
    EXPECT_EQ(air.a().p2ps[0].status, 0);
    EXPECT_EQ(air.a().p2ps[0].conncap, P2PS_SETUP_CLIENT);
    EXPECT_EQ(air.a().p2ps[0].passwd_id, 5);
    ASSERT_EQ(air.b().p2ps.size(), 2u);
    EXPECT_EQ(air.b().p2ps[1].status, 0);
    EXPECT_EQ(air.b().p2ps[1].conncap, P2PS_SETUP_GROUP_OWNER);
    EXPECT_EQ(air.b().p2ps[1].passwd_id, 1);
    EXPECT_EQ(p2p_get_provisioning_info(air.b().p2p, AddrA), P2P_WPS_CONFIG_KEYPAD);
    EXPECT_EQ(air.a().p2p->p2ps_prov, nullptr);
    EXPECT_EQ(air.b().p2p->p2ps_prov, nullptr);
}

// B's follow-on carries refusal status 11. A does not answer it: A's only frame is its first
// request. B completes on the acknowledgment of its own follow-on, so both sides report status 11
// and drop their records.
TEST(P2pPd, P2psRefusalInTheFollowOnEndsAtItsAck) {
    Air air;
    air.meet();
    ASSERT_TRUE(seek(air, P2P_WPS_CONFIG_DISPLAY, 0)) << "the P2PS request was not sent";
    ASSERT_EQ(p2p_prov_disc_request(air.b().p2p, AddrA, record(11, 0, 0, 0), 0, 0, 0, 1), 0);
    air.run(1000);
    // No answer is expected: both sides end with the refusal.
    EXPECT_EQ(air.a().sent.size(), 1u);
    EXPECT_TRUE(air.b().said("P2PS PD completion on Follow-on PD Request ACK"));
    ASSERT_EQ(air.a().p2ps.size(), 1u);
    EXPECT_EQ(air.a().p2ps[0].status, 11);
    ASSERT_EQ(air.b().p2ps.size(), 2u);
    EXPECT_EQ(air.b().p2ps[1].status, 11);
    EXPECT_EQ(air.b().sent.size(), 2u);
    EXPECT_EQ(air.a().p2p->p2ps_prov, nullptr);
    EXPECT_EQ(air.b().p2p->p2ps_prov, nullptr);
}

// Selects the attributes p2ps_response writes. RespAll (0xfff) is the OR of the first twelve
// flags. The listen channel, persistent group and other session flags lie outside it and only
// spoil an answer.
enum : unsigned int {
    RespStatus = 0x001,
    RespAdvId = 0x002,
    RespCapability = 0x004,
    RespDeviceInfo = 0x008,
    RespSession = 0x010,
    RespFeatureCap = 0x020,
    RespConnCap = 0x040,
    RespChannelList = 0x080,
    RespConfigTimeout = 0x100,
    RespGroupId = 0x200,
    RespIntended = 0x400,
    RespOperChannel = 0x800,
    RespAll = 0xfff,
    RespListenChannel = 0x1000,
    RespPersistent = 0x2000,
    RespOtherSession = 0x4000,
};

// B's answer to A's P2PS request as a test peer would build it.
std::vector<uint8_t> p2ps_response(p2p_module *b, uint8_t token, unsigned int with, uint8_t status,
                                   uint8_t conncap) {
    const p2p_channels chans = p2p_test_social_channels();
    wpa_buf *attrs = wpa_buf_alloc(1000);
    if (with & RespStatus) p2p_buf_add_status(attrs, status);
    if (with & RespCapability) p2p_buf_add_capability(attrs, 0x25, 0x22);
    if (with & RespDeviceInfo) p2p_buf_add_device_info(attrs, b, -1);
    if (with & RespGroupId)
        p2p_buf_add_group_id(attrs, AddrB, reinterpret_cast<const uint8_t *>("DIRECT-xy"), 9);
    if (with & RespIntended) p2p_buf_add_intended_addr(attrs, AddrB);
    if (with & RespOperChannel) p2p_buf_add_operating_channel(attrs, "XX\x04", 81, 6);
    if (with & RespChannelList) p2p_buf_add_channel_list(attrs, "XX\x04", &chans);
    if (with & RespConnCap) p2p_buf_add_connection_capability(attrs, conncap);
    // RespOtherSession names a session one above the one A asked for.
    const uint32_t adv_id = AdvId, ses_id = (with & RespOtherSession) ? SessionId + 1 : SessionId;
    if (with & RespAdvId) p2p_buf_add_advertisement_id(attrs, &adv_id, AddrB);
    if (with & RespConfigTimeout) p2p_buf_add_config_timeout(attrs, 100, 20);
    if (with & RespListenChannel) p2p_buf_add_listen_channel(attrs, "XX\x04", 81, 6);
    if (with & RespSession) p2p_buf_add_session_id(attrs, &ses_id, AddrA);
    const uint8_t fcap[2] = {P2PS_FEATURE_CAPAB_UDP_TRANSPORT, 0};
    if (with & RespFeatureCap) p2p_buf_add_feature_capability(attrs, 2, fcap);
    if (with & RespPersistent)
        p2p_buf_add_persistent_group_info(attrs, AddrB, reinterpret_cast<const uint8_t *>("DIRECT-pq"), 9);
    wpa_buf *frame = wpa_buf_alloc(1200);
    p2p_buf_add_pub_action_hdr(frame, P2P_PROV_DISC_RESP, token);
    p2p_buf_add_p2p_elements(frame, wpa_buf_head(attrs), wpa_buf_len(attrs));
    static const uint8_t wps_hdr[] = {221, 10, 0x00, 0x50, 0xf2, 0x04};
    wpa_buf_put_data(frame, wps_hdr, sizeof(wps_hdr));
    wpa_buf_put_be16(frame, ATTR_CONFIG_METHODS);
    wpa_buf_put_be16(frame, 2);
    wpa_buf_put_be16(frame, P2P_WPS_CONFIG_P2PS);
    std::vector<uint8_t> out(wpa_buf_head(frame), wpa_buf_head(frame) + wpa_buf_len(frame));
    wpa_buf_free(attrs);
    wpa_buf_free(frame);
    return out;
}

// A P2PS request nobody answers fails with its advertisement and its session text.
TEST(P2pPd, UnansweredP2psRequestFailsWithItsAdvertisementAndSession) {
    Air air;
    air.meet();
    // B hears nothing, so A's request is never answered and runs out its retries.
    air.b().hears = false;
    const char info[] = "session of a";
    p2ps_provision *base = record(-1, P2P_WPS_CONFIG_P2PS, P2PS_SETUP_CLIENT, 1);
    // realloc keeps the fields record() set and adds room for the text with its terminator. From
    // here on only prov is used, since base may no longer point at the memory.
    auto *prov = static_cast<p2ps_provision *>(realloc(base, sizeof(p2ps_provision) + sizeof(info)));
    memcpy(prov->info, info, sizeof(info));
    ASSERT_EQ(p2p_prov_disc_request(air.a().p2p, AddrB, prov, 0, 0, 0, 1), 0)
        << "the P2PS request was not sent";
    air.run(60000);
    ASSERT_EQ(air.a().failures.size(), 1u);
    const PdFailure &f = air.a().failures[0];
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.adv_id, AdvId);
    EXPECT_STREQ(f.session_kind, "text");
    // The failure carries the advertisement and the session text that the request held.
    EXPECT_EQ(f.session, info);
    EXPECT_EQ(air.a().p2p->p2ps_prov, nullptr);
}

// A's real request goes unanswered because B hears nothing. The test then hands A made-up answers
// with A's current dialog token. A malformed answer is logged and dropped with no report, and the
// request stays pending with its P2PS record, so the well-formed answer that follows still
// completes it with A as client.
TEST(P2pPd, MalformedP2psResponseIsDroppedAndTheRequestStays) {
    const struct Case {
        unsigned int with;
        uint8_t status;
        uint8_t conncap;
        const char *line;
    } cases[] = {
        {RespAll & ~RespStatus, 0, 4, "P2PS PD Response missing status"},
        {RespAll & ~RespAdvId, 0, 4, "P2PS PD Response missing adv_id"},
        {RespAll & ~RespCapability, 0, 4, "P2PS PD Response missing capability"},
        {RespAll & ~RespDeviceInfo, 0, 4, "P2PS PD Response missing p2p_device_info"},
        {RespAll & ~RespSession, 0, 4, "P2PS PD Response missing session_id"},
        {RespAll & ~RespFeatureCap, 0, 4, "P2PS PD Response missing feature_cap"},
        {RespAll | RespOtherSession, 0, 4, "Ignore PD Response with unexpected Session ID"},
        {RespAll | RespListenChannel, 0, 4, "Ignore malformed PD Response - unexpected Listen Channel"},
        {RespAll | RespPersistent, 2, 4,
         "Ignore malformed PD Response - persistent group is present, but the status isn't success"},
        {RespAll & ~RespConnCap, 0, 4,
         "Ignore malformed PD Response - either conn_cap or persistent group should be present"},
        {RespAll & ~RespChannelList, 0, 2, "P2PS PD Response missing channel_list"},
        {RespAll & ~RespConfigTimeout, 0, 2, "P2PS PD Response missing config_timeout"},
        {RespAll & ~RespGroupId, 0, 4, "P2PS PD Response missing group_id"},
        {RespAll & ~RespIntended, 0, 4, "P2PS PD Response missing intended_addr"},
        {RespAll & ~RespOperChannel, 0, 4, "P2PS PD Response missing operating_channel"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Air air;
        air.meet();
        air.b().hears = false;
        ASSERT_TRUE(seek(air, 0, 1)) << "the P2PS request was not sent";
        // Read after the seek, so it is the token of the request A has just sent.
        const uint8_t token = air.a().peer(AddrB)->dialog_token;
        const std::vector<uint8_t> bad = p2ps_response(air.b().p2p, token, c.with, c.status, c.conncap);
        // The made-up answer enters A directly, with no run, so the checks see only its own
        // effect.
        p2p_rx_action(air.a().p2p, AddrA, AddrB, AddrB, bad[0], bad.data() + 1, bad.size() - 1, 2437);
        EXPECT_TRUE(air.a().said(c.line));
        EXPECT_TRUE(air.a().p2ps.empty());
        EXPECT_TRUE(air.a().failures.empty());
        EXPECT_NE(air.a().p2p->p2ps_prov, nullptr);
        EXPECT_EQ(air.a().peer(AddrB)->req_config_methods, P2P_WPS_CONFIG_P2PS);
        // The well-formed answer still completes the request.
        const std::vector<uint8_t> good = p2ps_response(air.b().p2p, token, RespAll, 0, 4);
        p2p_rx_action(air.a().p2p, AddrA, AddrB, AddrB, good[0], good.data() + 1, good.size() - 1, 2437);
        ASSERT_EQ(air.a().p2ps.size(), 1u);
        EXPECT_EQ(air.a().p2ps[0].status, 0);
        EXPECT_EQ(air.a().p2ps[0].conncap, P2PS_SETUP_CLIENT);
    }
}

} // namespace
