// The RFC 4137 EAP authenticator state machine of one station, with the pass-through
// states that exist for completeness (nothing answers the AAA side here, so a session
// that enters them can only time out).
#include "wireless/common/eap_common.h"
#include "wireless/core/os.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/eap/eap_server_i.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// EAP-Initiate type Re-auth-Start and its domain-name TLV.
constexpr uint8_t EAP_ERP_TYPE_REAUTH_START = 1;
constexpr uint8_t EAP_ERP_TLV_DOMAIN_NAME = 4;

// Frees the previous request and takes ownership of req, which may be null; the lower layer then
// sees eapReqData as null.
void set_req(eap_server_session *sm, wpa_buf *req) {
    wpa_buf_free(sm->eap_if.eapReqData);
    sm->eap_if.eapReqData = req;
}

// Every entry action goes through here; the changed flag is what keeps eap_server_step looping, so
// an entry action that skipped it would stall the machine for that call.
void enter(eap_server_session *sm, eap_server_state st) {
    sm->state = st;
    sm->changed = true;
}

// What the last response is: its identifier, code and (expanded) type.
void parse_response(eap_server_session *sm, const wpa_buf *resp) {
    // Clears the results first so that a missing, short or truncated message reads as neither a
    // response nor an Initiate, with respId -1, which never matches currentId.
    sm->rxResp = false;
    sm->rxInitiate = false;
    sm->respId = -1;
    sm->respMethod = EAP_TYPE_NONE;
    sm->respVendor = EAP_VENDOR_IETF;
    sm->respVendorMethod = EAP_TYPE_NONE;
    if (resp == nullptr || wpa_buf_len(resp) < EAP_HDR_LEN) return;
    const uint8_t *p = wpa_buf_head(resp);
    // The length comes from header bytes 2 and 3, big-endian. For example, 02 07 00 05 01 gives
    // len 5, code Response, respId 7 and type 1.
    const size_t len = (size_t(p[2]) << 8) | p[3];
    // A header that claims more bytes than the buffer holds is rejected before any field is
    // trusted.
    if (len > wpa_buf_len(resp)) return;
    sm->respId = p[1];
    if (p[0] == EAP_CODE_RESPONSE)
        sm->rxResp = true;
    else if (p[0] == EAP_CODE_INITIATE)
        sm->rxInitiate = true;
    // A 4-byte message has no type byte, so respMethod stays EAP_TYPE_NONE.
    if (len > EAP_HDR_LEN) {
        sm->respMethod = p[4];
        // An expanded type carries a 3-byte vendor in bytes 5 to 7 and a 4-byte vendor type in
        // bytes 8 to 11. These are read only when the stated length covers the expanded header.
        if (p[4] == EAP_TYPE_EXPANDED && len >= EAP_EXPANDED_HDR_LEN) {
            sm->respVendor = (p[5] << 16) | (p[6] << 8) | p[7];
            sm->respVendorMethod = wpa_get_be32(p + 8);
        }
    }
}

// Accepts both the legacy Nak type and the expanded form with the IETF vendor.
bool response_is_nak(const eap_server_session *sm) {
    return sm->respMethod == EAP_TYPE_NAK ||
           (sm->respMethod == EAP_TYPE_EXPANDED && sm->respVendor == EAP_VENDOR_IETF &&
            sm->respVendorMethod == EAP_TYPE_NAK);
}

// An expanded response must match both the method's vendor and its vendor type. A plain response
// counts only when the current method is an IETF one.
bool response_names_current_method(const eap_server_session *sm) {
    if (sm->m == nullptr) return false;
    if (sm->respMethod == EAP_TYPE_EXPANDED)
        return sm->respVendor == sm->m->vendor && sm->respVendorMethod == sm->currentMethod;
    return sm->m->vendor == EAP_VENDOR_IETF && sm->respMethod == sm->currentMethod;
}

