// The WPS context of a BSS: built from the BSS configuration when the BSS comes up, with
// its registrar wired to the BSS (WPS elements of Beacon and Probe Response, Probe
// Requests of enrollees, event lines), and freed with the BSS.
#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_beacon.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_wps.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/eloop.h"
#include "wireless/core/wpabuf.h"
#include "wireless/rsn/wpa_common.h"
#include "wireless/wps/wps_attr.h"
#include "wireless/wps/wps_defs.h"
#include "wireless/wps/wps_pin.h"
#include "wireless/wps/wps_registrar.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

wps_device_context *wps_of(ap_bss *bss) {
    return static_cast<wps_device_context *>(bss->wps);
}

int rf_band(const ap_bss *bss) {
    if (bss->iconf == nullptr) return WPS_RF_24GHZ;
    // 802.11a maps to 5 GHz and 802.11ad to 60 GHz. Any other mode, or a BSS without interface
    // configuration, maps to 2.4 GHz.
    if (bss->iconf->hw_mode == HW_MODE_IEEE80211A) return WPS_RF_50GHZ;
    if (bss->iconf->hw_mode == HW_MODE_IEEE80211AD) return WPS_RF_60GHZ;
    return WPS_RF_24GHZ;
}

int rf_band_hook(void *ctx) {
    // ctx is the BSS that ap_wps_init stores as cb_ctx.
    return rf_band(static_cast<ap_bss *>(ctx));
}

char *dup_text(const char *t) {
    // A null input stays null, so device_data can tell an unset setting from a failed copy.
    return t != nullptr ? strdup(t) : nullptr;
}

// Used both on the failure paths of ap_wps_init and from ap_wps_deinit. The network key and PSK
// bytes are zeroed before release.
void free_context(wps_device_context *wps) {
    if (wps == nullptr) return;
    wps_device_data_free(&wps->dev);
    wpa_buf_free(wps->dev.vendor_ext_m1);
    if (wps->network_key != nullptr) explicit_bzero(wps->network_key, wps->network_key_len);
    free(wps->network_key);
    explicit_bzero(wps->psk, sizeof(wps->psk));
    delete wps;
}

// The first BSS of the interface whose WPS context has a UUID other than zero.
const uint8_t *uuid_of_interface(const ap_bss *bss) {
    // Skips the BSS itself and BSSes without WPS. A BSS with no configured UUID thus takes the
    // UUID of the first such BSS in interface order.
    if (bss->iface == nullptr) return nullptr;
    for (size_t i = 0; i < bss->iface->num_bss; i++) {
        const ap_bss *b = bss->iface->bss[i];
        if (b == nullptr || b == bss || b->wps == nullptr) continue;
        const auto *w = static_cast<const wps_device_context *>(b->wps);
        if (!uuid_is_nil(w->uuid)) return w->uuid;
    }
    return nullptr;
}

