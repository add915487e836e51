// Driver events of the access point.
#include "wireless/ap/ap_events.h"

#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_beacon.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_csa.h"
#include "wireless/ap/ap_dfs.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_ext_capab.h"
#include "wireless/ap/ap_hw_features.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_mgmt.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/os.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/crypto/random_pool.h"

#include <cstdlib>
#include <cstring>

namespace {

// Vendor elements with this OUI and type are gathered from an association request and stored as
// the station's P2P element buffer.
constexpr uint32_t P2pOuiType = 0x506f9a09;

// Reason codes handed to the driver and the station helpers when a station is deauthenticated or
// disassociated.
enum : int {
    ReasonUnspecified = 1,
    ReasonPrevAuthNotValid = 2,
    ReasonDisassocApBusy = 5,
    ReasonDisassocLowAck = 34,
    ReasonInvalidIe = 13,
    ReasonMichaelMicFailure = 14,
};

} // namespace

// Final step of an association once flags and WPA state are set; it is the default when
// bss->new_assoc_sta_cb is unset. Its reassoc argument receives was_assoc from
// apd_handle_driver_assoc, meaning the record was already associated, not the driver's
// reassociation flag.
void ap_new_assoc_station(ap_bss *bss, ap_station *sta, int reassoc) {
    ap_station_cancel_unassoc_timer(bss, sta);
    // While TKIP countermeasures are active, each newly associated station is deauthenticated both
    // at the driver and in the station table, and nothing else is set up for it.
    if (bss->tkip_countermeasures) {
        apd_drv_sta_deauth(bss, sta->addr, ReasonMichaelMicFailure);
        ap_station_deauthenticate(bss, sta, ReasonMichaelMicFailure);
        return;
    }
    ap_station_clear_callback_timers(bss, sta);
    // A station without a P2P element is counted only once, because non_p2p_counted stays set
    // across reassociations. When the count goes from 0 to 1, the P2P legacy-client hook runs.
    if (sta->p2p_ie == nullptr && !sta->non_p2p_counted) {
        sta->non_p2p_counted = 1;
        if (++bss->num_sta_no_p2p == 1) ap_p2p_legacy_client_arrived(bss);
    }
    const ap_bss_config *c = bss->conf;
    // With no 802.1X, WPA or OSEN there is no port authentication to wait for. The station is
    // authorized locally and in the driver at once, and its connected time starts now.
    if (!c->ieee802_1x && !c->wpa && !c->osen) {
        ap_station_set_authorized(bss, sta, 1);
        apd_set_authorized(bss, sta, 1);
        os_get_reltime(&sta->connected_time);
    }
    ap_8021x_new_station(bss, sta);
    // A first association starts the WPA authenticator. A repeated one raises AP_WPA_REAUTH,
    // unless auth_alg is 2 or the station carries either WPS flag.
    if (!reassoc)
        ap_wpa_auth_sta_start(bss, sta);
    else if (sta->auth_alg != 2 && !(sta->flags & (AP_STA_WPS | AP_STA_MAYBE_WPS)))
        ap_wpa_auth_sta_event(bss, sta, AP_WPA_REAUTH);
    // When the driver does not track inactivity itself, a timer is armed with ap_max_inactivity,
    // and its next step is AP_STA_NULLFUNC.
    if (!(bss->iface->drv_flags & WPA_DRIVER_FLAGS_INACTIVITY_TIMER)) {
        sta->timeout_next = AP_STA_NULLFUNC;
        ap_station_rearm_timer(bss, sta, c->ap_max_inactivity);
    }
}