int next_id(eap_server_session *sm) {
    int id;
    // The first request of a conversation gets a random identifier. Later ones count up modulo
    // 256, so 255 is followed by 0.
    if (sm->currentId == -1) {
        uint8_t r = 0;
        os_get_random(&r, 1);
        id = r;
        // Avoids reusing the previous conversation's identifier. For example, if random 42 equals
        // lastId 42, the identifier becomes 43.
        if (id == sm->lastId) id = (id + 1) & 0xff;
    } else {
        id = (sm->currentId + 1) & 0xff;
    }
    sm->lastId = id;
    return id;
}

// Priority: a pending Re-auth-Start waits 1 second, then the method's own timeout, then back-off
// by retransCount. Count 0 gives 3, count 2 gives 12, and count 3 or more gives 20.
int calculate_timeout(const eap_server_session *sm) {
    if (sm->try_initiate_reauth) return 1;
    if (sm->methodTimeout > 0) return sm->methodTimeout;
    static const int backoff[] = {3, 6, 12};
    return sm->retransCount >= 0 && sm->retransCount < 3 ? backoff[sm->retransCount] : 20;
}

// Builds a header-only Success or Failure message of 4 bytes. A negative id, meaning none, is
// written as 0.
wpa_buf *build_code(uint8_t code, int id) {
    wpa_buf *msg = wpa_buf_alloc(EAP_HDR_LEN);
    if (msg == nullptr) return nullptr;
    wpa_buf_put_u8(msg, code);
    wpa_buf_put_u8(msg, static_cast<uint8_t>(id < 0 ? 0 : id));
    wpa_buf_put_be16(msg, EAP_HDR_LEN);
    return msg;
}

// ------------------------------------------------------------------ entry actions

void enter_disabled(eap_server_session *sm) {
    enter(sm, EAP_SRV_DISABLED);
    sm->num_rounds = 0;
}

void enter_initialize(eap_server_session *sm) {
    enter(sm, EAP_SRV_INITIALIZE);
    // On a restart the identity is freed only when this is not a local server.
    if (sm->eap_if.eapRestart && !sm->eap_server && sm->identity != nullptr)
        eap_server_free_bin(sm->identity, sm->identity_len);
    sm->currentId = -1;
    sm->try_initiate_reauth = false;
    sm->eap_if.eapSuccess = false;
    sm->eap_if.eapFail = false;
    sm->eap_if.eapTimeout = false;
    eap_server_free_bin(sm->eap_if.eapKeyData, sm->eap_if.eapKeyDataLen);
    eap_server_free_bin(sm->eap_if.eapSessionId, sm->eap_if.eapSessionIdLen);
    sm->eap_if.eapKeyAvailable = false;
    sm->eap_if.eapRestart = false;
    // Drops any method left over, so PICK_UP_METHOD and PROPOSE_METHOD always start with no
    // method.
    eap_server_drop_method(sm);
    sm->user_eap_method_index = 0;
    // With backend_auth the first response is already in eapRespData. Parsing it here lets the
    // INITIALIZE step choose NAK or pick-up, and adopting its id makes the next request id follow
    // it.
    if (sm->backend_auth) {
        parse_response(sm, sm->eap_if.eapRespData);
        if (sm->rxResp) sm->currentId = sm->respId;
    }
    sm->num_rounds = 0;
    sm->method_pending = METHOD_PENDING_NONE;
    const uint8_t *a = sm->peer_addr;
    wpa_msg_iface(sm->msg_ctx, MSG_INFO, "CTRL-EVENT-EAP-STARTED %02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1],
                  a[2], a[3], a[4], a[5]);
}

void enter_pick_up_method(eap_server_session *sm) {
    enter(sm, EAP_SRV_PICK_UP_METHOD);
    // Only Identity can take over a conversation that the lower layer started.
    if (sm->respMethod != EAP_TYPE_IDENTITY) return;
    // If the Identity method or its initPickUp is missing or fails, m stays null and the
    // PICK_UP_METHOD step falls back to SELECT_ACTION.
    const eap_server_method *m = eap_server_method_find(EAP_VENDOR_IETF, EAP_TYPE_IDENTITY);
    if (m == nullptr || m->initPickUp == nullptr) return;
    void *priv = m->initPickUp(sm);
    if (priv == nullptr) return;
    sm->m = m;
    sm->eap_method_priv = priv;
    sm->currentMethod = EAP_TYPE_IDENTITY;
    wpa_msg_iface(sm->msg_ctx, MSG_INFO, "CTRL-EVENT-EAP-PROPOSED-METHOD method=%u", EAP_TYPE_IDENTITY);
}

