// The 802.1X authenticator of the AP: one eapol_auth_context per BSS, one port per
// station that authenticates by EAP (every WPS enrollee in particular), EAPOL frames in
// both directions, and what the ports report back (port authorised, authentication
// finished or aborted). WPA/RSN EAPOL-Key frames go on to the WPA authenticator.
#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_eap_user.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/ap/ap_wps.h"
#include "wireless/ap/eapol_auth_frame.h"
#include "wireless/ap/eapol_auth_sm.h"
#include "wireless/core/eloop.h"
#include "wireless/core/l2_packet.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpabuf.h"
#include "wireless/rsn/wpa_common.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint16_t EthPEapol = 0x888e;
constexpr uint16_t ReasonPrevAuthNotValid = 2;
constexpr uint16_t ReasonIeee8021xAuthFailed = 23;
// An EAPOL frame that came before the association was confirmed is used only when the
// confirmation follows within this time (microseconds).
constexpr long PendingEapolMaxUsec = 200000;

eapol_auth_context *ctx_of(ap_bss *bss) {
    return static_cast<eapol_auth_context *>(bss->eapol_auth);
}

bool wps_station(const ap_bss *bss, const ap_station *sta) {
    return bss->conf->wps_state &&
           ((sta->flags & AP_STA_WPS) || ((sta->flags & AP_STA_MAYBE_WPS) && bss->conf->wpa));
}

// A station of a PSK network that is not enrolling by WPS has no use for EAP.
bool psk_station(const ap_bss *bss, const ap_station *sta) {
    const ap_bss_config *c = bss->conf;
    if (sta->flags & (AP_STA_WPS | AP_STA_MAYBE_WPS)) return false;
    return c->wpa && (c->wpa_key_mgmt & WPA_KEY_MGMT_MASK_PSK_LIKE) &&
           !(c->wpa_key_mgmt & WPA_KEY_MGMT_IEEE8021X);
}

bool wants_8021x(const ap_bss *bss, const ap_station *sta) {
    const ap_bss_config *c = bss->conf;
    if (psk_station(bss, sta)) return false;
    return c->ieee802_1x || c->osen || wps_station(bss, sta);
}

// Flags of a new port: pre-authentication, WPA, and whether the station must send
// EAPOL-Start first (a WPS 1.0 enrollee on a BSS without 802.1X).
unsigned port_flags(const ap_bss *bss, const ap_station *sta) {
    unsigned flags = 0;
    if (sta->flags & AP_STA_PREAUTH) flags |= EAPOL_PORT_PREAUTH;
    if (sta->wpa_sm != nullptr) flags |= EAPOL_PORT_USE_WPA;
    if (bss->conf->wps_state && !bss->conf->ieee802_1x && !(sta->flags & AP_STA_WPS2))
        flags |= EAPOL_PORT_WAIT_START;
    return flags;
}

eapol_auth_port *port_create(ap_bss *bss, ap_station *sta) {
    eapol_auth_context *ctx = ctx_of(bss);
    if (ctx == nullptr) return nullptr;
    apd_log(bss, sta->addr, APD_MODULE_IEEE8021X, APD_LEVEL_DEBUG, "start authentication");
    sta->eapol_sm =
        eapol_auth_port_create(ctx, sta->addr, port_flags(bss, sta), sta->wps_ie, sta->p2p_ie, sta);
    if (sta->eapol_sm == nullptr)
        apd_log(bss, sta->addr, APD_MODULE_IEEE8021X, APD_LEVEL_INFO, "failed to allocate state machine");
    return sta->eapol_sm;
}

// ---- Callbacks of the ports ------------------------------------------------------------

