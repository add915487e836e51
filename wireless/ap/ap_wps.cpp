// The access point's side of WPS: event lines, the AP PIN lock after repeated wrong
// proofs, new settings sent by an outside registrar, per-station PSKs and the
// operations over all BSSes of the interface.
#include "wireless/ap/ap_wps.h"

#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/text.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wps_credential.h"
#include "wireless/rsn/wpa_common.h"
#include "wireless/wps/wps_attr.h"
#include "wireless/wps/wps_defs.h"
#include "wireless/wps/wps_pin.h"
#include "wireless/wps/wps_registrar.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The count of wrong AP PIN proofs at which the AP PIN lock is set.
constexpr int kApPinLockFailures = 3;

struct MacText {
    char t[18];
};
// The text is returned by value, so a temporary lives until the end of the enclosing expression
// and can be passed straight to printf-style calls.
MacText mac_text(const uint8_t *a) {
    MacText m;
    snprintf(m.t, sizeof(m.t), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return m;
}

wps_device_context *wps_of(ap_bss *bss) {
    return static_cast<wps_device_context *>(bss->wps);
}

// Calls fn for every BSS of the interface (just this one without an interface); stops
// at the first non-zero result and returns it.
template <typename Fn> int for_each_bss(ap_bss *bss, Fn fn) {
    // The interface's BSS array is walked in index order.
    if (bss->iface == nullptr || bss->iface->bss == nullptr) return fn(bss);
    for (size_t i = 0; i < bss->iface->num_bss; i++) {
        const int r = fn(bss->iface->bss[i]);
        if (r != 0) return r;
    }
    return 0;
}

int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 64 hex digits into 32 bytes; false (out untouched) when any is not a hex digit.
bool psk_from_hex(const uint8_t *hex, uint8_t out[32]) {
    // Digits are decoded into tmp first so a bad digit leaves out as it was.
    uint8_t tmp[32];
    for (size_t i = 0; i < 32; i++) {
        const int hi = hex_val(static_cast<char>(hex[2 * i]));
        const int lo = hex_val(static_cast<char>(hex[2 * i + 1]));
        if (hi < 0 || lo < 0) return false;
        tmp[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    memcpy(out, tmp, 32);
    return true;
}

constexpr uint16_t kPskAuth = WPS_AUTH_WPAPSK | WPS_AUTH_WPA2PSK;

// Settings are checked whole before anything is changed: a PSK network needs a key of
// 8 to 64 bytes, and a 64-byte key must be the PSK in hex.
bool settings_acceptable(const wps_credential_record *cred) {
    // Lengths beyond the record's arrays are refused. No key at all (an open network) is accepted.
    if (cred->ssid_len > sizeof(cred->ssid) || cred->key_len > sizeof(cred->key)) return false;
    if (cred->key_len == 0) return true;
    // For example, a 7-byte key with WPA2-PSK is refused, while 7 bytes without PSK authentication
    // passes. A 64-byte key must be hex whatever the authentication type.
    if ((cred->auth_type & kPskAuth) && (cred->key_len < 8 || cred->key_len > 64)) return false;
    uint8_t psk[32];
    if (cred->key_len == 64 && !psk_from_hex(cred->key, psk)) return false;
    return true;
}

void free_psk_list(ap_ssid_config *ssid) {
    ap_psk_entry *e = ssid->wpa_psk;
    while (e != nullptr) {
        ap_psk_entry *next = e->next;
        // Each PSK is wiped before its entry is freed.
        explicit_bzero(e->psk, sizeof(e->psk));
        free(e);
        e = next;
    }
    ssid->wpa_psk = nullptr;
}

void free_passphrase(ap_ssid_config *ssid) {
    if (ssid->wpa_passphrase != nullptr) explicit_bzero(ssid->wpa_passphrase, strlen(ssid->wpa_passphrase));
    free(ssid->wpa_passphrase);
    ssid->wpa_passphrase = nullptr;
}

// The new key is copied before anything changes, so an allocation failure leaves the context as it
// was. The old key is wiped before it is freed.
int apply_to_context(wps_device_context *wps, const wps_credential_record *cred) {
    uint8_t *key = nullptr;
    if (cred->key_len > 0) {
        key = static_cast<uint8_t *>(malloc(cred->key_len));
        if (key == nullptr) return -1;
        memcpy(key, cred->key, cred->key_len);
    }
    memcpy(wps->ssid, cred->ssid, cred->ssid_len);
    wps->ssid_len = cred->ssid_len;
    // Every encryption-type field takes the credential's one value.
    wps->encr_types = wps->encr_types_rsn = wps->encr_types_wpa = wps->ap_encr_type = cred->encr_type;
    wps->auth_types = wps->ap_auth_type = cred->auth_type;
    if (wps->network_key != nullptr) explicit_bzero(wps->network_key, wps->network_key_len);
    free(wps->network_key);
    wps->network_key = key;
    wps->network_key_len = cred->key_len;
    wps->wps_state = WPS_STATE_CONFIGURED;
    return 0;
}

int apply_to_config(ap_bss *bss, const wps_credential_record *cred) {
    ap_bss_config *c = bss->conf;
    // What can fail is allocated first, so a failure leaves the configuration as it was.
    char *passphrase = nullptr;
    ap_psk_entry *psk = nullptr;
    // A key of 8 to 63 bytes becomes the passphrase, and one of 64 bytes becomes a single PSK
    // entry. A key of any other length sets neither.
    if (cred->key_len >= 8 && cred->key_len < 64) {
        passphrase = static_cast<char *>(malloc(cred->key_len + 1));
        if (passphrase == nullptr) return -1;
        memcpy(passphrase, cred->key, cred->key_len);
        passphrase[cred->key_len] = '\0';
    } else if (cred->key_len == 64) {
        psk = static_cast<ap_psk_entry *>(calloc(1, sizeof(ap_psk_entry)));
        if (psk == nullptr || !psk_from_hex(cred->key, psk->psk)) {
            free(psk);
            return -1;
        }
        psk->group = 1;
    }

    c->wps_state = WPS_STATE_CONFIGURED;
    // An SSID that does not fit the configuration leaves the old SSID in place.
    if (cred->ssid_len <= sizeof(c->ssid.ssid)) {
        memcpy(c->ssid.ssid, cred->ssid, cred->ssid_len);
        c->ssid.ssid_len = cred->ssid_len;
        c->ssid.ssid_set = 1;
    }
    const uint16_t auth = cred->auth_type;
    const bool wpa2 = auth & (WPS_AUTH_WPA2 | WPS_AUTH_WPA2PSK);
    const bool wpa1 = auth & (WPS_AUTH_WPA | WPS_AUTH_WPAPSK);
    c->wpa = (wpa2 ? WPA_PROTO_RSN : 0) | (wpa1 ? WPA_PROTO_WPA : 0);
    if (c->wpa) {
        c->wpa_key_mgmt = 0;
        if (auth & (WPS_AUTH_WPA | WPS_AUTH_WPA2)) c->wpa_key_mgmt = WPA_KEY_MGMT_IEEE8021X;
        // PSK wins when the credential names both 802.1X and PSK authentication.
        if (auth & kPskAuth) c->wpa_key_mgmt = WPA_KEY_MGMT_PSK;
        int pairwise = 0;
        // AES maps to GCMP on an 802.11ad interface and to CCMP otherwise.
        if (cred->encr_type & WPS_ENCR_AES)
            pairwise |= bss->iconf != nullptr && bss->iconf->hw_mode == HW_MODE_IEEE80211AD ? WPA_CIPHER_GCMP
                                                                                            : WPA_CIPHER_CCMP;
        if (cred->encr_type & WPS_ENCR_TKIP) pairwise |= WPA_CIPHER_TKIP;
        c->wpa_pairwise = c->rsn_pairwise = pairwise;
        c->wpa_group = wpa_choose_group_cipher(static_cast<uint32_t>(pairwise));
        // A passphrase replaces the whole PSK list, per-station entries included. A PSK entry in
        // turn replaces the passphrase.
        if (passphrase != nullptr) {
            free_passphrase(&c->ssid);
            c->ssid.wpa_passphrase = passphrase;
            passphrase = nullptr;
            free_psk_list(&c->ssid);
        } else if (psk != nullptr) {
            free_psk_list(&c->ssid);
            c->ssid.wpa_psk = psk;
            psk = nullptr;
            free_passphrase(&c->ssid);
        }
    }
    c->auth_algs = 1; // open
    // These are non-null only when no WPA protocol was chosen, so the unused allocation is
    // released.
    free(passphrase);
    free(psk);
    return 0;
}

void ap_pin_failure(ap_bss *bss) {
    wps_device_context *wps = wps_of(bss);
    // Wrong proofs are counted only when an AP PIN is configured and WPS is set up on this BSS.
    if (wps == nullptr || bss->conf->ap_pin == nullptr) return;
    bss->ap_pin_failures++;
    // With the limit 3, the third failure locks. Each later failure repeats the event line and the
    // element update.
    if (bss->ap_pin_failures < kApPinLockFailures) return;
    // The configured lock value is never 0 here, so nothing lifts this lock: it lasts as
    // long as the WPS context.
    wpa_msg_iface(bss->msg_ctx, MSG_INFO, "WPS-AP-SETUP-LOCKED ");
    wps->ap_setup_locked = 1;
    if (wps->registrar != nullptr) wps_registrar_update_ie(wps->registrar);
}

} // namespace

// Applies the settings BSS by BSS in index order, returning -1 at the first BSS whose context or
// configuration cannot take them. BSSes without WPS are skipped.
int ap_wps_on_credential(void *ctx, const wps_credential_record *cred, const uint8_t *, size_t) {
    auto *first = static_cast<ap_bss *>(ctx);
    // Settings are checked before they are announced: a monitor that saw
    // "WPS-NEW-AP-SETTINGS" for settings then refused would take the old ones for gone.
    if (cred == nullptr || !settings_acceptable(cred)) return -1;
    return for_each_bss(first, [cred](ap_bss *bss) {
        wps_device_context *wps = wps_of(bss);
        if (wps == nullptr) return 0;
        wpa_msg_iface(bss->msg_ctx, MSG_INFO, "WPS-NEW-AP-SETTINGS ");
        if (apply_to_context(wps, cred) != 0 || apply_to_config(bss, cred) != 0) return -1;
        return 0;
    });
}

void ap_wps_on_event(void *ctx, wps_event event, const wps_event_data *data) {
    auto *bss = static_cast<ap_bss *>(ctx);
    switch (event) {
    case WPS_EV_M2D:
        wpa_msg_iface(bss->msg_ctx, MSG_INFO, "WPS-M2D ");
        break;
    case WPS_EV_FAIL: {
        if (data == nullptr) break;
        const wps_event_fail &f = data->fail;
        // Only error indications 1 to 3 have a name to print.
        if (f.error_indication >= 1 && f.error_indication <= 3)
            wpa_msg_iface(bss->msg_ctx, MSG_INFO, "WPS-FAIL msg=%d config_error=%d reason=%d (%s)", f.msg,
                          f.config_error, f.error_indication, wps_error_indication_name(f.error_indication));
        else
            wpa_msg_iface(bss->msg_ctx, MSG_INFO, "WPS-FAIL msg=%d config_error=%d", f.msg, f.config_error);
        break;
    }
    case WPS_EV_SUCCESS:
        wpa_msg_iface(bss->msg_ctx, MSG_INFO, "WPS-SUCCESS ");
        break;
    case WPS_EV_PWD_AUTH_FAIL:
        // Only a registrar that failed to prove the AP PIN to this access point (acting
        // as enrollee) counts towards the lock.
        if (data != nullptr && data->pwd_auth_fail.enrollee)
            for_each_bss(bss, [](ap_bss *b) {
                ap_pin_failure(b);
                return 0;
            });
        break;
    case WPS_EV_PBC_OVERLAP:
        wpa_msg_iface(bss->msg_ctx, MSG_INFO, "WPS-OVERLAP-DETECTED ");
        break;
    case WPS_EV_PBC_TIMEOUT:
        wpa_msg_iface(bss->msg_ctx, MSG_INFO, "WPS-TIMEOUT ");
        break;
    case WPS_EV_PBC_ACTIVE:
        wpa_msg_iface(bss->msg_ctx, MSG_INFO, "WPS-PBC-ACTIVE ");
        break;
    case WPS_EV_PBC_DISABLE:
        wpa_msg_iface(bss->msg_ctx, MSG_INFO, "WPS-PBC-DISABLE ");
        break;
    default:
        break;
    }
    // Every event is passed on to the owner's callback, including those without an event line.
    if (bss->wps_event_cb != nullptr) bss->wps_event_cb(bss->wps_event_cb_ctx, event, data);
}

int ap_wps_on_new_psk(void *ctx, const uint8_t *mac_addr, const uint8_t *p2p_dev_addr, const uint8_t *psk,
                      size_t psk_len) {
    auto *bss = static_cast<ap_bss *>(ctx);
    // Only 32-byte PSKs are stored. The entry goes to the front of the PSK list, with a zero
    // device address when none is given, and the callback hears of it afterwards.
    if (psk_len != 32) return -1;
    auto *e = static_cast<ap_psk_entry *>(calloc(1, sizeof(ap_psk_entry)));
    if (e == nullptr) return -1;
    memcpy(e->addr, mac_addr, 6);
    if (p2p_dev_addr != nullptr) memcpy(e->p2p_dev_addr, p2p_dev_addr, 6);
    memcpy(e->psk, psk, 32);
    e->next = bss->conf->ssid.wpa_psk;
    bss->conf->ssid.wpa_psk = e;
    if (bss->new_psk_cb != nullptr)
        bss->new_psk_cb(bss->new_psk_cb_ctx, mac_addr, p2p_dev_addr, psk, psk_len);
    return 0;
}

void ap_wps_on_pin_needed(void *ctx, const uint8_t *uuid_e, const wps_device_data *dev) {
    auto *bss = static_cast<ap_bss *>(ctx);
    char uuid[40];
    char devtype[32];
    // With no UUID text no line is sent. A line cut off by the 400-byte buffer is dropped rather
    // than sent truncated.
    if (uuid_to_text(uuid_e, uuid, sizeof(uuid)) != 0) return;
    char txt[400];
    // The device data comes from the enrollee's M1: escaped, it cannot end the line.
    const int n = snprintf(txt, sizeof(txt), "WPS-PIN-NEEDED %s %s [%s|%s|%s|%s|%s|%s]", uuid,
                           mac_text(dev->mac_addr).t, air_text_escape(dev->device_name).t,
                           air_text_escape(dev->manufacturer).t, air_text_escape(dev->model_name).t,
                           air_text_escape(dev->model_number).t, air_text_escape(dev->serial_number).t,
                           wps_dev_type_bin2str(dev->pri_dev_type, devtype, sizeof(devtype)));
    if (n > 0 && static_cast<size_t>(n) < sizeof(txt)) wpa_msg_iface(bss->msg_ctx, MSG_INFO, "%s", txt);
}

void ap_wps_on_reg_success(void *ctx, const uint8_t *mac_addr, const uint8_t *uuid_e, const uint8_t *dev_pw,
                           size_t dev_pw_len) {
    auto *bss = static_cast<ap_bss *>(ctx);
    char uuid[40];
    // A UUID that cannot be converted is shown as empty.
    if (uuid_to_text(uuid_e, uuid, sizeof(uuid)) != 0) uuid[0] = '\0';
    wpa_msg_iface(bss->msg_ctx, MSG_INFO, "WPS-REG-SUCCESS %s %s", mac_text(mac_addr).t, uuid);
    if (bss->wps_reg_success_cb != nullptr)
        bss->wps_reg_success_cb(bss->wps_reg_success_cb_ctx, mac_addr, uuid_e);
    // Each other BSS with a registrar is told the registration finished on this one.
    for_each_bss(bss, [bss, uuid_e, dev_pw, dev_pw_len](ap_bss *other) {
        if (other != bss && wps_of(other) != nullptr && wps_of(other)->registrar != nullptr)
            wps_registrar_complete_elsewhere(wps_of(other)->registrar, uuid_e, dev_pw, dev_pw_len);
        return 0;
    });
}

void ap_wps_on_enrollee_seen(void *ctx, const uint8_t *addr, const uint8_t *uuid_e,
                             const uint8_t *pri_dev_type, uint16_t config_methods, uint16_t dev_password_id,
                             uint8_t request_type, const char *dev_name) {
    auto *bss = static_cast<ap_bss *>(ctx);
    char uuid[40];
    char devtype[32];
    if (uuid_to_text(uuid_e, uuid, sizeof(uuid)) != 0) uuid[0] = '\0';
    wpa_msg_iface_ctrl(bss->msg_ctx, MSG_INFO, "WPS-ENROLLEE-SEEN %s %s %s 0x%x %u %u [%s]", mac_text(addr).t,
                       uuid, wps_dev_type_bin2str(pri_dev_type, devtype, sizeof(devtype)), config_methods,
                       dev_password_id, request_type, air_text_escape(dev_name).t);
}

int ap_wps_add_pin(ap_bss *bss, const char *uuid_text, const char *pin, int timeout) {
    uint8_t uuid[WPS_UUID_LEN];
    // "any" passes a null UUID to each registrar instead of a parsed one.
    const bool any = strcmp(uuid_text, "any") == 0;
    if (!any && uuid_from_text(uuid_text, uuid) != 0) return -1;
    int added = 0;
    for_each_bss(bss, [&](ap_bss *b) {
        wps_device_context *wps = wps_of(b);
        if (wps == nullptr || wps->registrar == nullptr) return 0;
        if (wps_registrar_add_pin_entry(wps->registrar, nullptr, any ? nullptr : uuid,
                                        reinterpret_cast<const uint8_t *>(pin), strlen(pin), timeout) == 0)
            added++;
        return 0;
    });
    // Success means at least one BSS's registrar accepted the PIN.
    return added > 0 ? 0 : -1;
}

int ap_wps_button_pushed(ap_bss *bss, const uint8_t *p2p_dev_addr) {
    int with_wps = 0;
    const int r = for_each_bss(bss, [&](ap_bss *b) {
        wps_device_context *wps = wps_of(b);
        if (wps == nullptr || wps->registrar == nullptr) return 0;
        with_wps++;
        // -2 from a registrar stops the walk and is returned. Any other result counts as pushed,
        // and -1 means no BSS has a registrar.
        return wps_registrar_button_pushed(wps->registrar, p2p_dev_addr) == -2 ? -2 : 0;
    });
    if (r == -2) return -2;
    return with_wps > 0 ? 0 : -1;
}

void ap_wps_ap_pin_disable(ap_bss *bss) {
    for_each_bss(bss, [](ap_bss *b) {
        // Wiping and freeing the PIN on every BSS also stops the failure counting, which needs a
        // configured PIN.
        if (b->conf->ap_pin != nullptr) explicit_bzero(b->conf->ap_pin, strlen(b->conf->ap_pin));
        free(b->conf->ap_pin);
        b->conf->ap_pin = nullptr;
        return 0;
    });
}
