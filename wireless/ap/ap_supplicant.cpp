// Starting and stopping the access point of a supplicant interface: the network block in
// AP mode (or a group-owner mode) becomes an AP interface with its configuration and BSS
// records, the hooks report back to the interface, and the driver events of the AP side
// reach it here.
#include "wireless/ap/ap_supplicant.h"

#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_beacon.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_csa.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_events.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_wmm_aplist.h"
#include "wireless/ap/ap_wps.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/eloop.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/eap/eapol_supp_sm.h"
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/rsn/wpa_common.h"
#include "wireless/wps/wps.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int DefaultApFreq = 2462; // channel 11

bool group_owner_mode(int mode) {
    return mode == SUPP_MODE_P2P_GO || mode == SUPP_MODE_P2P_GROUP_FORMATION;
}

// The AP PIN expiry; the AP PIN itself comes with WPS on the AP.
void ap_pin_timeout(void *, void *) {}

void hook_setup_complete(void *ctx) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    supplicant_set_state(iface, WPA_COMPLETED);
    // The AP runs: whoever waits for that hears it once.
    if (void (*cb)(void *, void *) = iface->ap_configured_cb)
        cb(iface->ap_configured_cb_ctx, iface->ap_configured_cb_data);
}

// The registrar of a group owner enrolled a client: a forming group takes it as its
// provisioning.
void hook_wps_reg_success(void *ctx, const uint8_t *mac_addr, const uint8_t *) {
    supp_p2p_on_wps_success(static_cast<wpa_iface *>(ctx), mac_addr, 1);
}

// A failed registration: the device interface of a forming group hears of it too. An
// outside registrar that failed to prove the AP PIN counts towards forgetting it.
void hook_wps_event(void *ctx, int event, const void *data) {
    if (data == nullptr) return;
    auto *iface = static_cast<wpa_iface *>(ctx);
    if (event == WPS_EV_PWD_AUTH_FAIL && static_cast<const wps_event_data *>(data)->pwd_auth_fail.enrollee) {
        supp_ap_pin_proof_failed(iface);
        return;
    }
    if (event != WPS_EV_FAIL) return;
    const auto *fail = &static_cast<const wps_event_data *>(data)->fail;
    if (iface->p2pdev != nullptr && iface->p2pdev != iface && iface->global->p2p_group_formation == iface)
        wpa_msg_iface(iface->p2pdev, MSG_INFO, "WPS-FAIL msg=%d config_error=%d", fail->msg,
                      fail->config_error);
    supp_p2p_on_wps_failure(iface);
}

void hook_sta_authorized(void *ctx, const uint8_t *mac_addr, int authorized, const uint8_t *p2p_dev_addr) {
    supp_p2p_go_sta_authorized(static_cast<wpa_iface *>(ctx), mac_addr, authorized, p2p_dev_addr);
}

void hook_new_psk(void *ctx, const uint8_t *mac_addr, const uint8_t *p2p_dev_addr, const uint8_t *psk,
                  size_t psk_len) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    if (iface->ap_iface == nullptr || iface->current_ssid == nullptr) return;
    supp_p2p_remember_client_psk(iface, mac_addr, p2p_dev_addr, psk, psk_len);
}

// Probe requests go to P2P before the AP answers them: the module learns of the peers
// that probe the owner, and a probe it answered itself gets no second answer.
int hook_probe_request(void *ctx, const uint8_t *sa, const uint8_t *da, const uint8_t *bssid,
                       const uint8_t *ie, size_t ie_len, int ssi_signal) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    const int freq = iface->ap_iface != nullptr ? iface->ap_iface->freq : 0;
    return supp_p2p_handle_probe_request(iface, sa, da, bssid, ie, ie_len,
                                         freq > 0 ? static_cast<unsigned int>(freq) : 0, ssi_signal);
}

