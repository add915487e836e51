// The 802.1X authenticator of the AP: one eapol_auth_context per BSS, one port per
// station that authenticates by EAP (every WPS enrollee in particular), EAPOL frames in
// both directions, and what the ports report back (port authorised, authentication
// finished or aborted). WPA/RSN EAPOL-Key frames go on to the WPA authenticator, a
// successful EAP run leaves a PMKSA entry there, and a station with a cached PMKSA skips
// EAP. Dynamic WEP: the broadcast key with its rekeying timer and the keys sent to each
// station.
#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_eap_user.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/ap/ap_wps.h"
#include "wireless/ap/eapol_auth_frame.h"
#include "wireless/ap/eapol_auth_sm.h"
#include "wireless/ap/pmksa_auth.h"
#include "wireless/ap/wpa_auth.h"
#include "wireless/core/eloop.h"
#include "wireless/core/l2_packet.h"
#include "wireless/core/os.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpabuf.h"
#include "wireless/rsn/wpa_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint16_t EthPEapol = 0x888e;
constexpr size_t PmkLen = 32;
constexpr uint8_t KeyDescRc4 = 1, KeyDescRsn = 2, KeyDescWpa = 254;
constexpr uint16_t ReasonPrevAuthNotValid = 2;
constexpr uint16_t ReasonIeee8021xAuthFailed = 23;
// The accounting session's terminate cause when the station logs off (RADIUS numbering).
constexpr int AcctCauseUserRequest = 1;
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

// A station that chose a PSK-like key management has no use for EAP, also on a BSS that
// offers 802.1X besides.
bool psk_station(const ap_station *sta) {
    return sta->wpa_sm != nullptr &&
           (wpa_auth_station_key_mgmt(sta->wpa_sm) & WPA_KEY_MGMT_MASK_PSK_LIKE) != 0;
}

bool wants_8021x(const ap_bss *bss, const ap_station *sta) {
    const ap_bss_config *c = bss->conf;
    // A WPS enrollee chose no key management: its association carried the WPS element
    // and no WPA/RSN element is taken from it. The key management its WPA state still
    // holds is an earlier association's (that state survives a direct reassociation, and
    // a Disassociation until the record is freed), so it stays out of the PSK test: the
    // stale value would refuse the enrollee its EAP run.
    if (wps_station(bss, sta)) return true;
    if (psk_station(sta)) return false;
    return c->ieee802_1x || c->osen;
}

