// WPS runs on a station: the interface's context, starting and clearing a run with its
// temporary network block, the run timers, the event lines and the end of the EAPOL
// exchange, which reconnects with the credential the run produced.
#include "wireless/core/wps_station.h"

#include "core/platform.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_wps.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/bss.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/config.h"
#include "wireless/core/connect.h"
#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/core/scan.h"
#include "wireless/core/sched_scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_conn.h"
#include "wireless/wps/wps.h"
#include "wireless/wps/wps_attr.h"
#include "wireless/wps/wps_defs.h"
#include "wireless/wps/wps_pin.h"
#include "wireless/wps/wps_registrar.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The value after_wps gets when a run ends with a credential and the station reconnects with it.
constexpr int kAfterWpsCount = 5;
// Networks disabled for a run get their state back this many seconds after WPS-SUCCESS.
constexpr int kReenableSeconds = 10;
// EAP identities that mark a run block's role; is_pin_enrollee and
// supp_wps_request_type_of_network read them back.
constexpr const char *kIdEnrollee = "WFA-SimpleConfig-Enrollee-1-0";
constexpr const char *kIdRegistrar = "WFA-SimpleConfig-Registrar-1-0";

void timeout_handler(void *eloop_ctx, void *);
void clear_handler(void *eloop_ctx, void *);
void reenable_handler(void *eloop_ctx, void *);
void connect_with_cred_handler(void *eloop_ctx, void *flag);

// Enables only blocks that the run disabled (disabled_for_connect) and that are still disabled; a
// block disabled before the run stays disabled. The flag is cleared on every block, and the timer
// is cancelled so a scheduled call does not follow.
void reenable_networks(wpa_iface *iface) {
    eloop_cancel_timeout(reenable_handler, iface, nullptr);
    for (wpa_network *s = iface->conf->ssid; s; s = s->next) {
        if (s->disabled_for_connect && s->disabled) s->disabled = 0;
        s->disabled_for_connect = 0;
    }
}

void reenable_handler(void *eloop_ctx, void *) {
    reenable_networks(static_cast<wpa_iface *>(eloop_ctx));
}

// The whole run took longer than supp_wps_run_timeout seconds.
void timeout_handler(void *eloop_ctx, void *) {
    auto *iface = static_cast<wpa_iface *>(eloop_ctx);
    wpa_msg_iface(iface, MSG_INFO, "WPS-TIMEOUT Requested operation timed out");
    supp_wps_clear(iface);
}

void clear_handler(void *eloop_ctx, void *) {
    supp_wps_clear(static_cast<wpa_iface *>(eloop_ctx));
}

// flag is non-null when the BSS chosen after the exchange advertised the configured WPS state. A
// fast association is tried only then, and a scan is requested when it was not tried or did not
// return 1.
void connect_with_cred_handler(void *eloop_ctx, void *flag) {
    auto *iface = static_cast<wpa_iface *>(eloop_ctx);
    if (flag != nullptr && supplicant_fast_associate(iface) == 1) return;
    supplicant_req_scan(iface, 0, 0);
}

// One run timer at a time: each new run restarts the full timeout.
void arm_timeout(wpa_iface *iface) {
    eloop_cancel_timeout(timeout_handler, iface, nullptr);
    eloop_register_timeout(supp_wps_run_timeout(), 0, timeout_handler, iface, nullptr);
}

// Compares with exact length, so the stored text need not be NUL-terminated.
bool text_is(const wpa_text &t, const char *s) {
    const size_t n = strlen(s);
    return t.len == n && t.data != nullptr && memcmp(t.data, s, n) == 0;
}

// phase1 is a length-counted text. At most 255 bytes are copied into a terminated buffer for
// strstr, so longer text is searched only in that prefix.
bool phase1_has(const wpa_network *ssid, const char *word) {
    if (ssid->phase1.data == nullptr) return false;
    char buf[256];
    const size_t n = ssid->phase1.len < sizeof(buf) - 1 ? ssid->phase1.len : sizeof(buf) - 1;
    memcpy(buf, ssid->phase1.data, n);
    buf[n] = '\0';
    return strstr(buf, word) != nullptr;
}

// True for any WPS enrollee block that is not push-button, an NFC handover run without a PIN
// included.
bool is_pin_enrollee(const wpa_network *ssid) {
    return ssid != nullptr && (ssid->key_mgmt & WPA_KEY_MGMT_WPS) && text_is(ssid->identity, kIdEnrollee) &&
           !phase1_has(ssid, "pbc=1");
}