void enter_idle(eap_server_session *sm) {
    enter(sm, EAP_SRV_IDLE);
    // The owner counts retransWhile down once a second; the IDLE step retransmits when it reaches
    // 0.
    sm->eap_if.retransWhile = calculate_timeout(sm);
}

void enter_received(eap_server_session *sm) {
    enter(sm, EAP_SRV_RECEIVED);
    parse_response(sm, sm->eap_if.eapRespData);
}

void enter_discard(eap_server_session *sm) {
    enter(sm, EAP_SRV_DISCARD);
    sm->eap_if.eapResp = false;
    // eapNoReq tells the lower layer that no request answers this discarded response.
    sm->eap_if.eapNoReq = true;
}

void enter_integrity_check(eap_server_session *sm) {
    enter(sm, EAP_SRV_INTEGRITY_CHECK);
    // A response whose header length does not hold is ignored without asking the method. Otherwise
    // the method's check returning true means ignore.
    if (sm->eap_if.eapRespData == nullptr || !eap_hdr_len_valid(sm->eap_if.eapRespData, 1)) {
        sm->ignore = true;
        return;
    }
    sm->ignore = sm->m->check != nullptr && sm->m->check(sm, sm->eap_method_priv, sm->eap_if.eapRespData);
}

void enter_method_response(eap_server_session *sm) {
    enter(sm, EAP_SRV_METHOD_RESPONSE);
    if (sm->m == nullptr || sm->eap_if.eapRespData == nullptr ||
        !eap_hdr_len_valid(sm->eap_if.eapRespData, 1))
        return;
    if (sm->m->process != nullptr) sm->m->process(sm, sm->eap_method_priv, sm->eap_if.eapRespData);
    // While the method is not done, CONTINUE sends the METHOD_RESPONSE step on to build the next
    // request, or to wait if the method is pending.
    if (!eap_server_method_done(sm)) {
        sm->methodState = METHOD_CONTINUE;
        return;
    }
    // Old key material and session id are freed before the finished method supplies new ones, so
    // nothing from an earlier method remains when a method has no getter.
    eap_server_free_bin(sm->eap_if.eapKeyData, sm->eap_if.eapKeyDataLen);
    if (sm->m->getKey != nullptr)
        sm->eap_if.eapKeyData = sm->m->getKey(sm, sm->eap_method_priv, &sm->eap_if.eapKeyDataLen);
    eap_server_free_bin(sm->eap_if.eapSessionId, sm->eap_if.eapSessionIdLen);
    if (sm->m->getSessionId != nullptr)
        sm->eap_if.eapSessionId = sm->m->getSessionId(sm, sm->eap_method_priv, &sm->eap_if.eapSessionIdLen);
    sm->methodState = METHOD_END;
}

void enter_method_request(eap_server_session *sm) {
    enter(sm, EAP_SRV_METHOD_REQUEST);
    if (sm->m == nullptr) return;
    // A fresh identifier is taken before building, because the method writes it into its request.
    sm->currentId = next_id(sm);
    set_req(sm, sm->m->buildReq(sm, sm->eap_method_priv, static_cast<uint8_t>(sm->currentId)));
    // 0 means no method timeout, so calculate_timeout uses the 3, 6, 12, 20 back-off.
    sm->methodTimeout = sm->m->getTimeout != nullptr ? sm->m->getTimeout(sm, sm->eap_method_priv) : 0;
}

void enter_send_request(eap_server_session *sm) {
    enter(sm, EAP_SRV_SEND_REQUEST);
    // Each new request restarts the back-off at its first step.
    sm->retransCount = 0;
    wpa_buf_free(sm->lastReqData);
    sm->lastReqData = nullptr;
    if (sm->eap_if.eapReqData != nullptr) {
        // The copy is what RETRANSMIT resends. eapReq is raised only if the copy succeeded.
        sm->lastReqData = wpa_buf_dup(sm->eap_if.eapReqData);
        sm->eap_if.eapReq = sm->lastReqData != nullptr;
        sm->eap_if.eapResp = false;
    } else {
        // With nothing to send, eapNoReq is raised. The METHOD_REQUEST step then sees eapNoReq
        // without eapReq and fails.
        sm->eap_if.eapResp = false;
        sm->eap_if.eapReq = false;
        sm->eap_if.eapNoReq = true;
    }
}