// Asks the driver to run the interface as an AP with the network's SSID and security on
// the frequency (a radar channel is left to the channel check that follows).
int start_driver(wpa_iface *iface, wpa_network *ssid, int freq) {
    wpa_driver_associate_params params{};
    params.ssid = ssid->ssid.data;
    params.ssid_len = ssid->ssid.len;
    params.mode = 2;
    params.freq.freq = ieee80211_is_dfs(freq) ? 0 : freq;
    const int psk_types = WPA_KEY_MGMT_PSK | WPA_KEY_MGMT_FT_PSK | WPA_KEY_MGMT_PSK_SHA256;
    iface->key_mgmt = (ssid->key_mgmt & psk_types) ? WPA_KEY_MGMT_PSK : WPA_KEY_MGMT_NONE;
    params.key_mgmt_suite = static_cast<unsigned int>(iface->key_mgmt);
    const int cipher = wpa_choose_pairwise_cipher(static_cast<uint32_t>(ssid->pairwise_cipher), 1);
    if (cipher < 0) return -1;
    iface->pairwise_cipher = cipher;
    iface->group_cipher = cipher;
    params.pairwise_suite = static_cast<unsigned int>(cipher);
    params.group_suite = static_cast<unsigned int>(cipher);
    params.p2p = group_owner_mode(ssid->mode);
    // U-APSD: what "P2P_SET go_apsd" asked of the P2P device, else on for a group owner
    // whose driver can, else the driver's default.
    const wpa_iface *p2pdev = iface->p2pdev ? iface->p2pdev : iface;
    if (params.p2p && p2pdev->set_ap_uapsd)
        params.uapsd = p2pdev->ap_uapsd;
    else
        params.uapsd = params.p2p && (iface->drv_flags & WPA_DRIVER_FLAGS_AP_UAPSD) ? 1 : -1;
    params.bg_scan_period = -1;

    supp_ap_get_ext_capa(iface, params.p2p ? 3 : 2);
    if (iface->driver->associate == nullptr || iface->driver->associate(iface->drv_priv, &params) < 0) {
        wpa_msg_iface(iface, MSG_INFO, "Failed to start AP functionality");
        return -1;
    }
    return 0;
}

// The AP was disabled (radar with no channel switch possible): the same network block
// goes back into AP operation on the channel the interface moved to. The network block
// keeps its own frequency.
int restart_driver(void *ctx) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    ap_interface *ap = iface->ap_iface;
    wpa_network *ssid = iface->current_ssid;
    if (ap == nullptr || ap->num_bss == 0 || ssid == nullptr || ap->freq <= 0) return -1;
    if (start_driver(iface, ssid, ap->freq) < 0) return -1;
    ap->bss[0]->driver = iface->driver;
    ap->bss[0]->drv_priv = iface->drv_priv;
    iface->assoc_freq = ap->freq;
    return 0;
}

int create_bss_records(wpa_iface *iface, ap_interface *ap) {
    ap->bss = static_cast<ap_bss **>(calloc(ap->conf->num_bss, sizeof(ap_bss *)));
    if (ap->bss == nullptr) return -1;
    for (size_t i = 0; i < ap->conf->num_bss; i++) {
        ap_bss *bss = ap_bss_alloc(ap, ap->conf, ap->conf->bss[i]);
        if (bss == nullptr) return -1;
        ap->bss[i] = bss;
        ap->num_bss++;
        bss->msg_ctx = iface;
        bss->msg_ctx_parent = iface->p2pdev ? iface->p2pdev : iface;
        bss->setup_complete_cb = hook_setup_complete;
        bss->setup_complete_cb_ctx = iface;
        bss->wps_reg_success_cb = hook_wps_reg_success;
        bss->wps_reg_success_cb_ctx = iface;
        bss->wps_event_cb = hook_wps_event;
        bss->wps_event_cb_ctx = iface;
        bss->sta_authorized_cb = hook_sta_authorized;
        bss->sta_authorized_cb_ctx = iface;
        bss->new_psk_cb = hook_new_psk;
        bss->new_psk_cb_ctx = iface;
        if (ap_register_probe_handler(bss, hook_probe_request, iface) < 0) return -1;
    }
    ap_bss *first = ap->bss[0];
    memcpy(first->own_addr, iface->own_addr, 6);
    first->driver = iface->driver;
    first->drv_priv = iface->drv_priv;
    return 0;
}

// Releases a half-built AP after a failed start, and ends AP operation in the driver.
void abandon(wpa_iface *iface, ap_interface *ap) {
    supp_p2p_detach_group_from_ap(iface);
    if (ap != nullptr) {
        ap_iface_deinit(ap);
        ap_iface_free(ap);
    }
    iface->ap_iface = nullptr;
    if (iface->driver->deinit_ap) iface->driver->deinit_ap(iface->drv_priv);
}

} // namespace