// A PIN the AP did not take: this AP is avoided for the next attempts and runs.
void avoid_failed_ap(wpa_iface *iface) {
    // Before association the current BSSID is all zero, so the BSSID being connected to is used
    // instead.
    const uint8_t *bssid = is_zero_ether_addr(iface->bssid) ? iface->pending_bssid : iface->bssid;
    wpa_blacklist_add(iface, bssid);
    iface->wps_ap_avoided = 1;
}

// The temporary network block of a run; null on failure.
wpa_network *add_run_network(wpa_iface *iface, bool registrar, const uint8_t *bssid, int p2p_group,
                             const char *phase1) {
    // If any field fails, the block is removed again so no half-set block stays. The fields are
    // given as configuration text, the identity quoted.
    wpa_network *ssid = supplicant_add_network(iface);
    if (ssid == nullptr) return nullptr;
    ssid->temporary = 1;
    ssid->p2p_group = p2p_group;
    char identity[64];
    snprintf(identity, sizeof(identity), "\"%s\"", registrar ? kIdRegistrar : kIdEnrollee);
    if (wpa_config_set_network_field(ssid, "key_mgmt", "WPS", 0) < 0 ||
        wpa_config_set_network_field(ssid, "eap", "WSC", 0) < 0 ||
        wpa_config_set_network_field(ssid, "identity", identity, 0) < 0 ||
        wpa_config_set_network_field(ssid, "phase1", phase1, 0) < 0) {
        supplicant_remove_network(iface, ssid->id);
        return nullptr;
    }
    if (bssid != nullptr) {
        memcpy(ssid->bssid, bssid, 6);
        ssid->bssid_set = 1;
    }
    // A station run takes an infrastructure or a personal BSS; a P2P group above 56160 MHz
    // (60 GHz) is a personal BSS, and below that an infrastructure one.
    if (!p2p_group)
        ssid->pbss = 2;
    else if (supp_p2p_client_group_freq(iface) > 56160)
        ssid->pbss = 1;
    if (iface->wps_fragment_size) ssid->fragment_size = iface->wps_fragment_size;
    return ssid;
}

void start_run(wpa_iface *iface, wpa_network *selected, const uint8_t *bssid) {
    // Counts runs; a wrap to 0 is skipped, so a run number is never 0.
    if (++iface->wps_run == 0) iface->wps_run = 1;
    iface->wps_ap_avoided = 0;
    iface->after_wps = 0;
    iface->known_wps_freq = 0;
    // When a BSSID is given, the latest scan entry's frequency, if known, is recorded for the run.
    if (bssid != nullptr) {
        const wpa_bss *bss = wpa_bss_get_bssid_latest(iface, bssid);
        if (bss != nullptr && bss->freq > 0) {
            iface->known_wps_freq = 1;
            iface->wps_freq = bss->freq;
        }
    }
    // An existing connection is ended first and marked as this station's own disconnect.
    if (iface->current_ssid != nullptr) {
        iface->own_disconnect_req = 1;
        supplicant_deauthenticate(iface, 3);
    }
    // Every block but the run's is disabled, except persistent groups. Example: enabled block A
    // becomes disabled with disabled_for_connect set, so reenable_networks restores it. Block B
    // was disabled already, gets no flag and stays disabled afterwards.
    for (wpa_network *s = iface->conf->ssid; s; s = s->next) {
        s->disabled_for_connect = 0;
        if (s->disabled == 2) continue; // a persistent P2P group
        const int was = s->disabled;
        s->disabled = s == selected ? 0 : 1;
        if (!was && s->disabled) s->disabled_for_connect = 1;
    }
    // The connection logic's counters start fresh, a scheduled scan is cancelled, and an immediate
    // scan begins the search.
    iface->disconnected = 0;
    iface->reassociate = 1;
    iface->scan_run_count = 0;
    iface->normal_scans = 0;
    iface->wps_success = 0;
    iface->blacklist_cleared = 0;
    supplicant_cancel_sched_scan(iface);
    supplicant_req_scan(iface, 0, 0);
}

// ------------------------------------------------------------------ context hooks