void enter_propose_method(eap_server_session *sm) {
    enter(sm, EAP_SRV_PROPOSE_METHOD);
    sm->try_initiate_reauth = false;
    // Takes the next candidate from the user's list and skips any whose init fails. The IETF/NONE
    // pair ends the list.
    for (;;) {
        int vendor;
        unsigned int type;
        eap_server_next_method(sm, &vendor, &type);
        eap_server_drop_method(sm);
        if (vendor == EAP_VENDOR_IETF && type == EAP_TYPE_NONE) break;
        const eap_server_method *m = eap_server_method_find(vendor, type);
        void *priv = m != nullptr ? m->init(sm) : nullptr;
        if (priv != nullptr) {
            sm->m = m;
            sm->eap_method_priv = priv;
            sm->currentMethod = type;
            break;
        }
        // Identity is offered again and again while the station is unknown: once is enough.
        if (vendor == EAP_VENDOR_IETF && type == EAP_TYPE_IDENTITY) break;
    }
    // With no method, the PROPOSE_METHOD step still moves to METHOD_REQUEST, and that step sends
    // FAILURE because m is null.
    if (sm->m == nullptr) {
        eap_server_log_text(sm, "Could not find suitable EAP method");
        sm->decision = DECISION_FAILURE;
        return;
    }
    // Identity and Notification start in CONTINUE, so a Nak to them is not treated as a method
    // Nak. RECEIVED honours a Nak only in PROPOSED.
    sm->methodState = sm->m->vendor == EAP_VENDOR_IETF && (sm->currentMethod == EAP_TYPE_IDENTITY ||
                                                           sm->currentMethod == EAP_TYPE_NOTIFICATION)
                          ? METHOD_CONTINUE
                          : METHOD_PROPOSED;
    wpa_msg_iface(sm->msg_ctx, MSG_INFO, "CTRL-EVENT-EAP-PROPOSED-METHOD vendor=%u method=%u",
                  static_cast<unsigned int>(sm->m->vendor), sm->currentMethod);
    eap_server_log_text(sm, "Propose EAP method vendor=%u method=%u",
                        static_cast<unsigned int>(sm->m->vendor), sm->currentMethod);
}

void enter_nak(eap_server_session *sm) {
    enter(sm, EAP_SRV_NAK);
    eap_server_drop_method(sm);
    // Only a legacy Nak narrows the user's list. Any other Nak just goes back to SELECT_ACTION
    // with the method dropped.
    if (sm->respMethod != EAP_TYPE_NAK) return;
    size_t len = 0;
    // eap_hdr_validate yields the Nak's payload, the types the peer asks for, and its length.
    const uint8_t *pos = eap_hdr_validate(EAP_VENDOR_IETF, EAP_TYPE_NAK, sm->eap_if.eapRespData, &len);
    if (pos != nullptr) eap_server_update_methods_by_nak(sm, pos, len);
}

void enter_retransmit(eap_server_session *sm) {
    enter(sm, EAP_SRV_RETRANSMIT);
    // Counted before the check. With MaxRetrans 5, the sixth expiry makes 6, which exceeds 5, so
    // nothing is resent and the RETRANSMIT step ends in TIMEOUT_FAILURE.
    sm->retransCount++;
    if (sm->retransCount <= sm->MaxRetrans && sm->lastReqData != nullptr) {
        wpa_buf *copy = wpa_buf_dup(sm->lastReqData);
        // A fresh copy replaces eapReqData so the kept lastReqData stays available for later
        // retransmissions.
        set_req(sm, copy);
        if (copy != nullptr) sm->eap_if.eapReq = true;
    }
}

