// An 802.1X port of the access point with its owner's callbacks recorded: the EAPOL
// frames it sends, the authorisation changes, the finished reports, the events and the
// log texts. The station side is written here from the EAPOL and EAP frame formats
// (header bytes built by hand), so the port is not checked against itself. Time is the
// event loop's, moved by the tests.
#pragma once

#include "wireless/ap/eapol_auth_frame.h"
#include "wireless/ap/eapol_auth_sm.h"
#include "wireless/core/eloop.h"
#include "wireless/eap/eap_server_i.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using Frame = std::vector<uint8_t>;

struct Dot1xPort : ::testing::Test {
    eapol_auth_config conf{};
    eapol_auth_callbacks cb{};
    eapol_auth_context *ctx = nullptr;
    eapol_auth_port *port = nullptr;
    const uint8_t sta_addr[6] = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};
    int sta_token = 7; // the owner's station handle handed back in callbacks

    std::vector<Frame> sent;       // EAP packets sent to the station
    std::vector<Frame> key_frames; // EAPOL-Key bodies sent to the station
    std::vector<int> authorized;
    std::vector<int> finished;
    std::vector<int> eapol_events;
    std::vector<std::string> logs;
    int aborts = 0;
    int aborts_on_timeout = 0;
    int tx_keys = 0;
    bool alive = true;
    // identity -> methods of the user entry (with the password, when any)
    std::map<std::string, std::pair<std::vector<eap_method_type>, std::string>> users;

    static Dot1xPort *self(void *ctx) { return static_cast<Dot1xPort *>(ctx); }
    static void on_send(void *ctx, void *sta, uint8_t type, const uint8_t *data, size_t len) {
        EXPECT_EQ(sta, &self(ctx)->sta_token);
        if (type == EAPOL_TYPE_KEY) {
            self(ctx)->key_frames.emplace_back(data, data + len);
            return;
        }
        EXPECT_EQ(type, EAPOL_TYPE_EAP_PACKET);
        self(ctx)->sent.emplace_back(data, data + len);
    }
    static void on_finished(void *ctx, void *, int success, int, int) {
        self(ctx)->finished.push_back(success);
    }
    static int on_user(void *ctx, const uint8_t *id, size_t len, int, eap_user *user) {
        auto it = self(ctx)->users.find(std::string(reinterpret_cast<const char *>(id), len));
        if (it == self(ctx)->users.end()) return -1;
        for (size_t i = 0; i < it->second.first.size() && i < EAP_USER_MAX_METHODS; i++)
            user->methods[i] = it->second.first[i];
        const std::string &pw = it->second.second;
        if (!pw.empty()) {
            user->password = static_cast<uint8_t *>(malloc(pw.size()));
            memcpy(user->password, pw.data(), pw.size());
            user->password_len = pw.size();
        }
        return 0;
    }
    static int on_alive(void *ctx, const uint8_t *) { return self(ctx)->alive ? 1 : 0; }
    static void on_log(void *ctx, const uint8_t *, int, const char *txt) {
        self(ctx)->logs.emplace_back(txt);
    }
    static void on_authorized(void *ctx, void *, int a) { self(ctx)->authorized.push_back(a); }
    // The owner disconnects a station whose EAP server timed out, seen at this call.
    static void on_abort(void *ctx, void *) {
        self(ctx)->aborts++;
        if (self(ctx)->port != nullptr && eapol_auth_port_eap_timed_out(self(ctx)->port))
            self(ctx)->aborts_on_timeout++;
    }
    static void on_tx_key(void *ctx, void *) { self(ctx)->tx_keys++; }
    static void on_event(void *ctx, void *, int type) { self(ctx)->eapol_events.push_back(type); }

    void SetUp() override {
        eloop_init();
        eap_server_methods_release_all();
        conf.eap_server = 1;
        conf.ctx = this;
        cb.eapol_send = on_send;
        cb.finished = on_finished;
        cb.get_eap_user = on_user;
        cb.sta_entry_alive = on_alive;
        cb.logger = on_log;
        cb.set_port_authorized = on_authorized;
        cb.abort_auth = on_abort;
        cb.tx_key = on_tx_key;
        cb.eapol_event = on_event;
    }
    void TearDown() override {
        eapol_auth_port_free(port);
        port = nullptr;
        eapol_auth_deinit(ctx);
        ctx = nullptr;
        eap_server_methods_release_all();
        eloop_destroy();
    }

    // Creates the station's port and enables it, as a new station gets it.
    void associate(unsigned flags = 0, const wpa_buf *wps_ie = nullptr) {
        if (ctx == nullptr) ctx = eapol_auth_init(&conf, &cb);
        ASSERT_NE(ctx, nullptr);
        port = eapol_auth_port_create(ctx, sta_addr, flags, wps_ie, nullptr, &sta_token);
        ASSERT_NE(port, nullptr);
        eapol_auth_port_set_enabled(port, true);
        eloop_run_due(0, 0);
    }
    // One EAPOL frame from the station; the scheduled run follows at once.
    eapol_rx_result rx(const Frame &f) {
        eapol_rx_result r = eapol_auth_port_rx(port, f.data(), f.size());
        eloop_run_due(0, 0);
        return r;
    }
    void seconds(int n) {
        for (int i = 0; i < n; i++)
            eloop_run_due(1, 0);
    }

    static Frame eapol(uint8_t type, const Frame &body = {}, uint8_t version = 2) {
        Frame f = {version, type, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }
    static Frame eap_response(uint8_t id, uint8_t type, const Frame &payload = {}) {
        const size_t len = 5 + payload.size();
        Frame p = {EAP_CODE_RESPONSE, id, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), type};
        p.insert(p.end(), payload.begin(), payload.end());
        return p;
    }
    static Frame identity(uint8_t id, const std::string &name) {
        return eapol(EAPOL_TYPE_EAP_PACKET, eap_response(id, 1, Frame(name.begin(), name.end())));
    }
    const Frame &last() const { return sent.back(); }
    uint8_t last_id() const { return sent.back()[1]; }
    bool has_log(const std::string &text) const {
        for (const std::string &l : logs)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};
