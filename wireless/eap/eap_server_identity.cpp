// The server method Identity: asks the station who it is and keeps the answer as the
// session's identity, from which the user entry (and so the next method) is chosen.
#include "wireless/common/eap_common.h"
#include "wireless/core/text.h"
#include "wireless/core/wpabuf.h"
#include "wireless/eap/eap_server_i.h"

#include <cstdlib>
#include <cstring>

namespace {

enum identity_state { IDENTITY_CONTINUE, IDENTITY_SUCCESS, IDENTITY_FAILURE };

// Per-session private data of the Identity method: state drives identity_is_done and
// identity_is_success, and pick_up is set only by the initPickUp entry.
struct identity_data {
    identity_state state;
    bool pick_up;
};

// calloc leaves pick_up false, so an ordinary start builds its own request; a null return means
// the allocation failed.
void *identity_init(eap_server_session *) {
    auto *data = static_cast<identity_data *>(calloc(1, sizeof(identity_data)));
    if (data != nullptr) data->state = IDENTITY_CONTINUE;
    return data;
}

// For a session that takes over a response already received: the first processed response must
// pass identity_check, or the method fails at once.
void *identity_init_pick_up(eap_server_session *sm) {
    auto *data = static_cast<identity_data *>(identity_init(sm));
    if (data != nullptr) data->pick_up = true;
    return data;
}

void identity_reset(eap_server_session *, void *priv) {
    free(priv);
}

// The request carries the owner's prompt text when the callback supplies one, and an empty payload
// otherwise; a failed allocation sets FAILURE so identity_is_done reports the method as finished.
wpa_buf *identity_build_req(eap_server_session *sm, void *priv, uint8_t id) {
    auto *data = static_cast<identity_data *>(priv);
    size_t len = 0;
    const char *text = nullptr;
    if (sm->cb != nullptr && sm->cb->get_eap_req_id_text != nullptr)
        text = sm->cb->get_eap_req_id_text(sm->owner, &len);
    if (text == nullptr) len = 0;
    wpa_buf *req = eap_msg_alloc(EAP_VENDOR_IETF, EAP_TYPE_IDENTITY, len, EAP_CODE_REQUEST, id);
    if (req == nullptr) {
        data->state = IDENTITY_FAILURE;
        return nullptr;
    }
    if (len > 0) wpa_buf_put_data(req, text, len);
    return req;
}

// Returns true when resp is not a well-formed Identity response, so true means the response is to
// be rejected.
bool identity_check(eap_server_session *, void *, wpa_buf *resp) {
    size_t len;
    return eap_hdr_validate(EAP_VENDOR_IETF, EAP_TYPE_IDENTITY, resp, &len) == nullptr;
}

void identity_process(eap_server_session *sm, void *priv, wpa_buf *resp) {
    auto *data = static_cast<identity_data *>(priv);
    if (data->pick_up) {
        if (identity_check(sm, priv, resp)) {
            data->state = IDENTITY_FAILURE;
            return;
        }
        data->pick_up = false;
    }
    size_t len = 0;
    const uint8_t *pos = eap_hdr_validate(EAP_VENDOR_IETF, EAP_TYPE_IDENTITY, resp, &len);
    // A malformed response leaves the state at CONTINUE, so the method is not done and the session
    // waits for another response.
    if (pos == nullptr) return;
    // Each byte takes at most four characters escaped, and the encoder keeps room for one more.
    char *text = static_cast<char *>(malloc(len * 4 + 5));
    if (text != nullptr) {
        printf_encode(text, len * 4 + 5, pos, len);
        eap_server_log_text(sm, "EAP-Response/Identity '%s'", text);
        free(text);
    }
    // A station that names itself anew needs its user entry fetched again.
    if (sm->identity != nullptr) sm->update_user = true;
    // The previous identity is freed before it is replaced; if the new allocation fails, identity
    // stays null with length 0.
    free(sm->identity);
    sm->identity_len = 0;
    sm->identity = static_cast<uint8_t *>(malloc(len + 1));
    if (sm->identity == nullptr) {
        data->state = IDENTITY_FAILURE;
        return;
    }
    memcpy(sm->identity, pos, len);
    // The extra terminating byte lets the identity be read as a C string, while identity_len keeps
    // the byte count; for "bob", four bytes are allocated and the length is 3.
    sm->identity[len] = 0;
    sm->identity_len = len;
    data->state = IDENTITY_SUCCESS;
}

bool identity_is_done(eap_server_session *, void *priv) {
    return static_cast<identity_data *>(priv)->state != IDENTITY_CONTINUE;
}

bool identity_is_success(eap_server_session *, void *priv) {
    return static_cast<identity_data *>(priv)->state == IDENTITY_SUCCESS;
}

} // namespace

// Returns -1 when the method cannot be allocated; otherwise it returns the result of
// eap_server_method_add, where -2 means the type or name is already registered.
int eap_server_register_identity() {
    eap_server_method *m = eap_server_method_new(EAP_SERVER_METHOD_INTERFACE_VERSION, EAP_VENDOR_IETF,
                                                 EAP_TYPE_IDENTITY, "Identity");
    if (m == nullptr) return -1;
    m->init = identity_init;
    m->initPickUp = identity_init_pick_up;
    m->reset = identity_reset;
    m->buildReq = identity_build_req;
    m->check = identity_check;
    m->process = identity_process;
    m->isDone = identity_is_done;
    m->isSuccess = identity_is_success;
    return eap_server_method_add(m);
}
