// A one-round EAP server method of type 4 for tests: its request carries one byte, a
// response with the byte 1 succeeds (with 64 bytes of key), anything else fails.
#pragma once

#include "wireless/common/eap_common.h"
#include "wireless/core/wpabuf.h"
#include "wireless/eap/eap_server_i.h"

#include <cstdlib>
#include <cstring>

namespace one_round_method {

// A minimal EAP server method of type 4, with one calloc'd state record per session. buildReq
// sends a request carrying 0x42. check rejects a response unless it validates as type 4 with
// exactly one payload byte. process then records success if that byte is 1 and failure otherwise,
// which isDone and isSuccess read back. getKey hands out 64 bytes of 0x5a only after success.
// register_one_round fills a method entry named "ONE" and adds it.
struct OneRound {
    int state; // 0 running, 1 success, 2 failure
};
inline void *one_init(eap_server_session *) {
    return calloc(1, sizeof(OneRound));
}
inline void one_reset(eap_server_session *, void *priv) {
    free(priv);
}
inline wpa_buf *one_build(eap_server_session *, void *, uint8_t id) {
    wpa_buf *req = eap_msg_alloc(EAP_VENDOR_IETF, 4, 1, EAP_CODE_REQUEST, id);
    wpa_buf_put_u8(req, 0x42);
    return req;
}
inline bool one_check(eap_server_session *, void *, wpa_buf *resp) {
    size_t len;
    // True means the response is refused: e.g. a type-4 payload {1, 2} has len 2 and is refused
    // before process sees it.
    return eap_hdr_validate(EAP_VENDOR_IETF, 4, resp, &len) == nullptr || len != 1;
}
inline void one_process(eap_server_session *, void *priv, wpa_buf *resp) {
    size_t len;
    const uint8_t *pos = eap_hdr_validate(EAP_VENDOR_IETF, 4, resp, &len);
    // Any byte but 1, or a response that fails to validate, ends in failure (2).
    static_cast<OneRound *>(priv)->state = pos != nullptr && pos[0] == 1 ? 1 : 2;
}
inline bool one_done(eap_server_session *, void *priv) {
    return static_cast<OneRound *>(priv)->state != 0;
}
inline bool one_success(eap_server_session *, void *priv) {
    return static_cast<OneRound *>(priv)->state == 1;
}
inline uint8_t *one_key(eap_server_session *, void *priv, size_t *len) {
    if (static_cast<OneRound *>(priv)->state != 1) return nullptr;
    // The key is malloc'd for the caller, and len is set only on this success path.
    auto *key = static_cast<uint8_t *>(malloc(64));
    memset(key, 0x5a, 64);
    *len = 64;
    return key;
}

inline int register_one_round() {
    eap_server_method *m = eap_server_method_new(EAP_SERVER_METHOD_INTERFACE_VERSION, 0, 4, "ONE");
    m->init = one_init;
    m->reset = one_reset;
    m->buildReq = one_build;
    m->check = one_check;
    m->process = one_process;
    m->isDone = one_done;
    m->isSuccess = one_success;
    m->getKey = one_key;
    return eap_server_method_add(m);
}

} // namespace one_round_method
