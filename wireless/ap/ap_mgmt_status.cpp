// What comes back for the frames the access point sent (transmit status of management and
// EAPOL frames, answered client polls), and data frames from stations that are not
// associated.
#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_events.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_mgmt.h"
#include "wireless/ap/ap_mgmt_internal.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/core/wpa_msg.h"

namespace {

// The frame's first address at offset 4 is the station the response went to. Algorithm,
// transaction and status need 30 bytes.
void auth_status(ap_bss *bss, const uint8_t *buf, size_t len, int ack) {
    ap_station *sta = ap_station_find(bss, buf + 4);
    if (sta == nullptr || len < 30) return;
    const uint16_t alg = ap_le16(buf + 24), trans = ap_le16(buf + 26), status = ap_le16(buf + 28);
    if (!ack) {
        apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_NOTICE,
                "did not acknowledge authentication response");
    } else if (status == 0 && ((alg == 0 && trans == 2) || (alg == 1 && trans == 4))) {
        apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_INFO, "authenticated");
        sta->flags |= AP_STA_AUTH;
        if (sta->added_unassoc) apd_set_sta_flags(bss, sta);
    }
    // A failure status removes a station added unassociated, whether or not the frame was
    // acknowledged.
    if (status != 0 && sta->added_unassoc) {
        apd_drv_sta_remove(bss, sta->addr);
        sta->added_unassoc = 0;
    }
}

void assoc_status(ap_bss *bss, const uint8_t *buf, size_t len, int reassoc, int ack) {
    ap_station *sta = ap_station_find(bss, buf + 4);
    if (sta == nullptr) return;
    // A response too short to hold the status drops the driver entry without touching the
    // station's flags.
    if (len < 30) {
        apd_drv_sta_remove(bss, sta->addr);
        return;
    }
    const uint16_t status = ap_le16(buf + 26);
    if (!ack) {
        apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG,
                "did not acknowledge association response");
        sta->flags &= ~AP_STA_ASSOC_REQ_OK;
        // An unacknowledged success response means the driver entry added for it is dropped; the
        // station must ask again.
        if (status == 0) apd_drv_sta_remove(bss, sta->addr);
        return;
    }
    if (status != 0) return;

    apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_INFO, "associated (aid %d)", sta->aid);
    // `was_assoc` tells the callback whether the station was already associated before this
    // response.
    const bool was_assoc = sta->flags & AP_STA_ASSOC;
    sta->flags |= AP_STA_ASSOC;
    const ap_bss_config *c = bss->conf;
    // With no WPA, 802.1X or OSEN, or with FT (algorithm 2), the port is authorized here;
    // otherwise the key handshake does it later.
    if ((!c->wpa && !c->ieee802_1x && !c->osen) || sta->auth_alg == 2) ap_station_set_authorized(bss, sta, 1);
    if (reassoc)
        mlme_reassociate(bss, sta);
    else
        mlme_associate(bss, sta);
    apd_set_sta_flags(bss, sta);
    ap_wpa_auth_sta_event(bss, sta, sta->auth_alg == 2 ? AP_WPA_ASSOC_FT : AP_WPA_ASSOC);
    if (bss->new_assoc_sta_cb)
        bss->new_assoc_sta_cb(bss, sta, was_assoc);
    else
        ap_new_assoc_station(bss, sta, was_assoc);
    // The station may be gone (countermeasures deauthenticate it at once).
    sta = ap_station_find(bss, buf + 4);
    if (sta != nullptr) ap_8021x_set_port_enabled(bss, sta, 1);
}

} // namespace

