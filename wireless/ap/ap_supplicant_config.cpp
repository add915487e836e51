// The AP configuration the supplicant builds from a network block: the defaults of a new
// configuration, adjusted by the block and by the supplicant's own settings.
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_supplicant.h"

#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/os.h"
#include "wireless/core/wpabuf.h"
#include "wireless/rsn/wpa_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

bool is_p2p_mode(int mode) {
    return mode == SUPP_MODE_P2P_GO || mode == SUPP_MODE_P2P_GROUP_FORMATION;
}

// Returns null both for a null source and for a failed copy. Callers tell the two apart by
// comparing with the source, as the check below does.
char *dup_or_null(const char *s) {
    return s ? os_strdup(s) : nullptr;
}

// Copies the rates into a new array with -1 after the last one: {60, 120, 240} gives 60, 120, 240,
// -1. Returns null if the allocation fails.
int *rate_list(std::initializer_list<int> rates) {
    auto *list = static_cast<int *>(calloc(rates.size() + 1, sizeof(int)));
    if (list == nullptr) return nullptr;
    size_t i = 0;
    for (int r : rates)
        list[i++] = r;
    list[i] = -1;
    return list;
}

// The WPS identity of the AP: the supplicant's device data.
int wps_device_from_config(const wpa_config *c, ap_bss_config *bss) {
    // friendly_name is copied from device_name as well. On -1, any copies already made stay in
    // bss->wps.
    ap_wps_device *d = &bss->wps;
    d->config_methods = dup_or_null(c->config_methods);
    d->device_name = dup_or_null(c->device_name);
    d->friendly_name = dup_or_null(c->device_name);
    d->manufacturer = dup_or_null(c->manufacturer);
    d->model_name = dup_or_null(c->model_name);
    d->model_number = dup_or_null(c->model_number);
    d->serial_number = dup_or_null(c->serial_number);
    // A null field in the supplicant configuration is not an error; only a non-null source whose
    // copy came back null is.
    if ((c->config_methods && !d->config_methods) || (c->device_name && !d->device_name) ||
        (c->device_name && !d->friendly_name) || (c->manufacturer && !d->manufacturer) ||
        (c->model_name && !d->model_name) || (c->model_number && !d->model_number) ||
        (c->serial_number && !d->serial_number))
        return -1;
    memcpy(d->device_type, c->device_type, sizeof(d->device_type));
    memcpy(d->uuid, c->uuid, sizeof(d->uuid));
    memcpy(d->os_version, c->os_version, sizeof(d->os_version));
    d->pbc_in_m1 = c->pbc_in_m1;
    return 0;
}

// Only one key source is used, in this order: a set PSK (as a group entry), then the passphrase,
// then WEP keys. With none of them, the configuration stays unchanged and the call returns 0.
int set_keys(const wpa_network *ssid, ap_bss_config *bss) {
    if (ssid->psk_set) {
        auto *e = static_cast<ap_psk_entry *>(calloc(1, sizeof(ap_psk_entry)));
        if (e == nullptr) return -1;
        memcpy(e->psk, ssid->psk, sizeof(e->psk));
        e->group = 1;
        bss->ssid.wpa_psk = e;
        return 0;
    }
    if (ssid->passphrase) {
        bss->ssid.wpa_passphrase = os_strdup(ssid->passphrase);
        return bss->ssid.wpa_passphrase ? 0 : -1;
    }
    bool any = false;
    // Empty WEP slots are skipped. The index and keys_set are written only if at least one key was
    // copied. A failed allocation returns -1 and leaves the keys already copied in bss.
    for (int i = 0; i < 4; i++) {
        if (ssid->wep_key[i].len == 0) continue;
        bss->ssid.wep.key[i] = static_cast<uint8_t *>(malloc(ssid->wep_key[i].len));
        if (bss->ssid.wep.key[i] == nullptr) return -1;
        memcpy(bss->ssid.wep.key[i], ssid->wep_key[i].data, ssid->wep_key[i].len);
        bss->ssid.wep.len[i] = ssid->wep_key[i].len;
        any = true;
    }
    if (any) {
        bss->ssid.wep.idx = static_cast<uint8_t>(ssid->wep_tx_keyidx);
        bss->ssid.wep.keys_set = 1;
    }
    return 0;
}