// Handles an association the driver completed itself. It finds or adds the station record, screens
// it against the ACL and its security element, sets its flags, and notifies WPA and 802.1X.
// Returns 0 on success. On any rejection it disassociates the station and returns -1.
int apd_handle_driver_assoc(ap_bss *bss, const uint8_t *addr, const uint8_t *req_ies, size_t req_ies_len,
                            int reassoc) {
    if (addr == nullptr) return -1;
    // The station address is mixed into the random pool as extra entropy.
    random_pool_add_entropy(addr, 6);
    ieee80211_elems elems{};
    const uint8_t *ie = nullptr;
    size_t ie_len = 0;
    bool wps_element = false;
    // Only one element is checked, chosen in the order WPS, RSN, WPA. ie points two bytes before
    // the payload so that the ID and length header are included; an RSN payload of 20 bytes gives
    // ie_len 22.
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

    // An existing record is reused with its session timeout dropped. was_assoc captures whether it
    // was associated before this event.
    ap_station *sta = ap_station_find(bss, addr);
    const bool was_assoc = sta != nullptr && (sta->flags & AP_STA_ASSOC);
    if (sta != nullptr) {
        ap_station_no_session_timeout(bss, sta);
        sta->timeout_next = AP_STA_NULLFUNC;
    } else {
        sta = ap_station_add(bss, addr);
        // When no record can be added, the driver disassociates the station with the AP-busy
        // reason.
        if (sta == nullptr) {
            apd_drv_sta_disassoc(bss, addr, ReasonDisassocApBusy);
            return -1;
        }
    }
    // WPS flags from an earlier association are cleared; this request decides them again below.
    sta->flags &= ~(AP_STA_WPS | AP_STA_MAYBE_WPS | AP_STA_WPS2);

    // The access list is checked here only when the driver keeps no list of its own
    // (drv_max_acl_mac_addrs is 0). Any answer other than AP_ACL_ACCEPT disassociates the station
    // and frees its record.
    if (bss->iface->drv_max_acl_mac_addrs == 0 && ap_allowed_address(bss, addr, nullptr) != AP_ACL_ACCEPT) {
        apd_drv_sta_disassoc(bss, addr, ReasonUnspecified);
        ap_station_free(bss, sta);
        return -1;
    }

    // Concatenated P2P elements replace the stored buffer only when the request has some;
    // otherwise the older buffer stays.
    if (req_ies != nullptr) {
        wpa_buf *p2p = ieee802_11_vendor_ie_concat(req_ies, req_ies_len, P2pOuiType);
        if (p2p != nullptr) {
            wpa_buf_free(sta->p2p_ie);
            sta->p2p_ie = p2p;
        }
    }
    ap_sta_take_p2p_dev_addr(sta);
    // A request without the element keeps what an earlier one stored.
    ap_copy_sta_supp_op_classes(sta, elems.supp_op_classes, elems.supp_op_classes_len);

    const ap_bss_config *c = bss->conf;
    // On a WPA BSS, a nonzero reason from ap_wpa_check_element disassociates the station. That
    // check also runs on a WPS element while WPS is off. A WPS element with WPS on gives
    // AP_STA_WPS, and no element with WPS on gives AP_STA_MAYBE_WPS.
    if (c->wpa) {
        if (ie != nullptr && (!wps_element || !c->wps_state)) {
            const int reason = ap_wpa_check_element(bss, sta, ie, ie_len);
            if (reason != 0) {
                apd_drv_sta_disassoc(bss, addr, reason);
                ap_station_free(bss, sta);
                return -1;
            }
        } else if (wps_element) {
            sta->flags |= AP_STA_WPS;
        } else if (c->wps_state) {
            sta->flags |= AP_STA_MAYBE_WPS;
        } else {
            // Associated without a security element on a WPA BSS: its port would stay
            // closed while it believes it is connected. Send it away.
            apd_drv_sta_disassoc(bss, addr, ReasonInvalidIe);
            ap_station_free(bss, sta);
            return -1;
        }
    } else if (c->wps_state) {
        sta->flags |= wps_element ? AP_STA_WPS : AP_STA_MAYBE_WPS;
    }

    // The driver has already associated the station, so it is marked authenticated and associated
    // at once. WNM sleep mode is cleared, and the flags reach the driver before the WPA event.
    sta->flags |= AP_STA_AUTH | AP_STA_ASSOC;
    sta->flags &= ~AP_STA_WNM_SLEEP_MODE;
    apd_set_sta_flags(bss, sta);
    // Here reassoc is the driver's flag: a reassociation with auth_alg 2 raises AP_WPA_ASSOC_FT,
    // and everything else raises AP_WPA_ASSOC.
    ap_wpa_auth_sta_event(bss, sta, reassoc && sta->auth_alg == 2 ? AP_WPA_ASSOC_FT : AP_WPA_ASSOC);
    // A BSS may replace the completion step with its own callback, which also receives was_assoc.
    if (bss->new_assoc_sta_cb)
        bss->new_assoc_sta_cb(bss, sta, was_assoc);
    else
        ap_new_assoc_station(bss, sta, was_assoc);
    // The station is looked up again instead of reusing sta, so a record removed during the
    // completion step is not touched.
    sta = ap_station_find(bss, addr);
    if (sta != nullptr) {
        ap_8021x_set_port_enabled(bss, sta, 1);
        // P2P group membership is reported only for associations whose request carried elements.
        if (req_ies != nullptr && bss->p2p_group) ap_p2p_member_joined(bss, sta);
    }
    return 0;
}

