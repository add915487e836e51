// The hooks the WPA authenticator calls on its BSS: logging, disconnecting and
// authorising stations, the PSKs of the configuration, keys and EAPOL frames through the
// driver, and the walk over the BSS's stations.
#include "wireless/ap/ap_wpa_glue.h"

#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/core/driver.h"
#include "wireless/core/l2_packet.h"
#include "wireless/core/os.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/rsn/wpa.h"

#include <cstring>

namespace {

ap_bss *bss_of(void *ctx) {
    return static_cast<ap_bss *>(ctx);
}

void hook_log(void *ctx, const uint8_t *addr, int level, const char *text) {
    const int lvl = level == WPA_AUTH_LOG_INFO      ? APD_LEVEL_INFO
                    : level == WPA_AUTH_LOG_WARNING ? APD_LEVEL_WARNING
                                                    : APD_LEVEL_DEBUG;
    apd_log(bss_of(ctx), addr, APD_MODULE_WPA, lvl, "%s", text);
}

void hook_disconnect(void *ctx, const uint8_t *addr, uint16_t reason) {
    ap_station_disconnect(bss_of(ctx), nullptr, addr, reason);
}

int hook_mic_failure_report(void *ctx, const uint8_t *addr) {
    return apd_michael_mic_failure(bss_of(ctx), addr, 0);
}

void hook_psk_failure_report(void *ctx, const uint8_t *addr) {
    char text[64];
    if (wpa_auth_psk_mismatch_text(addr, text, sizeof(text)) > 0)
        wpa_msg_iface(bss_of(ctx)->msg_ctx, MSG_INFO, "%s", text);
}

// The authorisation opens the station in the station table and in the driver; every
// other variable belongs to the station's 802.1X port (when it has one).
void hook_set_eapol(void *ctx, const uint8_t *addr, int variable, int value) {
    ap_bss *bss = bss_of(ctx);
    ap_station *sta = ap_station_find(bss, addr);
    if (sta == nullptr) return;
    if (variable != WPA_EAPOL_authorized) {
        ap_8021x_set_eapol(sta, variable, value);
        return;
    }
    const bool was = (sta->flags & AP_STA_AUTHORIZED) != 0;
    // The address the handshake gave the station (a P2P client of our group) belongs to
    // its record from now on; "AP-STA-CONNECTED" names it.
    uint8_t ip[4];
    if (value && wpa_auth_station_ip_addr(sta->wpa_sm, ip) == 0) memcpy(&sta->ipaddr, ip, 4);
    ap_station_set_authorized(bss, sta, value);
    if (was != (value != 0)) apd_set_authorized(bss, sta, value);
    if (value && !was) os_get_reltime(&sta->connected_time);
}

int hook_get_eapol(void *ctx, const uint8_t *addr, int variable) {
    const ap_station *sta = ap_station_find(bss_of(ctx), addr);
    return sta != nullptr ? ap_8021x_get_eapol(sta, variable) : -1;
}

const uint8_t *hook_get_psk(void *ctx, const uint8_t *addr, const uint8_t *p2p_dev_addr,
                            const uint8_t *prev_psk) {
    return ap_config_get_psk(bss_of(ctx)->conf, addr, p2p_dev_addr, prev_psk);
}

// The 802.1X session key, cut to the caller's buffer.
int hook_get_msk(void *ctx, const uint8_t *addr, uint8_t *msk, size_t *len) {
    const ap_station *sta = ap_station_find(bss_of(ctx), addr);
    size_t key_len = 0;
    const uint8_t *key = sta != nullptr ? ap_8021x_get_key(sta, &key_len) : nullptr;
    if (key == nullptr) return -1;
    if (key_len > *len) key_len = *len;
    memcpy(msk, key, key_len);
    *len = key_len;
    return 0;
}

int hook_set_key(void *ctx, int vlan_id, int alg, const uint8_t *addr, int idx, const uint8_t *key,
                 size_t key_len) {
    if (vlan_id > 0) return -1; // no VLAN interfaces here
    ap_bss *bss = bss_of(ctx);
    return apd_drv_set_key(bss, bss->conf->iface, static_cast<wpa_alg>(alg), addr, idx, 1, nullptr, 0, key,
                           key_len);
}

int hook_get_seqnum(void *ctx, const uint8_t *addr, int idx, uint8_t *seq) {
    ap_bss *bss = bss_of(ctx);
    return apd_drv_get_seqnum(bss, bss->conf->iface, addr, idx, seq);
}

int hook_send_eapol(void *ctx, const uint8_t *addr, const uint8_t *data, size_t len, int encrypt) {
    ap_bss *bss = bss_of(ctx);
    const ap_station *sta = ap_station_find(bss, addr);
    const uint32_t flags = sta ? apd_sta_flags_to_drv(sta->flags) : 0;
    return apd_drv_send_eapol(bss, addr, data, len, encrypt, flags);
}

int hook_for_each_sta(void *ctx, int (*cb)(wpa_auth_station *sm, void *cb_ctx), void *cb_ctx) {
    // The next station is taken before the call: a callback may end its own station.
    ap_station *next = nullptr;
    for (ap_station *sta = bss_of(ctx)->sta_list; sta != nullptr; sta = next) {
        next = sta->next;
        if (sta->wpa_sm == nullptr) continue;
        const int ret = cb(sta->wpa_sm, cb_ctx);
        if (ret != 0) return ret;
    }
    return 0;
}

int hook_for_each_auth(void *, int (*)(wpa_auth_context *, void *), void *) {
    return -1; // no registry of AP interfaces
}

// Through the driver when it sends Ethernet frames itself, else through the owner's
// pre-authentication packet socket (the kernel puts on the Ethernet header: destination,
// own address, ethertype); -1 when neither exists.
int hook_send_ether(void *ctx, const uint8_t *dst, uint16_t proto, const uint8_t *data, size_t len) {
    ap_bss *bss = bss_of(ctx);
    if (bss->driver != nullptr && bss->driver->send_ether != nullptr)
        return bss->driver->send_ether(bss->drv_priv, dst, bss->own_addr, proto, data, len);
    const wpa_iface *owner = bss->iface != nullptr ? bss->iface->owner : nullptr;
    const rsn_supplicant *sm = owner != nullptr ? owner->wpa : nullptr;
    l2_packet_data *l2 = sm == nullptr               ? nullptr
                         : sm->l2_preauth != nullptr ? sm->l2_preauth
                                                     : sm->l2_preauth_br;
    if (l2 == nullptr) return -1;
    return l2_packet_send(l2, dst, proto, data, len) < 0 ? -1 : 0;
}

} // namespace