// Fills the device attributes the registrar announces. It returns -1 when a configured string
// could not be copied; copies already made are left for free_context to release.
int device_data(ap_bss *bss, wps_device_context *wps) {
    const ap_bss_config *c = bss->conf;
    wps_device_data &dev = wps->dev;
    memcpy(dev.mac_addr, bss->own_addr, 6);
    dev.device_name = dup_text(c->wps.device_name);
    dev.manufacturer = dup_text(c->wps.manufacturer);
    dev.model_name = dup_text(c->wps.model_name);
    dev.model_number = dup_text(c->wps.model_number);
    dev.serial_number = dup_text(c->wps.serial_number);
    // A set source with a null copy means strdup failed. Unset settings stay null and are not
    // errors.
    if ((c->wps.device_name && !dev.device_name) || (c->wps.manufacturer && !dev.manufacturer) ||
        (c->wps.model_name && !dev.model_name) || (c->wps.model_number && !dev.model_number) ||
        (c->wps.serial_number && !dev.serial_number))
        return -1;
    uint16_t m = wps_config_methods_from_text(c->wps.config_methods);
    // A plain display or push button is announced as its virtual kind as well.
    if ((m & WPS_CONFIG_DISPLAY) && !(m & 0x6000)) m |= WPS_CONFIG_VIRT_DISPLAY;
    if ((m & WPS_CONFIG_PUSHBUTTON) && !(m & 0x0600)) m |= WPS_CONFIG_VIRT_PUSHBUTTON;
    // The method mask is kept on the context as well as in the device data.
    wps->config_methods = dev.config_methods = m;
    memcpy(dev.pri_dev_type, c->wps.device_type, WPS_DEV_TYPE_LEN);
    // The four configured bytes form a big-endian word: bytes 01 02 03 04 give 0x01020304.
    dev.os_version = static_cast<uint32_t>(c->wps.os_version[0]) << 24 |
                     static_cast<uint32_t>(c->wps.os_version[1]) << 16 |
                     static_cast<uint32_t>(c->wps.os_version[2]) << 8 | c->wps.os_version[3];
    dev.rf_bands = static_cast<uint8_t>(rf_band(bss));
    return 0;
}

// For RSN, both CCMP and GCMP count as AES, while for WPA only CCMP does. The per-protocol masks
// record each protocol's ciphers separately. A plaintext policy adds open and none alongside any
// WPA bits. The combined masks serve both as the offered types and as the AP's own.
void security_types(const ap_bss_config *c, wps_device_context *wps) {
    uint16_t auth = 0, encr = 0;
    if (c->wpa & WPA_PROTO_RSN) {
        if (c->wpa_key_mgmt & WPA_KEY_MGMT_PSK) auth |= WPS_AUTH_WPA2PSK;
        if (c->wpa_key_mgmt & WPA_KEY_MGMT_IEEE8021X) auth |= WPS_AUTH_WPA2;
        if (c->rsn_pairwise & (WPA_CIPHER_CCMP | WPA_CIPHER_GCMP)) {
            encr |= WPS_ENCR_AES;
            wps->encr_types_rsn |= WPS_ENCR_AES;
        }
        if (c->rsn_pairwise & WPA_CIPHER_TKIP) {
            encr |= WPS_ENCR_TKIP;
            wps->encr_types_rsn |= WPS_ENCR_TKIP;
        }
    }
    if (c->wpa & WPA_PROTO_WPA) {
        if (c->wpa_key_mgmt & WPA_KEY_MGMT_PSK) auth |= WPS_AUTH_WPAPSK;
        if (c->wpa_key_mgmt & WPA_KEY_MGMT_IEEE8021X) auth |= WPS_AUTH_WPA;
        if (c->wpa_pairwise & WPA_CIPHER_CCMP) {
            encr |= WPS_ENCR_AES;
            wps->encr_types_wpa |= WPS_ENCR_AES;
        }
        if (c->wpa_pairwise & WPA_CIPHER_TKIP) {
            encr |= WPS_ENCR_TKIP;
            wps->encr_types_wpa |= WPS_ENCR_TKIP;
        }
    }
    if (c->ssid.security_policy == AP_SEC_PLAINTEXT) {
        auth |= WPS_AUTH_OPEN;
        encr |= WPS_ENCR_NONE;
    }
    wps->auth_types = wps->ap_auth_type = auth;
    wps->encr_types = wps->ap_encr_type = encr;
}

