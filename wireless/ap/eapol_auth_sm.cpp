// The 802.1X port machines of the access point. Each machine function checks its global
// transitions first, then the transitions of its current state; entering a state runs
// the state's entry actions and marks the port changed, so that the step loop runs the
// machines again until nothing moves.
#include "wireless/ap/eapol_auth_sm.h"

#include "wireless/ap/eapol_auth_frame.h"
#include "wireless/core/eloop.h"
#include "wireless/core/wpabuf.h"
#include "wireless/eap/eap_server_i.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Upper bound on rounds in eapol_auth_port_run. When machines keep changing state for this many
// rounds, the run stops and reschedules itself through the event loop instead of looping on.
constexpr int kMaxRounds = 100;

// The format attribute makes the compiler check every call's format string against its arguments,
// as it does for printf.
void port_log(eapol_auth_port *p, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void port_log(eapol_auth_port *p, int level, const char *fmt, ...) {
    // Nothing is formatted when no logger is set. Longer messages are cut to 255 characters by
    // vsnprintf.
    if (p->ctx->cb.logger == nullptr) return;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    p->ctx->cb.logger(p->ctx->conf.ctx, p->addr, level, buf);
}

// The owner pointer from the configuration, handed as the first argument to every callback.
void *owner(const eapol_auth_port *p) {
    return p->ctx->conf.ctx;
}

bool sta_alive(const eapol_auth_port *p) {
    // Without a sta_entry_alive callback the station always counts as alive; otherwise any nonzero
    // return does.
    return p->ctx->cb.sta_entry_alive == nullptr || p->ctx->cb.sta_entry_alive(owner(p), p->addr) != 0;
}

// The name of a method type in the server's registry.
const char *eap_type_text(int type) {
    // Ports start with type -1. Negative types give "none" instead of being cast to a huge
    // unsigned value.
    return type < 0 ? "none" : eap_server_method_name(0, static_cast<unsigned>(type));
}

void send_eap(eapol_auth_port *p, const uint8_t *data, size_t len) {
    // The frame counts as transmitted even when no eapol_send callback is set.
    if (p->ctx->cb.eapol_send != nullptr)
        p->ctx->cb.eapol_send(owner(p), p->sta, EAPOL_TYPE_EAP_PACKET, data, len);
    p->c.dot1xAuthEapolFramesTx++;
}

// Sends the EAP server's current request (or its final Success/Failure).
void tx_req(eapol_auth_port *p) {
    const wpa_buf *req = p->eap_if->eapReqData;
    // Four bytes are the EAP header (code, identifier, length). Shorter data cannot supply the
    // code and identifier read below.
    if (req == nullptr || wpa_buf_len(req) < 4) {
        port_log(p, 0, "TxReq called, but there is no EAP request from authentication server");
        return;
    }
    // While the port waits for EAPOL-Start, nothing is sent and last_eap_id is kept.
    // eapol_auth_port_rx clears this flag when a Start arrives.
    if (p->flags & EAPOL_PORT_WAIT_START) return;
    const uint8_t *d = wpa_buf_head(req);
    // Remembered so that tx_canned can number its Success or Failure after the last packet sent.
    p->last_eap_id = d[1];
    port_log(p, 0, "Sending EAP Packet (identifier %d)", p->last_eap_id);
    send_eap(p, d, wpa_buf_len(req));
    // Only a Request has a type byte at offset 4. A 4-byte Success or Failure leaves
    // eap_type_authsrv and the request counters alone. Type 1 is counted as an Identity request.
    if (d[0] == EAP_CODE_REQUEST && wpa_buf_len(req) >= 5) {
        p->eap_type_authsrv = d[4];
        if (d[4] == 1)
            p->c.dot1xAuthEapolReqIdFramesTx++;
        else
            p->c.dot1xAuthEapolReqFramesTx++;
    }
}

void tx_canned(eapol_auth_port *p, bool success) {
    // The identifier is a uint8_t, so it wraps. If the last one was 255, the canned packet carries
    // 0.
    p->last_eap_id++;
    const uint8_t code = success ? EAP_CODE_SUCCESS : EAP_CODE_FAILURE;
    // Header-only packet: the length field is big-endian 0x0004, i.e. 4 bytes.
    const uint8_t pkt[4] = {code, p->last_eap_id, 0, 4};
    port_log(p, 0, "Sending canned EAP packet %s (identifier %d)", success ? "SUCCESS" : "FAILURE",
             p->last_eap_id);
    send_eap(p, pkt, sizeof(pkt));
}

// Records the status and tells the owner 1 only for PORT_AUTHORIZED, 0 otherwise.
void set_port_status(eapol_auth_port *p, eapol_port_status status) {
    p->authPortStatus = status;
    if (p->ctx->cb.set_port_authorized != nullptr)
        p->ctx->cb.set_port_authorized(owner(p), p->sta, status == PORT_AUTHORIZED ? 1 : 0);
}

// Reports the outcome, whether the port is a pre-authentication one, and the remediation value.
void finished(eapol_auth_port *p, bool success) {
    if (p->ctx->cb.finished != nullptr)
        p->ctx->cb.finished(owner(p), p->sta, success ? 1 : 0, (p->flags & EAPOL_PORT_PREAUTH) ? 1 : 0,
                            p->remediation);
}

// ---- Authenticator PAE ----

void pae_enter(eapol_auth_port *p, eapol_auth_pae_state s, bool global) {
    // A global transition re-enters its state on every round while its condition holds. The port
    // is marked changed only when the state actually differs, otherwise the run would never
    // settle. Entry actions still run on each such re-entry. Non-global entries always mark
    // changed, including self-transitions such as FORCE_AUTH on EAPOL-Start.
    const eapol_auth_pae_state prev = p->auth_pae_state;
    if (!global || prev != s) p->changed = true;
    p->auth_pae_state = s;
    eapol_auth_counters &c = p->c;
    switch (s) {
    case AUTH_PAE_INITIALIZE:
        // Setting portMode back to AUTO makes the first global condition in pae_step false again,
        // so INITIALIZE can be left.
        p->portMode = PORT_AUTO;
        p->keyRun = false;
        break;
    case AUTH_PAE_DISCONNECTED:
        // A logoff is counted by the state it ended. eapolLogoff is cleared below, so each logoff
        // is counted once.
        if (p->eapolLogoff) {
            if (prev == AUTH_PAE_CONNECTING)
                c.authEapLogoffsWhileConnecting++;
            else if (prev == AUTH_PAE_AUTHENTICATED)
                c.authAuthEapLogoffWhileAuthenticated++;
        }
        set_port_status(p, PORT_UNAUTHORIZED);
        p->reAuthCount = 0;
        p->eapolLogoff = false;
        // Leaving INITIALIZE is not a failed authentication, so finished is not reported then.
        // This covers port creation, for example.
        if (prev != AUTH_PAE_INITIALIZE) finished(p, false);
        break;
    case AUTH_PAE_RESTART:
        if (prev == AUTH_PAE_AUTHENTICATED) {
            if (p->reAuthenticate) c.authAuthReauthsWhileAuthenticated++;
            if (p->eapolStart) c.authAuthEapStartsWhileAuthenticated++;
            if (p->eapolLogoff) c.authAuthEapLogoffWhileAuthenticated++;
        }
        // pae_step leaves RESTART only once eapRestart reads false again.
        p->eap_if->eapRestart = true;
        break;
    case AUTH_PAE_CONNECTING:
        if (prev != AUTH_PAE_CONNECTING) c.authEntersConnecting++;
        p->reAuthenticate = false;
        // Reset to 0 in DISCONNECTED and AUTHENTICATED. With reAuthMax 2: two failed attempts
        // raise it to 2, and the third entry makes it 3. pae_step then sees 3 > 2 and goes to
        // DISCONNECTED.
        p->reAuthCount++;
        break;
    case AUTH_PAE_AUTHENTICATING:
        p->eapolStart = false;
        p->authSuccess = false;
        p->authFail = false;
        p->authTimeout = false;
        // The backend machine leaves IDLE only while authStart is set; BE_AUTH_IDLE clears it. The
        // result flags cleared above belong to the new attempt.
        p->authStart = true;
        p->keyRun = false;
        p->keyDone = false;
        c.authEntersAuthenticating++;
        break;
    case AUTH_PAE_AUTHENTICATED:
        if (prev == AUTH_PAE_AUTHENTICATING && p->authSuccess) c.authAuthSuccessesWhileAuthenticating++;
        set_port_status(p, PORT_AUTHORIZED);
        p->reAuthCount = 0;
        port_log(p, 1, "authenticated - EAP type: %d (%s)%s", p->eap_type_authsrv,
                 eap_type_text(p->eap_type_authsrv),
                 (p->flags & EAPOL_PORT_PREAUTH)       ? " (pre-authentication)"
                 : (p->flags & EAPOL_PORT_PMKSA_CACHE) ? " (PMKSA cache)"
                                                       : "");
        finished(p, true);
        break;
    case AUTH_PAE_HELD:
        if (prev == AUTH_PAE_AUTHENTICATING && p->authFail) c.authAuthFailWhileAuthenticating++;
        set_port_status(p, PORT_UNAUTHORIZED);
        // quietPeriod defaults to 60. tick counts quietWhile down each second, and HELD is left
        // for RESTART at 0, so a failed station waits about a minute.
        p->quietWhile = static_cast<int>(p->quietPeriod);
        p->eapolLogoff = false;
        port_log(p, 2, "authentication failed - EAP type: %d (%s)", p->eap_type_authsrv,
                 eap_type_text(p->eap_type_authsrv));
        // Logged only when a response type has been seen (not -1) and it differs from the last
        // request's type.
        if (p->eap_type_authsrv != p->eap_type_supp && p->eap_type_supp >= 0)
            port_log(p, 1, "Supplicant used different EAP type: %d (%s)", p->eap_type_supp,
                     eap_type_text(p->eap_type_supp));
        finished(p, false);
        break;
    case AUTH_PAE_ABORTING:
        if (prev == AUTH_PAE_AUTHENTICATING) {
            if (p->authTimeout) c.authAuthTimeoutsWhileAuthenticating++;
            if (p->eapolStart) c.authAuthEapStartsWhileAuthenticating++;
            if (p->eapolLogoff) c.authAuthEapLogoffWhileAuthenticating++;
        }
        // authAbort drives be_step into BE_AUTH_INITIALIZE, whose entry clears it. ABORTING waits
        // for that before moving on.
        p->authAbort = true;
        p->keyRun = false;
        p->keyDone = false;
        break;
    case AUTH_PAE_FORCE_AUTH:
        set_port_status(p, PORT_AUTHORIZED);
        p->portMode = PORT_FORCE_AUTHORIZED;
        p->eapolStart = false;
        // Each EAPOL-Start re-enters this state (eapolStart is cleared here), so every Start gets
        // another canned Success with the next identifier.
        tx_canned(p, true);
        break;
    case AUTH_PAE_FORCE_UNAUTH:
        set_port_status(p, PORT_UNAUTHORIZED);
        p->portMode = PORT_FORCE_UNAUTHORIZED;
        p->eapolStart = false;
        tx_canned(p, false);
        break;
    }
}

void pae_step(eapol_auth_port *p) {
    const eap_eapol_interface *e = p->eap_if;
    // INITIALIZE is checked first, so initialize or a disabled port beats the forced modes. A
    // forced state is re-entered only while portMode differs, and entering it sets portMode.
    if ((p->portControl == PORT_AUTO && p->portMode != PORT_AUTO) || p->initialize || !e->portEnabled) {
        pae_enter(p, AUTH_PAE_INITIALIZE, true);
        return;
    }
    if (p->portControl == PORT_FORCE_AUTHORIZED && p->portMode != PORT_FORCE_AUTHORIZED) {
        pae_enter(p, AUTH_PAE_FORCE_AUTH, true);
        return;
    }
    if (p->portControl == PORT_FORCE_UNAUTHORIZED && p->portMode != PORT_FORCE_UNAUTHORIZED) {
        pae_enter(p, AUTH_PAE_FORCE_UNAUTH, true);
        return;
    }
    switch (p->auth_pae_state) {
    case AUTH_PAE_INITIALIZE:
        pae_enter(p, AUTH_PAE_DISCONNECTED, false);
        break;
    case AUTH_PAE_DISCONNECTED:
        pae_enter(p, AUTH_PAE_RESTART, false);
        break;
    case AUTH_PAE_RESTART:
        if (!e->eapRestart) pae_enter(p, AUTH_PAE_CONNECTING, false);
        break;
    case AUTH_PAE_CONNECTING:
        // Logoff and exceeding reAuthMax are checked before any EAP result.
        if (p->eapolLogoff || p->reAuthCount > p->reAuthMax)
            pae_enter(p, AUTH_PAE_DISCONNECTED, false);
        else if ((e->eapReq && p->reAuthCount <= p->reAuthMax) || e->eapSuccess || e->eapFail)
            pae_enter(p, AUTH_PAE_AUTHENTICATING, false);
        break;
    case AUTH_PAE_AUTHENTICATING:
        // Success counts only with portValid. portValid starts true only without conf.wpa, so
        // under WPA authSuccess alone does not authenticate. A finished key exchange without
        // portValid leads to HELD.
        if (p->authSuccess && p->portValid)
            pae_enter(p, AUTH_PAE_AUTHENTICATED, false);
        else if (p->authFail || (p->keyDone && !p->portValid))
            pae_enter(p, AUTH_PAE_HELD, false);
        else if (p->eapolStart || p->eapolLogoff || p->authTimeout)
            pae_enter(p, AUTH_PAE_ABORTING, false);
        break;
    case AUTH_PAE_AUTHENTICATED:
        // A new Start or a reauthentication request wins over a logoff.
        if (p->eapolStart || p->reAuthenticate)
            pae_enter(p, AUTH_PAE_RESTART, false);
        else if (p->eapolLogoff || !p->portValid)
            pae_enter(p, AUTH_PAE_DISCONNECTED, false);
        break;
    case AUTH_PAE_ABORTING:
        // Nothing moves while authAbort is still set; the backend machine clears it.
        if (p->eapolLogoff && !p->authAbort)
            pae_enter(p, AUTH_PAE_DISCONNECTED, false);
        else if (!p->eapolLogoff && !p->authAbort)
            pae_enter(p, AUTH_PAE_RESTART, false);
        break;
    case AUTH_PAE_HELD:
        // quietWhile is decremented once a second by eapol_auth_port_tick.
        if (p->quietWhile == 0) pae_enter(p, AUTH_PAE_RESTART, false);
        break;
    case AUTH_PAE_FORCE_AUTH:
        // A non-global self-transition: the canned Success and the counter logic in pae_enter run
        // again.
        if (p->eapolStart) pae_enter(p, AUTH_PAE_FORCE_AUTH, false);
        break;
    case AUTH_PAE_FORCE_UNAUTH:
        if (p->eapolStart) pae_enter(p, AUTH_PAE_FORCE_UNAUTH, false);
        break;
    }
}

// ---- Backend Authentication ----

void be_enter(eapol_auth_port *p, eapol_be_state s, bool global) {
    const eapol_be_state prev = p->be_auth_state;
    if (!global || prev != s) p->changed = true;
    p->be_auth_state = s;
    eap_eapol_interface *e = p->eap_if;
    switch (s) {
    case BE_AUTH_INITIALIZE:
        // Clearing authAbort ends be_step's global condition, so IDLE follows and the PAE's
        // ABORTING can proceed.
        if (p->ctx->cb.abort_auth != nullptr) p->ctx->cb.abort_auth(owner(p), p->sta);
        e->eapNoReq = false;
        p->authAbort = false;
        break;
    case BE_AUTH_IDLE:
        p->authStart = false;
        break;
    case BE_AUTH_REQUEST:
        // The request is sent, then eapReq is cleared so it is consumed once. The server's next
        // eapReq re-enters REQUEST from be_step.
        tx_req(p);
        e->eapReq = false;
        p->c.backendOtherRequestsToSupplicant++;
        // A response that arrived before this request was sent belongs to the old one.
        p->eapolEap = false;
        break;
    case BE_AUTH_RESPONSE:
        p->authTimeout = false;
        p->eapolEap = false;
        e->eapNoReq = false;
        // serverTimeout defaults to 30 seconds. RESPONSE turns into TIMEOUT when tick brings
        // aWhile to 0; with serverTimeout 0 that happens on the next round. eapResp tells the
        // server that eapRespData holds a response.
        p->aWhile = static_cast<int>(p->serverTimeout);
        e->eapResp = true;
        p->c.backendResponses++;
        break;
    case BE_AUTH_SUCCESS:
        p->c.backendAuthSuccesses++;
        // tx_req forwards the server's final packet. keyRun lets the key transmit machine send
        // keys.
        tx_req(p);
        p->authSuccess = true;
        p->keyRun = true;
        break;
    case BE_AUTH_FAIL:
        p->c.backendAuthFails++;
        tx_req(p);
        p->authFail = true;
        break;
    case BE_AUTH_TIMEOUT:
        p->authTimeout = true;
        break;
    case BE_AUTH_IGNORE:
        e->eapNoReq = false;
        break;
    }
}

void be_step(eapol_auth_port *p) {
    const eap_eapol_interface *e = p->eap_if;
    // Outside AUTO mode the backend stays in INITIALIZE. Its entry actions, including the
    // abort_auth callback, run again on every round while this holds, though changed is set only
    // on the first entry.
    if (p->portControl != PORT_AUTO || p->initialize || p->authAbort) {
        be_enter(p, BE_AUTH_INITIALIZE, true);
        return;
    }
    switch (p->be_auth_state) {
    // The result states last one round, then fall back to IDLE.
    case BE_AUTH_INITIALIZE:
    case BE_AUTH_SUCCESS:
    case BE_AUTH_FAIL:
    case BE_AUTH_TIMEOUT:
        be_enter(p, BE_AUTH_IDLE, false);
        break;
    case BE_AUTH_REQUEST:
    case BE_AUTH_IGNORE:
        // A station response beats a new server request, which beats a server timeout.
        if (p->eapolEap)
            be_enter(p, BE_AUTH_RESPONSE, false);
        else if (e->eapReq)
            be_enter(p, BE_AUTH_REQUEST, false);
        else if (e->eapTimeout)
            be_enter(p, BE_AUTH_TIMEOUT, false);
        break;
    case BE_AUTH_RESPONSE:
        // eapNoReq (the server sends nothing) is checked first. An expired aWhile is checked
        // before the server's Fail or Success.
        if (e->eapNoReq) {
            be_enter(p, BE_AUTH_IGNORE, false);
        } else if (e->eapReq) {
            // Counted only for a request that answers a response, not for the first request out of
            // IDLE.
            p->c.backendAccessChallenges++;
            be_enter(p, BE_AUTH_REQUEST, false);
        } else if (p->aWhile == 0) {
            be_enter(p, BE_AUTH_TIMEOUT, false);
        } else if (e->eapFail) {
            be_enter(p, BE_AUTH_FAIL, false);
        } else if (e->eapSuccess) {
            be_enter(p, BE_AUTH_SUCCESS, false);
        }
        break;
    case BE_AUTH_IDLE:
        // IDLE acts only after the PAE has set authStart. A Fail is preferred over a request or a
        // Success.
        if (e->eapFail && p->authStart)
            be_enter(p, BE_AUTH_FAIL, false);
        else if (e->eapReq && p->authStart)
            be_enter(p, BE_AUTH_REQUEST, false);
        else if (e->eapSuccess && p->authStart)
            be_enter(p, BE_AUTH_SUCCESS, false);
        break;
    }
}

// ---- Reauthentication Timer, Key Transmit, Key Receive, Controlled Directions ----

void enter_small(eapol_auth_port *p, int *state, int s, bool global) {
    // The same changed rule as pae_enter, for the machines whose states are plain ints.
    if (!global || *state != s) p->changed = true;
    *state = s;
}

void reauth_step(eapol_auth_port *p) {
    // Any of these holds the timer in INITIALIZE with reAuthWhen reloaded, so the countdown starts
    // fresh once the port is authorized. reAuthEnabled is true only for a positive
    // eap_reauth_period.
    if (p->portControl != PORT_AUTO || p->initialize || p->authPortStatus == PORT_UNAUTHORIZED ||
        !p->reAuthEnabled) {
        enter_small(p, &p->reauth_timer_state, 0, true);
        p->reAuthWhen = static_cast<int>(p->reAuthPeriod);
        return;
    }
    if (p->reauth_timer_state == 0) {
        // Example: a period of 3600 sets reAuthenticate about an hour after authorization. The PAE
        // then goes from AUTHENTICATED to RESTART, and CONNECTING clears the flag. The owner gets
        // event 1.
        if (p->reAuthWhen == 0) {
            enter_small(p, &p->reauth_timer_state, 1, false);
            p->reAuthenticate = true;
            if (p->ctx->cb.eapol_event != nullptr) p->ctx->cb.eapol_event(owner(p), p->sta, 1);
        }
    } else {
        // REAUTHENTICATE lasts one round, then the timer reloads.
        enter_small(p, &p->reauth_timer_state, 0, false);
        p->reAuthWhen = static_cast<int>(p->reAuthPeriod);
    }
}

void key_tx_enter_transmit(eapol_auth_port *p) {
    enter_small(p, &p->auth_key_tx_state, 1, false);
    if (p->ctx->cb.tx_key != nullptr) p->ctx->cb.tx_key(owner(p), p->sta);
    // Clearing eapKeyAvailable makes each key from the server trigger one transmission. keyDone
    // feeds the PAE's AUTHENTICATING check.
    p->eap_if->eapKeyAvailable = false;
    p->keyDone = true;
}

void key_tx_step(eapol_auth_port *p) {
    if (p->initialize || p->portControl != PORT_AUTO) {
        enter_small(p, &p->auth_key_tx_state, 0, true);
        return;
    }
    const bool key = p->eap_if->eapKeyAvailable;
    if (p->auth_key_tx_state == 0) {
        // keyTxEnabled is set at creation only without conf.wpa and with a WEP key length. Ports
        // flagged for WPA never enter. Staying in KEY_TRANSMIT, a newly available key is sent
        // again.
        if (p->keyTxEnabled && key && p->keyRun && !(p->flags & EAPOL_PORT_USE_WPA)) key_tx_enter_transmit(p);
    } else if (!p->keyTxEnabled || !p->keyRun) {
        enter_small(p, &p->auth_key_tx_state, 0, false);
    } else if (key) {
        key_tx_enter_transmit(p);
    }
}

void key_rx_step(eapol_auth_port *p) {
    if (p->initialize || !p->eap_if->portEnabled) {
        enter_small(p, &p->key_rx_state, 0, true);
        return;
    }
    // rxKey is cleared on entry, so each time it is set produces one KEY_RECEIVE entry.
    if (p->rxKey) {
        enter_small(p, &p->key_rx_state, 1, false);
        p->rxKey = false;
    }
}

void ctrl_dir_step(eapol_auth_port *p) {
    // Ports are created in state 1. Initialize copies the administrative directions to the
    // operational ones.
    if (p->initialize) {
        enter_small(p, &p->ctrl_dir_state, 1, true);
        p->operControlledDirections = p->adminControlledDirections;
        return;
    }
    const bool enabled = p->eap_if->portEnabled;
    if (p->ctrl_dir_state == 0) {
        if (enabled && p->operEdge) {
            enter_small(p, &p->ctrl_dir_state, 1, false);
            p->operControlledDirections = p->adminControlledDirections;
        }
    } else if (p->operControlledDirections != p->adminControlledDirections) {
        enter_small(p, &p->ctrl_dir_state, 1, false);
        p->operControlledDirections = p->adminControlledDirections;
    } else if (!enabled || !p->operEdge) {
        enter_small(p, &p->ctrl_dir_state, 0, false);
        p->operControlledDirections = 0; // Both
    }
}

// ---- EAP server glue ----

int srv_get_user(void *ctx, const uint8_t *identity, size_t len, int phase2, eap_user *user) {
    // The server session was created with the port as its context, so the pointer casts back.
    // Without get_eap_user every lookup fails with -1.
    auto *p = static_cast<eapol_auth_port *>(ctx);
    if (p->ctx->cb.get_eap_user == nullptr) return -1;
    return p->ctx->cb.get_eap_user(owner(p), identity, len, phase2, user);
}

const char *srv_req_id_text(void *ctx, size_t *len) {
    auto *p = static_cast<eapol_auth_port *>(ctx);
    *len = p->ctx->conf.eap_req_id_text_len;
    return p->ctx->conf.eap_req_id_text;
}

void srv_log(void *ctx, const char *msg) {
    // The message is passed as a %s argument, so a '%' in it is never read as a format.
    port_log(static_cast<eapol_auth_port *>(ctx), 0, "%s", msg);
}

// Only the first three of the seven entries are set; the other four are null.
const eap_server_callbacks kServerCallbacks = {srv_get_user, srv_req_id_text, srv_log, nullptr,
                                               nullptr,      nullptr,         nullptr};

// The event loop context is the port itself, as registered in create and tick.
void port_timer(void *eloop_ctx, void *) {
    eapol_auth_port_tick(static_cast<eapol_auth_port *>(eloop_ctx));
}

void port_scheduled(void *eloop_ctx, void *) {
    eapol_auth_port_run(static_cast<eapol_auth_port *>(eloop_ctx));
}

} // namespace

