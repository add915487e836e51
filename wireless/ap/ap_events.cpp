// Driver events of the access point.
#include "wireless/ap/ap_events.h"

#include "wireless/ap/ap_beacon.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_csa.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_ext_capab.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/os.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/crypto/random_pool.h"

#include <cstring>

namespace {

constexpr uint32_t P2pOuiType = 0x506f9a09;

enum : int {
    ReasonUnspecified = 1,
    ReasonPrevAuthNotValid = 2,
    ReasonDisassocApBusy = 5,
    ReasonDisassocLowAck = 34,
    ReasonMichaelMicFailure = 14,
};

} // namespace

void ap_new_assoc_station(ap_bss *bss, ap_station *sta, int reassoc) {
    (void)reassoc;
    if (bss->tkip_countermeasures) {
        apd_drv_sta_deauth(bss, sta->addr, ReasonMichaelMicFailure);
        return;
    }
    if (sta->p2p_ie == nullptr && !sta->non_p2p_counted) {
        sta->non_p2p_counted = 1;
        bss->num_sta_no_p2p++;
    }
    const ap_bss_config *c = bss->conf;
    if (!c->ieee802_1x && !c->wpa && !c->osen) {
        sta->flags |= AP_STA_AUTHORIZED;
        apd_set_authorized(bss, sta, 1);
        os_get_reltime(&sta->connected_time);
        if (bss->sta_authorized_cb) bss->sta_authorized_cb(bss->sta_authorized_cb_ctx, sta->addr, 1, nullptr);
    }
    // 802.1X, the WPA machine and the station's inactivity timer come with the
    // authenticators and the station table.
}

int apd_handle_driver_assoc(ap_bss *bss, const uint8_t *addr, const uint8_t *req_ies, size_t req_ies_len,
                            int reassoc) {
    if (addr == nullptr) return -1;
    random_pool_add_entropy(addr, 6);
    ieee80211_elems elems{};
    const uint8_t *ie = nullptr;
    size_t ie_len = 0;
    bool wps_element = false;
    if (req_ies != nullptr && req_ies_len > 0) {
        ieee802_11_parse_elems(req_ies, req_ies_len, &elems);
        if (elems.wps_ie) {
            ie = elems.wps_ie - 2;
            ie_len = elems.wps_ie_len + 2u;
            wps_element = true;
        } else if (elems.rsn_ie) {
            ie = elems.rsn_ie - 2;
            ie_len = elems.rsn_ie_len + 2u;
        } else if (elems.wpa_ie) {
            ie = elems.wpa_ie - 2;
            ie_len = elems.wpa_ie_len + 2u;
        }
    }

    ap_station *sta = ap_station_find(bss, addr);
    const bool was_assoc = sta != nullptr && (sta->flags & AP_STA_ASSOC);
    if (sta != nullptr) {
        sta->session_timeout_set = 0;
        sta->timeout_next = 0;
    } else {
        sta = ap_sta_add(bss, addr);
        if (sta == nullptr) {
            apd_drv_sta_disassoc(bss, addr, ReasonDisassocApBusy);
            return -1;
        }
    }
    sta->flags &= ~(AP_STA_WPS | AP_STA_MAYBE_WPS | AP_STA_WPS2);

    if (bss->iface->drv_max_acl_mac_addrs == 0 && ap_allowed_address(bss, addr, nullptr) != AP_ACL_ACCEPT) {
        apd_drv_sta_disassoc(bss, addr, ReasonUnspecified);
        ap_sta_free(bss, sta);
        return -1;
    }

    if (req_ies != nullptr) {
        wpa_buf *p2p = ieee802_11_vendor_ie_concat(req_ies, req_ies_len, P2pOuiType);
        if (p2p != nullptr) {
            wpa_buf_free(sta->p2p_ie);
            sta->p2p_ie = p2p;
        }
    }
    // A request without the element keeps what an earlier one stored.
    ap_copy_sta_supp_op_classes(sta, elems.supp_op_classes, elems.supp_op_classes_len);

    const ap_bss_config *c = bss->conf;
    if (c->wpa) {
        if (ie != nullptr && (!wps_element || !c->wps_state)) {
            const int reason = ap_wpa_check_element(bss, sta, ie, ie_len);
            if (reason != 0) {
                apd_drv_sta_disassoc(bss, addr, reason);
                ap_sta_free(bss, sta);
                return -1;
            }
        } else if (wps_element) {
            sta->flags |= AP_STA_WPS;
        } else if (c->wps_state) {
            sta->flags |= AP_STA_MAYBE_WPS;
        } else {
            return -1;
        }
    } else if (c->wps_state) {
        sta->flags |= wps_element ? AP_STA_WPS : AP_STA_MAYBE_WPS;
    }

    sta->flags |= AP_STA_AUTH | AP_STA_ASSOC;
    sta->flags &= ~AP_STA_WNM_SLEEP_MODE;
    apd_set_sta_flags(bss, sta);
    if (bss->new_assoc_sta_cb)
        bss->new_assoc_sta_cb(bss, sta, was_assoc);
    else
        ap_new_assoc_station(bss, sta, was_assoc);
    (void)reassoc;
    return 0;
}

