// Defaults, release, security derivation, the consistency check and the lookups of the
// access point's configuration.
#include "wireless/ap/ap_config.h"

#include "wireless/core/cipher_text.h"
#include "wireless/core/wpabuf.h"
#include "wireless/crypto/crypto.h"
#include "wireless/rsn/wpa_common.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Frees only the WPS device strings; the ap_wps_device struct itself is part of the BSS config and
// is released with it.
void free_wps_device(ap_wps_device *d) {
    free(d->device_name);
    free(d->friendly_name);
    free(d->manufacturer);
    free(d->model_name);
    free(d->model_number);
    free(d->serial_number);
    free(d->config_methods);
}

// Releases one BSS config and everything it owns, zeroing PSKs, the passphrase, WEP keys and the
// AP PIN before their memory is freed; a null pointer is ignored.
void free_bss_config(ap_bss_config *bss) {
    if (bss == nullptr) return;
    ap_psk_entry *p = bss->ssid.wpa_psk;
    // The next pointer is saved before each entry is freed, so the walk never reads freed memory.
    while (p) {
        ap_psk_entry *next = p->next;
        explicit_bzero(p->psk, sizeof(p->psk));
        free(p);
        p = next;
    }
    if (bss->ssid.wpa_passphrase) {
        explicit_bzero(bss->ssid.wpa_passphrase, strlen(bss->ssid.wpa_passphrase));
        free(bss->ssid.wpa_passphrase);
    }
    free(bss->ssid.wpa_psk_file);
    // Four WEP key slots; each stored key is zeroed over its recorded length before release.
    for (int i = 0; i < 4; i++) {
        if (bss->ssid.wep.key[i]) explicit_bzero(bss->ssid.wep.key[i], bss->ssid.wep.len[i]);
        free(bss->ssid.wep.key[i]);
    }
    free(bss->accept_mac);
    free(bss->deny_mac);
    if (bss->ap_pin) explicit_bzero(bss->ap_pin, strlen(bss->ap_pin));
    free(bss->ap_pin);
    free_wps_device(&bss->wps);
    wpa_buf_free(bss->vendor_elements);
    wpa_buf_free(bss->assocresp_elements);
    free(bss);
}

} // namespace

// Sets only the fields listed here; every other field keeps its prior value, which is zero when
// called from apd_config_new_default on calloc'd memory.
void ap_bss_config_defaults(ap_bss_config *bss) {
    bss->logger_syslog_level = 2; // info
    bss->logger_stdout_level = 2;
    bss->logger_syslog = 0xffffffff;
    bss->logger_stdout = 0xffffffff;
    bss->max_num_sta = 2007;
    bss->dtim_period = 2;
    bss->eapol_version = 2;
    bss->wep_rekeying_period = 300;
    bss->broadcast_key_idx_min = 1;
    bss->broadcast_key_idx_max = 2;
    bss->eap_reauth_period = 3600;
    bss->auth_algs = WPA_AUTH_ALG_OPEN | WPA_AUTH_ALG_SHARED;
    bss->wpa_key_mgmt = WPA_KEY_MGMT_PSK;
    bss->wpa_pairwise = WPA_CIPHER_TKIP;
    bss->wpa_group = WPA_CIPHER_TKIP;
    bss->wpa_group_rekey = 600;
    bss->wpa_gmk_rekey = 86400;
    bss->ap_max_inactivity = 300;
    bss->max_listen_interval = 65535;
    bss->wmm_enabled = -1;
    bss->fragment_size = 1398;
}