eapol_auth_context *eapol_auth_init(const eapol_auth_config *conf, const eapol_auth_callbacks *cb) {
    // Allocation failure gives null instead of an exception.
    auto *ctx = new (std::nothrow) eapol_auth_context{};
    if (ctx == nullptr) return nullptr;
    // Both structs are copied by value. Pointers inside them, such as ssl_ctx and server_id, are
    // copied as pointers.
    ctx->conf = *conf;
    ctx->cb = *cb;
    return ctx;
}

void eapol_auth_deinit(eapol_auth_context *ctx) {
    if (ctx == nullptr) return;
    // The broadcast key is wiped before release. It must come from malloc or similar, since free
    // releases it.
    if (ctx->default_wep_key != nullptr) {
        explicit_bzero(ctx->default_wep_key, static_cast<size_t>(ctx->default_wep_key_len));
        free(ctx->default_wep_key);
    }
    delete ctx;
}

eapol_auth_port *eapol_auth_port_create(eapol_auth_context *ctx, const uint8_t *addr, unsigned flags,
                                        const wpa_buf *assoc_wps_ie, const wpa_buf *assoc_p2p_ie, void *sta) {
    auto *p = new (std::nothrow) eapol_auth_port{};
    if (p == nullptr) return nullptr;
    p->ctx = ctx;
    p->sta = sta;
    // addr must point to 6 bytes.
    memcpy(p->addr, addr, 6);
    p->flags = flags;
    // Defaults: 60 s quiet period, at most 2 reauthentication attempts, 30 s server timeout. A
    // negative reauthentication period becomes 0 and disables the timer.
    p->quietPeriod = 60;
    p->reAuthMax = 2;
    p->serverTimeout = 30;
    p->reAuthPeriod =
        ctx->conf.eap_reauth_period > 0 ? static_cast<unsigned>(ctx->conf.eap_reauth_period) : 0;
    p->reAuthEnabled = ctx->conf.eap_reauth_period > 0;
    p->portControl = PORT_AUTO;
    p->portMode = PORT_AUTO;
    p->authPortStatus = PORT_UNAUTHORIZED;
    p->ctrl_dir_state = 1;
    p->key_rx_state = 0;
    p->keyTxEnabled =
        !ctx->conf.wpa && (ctx->default_wep_key_len > 0 || ctx->conf.individual_wep_key_len > 0);
    // Without WPA the port is valid at once; with WPA it starts invalid.
    p->portValid = !ctx->conf.wpa;
    p->eap_type_authsrv = -1;
    p->eap_type_supp = -1;

    eap_server_config sc{};
    sc.ssl_ctx = ctx->conf.ssl_ctx;
    sc.msg_ctx = ctx->conf.msg_ctx;
    sc.eap_server = ctx->conf.eap_server;
    sc.wps = ctx->conf.wps;
    sc.assoc_wps_ie = assoc_wps_ie;
    sc.assoc_p2p_ie = assoc_p2p_ie;
    // Points into the port, so it lives as long as the port.
    sc.peer_addr = p->addr;
    sc.fragment_size = ctx->conf.fragment_size;
    sc.pbc_in_m1 = ctx->conf.pbc_in_m1;
    sc.server_id = ctx->conf.server_id;
    sc.server_id_len = ctx->conf.server_id_len;
    // On failure only the port itself needs deleting, because no timer is registered yet.
    p->eap = eap_server_session_create(p, &kServerCallbacks, &sc);
    if (p->eap == nullptr) {
        delete p;
        return nullptr;
    }
    p->eap_if = eap_server_interface(p->eap);

    // The first run, with initialize set, drives every machine through its global initial
    // transition. The second lets them leave. initializing makes each round step all machines
    // regardless of sta_alive.
    p->initializing = true;
    p->initialize = true;
    eapol_auth_port_run(p);
    p->initialize = false;
    eapol_auth_port_run(p);
    p->initializing = false;
    // The one-second timer rearms itself in eapol_auth_port_tick.
    eloop_register_timeout(1, 0, port_timer, p, nullptr);
    return p;
}

