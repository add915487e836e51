// EAPOL frames from a station into its 802.1X port: the frame is checked against its
// own lengths before anything is taken from it, counted, and turned into the port's
// variables (eapolEap with the stored response, eapolStart, eapolLogoff).
#include "wireless/ap/eapol_auth_frame.h"
#include "wireless/ap/eapol_auth_sm.h"

#include "wireless/core/wpabuf.h"
#include "wireless/eap/eap_server_i.h"

#include <cstdio>

namespace {

void rx_log(eapol_auth_port *p, int level, const char *txt) {
    if (p->ctx->cb.logger != nullptr) p->ctx->cb.logger(p->ctx->conf.ctx, p->addr, level, txt);
}

eapol_rx_result rx_eap(eapol_auth_port *p, const eapol_frame_view &f) {
    eap_packet_view eap{};
    if (eap_packet_parse(f.body, f.body_len, &eap) != 0) return EAPOL_RX_MALFORMED;
    // Requests, Success and Failure from a station mean nothing to the authenticator;
    // a Response must carry its type.
    if (eap.code != EAP_CODE_RESPONSE || eap.type < 0) return EAPOL_RX_IGNORED;
    p->eap_type_supp = eap.type;
    char txt[160];
    snprintf(txt, sizeof(txt), "received EAP packet (code=%d id=%d len=%d) from STA: EAP Response-%s (%d)",
             eap.code, eap.identifier, eap.length, eap_server_method_name(0, static_cast<unsigned>(eap.type)),
             eap.type);
    rx_log(p, 0, txt);
    p->c.dot1xAuthEapolRespFramesRx++;
    if (eap.type == 1) p->c.dot1xAuthEapolRespIdFramesRx++;
    // Only the EAP packet itself: link-layer padding after it is not the station's.
    wpa_buf_free(p->eap_if->eapRespData);
    p->eap_if->eapRespData = wpa_buf_alloc_copy(f.body, eap.length);
    p->eapolEap = p->eap_if->eapRespData != nullptr;
    return EAPOL_RX_HANDLED;
}

} // namespace

eapol_rx_result eapol_auth_port_rx(eapol_auth_port *p, const uint8_t *frame, size_t len) {
    eapol_frame_view f{};
    switch (eapol_frame_parse(frame, len, &f)) {
    case EAPOL_FRAME_TOO_SHORT:
        return EAPOL_RX_IGNORED;
    case EAPOL_FRAME_LENGTH_ERROR:
        p->c.dot1xAuthEapLengthErrorFramesRx++;
        return EAPOL_RX_LENGTH_ERROR;
    case EAPOL_FRAME_OK:
        break;
    }
    p->c.dot1xAuthLastEapolFrameVersion = f.version;
    p->c.dot1xAuthEapolFramesRx++;
    if (eapol_frame_is_wpa_key(f)) return EAPOL_RX_WPA_KEY;

    eapol_rx_result res = EAPOL_RX_HANDLED;
    switch (f.type) {
    case EAPOL_TYPE_EAP_PACKET:
        res = rx_eap(p, f);
        break;
    case EAPOL_TYPE_START:
        rx_log(p, 0, "received EAPOL-Start from STA");
        p->flags &= ~EAPOL_PORT_WAIT_START;
        p->eapolStart = true;
        p->c.dot1xAuthEapolStartFramesRx++;
        eap_server_clear_identity(p->eap);
        break;
    case EAPOL_TYPE_LOGOFF:
        rx_log(p, 0, "received EAPOL-Logoff from STA");
        p->eapolLogoff = true;
        p->c.dot1xAuthEapolLogoffFramesRx++;
        eap_server_clear_identity(p->eap);
        break;
    case EAPOL_TYPE_KEY:
    case EAPOL_TYPE_ASF_ALERT:
        res = EAPOL_RX_IGNORED;
        break;
    default:
        p->c.dot1xAuthInvalidEapolFramesRx++;
        res = EAPOL_RX_INVALID;
        break;
    }
    if (res == EAPOL_RX_HANDLED) eapol_auth_port_schedule(p);
    return res;
}

void eapol_auth_port_set_enabled(eapol_auth_port *p, bool enabled) {
    p->eap_if->portEnabled = enabled;
    eapol_auth_port_schedule(p);
}