int supp_ap_start(wpa_iface *iface, wpa_network *ssid) {
    if (ssid->ssid.data == nullptr || ssid->ssid.len == 0) return -1;
    supp_ap_stop(iface);
    if (ssid->mode != SUPP_MODE_AP && !group_owner_mode(ssid->mode)) return -1;
    if (ssid->frequency == 0) ssid->frequency = DefaultApFreq;
    if (start_driver(iface, ssid, ssid->frequency) < 0) return -1;

    ap_interface *ap = ap_iface_alloc(iface);
    if (ap == nullptr) {
        abandon(iface, nullptr);
        return -1;
    }
    iface->ap_iface = ap;
    ap->drv_flags = static_cast<uint32_t>(iface->drv_flags);
    ap->smps_modes = iface->drv_capa.smps_modes;
    ap->probe_resp_offloads = iface->drv_capa.probe_resp_offloads;
    ap->extended_capa = iface->drv_capa.extended_capa;
    ap->extended_capa_mask = iface->drv_capa.extended_capa_mask;
    ap->extended_capa_len = iface->drv_capa.extended_capa_len;
    ap->drv_max_acl_mac_addrs = iface->drv_capa.max_acl_mac_addrs;
    ap->driver_restart_cb = restart_driver;
    ap->driver_restart_cb_ctx = iface;

    ap->conf = apd_config_new_default();
    if (ap->conf == nullptr || supp_ap_config_from_network(iface, ssid, ap->conf) < 0 ||
        create_bss_records(iface, ap) < 0) {
        abandon(iface, ap);
        return -1;
    }
    const wpa_iface *p2pdev = iface->p2pdev ? iface->p2pdev : iface;
    if (group_owner_mode(ssid->mode) &&
        (p2pdev->set_ap_uapsd ? p2pdev->ap_uapsd > 0 : (iface->drv_flags & WPA_DRIVER_FLAGS_AP_UAPSD) != 0)) {
        ap->conf->bss[0]->wmm_enabled = 1;
        ap->conf->bss[0]->wmm_uapsd = 1;
    }
    // A group owner's BSS carries the P2P group: its elements are in the first beacon.
    if (group_owner_mode(ssid->mode)) {
        ap->bss[0]->p2p = iface->global->p2p;
        ap->bss[0]->p2p_group = supp_p2p_make_group_for_ap(iface, ssid);
        // Public action frames reach the owner's BSS, not the station side: the P2P
        // ones (client discoverability) are the module's, and so are the P2P action frames
        // of its clients (presence requests).
        if (ap->bss[0]->p2p_group != nullptr) {
            ap->bss[0]->public_action_cb = supp_p2p_go_rx_public_action;
            ap->bss[0]->public_action_cb_ctx = iface;
            ap->bss[0]->vendor_action_cb = supp_p2p_go_rx_vendor_action;
            ap->bss[0]->vendor_action_cb_ctx = iface;
        }
    }

    iface->current_ssid = ssid;
    if (iface->eapol) eapol_supp_apply_config(iface->eapol, nullptr, nullptr);
    memcpy(iface->bssid, iface->own_addr, 6);
    iface->assoc_freq = ssid->frequency;

    if (ap_iface_setup(ap) < 0) {
        iface->current_ssid = nullptr;
        iface->assoc_freq = 0;
        abandon(iface, ap);
        return -1;
    }
    return 0;
}

void supp_ap_stop(wpa_iface *iface) {
    eloop_cancel_timeout(ap_pin_timeout, iface, nullptr);
    ap_interface *ap = iface->ap_iface;
    if (ap == nullptr) return;
    iface->current_ssid = nullptr;
    if (iface->eapol) eapol_supp_apply_config(iface->eapol, nullptr, nullptr);
    iface->assoc_freq = 0;
    if (iface->drv_flags & WPA_DRIVER_FLAGS_AP_TEARDOWN_SUPPORT) ap->flags |= AP_IFACE_DRIVER_TEARDOWN;
    uint8_t own[6];
    memcpy(own, ap->num_bss ? ap->bss[0]->own_addr : iface->own_addr, 6);
    supp_p2p_detach_group_from_ap(iface);
    ap_iface_deinit(ap);
    ap_iface_free(ap);
    iface->ap_iface = nullptr;
    if (iface->driver && iface->driver->deinit_ap) iface->driver->deinit_ap(iface->drv_priv);
    wpa_msg_iface(iface, MSG_INFO,
                  "CTRL-EVENT-DISCONNECTED bssid=%02x:%02x:%02x:%02x:%02x:%02x reason=%d locally_generated=1",
                  own[0], own[1], own[2], own[3], own[4], own[5], 3);
}

