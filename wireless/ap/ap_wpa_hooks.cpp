// The WPA authenticator's side of the AP: its set-up with the BSS and the station hooks
// in their places of a station's life (association, element check, handshake start,
// events, EAPOL-Key frames, MIC failures, release).
#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/ap/ap_wpa_glue.h"
#include "wireless/ap/wpa_auth.h"
#include "wireless/core/os.h"

namespace {

wpa_auth_context *auth_of(const ap_bss *bss) {
    return static_cast<wpa_auth_context *>(bss->wpa_auth);
}

// The P2P device address the station announced in its P2P element, or null.
const uint8_t *p2p_dev_addr_of(const ap_station *sta) {
    // An all-zero device address counts as none.
    return sta->p2p_ie != nullptr && !is_zero_ether_addr(sta->p2p_dev_addr) ? sta->p2p_dev_addr : nullptr;
}

} // namespace

// Configuration and hooks are built on the stack and handed to wpa_auth_init. bss->wpa_auth is set
// only when it succeeds.
int ap_wpa_auth_init(ap_bss *bss) {
    wpa_auth_config conf;
    ap_wpa_conf_from_bss(bss->conf, bss->iface->drv_flags, &conf);
    wpa_auth_hooks hooks;
    ap_wpa_fill_hooks(bss, &hooks);
    wpa_auth_context *auth = wpa_auth_init(bss->own_addr, &conf, &hooks);
    if (auth == nullptr) {
        apd_log(bss, nullptr, APD_MODULE_WPA, APD_LEVEL_WARNING, "WPA initialization failed");
        return -1;
    }
    bss->wpa_auth = auth;
    return 0;
}

// Clearing the pointer makes the other calls here treat the BSS as having no authenticator.
void ap_wpa_auth_deinit(ap_bss *bss) {
    if (bss->wpa_auth == nullptr) return;
    wpa_auth_deinit(auth_of(bss));
    bss->wpa_auth = nullptr;
}

int ap_wpa_auth_init_keys(ap_bss *bss) {
    // A BSS without an authenticator counts as success.
    if (bss->wpa_auth == nullptr || wpa_auth_init_keys(auth_of(bss)) == 0) return 0;
    apd_log(bss, nullptr, APD_MODULE_WPA, APD_LEVEL_WARNING, "WPA group key initialization failed");
    return -1;
}

// An existing state machine is kept, so repeated calls create it at most once. This gives -1 when
// the BSS has no authenticator or creation fails.
int ap_wpa_auth_sta_init(ap_bss *bss, ap_station *sta) {
    if (bss->wpa_auth == nullptr) return -1;
    if (sta->wpa_sm == nullptr)
        sta->wpa_sm = wpa_auth_station_new(auth_of(bss), sta->addr, p2p_dev_addr_of(sta));
    return sta->wpa_sm != nullptr ? 0 : -1;
}

int ap_wpa_validate_element(ap_bss *bss, ap_station *sta, const uint8_t *ie, size_t ie_len) {
    return wpa_auth_check_station_element(auth_of(bss), sta->wpa_sm, ie, ie_len);
}

// The station's state machine must exist before the element check. Failing to create it gives
// AP_REASON_UNSPECIFIED, otherwise the check's result becomes a reason code.
int ap_wpa_check_element(ap_bss *bss, ap_station *sta, const uint8_t *ie, size_t ie_len) {
    if (ap_wpa_auth_sta_init(bss, sta) < 0) return AP_REASON_UNSPECIFIED;
    return wpa_auth_element_reason(ap_wpa_validate_element(bss, sta, ie, ie_len));
}

void ap_wpa_auth_sta_event(ap_bss *, ap_station *sta, ap_wpa_event event) {
    if (sta->wpa_sm == nullptr) return;
    // A value outside the listed cases is passed on as WPA_AUTH.
    wpa_auth_event e = WPA_AUTH;
    switch (event) {
    case AP_WPA_AUTH:
        e = WPA_AUTH;
        break;
    case AP_WPA_ASSOC:
        e = WPA_ASSOC;
        break;
    case AP_WPA_REAUTH:
        e = WPA_REAUTH;
        break;
    case AP_WPA_REAUTH_EAPOL:
        e = WPA_REAUTH_EAPOL;
        break;
    case AP_WPA_DEAUTH:
        e = WPA_DEAUTH;
        break;
    case AP_WPA_DISASSOC:
        e = WPA_DISASSOC;
        break;
    case AP_WPA_ASSOC_FT:
        e = WPA_ASSOC_FT;
        break;
    }
    wpa_auth_station_event(sta->wpa_sm, e);
}

void ap_wpa_auth_sta_no_wpa(ap_bss *, ap_station *sta) {
    if (sta->wpa_sm != nullptr) wpa_auth_station_no_wpa(sta->wpa_sm);
}

void ap_wpa_auth_sta_start(ap_bss *bss, ap_station *sta) {
    if (bss->wpa_auth != nullptr && sta->wpa_sm != nullptr)
        wpa_auth_station_associated(auth_of(bss), sta->wpa_sm);
}

void ap_wpa_auth_sta_deinit(ap_bss *, ap_station *sta) {
    if (sta->wpa_sm == nullptr) return;
    wpa_auth_station *sm = sta->wpa_sm;
    // The station drops the pointer before the machine is freed, so it never holds a freed
    // machine.
    sta->wpa_sm = nullptr;
    wpa_auth_station_free(sm);
}

void ap_wpa_auth_sta_notify(ap_bss *, ap_station *sta) {
    if (sta->wpa_sm != nullptr) wpa_auth_notify(sta->wpa_sm);
}

void ap_wpa_remove_ptk(ap_bss *, ap_station *sta) {
    if (sta->wpa_sm != nullptr) wpa_auth_remove_ptk(sta->wpa_sm);
}

void ap_wpa_count_local_mic_failure(ap_bss *, ap_station *sta) {
    if (sta->wpa_sm != nullptr) wpa_auth_station_local_mic_failure(sta->wpa_sm);
}

void ap_wpa_gtk_rekey(ap_bss *bss) {
    if (bss->wpa_auth != nullptr) wpa_auth_gtk_rekey_now(auth_of(bss));
}

// EAPOL-Key frames of associated stations go to the authenticator; other EAPOL packet
// types are not its business.
void ap_wpa_rx_eapol(ap_bss *bss, const uint8_t *src, const uint8_t *buf, size_t len) {
    constexpr uint8_t EapolKey = 3;
    // An EAPOL header is version, type and a 2-byte length. Type 3 is EAPOL-Key, and shorter
    // buffers are dropped.
    if (bss->wpa_auth == nullptr || src == nullptr || buf == nullptr || len < 4 || buf[1] != EapolKey) return;
    ap_station *sta = ap_station_find(bss, src);
    if (sta == nullptr || !(sta->flags & AP_STA_ASSOC) || sta->wpa_sm == nullptr) return;
    wpa_auth_receive(auth_of(bss), sta->wpa_sm, buf, len);
}
