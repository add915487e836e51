// A station's EAP peer with the WSC method and an access point's EAP server with the
// Identity and WSC methods, connected in memory: every request of the server reaches
// the peer and every response the server, unless a test loses it on the way. Time is a
// fake clock of whole seconds that counts the server's retransWhile and the peer's
// idleWhile down, as the 802.1X ports do.
#pragma once

#include "eap_server_harness.h"
#include "wsc_fake_run.h"

#include "wireless/core/config.h"
#include "wireless/eap/eap.h"
#include "wireless/eap/eap_i.h"
#include "wireless/eap/eap_methods.h"
#include "wireless/eap/eap_wsc_common.h"

#include <deque>
#include <functional>

struct WscExchange : EapServerHarness {
    // The station's side.
    wpa_config *wconf = nullptr;
    wpa_network *net = nullptr;
    eap_peer_sm *peer_sm = nullptr;
    bool vars[10] = {};
    unsigned int idleWhile = 0;
    wpa_buf *peer_req = nullptr;
    FakeWps station_wps, ap_wps;
    std::vector<std::vector<uint8_t>> peer_sent; // responses of the station, in order
    std::deque<std::vector<uint8_t>> to_peer, to_server;
    // Frames for which this returns true are lost (to_peer: a request, else a response).
    std::function<bool(const std::vector<uint8_t> &, bool to_peer)> lose;
    int lost = 0;

    static eap_peer_config *h_config(void *ctx) { return static_cast<WscExchange *>(ctx)->net; }
    static bool h_get_bool(void *ctx, eapol_bool_var v) { return static_cast<WscExchange *>(ctx)->vars[v]; }
    static void h_set_bool(void *ctx, eapol_bool_var v, bool b) {
        static_cast<WscExchange *>(ctx)->vars[v] = b;
    }
    static unsigned int h_get_int(void *ctx, eapol_int_var) {
        return static_cast<WscExchange *>(ctx)->idleWhile;
    }
    static void h_set_int(void *ctx, eapol_int_var, unsigned int v) {
        static_cast<WscExchange *>(ctx)->idleWhile = v;
    }
    static wpa_buf *h_req(void *ctx) { return static_cast<WscExchange *>(ctx)->peer_req; }
    static inline const eap_peer_host_ops host_ops = {h_config, h_get_bool, h_set_bool, h_get_int, h_set_int,
                                                      h_req,    nullptr,    nullptr,    nullptr,   nullptr,
                                                      nullptr,  nullptr,    nullptr};

    void SetUp() override {
        EapServerHarness::SetUp();
        peer_sm = nullptr;
        peer_req = nullptr;
        memset(vars, 0, sizeof(vars));
        idleWhile = 0;
        station_wps = FakeWps{};
        ap_wps = FakeWps{};
        peer_sent.clear();
        to_peer.clear();
        to_server.clear();
        queued = 0;
        lose = nullptr;
        lost = 0;
        FakeRunLog::finished.clear();
        FakeRunLog::created = 0;
        eap_wsc_bind_run(&fake_run_ops);
        ASSERT_EQ(eap_server_register_methods(), 0);
        eap_peer_methods_unregister_all();
        ASSERT_EQ(eap_peer_register_methods(), 0);
        wconf = wpa_config_alloc_empty("/var/wifi", nullptr);
        net = wpa_config_add_network(wconf);
        wpa_config_set_network_defaults(net);
        set("identity", "\"WFA-SimpleConfig-Enrollee-1-0\"");
        set("phase1", "\"pin=12345670\"");
        set("fragment_size", "1400");
        users["WFA-SimpleConfig-Enrollee-1-0"] = {{{EAP_VENDOR_WFA, EAP_VENDOR_TYPE_WSC}}, ""};
        users["WFA-SimpleConfig-Registrar-1-0"] = {{{EAP_VENDOR_WFA, EAP_VENDOR_TYPE_WSC}}, "87654321"};
        conf.wps = &ap_wps;
        conf.fragment_size = 1400;
    }
    void TearDown() override {
        eap_peer_sm_destroy(peer_sm);
        peer_sm = nullptr;
        wpa_buf_free(peer_req);
        peer_req = nullptr;
        wpa_config_free(wconf);
        wconf = nullptr;
        eap_peer_methods_unregister_all();
        eap_wsc_bind_run(nullptr);
        EapServerHarness::TearDown();
    }
    void set(const char *field, const char *value) {
        ASSERT_GE(wpa_config_set_network_field(net, field, value, 0), 0) << field << "=" << value;
    }
    void create_peer(void *wps) {
        eap_peer_tls_config tc{};
        tc.wps = wps;
        peer_sm = eap_peer_sm_create(this, &host_ops, nullptr, &tc);
        ASSERT_NE(peer_sm, nullptr);
        vars[EAPOL_portEnabled] = true;
        vars[EAPOL_eapRestart] = true;
        eap_peer_run(peer_sm);
    }

