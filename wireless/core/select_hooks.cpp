// The steps of WPS and P2P in network selection. WPS decides through the station's WPS
// code (wps_station.h); until P2P exists a group named by its owner's device address
// matches no BSS and no P2P join is pending.
#include "wireless/core/network_select.h"
#include "wireless/core/wps_station.h"

int supp_wps_ssid_wildcard_ok(wpa_iface *iface, wpa_network *ssid, wpa_bss *bss) {
    return supp_wps_wildcard_ssid_allowed(iface, ssid, bss);
}

int supp_wps_ssid_bss_match(wpa_iface *iface, wpa_network *ssid, wpa_bss *bss) {
    return supp_wps_bss_acceptable(iface, ssid, bss);
}

int supp_wps_scan_pbc_overlap(wpa_iface *iface, wpa_bss *bss, wpa_network *ssid) {
    return supp_wps_detect_pbc_overlap(iface, bss, ssid);
}

// Two registrars with their buttons pressed: the run is refused rather than joining either.
void supp_wps_pbc_overlap_failure(wpa_iface *iface) {
    supp_wps_report_pbc_overlap_failure(iface);
    supp_wps_cancel_operation(iface);
}

int supp_wps_searching(wpa_iface *iface) {
    return supp_wps_search_in_progress(iface);
}

int supp_p2p_group_dev_addr_match(wpa_bss *, const uint8_t *) {
    return 0;
}

int supp_p2p_scan_res_join_fallback(wpa_iface *) {
    return 0;
}