void eapol_auth_port_free(eapol_auth_port *p) {
    if (p == nullptr) return;
    // Both timeouts are cancelled before the port is freed, so no pending callback receives a
    // freed port.
    eloop_cancel_timeout(port_timer, p, nullptr);
    eloop_cancel_timeout(port_scheduled, p, nullptr);
    eap_server_session_destroy(p->eap);
    free(p->identity);
    delete p;
}

void eapol_auth_port_run(eapol_auth_port *p) {
    int round = 0;
    // Each round clears changed, steps the PAE, then steps the other machines only for a live
    // station. A round with no change gives eap_server_step a turn. Its 0 return ends the loop;
    // any other value starts another round.
    for (; round < kMaxRounds; round++) {
        p->changed = false;
        pae_step(p);
        const bool alive = p->initializing || sta_alive(p);
        if (alive) {
            be_step(p);
            reauth_step(p);
            key_tx_step(p);
            key_rx_step(p);
            ctrl_dir_step(p);
        }
        if (!p->changed) {
            // A vanished station ends the run without the event callback.
            if (!sta_alive(p)) return;
            if (eap_server_step(p->eap) == 0) break;
        }
    }
    // Round equals kMaxRounds only when the loop never broke out.
    if (round == kMaxRounds) {
        eapol_auth_port_schedule(p);
        return;
    }
    // Event 0 tells the owner the machines have settled.
    if (sta_alive(p) && p->ctx->cb.eapol_event != nullptr) p->ctx->cb.eapol_event(owner(p), p->sta, 0);
}