// A WPS event line goes to the interface and, when a separate P2P device interface owns it
// (a client group's enrollment on the radio's interface), to that one as well: the P2P
// device's monitors follow the group they asked for.
__attribute__((format(printf, 2, 3))) void event_line(wpa_iface *iface, const char *fmt, ...) {
    // vsnprintf cuts lines longer than 159 bytes; a formatting error drops the line entirely.
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (n < 0) return;
    wpa_msg_iface(iface, MSG_INFO, "%s", line);
    if (iface->p2pdev != nullptr && iface->p2pdev != iface)
        wpa_msg_iface(iface->p2pdev, MSG_INFO, "%s", line);
}

void on_event(void *ctx, wps_event event, const wps_event_data *data) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    switch (event) {
    case WPS_EV_M2D:
        event_line(iface, "WPS-M2D dev_password_id=%d config_error=%d", data->m2d.dev_password_id,
                   data->m2d.config_error);
        // Several registrars with their buttons pressed: a forming P2P group fails.
        if (data->m2d.config_error == WPS_CFG_MULTIPLE_PBC_DETECTED) supp_p2p_pbc_overlap(iface);
        break;
    case WPS_EV_FAIL: {
        const wps_event_fail &f = data->fail;
        // Error indications 1 to 3 have names and are printed with them; any other value is
        // printed without a reason.
        if (f.error_indication >= 1 && f.error_indication <= 3)
            event_line(iface, "WPS-FAIL msg=%d config_error=%d reason=%d (%s)", f.msg, f.config_error,
                       f.error_indication, wps_error_indication_name(f.error_indication));
        else
            event_line(iface, "WPS-FAIL msg=%d config_error=%d", f.msg, f.config_error);
        // The failed AP is avoided now: the run is cleared 100 ms from here, and the AP's
        // EAP-Failure, which ends the attempt, may come only after that. (A P2P group's
        // run ends its formation instead.)
        const wpa_network *run = iface->current_ssid;
        if (is_pin_enrollee(run) && !run->p2p_group && !iface->wps_ap_avoided) avoid_failed_ap(iface);
        // Cancelled and registered again rather than added, so repeated failures lead to one
        // clear, 100 ms after the last.
        eloop_cancel_timeout(clear_handler, iface, nullptr);
        eloop_register_timeout(0, 100000, clear_handler, iface, nullptr);
        supp_p2p_on_wps_failure(iface);
        break;
    }
    case WPS_EV_SUCCESS:
        event_line(iface, "WPS-SUCCESS ");
        iface->wps_success = 1;
        // The run's block is enabled again, the extra blacklist count is reset, and other networks
        // get their state back kReenableSeconds later.
        if (iface->current_ssid != nullptr) supplicant_reenable_network(iface, iface->current_ssid, 1);
        iface->extra_blacklist_count = 0;
        eloop_cancel_timeout(reenable_handler, iface, nullptr);
        eloop_register_timeout(kReenableSeconds, 0, reenable_handler, iface, nullptr);
        supp_p2p_on_wps_success(iface, iface->bssid, 0);
        break;
    case WPS_EV_PBC_ACTIVE:
        event_line(iface, "WPS-PBC-ACTIVE ");
        break;
    case WPS_EV_PBC_DISABLE:
        event_line(iface, "WPS-PBC-DISABLE ");
        break;
    default:
        break;
    }
}

int rf_band_of_assoc(void *ctx) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    // The band bit of the associated frequency, in the scheme supp_wps_context_init uses: 2437 MHz
    // gives 1, 5180 gives 2 and 58320 gives 4.
    return iface->assoc_freq > 50000 ? 4 : iface->assoc_freq > 4000 ? 2 : 1;
}

// The registrar's PSK callback accepts and keeps nothing.
int new_psk_none(void *, const uint8_t *, const uint8_t *, const uint8_t *, size_t) {
    return 0;
}

// Label together with Display returns 0xffff unless drop_label is set, in which case Label is
// removed. Display with no bit of 0x6000 set gains WPS_CONFIG_VIRT_DISPLAY. Push button with no
// bit of 0x0600 set gains WPS_CONFIG_VIRT_PUSHBUTTON.
uint16_t config_methods_of(const wpa_config *conf, bool drop_label) {
    uint16_t m = wps_config_methods_from_text(conf->config_methods);
    if ((m & WPS_CONFIG_LABEL) && (m & WPS_CONFIG_DISPLAY)) {
        if (!drop_label) return 0xffff;
        m = static_cast<uint16_t>(m & ~WPS_CONFIG_LABEL);
    }
    if ((m & WPS_CONFIG_DISPLAY) && !(m & 0x6000)) m |= WPS_CONFIG_VIRT_DISPLAY;
    if ((m & WPS_CONFIG_PUSHBUTTON) && !(m & 0x0600)) m |= WPS_CONFIG_VIRT_PUSHBUTTON;
    return m;
}