void enter_success(eap_server_session *sm) {
    enter(sm, EAP_SRV_SUCCESS);
    // Success reuses the last request's identifier. Dropping lastReqData means nothing is
    // retransmitted afterwards.
    set_req(sm, build_code(EAP_CODE_SUCCESS, sm->currentId));
    wpa_buf_free(sm->lastReqData);
    sm->lastReqData = nullptr;
    // eapKeyAvailable is raised only when the finished method produced key data.
    if (sm->eap_if.eapKeyData != nullptr) sm->eap_if.eapKeyAvailable = true;
    sm->eap_if.eapSuccess = true;
    const uint8_t *a = sm->peer_addr;
    wpa_msg_iface(sm->msg_ctx, MSG_INFO, "CTRL-EVENT-EAP-SUCCESS %02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1],
                  a[2], a[3], a[4], a[5]);
}

void enter_failure(eap_server_session *sm) {
    enter(sm, EAP_SRV_FAILURE);
    set_req(sm, build_code(EAP_CODE_FAILURE, sm->currentId));
    wpa_buf_free(sm->lastReqData);
    sm->lastReqData = nullptr;
    sm->eap_if.eapFail = true;
    const uint8_t *a = sm->peer_addr;
    wpa_msg_iface(sm->msg_ctx, MSG_INFO, "CTRL-EVENT-EAP-FAILURE %02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1],
                  a[2], a[3], a[4], a[5]);
}

// Shared by the local and pass-through branches; st picks TIMEOUT_FAILURE or TIMEOUT_FAILURE2.
void enter_timeout_failure(eap_server_session *sm, eap_server_state st) {
    enter(sm, st);
    sm->eap_if.eapTimeout = true;
}

void enter_initiate_reauth_start(eap_server_session *sm) {
    enter(sm, EAP_SRV_INITIATE_REAUTH_START);
    sm->initiate_reauth_start_sent = true;
    // try_initiate_reauth shortens the timeout to 1 second and makes an unanswered Re-auth-Start
    // go to SELECT_ACTION instead of being retransmitted.
    sm->try_initiate_reauth = true;
    sm->currentId = next_id(sm);
    const char *domain =
        sm->cb != nullptr && sm->cb->get_erp_domain != nullptr ? sm->cb->get_erp_domain(sm->owner) : nullptr;
    size_t dlen = domain != nullptr ? strlen(domain) : 0;
    // A name over 255 bytes cannot fit the 1-byte TLV length, so the TLV is left out.
    if (dlen > 255) dlen = 0; // a TLV carries at most 255 bytes
    // The type and reserved bytes make 2, plus 2 bytes of TLV header and the name. An 11-byte
    // domain gives plen 15 and a message length of 19.
    const size_t plen = 2 + (dlen > 0 ? 2 + dlen : 0);
    wpa_buf *msg = wpa_buf_alloc(EAP_HDR_LEN + plen);
    if (msg != nullptr) {
        wpa_buf_put_u8(msg, EAP_CODE_INITIATE);
        wpa_buf_put_u8(msg, static_cast<uint8_t>(sm->currentId));
        wpa_buf_put_be16(msg, static_cast<uint16_t>(EAP_HDR_LEN + plen));
        wpa_buf_put_u8(msg, EAP_ERP_TYPE_REAUTH_START);
        wpa_buf_put_u8(msg, 0); // reserved
        if (dlen > 0) {
            wpa_buf_put_u8(msg, EAP_ERP_TLV_DOMAIN_NAME);
            wpa_buf_put_u8(msg, static_cast<uint8_t>(dlen));
            wpa_buf_put_data(msg, domain, dlen);
        }
    }
    // If allocation failed, eapReqData becomes null and SEND_REQUEST signals eapNoReq.
    set_req(sm, msg);
}

void enter_select_action(eap_server_session *sm) {
    enter(sm, EAP_SRV_SELECT_ACTION);
    sm->decision = eap_server_policy_decision(sm);
}

// ------------------------------------------------------------------ pass-through

void enter_initialize_passthrough(eap_server_session *sm) {
    enter(sm, EAP_SRV_INITIALIZE_PASSTHROUGH);
    wpa_buf_free(sm->eap_if.aaaEapRespData);
    // Clears any response left on the pass-through side before the first forward.
    sm->eap_if.aaaEapRespData = nullptr;
}