// Serves both disassociation and deauthentication events. Authorization is dropped, the flags are
// cleared and WPA is told, all before the accounting cause is set and the port closes ahead of
// freeing. An unknown address is only logged.
void apd_handle_driver_disassoc(ap_bss *bss, const uint8_t *addr) {
    if (addr == nullptr) return;
    apd_log(bss, addr, APD_MODULE_IEEE80211, APD_LEVEL_INFO, "disassociated");
    ap_station *sta = ap_station_find(bss, addr);
    if (sta == nullptr) return;
    ap_station_set_authorized(bss, sta, 0);
    sta->flags &= ~(AP_STA_AUTH | AP_STA_ASSOC);
    ap_wpa_auth_sta_event(bss, sta, AP_WPA_DISASSOC);
    sta->acct_terminate_cause = 1;
    ap_8021x_set_port_enabled(bss, sta, 0);
    ap_station_free(bss, sta);
}

// Acts only for a known station and only when disassoc_low_ack is configured. The same reason goes
// to the driver and to the local disassociation.
void apd_handle_low_ack(ap_bss *bss, const uint8_t *addr) {
    ap_station *sta = ap_station_find(bss, addr);
    if (sta == nullptr || !bss->conf->disassoc_low_ack) return;
    apd_log(bss, addr, APD_MODULE_IEEE80211, APD_LEVEL_INFO, "disconnected due to excessive missing ACKs");
    apd_drv_sta_disassoc(bss, addr, ReasonDisassocLowAck);
    ap_station_disassociate(bss, sta, ReasonDisassocLowAck);
}

// Only codes 0 and 1 produce a message, with the address in colon-separated hex. Other codes and a
// null address print nothing.
void apd_report_connect_failure(ap_bss *bss, const uint8_t *addr, int code) {
    const char *what = code == 0 ? "AP-REJECTED-MAX-STA" : code == 1 ? "AP-REJECTED-BLOCKED-STA" : nullptr;
    if (what == nullptr || addr == nullptr) return;
    wpa_msg_iface(bss->msg_ctx, MSG_INFO, "%s %02x:%02x:%02x:%02x:%02x:%02x", what, addr[0], addr[1], addr[2],
                  addr[3], addr[4], addr[5]);
}

// Calls the BSS's probe-request callbacks in order; the first one returning a positive value ends
// the walk with result 1. Returns 0 when none does, and -1 without sa or ie.
int apd_dispatch_probe_request(ap_bss *bss, const uint8_t *sa, const uint8_t *da, const uint8_t *bssid,
                               const uint8_t *ie, size_t ie_len, int ssi_signal) {
    if (sa == nullptr || ie == nullptr) return -1;
    random_pool_add_entropy(sa, 6);
    for (size_t i = 0; i < bss->num_probereq_cb; i++)
        if (bss->probereq_cb[i].cb(bss->probereq_cb[i].ctx, sa, da, bssid, ie, ie_len, ssi_signal) > 0)
            return 1;
    return 0;
}