// The network key the registrar hands out: the passphrase, else the first PSK in hex.
int network_key(const ap_bss_config *c, wps_device_context *wps) {
    if (c->ssid.wpa_passphrase != nullptr) {
        const size_t n = strlen(c->ssid.wpa_passphrase);
        // An empty passphrase still gets a 1-byte allocation, so the key pointer is non-null with
        // length 0.
        wps->network_key = static_cast<uint8_t *>(malloc(n ? n : 1));
        if (wps->network_key == nullptr) return -1;
        memcpy(wps->network_key, c->ssid.wpa_passphrase, n);
        wps->network_key_len = n;
    } else if (c->ssid.wpa_psk != nullptr) {
        // The 32 PSK bytes become 64 lowercase hex characters, high nibble first, so 0xA5 gives
        // "a5".
        static const char hex[] = "0123456789abcdef";
        wps->network_key = static_cast<uint8_t *>(malloc(64));
        if (wps->network_key == nullptr) return -1;
        for (size_t i = 0; i < 32; i++) {
            wps->network_key[2 * i] = static_cast<uint8_t>(hex[c->ssid.wpa_psk->psk[i] >> 4]);
            wps->network_key[2 * i + 1] = static_cast<uint8_t>(hex[c->ssid.wpa_psk->psk[i] & 0xf]);
        }
        wps->network_key_len = 64;
    }
    // The raw PSK is copied whenever one is configured, even when the passphrase became the
    // network key.
    if (c->ssid.wpa_psk != nullptr) {
        memcpy(wps->psk, c->ssid.wpa_psk->psk, 32);
        wps->psk_set = 1;
    }
    return 0;
}

// The BSS takes over both buffers, freeing the previous ones. The beacon is rebuilt only if one
// was already set, while the driver's WPS elements are updated every time, and their result is
// returned.
int set_ie_hook(void *ctx, wpa_buf *beacon_ie, wpa_buf *probe_resp_ie) {
    auto *bss = static_cast<ap_bss *>(ctx);
    wpa_buf_free(bss->wps_beacon_ie);
    bss->wps_beacon_ie = beacon_ie;
    wpa_buf_free(bss->wps_probe_resp_ie);
    bss->wps_probe_resp_ie = probe_resp_ie;
    if (bss->beacon_set_done) ap_set_beacon(bss);
    return ap_set_wps_elements(bss);
}

// Probe Requests of enrollees go to the registrar: the push-button overlap check and
// the "WPS-ENROLLEE-SEEN" lines come from them.
int probe_req_hook(void *ctx, const uint8_t *sa, const uint8_t *, const uint8_t *, const uint8_t *ie,
                   size_t ie_len, int) {
    auto *bss = static_cast<ap_bss *>(ctx);
    wps_device_context *wps = wps_of(bss);
    // Always returns 0. The frame is dropped silently when there is no registrar, the elements do
    // not parse, a named SSID differs from the BSS's, or there is no WPS element.
    if (wps == nullptr || wps->registrar == nullptr) return 0;
    ieee80211_elems elems{};
    if (ieee802_11_parse_elems(ie, ie_len, &elems) < 0) return 0;
    // An absent or empty SSID element is a wildcard and passes this check.
    if (elems.ssid != nullptr && elems.ssid_len > 0 &&
        (elems.ssid_len != bss->conf->ssid.ssid_len ||
         memcmp(elems.ssid, bss->conf->ssid.ssid, elems.ssid_len) != 0))
        return 0;
    if (elems.wps_ie == nullptr) return 0;
    // WPS data may span several vendor elements. They are joined into one buffer that is freed
    // right after the registrar call.
    wpa_buf *wps_ie = ieee802_11_vendor_ie_concat(ie, ie_len, WPS_IE_VENDOR_OUI_TYPE);
    if (wps_ie == nullptr) return 0;
    // An SSID of exactly "DIRECT-" (7 bytes) is passed to the registrar as a P2P wildcard request.
    const int p2p_wildcard =
        elems.ssid != nullptr && elems.ssid_len == 7 && memcmp(elems.ssid, "DIRECT-", 7) == 0;
    wps_registrar_probe_req_rx(wps->registrar, sa, wps_ie, p2p_wildcard);
    wpa_buf_free(wps_ie);
    return 0;
}

} // namespace

