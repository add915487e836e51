// What both roles send alike: the start of every message, WSC_ACK and WSC_NACK.
#include "wireless/core/wpabuf.h"
#include "wireless/wps/wps_i.h"

// Allocates room bytes and writes the Version and Message Type attributes that open every message.
// If either does not fit, the buffer is freed and null is returned, so a caller never gets a
// half-written header.
wpa_buf *wps_start_msg(uint8_t type, size_t room) {
    wpa_buf *msg = wpa_buf_alloc(room);
    if (msg == nullptr) return nullptr;
    if (wps_build_version(msg) || wps_build_msg_type(msg, type)) {
        wpa_buf_free(msg);
        return nullptr;
    }
    return msg;
}

// Frees msg and returns null, so an error path can free the message and fail in a single return
// statement.
wpa_buf *wps_drop_msg(wpa_buf *msg) {
    wpa_buf_free(msg);
    return nullptr;
}

namespace {

wpa_buf *build(wps_session *s, uint8_t type) {
    wpa_buf *msg = wps_start_msg(type);
    if (msg == nullptr) return nullptr;
    // ACK and NACK carry the same two session nonces. Only NACK adds the session's Config Error,
    // and both end with the bare Wi-Fi Alliance extension (no Request to Enroll, no MACs).
    if (wps_build_enrollee_nonce(msg, s->nonce_e) || wps_build_registrar_nonce(msg, s->nonce_r) ||
        (type == WPS_WSC_NACK && wps_build_config_error(msg, s->config_error)) ||
        wps_put_wfa_extension(msg, 0, nullptr, 0)) {
        wpa_buf_free(msg);
        return nullptr;
    }
    return msg;
}

} // namespace

wpa_buf *wps_build_wsc_ack(wps_session *s) {
    return build(s, WPS_WSC_ACK);
}

wpa_buf *wps_build_wsc_nack(wps_session *s) {
    return build(s, WPS_WSC_NACK);
}
