#include "wireless/ap/ap_supplicant.h"
#include "wireless/core/driver.h"

#include "wireless/core/association.h"
#include "wireless/core/bgscan.h"
#include "wireless/core/bss.h"
#include "wireless/core/connection_state.h"
#include "wireless/core/gas.h"
#include "wireless/core/offchannel.h"
#include "wireless/core/scan.h"
#include "wireless/core/sched_scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/supplicant_hooks.h"
#include "wireless/core/text.h"
#include "wireless/core/wmm_ac.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wps_station.h"
#include "wireless/p2p/p2p_glue.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/p2p/p2p_supplicant.h"

#include "wireless/rsn/pmksa_cache.h"
#include "wireless/rsn/wpa.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

// The back ends of this build, in slot order.
extern const wpa_driver_ops *const wpa_builtin_drivers[];

namespace {

const wpa_driver_ops *const *driver_list = nullptr;
supplicant_event_observer observer = nullptr;
wpa_global *event_global = nullptr;

// The interface a back end's context names, when it is one of the running supplicant's:
// a back end driven on its own (a tool, a test) reports with a context of its own, and a
// late report may name an interface already removed.
wpa_iface *known_iface(void *ctx) {
    for (wpa_iface *w = event_global && ctx ? event_global->ifaces : nullptr; w; w = w->next)
        if (w == ctx) return w;
    return nullptr;
}

const char *const event_names[] = {
    "ASSOC",
    "DISASSOC",
    "MICHAEL_MIC_FAILURE",
    "SCAN_RESULTS",
    "ASSOCINFO",
    "INTERFACE_STATUS",
    "PMKID_CANDIDATE",
    "STKSTART",
    "TDLS",
    "FT_RESPONSE",
    "IBSS_RSN_START",
    "AUTH",
    "DEAUTH",
    "ASSOC_REJECT",
    "AUTH_TIMED_OUT",
    "ASSOC_TIMED_OUT",
    "WPS_BUTTON_PUSHED",
    "TX_STATUS",
    "RX_FROM_UNKNOWN",
    "RX_MGMT",
    "REMAIN_ON_CHANNEL",
    "CANCEL_REMAIN_ON_CHANNEL",
    "RX_PROBE_REQ",
    "NEW_STA",
    "EAPOL_RX",
    "SIGNAL_CHANGE",
    "INTERFACE_ENABLED",
    "INTERFACE_DISABLED",
    "CHANNEL_LIST_CHANGED",
    "INTERFACE_UNAVAILABLE",
    "BEST_CHANNEL",
    "UNPROT_DEAUTH",
    "UNPROT_DISASSOC",
    "STATION_LOW_ACK",
    "IBSS_PEER_LOST",
    "DRIVER_GTK_REKEY",
    "SCHED_SCAN_STOPPED",
    "DRIVER_CLIENT_POLL_OK",
    "EAPOL_TX_STATUS",
    "CH_SWITCH",
    "WNM",
    "CONNECT_FAILED_REASON",
    "DFS_RADAR_DETECTED",
    "DFS_CAC_FINISHED",
    "DFS_CAC_ABORTED",
    "DFS_NOP_FINISHED",
    "SURVEY",
    "SCAN_STARTED",
    "AVOID_FREQUENCIES",
    "NEW_PEER_CANDIDATE",
    "ACS_CHANNEL_SELECTED",
    "DFS_CAC_STARTED",
    "P2P_LO_STOP",
};
static_assert(sizeof(event_names) / sizeof(event_names[0]) == EVENT_P2P_LO_STOP + 1,
              "one name per event code");

} // namespace

const char *event_to_string(wpa_event_type event) {
    if (event < 0 || event > EVENT_P2P_LO_STOP) return "UNKNOWN";
    return event_names[event];
}

const wpa_driver_ops *const *wpa_driver_list() {
    return driver_list ? driver_list : wpa_builtin_drivers;
}

void wpa_driver_list_set(const wpa_driver_ops *const *list) {
    driver_list = list;
}