int ap_wps_init(ap_bss *bss) {
    const ap_bss_config *c = bss->conf;
    // A wps_state of 0 means WPS is off: leftover elements are cleared and init succeeds with no
    // context.
    if (c->wps_state == 0) {
        ap_reset_wps_elements(bss);
        return 0;
    }
    auto *wps = new (std::nothrow) wps_device_context{};
    if (wps == nullptr) return -1;
    wps->cred_cb = ap_wps_on_credential;
    wps->event_cb = ap_wps_on_event;
    wps->rf_band_cb = rf_band_hook;
    wps->cb_ctx = bss;
    wps->ap = 1;
    wps->wps_state = c->wps_state;
    wps->ap_setup_locked = c->ap_setup_locked;
    // The UUID comes from the configuration if set, else from another WPS BSS of the interface,
    // else it is derived from the BSS's own address.
    if (!uuid_is_nil(c->wps.uuid)) {
        memcpy(wps->uuid, c->wps.uuid, WPS_UUID_LEN);
    } else if (const uint8_t *other = uuid_of_interface(bss)) {
        memcpy(wps->uuid, other, WPS_UUID_LEN);
    } else {
        uuid_from_mac(bss->own_addr, wps->uuid);
    }
    memcpy(wps->ssid, c->ssid.ssid, c->ssid.ssid_len);
    wps->ssid_len = c->ssid.ssid_len;
    security_types(c, wps);
    if (device_data(bss, wps) < 0 || network_key(c, wps) < 0) {
        free_context(wps);
        return -1;
    }

    wps_registrar_config cfg{};
    cfg.new_psk_cb = ap_wps_on_new_psk;
    cfg.set_ie_cb = set_ie_hook;
    cfg.pin_needed_cb = ap_wps_on_pin_needed;
    cfg.reg_success_cb = ap_wps_on_reg_success;
    cfg.enrollee_seen_cb = ap_wps_on_enrollee_seen;
    cfg.cb_ctx = bss;
    cfg.force_per_enrollee_psk = c->wpa_psk_per_enrollee;
    // The registrar's first elements reach the BSS through set_ie_hook while it is made,
    // so the context must already be the BSS's.
    bss->wps = wps;
    wps->registrar = wps_registrar_create(wps, &cfg);
    // On either failure, ap_wps_deinit releases the registrar, the context and any elements set so
    // far, leaving bss->wps null.
    if (wps->registrar == nullptr || ap_register_probe_handler(bss, probe_req_hook, bss) < 0) {
        ap_wps_deinit(bss);
        return -1;
    }
    return 0;
}

void ap_wps_deinit(ap_bss *bss) {
    // The AP PIN expiry is cancelled first, so it cannot fire on a BSS whose WPS is gone.
    ap_wps_cancel_timers(bss);
    wps_device_context *wps = wps_of(bss);
    if (wps != nullptr) {
        // The registrar is destroyed before the context it was created from.
        wps_registrar_destroy(wps->registrar);
        wps->registrar = nullptr;
        free_context(wps);
        bss->wps = nullptr;
    }
    // These buffers are freed even without a context, since set_ie_hook is where they are stored.
    wpa_buf_free(bss->wps_beacon_ie);
    bss->wps_beacon_ie = nullptr;
    wpa_buf_free(bss->wps_probe_resp_ie);
    bss->wps_probe_resp_ie = nullptr;
    ap_reset_wps_elements(bss);
}

void ap_wps_complete(ap_bss *) {}

wpa_buf *ap_wps_assoc_resp_elem(ap_bss *bss) {
    // Only a BSS with a WPS context adds the element; without one the result is null.
    return bss->wps != nullptr ? wps_make_assoc_response_ie() : nullptr;
}

int ap_wps_device_text(ap_bss *bss, const uint8_t *addr, char *buf, size_t size) {
    wps_device_context *wps = wps_of(bss);
    // Returns 0 (no text) without WPS or a registrar; otherwise it returns the registrar's result.
    if (wps == nullptr || wps->registrar == nullptr) return 0;
    return wps_registrar_device_text(wps->registrar, addr, buf, size);
}