void cb_send(void *ctx, void *sta_ctx, uint8_t type, const uint8_t *data, size_t len) {
    auto *bss = static_cast<ap_bss *>(ctx);
    auto *sta = static_cast<ap_station *>(sta_ctx);
    if (sta->flags & AP_STA_PREAUTH) return;
    if ((sta->flags & AP_STA_MAYBE_WPS) && !(sta->flags & AP_STA_WPS) && sta->eapol_sm != nullptr) {
        size_t id_len = 0;
        const uint8_t *id = eap_server_get_identity(sta->eapol_sm->eap, &id_len);
        const auto is = [&](const char *name) {
            return id != nullptr && id_len == strlen(name) && memcmp(id, name, id_len) == 0;
        };
        if (is(AP_WSC_ID_ENROLLEE) || is(AP_WSC_ID_REGISTRAR)) sta->flags |= AP_STA_WPS;
    }
    if (len > 0xffff) return;
    std::vector<uint8_t> frame(EAPOL_HDR_LEN + len);
    frame[0] = static_cast<uint8_t>(bss->conf->eapol_version > 0 ? bss->conf->eapol_version : 2);
    frame[1] = type;
    frame[2] = static_cast<uint8_t>(len >> 8);
    frame[3] = static_cast<uint8_t>(len);
    if (len > 0) memcpy(frame.data() + EAPOL_HDR_LEN, data, len);
    // The driver's own EAPOL road when it has one, else the interface's packet socket.
    if (bss->driver != nullptr && bss->driver->ap_send_eapol != nullptr) {
        bss->driver->ap_send_eapol(bss->drv_priv, sta->addr, frame.data(), frame.size(), 0, bss->own_addr,
                                   apd_sta_flags_to_drv(sta->flags));
    } else if (bss->iface != nullptr && bss->iface->owner != nullptr && bss->iface->owner->l2 != nullptr) {
        l2_packet_send(bss->iface->owner->l2, sta->addr, EthPEapol, frame.data(), frame.size());
    }
}

void disconnect_timeout(void *eloop_ctx, void *timeout_ctx) {
    auto *bss = static_cast<ap_bss *>(eloop_ctx);
    auto *sta = static_cast<ap_station *>(timeout_ctx);
    ap_station_disconnect(bss, sta, sta->addr, ReasonIeee8021xAuthFailed);
}

void abort_timeout(void *eloop_ctx, void *timeout_ctx) {
    auto *bss = static_cast<ap_bss *>(eloop_ctx);
    auto *sta = static_cast<ap_station *>(timeout_ctx);
    ap_station_disconnect(bss, sta, sta->addr, ReasonPrevAuthNotValid);
}

void cb_finished(void *ctx, void *sta_ctx, int success, int preauth, int) {
    auto *bss = static_cast<ap_bss *>(ctx);
    auto *sta = static_cast<ap_station *>(sta_ctx);
    if (preauth) return;
    if (!success) {
        // Sent away a little later, so that the EAP-Failure leaves first; a WPS run ends
        // this way too.
        eloop_cancel_timeout(disconnect_timeout, bss, sta);
        eloop_register_timeout(0, 10000, disconnect_timeout, bss, sta);
        ap_wps_eap_completed(bss);
    }
}

int cb_get_user(void *ctx, const uint8_t *identity, size_t len, int phase2, eap_user *user) {
    return ap_get_eap_user(static_cast<ap_bss *>(ctx), identity, len, phase2, user);
}

int cb_alive(void *ctx, const uint8_t *addr) {
    return ap_station_find(static_cast<ap_bss *>(ctx), addr) != nullptr;
}

void cb_logger(void *ctx, const uint8_t *addr, int level, const char *txt) {
    const int ap_level = level <= 0 ? APD_LEVEL_DEBUG : level == 1 ? APD_LEVEL_INFO : APD_LEVEL_WARNING;
    apd_log(static_cast<ap_bss *>(ctx), addr, APD_MODULE_IEEE8021X, ap_level, "%s", txt);
}

void cb_set_port_authorized(void *ctx, void *sta_ctx, int authorized) {
    auto *bss = static_cast<ap_bss *>(ctx);
    auto *sta = static_cast<ap_station *>(sta_ctx);
    if (sta->flags & AP_STA_PREAUTH) return;
    ap_station_set_authorized(bss, sta, authorized);
    apd_set_authorized(bss, sta, authorized);
    apd_log(bss, sta->addr, APD_MODULE_IEEE8021X, APD_LEVEL_DEBUG,
            authorized ? "authorizing port" : "unauthorizing port");
    if (authorized) os_get_reltime(&sta->connected_time);
}

void cb_abort(void *ctx, void *sta_ctx) {
    auto *bss = static_cast<ap_bss *>(ctx);
    auto *sta = static_cast<ap_station *>(sta_ctx);
    apd_log(bss, sta->addr, APD_MODULE_IEEE8021X, APD_LEVEL_DEBUG, "aborting authentication");
    if (sta->eapol_sm == nullptr || !eapol_auth_port_eap_timed_out(sta->eapol_sm)) return;
    // The station left the last retransmission unanswered. The machines are running:
    // the station goes from the event loop, not from under them.
    sta->eapol_sm->eap_if->portEnabled = false;
    eloop_cancel_timeout(abort_timeout, bss, sta);
    eloop_register_timeout(0, 0, abort_timeout, bss, sta);
}