void apd_handle_driver_disassoc(ap_bss *bss, const uint8_t *addr) {
    if (addr == nullptr) return;
    ap_station *sta = ap_station_find(bss, addr);
    if (sta == nullptr) return;
    const bool authorized = sta->flags & AP_STA_AUTHORIZED;
    sta->flags &= ~(AP_STA_AUTHORIZED | AP_STA_AUTH | AP_STA_ASSOC);
    apd_set_authorized(bss, sta, 0);
    if (authorized && bss->sta_authorized_cb)
        bss->sta_authorized_cb(bss->sta_authorized_cb_ctx, addr, 0, nullptr);
    ap_sta_free(bss, sta);
}

void apd_handle_low_ack(ap_bss *bss, const uint8_t *addr) {
    ap_station *sta = ap_station_find(bss, addr);
    if (sta == nullptr || !bss->conf->disassoc_low_ack) return;
    apd_drv_sta_disassoc(bss, addr, ReasonDisassocLowAck);
    sta->flags &= ~(AP_STA_ASSOC | AP_STA_AUTHORIZED);
}

void apd_report_connect_failure(ap_bss *bss, const uint8_t *addr, int code) {
    const char *what = code == 0 ? "AP-REJECTED-MAX-STA" : code == 1 ? "AP-REJECTED-BLOCKED-STA" : nullptr;
    if (what == nullptr || addr == nullptr) return;
    wpa_msg_iface(bss->msg_ctx, MSG_INFO, "%s %02x:%02x:%02x:%02x:%02x:%02x", what, addr[0], addr[1], addr[2],
                  addr[3], addr[4], addr[5]);
}

int apd_dispatch_probe_request(ap_bss *bss, const uint8_t *sa, const uint8_t *da, const uint8_t *bssid,
                               const uint8_t *ie, size_t ie_len, int ssi_signal) {
    if (sa == nullptr || ie == nullptr) return -1;
    random_pool_add_entropy(sa, 6);
    for (size_t i = 0; i < bss->num_probereq_cb; i++)
        if (bss->probereq_cb[i].cb(bss->probereq_cb[i].ctx, sa, da, bssid, ie, ie_len, ssi_signal) > 0)
            return 1;
    return 0;
}

void apd_driver_event(ap_bss *bss, wpa_event_type event, union wpa_event_data *data) {
    switch (event) {
    case EVENT_ASSOC:
        if (data)
            apd_handle_driver_assoc(bss, data->assoc_info.addr, data->assoc_info.req_ies,
                                    data->assoc_info.req_ies_len, data->assoc_info.reassoc);
        break;
    case EVENT_DISASSOC:
        if (data) apd_handle_driver_disassoc(bss, data->disassoc_info.addr);
        break;
    case EVENT_DEAUTH:
        if (data) apd_handle_driver_disassoc(bss, data->deauth_info.addr);
        break;
    case EVENT_STATION_LOW_ACK:
        if (data) apd_handle_low_ack(bss, data->low_ack.addr);
        break;
    case EVENT_CONNECT_FAILED_REASON:
        if (data)
            apd_report_connect_failure(bss, data->connect_failed_reason.addr,
                                       data->connect_failed_reason.code);
        break;
    case EVENT_RX_MGMT:
        // Probe requests are answered here; the other frames wait for the AP's
        // management-frame processing.
        if (data && data->rx_mgmt.frame && data->rx_mgmt.frame_len >= 24 &&
            (data->rx_mgmt.frame[0] & 0xfc) == 0x40 && bss->beacon_set_done)
            ap_handle_probe_request(bss, data->rx_mgmt.frame, data->rx_mgmt.frame_len,
                                    data->rx_mgmt.ssi_signal);
        break;
    case EVENT_CH_SWITCH:
        if (data)
            ap_channel_switched(bss, data->ch_switch.freq, data->ch_switch.ht_enabled, data->ch_switch.ch_offset,
                                data->ch_switch.ch_width, data->ch_switch.cf1, data->ch_switch.cf2);
        break;
    default:
        // Frames, TX status, client polls, DFS and surveys come with the AP's management
        // frame processing, its station table and DFS.
        break;
    }
}
