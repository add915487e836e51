// The server method WSC of the access point: carries the messages of one WPS run to and
// from the station, in fragments. The station's identity says which side registers: a
// station that is registrar makes the access point the enrollee (its PIN is the
// password of the station's user entry), an enrollee station meets the access point's
// registrar. The method never reports success; when the run ends the exchange ends in
// EAP-Failure and the WPS code of the access point takes over.
#include "wireless/common/eap_common.h"
#include "wireless/core/wpabuf.h"
#include "wireless/eap/eap_server_i.h"
#include "wireless/eap/eap_wsc_common.h"
#include "wireless/eap/eap_wsc_i.h"

#include <cstdlib>
#include <cstring>

namespace {

// START is used only when the access point is registrar, whose first request is a WSC_Start. MESG
// sends a new or still pending message. FRAG_ACK acknowledges a fragment received from the
// station. WAIT_FRAG_ACK holds a partly sent message until the station acknowledges it. FAIL ends
// the exchange.
enum wsc_server_state {
    WSC_SRV_START = 0,
    WSC_SRV_MESG = 1,
    WSC_SRV_FRAG_ACK = 2,
    WSC_SRV_WAIT_FRAG_ACK = 3,
    WSC_SRV_FAIL = 5
};

// The server waits 5 s for each answer and sends a request at most twice more.
constexpr int WSC_SERVER_TIMEOUT = 5;
constexpr int WSC_SERVER_MAX_RETRANS = 2;

// Per-session state, allocated zeroed by init and released by reset. in gathers the station's
// fragments, out holds the message being sent and how much of it has gone out, and run is created
// and destroyed through ops.
struct wsc_server_data {
    wsc_server_state state;
    int registrar;
    eap_wsc_reassembly in;
    eap_wsc_outgoing out;
    size_t fragment_size;
    const eap_wsc_run_ops *ops;
    eap_wsc_run *run;
};

// Releases any partial reassembly and any pending outgoing message before destroying the run and
// the state block itself.
void wsc_server_reset(eap_server_session *, void *priv) {
    auto *data = static_cast<wsc_server_data *>(priv);
    eap_wsc_reassembly_clear(&data->in);
    eap_wsc_outgoing_clear(&data->out);
    if (data->run != nullptr) data->ops->destroy(data->run);
    free(data);
}

// Refuses the session (returns null) when there is no run binding, no identity, an identity of
// neither WSC kind, no WPS context, a registrar role without registrar support from ops, or a
// fragment size that is too small.
void *wsc_server_init(eap_server_session *sm) {
    const eap_wsc_run_ops *ops = eap_wsc_run_binding();
    if (ops == nullptr || sm->identity == nullptr) return nullptr;
    int registrar;
    // The access point takes the other side of the station's.
    if (eap_wsc_identity_is(sm->identity, sm->identity_len, WSC_ID_REGISTRAR))
        registrar = 0;
    else if (eap_wsc_identity_is(sm->identity, sm->identity_len, WSC_ID_ENROLLEE))
        registrar = 1;
    else
        return nullptr;
    if (sm->wps == nullptr) return nullptr;
    if (registrar && (ops->has_registrar == nullptr || !ops->has_registrar(sm->wps))) return nullptr;
    // A configured size of 0 selects WSC_FRAGMENT_SIZE_DEFAULT. A nonzero size below
    // WSC_FRAGMENT_SIZE_MIN is refused rather than raised.
    if (sm->fragment_size > 0 && sm->fragment_size < WSC_FRAGMENT_SIZE_MIN) return nullptr;

    eap_wsc_run_config cfg{};
    cfg.wps = sm->wps;
    cfg.registrar = registrar;
    // Only the enrollee side gets a PIN. It is passed as a pointer plus a length, so it needs no
    // terminator.
    if (!registrar && sm->user != nullptr && sm->user->password != nullptr) {
        cfg.pin = sm->user->password;
        cfg.pin_len = sm->user->password_len;
    }
    cfg.assoc_wps_ie = sm->assoc_wps_ie;
    cfg.peer_addr = sm->peer_addr;
    // A P2P IE in the association request switches the run to PSK key use.
    if (sm->assoc_p2p_ie != nullptr) {
        cfg.assoc_p2p_ie = sm->assoc_p2p_ie;
        cfg.use_psk_key = 1;
    }
    cfg.pbc_in_m1 = sm->pbc_in_m1;

    auto *data = static_cast<wsc_server_data *>(calloc(1, sizeof(wsc_server_data)));
    if (data == nullptr) return nullptr;
    // Example: an enrollee station makes registrar 1, so the first request is WSC_Start. A
    // registrar station makes registrar 0, so the first request already carries the run's first
    // message.
    data->state = registrar ? WSC_SRV_START : WSC_SRV_MESG;
    data->registrar = registrar;
    data->ops = ops;
    data->fragment_size =
        sm->fragment_size > 0 ? static_cast<size_t>(sm->fragment_size) : WSC_FRAGMENT_SIZE_DEFAULT;
    data->run = ops->create(&cfg);
    if (data->run == nullptr) {
        free(data);
        return nullptr;
    }
    return data;
}

// Sends the next piece of out, at most fragment_size bytes. On error the pending message is
// dropped and the session fails. After the last piece the state returns to MESG. Otherwise the
// station must answer with FRAG_ACK before the next piece goes out.
wpa_buf *build_fragment(wsc_server_data *data, uint8_t id) {
    bool last = false;
    wpa_buf *req = eap_wsc_build_fragment(&data->out, data->fragment_size, EAP_CODE_REQUEST, id, &last);
    if (req == nullptr) {
        eap_wsc_outgoing_clear(&data->out);
        data->state = WSC_SRV_FAIL;
        return nullptr;
    }
    data->state = last ? WSC_SRV_MESG : WSC_SRV_WAIT_FRAG_ACK;
    return req;
}

// The state chosen by the last response decides the request. A null return means no request is
// sent. This happens in FAIL, when no message is available, or when a build fails.
wpa_buf *wsc_server_build_req(eap_server_session *, void *priv, uint8_t id) {
    auto *data = static_cast<wsc_server_data *>(priv);
    switch (data->state) {
    case WSC_SRV_START: {
        wpa_buf *req = eap_wsc_build_op(EAP_CODE_REQUEST, id, WSC_Start);
        if (req != nullptr) data->state = WSC_SRV_MESG;
        return req;
    }
    case WSC_SRV_MESG:
        // A null out.buf means nothing is pending, so the run supplies its next message and op
        // code (WSC_MSG unless next_msg changes it). A non-null buffer is a message whose
        // remaining fragments are sent from where out.sent stands.
        if (data->out.buf == nullptr) {
            wsc_op_code op = WSC_MSG;
            data->out.buf = data->ops->next_msg(data->run, &op);
            if (data->out.buf == nullptr) return nullptr;
            data->out.op = static_cast<uint8_t>(op);
            data->out.sent = 0;
        }
        return build_fragment(data, id);
    case WSC_SRV_FRAG_ACK:
        return eap_wsc_build_op(EAP_CODE_REQUEST, id, WSC_FRAG_ACK);
    case WSC_SRV_WAIT_FRAG_ACK:
        return build_fragment(data, id);
    case WSC_SRV_FAIL:
        break;
    }
    return nullptr;
}

// Sets MaxRetrans on the session on every call, so this method's value holds whatever the session
// had before.
int wsc_server_get_timeout(eap_server_session *sm, void *) {
    sm->MaxRetrans = WSC_SERVER_MAX_RETRANS;
    return WSC_SERVER_TIMEOUT;
}

// Returns true only when the parser reports the response is not WSC at all. Frames that are WSC
// but malformed return false here and are then ignored by process, which leaves the state
// unchanged.
bool wsc_server_check(eap_server_session *, void *, wpa_buf *resp) {
    eap_wsc_frame f;
    return eap_wsc_parse(resp, &f) == WSC_PARSE_NOT_WSC;
}

void wsc_server_process(eap_server_session *, void *priv, wpa_buf *resp) {
    auto *data = static_cast<wsc_server_data *>(priv);
    eap_wsc_frame f;
    if (eap_wsc_parse(resp, &f) != WSC_PARSE_OK) return;
    // While a fragmented request is outstanding, the only acceptable answer is FRAG_ACK, and
    // anything else fails the run. On FRAG_ACK, MESG resumes the pending out buffer.
    if (data->state == WSC_SRV_WAIT_FRAG_ACK) {
        data->state = f.op == WSC_FRAG_ACK ? WSC_SRV_MESG : WSC_SRV_FAIL;
        return;
    }
    // Op codes outside the WSC_ACK through WSC_Done range end the session.
    if (f.op < WSC_ACK || f.op > WSC_Done) {
        data->state = WSC_SRV_FAIL;
        return;
    }
    wpa_buf *msg = nullptr;
    // An incomplete message makes the server answer with a FRAG_ACK request. Any collect error
    // discards the partial reassembly and fails.
    switch (eap_wsc_collect(&data->in, &f, &msg)) {
    case WSC_COLLECT_MORE:
        data->state = WSC_SRV_FRAG_ACK;
        return;
    case WSC_COLLECT_COMPLETE:
        break;
    default:
        eap_wsc_reassembly_clear(&data->in);
        data->state = WSC_SRV_FAIL;
        return;
    }
    // The run alone decides how to continue. Any result other than WPS_CONTINUE, including a
    // finished run, moves to FAIL, which is_done reports.
    const wps_process_res res = data->ops->handle_msg(data->run, static_cast<wsc_op_code>(f.op), msg);
    wpa_buf_free(msg);
    data->state = res == WPS_CONTINUE ? WSC_SRV_MESG : WSC_SRV_FAIL;
}

// FAIL is the only ending state, reached both by errors and by a completed run.
bool wsc_server_is_done(eap_server_session *, void *priv) {
    return static_cast<wsc_server_data *>(priv)->state == WSC_SRV_FAIL;
}

bool wsc_server_is_success(eap_server_session *, void *) {
    return false;
}

} // namespace

// Returns -1 if the method cannot be allocated, otherwise whatever eap_server_method_add returns.
int eap_server_register_wsc() {
    eap_server_method *m = eap_server_method_new(EAP_SERVER_METHOD_INTERFACE_VERSION, EAP_VENDOR_WFA,
                                                 EAP_VENDOR_TYPE_WSC, "WSC");
    if (m == nullptr) return -1;
    m->init = wsc_server_init;
    m->reset = wsc_server_reset;
    m->buildReq = wsc_server_build_req;
    m->getTimeout = wsc_server_get_timeout;
    m->check = wsc_server_check;
    m->process = wsc_server_process;
    m->isDone = wsc_server_is_done;
    m->isSuccess = wsc_server_is_success;
    return eap_server_method_add(m);
}