void choose_uuid(wpa_iface *iface, wps_device_context *wps) {
    // A configured UUID wins. Otherwise the UUID of the interface at the end of the global list is
    // used when it has a context, so interfaces share one. Otherwise the UUID is derived from this
    // MAC address.
    if (!uuid_is_nil(iface->conf->uuid)) {
        memcpy(wps->uuid, iface->conf->uuid, 16);
        return;
    }
    wpa_iface *first = iface->global != nullptr ? iface->global->ifaces : nullptr;
    while (first != nullptr && first->next != nullptr)
        first = first->next; // the first one created
    if (first != nullptr && first != iface && first->wps != nullptr) {
        memcpy(wps->uuid, first->wps->uuid, 16);
        return;
    }
    uuid_from_mac(iface->own_addr, wps->uuid);
}

// The device data the configuration gives: the texts are the configuration's own (a SET
// replaces them, so they are taken again after every change).
void device_data_from_config(wpa_iface *iface, wps_device_context *wps) {
    const wpa_config *conf = iface->conf;
    wps_device_data &dev = wps->dev;
    dev.device_name = conf->device_name;
    dev.manufacturer = conf->manufacturer;
    dev.model_name = conf->model_name;
    dev.model_number = conf->model_number;
    dev.serial_number = conf->serial_number;
    memcpy(dev.pri_dev_type, conf->device_type, WPS_DEV_TYPE_LEN);
    // The count is capped at WPS_SEC_DEV_TYPE_MAX, and a negative count gives 0.
    int n = conf->num_sec_device_types;
    if (n > static_cast<int>(WPS_SEC_DEV_TYPE_MAX)) n = static_cast<int>(WPS_SEC_DEV_TYPE_MAX);
    for (int i = 0; i < n; i++)
        memcpy(dev.sec_dev_type[i], conf->sec_device_type[i], WPS_DEV_TYPE_LEN);
    dev.num_sec_dev_types = static_cast<uint8_t>(n < 0 ? 0 : n);
    // The previous copy is freed on every call and the configuration's buffer is duplicated, so
    // repeated changes neither leak nor share it.
    wpa_buf_free(dev.vendor_ext_m1);
    dev.vendor_ext_m1 = conf->wps_vendor_ext_m1 != nullptr ? wpa_buf_dup(conf->wps_vendor_ext_m1) : nullptr;
    // Four bytes, the first most significant: {1, 2, 3, 4} gives 0x01020304.
    dev.os_version = static_cast<uint32_t>(conf->os_version[0]) << 24 |
                     static_cast<uint32_t>(conf->os_version[1]) << 16 |
                     static_cast<uint32_t>(conf->os_version[2]) << 8 | conf->os_version[3];
}

} // namespace

// After a change of the configuration: its device data into the live context. Label and
// Display together drop Label here instead of failing.
void supp_wps_apply_config_changes(wpa_iface *iface) {
    wps_device_context *wps = iface->wps;
    if (wps == nullptr) return;
    device_data_from_config(iface, wps);
    // With drop_label set, config_methods_of cannot return 0xffff.
    wps->config_methods = wps->dev.config_methods = config_methods_of(iface->conf, true);
    choose_uuid(iface, wps);
}

int supp_wps_run_timeout() {
    // Computed on the first call only. The environment value is read only on the simulated
    // platform and used only within 1..120: "30" gives 30, while "0", "500" or no value give 120.
    static const int seconds = [] {
        const char *text = simPlatformWanted() ? getenv("QMR_WPS_TIMEOUT") : nullptr;
        const int v = text != nullptr ? atoi(text) : 0;
        return v > 0 && v <= 120 ? v : 120;
    }();
    return seconds;
}

