// Binds the WPS registration run to the EAP-WSC methods: the methods see the run only
// through the operations of eap_wsc_run.h, which here map one to one onto the run and
// the context's registrar.

#include "wireless/wps/wps_eap_binding.h"

#include "wireless/core/wpabuf.h"
#include "wireless/eap/eap_wsc_run.h"
#include "wireless/wps/wps.h"
#include "wireless/wps/wps_registrar.h"
#include "wireless/wps/wps_session.h"

#include <cstdlib>
#include <cstring>

namespace {

wps_session *session(eap_wsc_run *run) {
    return reinterpret_cast<wps_session *>(run);
}

// The P2P device address in a station's association P2P attributes (one-byte id, two-byte
// little-endian length): the Device Info attribute's, else the Device ID attribute's.
// False when neither is there whole.
bool p2p_device_addr(const wpa_buf *attrs, uint8_t *addr) {
    constexpr uint8_t DeviceId = 3, DeviceInfo = 13;
    if (attrs == nullptr) return false;
    const uint8_t *pos = wpa_buf_head(attrs), *end = pos + wpa_buf_len(attrs);
    const uint8_t *from_id = nullptr;
    while (end - pos >= 3) {
        const size_t len = static_cast<size_t>(pos[1] | pos[2] << 8);
        if (len > static_cast<size_t>(end - pos - 3)) break;
        const uint8_t *body = pos + 3;
        if (pos[0] == DeviceInfo && len >= 6) {
            memcpy(addr, body, 6);
            return true;
        }
        if (pos[0] == DeviceId && len >= 6 && from_id == nullptr) from_id = body;
        pos = body + len;
    }
    if (from_id == nullptr) return false;
    memcpy(addr, from_id, 6);
    return true;
}

eap_wsc_run *create(const eap_wsc_run_config *conf) {
    if (conf == nullptr || conf->wps == nullptr) return nullptr;
    wps_session_config cfg{};
    cfg.wps = static_cast<wps_device_context *>(conf->wps);
    cfg.registrar = conf->registrar;
    cfg.pin = conf->pin;
    cfg.pin_len = conf->pin_len;
    cfg.pbc = conf->pbc;
    cfg.assoc_wps_ie = conf->assoc_wps_ie;
    cfg.new_ap_settings = conf->new_ap_settings;
    cfg.peer_addr = conf->peer_addr;
    cfg.use_psk_key = conf->use_psk_key;
    cfg.dev_pw_id = conf->dev_pw_id;
    // A P2P client names its device in its association request: a registrar's push
    // button pressed for that device lets this run in.
    uint8_t dev_addr[6];
    cfg.p2p_dev_addr = p2p_device_addr(conf->assoc_p2p_ie, dev_addr) ? dev_addr : nullptr;
    cfg.pbc_in_m1 = conf->pbc_in_m1;
    cfg.peer_pubkey_hash = conf->peer_pubkey_hash;
    return reinterpret_cast<eap_wsc_run *>(wps_session_create(&cfg));
}

void destroy(eap_wsc_run *run) {
    wps_session_destroy(session(run));
}

wps_process_res handleMsg(eap_wsc_run *run, wsc_op_code op, const wpa_buf *msg) {
    return wps_session_handle_msg(session(run), op, msg);
}

wpa_buf *nextMsg(eap_wsc_run *run, wsc_op_code *op) {
    return wps_session_next_msg(session(run), op);
}

bool hasRegistrar(void *wps) {
    return wps != nullptr && static_cast<wps_device_context *>(wps)->registrar != nullptr;
}

int addWildcardPin(void *wps, const uint8_t *pin, size_t pinLen) {
    auto *ctx = static_cast<wps_device_context *>(wps);
    if (ctx == nullptr || ctx->registrar == nullptr) return -1;
    return wps_registrar_add_pin_entry(ctx->registrar, nullptr, nullptr, pin, pinLen, 0);
}

void clearNetworkKey(void *wps) {
    auto *ctx = static_cast<wps_device_context *>(wps);
    if (ctx == nullptr || ctx->network_key == nullptr) return;
    std::memset(ctx->network_key, 0, ctx->network_key_len);
    std::free(ctx->network_key);
    ctx->network_key = nullptr;
    ctx->network_key_len = 0;
}

const eap_wsc_run_ops realRun = {create,       destroy,        handleMsg,      nextMsg,
                                 hasRegistrar, addWildcardPin, clearNetworkKey};

} // namespace

void wps_bind_eap_wsc() {
    eap_wsc_bind_run(&realRun);
}
