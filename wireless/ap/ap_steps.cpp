// Steps of the AP's bring-up that belong to modules not built yet: the station table,
// beacons and probe responses, hardware-mode selection and DFS, WPS on the AP and the
// 802.1X and WPA authenticators. Each one is a named function called in its place, so
// the module that owns it fills in the body and the order of bring-up stays as it is.
// Until then a step does nothing and those that can fail succeed.
#include "wireless/ap/ap_iface.h"

#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_ext_capab.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/wpabuf.h"

#include <cstdlib>
#include <cstring>

// Station table: the list, the hash chain of the last address byte and the count.
ap_station *ap_sta_add(ap_bss *bss, const uint8_t *addr) {
    if (ap_station *s = ap_station_find(bss, addr)) return s;
    if (bss->num_sta >= bss->conf->max_num_sta) return nullptr;
    auto *s = static_cast<ap_station *>(calloc(1, sizeof(ap_station)));
    if (s == nullptr) return nullptr;
    memcpy(s->addr, addr, 6);
    s->next = bss->sta_list;
    bss->sta_list = s;
    s->hnext = bss->sta_hash[addr[5]];
    bss->sta_hash[addr[5]] = s;
    bss->num_sta++;
    return s;
}

void ap_sta_free(ap_bss *bss, ap_station *sta) {
    for (ap_station **p = &bss->sta_list; *p; p = &(*p)->next) {
        if (*p == sta) {
            *p = sta->next;
            break;
        }
    }
    for (ap_station **p = &bss->sta_hash[sta->addr[5]]; *p; p = &(*p)->hnext) {
        if (*p == sta) {
            *p = sta->hnext;
            break;
        }
    }
    if (!(bss->iface->flags & AP_IFACE_DRIVER_TEARDOWN)) apd_drv_sta_remove(bss, sta->addr);
    if (sta->non_p2p_counted) bss->num_sta_no_p2p--;
    bss->num_sta--;
    wpa_buf_free(sta->p2p_ie);
    ap_free_sta_supp_op_classes(sta);
    free(sta);
}

void ap_free_stations(ap_bss *bss) {
    while (bss->sta_list != nullptr)
        ap_sta_free(bss, bss->sta_list);
    for (uint32_t &w : bss->sta_aid)
        w = 0;
}

int ap_wpa_check_element(ap_bss *, ap_station *, const uint8_t *, size_t) {
    return 0;
}

int ap_check_ht_capab(ap_interface *) {
    return 0;
}

// 1: the channel needs no availability check.
int ap_dfs_check(ap_interface *) {
    return 1;
}

int ap_wps_init(ap_bss *) {
    return 0;
}
void ap_wps_deinit(ap_bss *) {}
void ap_wps_complete(ap_bss *) {}
int ap_ieee802_1x_init(ap_bss *) {
    return 0;
}
void ap_ieee802_1x_deinit(ap_bss *) {}
int ap_wpa_auth_init(ap_bss *) {
    return 0;
}
void ap_wpa_auth_deinit(ap_bss *) {}
void ap_wpa_auth_init_keys(ap_bss *) {}
int ap_acl_init(ap_bss *) {
    return 0;
}
void ap_acl_deinit(ap_bss *) {}