namespace {

// The enabled channel of the operating mode on that frequency, or null.
const hw_channel_info *enabled_channel(const ap_interface *iface, unsigned int freq) {
    // Scans linearly and stops at the first channel with that frequency, returning null when that
    // channel is disabled.
    const hw_mode_info *mode = iface->current_mode;
    if (mode == nullptr) return nullptr;
    for (int i = 0; i < mode->num_channels; i++)
        if (mode->channels[i].freq == static_cast<int>(freq))
            return (mode->channels[i].flag & AP_CHAN_DISABLED) ? nullptr : &mode->channels[i];
    return nullptr;
}

// The operating channel's utilisation from the growth of its channel and busy times
// since the last survey. Counters that went back (a radio that started counting again)
// only become the new reference.
void single_channel_survey(ap_interface *iface, const freq_survey &s) {
    // Both the channel time and the busy time must be reported.
    constexpr uint32_t Times = SURVEY_HAS_CHAN_TIME | SURVEY_HAS_CHAN_TIME_BUSY;
    if (enabled_channel(iface, s.freq) == nullptr || (s.filled & Times) != Times) return;
    // Utilisation is scaled 0-255 as busy growth over channel-time growth. For example, channel
    // time 1000 to 1400 and busy 200 to 300 give 100*255/400 = 63. Busy growth at or above time
    // growth gives 255.
    if (s.channel_time > iface->last_channel_time && s.channel_time > s.channel_time_busy &&
        s.channel_time_busy >= iface->last_channel_time_busy) {
        const uint64_t time = s.channel_time - iface->last_channel_time;
        const uint64_t busy = s.channel_time_busy - iface->last_channel_time_busy;
        const uint64_t util = busy >= time ? 255 : busy * 255 / time;
        iface->channel_utilization = static_cast<uint8_t>(util);
    }
    // Once a sample passes the channel and field checks, it becomes the reference even when no
    // utilisation was computed from it.
    iface->last_channel_time = s.channel_time;
    iface->last_channel_time_busy = s.channel_time_busy;
}

// Returns the entry for that frequency, or appends a zeroed one by growing the array by one
// element. A failed realloc returns null and leaves the array and count unchanged.
ap_chan_survey *chan_survey_of(ap_interface *iface, unsigned int freq) {
    for (size_t i = 0; i < iface->num_chan_surveys; i++)
        if (iface->chan_surveys[i].freq == static_cast<int>(freq)) return &iface->chan_surveys[i];
    auto *grown = static_cast<ap_chan_survey *>(
        realloc(iface->chan_surveys, (iface->num_chan_surveys + 1) * sizeof(ap_chan_survey)));
    if (grown == nullptr) return nullptr;
    iface->chan_surveys = grown;
    ap_chan_survey *c = &grown[iface->num_chan_surveys++];
    *c = ap_chan_survey{};
    c->freq = static_cast<int>(freq);
    return c;
}

} // namespace

// With a frequency filter, only the first record is used, as the operating channel's sample.
// Otherwise, records on enabled channels join per-channel histories.
void apd_handle_survey_results(ap_interface *iface, unsigned int freq_filter, const freq_survey *list,
                               size_t count) {
    if (iface == nullptr || list == nullptr || count == 0) return;
    if (freq_filter) {
        single_channel_survey(iface, list[0]);
        return;
    }
    for (size_t i = 0; i < count; i++) {
        const freq_survey &s = list[i];
        if (enabled_channel(iface, s.freq) == nullptr) continue;
        ap_chan_survey *c = chan_survey_of(iface, s.freq);
        // An allocation failure ends the walk; records stored before it stay.
        if (c == nullptr) return;
        // Each channel keeps at most AP_CHAN_SURVEY_KEEP records. When full, the oldest is shifted
        // out so that the newest always sits at the end.
        if (c->count == AP_CHAN_SURVEY_KEEP) {
            memmove(c->records, c->records + 1, (AP_CHAN_SURVEY_KEEP - 1) * sizeof(freq_survey));
            c->count--;
        }
        c->records[c->count++] = s;
        // Noise floors: the first record of a channel (or of the interface) sets them, a
        // lower one later replaces them.
        if (s.filled & SURVEY_HAS_NF) {
            if (c->count == 1 || s.nf < c->min_nf) c->min_nf = s.nf;
            if (iface->chans_surveyed == 0 || s.nf < iface->lowest_nf) iface->lowest_nf = s.nf;
        }
        // Counts records, not distinct channels, so it keeps growing across surveys and only
        // starts at 0 for the interface's first record.
        iface->chans_surveyed++;
    }
}