// Builds a config with exactly one defaulted BSS. If any of the three allocations fails, all three
// are freed (free of null is a no-op) and null is returned, so the caller never sees a partial
// config.
ap_config *apd_config_new_default() {
    auto *conf = static_cast<ap_config *>(calloc(1, sizeof(ap_config)));
    auto *bss = static_cast<ap_bss_config *>(calloc(1, sizeof(ap_bss_config)));
    auto **list = static_cast<ap_bss_config **>(calloc(1, sizeof(ap_bss_config *)));
    if (conf == nullptr || bss == nullptr || list == nullptr) {
        free(conf);
        free(bss);
        free(list);
        return nullptr;
    }
    ap_bss_config_defaults(bss);
    list[0] = bss;
    conf->bss = list;
    conf->num_bss = 1;

    conf->beacon_int = 100;
    // -1 marks these thresholds as unset; local_pwr_constraint's -1 is the value ap_config_check
    // treats as "no constraint configured".
    conf->rts_threshold = -1;
    conf->fragm_threshold = -1;
    conf->send_probe_response = 1;
    conf->local_pwr_constraint = -1;
    conf->preamble = 0;

    static const ap_tx_queue_params txq[4] = {
        {1, 3, 7, 15}, {1, 7, 15, 30}, {3, 15, 63, 0}, {7, 15, 1023, 0}};
    static const ap_wmm_ac_params wmm[4] = {
        {4, 10, 3, 0, 0}, {4, 10, 7, 0, 0}, {3, 4, 2, 94, 0}, {2, 3, 2, 47, 0}};
    memcpy(conf->tx_queue, txq, sizeof(txq));
    memcpy(conf->wmm_ac_params, wmm, sizeof(wmm));

    conf->ht_capab = 0x000c;
    conf->ap_table_max_size = 255;
    conf->ap_table_expiration_time = 60;
    conf->track_sta_max_age = 180;
    return conf;
}

// Frees each BSS through free_bss_config, then the pointer array, then the top-level buffers; a
// null config is ignored.
void apd_config_release(ap_config *conf) {
    if (conf == nullptr) return;
    for (size_t i = 0; i < conf->num_bss; i++)
        free_bss_config(conf->bss[i]);
    free(conf->bss);
    wpa_buf_free(conf->lci);
    wpa_buf_free(conf->civic);
    free(conf->basic_rates);
    free(conf->supported_rates);
    free(conf);
}

// Derives the security policy and ciphers from the wpa, ieee802_1x, WEP and osen settings, taking
// the first matching case in that order. wpa_group is computed first from the WPA ciphers, and the
// non-WPA branches overwrite it. With full set, key management is also forced and plaintext resets
// all ciphers.
void ap_config_set_security(ap_bss_config *bss, int full) {
    if (bss->ssid.individual_wep_key_len == 0) bss->broadcast_key_idx_min = 0;
    // This must run before wpa_ap_group_cipher, which reads rsn_pairwise; an unset RSN pairwise
    // inherits the WPA one.
    if ((bss->wpa & WPA_PROTO_RSN) && bss->rsn_pairwise == 0) bss->rsn_pairwise = bss->wpa_pairwise;
    bss->wpa_group = static_cast<int>(wpa_ap_group_cipher(static_cast<uint32_t>(bss->wpa),
                                                          static_cast<uint32_t>(bss->wpa_pairwise),
                                                          static_cast<uint32_t>(bss->rsn_pairwise)));
    if (bss->wpa && bss->ieee802_1x) {
        bss->ssid.security_policy = AP_SEC_WPA;
    } else if (bss->wpa) {
        bss->ssid.security_policy = AP_SEC_WPA_PSK;
    } else if (bss->ieee802_1x) {
        int cipher = WPA_CIPHER_NONE;
        bss->ssid.security_policy = AP_SEC_IEEE8021X;
        bss->ssid.wep.default_len = bss->ssid.dyn_wep_key_len;
        // Dynamic WEP picks its cipher from the key length. For example, 13 gives WEP104, 5 gives
        // WEP40, and 0 under full falls back to static key 0's length (5 → WEP40). Otherwise it
        // stays NONE.
        if (bss->ssid.wep.default_len >= 13)
            cipher = WPA_CIPHER_WEP104;
        else if (bss->ssid.wep.default_len > 0)
            cipher = WPA_CIPHER_WEP40;
        else if (full && bss->ssid.wep.len[0] > 0)
            cipher = bss->ssid.wep.len[0] >= 13 ? WPA_CIPHER_WEP104 : WPA_CIPHER_WEP40;
        bss->wpa_group = cipher;
        bss->wpa_pairwise = cipher;
        bss->rsn_pairwise = cipher;
        if (full) bss->wpa_key_mgmt = WPA_KEY_MGMT_IEEE8021X_NO_WPA;
    } else if (bss->ssid.wep.keys_set) {
        int cipher = bss->ssid.wep.len[0] >= 13 ? WPA_CIPHER_WEP104 : WPA_CIPHER_WEP40;
        bss->ssid.security_policy = AP_SEC_STATIC_WEP;
        bss->wpa_group = cipher;
        bss->wpa_pairwise = cipher;
        bss->rsn_pairwise = cipher;
        if (full) bss->wpa_key_mgmt = WPA_KEY_MGMT_NONE;
    } else if (bss->osen) {
        bss->ssid.security_policy = AP_SEC_OSEN;
        bss->wpa_group = WPA_CIPHER_CCMP;
        bss->wpa_pairwise = 0;
        bss->rsn_pairwise = WPA_CIPHER_CCMP;
    } else {
        bss->ssid.security_policy = AP_SEC_PLAINTEXT;
        if (full) {
            bss->wpa_group = WPA_CIPHER_NONE;
            bss->wpa_pairwise = WPA_CIPHER_NONE;
            bss->rsn_pairwise = WPA_CIPHER_NONE;
            bss->wpa_key_mgmt = WPA_KEY_MGMT_NONE;
        }
    }
}