// Frames shorter than a management header are ignored. Subtypes other than authentication,
// (re)association responses, disassociation and deauthentication have no effect.
void ap_handle_tx_status(ap_bss *bss, const uint8_t *buf, size_t len, uint16_t stype, int ack) {
    if (buf == nullptr || len < 24) return;
    switch (stype) {
    case AP_STYPE_AUTH:
        auth_status(bss, buf, len, ack);
        break;
    case AP_STYPE_ASSOC_RESP:
    case AP_STYPE_REASSOC_RESP:
        assoc_status(bss, buf, len, stype == AP_STYPE_REASSOC_RESP, ack);
        break;
    case AP_STYPE_DISASSOC:
    case AP_STYPE_DEAUTH: {
        // A group-addressed destination names no single station, so no callback runs.
        if (buf[4] & 1) break;
        ap_station *sta = ap_station_find(bss, buf + 4);
        if (sta == nullptr) break;
        // The disassociation or deauthentication callback runs only when the station waits for it,
        // as shown by its pending flag.
        if (stype == AP_STYPE_DISASSOC && (sta->flags & AP_STA_PENDING_DISASSOC_CB))
            ap_station_disassoc_cb(bss, sta);
        else if (stype == AP_STYPE_DEAUTH && (sta->flags & AP_STA_PENDING_DEAUTH_CB))
            ap_station_deauth_cb(bss, sta);
        break;
    }
    default:
        break;
    }
}

void ap_handle_eapol_tx_status(ap_interface *iface, const uint8_t *dst, const uint8_t *data, size_t len,
                               int ack) {
    if (dst == nullptr) return;
    // The first BSS of the interface that knows the address takes the status; later BSSes are not
    // searched.
    for (size_t i = 0; i < iface->num_bss; i++) {
        ap_bss *bss = iface->bss[i];
        ap_station *sta = ap_station_find(bss, dst);
        if (sta == nullptr) continue;
        // An acknowledged frame to an associated station ends its pending poll. The 802.1X
        // authenticator gets the status even when the station is not associated.
        if ((sta->flags & AP_STA_ASSOC) && ack) sta->flags &= ~AP_STA_PENDING_POLL;
        ap_8021x_eapol_tx_status(bss, sta, data, len, ack);
        return;
    }
}

void ap_handle_data_tx_status(ap_interface *iface, const uint8_t *dst, const uint8_t *data, size_t len,
                              int ack) {
    if (dst == nullptr) return;
    for (size_t i = 0; i < iface->num_bss; i++) {
        ap_bss *bss = iface->bss[i];
        ap_station *sta = ap_station_find(bss, dst);
        if (sta == nullptr) continue;
        // Unlike the EAPOL status, a station that is not associated ends the search without
        // reaching the 802.1X authenticator.
        if (!(sta->flags & AP_STA_ASSOC)) return;
        if (ack) sta->flags &= ~AP_STA_PENDING_POLL;
        ap_8021x_tx_status(bss, sta, data, len, ack);
        return;
    }
}

void ap_handle_client_poll_ok(ap_interface *iface, const uint8_t *addr) {
    if (addr == nullptr) return;
    for (size_t i = 0; i < iface->num_bss; i++) {
        ap_bss *bss = iface->bss[i];
        ap_station *sta = ap_station_find(bss, addr);
        if (sta == nullptr) continue;
        // The poll result is reported on the message interface before the pending flag is cleared.
        wpa_msg_iface(bss->msg_ctx, MSG_INFO, "AP-STA-POLL-OK " AP_MAC_FMT, AP_MAC_ARG(addr));
        sta->flags &= ~AP_STA_PENDING_POLL;
        return;
    }
}

void ap_rx_from_unknown(ap_bss *bss, const uint8_t *src, int wds) {
    if (src == nullptr) return;
    ap_station *sta = ap_station_find(bss, src);
    // 4-address frames would make an associated station a WDS station; this system
    // allows no WDS stations, so such a station is left as it is.
    (void)wds;
    // A group-addressed source is ignored.
    if (src[0] & 1) return;
    // A station whose association request was accepted is left alone while its association
    // completes.
    if (sta != nullptr && (sta->flags & AP_STA_ASSOC_REQ_OK)) return;
    // An authenticated station is only disassociated; an unknown or unauthenticated one is
    // deauthenticated, both with the class 3 reason.
    if (sta != nullptr && (sta->flags & AP_STA_AUTH))
        apd_drv_sta_disassoc(bss, src, AP_REASON_CLASS3_FRAME_FROM_NONASSOC_STA);
    else
        apd_drv_sta_deauth(bss, src, AP_REASON_CLASS3_FRAME_FROM_NONASSOC_STA);
}