// Flags of a new port: pre-authentication, WPA, and whether the station must send
// EAPOL-Start first (a WPS 1.0 enrollee on a BSS without 802.1X).
unsigned port_flags(const ap_bss *bss, const ap_station *sta) {
    unsigned flags = 0;
    if (sta->flags & AP_STA_PREAUTH) flags |= EAPOL_PORT_PREAUTH;
    if (sta->wpa_sm != nullptr) flags |= EAPOL_PORT_USE_WPA;
    if (wpa_auth_station_pmksa(sta->wpa_sm) != nullptr) flags |= EAPOL_PORT_PMKSA_CACHE;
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
        bss->driver->ap_send_eapol(bss->drv_priv, sta->addr, frame.data(), frame.size(),
                                   wpa_auth_station_pairwise_set(sta->wpa_sm), bss->own_addr,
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

// A successful EAP run with a session key of at least a PMK's length leaves a PMKSA
// entry, so that the station may skip EAP when it comes back (RSN only: the WPA
// authenticator refuses the rest).
void add_pmksa(ap_bss *bss, ap_station *sta) {
    eapol_auth_port *port = sta->eapol_sm;
    if (port == nullptr || sta->wpa_sm == nullptr) return;
    size_t key_len = 0;
    const uint8_t *key = eapol_auth_port_key(port, &key_len);
    if (key == nullptr || key_len < PmkLen) return;
    pmksa_auth_eapol data{};
    data.identity = eap_server_get_identity(port->eap, &data.identity_len);
    data.eap_type = port->eap_type_authsrv;
    data.acct_session_id = port->acct_multi_session_id;
    // No session time-out is ever given here (no RADIUS): the entry lives its default.
    if (wpa_auth_cache_pmk(sta->wpa_sm, key, key_len, 0, &data) == 0)
        apd_log(bss, sta->addr, APD_MODULE_IEEE8021X, APD_LEVEL_DEBUG,
                "Added PMKSA cache entry (IEEE 802.1X)");
}

void cb_finished(void *ctx, void *sta_ctx, int success, int preauth, int remediation) {
    auto *bss = static_cast<ap_bss *>(ctx);
    auto *sta = static_cast<ap_station *>(sta_ctx);
    if (preauth) return;
    if (success && !remediation) add_pmksa(bss, sta);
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
    if (type == 0)
        ap_wpa_auth_sta_notify(bss, sta); // keyRun, keyAvailable may have changed
    else if (type == 1 && !(sta->flags & (AP_STA_WPS | AP_STA_MAYBE_WPS)))
        ap_wpa_auth_sta_event(bss, sta, AP_WPA_REAUTH);
}

// Dynamic WEP: after the EAP run the station gets the broadcast key, and with individual
// keys a fresh random one of its own (index 0), installed for it in the driver.
void cb_tx_key(void *ctx, void *sta_ctx) {
    auto *bss = static_cast<ap_bss *>(ctx);
    auto *sta = static_cast<ap_station *>(sta_ctx);
    eapol_auth_port *port = sta->eapol_sm;
    eapol_auth_context *ec = ctx_of(bss);
    size_t key_len = 0;
    if (port == nullptr || ec == nullptr || eapol_auth_port_key(port, &key_len) == nullptr) return;
    if (ec->default_wep_key != nullptr)
        eapol_auth_port_tx_wep_key(port, ec->default_wep_key, static_cast<size_t>(ec->default_wep_key_len),
                                   ec->default_wep_key_idx, false);
    const size_t ind_len = bss->conf->ssid.individual_wep_key_len;
    if (ind_len == 0 || ind_len > 32) return;
    uint8_t ikey[32];
    if (os_get_random(ikey, ind_len) != 0) {
        apd_log(bss, sta->addr, APD_MODULE_IEEE8021X, APD_LEVEL_WARNING,
                "Could not generate random individual WEP key");
        return;
    }
    eapol_auth_port_tx_wep_key(port, ikey, ind_len, 0, true);
    if (apd_drv_set_key(bss, bss->conf->iface, WPA_ALG_WEP, sta->addr, 0, 1, nullptr, 0, ikey, ind_len) < 0)
        apd_log(bss, sta->addr, APD_MODULE_IEEE8021X, APD_LEVEL_WARNING,
                "Could not set individual WEP encryption");
    explicit_bzero(ikey, sizeof(ikey));
}

int key_available(ap_bss *, ap_station *sta, void *) {
    if (sta->eapol_sm != nullptr) {
        sta->eapol_sm->eap_if->eapKeyAvailable = true;
        eapol_auth_port_schedule(sta->eapol_sm);
    }
    return 0;
}

void drop_broadcast_key(eapol_auth_context *ec) {
    if (ec->default_wep_key == nullptr) return;
    explicit_bzero(ec->default_wep_key, static_cast<size_t>(ec->default_wep_key_len));
    free(ec->default_wep_key);
    ec->default_wep_key = nullptr;
}

// A new broadcast key at the next index (1, 2, 3, then back to 1, or to 0 without
// individual keys, which use index 0), installed as the transmit key for the broadcast
// address; every station then gets it. A failure drops the key; the next period tries
// again.
void rekey(void *eloop_ctx, void *) {
    auto *bss = static_cast<ap_bss *>(eloop_ctx);
    eapol_auth_context *ec = ctx_of(bss);
    if (ec == nullptr) return;
    const ap_bss_config *c = bss->conf;
    if (ec->default_wep_key_idx >= 3)
        ec->default_wep_key_idx = c->ssid.individual_wep_key_len > 0 ? 1 : 0;
    else
        ec->default_wep_key_idx++;
    drop_broadcast_key(ec);
    const size_t len = c->ssid.dyn_wep_key_len;
    auto *key = len > 0 && len <= 32 ? static_cast<uint8_t *>(malloc(len)) : nullptr;
    if (key == nullptr || os_get_random(key, len) != 0) {
        free(key);
        apd_log(bss, nullptr, APD_MODULE_IEEE8021X, APD_LEVEL_WARNING,
                "failed to generate a new broadcast key");
    } else {
        ec->default_wep_key = key;
        static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        if (apd_drv_set_key(bss, c->iface, WPA_ALG_WEP, broadcast, ec->default_wep_key_idx, 1, nullptr, 0,
                            key, len) < 0) {
            apd_log(bss, nullptr, APD_MODULE_IEEE8021X, APD_LEVEL_WARNING,
                    "failed to configure a new broadcast key");
            drop_broadcast_key(ec);
        } else {
            ap_for_each_station(bss, key_available, nullptr);
        }
    }
    if (c->wep_rekeying_period > 0) eloop_register_timeout(c->wep_rekeying_period, 0, rekey, bss, nullptr);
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
    if (start) {
        // A station that asks for EAP does not mean to use its cached PMKSA.
        if (const pmksa_auth_entry *pmksa = wpa_auth_station_pmksa(sta->wpa_sm)) {
            apd_log(bss, sta->addr, APD_MODULE_IEEE8021X, APD_LEVEL_DEBUG,
                    "cached PMKSA available - ignore it since STA sent EAPOL-Start");
            wpa_auth_station_clear_pmksa(sta->wpa_sm, pmksa);
        }
    }
    const bool logoff = len >= EAPOL_HDR_LEN && buf[1] == EAPOL_TYPE_LOGOFF;
    const bool handled = eapol_auth_port_rx(sta->eapol_sm, buf, len) == EAPOL_RX_HANDLED;
    if (handled && logoff) sta->acct_terminate_cause = AcctCauseUserRequest;
    if (handled && start && !(sta->flags & (AP_STA_WPS | AP_STA_MAYBE_WPS)))
        ap_wpa_auth_sta_event(bss, sta, AP_WPA_REAUTH_EAPOL);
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
    cb.tx_key = cb_tx_key;
    cb.eapol_event = cb_event;
    eapol_auth_context *ctx = eapol_auth_init(&conf, &cb);
    if (ctx == nullptr) return -1;
    bss->eapol_auth = ctx;
    // With individual keys at index 0, broadcast keys start at index 1.
    if (c->ssid.individual_wep_key_len > 0) ctx->default_wep_key_idx = 1;
    ctx->default_wep_key_len = static_cast<int>(c->ssid.dyn_wep_key_len);
    if ((c->ieee802_1x || c->wpa) && apd_drv_set_ieee8021x(bss, 1) < 0) {
        ap_ieee802_1x_deinit(bss);
        return -1;
    }
    if (c->ssid.dyn_wep_key_len) {
        for (int i = 0; i < 4; i++)
            apd_drv_set_key(bss, c->iface, WPA_ALG_NONE, nullptr, i, 0, nullptr, 0, nullptr, 0);
        rekey(bss, nullptr);
        if (ctx->default_wep_key == nullptr) {
            ap_ieee802_1x_deinit(bss);
            return -1;
        }
    }
    return 0;
}

void ap_ieee802_1x_deinit(ap_bss *bss) {
    eloop_cancel_timeout(rekey, bss, nullptr);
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
    // A WPS enrollee named no PMKSA in this association (no WPA/RSN element is taken from
    // it): a cached one its WPA state still names from an earlier association must not
    // skip the enrollee's EAP run, which is what it came for.
    if (wps_station(bss, sta))
        if (const pmksa_auth_entry *earlier = wpa_auth_station_pmksa(sta->wpa_sm))
            wpa_auth_station_clear_pmksa(sta->wpa_sm, earlier);
    const bool existed = sta->eapol_sm != nullptr;
    if (!existed && port_create(bss, sta) == nullptr) return;
    eapol_auth_port *port = sta->eapol_sm;
    if (bss->conf->wps_state && !bss->conf->ieee802_1x && !(sta->flags & AP_STA_WPS2))
        port->flags |= EAPOL_PORT_WAIT_START;
    else
        port->flags &= ~EAPOL_PORT_WAIT_START;
    if (pmksa_auth_entry *pmksa = wpa_auth_station_pmksa(sta->wpa_sm)) {
        // The station named a PMKSA the authenticator still has: the port starts as if
        // EAP had just succeeded, and the key handshake uses the cached PMK.
        apd_log(bss, sta->addr, APD_MODULE_IEEE8021X, APD_LEVEL_DEBUG,
                "PMK from PMKSA cache - skip IEEE 802.1X/EAP");
        port->flags |= EAPOL_PORT_PMKSA_CACHE;
        port->keyRun = true;
        port->eap_if->eapKeyAvailable = true;
        port->auth_pae_state = AUTH_PAE_AUTHENTICATING;
        port->be_auth_state = BE_AUTH_SUCCESS;
        port->authSuccess = true;
        port->authFail = false;
        eap_server_notify_cached(port->eap);
        pmksa_auth_to_eapol_port(pmksa, port);
        ap_station_bind_vlan(bss, sta);
    } else {
        // This association runs EAP: an existing port no longer starts from a cache.
        port->flags &= ~EAPOL_PORT_PMKSA_CACHE;
        if (existed) port->reAuthenticate = true;
    }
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
    ap_8021x_notify_port_enabled(sta, enabled);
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

void ap_8021x_notify_port_enabled(ap_station *sta, int enabled) {
    if (sta->eapol_sm != nullptr) eapol_auth_port_set_enabled(sta->eapol_sm, enabled != 0);
}

void ap_8021x_notify_port_valid(ap_station *sta, int valid) {
    if (sta->eapol_sm == nullptr) return;
    sta->eapol_sm->portValid = valid != 0;
    eapol_auth_port_schedule(sta->eapol_sm);
}

const uint8_t *ap_8021x_get_key(const ap_station *sta, size_t *len) {
    *len = 0;
    if (sta->eapol_sm == nullptr) return nullptr;
    return eapol_auth_port_key(sta->eapol_sm, len);
}

void ap_8021x_set_eapol(ap_station *sta, int variable, int value) {
    eapol_auth_port *port = sta->eapol_sm;
    if (port == nullptr) return;
    switch (variable) {
    case WPA_EAPOL_portEnabled:
        ap_8021x_notify_port_enabled(sta, value);
        break;
    case WPA_EAPOL_portValid:
        ap_8021x_notify_port_valid(sta, value);
        break;
    case WPA_EAPOL_portControl_Auto:
        port->portControl = PORT_AUTO;
        break;
    case WPA_EAPOL_keyRun:
        port->keyRun = value != 0;
        break;
    case WPA_EAPOL_keyAvailable:
        port->eap_if->eapKeyAvailable = value != 0;
        break;
    case WPA_EAPOL_keyDone:
        port->keyDone = value != 0;
        break;
    case WPA_EAPOL_inc_EapolFramesTx:
        port->c.dot1xAuthEapolFramesTx++;
        break;
    default:
        break;
    }
}

int ap_8021x_get_eapol(const ap_station *sta, int variable) {
    const eapol_auth_port *port = sta->eapol_sm;
    if (port == nullptr) return -1;
    if (variable == WPA_EAPOL_keyRun) return port->keyRun ? 1 : 0;
    if (variable == WPA_EAPOL_keyAvailable) return port->eap_if->eapKeyAvailable ? 1 : 0;
    return -1;
}

void ap_8021x_tx_status(ap_bss *bss, ap_station *sta, const uint8_t *data, size_t len, int ack) {
    static const uint8_t rfc1042[8] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8e};
    if (sta == nullptr || data == nullptr || len < 24) return;
    // The 802.11 header: 24 bytes, 2 more for QoS data, 6 more with four addresses.
    const uint16_t fc = static_cast<uint16_t>(data[0] | data[1] << 8);
    size_t hdr = 24;
    if ((fc & 0x00fc) == 0x0088) hdr += 2;
    if ((fc & 0x0300) == 0x0300) hdr += 6;
    if (len < hdr + sizeof(rfc1042) || memcmp(data + hdr, rfc1042, sizeof(rfc1042)) != 0) return;
    ap_8021x_eapol_tx_status(bss, sta, data + hdr + sizeof(rfc1042), len - hdr - sizeof(rfc1042), ack);
}

void ap_8021x_eapol_tx_status(ap_bss *bss, ap_station *sta, const uint8_t *data, size_t len, int ack) {
    constexpr size_t WpaKeyMin = EAPOL_HDR_LEN + 95, Rc4KeyMin = EAPOL_HDR_LEN + EAPOL_WEP_KEY_HDR_LEN;
    if (sta == nullptr || data == nullptr || len < EAPOL_HDR_LEN + 1 || data[1] != EAPOL_TYPE_KEY) return;
    const uint8_t desc = data[EAPOL_HDR_LEN];
    if ((desc == KeyDescRsn || desc == KeyDescWpa) && len >= WpaKeyMin) {
        if (bss->wpa_auth != nullptr && sta->wpa_sm != nullptr)
            wpa_auth_eapol_tx_status(static_cast<wpa_auth_context *>(bss->wpa_auth), sta->wpa_sm, ack);
        return;
    }
    if (desc == KeyDescRc4 && len >= Rc4KeyMin && !ack) {
        const uint8_t index = data[EAPOL_HDR_LEN + 27];
        apd_log(bss, sta->addr, APD_MODULE_IEEE8021X, APD_LEVEL_INFO,
                "did not Ack EAPOL-Key frame (%scast index=%d)", (index & 0x80) ? "uni" : "broad",
                index & 0x7f);
    }
}

int ap_8021x_mib_text(ap_bss *bss, ap_station *sta, char *buf, size_t size) {
    if (sta->eapol_sm == nullptr || size == 0) return 0;
    eapol_mib_info info{};
    info.aid = sta->aid;
    info.key_mgmt_8021x = (bss->conf->wpa_key_mgmt & WPA_KEY_MGMT_IEEE8021X) != 0;
    if (sta->connected_time.sec != 0) {
        os_reltime now{};
        os_get_reltime(&now);
        info.session_time = static_cast<unsigned>(now.sec - sta->connected_time.sec);
    }
    info.acct_multi_session_id = sta->eapol_sm->acct_multi_session_id;
    return eapol_auth_port_mib_text(sta->eapol_sm, &info, buf, size);
}

int ap_station_security_text(ap_bss *bss, ap_station *sta, char *buf, size_t size) {
    if (size == 0) return 0;
    size_t len = 0;
    buf[0] = '\0';
    // The WPA authenticator's lines of the station (RSNA statistics, handshake states).
    const int wpa = wpa_auth_station_mib_text(sta->wpa_sm, buf, size);
    if (wpa > 0 && static_cast<size_t>(wpa) < size) len += static_cast<size_t>(wpa);
    buf[len] = '\0';
    if (sta->eapol_sm != nullptr) {
        const int n = ap_8021x_mib_text(bss, sta, buf + len, size - len);
        if (n > 0 && static_cast<size_t>(n) < size - len) len += static_cast<size_t>(n);
        buf[len] = '\0';
    }
    const int n = ap_wps_device_text(bss, sta->addr, buf + len, size - len);
    if (n > 0 && static_cast<size_t>(n) < size - len) len += static_cast<size_t>(n);
    buf[len] = '\0';
    const int p2p = apd_p2p_station_info_text(bss, sta, buf + len, size - len);
    if (p2p > 0 && static_cast<size_t>(p2p) < size - len) len += static_cast<size_t>(p2p);
    buf[len] = '\0';
    return static_cast<int>(len);
}