namespace {

// True when any of the six address bytes is nonzero; only such BSSIDs are checked for duplicates.
bool bssid_set(const uint8_t *a) {
    static const uint8_t zero[6] = {};
    return memcmp(a, zero, 6) != 0;
}

// Returns -1 for hard conflicts: 802.1X without the EAP server, WPA mixed with any WEP key
// setting, a WPA-PSK BSS without any PSK source, or a BSSID shared with another BSS. Under full,
// incompatible WPS setups are not errors; wps_state is cleared instead.
int check_bss(ap_config *conf, ap_bss_config *bss, int full) {
    if (bss->ieee802_1x && !bss->eap_server) return -1; // no authentication server here
    if (bss->wpa && (bss->ssid.wep.keys_set || bss->ssid.wep.default_len || bss->ssid.individual_wep_key_len))
        return -1;
    if (bss->wpa && (bss->wpa_key_mgmt & WPA_KEY_MGMT_PSK) && bss->ssid.wpa_psk == nullptr &&
        bss->ssid.wpa_passphrase == nullptr && bss->ssid.wpa_psk_file == nullptr)
        return -1;
    if (bssid_set(bss->bssid)) {
        for (size_t i = 0; i < conf->num_bss; i++)
            if (conf->bss[i] != bss && memcmp(conf->bss[i]->bssid, bss->bssid, 6) == 0) return -1;
    }
    if (full && bss->wps_state) {
        const int rsn_strong = WPA_CIPHER_CCMP | WPA_CIPHER_GCMP;
        if (bss->ignore_broadcast_ssid)
            bss->wps_state = 0;
        else if (bss->ssid.wep.keys_set && bss->wpa == 0)
            bss->wps_state = 0;
        else if (bss->wpa && (!(bss->wpa & WPA_PROTO_RSN) || !(bss->rsn_pairwise & rsn_strong)))
            bss->wps_state = 0;
    }
    return 0;
}

} // namespace

// The 802.11d/h checks apply only under full, in a dependency chain: 11d needs a two-letter
// country, 11h and a power constraint need 11d, and required spectrum management needs a power
// constraint. The contention-window order is checked always, and the first failing BSS ends the
// check.
int ap_config_check(ap_config *conf, int full) {
    const bool country = isalpha(static_cast<unsigned char>(conf->country[0])) &&
                         isalpha(static_cast<unsigned char>(conf->country[1]));
    if (full && conf->ieee80211d && !country) return -1;
    if (full && conf->ieee80211h && !conf->ieee80211d) return -1;
    if (full && conf->local_pwr_constraint != -1 && !conf->ieee80211d) return -1;
    if (full && conf->spectrum_mgmt_required && conf->local_pwr_constraint == -1) return -1;
    for (const ap_tx_queue_params &q : conf->tx_queue)
        if (q.cwmax < q.cwmin) return -1;
    for (const ap_wmm_ac_params &ac : conf->wmm_ac_params)
        if (ac.cwmax < ac.cwmin) return -1;
    for (size_t i = 0; i < conf->num_bss; i++)
        if (check_bss(conf, conf->bss[i], full) < 0) return -1;
    return 0;
}

// With no passphrase nothing is derived. If PSK entries already exist, only the head entry is
// marked group. Otherwise the WPA PSK is computed by PBKDF2-SHA1 over the passphrase, salted with
// the SSID, at 4096 iterations. It becomes the single list entry, marked group so it matches any
// station.
int ap_config_derive_psk(ap_bss_config *bss) {
    ap_ssid_config *ssid = &bss->ssid;
    if (ssid->wpa_passphrase == nullptr) return 0;
    if (ssid->wpa_psk != nullptr) {
        ssid->wpa_psk->group = 1;
        return 0;
    }
    auto *e = static_cast<ap_psk_entry *>(calloc(1, sizeof(ap_psk_entry)));
    if (e == nullptr) return -1;
    if (crypto_pbkdf2_sha1(ssid->wpa_passphrase, ssid->ssid, ssid->ssid_len, 4096, e->psk, sizeof(e->psk)) <
        0) {
        free(e);
        return -1;
    }
    e->group = 1;
    ssid->wpa_psk = e;
    return 0;
}

