// The session's life: creation with its configuration copies, destruction, the
// lower-layer interface and the owner's hooks (identity, log texts).
#include "wireless/common/eap_common.h"
#include "wireless/core/wpabuf.h"
#include "wireless/eap/eap_server_i.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The server name when the configuration names none.
constexpr char DEFAULT_SERVER_ID[] = "apd";

wpa_buf *copy_buf(const wpa_buf *b) {
    return b != nullptr ? wpa_buf_dup(b) : nullptr;
}

} // namespace

// Takes references so the caller's pointer and length fields are cleared in place; the bytes are
// wiped before they are freed, and a null pointer only resets the length.
void eap_server_free_bin(uint8_t *&p, size_t &len) {
    if (p != nullptr) {
        explicit_bzero(p, len);
        free(p);
    }
    p = nullptr;
    len = 0;
}

// The password is wiped through eap_server_free_bin before the entry is freed.
void eap_server_free_user(eap_server_session *sm) {
    if (sm->user == nullptr) return;
    eap_server_free_bin(sm->user->password, sm->user->password_len);
    free(sm->user);
    sm->user = nullptr;
}

// reset is called only when both a method and its private data exist; eap_method_priv is cleared
// in every case, so it is never reset twice.
void eap_server_reset_method(eap_server_session *sm) {
    if (sm->m != nullptr && sm->eap_method_priv != nullptr && sm->m->reset != nullptr)
        sm->m->reset(sm, sm->eap_method_priv);
    sm->eap_method_priv = nullptr;
}

// The reset has to run before m is cleared, because it reaches the method's reset hook through m.
void eap_server_drop_method(eap_server_session *sm) {
    eap_server_reset_method(sm);
    sm->m = nullptr;
    sm->currentMethod = EAP_TYPE_NONE;
}

bool eap_server_is_identity(const eap_server_method *m) {
    return m != nullptr && m->vendor == EAP_VENDOR_IETF && m->method == EAP_TYPE_IDENTITY;
}

// False when there is no method or the method has no isDone hook.
bool eap_server_method_done(eap_server_session *sm) {
    return sm->m != nullptr && sm->m->isDone != nullptr && sm->m->isDone(sm, sm->eap_method_priv);
}

eap_server_session *eap_server_session_create(void *owner, const eap_server_callbacks *cb,
                                              const eap_server_config *conf) {
    auto *sm = static_cast<eap_server_session *>(calloc(1, sizeof(eap_server_session)));
    if (sm == nullptr) return nullptr;
    sm->state = EAP_SRV_DISABLED;
    sm->MaxRetrans = EAP_SERVER_MAX_RETRANS;
    // -1 marks ids as not yet used; eap_server_next_method offers Identity while currentId is
    // still -1.
    sm->currentId = -1;
    sm->lastId = -1;
    sm->respId = -1;
    sm->owner = owner;
    sm->cb = cb;
    bool ok = true;
    if (conf != nullptr) {
        sm->msg_ctx = conf->msg_ctx;
        sm->ssl_ctx = conf->ssl_ctx;
        sm->eap_server = conf->eap_server;
        sm->backend_auth = conf->backend_auth != 0;
        sm->wps = conf->wps;
        // ok collects every copy failure, so a single check at the end decides whether the session
        // survives.
        if (conf->assoc_wps_ie != nullptr) ok &= (sm->assoc_wps_ie = copy_buf(conf->assoc_wps_ie)) != nullptr;
        if (conf->assoc_p2p_ie != nullptr) ok &= (sm->assoc_p2p_ie = copy_buf(conf->assoc_p2p_ie)) != nullptr;
        // Only the first 6 bytes of peer_addr are copied.
        if (conf->peer_addr != nullptr) memcpy(sm->peer_addr, conf->peer_addr, 6);
        sm->fragment_size = conf->fragment_size;
        sm->pwd_group = conf->pwd_group;
        sm->pbc_in_m1 = conf->pbc_in_m1;
        sm->erp = conf->erp;
        sm->tls_session_lifetime = conf->tls_session_lifetime;
    }
    // Falls back to the built-in name when the configuration gives none; its length leaves out the
    // terminating byte.
    const uint8_t *id = reinterpret_cast<const uint8_t *>(DEFAULT_SERVER_ID);
    size_t id_len = sizeof(DEFAULT_SERVER_ID) - 1;
    if (conf != nullptr && conf->server_id != nullptr) {
        id = conf->server_id;
        id_len = conf->server_id_len;
    }
    // One byte more than id_len, so server_id is also terminated as a C string.
    sm->server_id = static_cast<uint8_t *>(malloc(id_len + 1));
    if (sm->server_id != nullptr) {
        memcpy(sm->server_id, id, id_len);
        sm->server_id[id_len] = 0;
        sm->server_id_len = id_len;
    } else {
        ok = false;
    }
    // A partly built session goes through eap_server_session_destroy, which releases whatever was
    // already copied.
    if (!ok) {
        eap_server_session_destroy(sm);
        return nullptr;
    }
    return sm;
}

void eap_server_session_destroy(eap_server_session *sm) {
    if (sm == nullptr) return;
    // The method is dropped first so its reset hook still sees the complete session.
    eap_server_drop_method(sm);
    wpa_buf_free(sm->eap_if.eapRespData);
    wpa_buf_free(sm->eap_if.eapReqData);
    eap_server_free_bin(sm->eap_if.eapKeyData, sm->eap_if.eapKeyDataLen);
    eap_server_free_bin(sm->eap_if.eapSessionId, sm->eap_if.eapSessionIdLen);
    wpa_buf_free(sm->eap_if.aaaEapReqData);
    wpa_buf_free(sm->eap_if.aaaEapRespData);
    eap_server_free_bin(sm->eap_if.aaaEapKeyData, sm->eap_if.aaaEapKeyDataLen);
    wpa_buf_free(sm->lastReqData);
    // Identity and key material are wiped through eap_server_free_bin instead of a plain free.
    eap_server_free_bin(sm->identity, sm->identity_len);
    eap_server_free_user(sm);
    wpa_buf_free(sm->assoc_wps_ie);
    wpa_buf_free(sm->assoc_p2p_ie);
    free(sm->server_id);
    free(sm);
}

void eap_server_notify_cached(eap_server_session *sm) {
    if (sm != nullptr) sm->state = EAP_SRV_SUCCESS;
}

void eap_server_resume_pending_method(eap_server_session *sm) {
    if (sm != nullptr && sm->method_pending == METHOD_PENDING_WAIT) sm->method_pending = METHOD_PENDING_CONT;
}

// The returned pointer stays owned by the session; processing the next Identity response or
// eap_server_clear_identity frees it.
const uint8_t *eap_server_get_identity(eap_server_session *sm, size_t *len) {
    *len = sm->identity_len;
    return sm->identity;
}

void eap_server_clear_identity(eap_server_session *sm) {
    eap_server_free_bin(sm->identity, sm->identity_len);
}

eap_eapol_interface *eap_server_interface(eap_server_session *sm) {
    return &sm->eap_if;
}

// Does nothing when no log callback is set; vsnprintf cuts the text at 511 characters plus the
// terminator.
void eap_server_log_text(eap_server_session *sm, const char *fmt, ...) {
    if (sm == nullptr || sm->cb == nullptr || sm->cb->log_msg == nullptr) return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    sm->cb->log_msg(sm->owner, buf);
}