void cb_event(void *ctx, void *sta_ctx, int type) {
    auto *bss = static_cast<ap_bss *>(ctx);
    auto *sta = static_cast<ap_station *>(sta_ctx);
    if (type == 1 && !(sta->flags & (AP_STA_WPS | AP_STA_MAYBE_WPS)))
        ap_wpa_auth_sta_event(bss, sta, AP_WPA_REAUTH);
}

// Handles one frame from an associated station: EAPOL-Key frames of WPA/RSN go to the
// WPA authenticator, the rest to the station's port.
void receive(ap_bss *bss, ap_station *sta, const uint8_t *buf, size_t len) {
    eapol_frame_view f{};
    if (eapol_frame_parse(buf, len, &f) == EAPOL_FRAME_OK && eapol_frame_is_wpa_key(f)) {
        if (sta->eapol_sm != nullptr) {
            sta->eapol_sm->c.dot1xAuthLastEapolFrameVersion = f.version;
            sta->eapol_sm->c.dot1xAuthEapolFramesRx++;
        }
        ap_wpa_rx_eapol(bss, sta->addr, buf, len);
        return;
    }
    if (!wants_8021x(bss, sta)) return;
    if (sta->eapol_sm == nullptr) {
        if (port_create(bss, sta) == nullptr) return;
        eapol_auth_port_set_enabled(sta->eapol_sm, true);
    }
    const bool start = len >= EAPOL_HDR_LEN && buf[1] == EAPOL_TYPE_START;
    if (eapol_auth_port_rx(sta->eapol_sm, buf, len) == EAPOL_RX_HANDLED && start &&
        !(sta->flags & (AP_STA_WPS | AP_STA_MAYBE_WPS)))
        ap_wpa_auth_sta_event(bss, sta, AP_WPA_REAUTH);
}

// A frame kept from before the association, once the association is confirmed.
void receive_pending(ap_bss *bss, ap_station *sta) {
    wpa_buf *pending = sta->pending_eapol;
    if (pending == nullptr) return;
    sta->pending_eapol = nullptr;
    os_reltime now{}, age{};
    os_get_reltime(&now);
    os_reltime_sub(&now, &sta->pending_eapol_rx, &age);
    if (age.sec == 0 && age.usec < PendingEapolMaxUsec)
        receive(bss, sta, wpa_buf_head(pending), wpa_buf_len(pending));
    wpa_buf_free(pending);
}

} // namespace

int ap_ieee802_1x_init(ap_bss *bss) {
    const ap_bss_config *c = bss->conf;
    eapol_auth_config conf{};
    conf.eap_reauth_period = c->eap_reauth_period;
    conf.wpa = c->wpa;
    conf.individual_wep_key_len = static_cast<int>(c->ssid.individual_wep_key_len);
    conf.eap_server = c->eap_server;
    conf.msg_ctx = bss->msg_ctx;
    conf.wps = bss->wps;
    conf.fragment_size = c->fragment_size;
    conf.pbc_in_m1 = c->wps.pbc_in_m1;
    conf.ctx = bss;
    conf.eapol_version = c->eapol_version;
    eapol_auth_callbacks cb{};
    cb.eapol_send = cb_send;
    cb.finished = cb_finished;
    cb.get_eap_user = cb_get_user;
    cb.sta_entry_alive = cb_alive;
    cb.logger = cb_logger;
    cb.set_port_authorized = cb_set_port_authorized;
    cb.abort_auth = cb_abort;
    cb.eapol_event = cb_event;
    eapol_auth_context *ctx = eapol_auth_init(&conf, &cb);
    if (ctx == nullptr) return -1;
    bss->eapol_auth = ctx;
    if ((c->ieee802_1x || c->wpa) && apd_drv_set_ieee8021x(bss, 1) < 0) {
        ap_ieee802_1x_deinit(bss);
        return -1;
    }
    return 0;
}

void ap_ieee802_1x_deinit(ap_bss *bss) {
    eapol_auth_context *ctx = ctx_of(bss);
    if (ctx == nullptr) return;
    if (bss->drv_priv != nullptr && (bss->conf->ieee802_1x || bss->conf->wpa)) apd_drv_set_ieee8021x(bss, 0);
    eapol_auth_deinit(ctx);
    bss->eapol_auth = nullptr;
}