void ap_wpa_conf_from_bss(const ap_bss_config *conf, uint32_t drv_flags, wpa_auth_config *out) {
    *out = wpa_auth_config{};
    out->wpa = static_cast<uint32_t>(conf->wpa);
    out->wpa_key_mgmt = static_cast<uint32_t>(conf->wpa_key_mgmt);
    out->wpa_pairwise = static_cast<uint32_t>(conf->wpa_pairwise);
    out->wpa_group = static_cast<uint32_t>(conf->wpa_group);
    out->wpa_group_rekey = conf->wpa_group_rekey;
    out->wpa_strict_rekey = conf->wpa_strict_rekey;
    out->wpa_gmk_rekey = conf->wpa_gmk_rekey;
    out->wpa_ptk_rekey = conf->wpa_ptk_rekey;
    out->rsn_pairwise = static_cast<uint32_t>(conf->rsn_pairwise);
    out->rsn_preauth = conf->rsn_preauth;
    out->eapol_version = conf->eapol_version;
    out->peerkey = conf->peerkey;
    out->wmm_enabled = conf->wmm_enabled > 0;
    out->wmm_uapsd = conf->wmm_uapsd;
    out->disable_pmksa_caching = conf->disable_pmksa_caching;
    out->okc = conf->okc;
    out->tx_status = (drv_flags & WPA_DRIVER_FLAGS_EAPOL_TX_STATUS) != 0;
    memcpy(out->ip_addr_go, conf->ip_addr_go, 4);
    memcpy(out->ip_addr_mask, conf->ip_addr_mask, 4);
    memcpy(out->ip_addr_start, conf->ip_addr_start, 4);
    memcpy(out->ip_addr_end, conf->ip_addr_end, 4);
}

void ap_wpa_fill_hooks(ap_bss *bss, wpa_auth_hooks *hooks) {
    *hooks = wpa_auth_hooks{};
    hooks->ctx = bss;
    hooks->log = hook_log;
    hooks->disconnect = hook_disconnect;
    hooks->mic_failure_report = hook_mic_failure_report;
    hooks->psk_failure_report = hook_psk_failure_report;
    hooks->set_eapol = hook_set_eapol;
    hooks->get_eapol = hook_get_eapol;
    hooks->get_psk = hook_get_psk;
    hooks->get_msk = hook_get_msk;
    hooks->set_key = hook_set_key;
    hooks->get_seqnum = hook_get_seqnum;
    hooks->send_eapol = hook_send_eapol;
    hooks->for_each_sta = hook_for_each_sta;
    hooks->for_each_auth = hook_for_each_auth;
    hooks->send_ether = hook_send_ether;
}
