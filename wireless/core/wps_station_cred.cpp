// The credential hand-off of a station's WPS run: each received credential is kept for
// the Wi-Fi manager and turned into a network block (the run's own block when it is
// current), with older duplicates removed and the two halves of a mixed-mode AP merged.
#include "wireless/core/association.h"
#include "wireless/core/bss.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/config.h"
#include "wireless/core/connect.h"
#include "wireless/core/driver.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wps_credential.h"
#include "wireless/core/wps_station.h"
#include "wireless/rsn/wpa_common.h"
#include "wireless/wps/wps_defs.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kHexLineMax = 2 * 4096 + 32;
// The WPA2-PSK bit of the driver's key-management capabilities.
constexpr uint32_t kCapaKeyMgmtWpa2Psk = 0x8;

void drop_text(wpa_text &t) {
    if (t.data != nullptr) explicit_bzero(t.data, t.len);
    free(t.data);
    t.data = nullptr;
    t.len = 0;
}

// The event line, with the raw Credential attribute in hex when the configuration hands
// credentials to outside processing.
void send_received_line(wpa_iface *iface, const uint8_t *raw, size_t raw_len) {
    const int proc = iface->conf->wps_cred_processing;
    if ((proc == 1 || proc == 2) && raw != nullptr && 2 * raw_len + 1 < kHexLineMax) {
        char *hex = static_cast<char *>(malloc(2 * raw_len + 1));
        if (hex != nullptr) {
            static const char digits[] = "0123456789abcdef";
            for (size_t i = 0; i < raw_len; i++) {
                hex[2 * i] = digits[raw[i] >> 4];
                hex[2 * i + 1] = digits[raw[i] & 15];
            }
            hex[2 * raw_len] = '\0';
            wpa_msg_iface(iface, MSG_INFO, "%s%s", "WPS-CRED-RECEIVED ", hex);
            free(hex);
            return;
        }
    }
    wpa_msg_iface(iface, MSG_INFO, "WPS-CRED-RECEIVED ");
}

// The block that takes the credential: the run's own block when it is current, else a new one.
wpa_network *block_for_credential(wpa_iface *iface) {
    wpa_network *cur = iface->current_ssid;
    if (cur != nullptr && (cur->key_mgmt & WPA_KEY_MGMT_WPS)) {
        drop_text(cur->identity);
        drop_text(cur->phase1);
        free(cur->eap_methods);
        cur->eap_methods = nullptr;
        if (!cur->p2p_group) {
            cur->temporary = 0;
            cur->bssid_set = 0;
        }
        cur->disabled_until = {0, 0};
        cur->auth_failures = 0;
        return cur;
    }
    wpa_network *ssid = supplicant_add_network(iface);
    if (ssid == nullptr) return nullptr;
    if (cur != nullptr) {
        ssid->p2p_group = cur->p2p_group;
        ssid->temporary = cur->temporary;
    }
    // A block made from a credential is meant to be used.
    ssid->disabled = 0;
    return ssid;
}

// What the AP in the scan results offers beyond the credential: WPA2, CCMP.
void widen_from_scan(wpa_iface *iface, wpa_network *ssid, const wps_credential_record *cred) {
    wpa_driver_capa capa{};
    if (wpa_drv_get_capa(iface, &capa) != 0) return;
    const wpa_bss *bss = wpa_bss_get(iface, cred->mac_addr, cred->ssid, cred->ssid_len);
    if (bss == nullptr) return;
    bool wpa2 = false, ccmp = false;
    wpa_ie_info ie{};
    const uint8_t *rsn = wpa_bss_get_ie(bss, WLAN_EID_RSN);
    const uint8_t *wpa = wpa_bss_get_vendor_ie(bss, WPA_IE_VENDOR_TYPE);
    if (rsn != nullptr && wpa_decode_rsn_ie(rsn, 2u + rsn[1], &ie) == 0) {
        wpa2 = true;
        ccmp = (ie.pairwise_cipher & WPA_CIPHER_CCMP) != 0;
    } else if (wpa != nullptr && wpa_decode_wpa1_ie(wpa, 2u + wpa[1], &ie) == 0) {
        ccmp = (ie.pairwise_cipher & WPA_CIPHER_CCMP) != 0;
    }
    const bool add = iface->conf->ap_scan == 1;
    if (ccmp && (ssid->pairwise_cipher & WPA_CIPHER_TKIP) && !(ssid->pairwise_cipher & WPA_CIPHER_CCMP) &&
        (capa.key_mgmt & kCapaKeyMgmtWpa2Psk))
        ssid->pairwise_cipher = add ? ssid->pairwise_cipher | WPA_CIPHER_CCMP : WPA_CIPHER_CCMP;
    if (wpa2 && ssid->proto == WPA_PROTO_WPA && (capa.enc & WPA_DRIVER_CAPA_ENC_CCMP))
        ssid->proto = add ? ssid->proto | WPA_PROTO_RSN : WPA_PROTO_RSN;
}