size_t wpa_driver_count() {
    size_t n = 0;
    for (const wpa_driver_ops *const *d = wpa_driver_list(); d && d[n]; n++) {
    }
    return n;
}

namespace {

const char *regdom_initiator(int i) {
    static const char *const names[] = {"CORE", "USER", "DRIVER", "COUNTRY_IE", "BEACON_HINT"};
    return i >= 0 && i < 5 ? names[i] : "?";
}

const char *regdom_type(int t) {
    static const char *const names[] = {"UNKNOWN", "COUNTRY", "WORLD", "CUSTOM_WORLD", "INTERSECTION"};
    return t >= 0 && t < 5 ? names[t] : "?";
}

const char *chan_width_name(int w) {
    static const char *const names[] = {"20 MHz (no HT)", "20 MHz",    "40 MHz",
                                        "80 MHz",         "80+80 MHz", "160 MHz"};
    return w >= 0 && w < 6 ? names[w] : "unknown";
}

bool mesh_network(const wpa_iface *iface) {
    return iface->current_ssid && iface->current_ssid->mode == SUPP_MODE_MESH;
}

} // namespace

// New regulatory rules: every interface of the radio reads the channels it may use again,
// and a running PNO or scheduled scan starts over with them; P2P rebuilds its lists.
void supplicant_channel_list_changed(wpa_iface *iface) {
    for (wpa_iface *w = iface->radio != nullptr ? iface->radio->ifaces : iface; w;
         w = iface->radio != nullptr ? w->radio_next : nullptr) {
        supp_hw_modes_read(w);
        if (w->pno) {
            supp_stop_pno(w);
            supp_start_pno(w);
        } else if (w->sched_scanning && !w->pno_sched_pending) {
            supplicant_restart_sched_scan(w);
        }
    }
    supp_p2p_refresh_channel_list(iface, SUPP_P2P_CHAN_UPDATE_DRIVER);
}

// The device's own WPS button: a push-button run towards any AP.
void supp_wps_button_pushed(wpa_iface *iface) {
    supp_wps_start_push_button(iface, nullptr, 0);
}
// Management frames for the interface: with an AP running they are the AP's.
void supp_rx_mgmt(wpa_iface *iface, union wpa_event_data *data) {
    if (iface->ap_iface != nullptr) {
        supp_ap_event(iface, EVENT_RX_MGMT, data);
        return;
    }
    // Station side: GAS responses through the GAS filter first, probe requests and P2P
    // action frames for P2P, then action frames by category.
    const uint8_t *frame = data->rx_mgmt.frame;
    const size_t len = data->rx_mgmt.frame_len;
    if (frame != nullptr && len >= 25 && frame[0] == 0xd0 &&
        gas_query_rx(iface, frame + 10, frame[24], frame + 25, len - 25) == 0)
        return;
    if (supp_p2p_rx_mgmt(iface, data)) return;
    if (frame == nullptr || len < 26) return;
    const int stype = (frame[0] >> 4) & 0x0f;
    if ((frame[0] & 0x0c) != 0 || stype != 13) return;
    const uint8_t *src = frame + 10;
    switch (frame[24]) {
    case 17:
        wmm_ac_rx_action(iface, frame + 4, src, frame + 24, len - 24);
        break;
    case 5: // radio measurement: request, neighbor report response, link measurement request
        if (frame[25] == 0)
            supp_rrm_handle_radio_measurement_request(iface, src, frame + 26, len - 26);
        else if (frame[25] == 5)
            supp_rrm_process_neighbor_rep(iface, frame + 26, len - 26);
        else if (frame[25] == 2)
            supp_rrm_handle_link_measurement_request(iface, src, frame + 26, len - 26,
                                                     data->rx_mgmt.ssi_signal);
        break;
    default:
        break;
    }
}