// Returns the next PSK matching the station, resuming after prev_psk when given so callers can try
// each candidate in turn. If prev_psk is not found, null is returned. Example: for the list [A for
// addr x, G group], a lookup for x returns A; calling again with A's psk returns G.
const uint8_t *ap_config_get_psk(const ap_bss_config *bss, const uint8_t *addr, const uint8_t *p2p_dev_addr,
                                 const uint8_t *prev_psk) {
    static const uint8_t zero[6] = {};
    const bool by_p2p = p2p_dev_addr != nullptr && memcmp(p2p_dev_addr, zero, 6) != 0;
    const ap_psk_entry *p = bss->ssid.wpa_psk;
    if (prev_psk != nullptr) {
        while (p != nullptr && p->psk != prev_psk)
            p = p->next;
        if (p == nullptr) return nullptr;
        p = p->next;
    }
    for (; p != nullptr; p = p->next) {
        if (p->group) return p->psk;
        // A group entry matches anyone. Given a nonzero P2P device address, entries are matched on
        // it instead of the station address.
        if (by_p2p) {
            if (memcmp(p->p2p_dev_addr, p2p_dev_addr, 6) == 0) return p->psk;
        } else if (addr != nullptr && memcmp(p->addr, addr, 6) == 0) {
            return p->psk;
        }
    }
    return nullptr;
}

// Binary search, so the list must be sorted ascending by memcmp order of the address. With num 0,
// hi is -1 and the loop never runs. For num 5, the first probe is mid 2.
int ap_config_maclist_find(const ap_mac_acl_entry *list, int num, const uint8_t *addr, int *vlan_id) {
    int lo = 0, hi = num - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        const int c = memcmp(list[mid].addr, addr, 6);
        if (c == 0) {
            if (vlan_id) *vlan_id = list[mid].vlan_id;
            return 1;
        }
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return 0;
}

// The accept list is consulted first, so an address in both lists is accepted, with vlan_id from
// the accept entry. Unlisted addresses follow the ACL policy; any other policy yields pending.
int ap_config_check_acl(const ap_bss_config *bss, const uint8_t *addr, int *vlan_id) {
    if (ap_config_maclist_find(bss->accept_mac, bss->num_accept_mac, addr, vlan_id)) return AP_ACL_ACCEPT;
    if (ap_config_maclist_find(bss->deny_mac, bss->num_deny_mac, addr, vlan_id)) return AP_ACL_REJECT;
    if (bss->macaddr_acl == AP_ACCEPT_UNLESS_DENIED) return AP_ACL_ACCEPT;
    if (bss->macaddr_acl == AP_DENY_UNLESS_ACCEPTED) return AP_ACL_REJECT;
    return AP_ACL_PENDING;
}

// The list ends at its first negative value; a null list contains nothing.
int ap_config_rate_found(const int *list, int rate) {
    if (list == nullptr) return 0;
    for (; *list >= 0; list++)
        if (*list == rate) return 1;
    return 0;
}

// VLAN ids must lie in 0..4094, with 0 meaning none. At least one of untagged or the first tagged
// id must be nonzero (untagged 0, tagged[0] 5 passes). The result is vlan_support itself, so it is
// 0 when support is off.
int ap_config_vlan_valid(int vlan_support, const ap_vlan_desc *desc) {
    if (!desc->notempty) return 0;
    if (desc->untagged < 0 || desc->untagged > 4094) return 0;
    for (int t : desc->tagged)
        if (t < 0 || t > 4094) return 0;
    if (desc->untagged == 0 && desc->tagged[0] == 0) return 0;
    return vlan_support;
}

// Returns the first entry's interface name for the id, or null if no entry matches.
const char *ap_config_vlan_ifname(const ap_vlan_entry *list, int vlan_id) {
    for (; list != nullptr; list = list->next)
        if (list->vlan_id == vlan_id) return list->ifname;
    return nullptr;
}
