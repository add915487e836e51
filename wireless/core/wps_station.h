// WPS on a station interface: the interface's WPS context, the runs started by the
// control commands (push button, PIN, registrar with an AP's PIN) with their temporary
// network block and timers, the event lines, the rules by which scanned APs are taken
// for a run, push-button overlap detection, and the credential hand-off that turns a
// received credential into a network block and reconnects with it.
#pragma once

#include <cstddef>
#include <cstdint>

struct wpa_iface;
struct wpa_network;
struct wpa_bss;
struct wpa_buf;
struct wpa_scan_results;
struct wps_credential_record;

// One AP seen with a WPS element, kept while a run lasts.
struct wps_ap_entry {
    uint8_t bssid[6];
    int type; // 0 not selecting us, 1 selected registrar for anybody, 2 lists our address
    int tries;
    int64_t last_attempt_sec;
    int pbc_active;
    uint8_t uuid[16];
};

// Run timeout in seconds. A test build may shorten it through the environment variable
// QMR_WPS_TIMEOUT (simulated platform only).
int supp_wps_run_timeout();

int supp_wps_context_init(wpa_iface *iface);
void supp_wps_context_deinit(wpa_iface *iface);
// After a change of the configuration: its device data into the live context.
void supp_wps_apply_config_changes(wpa_iface *iface);

int supp_wps_start_push_button(wpa_iface *iface, const uint8_t *bssid, int p2p_group);
// The generated PIN, 0 when a PIN was given, -1 on failure.
int supp_wps_start_pin_method(wpa_iface *iface, const uint8_t *bssid, const char *pin, int p2p_group,
                              uint16_t dev_pw_id);
// settings: SSID (hex), authentication name, encryption name, key (hex); all null for none.
int supp_wps_start_as_registrar(wpa_iface *iface, const uint8_t *bssid, const char *pin,
                                const char *new_ssid_hex, const char *new_auth, const char *new_encr,
                                const char *new_key_hex);
int supp_wps_cancel_operation(wpa_iface *iface);
void supp_wps_clear(wpa_iface *iface);

// BSS selection: -1 not a WPS network, 0 not acceptable, 1 acceptable.
int supp_wps_bss_acceptable(wpa_iface *iface, wpa_network *ssid, wpa_bss *bss);
int supp_wps_wildcard_ssid_allowed(wpa_iface *iface, wpa_network *ssid, wpa_bss *bss);
// 1 when the current network runs WPS with a PIN and the current AP's WPS element does
// not authorise this station (an AP tried in turn, not one that expects us).
int supp_wps_pin_ap_leaves_us_out(wpa_iface *iface);
int supp_wps_detect_pbc_overlap(wpa_iface *iface, wpa_bss *bss, wpa_network *ssid);
void supp_wps_report_pbc_overlap_failure(wpa_iface *iface);
void supp_wps_report_available_aps(wpa_iface *iface);
void supp_wps_refresh_ap_list(wpa_iface *iface, wpa_scan_results *res);
void supp_wps_count_ap_attempt(wpa_iface *iface, const uint8_t *bssid);
int supp_wps_search_in_progress(wpa_iface *iface);
int supp_wps_request_type_of_network(const wpa_network *ssid);
int supp_wps_reenable_timer_armed(wpa_iface *iface);
void supp_wps_free_ap_list(wpa_iface *iface);
// The WPS association-request element for a WPS network, or null.
wpa_buf *supp_wps_assoc_request_ie(const wpa_network *ssid);

// The WPS element of probe requests: when a WPS network is enabled (push button when one
// asks for it), or without one when P2P runs; null otherwise.
wpa_buf *supp_wps_probe_request_ie(wpa_iface *iface, int p2p_enabled);
// 1 when a full BSS table keeps the entry: an AP whose registrar offers push button or
// names this interface, wanted by a WPS network of that method and SSID.
int supp_wps_bss_keep(wpa_iface *iface, const wpa_bss *bss);

// 1 when the WPS code took over the end of the EAPOL exchange.
int supp_wps_handle_eapol_end(wpa_iface *iface);

// The credential hook of the interface's context (also used by the tests).
int supp_wps_on_credential_received(void *ctx, const wps_credential_record *cred, const uint8_t *raw,
                                    size_t raw_len);