int supp_wps_context_init(wpa_iface *iface) {
    auto *wps = static_cast<wps_device_context *>(calloc(1, sizeof(wps_device_context)));
    if (wps == nullptr) return -1;
    const wpa_config *conf = iface->conf;
    wps->cred_cb = supp_wps_on_credential_received;
    wps->event_cb = on_event;
    wps->rf_band_cb = rf_band_of_assoc;
    wps->cb_ctx = iface;
    wps_device_data &dev = wps->dev;
    memcpy(dev.mac_addr, iface->own_addr, 6);
    // Label together with Display fails the start here, while a later configuration change drops
    // Label.
    const uint16_t methods = config_methods_of(conf, false);
    if (methods == 0xffff) {
        free(wps);
        return -1;
    }
    dev.config_methods = methods;
    wps->config_methods = methods;
    device_data_from_config(iface, wps);
    uint8_t bands = 0;
    // Band bits come from the hardware modes: b or g gives 1, a gives 2, ad gives 4. When no modes
    // are known, 1 | 2 is claimed.
    for (unsigned int i = 0; iface->hw_modes != nullptr && i < iface->num_hw_modes; i++) {
        const int mode = iface->hw_modes[i].mode;
        if (mode == HW_MODE_IEEE80211B || mode == HW_MODE_IEEE80211G) bands |= 1;
        if (mode == HW_MODE_IEEE80211A) bands |= 2;
        if (mode == HW_MODE_IEEE80211AD) bands |= 4;
    }
    dev.rf_bands = bands ? bands : 3;
    choose_uuid(iface, wps);
    // As registrar the station offers WPA-PSK and WPA2-PSK with TKIP or AES.
    wps->auth_types = WPS_AUTH_WPAPSK | WPS_AUTH_WPA2PSK;
    wps->encr_types = WPS_ENCR_TKIP | WPS_ENCR_AES;
    wps_registrar_config rcfg{};
    rcfg.new_psk_cb = new_psk_none;
    rcfg.cb_ctx = iface;
    wps->registrar = wps_registrar_create(wps, &rcfg);
    // On failure everything allocated here is released, and iface->wps stays unset.
    if (wps->registrar == nullptr) {
        wpa_buf_free(dev.vendor_ext_m1);
        free(wps);
        return -1;
    }
    iface->wps = wps;
    return 0;
}

void supp_wps_context_deinit(wpa_iface *iface) {
    // This timer's second context varies (the flag), so every instance is cancelled.
    eloop_cancel_timeout(connect_with_cred_handler, iface, ELOOP_ALL_CTX);
    eloop_cancel_timeout(timeout_handler, iface, nullptr);
    eloop_cancel_timeout(clear_handler, iface, nullptr);
    eloop_cancel_timeout(reenable_handler, iface, nullptr);
    supp_wps_free_ap_list(iface);
    wps_device_context *wps = iface->wps;
    if (wps == nullptr) return;
    iface->wps = nullptr;
    wps_registrar_destroy(wps->registrar);
    wpa_buf_free(wps->dev.vendor_ext_m1);
    // Key material is wiped before its memory is freed.
    if (wps->network_key != nullptr) explicit_bzero(wps->network_key, wps->network_key_len);
    free(wps->network_key);
    explicit_bzero(wps->psk, sizeof(wps->psk));
    free(wps);
}

// Ends any run: the flags are reset, networks the run disabled are restored, the timers stop, and
// every block with WPS key management is removed, each run's temporary block among them.
void supp_wps_clear(wpa_iface *iface) {
    iface->after_wps = 0;
    iface->wps_ap_avoided = 0;
    iface->known_wps_freq = 0;
    reenable_networks(iface);
    eloop_cancel_timeout(timeout_handler, iface, nullptr);
    eloop_cancel_timeout(clear_handler, iface, nullptr);
    wpa_network *s = iface->conf->ssid;
    while (s != nullptr) {
        // next is read first because removing the block frees s.
        wpa_network *next = s->next;
        if (s->key_mgmt & WPA_KEY_MGMT_WPS) {
            // Removing the block in use ends the connection, which is marked as this station's
            // own.
            if (s == iface->current_ssid) iface->own_disconnect_req = 1;
            supplicant_remove_network(iface, s->id);
        }
        s = next;
    }
    supp_wps_free_ap_list(iface);
}

int supp_wps_start_push_button(wpa_iface *iface, const uint8_t *bssid, int p2p_group) {
    // Refused while the interface runs an AP.
    if (iface->ap_iface != nullptr) return -1;
    supp_wps_clear(iface);
    // The order matters: the old run is cleared, the new block added, the timer armed, and then
    // start_run disables the other blocks and scans.
    wpa_network *ssid = add_run_network(iface, false, bssid, p2p_group, "\"pbc=1\"");
    if (ssid == nullptr) return -1;
    arm_timeout(iface);
    start_run(iface, ssid, bssid);
    return 0;
}