// The security policy and ciphers as the start of an AP derives them: the rules of
// ap_config_set_security without the broadcast key index, and the longer group rekey
// interval for WPA2 with a CCMP or GCMP group cipher.
void set_security(ap_bss_config *bss) {
    // ap_config_set_security may change broadcast_key_idx_min, so the value is saved before the
    // call and put back after it.
    const int min_idx = bss->broadcast_key_idx_min;
    ap_config_set_security(bss, 0);
    bss->broadcast_key_idx_min = min_idx;
    const int strong_group = WPA_CIPHER_CCMP | WPA_CIPHER_GCMP | WPA_CIPHER_CCMP_256 | WPA_CIPHER_GCMP_256;
    // Example: WPA2 with a CCMP group cipher and a rekey of 600 is raised to 86400. A value of
    // 86400 or more, or a WPA-only configuration, is left as it is.
    if ((bss->wpa & WPA_PROTO_RSN) && (bss->wpa_group & strong_group) && bss->wpa_group_rekey < 86400)
        bss->wpa_group_rekey = 86400;
}

} // namespace

int supp_ap_set_channel_from_freq(wpa_iface *, wpa_network *ssid, ap_config *conf) {
    uint8_t channel = 0;
    const int mode = ieee80211_freq_to_chan(ssid->frequency, &channel);
    // On -1, conf keeps its hardware mode and channel.
    if (mode == HW_MODE_UNKNOWN) return -1;
    conf->hw_mode = mode;
    conf->channel = channel;
    return 0;
}