int supp_ap_restrict_to_station(wpa_iface *iface, const uint8_t *addr) {
    ap_interface *ap = iface->ap_iface;
    if (ap == nullptr || ap->num_bss == 0) return -1;
    ap_bss_config *conf = ap->bss[0]->conf;
    free(conf->accept_mac);
    conf->accept_mac = nullptr;
    conf->num_accept_mac = 0;
    free(conf->deny_mac);
    conf->deny_mac = nullptr;
    conf->num_deny_mac = 0;
    if (addr == nullptr) {
        conf->macaddr_acl = AP_ACCEPT_UNLESS_DENIED;
        return 0;
    }
    conf->macaddr_acl = AP_DENY_UNLESS_ACCEPTED;
    conf->accept_mac = static_cast<ap_mac_acl_entry *>(calloc(1, sizeof(ap_mac_acl_entry)));
    if (conf->accept_mac == nullptr) return -1;
    memcpy(conf->accept_mac[0].addr, addr, 6);
    conf->num_accept_mac = 1;
    return 0;
}

int supp_ap_wps_push_button(wpa_iface *iface, const uint8_t *p2p_dev_addr) {
    ap_interface *ap = iface->ap_iface;
    if (ap == nullptr || ap->num_bss == 0) return -1;
    return ap_wps_button_pushed(ap->bss[0], p2p_dev_addr);
}

int supp_ap_wps_add_pin(wpa_iface *iface, const char *pin) {
    ap_interface *ap = iface->ap_iface;
    if (ap == nullptr || ap->num_bss == 0 || pin == nullptr) return -1;
    return ap_wps_add_pin(ap->bss[0], "any", pin, 0);
}

void supp_ap_rx_eapol(wpa_iface *iface, const uint8_t *src, const uint8_t *buf, size_t len) {
    ap_interface *ap = iface->ap_iface;
    if (ap == nullptr || ap->num_bss == 0 || src == nullptr) return;
    ap_8021x_rx_eapol(ap->bss[0], src, buf, len);
}

void supp_ap_periodic(wpa_iface *iface) {
    if (iface->ap_iface != nullptr && iface->ap_iface->state == AP_IFACE_ENABLED)
        ap_list_expire(iface->ap_iface);
}

void supp_ap_event(wpa_iface *iface, wpa_event_type event, union wpa_event_data *data) {
    ap_interface *ap = iface->ap_iface;
    if (ap == nullptr || ap->num_bss == 0) return;
    apd_driver_event(ap->bss[0], event, data);
}

void supp_ap_get_ext_capa(wpa_iface *iface, int type) {
    if (iface->driver == nullptr || iface->driver->get_ext_capab == nullptr) return;
    const uint8_t *capa = nullptr, *mask = nullptr;
    unsigned int len = 0;
    if (iface->driver->get_ext_capab(iface->drv_priv, type, &capa, &mask, &len) == 0) {
        iface->drv_capa.extended_capa = capa;
        iface->drv_capa.extended_capa_mask = mask;
        iface->drv_capa.extended_capa_len = len;
    }
}

int supp_ap_refresh_beacon(wpa_iface *iface) {
    const wpa_network *ssid = iface->current_ssid;
    ap_interface *ap = iface->ap_iface;
    if (ssid == nullptr || ssid->mode == SUPP_MODE_INFRA || ssid->mode == SUPP_MODE_IBSS || ap == nullptr ||
        ap->num_bss == 0 || iface->drv_priv == nullptr)
        return -1;
    if (ssid->mode == SUPP_MODE_P2P_GO)
        ap->bss[0]->conf->p2p = 3;
    else if (ssid->mode == SUPP_MODE_P2P_GROUP_FORMATION)
        ap->bss[0]->conf->p2p = 7;
    if (ap_set_beacons(ap) < 0) return -1;
    for (size_t i = 0; i < ap->num_bss; i++)
        ap_set_wps_elements(ap->bss[i]);
    return 0;
}

int supp_ap_start_channel_switch(wpa_iface *iface, csa_settings *settings) {
    ap_interface *ap = iface->ap_iface;
    if (ap == nullptr || ap->num_bss == 0 || settings == nullptr) return -1;
    return ap_switch_channel(ap->bss[0], settings) == 0 ? 0 : -1;
}

void supp_ap_pin_proof_failed(wpa_iface *iface) {
    ap_interface *ap = iface->ap_iface;
    if (ap == nullptr || ap->num_bss == 0) return;
    ap_bss *first = ap->bss[0];
    // The BSS's AP PIN lock counted the failure; the third in a row forgets the AP PIN,
    // so that no further guess can be tried against it.
    if (first->ap_pin_failures < 3) return;
    first->ap_pin_failures = 0;
    ap_wps_cancel_timers(first);
    ap_wps_ap_pin_disable(first);
}