void ap_8021x_new_station(ap_bss *bss, ap_station *sta) {
    if (!wants_8021x(bss, sta)) {
        ap_8021x_free_station(bss, sta);
        return;
    }
    const bool existed = sta->eapol_sm != nullptr;
    if (!existed && port_create(bss, sta) == nullptr) return;
    eapol_auth_port *port = sta->eapol_sm;
    if (bss->conf->wps_state && !bss->conf->ieee802_1x && !(sta->flags & AP_STA_WPS2))
        port->flags |= EAPOL_PORT_WAIT_START;
    else
        port->flags &= ~EAPOL_PORT_WAIT_START;
    if (existed) port->reAuthenticate = true;
    eapol_auth_port_set_enabled(port, true);
    receive_pending(bss, sta);
}

void ap_8021x_free_station(ap_bss *bss, ap_station *sta) {
    eloop_cancel_timeout(disconnect_timeout, bss, sta);
    eloop_cancel_timeout(abort_timeout, bss, sta);
    wpa_buf_free(sta->pending_eapol);
    sta->pending_eapol = nullptr;
    eapol_auth_port_free(sta->eapol_sm);
    sta->eapol_sm = nullptr;
}

void ap_8021x_set_port_enabled(ap_bss *bss, ap_station *sta, int enabled) {
    if (sta->eapol_sm != nullptr) eapol_auth_port_set_enabled(sta->eapol_sm, enabled != 0);
    if (enabled) receive_pending(bss, sta);
}

void ap_8021x_notify_preauth(ap_bss *, ap_station *sta, int preauth) {
    if (sta->eapol_sm == nullptr) return;
    if (preauth)
        sta->eapol_sm->flags |= EAPOL_PORT_PREAUTH;
    else
        sta->eapol_sm->flags &= ~EAPOL_PORT_PREAUTH;
    eapol_auth_port_schedule(sta->eapol_sm);
}

void ap_8021x_rx_eapol(ap_bss *bss, const uint8_t *src, const uint8_t *buf, size_t len) {
    const ap_bss_config *c = bss->conf;
    if (!c->ieee802_1x && !c->wpa && !c->wps_state && !c->osen) return;
    ap_station *sta = ap_station_find(bss, src);
    if (sta == nullptr) return;
    if (!(sta->flags & (AP_STA_ASSOC | AP_STA_PREAUTH))) {
        // The station may be faster than the confirmation of its association: its
        // frame waits for it.
        if ((sta->flags & AP_STA_AUTH) && len <= 0xffff + EAPOL_HDR_LEN) {
            wpa_buf_free(sta->pending_eapol);
            sta->pending_eapol = wpa_buf_alloc_copy(buf, len);
            os_get_reltime(&sta->pending_eapol_rx);
        }
        return;
    }
    receive(bss, sta, buf, len);
}

void ap_8021x_tx_status(ap_bss *, ap_station *, const uint8_t *, size_t, int) {}

int ap_station_security_text(ap_bss *bss, ap_station *sta, char *buf, size_t size) {
    if (size == 0) return 0;
    size_t len = 0;
    if (sta->eapol_sm != nullptr) {
        eapol_mib_info info{};
        info.aid = sta->aid;
        info.key_mgmt_8021x = (bss->conf->wpa_key_mgmt & WPA_KEY_MGMT_IEEE8021X) != 0;
        if (sta->connected_time.sec != 0) {
            os_reltime now{};
            os_get_reltime(&now);
            info.session_time = static_cast<unsigned>(now.sec - sta->connected_time.sec);
        }
        const int n = eapol_auth_port_mib_text(sta->eapol_sm, &info, buf, size);
        if (n > 0 && static_cast<size_t>(n) < size) len += static_cast<size_t>(n);
    }
    const int n = ap_wps_device_text(bss, sta->addr, buf + len, size - len);
    if (n > 0 && static_cast<size_t>(n) < size - len) len += static_cast<size_t>(n);
    buf[len] = '\0';
    const int p2p = apd_p2p_station_info_text(bss, sta, buf + len, size - len);
    if (p2p > 0 && static_cast<size_t>(p2p) < size - len) len += static_cast<size_t>(p2p);
    buf[len] = '\0';
    return static_cast<int>(len);
}