// Fills conf->bss[0] from the network block and iface->conf. It stops with -1 at the first failure
// and leaves the fields already filled in conf.
int supp_ap_config_from_network(wpa_iface *iface, wpa_network *ssid, ap_config *conf) {
    ap_bss_config *bss = conf->bss[0];
    const wpa_config *c = iface->conf;
    const bool p2p = is_p2p_mode(ssid->mode);

    conf->vht_oper_chwidth = ssid->max_oper_chwidth;
    // Every AP the supplicant starts uses the supplicant's own WMM parameters.
    for (int i = 0; i < 4; i++) {
        conf->wmm_ac_params[i].cwmin = c->wmm_ac_params[i].cwmin;
        conf->wmm_ac_params[i].cwmax = c->wmm_ac_params[i].cwmax;
        conf->wmm_ac_params[i].aifs = c->wmm_ac_params[i].aifs;
        conf->wmm_ac_params[i].txop_limit = c->wmm_ac_params[i].txop_limit;
        conf->wmm_ac_params[i].admission_control_mandatory = c->wmm_ac_params[i].admission_control_mandatory;
    }

    // "%.16s" copies at most 16 characters of the interface name, and snprintf also stops at the
    // size of bss->iface.
    snprintf(bss->iface, sizeof(bss->iface), "%.16s", iface->ifname);
    if (supp_ap_set_channel_from_freq(iface, ssid, conf) < 0) return -1;
    // Any pbss value above 1 is rejected.
    if (ssid->pbss > 1) return -1;
    conf->pbss = ssid->pbss;
    // Only a DFS frequency with a two-character country turns on 802.11h and 802.11d. The
    // country's third byte is set to a space.
    if (ieee80211_is_dfs(ssid->frequency) && c->country[0] && c->country[1]) {
        conf->ieee80211h = 1;
        conf->ieee80211d = 1;
        conf->country[0] = c->country[0];
        conf->country[1] = c->country[1];
        conf->country[2] = ' ';
    }
    if (p2p && conf->hw_mode == HW_MODE_IEEE80211G) {
        conf->basic_rates = rate_list({60, 120, 240});
        conf->supported_rates = rate_list({60, 90, 120, 180, 240, 360, 480, 540});
        if (conf->basic_rates == nullptr || conf->supported_rates == nullptr) return -1;
    }
    // Clients of this BSS are isolated from each other unless p2p_intra_bss is set.
    bss->isolate = !c->p2p_intra_bss;
    // "P2P_SET per_sta_psk": every enrollee of this AP's registrar gets a PSK of its own.
    bss->wpa_psk_per_enrollee = iface->global != nullptr && iface->global->p2p_per_sta_psk;
    if (p2p && ssid->p2p_group) {
        memcpy(bss->ip_addr_go, c->ip_addr_go, 4);
        memcpy(bss->ip_addr_mask, c->ip_addr_mask, 4);
        memcpy(bss->ip_addr_start, c->ip_addr_start, 4);
        memcpy(bss->ip_addr_end, c->ip_addr_end, 4);
    }

    // Rejects an empty SSID and one longer than bss->ssid.ssid can hold.
    if (ssid->ssid.len == 0 || ssid->ssid.len > sizeof(bss->ssid.ssid)) return -1;
    memcpy(bss->ssid.ssid, ssid->ssid.data, ssid->ssid.len);
    bss->ssid.ssid_len = ssid->ssid.len;
    bss->ssid.ssid_set = 1;
    bss->ignore_broadcast_ssid = ssid->ignore_broadcast_ssid;
    if (ssid->auth_alg) bss->auth_algs = ssid->auth_alg;

    const int psk_types = WPA_KEY_MGMT_PSK | WPA_KEY_MGMT_FT_PSK | WPA_KEY_MGMT_PSK_SHA256;
    // The protocol is copied only when a PSK key management type is allowed; otherwise bss->wpa
    // keeps its default.
    if (ssid->key_mgmt & psk_types) bss->wpa = ssid->proto;
    // A block that allows exactly PSK and IEEE 802.1X becomes PSK only. Any other combination is
    // taken as it stands.
    if (ssid->key_mgmt == (WPA_KEY_MGMT_PSK | WPA_KEY_MGMT_IEEE8021X))
        bss->wpa_key_mgmt = WPA_KEY_MGMT_PSK;
    else
        bss->wpa_key_mgmt = ssid->key_mgmt;
    bss->wpa_pairwise = ssid->pairwise_cipher;
    if (set_keys(ssid, bss) < 0) return -1;

    // A zero in the block keeps the default. The DTIM period and beacon interval fall back first
    // to the supplicant's value, then to the default.
    if (ssid->ap_max_inactivity) bss->ap_max_inactivity = ssid->ap_max_inactivity;
    if (ssid->dtim_period)
        bss->dtim_period = ssid->dtim_period;
    else if (c->dtim_period)
        bss->dtim_period = c->dtim_period;
    if (ssid->beacon_int)
        conf->beacon_int = ssid->beacon_int;
    else if (c->beacon_int)
        conf->beacon_int = c->beacon_int;
    // A CTWindow longer than the beacon interval is dropped: a CTWindow of 120 with a beacon
    // interval of 100 gives 0.
    if (p2p) conf->p2p_go_ctwindow = c->p2p_go_ctwindow > conf->beacon_int ? 0 : c->p2p_go_ctwindow;

    // This has to follow the key and key management fields, since the policy is derived from them.
    // The block's rekey is applied afterwards so that it overrides the 86400 raise.
    set_security(bss);
    // The network block's group rekey interval, when it names one, holds over the default.
    if (ssid->group_rekey > 0) bss->wpa_group_rekey = ssid->group_rekey;

    const bool open = bss->ssid.security_policy == AP_SEC_PLAINTEXT && !bss->ssid.wep.keys_set;
    const bool wpa2_psk = (bss->wpa & WPA_PROTO_RSN) && (bss->wpa_key_mgmt & WPA_KEY_MGMT_PSK) &&
                          (bss->rsn_pairwise & (WPA_CIPHER_CCMP | WPA_CIPHER_GCMP));
    // WPS is set up only for an open BSS without WEP, or for WPA2-PSK with a CCMP or GCMP pairwise
    // cipher, and only when the block does not disable it. A hidden SSID gets the EAP server but
    // keeps the default wps_state.
    if ((open || wpa2_psk) && !ssid->wps_disabled) {
        bss->eap_server = 1;
        if (!ssid->ignore_broadcast_ssid) bss->wps_state = 2;
        bss->ap_setup_locked = 2;
        if (wps_device_from_config(c, bss) < 0) return -1;
        // A fragment size of 1398 leaves the default; any other value is copied.
        if (ssid->fragment_size != 1398) bss->fragment_size = ssid->fragment_size;
    }

    const unsigned int drv_max = iface->drv_capa.max_stations;
    // Takes the smaller of the driver limit and the configured limit, with a driver value of 0
    // meaning no limit. Example: driver 10 and config 32 give 10; driver 0 and config 32 give 32.
    bss->max_num_sta =
        drv_max && static_cast<int>(drv_max) < c->max_num_sta ? static_cast<int>(drv_max) : c->max_num_sta;
    bss->disassoc_low_ack = c->disassoc_low_ack;
    if (c->ap_vendor_elements) {
        bss->vendor_elements = wpa_buf_dup(c->ap_vendor_elements);
        if (bss->vendor_elements == nullptr) return -1;
    }
    bss->ftm_responder = c->ftm_responder;
    bss->ftm_initiator = c->ftm_initiator;
    // These are the same values supp_ap_refresh_beacon later writes for the two group-owner modes.
    if (ssid->mode == SUPP_MODE_P2P_GO)
        bss->p2p = 3;
    else if (ssid->mode == SUPP_MODE_P2P_GROUP_FORMATION)
        bss->p2p = 7;
    return 0;
}
