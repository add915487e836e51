// The steps of WPS and P2P in network selection. WPS decides through the station's WPS
// code (wps_station.h); a P2P group named by its owner's device address matches the BSS
// whose P2P element names that device, and a join that does not find its owner may
// fall back to a negotiation.
#include "wireless/core/bss.h"
#include "wireless/core/network_select.h"
#include "wireless/core/wpabuf.h"
#include "wireless/core/wps_station.h"
#include "wireless/p2p/p2p_attr.h"
#include "wireless/p2p/p2p_conn.h"

#include <cstring>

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
    // A client group that forms fails its formation instead.
    if (supp_p2p_pbc_overlap(iface)) return;
    supp_wps_report_pbc_overlap_failure(iface);
    supp_wps_cancel_operation(iface);
}

int supp_wps_searching(wpa_iface *iface) {
    return supp_wps_search_in_progress(iface);
}

int supp_p2p_group_dev_addr_match(wpa_bss *bss, const uint8_t *dev_addr) {
    wpa_buf *ie = wpa_bss_get_vendor_ie_multi(bss, P2P_IE_VENDOR_TYPE);
    if (ie == nullptr) ie = wpa_bss_get_vendor_ie_multi_beacon(bss, P2P_IE_VENDOR_TYPE);
    if (ie == nullptr) return 0;
    uint8_t named[6];
    const int match = p2p_ie_find_device_addr(ie, named) != nullptr && memcmp(named, dev_addr, 6) == 0;
    wpa_buf_free(ie);
    return match;
}

int supp_p2p_scan_res_join_fallback(wpa_iface *iface) {
    return supp_p2p_handle_go_not_found(iface) != 0;
}