    // Takes whatever the server has newly sent into the air.
    void collect_server() {
        while (queued < sent.size())
            to_peer.push_back(sent[queued++]);
    }
    size_t queued = 0;

    void deliver_to_peer(const std::vector<uint8_t> &pkt) {
        wpa_buf_free(peer_req);
        peer_req = wpa_buf_alloc_copy(pkt.data(), pkt.size());
        vars[EAPOL_eapReq] = true;
        eap_peer_run(peer_sm);
        if (vars[EAPOL_eapResp]) {
            vars[EAPOL_eapResp] = false;
            wpa_buf *resp = eap_peer_take_response(peer_sm);
            if (resp != nullptr) {
                std::vector<uint8_t> r(wpa_buf_head(resp), wpa_buf_head(resp) + wpa_buf_len(resp));
                wpa_buf_free(resp);
                peer_sent.push_back(r);
                to_server.push_back(r);
            }
        }
    }
    // Passes frames until neither side has anything to send.
    void settle() {
        collect_server();
        for (int guard = 0; guard < 10000 && (!to_peer.empty() || !to_server.empty()); guard++) {
            if (!to_peer.empty()) {
                std::vector<uint8_t> p = to_peer.front();
                to_peer.pop_front();
                if (lose && lose(p, true))
                    lost++;
                else
                    deliver_to_peer(p);
            }
            if (!to_server.empty()) {
                std::vector<uint8_t> p = to_server.front();
                to_server.pop_front();
                if (lose && lose(p, false))
                    lost++;
                else
                    respond(p);
                collect_server();
            }
        }
    }
    // One second passes on both sides.
    void second() {
        if (eif().retransWhile > 0) eif().retransWhile--;
        run();
        if (idleWhile > 0) idleWhile--;
        eap_peer_run(peer_sm);
        settle();
    }
    void begin(void *station_ctx) {
        create_peer(station_ctx);
        start();
        settle();
    }
    // Runs the clock until both sides have ended or the limit passes; the seconds taken.
    int run_out(int limit = 300) {
        int s = 0;
        while (s < limit && !(peer_done() && server_done())) {
            second();
            s++;
        }
        return s;
    }
    bool peer_done() const { return peer_sm->state == EAP_SUCCESS || peer_sm->state == EAP_FAILURE; }
    bool server_done() const {
        return sm->state == EAP_SRV_SUCCESS || sm->state == EAP_SRV_FAILURE ||
               sm->state == EAP_SRV_TIMEOUT_FAILURE;
    }
    std::string peer_status() {
        char buf[1024];
        int n = eap_peer_status_text(peer_sm, buf, sizeof(buf), 1);
        return std::string(buf, static_cast<size_t>(n));
    }
    // The WSC payload (op code, flags, ...) of an EAP message, empty when it is none.
    static std::vector<uint8_t> wsc(const std::vector<uint8_t> &m) {
        if (m.size() < 14 || m[4] != 254 || m[7] != 0x2a) return {};
        return std::vector<uint8_t>(m.begin() + 12, m.end());
    }
    // Ends both sessions so that their runs are destroyed and can be looked at.
    void close_both() {
        eap_peer_sm_destroy(peer_sm);
        peer_sm = nullptr;
        eap_server_session_destroy(sm);
        sm = nullptr;
    }
    const FakeRun *finished(int registrar) const {
        for (const FakeRun &r : FakeRunLog::finished)
            if (r.conf.registrar == registrar) return &r;
        return nullptr;
    }
};