int supp_wps_start_pin_method(wpa_iface *iface, const uint8_t *bssid, const char *pin, int p2p_group,
                              uint16_t dev_pw_id) {
    // The start time is recorded even when the call then fails.
    os_get_reltime(&iface->wps_pin_start_time);
    if (iface->ap_iface != nullptr) return -1;
    // An all-zero BSSID means any AP.
    if (bssid != nullptr && is_zero_ether_addr(bssid)) bssid = nullptr;
    int result = 0;
    char phase1[168];
    int n;
    // phase1 takes one of three forms: the given PIN; no PIN for an NFC handover; or a generated
    // PIN printed as eight digits with leading zeros (1234567 gives "01234567"). The generated PIN
    // is what the call returns; the other forms return 0.
    if (pin != nullptr) {
        n = snprintf(phase1, sizeof(phase1), "\"pin=%s dev_pw_id=%u\"", pin, dev_pw_id);
    } else if (dev_pw_id == DEV_PW_NFC_CONNECTION_HANDOVER) {
        n = snprintf(phase1, sizeof(phase1), "\"dev_pw_id=%u\"", dev_pw_id);
    } else {
        result = wps_pin_generate();
        if (result < 0) return -1;
        n = snprintf(phase1, sizeof(phase1), "\"pin=%08d dev_pw_id=%u\"", result, dev_pw_id);
    }
    // A PIN text that does not fit whole would run with a different password.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(phase1)) return -1;
    supp_wps_clear(iface);
    wpa_network *ssid = add_run_network(iface, false, bssid, p2p_group, phase1);
    // The PIN text is wiped from the stack once the block holds it.
    explicit_bzero(phase1, sizeof(phase1));
    if (ssid == nullptr) return -1;
    iface->wps_ap_iter = 1;
    arm_timeout(iface);
    start_run(iface, ssid, bssid);
    return result;
}

int supp_wps_start_as_registrar(wpa_iface *iface, const uint8_t *bssid, const char *pin,
                                const char *new_ssid_hex, const char *new_auth, const char *new_encr,
                                const char *new_key_hex) {
    // A registrar run needs the AP's PIN.
    if (iface->ap_iface != nullptr || pin == nullptr) return -1;
    char phase1[200];
    int n;
    // The new settings go into phase1 only when all four are given; otherwise it carries only the
    // PIN.
    if (new_ssid_hex != nullptr && new_auth != nullptr && new_encr != nullptr && new_key_hex != nullptr)
        n = snprintf(phase1, sizeof(phase1), "\"pin=%s new_ssid=%s new_auth=%s new_encr=%s new_key=%s\"", pin,
                     new_ssid_hex, new_auth, new_encr, new_key_hex);
    else
        n = snprintf(phase1, sizeof(phase1), "\"pin=%s\"", pin);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(phase1)) {
        explicit_bzero(phase1, sizeof(phase1));
        return -1;
    }
    supp_wps_clear(iface);
    wpa_network *ssid = add_run_network(iface, true, bssid, 0, phase1);
    explicit_bzero(phase1, sizeof(phase1));
    if (ssid == nullptr) return -1;
    arm_timeout(iface);
    start_run(iface, ssid, bssid);
    return 0;
}

int supp_wps_cancel_operation(wpa_iface *iface) {
    if (iface->ap_iface != nullptr) {
        // The registrar of the running AP gives up what it was asked to do.
        if (iface->ap_iface->num_bss > 0) ap_wps_cancel(iface->ap_iface->bss[0]);
    } else {
        // While scanning or disconnected, the scan is stopped and the run cleared.
        if (iface->wpa_state == WPA_SCANNING || iface->wpa_state == WPA_DISCONNECTED) {
            supplicant_cancel_scan(iface);
            supp_wps_clear(iface);
        } else if (iface->wpa_state < WPA_ASSOCIATED) {
            // Before association nothing of the exchange runs yet; the temporary block
            // goes too, so that the cancelled run cannot go on once associated.
            supp_wps_clear(iface);
        } else {
            // At association or later, the connection is ended first, marked as the station's own,
            // and then the run is cleared.
            iface->own_disconnect_req = 1;
            supplicant_deauthenticate(iface, 3);
            supp_wps_clear(iface);
        }
    }
    iface->after_wps = 0;
    return 0;
}