void eapol_auth_port_schedule(eapol_auth_port *p) {
    // Cancelling first keeps at most one pending scheduled run per port. A zero delay runs it on
    // the event loop's next pass.
    eloop_cancel_timeout(port_scheduled, p, nullptr);
    eloop_register_timeout(0, 0, port_scheduled, p, nullptr);
}

void eapol_auth_port_tick(eapol_auth_port *p) {
    // Each timer counts down to 0 and stops there; the machines test for 0.
    if (p->aWhile > 0) p->aWhile--;
    if (p->quietWhile > 0) p->quietWhile--;
    if (p->reAuthWhen > 0) p->reAuthWhen--;
    if (p->eap_if->retransWhile > 0) p->eap_if->retransWhile--;
    // Cancelling before registering avoids a second pending timer when tick is called outside the
    // timer.
    eloop_cancel_timeout(port_timer, p, nullptr);
    eloop_register_timeout(1, 0, port_timer, p, nullptr);
    eapol_auth_port_run(p);
}

bool eapol_auth_port_eap_timed_out(const eapol_auth_port *p) {
    // The EAP server's timeout flag, read directly.
    return p->eap_if->eapTimeout;
}

const uint8_t *eapol_auth_port_key(const eapol_auth_port *p, size_t *len) {
    *len = p->eap_if->eapKeyDataLen;
    return p->eap_if->eapKeyData;
}