void *supplicant_parent_driver_priv(void *ctx) {
    const wpa_iface *iface = known_iface(ctx);
    if (iface == nullptr || iface->parent == nullptr || iface->parent == iface) return nullptr;
    if (iface->parent->driver != iface->driver) return nullptr;
    return iface->parent->drv_priv;
}

void supplicant_event(void *ctx, wpa_event_type event, union wpa_event_data *data) {
    if (observer) observer(ctx, event, data);
    wpa_iface *iface = known_iface(ctx);
    if (iface == nullptr) return;
    if (iface->wpa_state == WPA_INTERFACE_DISABLED && event != EVENT_SCAN_RESULTS &&
        event != EVENT_INTERFACE_STATUS && event != EVENT_INTERFACE_ENABLED &&
        event != EVENT_SCHED_SCAN_STOPPED) {
        // Down again while it waits to come back: the next enable brings it back.
        if (event == EVENT_INTERFACE_DISABLED) supplicant_cancel_interface_back(iface);
        return;
    }
    // With an AP running, the driver's station events and frame status are the AP's. They
    // describe a station of ours: the station side's P2P notice and SME handling would take
    // a station's leaving for this device's own link going down, and the station's TKIP
    // countermeasures (a report to an AP that is not there, a blacklist entry, a reason-14
    // deauthentication) are not the AP's, which runs its own.
    if (iface->ap_iface != nullptr &&
        (event == EVENT_ASSOC || event == EVENT_DISASSOC || event == EVENT_DEAUTH ||
         event == EVENT_TX_STATUS || event == EVENT_MICHAEL_MIC_FAILURE)) {
        supp_ap_event(iface, event, data);
        // The P2P module's own action frames (a group owner's discoverability exchange)
        // leave through the off-channel sender of the P2P device interface, which waits
        // for their status; it takes only the very frame it has pending.
        if (event == EVENT_TX_STATUS && data != nullptr && data->tx_status.type == 0 &&
            data->tx_status.stype == 13)
            supp_offchannel_event(iface->p2pdev != nullptr ? iface->p2pdev : iface, event, data);
        return;
    }
    switch (event) {
    case EVENT_ASSOC:
        supplicant_event_assoc(iface, data);
        break;
    case EVENT_DISASSOC:
    case EVENT_DEAUTH: {
        const auto *info =
            data ? (event == EVENT_DEAUTH ? &data->deauth_info : &data->disassoc_info) : nullptr;
        if (event == EVENT_DISASSOC && (iface->drv_flags & WPA_DRIVER_FLAGS_SME))
            sme_event_disassoc(iface, data);
        supplicant_event_disconnect(iface, info ? info->reason_code : 0, info ? info->addr : nullptr,
                                    info ? info->locally_generated : 0, event == EVENT_DEAUTH,
                                    info ? info->ie : nullptr, info ? info->ie_len : 0);
        break;
    }
    case EVENT_MICHAEL_MIC_FAILURE:
        supplicant_event_michael_mic_failure(iface, data);
        break;
    case EVENT_SCAN_RESULTS:
        if (iface->wpa_state == WPA_INTERFACE_DISABLED) {
            // A scan that ended while the interface was down: nothing waits for it any more,
            // and the radio is free again.
            iface->scan_res_handler = nullptr;
            iface->own_scan_running = 0;
            if (iface->radio) iface->radio->flags &= ~RADIO_EXTERNAL_SCAN_RUNNING;
            iface->scan_req_running = NORMAL_SCAN_REQ;
            break;
        }
        supplicant_scan_results_event(iface, data ? &data->scan_info : nullptr);
        break;
    case EVENT_ASSOCINFO:
        if (data) supplicant_event_associnfo(iface, data);
        break;
    case EVENT_INTERFACE_STATUS:
        if (data) supplicant_event_interface_status(iface, data);
        break;
    case EVENT_PMKID_CANDIDATE:
        if (data && iface->wpa)
            rsn_preauth_add_candidate(iface->wpa, data->pmkid_candidate.bssid, data->pmkid_candidate.index,
                                      data->pmkid_candidate.preauth);
        break;
    case EVENT_AUTH:
        sme_event_auth(iface, data);
        break;
    case EVENT_ASSOC_REJECT:
        if (data) supplicant_event_assoc_reject(iface, data);
        break;
    case EVENT_AUTH_TIMED_OUT:
        if (!mesh_network(iface)) sme_event_auth_timed_out(iface, data);
        break;
    case EVENT_ASSOC_TIMED_OUT:
        if (!mesh_network(iface)) sme_event_assoc_timed_out(iface, data);
        break;
    case EVENT_WPS_BUTTON_PUSHED:
        supp_wps_button_pushed(iface);
        break;
    case EVENT_TX_STATUS:
    case EVENT_REMAIN_ON_CHANNEL:
    case EVENT_CANCEL_REMAIN_ON_CHANNEL:
        supp_offchannel_event(iface, event, data);
        break;
    case EVENT_RX_MGMT:
        if (data) supp_rx_mgmt(iface, data);
        break;
    case EVENT_RX_FROM_UNKNOWN:
    case EVENT_STATION_LOW_ACK:
    case EVENT_DRIVER_CLIENT_POLL_OK:
    case EVENT_EAPOL_TX_STATUS:
    case EVENT_CONNECT_FAILED_REASON:
    case EVENT_DFS_RADAR_DETECTED:
    case EVENT_DFS_CAC_FINISHED:
    case EVENT_DFS_CAC_ABORTED:
    case EVENT_DFS_NOP_FINISHED:
    case EVENT_DFS_CAC_STARTED:
    case EVENT_SURVEY:
        supp_ap_event(iface, event, data);
        break;
    case EVENT_BEST_CHANNEL:
        if (data == nullptr) break;
        iface->best_freqs[0] = data->best_chan.freq_24;
        iface->best_freqs[1] = data->best_chan.freq_5;
        iface->best_freqs[2] = data->best_chan.freq_overall;
        supp_p2p_event(iface, event, data);
        break;
    case EVENT_AVOID_FREQUENCIES: {
        if (data == nullptr) break;
        freq_range_list list{const_cast<freq_range *>(data->avoid_freqs.range),
                             data->avoid_freqs.range != nullptr ? data->avoid_freqs.num : 0};
        char *text = freq_range_list_str(&list);
        wpa_msg_iface(iface, MSG_INFO, "CTRL-EVENT-AVOID-FREQ ranges=%s", text != nullptr ? text : "");
        free(text);
        supp_p2p_event(iface, event, data);
        break;
    }
    case EVENT_P2P_LO_STOP:
        if (data == nullptr) break;
        wpa_msg_iface(iface, MSG_INFO, "P2P-LISTEN-OFFLOAD-STOPPED P2P-LISTEN-OFFLOAD-STOP-REASON reason=%d",
                      data->p2p_lo_stop.reason_code);
        supp_p2p_event(iface, event, data);
        break;
    case EVENT_RX_PROBE_REQ: {
        // The AP's while one runs (its handlers include P2P's), else P2P's, which has no
        // frequency for it.
        if (data == nullptr || data->rx_probe_req.sa == nullptr) break;
        if (iface->ap_iface != nullptr) {
            supp_ap_event(iface, event, data);
            break;
        }
        const auto &p = data->rx_probe_req;
        supp_p2p_handle_probe_request(iface, p.sa, p.da, p.bssid, p.ie, p.ie_len, 0, p.ssi_signal);
        break;
    }
    case EVENT_INTERFACE_UNAVAILABLE:
        supp_p2p_event(iface, event, data);
        break;
    case EVENT_EAPOL_RX:
        if (data)
            supplicant_rx_eapol(iface, data->eapol_rx.src, data->eapol_rx.data, data->eapol_rx.data_len);
        break;
    case EVENT_SIGNAL_CHANGE: {
        if (data == nullptr) break;
        auto &sc = data->signal_change;
        wpa_msg_iface(iface, MSG_INFO, "CTRL-EVENT-SIGNAL-CHANGE above=%d signal=%d noise=%d txrate=%d",
                      sc.above_threshold, sc.current_signal, sc.current_noise, sc.current_txrate);
        if (sc.current_signal < 0 && iface->current_bss) iface->current_bss->level = sc.current_signal;
        bgscan_notify_signal_change(iface, sc.above_threshold, sc.current_signal, sc.current_noise,
                                    sc.current_txrate);
        break;
    }
    case EVENT_INTERFACE_ENABLED:
        if (iface->wpa_state == WPA_INTERFACE_DISABLED) supplicant_event_interface_enabled(iface);
        break;
    case EVENT_INTERFACE_DISABLED:
        supplicant_event_interface_disabled(iface);
        break;
    case EVENT_CHANNEL_LIST_CHANGED: {
        if (data == nullptr) break;
        const auto &c = data->channel_list_changed;
        wpa_msg_iface(iface->parent, MSG_INFO, "CTRL-EVENT-REGDOM-CHANGE init=%s type=%s%s%s",
                      regdom_initiator(c.initiator), regdom_type(c.type), c.alpha2[0] ? " alpha2=" : "",
                      c.alpha2[0] ? c.alpha2 : "");
        supplicant_channel_list_changed(iface);
        break;
    }
    case EVENT_DRIVER_GTK_REKEY:
        if (data && data->driver_gtk_rekey.bssid && data->driver_gtk_rekey.replay_ctr &&
            memcmp(data->driver_gtk_rekey.bssid, iface->bssid, 6) == 0)
            wpa_sm_update_replay_counter(iface->wpa, data->driver_gtk_rekey.replay_ctr);
        break;
    case EVENT_SCHED_SCAN_STOPPED:
        supplicant_sched_scan_stopped(iface);
        break;
    case EVENT_CH_SWITCH: {
        if (data != nullptr && iface->ap_iface != nullptr) supp_ap_event(iface, event, data);
        if (data == nullptr || iface->current_ssid == nullptr) break;
        const auto &c = data->ch_switch;
        wpa_msg_iface(
            iface, MSG_INFO,
            "CTRL-EVENT-CHANNEL-SWITCH freq=%d ht_enabled=%d ch_offset=%d ch_width=%s cf1=%d cf2=%d", c.freq,
            c.ht_enabled, c.ch_offset, chan_width_name(c.ch_width), c.cf1, c.cf2);
        iface->assoc_freq = c.freq;
        iface->current_ssid->frequency = c.freq;
        supp_p2p_refresh_channel_list(iface, SUPP_P2P_CHAN_UPDATE_CS);
        break;
    }
    case EVENT_SCAN_STARTED:
        supplicant_scan_started_event(iface);
        break;
    case EVENT_UNPROT_DEAUTH:
    case EVENT_UNPROT_DISASSOC:
    case EVENT_IBSS_PEER_LOST:
    case EVENT_NEW_PEER_CANDIDATE:
    case EVENT_ACS_CHANNEL_SELECTED:
        break;
    default:
        wpa_msg_iface(iface, MSG_INFO, "Unknown event %d", static_cast<int>(event));
        break;
    }
}

void supplicant_event_global(void *ctx, wpa_event_type event, union wpa_event_data *data) {
    if (observer) observer(ctx, event, data);
    // Only interface news is handled here: it goes to the interface of that name.
    if (event != EVENT_INTERFACE_STATUS || data == nullptr || event_global == nullptr) return;
    char name[sizeof(data->interface_status.ifname) + 1] = {};
    memcpy(name, data->interface_status.ifname, sizeof(data->interface_status.ifname));
    for (wpa_iface *w = event_global->ifaces; w; w = w->next)
        if (strcmp(w->ifname, name) == 0) {
            supplicant_event(w, event, data);
            return;
        }
}

void supplicant_event_set_global(wpa_global *global) {
    event_global = global;
}

void supplicant_event_set_observer(supplicant_event_observer obs) {
    observer = obs;
}