void supp_wps_report_pbc_overlap_failure(wpa_iface *) {
    // The notification hook has no effect in this system.
}

// Nonzero while the timer that restores networks after WPS-SUCCESS is still waiting.
int supp_wps_reenable_timer_armed(wpa_iface *iface) {
    return eloop_is_timeout_registered(reenable_handler, iface, nullptr);
}

// Any block that is not an enrollee block, a null one included, counts as registrar.
int supp_wps_request_type_of_network(const wpa_network *ssid) {
    if (ssid != nullptr && (ssid->key_mgmt & WPA_KEY_MGMT_WPS) && text_is(ssid->identity, kIdEnrollee))
        return WPS_REQ_ENROLLEE;
    return WPS_REQ_REGISTRAR;
}

wpa_buf *supp_wps_assoc_request_ie(const wpa_network *ssid) {
    return wps_make_assoc_request_ie(static_cast<uint8_t>(supp_wps_request_type_of_network(ssid)));
}

// A search runs as long as any WPS block is enabled.
int supp_wps_search_in_progress(wpa_iface *iface) {
    for (wpa_network *s = iface->conf->ssid; s; s = s->next)
        if ((s->key_mgmt & WPA_KEY_MGMT_WPS) && !s->disabled) return 1;
    return 0;
}

// Called at the end of the EAPOL exchange. Returns 1 when it has taken over what comes next, 0 to
// leave that to the caller. The P2P layer gets the first chance.
int supp_wps_handle_eapol_end(wpa_iface *iface) {
    if (supp_p2p_handle_wps_eapol_end(iface)) return 1;
    wpa_network *ssid = iface->current_ssid;
    // A PIN enrollee that got no credential avoids this AP and scans again for another:
    // immediately, or after 5 seconds when the blacklist had been cleared.
    if (!iface->wps_success && is_pin_enrollee(ssid)) {
        if (!iface->wps_ap_avoided) avoid_failed_ap(iface);
        iface->wps_ap_avoided = 0;
        supplicant_deauthenticate(iface, 3);
        iface->reassociate = 1;
        supplicant_req_scan(iface, iface->blacklist_cleared ? 5 : 0, 0);
        iface->blacklist_cleared = 0;
        return 1;
    }
    supp_wps_free_ap_list(iface);
    eloop_cancel_timeout(timeout_handler, iface, nullptr);
    // Only a connection made with WPS key management goes further. WPS-FAIL is written when the
    // run did not succeed.
    if (iface->key_mgmt != WPA_KEY_MGMT_WPS) return 0;
    if (!iface->wps_success) wpa_msg_iface(iface, MSG_INFO, "WPS-FAIL ");
    if (ssid == nullptr) return 0;
    // The connection still used a WPS block, so the run is cleared and the connection ended.
    if (ssid->key_mgmt & WPA_KEY_MGMT_WPS) {
        supp_wps_clear(iface);
        iface->own_disconnect_req = 1;
        supplicant_deauthenticate(iface, 3);
        return 1;
    }
    // The block now holds the credential: reconnect with it.
    iface->own_disconnect_req = 1;
    supplicant_deauthenticate(iface, 3);
    // A disabled credential block is not connected to.
    if (ssid->disabled) return 1;
    iface->after_wps = kAfterWpsCount;
    iface->wps_freq = iface->assoc_freq;
    iface->reassociate = 1;
    iface->normal_scans = 0;
    wpa_network *selected = nullptr;
    // The BSS returned here is checked for the configured WPS state, which lets
    // connect_with_cred_handler try a fast association.
    wpa_bss *bss = supplicant_pick_network(iface, &selected);
    bool configured = false;
    if (bss != nullptr) {
        if (wpa_buf *ie = wpa_bss_get_vendor_ie_multi(bss, WPS_IE_VENDOR_TYPE)) {
            wps_attribute_table attr;
            configured = wps_parse_attributes(ie, &attr) == 0 && attr.wps_state != nullptr &&
                         *attr.wps_state == WPS_STATE_CONFIGURED;
            wpa_buf_free(ie);
        }
    }
    eloop_cancel_timeout(connect_with_cred_handler, iface, ELOOP_ALL_CTX);
    // Reconnects 10 ms later from the event loop rather than within this call; an earlier timer of
    // this kind is replaced.
    eloop_register_timeout(0, 10000, connect_with_cred_handler, iface,
                           configured ? reinterpret_cast<void *>(1) : nullptr);
    return 1;
}