void enter_aaa_request(eap_server_session *sm) {
    enter(sm, EAP_SRV_AAA_REQUEST);
    wpa_buf_free(sm->eap_if.aaaEapRespData);
    // Forwards a copy of the peer's response to the pass-through side; the session keeps
    // eapRespData unchanged.
    sm->eap_if.aaaEapRespData =
        sm->eap_if.eapRespData != nullptr ? wpa_buf_dup(sm->eap_if.eapRespData) : nullptr;
}

void enter_aaa_idle(eap_server_session *sm) {
    enter(sm, EAP_SRV_AAA_IDLE);
    sm->eap_if.aaaFail = false;
    sm->eap_if.aaaSuccess = false;
    sm->eap_if.aaaEapReq = false;
    sm->eap_if.aaaEapNoReq = false;
    // Every AAA result flag is cleared and aaaEapResp is raised, so AAA_IDLE waits for a fresh
    // answer.
    sm->eap_if.aaaEapResp = true;
}

wpa_buf *copy_aaa_request(eap_server_session *sm) {
    return sm->eap_if.aaaEapReqData != nullptr ? wpa_buf_dup(sm->eap_if.aaaEapReqData) : nullptr;
}

void enter_aaa_response(eap_server_session *sm) {
    enter(sm, EAP_SRV_AAA_RESPONSE);
    set_req(sm, copy_aaa_request(sm));
    // The identifier of the relayed request becomes currentId, so RECEIVED2 accepts only responses
    // that match it.
    sm->currentId = sm->eap_if.eapReqData != nullptr ? eap_get_id(sm->eap_if.eapReqData) : -1;
    sm->methodTimeout = sm->eap_if.aaaMethodTimeout;
}

void enter_failure2(eap_server_session *sm) {
    enter(sm, EAP_SRV_FAILURE2);
    set_req(sm, copy_aaa_request(sm));
    sm->eap_if.eapFail = true;
}

void enter_success2(eap_server_session *sm) {
    enter(sm, EAP_SRV_SUCCESS2);
    set_req(sm, copy_aaa_request(sm));
    // Copies the AAA side's key state; the key is copied only when it is both available and
    // present.
    sm->eap_if.eapKeyAvailable = sm->eap_if.aaaEapKeyAvailable;
    eap_server_free_bin(sm->eap_if.eapKeyData, sm->eap_if.eapKeyDataLen);
    if (sm->eap_if.aaaEapKeyAvailable && sm->eap_if.aaaEapKeyData != nullptr) {
        sm->eap_if.eapKeyData = static_cast<uint8_t *>(malloc(sm->eap_if.aaaEapKeyDataLen + 1));
        if (sm->eap_if.eapKeyData != nullptr) {
            memcpy(sm->eap_if.eapKeyData, sm->eap_if.aaaEapKeyData, sm->eap_if.aaaEapKeyDataLen);
            sm->eap_if.eapKeyDataLen = sm->eap_if.aaaEapKeyDataLen;
        }
    }
    sm->eap_if.eapSuccess = true;
    sm->start_reauth = true;
}

void enter_send_request2(eap_server_session *sm) {
    // Reuses SEND_REQUEST's work and then overrides the state. enter has already set changed.
    enter_send_request(sm);
    sm->state = EAP_SRV_SEND_REQUEST2;
}

void enter_idle2(eap_server_session *sm) {
    enter(sm, EAP_SRV_IDLE2);
    sm->eap_if.retransWhile = calculate_timeout(sm);
}

void enter_retransmit2(eap_server_session *sm) {
    // Same as RETRANSMIT, including the MaxRetrans check done by its step, but it stays on the
    // pass-through branch.
    enter_retransmit(sm);
    sm->state = EAP_SRV_RETRANSMIT2;
}

void enter_received2(eap_server_session *sm) {
    enter(sm, EAP_SRV_RECEIVED2);
    parse_response(sm, sm->eap_if.eapRespData);
}

void enter_discard2(eap_server_session *sm) {
    enter(sm, EAP_SRV_DISCARD2);
    sm->eap_if.eapResp = false;
    sm->eap_if.eapNoReq = true;
}