// Routes each driver event to its handler. Every case skips a null data pointer, and unlisted
// events are dropped.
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
        if (data) {
            // The frame's frequency and signal strength travel with it to the management handler.
            ap_frame_info fi{data->rx_mgmt.freq, data->rx_mgmt.ssi_signal};
            ap_handle_mgmt(bss, data->rx_mgmt.frame, data->rx_mgmt.frame_len, &fi);
        }
        break;
    case EVENT_RX_PROBE_REQ:
        // Reported by its parts, without a frame to answer: only the BSS's probe-request
        // handlers see it.
        if (data)
            apd_dispatch_probe_request(bss, data->rx_probe_req.sa, data->rx_probe_req.da,
                                       data->rx_probe_req.bssid, data->rx_probe_req.ie,
                                       data->rx_probe_req.ie_len, data->rx_probe_req.ssi_signal);
        break;
    case EVENT_TX_STATUS:
        // Type 0 reports go to the management-frame handler and type 2 reports to the data-frame
        // handler; other types are dropped.
        if (data && data->tx_status.type == 0)
            ap_handle_tx_status(bss, data->tx_status.data, data->tx_status.data_len, data->tx_status.stype,
                                data->tx_status.ack);
        else if (data && data->tx_status.type == 2)
            ap_handle_data_tx_status(bss->iface, data->tx_status.dst, data->tx_status.data,
                                     data->tx_status.data_len, data->tx_status.ack);
        break;
    case EVENT_EAPOL_TX_STATUS:
        if (data)
            ap_handle_eapol_tx_status(bss->iface, data->eapol_tx_status.dst, data->eapol_tx_status.data,
                                      static_cast<size_t>(data->eapol_tx_status.data_len),
                                      data->eapol_tx_status.ack);
        break;
    case EVENT_DRIVER_CLIENT_POLL_OK:
        if (data) ap_handle_client_poll_ok(bss->iface, data->client_poll.addr);
        break;
    case EVENT_RX_FROM_UNKNOWN:
        if (data) ap_rx_from_unknown(bss, data->rx_from_unknown.addr, data->rx_from_unknown.wds);
        break;
    case EVENT_MICHAEL_MIC_FAILURE:
        if (data) apd_michael_mic_failure(bss, data->michael_mic_failure.src, 1);
        break;
    case EVENT_CH_SWITCH:
        if (data)
            ap_channel_switched(bss, data->ch_switch.freq, data->ch_switch.ht_enabled,
                                data->ch_switch.ch_offset, data->ch_switch.ch_width, data->ch_switch.cf1,
                                data->ch_switch.cf2);
        break;
    // All five DFS events share one interface-level handler that receives the event type.
    case EVENT_DFS_CAC_FINISHED:
    case EVENT_DFS_CAC_ABORTED:
    case EVENT_DFS_RADAR_DETECTED:
    case EVENT_DFS_NOP_FINISHED:
    case EVENT_DFS_CAC_STARTED:
        if (data) ap_dfs_event(bss->iface, event, data);
        break;
    case EVENT_SURVEY:
        if (data)
            apd_handle_survey_results(bss->iface, data->survey_results.freq_filter, data->survey_results.list,
                                      data->survey_results.count);
        break;
    default:
        break;
    }
}
