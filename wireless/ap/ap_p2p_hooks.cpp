// The P2P group's side of the AP: a group owner's BSS carries the module's group object,
// which keeps the members and answers P2P stations with its element; a plain AP carries
// none, and these add nothing.
#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_attr.h"
#include "wireless/p2p/p2p_group.h"

// Without a group object (a plain AP), no P2P element is added to the association response.
// Otherwise the group builds the element, with the status narrowed to one byte.
wpa_buf *ap_p2p_assoc_resp_elem(ap_bss *bss, int status) {
    if (bss->p2p_group == nullptr) return nullptr;
    return p2p_group_make_assoc_response_ie(static_cast<p2p_go_group *>(bss->p2p_group),
                                            static_cast<uint8_t>(status));
}

// The group is given the station's address and its stored P2P element. A plain AP returns at once.
void ap_p2p_member_joined(ap_bss *bss, ap_station *sta) {
    if (bss->p2p_group == nullptr) return;
    p2p_group_member_joined(static_cast<p2p_go_group *>(bss->p2p_group), sta->addr, sta->p2p_ie);
}

void ap_p2p_member_left(ap_bss *bss, ap_station *sta) {
    if (bss->p2p_group == nullptr) return;
    p2p_group_member_left(static_cast<p2p_go_group *>(bss->p2p_group), sta->addr);
}

// A count of 0 clears the stored schedule and passes 0 to the driver. A count of 255 stores start
// and duration and marks absences on, but while any non-P2P station is counted it returns 0
// without reaching the driver; ap_p2p_legacy_client_left applies the schedule later. Any other
// count goes to the driver without being stored. The result is -1 when the driver has no set_noa.
int apd_p2p_set_noa(ap_bss *bss, uint8_t count, int start, int duration) {
    if (count == 0) {
        bss->noa_enabled = 0;
        bss->noa_start = 0;
        bss->noa_duration = 0;
    } else if (count == 255) {
        bss->noa_start = start;
        bss->noa_duration = duration;
        bss->noa_enabled = 1;
        // A station without P2P knows nothing of absences: none while one is associated.
        if (bss->num_sta_no_p2p > 0) return 0;
    }
    if (bss->driver == nullptr || bss->driver->set_noa == nullptr) return -1;
    return bss->driver->set_noa(bss->drv_priv, count, start, duration);
}

// Suspends absences in the driver with count 0 but leaves noa_enabled and the stored schedule as
// they are, so they can be restored later.
void ap_p2p_legacy_client_arrived(ap_bss *bss) {
    if (bss->noa_enabled && bss->driver && bss->driver->set_noa) bss->driver->set_noa(bss->drv_priv, 0, 0, 0);
}

// Re-sends the stored schedule with count 255. uncount_capabilities calls this when the last
// non-P2P station leaves.
void ap_p2p_legacy_client_left(ap_bss *bss) {
    if (bss->noa_enabled && bss->driver && bss->driver->set_noa)
        bss->driver->set_noa(bss->drv_priv, 255, bss->noa_start, bss->noa_duration);
}

// True means the probe may be answered. A plain AP accepts every probe. A group rejects a probe
// whose WPS elements ask for a device type it does not match, or whose P2P elements name a device
// ID it does not match. An absent element places no limit.
bool ap_p2p_probe_for_group(ap_bss *bss, const uint8_t *ies, size_t ies_len) {
    auto *group = static_cast<p2p_go_group *>(bss->p2p_group);
    if (group == nullptr) return true;
    wpa_buf *wps = ieee802_11_vendor_ie_concat(ies, ies_len, P2P_WPS_IE_VENDOR_OUI_TYPE);
    bool ok = wps == nullptr || p2p_group_matches_requested_type(group, wps);
    wpa_buf_free(wps);
    if (!ok) return false;
    wpa_buf *p2p = ieee802_11_vendor_ie_concat(ies, ies_len, P2P_IE_VENDOR_OUI_TYPE);
    ok = p2p == nullptr || p2p_group_matches_device_id(group, p2p);
    wpa_buf_free(p2p);
    return ok;
}

// The result is 0 when the station has no P2P element or there is no room, and a negative result
// from the formatter also becomes 0.
int apd_p2p_station_info_text(ap_bss *, ap_station *sta, char *buf, size_t size) {
    if (sta->p2p_ie == nullptr || size == 0) return 0;
    const int n = p2p_attr_text(sta->p2p_ie, buf, buf + size);
    return n < 0 ? 0 : n;
}
