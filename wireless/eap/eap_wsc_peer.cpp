// The peer method WSC of a station that runs a WPS network: carries the messages of one
// WPS run to and from the access point, in fragments. The network's identity says which
// side the station plays, its phase1 text how (PIN, push button, new settings for the
// access point). The method never reports success: once the run is over it answers with
// failure so that the exchange ends, and the station's WPS code takes over.
#include "wireless/common/eap_common.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/eap/eap_i.h"
#include "wireless/eap/eap_wsc_common.h"
#include "wireless/eap/eap_wsc_i.h"

#include <cstdlib>
#include <cstring>

namespace {

// The enrollee starts in WAIT_START and waits for WSC_Start, while the registrar starts in MESG.
// WAIT_FRAG_ACK holds while the outgoing message still has fragments to go.
enum wsc_peer_state {
    WSC_PEER_WAIT_START = 0,
    WSC_PEER_MESG = 1,
    WSC_PEER_WAIT_FRAG_ACK = 2,
    WSC_PEER_FAIL = 3
};

// How long the station waits for the next request during the run, and for the closing
// EAP-Failure once it has sent its last message.
constexpr int WSC_PEER_CLIENT_TIMEOUT = 30;
constexpr int WSC_PEER_FINAL_TIMEOUT = 2;

// Per-network method state. in collects received fragments, and out holds the message being sent
// along with its offset. run is created through ops at init and destroyed at deinit; wps is the
// context deinit asks to forget its network key.
struct wsc_peer_data {
    wsc_peer_state state;
    int registrar;
    eap_wsc_reassembly in;
    eap_wsc_outgoing out;
    size_t fragment_size;
    const eap_wsc_run_ops *ops;
    eap_wsc_run *run;
    void *wps;
};

void wsc_peer_deinit(eap_peer_sm *, void *priv) {
    auto *data = static_cast<wsc_peer_data *>(priv);
    eap_wsc_reassembly_clear(&data->in);
    eap_wsc_outgoing_clear(&data->out);
    if (data->run != nullptr) data->ops->destroy(data->run);
    if (data->ops->clear_network_key != nullptr && data->wps != nullptr)
        data->ops->clear_network_key(data->wps);
    free(data);
}

void *wsc_peer_init(eap_peer_sm *sm) {
    const eap_wsc_run_ops *ops = eap_wsc_run_binding();
    // Without a bound run or a WPS context the method does not start. The identity must match one
    // of the two WSC identities exactly, and it selects the role.
    if (ops == nullptr || sm->wps == nullptr) return nullptr;
    size_t id_len = 0;
    const uint8_t *id = eap_get_config_identity(sm, &id_len);
    int registrar;
    if (eap_wsc_identity_is(id, id_len, WSC_ID_REGISTRAR))
        registrar = 1;
    else if (eap_wsc_identity_is(id, id_len, WSC_ID_ENROLLEE))
        registrar = 0;
    else
        return nullptr;

    eap_wsc_phase1 p1;
    const char *why = nullptr;
    if (eap_wsc_parse_phase1(eap_get_config_phase1(sm), &p1, &why) != 0) {
        wpa_msg_iface(sm->msg_ctx, MSG_DEBUG, "EAP-WSC: invalid phase1: %s", why);
        return nullptr;
    }
    const int frag = eap_get_config_fragment_size(sm);
    // A size of 0 or below takes WSC_FRAGMENT_SIZE_DEFAULT. Sizes 1 to 4 are refused because
    // eap_wsc_build_fragment needs room for the header plus at least one byte.
    if (frag > 0 && frag < WSC_FRAGMENT_SIZE_MIN) {
        wpa_msg_iface(sm->msg_ctx, MSG_DEBUG, "EAP-WSC: fragment_size %d is below %d", frag,
                      WSC_FRAGMENT_SIZE_MIN);
        return nullptr;
    }

    eap_wsc_run_config cfg{};
    cfg.wps = sm->wps;
    cfg.registrar = registrar;
    if (p1.has_pin) {
        cfg.pin = p1.pin;
        cfg.pin_len = p1.pin_len;
    }
    cfg.pbc = p1.pbc;
    cfg.dev_pw_id = p1.dev_pw_id;
    cfg.peer_pubkey_hash = p1.has_pkhash ? p1.pkhash : nullptr;
    cfg.new_ap_settings = p1.has_new_settings ? &p1.new_settings : nullptr;

    auto *data = static_cast<wsc_peer_data *>(calloc(1, sizeof(wsc_peer_data)));
    if (data == nullptr) return nullptr;
    data->state = registrar ? WSC_PEER_MESG : WSC_PEER_WAIT_START;
    data->registrar = registrar;
    data->ops = ops;
    data->wps = sm->wps;
    data->fragment_size = frag > 0 ? static_cast<size_t>(frag) : WSC_FRAGMENT_SIZE_DEFAULT;
    data->run = ops->create(&cfg);
    // A registrar also accepts its PIN from any enrollee, without timeout.
    if (data->run != nullptr && registrar && p1.has_pin && ops->add_wildcard_pin != nullptr)
        ops->add_wildcard_pin(sm->wps, p1.pin, p1.pin_len);
    // The PIN and the new key are wiped from this stack copy whether or not create succeeded.
    explicit_bzero(p1.pin, sizeof(p1.pin));
    explicit_bzero(p1.new_settings.key, sizeof(p1.new_settings.key));
    if (data->run == nullptr) {
        free(data);
        return nullptr;
    }
    // Caps the wait for each request at WSC_PEER_CLIENT_TIMEOUT; a shorter configured timeout is
    // kept.
    if (sm->ClientTimeout > WSC_PEER_CLIENT_TIMEOUT) sm->ClientTimeout = WSC_PEER_CLIENT_TIMEOUT;
    return data;
}

wpa_buf *ignore_request(eap_method_ret *ret) {
    ret->ignore = true;
    return nullptr;
}

// The next fragment of the pending message as the response.
wpa_buf *send_fragment(eap_peer_sm *sm, wsc_peer_data *data, eap_method_ret *ret, uint8_t id) {
    ret->ignore = false;
    ret->allowNotifications = true;
    ret->methodState = METHOD_MAY_CONT;
    // Each response keeps the method open with a fail decision. If the fragment cannot be built,
    // the pending message is dropped and the method ends without a response.
    ret->decision = DECISION_FAIL;
    bool last = false;
    wpa_buf *resp = eap_wsc_build_fragment(&data->out, data->fragment_size, EAP_CODE_RESPONSE, id, &last);
    if (resp == nullptr) {
        eap_wsc_outgoing_clear(&data->out);
        data->state = WSC_PEER_FAIL;
        ret->methodState = METHOD_DONE;
        return nullptr;
    }
    if (!last) {
        data->state = WSC_PEER_WAIT_FRAG_ACK;
    } else if (data->out.op == WSC_NACK || data->out.op == WSC_Done) {
        data->state = WSC_PEER_FAIL;
        ret->methodState = METHOD_DONE;
    } else {
        data->state = WSC_PEER_MESG;
    }
    if (data->state == WSC_PEER_FAIL && ret->methodState == METHOD_DONE &&
        sm->ClientTimeout > WSC_PEER_FINAL_TIMEOUT)
        sm->ClientTimeout = WSC_PEER_FINAL_TIMEOUT;
    return resp;
}

wpa_buf *wsc_peer_process(eap_peer_sm *sm, void *priv, eap_method_ret *ret, const wpa_buf *req) {
    auto *data = static_cast<wsc_peer_data *>(priv);
    eap_wsc_frame f;
    // Requests that do not parse as a WSC payload are ignored, not answered.
    if (eap_wsc_parse(req, &f) != WSC_PARSE_OK) return ignore_request(ret);
    const uint8_t id = eap_get_id(req);

    // While fragments are pending, only a WSC_FRAG_ACK is accepted, and it brings the next
    // fragment under the request's identifier.
    if (data->state == WSC_PEER_WAIT_FRAG_ACK) {
        if (f.op != WSC_FRAG_ACK) return ignore_request(ret);
        data->state = WSC_PEER_MESG;
        return send_fragment(sm, data, ret, id);
    }
    // Op codes outside WSC_Start to WSC_Done are ignored, and so is a WSC_Start once the run has
    // begun.
    if (f.op < WSC_Start || f.op > WSC_Done) return ignore_request(ret);
    if (data->state == WSC_PEER_WAIT_START) {
        if (f.op != WSC_Start) return ignore_request(ret);
        data->state = WSC_PEER_MESG;
    } else if (f.op == WSC_Start) {
        return ignore_request(ret);
    } else {
        wpa_buf *msg = nullptr;
        // MORE answers with a WSC_FRAG_ACK. OVERFLOW and NO_MEMORY mark the run failed, while
        // MISMATCH and NO_LENGTH only drop this request.
        switch (eap_wsc_collect(&data->in, &f, &msg)) {
        case WSC_COLLECT_MORE:
            ret->ignore = false;
            ret->allowNotifications = true;
            ret->methodState = METHOD_MAY_CONT;
            ret->decision = DECISION_FAIL;
            return eap_wsc_build_op(EAP_CODE_RESPONSE, id, WSC_FRAG_ACK);
        case WSC_COLLECT_COMPLETE:
            break;
        case WSC_COLLECT_OVERFLOW:
        case WSC_COLLECT_NO_MEMORY:
            data->state = WSC_PEER_FAIL;
            return ignore_request(ret);
        case WSC_COLLECT_MISMATCH:
        case WSC_COLLECT_NO_LENGTH:
            return ignore_request(ret);
        }
        // The run receives the reassembled message, which is freed right after; any result other
        // than WPS_CONTINUE marks the run failed.
        const wps_process_res res = data->ops->handle_msg(data->run, static_cast<wsc_op_code>(f.op), msg);
        wpa_buf_free(msg);
        data->state = res == WPS_CONTINUE ? WSC_PEER_MESG : WSC_PEER_FAIL;
    }

    // The run is asked for a message only when nothing is pending. out then owns that message
    // until its last fragment is out or deinit frees it.
    if (data->out.buf == nullptr) {
        wsc_op_code op = WSC_MSG;
        data->out.buf = data->ops->next_msg(data->run, &op);
        if (data->out.buf == nullptr) {
            // The run has nothing more to say: the exchange is over.
            ret->ignore = false;
            ret->methodState = METHOD_DONE;
            ret->decision = DECISION_FAIL;
            return nullptr;
        }
        data->out.op = static_cast<uint8_t>(op);
        data->out.sent = 0;
    }
    data->state = WSC_PEER_MESG;
    return send_fragment(sm, data, ret, id);
}

} // namespace

// Registers the method under the WFA vendor and WSC vendor type. Returns -1 when the method record
// cannot be allocated, otherwise the result of eap_peer_method_add.
int eap_peer_register_wsc() {
    eap_peer_method *m =
        eap_peer_method_new(EAP_PEER_METHOD_INTERFACE_VERSION, EAP_VENDOR_WFA, EAP_VENDOR_TYPE_WSC, "WSC");
    if (m == nullptr) return -1;
    m->init = wsc_peer_init;
    m->deinit = wsc_peer_deinit;
    m->process = wsc_peer_process;
    return eap_peer_method_add(m);
}
