// An EAP server session as the access point's 802.1X port drives it: the port enables
// it, hands it the station's responses, takes its requests and counts retransWhile down
// once per second of a fake clock. The owner's callbacks answer the user lookup from a
// table and record the log texts; event lines are recorded too.
#pragma once

#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/eap/eap_server_i.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

struct EapServerHarness : ::testing::Test {
    // The message callback gets no pointer to the fixture, so its texts reach the current test's
    // events through this static pointer. It is set in SetUp and reset to null in TearDown, so
    // texts sent outside a test are dropped.
    static inline std::vector<std::string> *events_sink;

    eap_server_session *sm = nullptr;
    eap_server_callbacks cb{};
    eap_server_config conf{};
    std::vector<std::string> logs;
    std::vector<std::string> events;
    // identity -> the user entry's methods and password
    struct User {
        std::vector<eap_method_type> methods;
        std::string password;
    };
    std::map<std::string, User> users;
    int user_lookups = 0;
    std::string req_id_text = "hello";
    uint8_t peer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::vector<std::vector<uint8_t>> sent; // requests the port took, in order

    static void on_msg(void *, int, wpa_msg_type, const char *txt, size_t len) {
        if (events_sink != nullptr) events_sink->emplace_back(txt, len);
    }
    // Counts every lookup; an identity with no table entry gives -1. At most EAP_USER_MAX_METHODS
    // methods are copied. A non-empty password is handed over as a fresh heap copy that the
    // harness keeps no pointer to. An empty one leaves the password fields as they were.
    static int get_user(void *ctx, const uint8_t *identity, size_t len, int, eap_user *user) {
        auto *self = static_cast<EapServerHarness *>(ctx);
        self->user_lookups++;
        auto it = self->users.find(std::string(reinterpret_cast<const char *>(identity), len));
        if (it == self->users.end()) return -1;
        for (size_t i = 0; i < it->second.methods.size() && i < EAP_USER_MAX_METHODS; i++)
            user->methods[i] = it->second.methods[i];
        if (!it->second.password.empty()) {
            user->password = static_cast<uint8_t *>(malloc(it->second.password.size()));
            memcpy(user->password, it->second.password.data(), it->second.password.size());
            user->password_len = it->second.password.size();
        }
        return 0;
    }
    // Returns a pointer into req_id_text, with a length that excludes the terminator, so the
    // string must not change while the session uses it.
    static const char *req_id_text_cb(void *ctx, size_t *len) {
        auto *self = static_cast<EapServerHarness *>(ctx);
        *len = self->req_id_text.size();
        return self->req_id_text.c_str();
    }
    static void on_log(void *ctx, const char *msg) {
        static_cast<EapServerHarness *>(ctx)->logs.emplace_back(msg);
    }

    void SetUp() override {
        sm = nullptr;
        cb = {};
        conf = {};
        logs.clear();
        events.clear();
        users.clear();
        user_lookups = 0;
        sent.clear();
        closing_taken = false;
        // The method registry is process-wide. Emptying it here keeps one test's registrations
        // from making another test's registrations fail as duplicates.
        eap_server_methods_release_all();
        events_sink = &events;
        wpa_msg_register_cb(on_msg);
        cb.get_eap_user = get_user;
        cb.get_eap_req_id_text = req_id_text_cb;
        cb.log_msg = on_log;
        conf.eap_server = 1;
        // peer_addr points at this fixture's array, so the address in event texts is
        // 02:11:22:33:44:55.
        conf.peer_addr = peer;
    }
    void TearDown() override {
        eap_server_session_destroy(sm);
        sm = nullptr;
        eap_server_methods_release_all();
        wpa_msg_register_cb(nullptr);
        events_sink = nullptr;
    }

    eap_eapol_interface &eif() { return *eap_server_interface(sm); }

    // Runs the machine and takes a new request, as the port's backend does.
    void run() {
        // A fresh request is taken when eapReq is set, and eapReq is then cleared, as a backend
        // that sent the request would. When eapReq is not set but the session has ended in success
        // or failure, the closing packet in eapReqData is taken once. eapSuccess or eapFail stays
        // set, so closing_taken stops later runs from taking that packet again.
        eap_server_step(sm);
        if (eif().eapReq && eif().eapReqData != nullptr) {
            const wpa_buf *r = eif().eapReqData;
            sent.emplace_back(wpa_buf_head(r), wpa_buf_head(r) + wpa_buf_len(r));
            eif().eapReq = false;
        } else if ((eif().eapSuccess || eif().eapFail) && eif().eapReqData != nullptr && !closing_taken) {
            const wpa_buf *r = eif().eapReqData;
            sent.emplace_back(wpa_buf_head(r), wpa_buf_head(r) + wpa_buf_len(r));
            closing_taken = true;
        }
    }
    bool closing_taken = false;
    void start() {
        // The session is made only if none exists, so a test may create it itself after changing
        // conf. conf and cb must be final before the first start.
        if (sm == nullptr) sm = eap_server_session_create(this, &cb, &conf);
        ASSERT_NE(sm, nullptr);
        eif().portEnabled = true;
        eif().eapRestart = true;
        run();
    }
    // One response from the station.
    void respond(const std::vector<uint8_t> &pkt) {
        // The response lives for one step only: it is freed and the pointer reset, so a later run
        // sees none.
        eif().eapRespData = wpa_buf_alloc_copy(pkt.data(), pkt.size());
        eif().eapResp = true;
        run();
        wpa_buf_free(eif().eapRespData);
        eif().eapRespData = nullptr;
    }
    // One second of the port timer.
    void tick() {
        // Counts down to zero and stops there.
        if (eif().retransWhile > 0) eif().retransWhile--;
        run();
    }
    std::vector<uint8_t> last() const { return sent.empty() ? std::vector<uint8_t>{} : sent.back(); }
    uint8_t last_id() const { return sent.empty() ? 0 : sent.back()[1]; }
    // The length field covers header, type and payload: identity(3, "bob") gives {2, 3, 0, 8, 1,
    // 'b', 'o', 'b'}.
    static std::vector<uint8_t> response(uint8_t id, uint8_t type, const std::vector<uint8_t> &payload = {}) {
        const size_t len = 5 + payload.size();
        std::vector<uint8_t> p = {2, id, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), type};
        p.insert(p.end(), payload.begin(), payload.end());
        return p;
    }
    static std::vector<uint8_t> identity(uint8_t id, const std::string &name) {
        return response(id, 1, std::vector<uint8_t>(name.begin(), name.end()));
    }
    bool has_log(const std::string &text) const {
        for (const std::string &l : logs)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    bool has_event(const std::string &text) const {
        for (const std::string &e : events)
            if (e.find(text) != std::string::npos) return true;
        return false;
    }
};