bool same_text(const char *a, const char *b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

// Removes the older blocks this credential replaces; a block of the same run with the
// same key (the other half of a mixed-mode AP) gives its protocols and ciphers to the new one.
void remove_duplicates(wpa_iface *iface, wpa_network *ssid) {
    wpa_network *s = iface->conf->ssid;
    while (s != nullptr) {
        wpa_network *next = s->next;
        if (s == ssid || s->bssid_set != ssid->bssid_set ||
            (ssid->bssid_set && memcmp(s->bssid, ssid->bssid, 6) != 0) || s->ssid.len != ssid->ssid.len ||
            (s->ssid.len && memcmp(s->ssid.data, ssid->ssid.data, s->ssid.len) != 0) ||
            s->auth_alg != ssid->auth_alg || s->key_mgmt != ssid->key_mgmt ||
            !(s->group_cipher == ssid->group_cipher ||
              ((s->group_cipher & WPA_CIPHER_CCMP) && (ssid->group_cipher & WPA_CIPHER_CCMP)))) {
            s = next;
            continue;
        }
        if (s->wps_run != 0 && s->wps_run == ssid->wps_run && (ssid->key_mgmt & WPA_KEY_MGMT_PSK)) {
            const bool one_passphrase = (s->passphrase != nullptr) != (ssid->passphrase != nullptr);
            const bool equal = same_text(s->passphrase, ssid->passphrase) ||
                               (s->psk_set && ssid->psk_set && memcmp(s->psk, ssid->psk, 32) == 0);
            if (one_passphrase || !equal) {
                s = next;
                continue;
            }
            ssid->proto |= s->proto;
            ssid->pairwise_cipher |= s->pairwise_cipher;
        } else if (s->proto != ssid->proto || s->pairwise_cipher != ssid->pairwise_cipher) {
            s = next;
            continue;
        }
        if (s == iface->current_ssid) iface->current_ssid = nullptr;
        supplicant_remove_network(iface, s->id);
        s = next;
    }
}

} // namespace

int supp_wps_on_credential_received(void *ctx, const wps_credential_record *cred, const uint8_t *raw,
                                    size_t raw_len) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    // Kept before any event line: the Wi-Fi manager reads it when the line arrives.
    supp_wps_store_received_credential(cred);
    send_received_line(iface, raw, raw_len);
    if (iface->conf->wps_cred_processing == 1) return 0;

    uint16_t auth = cred->auth_type;
    const size_t key_len = cred->key_len <= sizeof(cred->key) ? cred->key_len : 0;
    if (cred->ssid_len > sizeof(cred->ssid)) return -1;
    if (auth == WPS_AUTH_OPEN) {
    } else if (auth == WPS_AUTH_WPAPSK || auth == WPS_AUTH_WPA2PSK ||
               auth == (WPS_AUTH_WPAPSK | WPS_AUTH_WPA2PSK)) {
        if (key_len < 8 || key_len > 64) return -1;
        if (auth == (WPS_AUTH_WPAPSK | WPS_AUTH_WPA2PSK)) auth = WPS_AUTH_WPA2PSK;
    } else {
        return 0; // a kind of network this station does not make blocks for
    }

    wpa_network *ssid = block_for_credential(iface);
    if (ssid == nullptr) return -1;
    wpa_config_set_network_defaults(ssid);
    ssid->wps_run = static_cast<int>(iface->wps_run);
    drop_text(ssid->ssid);
    if (cred->ssid_len > 0) {
        ssid->ssid.data = static_cast<uint8_t *>(malloc(cred->ssid_len));
        if (ssid->ssid.data == nullptr) return -1;
        memcpy(ssid->ssid.data, cred->ssid, cred->ssid_len);
        ssid->ssid.len = cred->ssid_len;
    }

    if (cred->encr_type == WPS_ENCR_TKIP) {
        ssid->pairwise_cipher = WPA_CIPHER_TKIP;
    } else if (cred->encr_type == WPS_ENCR_AES) {
        ssid->pairwise_cipher = WPA_CIPHER_CCMP;
        wpa_driver_capa capa{};
        if (wpa_drv_get_capa(iface, &capa) == 0 && (capa.enc & WPA_DRIVER_CAPA_ENC_GCMP)) {
            ssid->pairwise_cipher |= WPA_CIPHER_GCMP;
            ssid->group_cipher |= WPA_CIPHER_GCMP;
        }
    }

    ssid->auth_alg = WPA_AUTH_ALG_OPEN;
    if (auth == WPS_AUTH_WPAPSK) {
        ssid->key_mgmt = WPA_KEY_MGMT_PSK;
        ssid->proto = WPA_PROTO_WPA;
    } else if (auth == WPS_AUTH_WPA2PSK) {
        ssid->key_mgmt = WPA_KEY_MGMT_PSK;
        ssid->proto = WPA_PROTO_RSN;
    } else {
        ssid->key_mgmt = WPA_KEY_MGMT_NONE;
        ssid->proto = 0;
    }

    if (ssid->key_mgmt == WPA_KEY_MGMT_PSK) {
        free(ssid->passphrase);
        ssid->passphrase = nullptr;
        if (key_len == 64) {
            char hex[65];
            memcpy(hex, cred->key, 64);
            hex[64] = '\0';
            const int bad = hex_to_bin(hex, ssid->psk, 32);
            explicit_bzero(hex, sizeof(hex));
            if (bad != 0) return -1;
            ssid->psk_set = 1;
        } else {
            ssid->passphrase = static_cast<char *>(malloc(key_len + 1));
            if (ssid->passphrase == nullptr) return -1;
            memcpy(ssid->passphrase, cred->key, key_len);
            ssid->passphrase[key_len] = '\0';
            wpa_config_update_psk(ssid);
        }
        ssid->export_keys = 1;
    }
    ssid->priority = iface->conf->wps_priority;
    widen_from_scan(iface, ssid, cred);
    remove_duplicates(iface, ssid);
    if (ssid->priority) wpa_config_update_prio_list(iface->conf);
    iface->after_wps = 5;
    iface->wps_freq = iface->assoc_freq;
    return 0;
}