// ------------------------------------------------------------------ transitions

void step_pending(eap_server_session *sm, void (*again)(eap_server_session *),
                  void (*next)(eap_server_session *)) {
    // WAIT makes no transition, so the step loop stops until the method is resumed. CONT clears
    // the flag and reruns the same entry action.
    if (sm->method_pending == METHOD_PENDING_WAIT) return;
    if (sm->method_pending == METHOD_PENDING_CONT) {
        sm->method_pending = METHOD_PENDING_NONE;
        again(sm);
        return;
    }
    next(sm);
}

void step(eap_server_session *sm) {
    // Restart and a disabled port take precedence over every state. DISABLED is entered only once,
    // so the loop settles.
    if (sm->eap_if.eapRestart || !sm->eap_if.portEnabled) {
        if (sm->eap_if.portEnabled)
            enter_initialize(sm);
        else if (sm->state != EAP_SRV_DISABLED)
            enter_disabled(sm);
        return;
    }
    // num_rounds grows by one per response received in IDLE. At 51 a single Failure is sent and
    // the count moves to 52, after which every step does nothing until a restart.
    if (sm->num_rounds > EAP_SERVER_MAX_AUTH_ROUNDS) {
        if (sm->num_rounds == EAP_SERVER_MAX_AUTH_ROUNDS + 1) {
            sm->num_rounds++;
            enter_failure(sm);
        }
        return;
    }
    switch (sm->state) {
    case EAP_SRV_DISABLED:
        enter_initialize(sm);
        break;
    case EAP_SRV_INITIALIZE:
        // A response that arrived before the session started is either a Nak or taken over by
        // Identity. Without one, the policy decides.
        if (sm->backend_auth && sm->rxResp) {
            if (response_is_nak(sm))
                enter_nak(sm);
            else
                enter_pick_up_method(sm);
        } else {
            enter_select_action(sm);
        }
        break;
    case EAP_SRV_PICK_UP_METHOD:
        if (sm->m != nullptr)
            enter_method_response(sm);
        else
            enter_select_action(sm);
        break;
    case EAP_SRV_IDLE:
        // The timer is checked before a response, so an expiry and a response in the same call
        // retransmit first.
        if (sm->eap_if.retransWhile == 0) {
            if (sm->try_initiate_reauth)
                enter_select_action(sm);
            else
                enter_retransmit(sm);
        } else if (sm->eap_if.eapResp) {
            sm->num_rounds++;
            enter_received(sm);
        }
        break;
    case EAP_SRV_RECEIVED:
        // The response must carry currentId. A Nak is accepted only for a method still in
        // PROPOSED; otherwise the response must name the current method.
        if (sm->rxResp && sm->respId == sm->currentId && response_is_nak(sm) &&
            sm->methodState == METHOD_PROPOSED) {
            enter_nak(sm);
        } else if (sm->rxResp && sm->respId == sm->currentId && response_names_current_method(sm)) {
            enter_integrity_check(sm);
        } else {
            eap_server_log_text(sm, "Discard received EAP message");
            enter_discard(sm);
        }
        break;
    case EAP_SRV_INTEGRITY_CHECK:
        if (sm->ignore)
            enter_discard(sm);
        else
            enter_method_response(sm);
        break;
    case EAP_SRV_METHOD_RESPONSE:
        if (sm->methodState == METHOD_END)
            enter_select_action(sm);
        else
            step_pending(sm, enter_method_response, enter_method_request);
        break;
    case EAP_SRV_METHOD_REQUEST:
        if (sm->m == nullptr) {
            enter_failure(sm);
            break;
        }
        enter_send_request(sm);
        // SEND_REQUEST had nothing to send, either from the method or from a failed copy, so the
        // conversation fails here instead of idling.
        if (sm->eap_if.eapNoReq && !sm->eap_if.eapReq) enter_failure(sm);
        break;
    case EAP_SRV_PROPOSE_METHOD:
        // A method that waits is proposed again once it may go on: the user's list steps
        // back to it.
        if (sm->method_pending == METHOD_PENDING_CONT && sm->user_eap_method_index > 0)
            sm->user_eap_method_index--;
        step_pending(sm, enter_propose_method, enter_method_request);
        break;
    case EAP_SRV_SELECT_ACTION:
        // The decision was set by SELECT_ACTION's entry action through eap_server_policy_decision.
        switch (sm->decision) {
        case DECISION_FAILURE:
            enter_failure(sm);
            break;
        case DECISION_SUCCESS:
            enter_success(sm);
            break;
        case DECISION_PASSTHROUGH:
            enter_initialize_passthrough(sm);
            break;
        case DECISION_INITIATE_REAUTH_START:
            enter_initiate_reauth_start(sm);
            break;
        case DECISION_CONTINUE:
            enter_propose_method(sm);
            break;
        }
        break;
    case EAP_SRV_INITIATE_REAUTH_START:
    // Both states send whatever is now in eapReqData.
    case EAP_SRV_INITIATE_RECEIVED:
        enter_send_request(sm);
        break;
    case EAP_SRV_SEND_REQUEST:
    case EAP_SRV_DISCARD:
        enter_idle(sm);
        break;
    case EAP_SRV_NAK:
        enter_select_action(sm);
        break;
    case EAP_SRV_RETRANSMIT:
        if (sm->retransCount > sm->MaxRetrans)
            enter_timeout_failure(sm, EAP_SRV_TIMEOUT_FAILURE);
        else
            enter_idle(sm);
        break;
    // Terminal states: only a restart or a disabled port leaves them.
    case EAP_SRV_SUCCESS:
    case EAP_SRV_FAILURE:
    case EAP_SRV_TIMEOUT_FAILURE:
    case EAP_SRV_TIMEOUT_FAILURE2:
    case EAP_SRV_FAILURE2:
    case EAP_SRV_SUCCESS2:
        break;
    case EAP_SRV_INITIALIZE_PASSTHROUGH:
        // currentId -1 means no response has been received yet to forward, so the machine waits on
        // the AAA side directly.
        if (sm->currentId == -1)
            enter_aaa_idle(sm);
        else
            enter_aaa_request(sm);
        break;
    case EAP_SRV_AAA_REQUEST:
        enter_aaa_idle(sm);
        break;
    case EAP_SRV_AAA_IDLE:
        // Failure wins over success, a relayed request comes next, and a timeout counts only when
        // nothing else arrived.
        if (sm->eap_if.aaaFail)
            enter_failure2(sm);
        else if (sm->eap_if.aaaSuccess)
            enter_success2(sm);
        else if (sm->eap_if.aaaEapReq)
            enter_aaa_response(sm);
        else if (sm->eap_if.aaaTimeout)
            enter_timeout_failure(sm, EAP_SRV_TIMEOUT_FAILURE2);
        break;
    case EAP_SRV_AAA_RESPONSE:
        enter_send_request2(sm);
        break;
    case EAP_SRV_SEND_REQUEST2:
    case EAP_SRV_DISCARD2:
        enter_idle2(sm);
        break;
    case EAP_SRV_IDLE2:
        if (sm->eap_if.retransWhile == 0)
            enter_retransmit2(sm);
        else if (sm->eap_if.eapResp)
            enter_received2(sm);
        break;
    case EAP_SRV_RETRANSMIT2:
        if (sm->retransCount > sm->MaxRetrans)
            enter_timeout_failure(sm, EAP_SRV_TIMEOUT_FAILURE2);
        else
            enter_idle2(sm);
        break;
    case EAP_SRV_RECEIVED2:
        // On the pass-through branch only the identifier is checked, because the method runs on
        // the AAA side.
        if (sm->rxResp && sm->respId == sm->currentId)
            enter_aaa_request(sm);
        else
            enter_discard2(sm);
        break;
    }
}

} // namespace

// Calls step repeatedly until one call makes no transition, so one call can run through several
// states. Returns 1 if any transition occurred.
int eap_server_step(eap_server_session *sm) {
    bool any = false;
    do {
        sm->changed = false;
        step(sm);
        if (sm->changed) any = true;
    } while (sm->changed);
    return any ? 1 : 0;
}
