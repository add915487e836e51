// A scripted WPS run bound to the EAP-WSC methods in place of the real one. Both sides
// play the registration exchange M1 .. M8, WSC_Done and the registrar's closing WSC_ACK
// with messages of chosen sizes whose bytes tell which message they are; a side checks
// every message it receives byte for byte, so a lost, doubled or badly reassembled
// fragment fails the run. A registrar that received WSC_Done is done, an enrollee once it
// got the WSC_ACK (the access point as enrollee) or sent WSC_Done (a station, which
// then has nothing more to send).
#pragma once

#include "wireless/core/wpabuf.h"
#include "wireless/core/wps_credential.h"
#include "wireless/eap/eap_wsc_run.h"

#include <cstring>
#include <string>
#include <vector>

// The WPS context a side hands to its method.
struct FakeWps {
    bool has_registrar = true;
    std::vector<std::string> wildcard_pins;
    int network_key_clears = 0;
    // Sizes of M1 .. M8 (index 1 .. 8), of WSC_Done (9) and WSC_ACK (10).
    size_t sizes[11] = {0, 400, 450, 200, 300, 150, 150, 300, 1500, 100, 60};
    // The enrollee rejects this message (1 .. 9) and answers WSC_NACK instead; 0: never.
    int nack_at = 0;
};

struct FakeRun {
    FakeWps *wps;
    eap_wsc_run_config conf; // as given (pointers not kept)
    std::string pin;
    bool has_pkhash;
    uint8_t pkhash[20];
    bool has_new_settings;
    wps_credential_record new_settings;
    std::vector<uint8_t> assoc_wps_ie;
    int next = 1;        // the next message of the exchange
    bool nack = false;   // a WSC_NACK is to be sent
    bool failed = false; // a message did not match
    std::vector<int> received;

    bool ours(int n) const { return conf.registrar ? n % 2 == 0 : n % 2 == 1; }
    static wsc_op_code op_of(int n) { return n == 9 ? WSC_Done : n == 10 ? WSC_ACK : WSC_MSG; }
    int last() const { return conf.registrar ? 9 : 10; }
    std::vector<uint8_t> make(int n) const;
};

// Message n of the exchange as the context's sizes make it.
inline std::vector<uint8_t> fake_message(const FakeWps &wps, int n) {
    std::vector<uint8_t> m(wps.sizes[n]);
    for (size_t i = 0; i < m.size(); i++)
        m[i] = static_cast<uint8_t>(n * 37 + i * 7 + (i >> 8));
    return m;
}

inline std::vector<uint8_t> FakeRun::make(int n) const {
    return fake_message(*wps, n);
}

struct FakeRunLog {
    static inline std::vector<FakeRun> finished; // copies of destroyed runs
    static inline int created = 0;
};

inline eap_wsc_run *fake_create(const eap_wsc_run_config *conf) {
    auto *run = new FakeRun{};
    run->wps = static_cast<FakeWps *>(conf->wps);
    run->conf = *conf;
    if (conf->pin != nullptr) run->pin.assign(reinterpret_cast<const char *>(conf->pin), conf->pin_len);
    run->has_pkhash = conf->peer_pubkey_hash != nullptr;
    if (run->has_pkhash) memcpy(run->pkhash, conf->peer_pubkey_hash, 20);
    run->has_new_settings = conf->new_ap_settings != nullptr;
    if (run->has_new_settings) run->new_settings = *conf->new_ap_settings;
    if (conf->assoc_wps_ie != nullptr)
        run->assoc_wps_ie.assign(wpa_buf_head(conf->assoc_wps_ie),
                                 wpa_buf_head(conf->assoc_wps_ie) + wpa_buf_len(conf->assoc_wps_ie));
    FakeRunLog::created++;
    return reinterpret_cast<eap_wsc_run *>(run);
}

inline void fake_destroy(eap_wsc_run *r) {
    auto *run = reinterpret_cast<FakeRun *>(r);
    FakeRunLog::finished.push_back(*run);
    delete run;
}

inline wps_process_res fake_handle(eap_wsc_run *r, wsc_op_code op, const wpa_buf *msg) {
    auto *run = reinterpret_cast<FakeRun *>(r);
    if (op == WSC_NACK) {
        run->received.push_back(-1);
        return WPS_FAILURE;
    }
    const int n = run->next;
    if (n > run->last() || run->ours(n) || op != FakeRun::op_of(n) ||
        std::vector<uint8_t>(wpa_buf_head(msg), wpa_buf_head(msg) + wpa_buf_len(msg)) != run->make(n)) {
        run->failed = true;
        return WPS_FAILURE;
    }
    run->received.push_back(n);
    run->next++;
    if (!run->conf.registrar && run->wps->nack_at == n) {
        run->nack = true;
        return WPS_FAILURE;
    }
    return run->next > run->last() ? WPS_DONE : WPS_CONTINUE;
}

inline wpa_buf *fake_next(eap_wsc_run *r, wsc_op_code *op) {
    auto *run = reinterpret_cast<FakeRun *>(r);
    if (run->nack) {
        run->nack = false;
        run->next = 100;
        *op = WSC_NACK;
        static const uint8_t nack[] = {0x10, 0x4a, 0, 1, 0x10, 0x22, 0, 1, 0x0e};
        return wpa_buf_alloc_copy(nack, sizeof(nack));
    }
    if (run->next > 10 || !run->ours(run->next)) return nullptr;
    const std::vector<uint8_t> m = run->make(run->next);
    *op = FakeRun::op_of(run->next);
    run->next++;
    return wpa_buf_alloc_copy(m.data(), m.size());
}

inline bool fake_has_registrar(void *wps) {
    return static_cast<FakeWps *>(wps)->has_registrar;
}

inline int fake_add_pin(void *wps, const uint8_t *pin, size_t len) {
    static_cast<FakeWps *>(wps)->wildcard_pins.emplace_back(reinterpret_cast<const char *>(pin), len);
    return 0;
}

inline void fake_clear_key(void *wps) {
    static_cast<FakeWps *>(wps)->network_key_clears++;
}

inline const eap_wsc_run_ops fake_run_ops = {fake_create,        fake_destroy, fake_handle,   fake_next,
                                             fake_has_registrar, fake_add_pin, fake_clear_key};
