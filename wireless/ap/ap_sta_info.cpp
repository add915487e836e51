// The station table of a BSS: records in a list and in 256 hash chains (the last byte of
// the address), the short life of records that do not associate, the authorised state and
// its events, and the disassociation and deauthentication marks with their completion
// timers.
#include "wireless/ap/ap_sta_info.h"

#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_beacon.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_ext_capab.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/eloop.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Event-loop trampoline: it restores the BSS and station from the timeout context and completes
// the deauthentication.
void deauth_cb_timeout(void *eloop_ctx, void *timeout_ctx) {
    ap_station_deauth_cb(static_cast<ap_bss *>(eloop_ctx), static_cast<ap_station *>(timeout_ctx));
}

void disassoc_cb_timeout(void *eloop_ctx, void *timeout_ctx) {
    ap_station_disassoc_cb(static_cast<ap_bss *>(eloop_ctx), static_cast<ap_station *>(timeout_ctx));
}

// The session time is over: an authenticated station is deauthenticated and freed.
void session_timer(void *eloop_ctx, void *timeout_ctx) {
    auto *bss = static_cast<ap_bss *>(eloop_ctx);
    auto *sta = static_cast<ap_station *>(timeout_ctx);
    // The flag is cleared first so it never claims an armed timer after this timer has fired, the
    // early return included.
    sta->session_timeout_armed = 0;
    // An unauthenticated record is freed here only when it is a GAS record. Any other record is
    // left to its remaining timers.
    if (!(sta->flags & AP_STA_AUTH)) {
        if (sta->flags & AP_STA_GAS) ap_station_free(bss, sta);
        return;
    }
    apd_drv_sta_deauth(bss, sta->addr, AP_REASON_PREV_AUTH_NOT_VALID);
    mlme_deauthenticate(bss, sta, AP_REASON_PREV_AUTH_NOT_VALID);
    apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_INFO, "deauthenticated due to session timeout");
    sta->acct_terminate_cause = 5;
    ap_station_free(bss, sta);
}

// Deauthenticates a station that is not associated (when it is authenticated) and frees
// its record.
void drop_unassociated(ap_bss *bss, ap_station *sta) {
    // Only an authenticated station gets a deauthentication in the driver and in MLME; every
    // record is freed.
    if (sta->flags & AP_STA_AUTH) {
        apd_drv_sta_deauth(bss, sta->addr, AP_REASON_PREV_AUTH_NOT_VALID);
        mlme_deauthenticate(bss, sta, AP_REASON_PREV_AUTH_NOT_VALID);
    }
    ap_station_free(bss, sta);
}

// The station authenticated but did not associate in time.
void unassoc_timer(void *eloop_ctx, void *timeout_ctx) {
    auto *bss = static_cast<ap_bss *>(eloop_ctx);
    auto *sta = static_cast<ap_station *>(timeout_ctx);
    // An association that happened before this timer fired keeps the record.
    if (sta->flags & AP_STA_ASSOC) return;
    apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_INFO, "deauthenticated: no association in time");
    drop_unassociated(bss, sta);
}

// The oldest record that is not associated (the list has the newest first), or null.
ap_station *oldest_unassociated(ap_bss *bss) {
    // ap_station_add pushes new records at the head of the list, so the last match in the walk is
    // the oldest. For example, with the list C, B, A all unassociated, the result is A.
    ap_station *oldest = nullptr;
    for (ap_station *s = bss->sta_list; s != nullptr; s = s->next)
        if (!(s->flags & AP_STA_ASSOC)) oldest = s;
    return oldest;
}

void unlink_station(ap_bss *bss, ap_station *sta) {
    // The hash chain is keyed on the last address byte, the same key ap_station_add uses.
    for (ap_station **p = &bss->sta_hash[sta->addr[5]]; *p; p = &(*p)->hnext) {
        if (*p == sta) {
            *p = sta->hnext;
            break;
        }
    }
    for (ap_station **p = &bss->sta_list; *p; p = &(*p)->next) {
        if (*p == sta) {
            *p = sta->next;
            break;
        }
    }
    // AID n owns bit (n-1)%32 of word (n-1)/32; AID 33, for example, is bit 0 of word 1. AID 0
    // owns no bit.
    if (sta->aid > 0 && sta->aid <= AP_AID_WORDS * 32)
        bss->sta_aid[(sta->aid - 1) / 32] &= ~(1u << ((sta->aid - 1) % 32));
    // The count drops whether or not a link was found, so the caller must pass a station that is
    // linked.
    bss->num_sta--;
}

// Lowers the interface's counts of stations lacking a capability; true when the beacons
// must be rebuilt.
bool uncount_capabilities(ap_bss *bss, ap_station *sta) {
    ap_interface *iface = bss->iface;
    const bool g = iface->current_mode && iface->current_mode->mode == HW_MODE_IEEE80211G;
    bool update = false;
    // A rebuild is needed when the non-ERP count reaches zero in any mode, or when the short-slot
    // or short-preamble count reaches zero in 11g mode. The HT counts change without a rebuild.
    if (sta->capab_counted & AP_STA_COUNTED_NONERP) {
        if (--iface->num_sta_non_erp == 0) update = true;
    }
    if (sta->capab_counted & AP_STA_COUNTED_NO_SHORT_SLOT) {
        if (--iface->num_sta_no_short_slot_time == 0 && g) update = true;
    }
    if (sta->capab_counted & AP_STA_COUNTED_NO_SHORT_PREAMBLE) {
        if (--iface->num_sta_no_short_preamble == 0 && g) update = true;
    }
    if (sta->capab_counted & AP_STA_COUNTED_HT_NO_GF) iface->num_sta_ht_no_gf--;
    if (sta->capab_counted & AP_STA_COUNTED_NO_HT) iface->num_sta_no_ht--;
    if (sta->capab_counted & AP_STA_COUNTED_HT_20MHZ) iface->num_sta_ht_20mhz--;
    // Clearing the bits makes a second call leave the counters alone.
    sta->capab_counted = 0;
    if (sta->non_p2p_counted) {
        sta->non_p2p_counted = 0;
        // When the last non-P2P station leaves, the stored absence schedule is given back to the
        // driver.
        if (--bss->num_sta_no_p2p == 0) ap_p2p_legacy_client_left(bss);
    }
    return update;
}

// A station that had an IPv4 address leaves no neighbour entry in the bridge behind.
void remove_neighbour(ap_bss *bss, const ap_station *sta) {
    // The address bytes are passed in the memory order of ipaddr.
    if (sta->ipaddr != 0) apd_drv_br_delete_ip_neigh(bss, 4, reinterpret_cast<const uint8_t *>(&sta->ipaddr));
}

} // namespace

ap_station *ap_station_add(ap_bss *bss, const uint8_t *addr) {
    // An existing record is returned unchanged, and its timers are not rearmed.
    if (ap_station *s = ap_station_find(bss, addr)) return s;
    if (bss->num_sta >= bss->conf->max_num_sta) {
        // A burst of authentications from new addresses must not lock stations out: the
        // oldest unassociated record makes room; associated stations are never dropped.
        ap_station *old = oldest_unassociated(bss);
        if (old == nullptr) return nullptr;
        apd_log(bss, old->addr, APD_MODULE_IEEE80211, APD_LEVEL_INFO,
                "deauthenticated: room needed for a new station");
        drop_unassociated(bss, old);
    }
    // calloc zeroes every field, so flags, AID, counters and pointers start cleared.
    auto *sta = static_cast<ap_station *>(calloc(1, sizeof(ap_station)));
    if (sta == nullptr) return nullptr;
    memcpy(sta->addr, addr, 6);
    // 0xffff marks that no sequence control has been seen yet. Disassociation and deauthentication
    // reset it to the same value.
    sta->last_seq_ctrl = 0xffff;
    sta->next = bss->sta_list;
    bss->sta_list = sta;
    sta->hnext = bss->sta_hash[addr[5]];
    bss->sta_hash[addr[5]] = sta;
    bss->num_sta++;
    // When the driver does not track inactivity itself, the station timer is armed with the
    // configured limit.
    if (!(bss->iface->drv_flags & WPA_DRIVER_FLAGS_INACTIVITY_TIMER))
        ap_station_rearm_timer(bss, sta, bss->conf->ap_max_inactivity);
    // An association cancels this timer through ap_station_cancel_unassoc_timer; otherwise it
    // fires after AP_MAX_UNASSOCIATED seconds.
    eloop_register_timeout(AP_MAX_UNASSOCIATED, 0, unassoc_timer, bss, sta);
    // A station lives in one BSS of the interface at a time.
    for (size_t i = 0; i < bss->iface->num_bss; i++) {
        ap_bss *other = bss->iface->bss[i];
        if (other == nullptr || other == bss) continue;
        // A record in another BSS is disconnected there, with a driver deauthentication and a
        // pending callback, rather than being freed at once.
        if (ap_station *o = ap_station_find(other, addr))
            ap_station_disconnect(other, o, addr, AP_REASON_PREV_AUTH_NOT_VALID);
    }
    return sta;
}

void ap_station_free(ap_bss *bss, ap_station *sta) {
    ap_interface *iface = bss->iface;
    // Authorisation is cleared first so that the disconnect event and callback fire while the
    // record is still whole.
    ap_station_set_authorized(bss, sta, 0);
    remove_neighbour(bss, sta);
    // The driver is left alone during interface teardown and for pre-authentication records.
    if (!(iface->flags & AP_IFACE_DRIVER_TEARDOWN) && !(sta->flags & AP_STA_PREAUTH))
        apd_drv_sta_remove(bss, sta->addr);
    unlink_station(bss, sta);
    ap_p2p_member_left(bss, sta);
    const bool update = uncount_capabilities(bss, sta);
    // Beacons are rebuilt only while the interface is enabled.
    if (update && iface->state == AP_IFACE_ENABLED) ap_set_beacons(iface);

    // Every timer keyed on this BSS and station is cancelled before the free, so none of them can
    // fire on freed memory.
    eloop_cancel_timeout(ap_station_timer, bss, sta);
    eloop_cancel_timeout(session_timer, bss, sta);
    eloop_cancel_timeout(unassoc_timer, bss, sta);
    ap_station_clear_callback_timers(bss, sta);
    ap_8021x_free_station(bss, sta);
    ap_wpa_auth_sta_deinit(bss, sta);
    free(sta->challenge);
    wpa_buf_free(sta->p2p_ie);
    wpa_buf_free(sta->wps_ie);
    ap_free_sta_supp_op_classes(sta);
    free(sta);
}

void ap_station_free_all(ap_bss *bss) {
    // The head is read again on each pass because ap_station_free unlinks it.
    while (ap_station *sta = bss->sta_list) {
        if (sta->flags & AP_STA_AUTH) mlme_deauthenticate(bss, sta, AP_REASON_UNSPECIFIED);
        ap_station_free(bss, sta);
    }
}

void ap_station_set_authorized(ap_bss *bss, ap_station *sta, int authorized) {
    // Nothing happens when the state is unchanged, so events fire only on transitions. The double
    // negation compares truth values: authorized = 2 counts the same as 1.
    if (!!(sta->flags & AP_STA_AUTHORIZED) == !!authorized) return;
    if (authorized)
        sta->flags |= AP_STA_AUTHORIZED;
    else
        sta->flags &= ~AP_STA_AUTHORIZED;

    char text[100];
    const uint8_t *a = sta->addr;
    // The address takes 17 characters, so n leaves room in the 100-byte buffer for the suffix.
    int n = snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    const uint8_t *dev = nullptr;
    // The P2P device address is added only for a station with a P2P element and a device address
    // that is not all zero.
    if (sta->p2p_ie != nullptr && !is_zero_ether_addr(sta->p2p_dev_addr)) dev = sta->p2p_dev_addr;
    if (dev != nullptr)
        snprintf(text + n, sizeof(text) - static_cast<size_t>(n),
                 " p2p_dev_addr=%02x:%02x:%02x:%02x:%02x:%02x", dev[0], dev[1], dev[2], dev[3], dev[4],
                 dev[5]);
    if (bss->sta_authorized_cb)
        bss->sta_authorized_cb(bss->sta_authorized_cb_ctx, sta->addr, authorized, dev);

    // The parent context gets a copy of the event only when it exists and is different from the
    // BSS's own context.
    const bool parent = bss->msg_ctx_parent != nullptr && bss->msg_ctx_parent != bss->msg_ctx;
    if (authorized) {
        char ip[32] = "";
        if (sta->ipaddr != 0) {
            // The octets are printed in memory order.
            const uint32_t v = sta->ipaddr; // network order in memory
            const auto *b = reinterpret_cast<const uint8_t *>(&v);
            snprintf(ip, sizeof(ip), " ip_addr=%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        }
        wpa_msg_iface(bss->msg_ctx, MSG_INFO, "AP-STA-CONNECTED %s%s", text, ip);
        if (parent) wpa_msg_iface_only(bss->msg_ctx_parent, MSG_INFO, "AP-STA-CONNECTED %s%s", text, ip);
    } else {
        wpa_msg_iface(bss->msg_ctx, MSG_INFO, "AP-STA-DISCONNECTED %s", text);
        if (parent) wpa_msg_iface_only(bss->msg_ctx_parent, MSG_INFO, "AP-STA-DISCONNECTED %s", text);
    }
}

int ap_station_callback_delay(const ap_bss *bss) {
    // A delay of 2 s gives the driver's TX status report a chance to run the completion first.
    // With 0 s, the completion runs on the next pass of the event loop.
    return (bss->iface->drv_flags & WPA_DRIVER_FLAGS_DEAUTH_TX_STATUS) ? 2 : 0;
}

void ap_station_disassociate(ap_bss *bss, ap_station *sta, uint16_t reason) {
    sta->last_seq_ctrl = 0xffff;
    // The station stays authenticated. The station timer's next step is deauthentication after 30
    // s, and any earlier pending completion is replaced, so only one is ever pending.
    sta->flags &= ~(AP_STA_ASSOC | AP_STA_ASSOC_REQ_OK);
    ap_station_set_authorized(bss, sta, 0);
    sta->timeout_next = AP_STA_DEAUTH;
    ap_station_rearm_timer(bss, sta, AP_MAX_INACTIVITY_AFTER_DISASSOC);
    ap_8021x_free_station(bss, sta);
    sta->disassoc_reason = reason;
    sta->flags |= AP_STA_PENDING_DISASSOC_CB;
    eloop_cancel_timeout(disassoc_cb_timeout, bss, sta);
    eloop_register_timeout(ap_station_callback_delay(bss), 0, disassoc_cb_timeout, bss, sta);
}

void ap_station_deauthenticate(ap_bss *bss, ap_station *sta, uint16_t reason) {
    sta->last_seq_ctrl = 0xffff;
    // Authentication is dropped as well, and the station timer's next step is to remove the record
    // after 5 s.
    sta->flags &= ~(AP_STA_AUTH | AP_STA_ASSOC | AP_STA_ASSOC_REQ_OK);
    ap_station_set_authorized(bss, sta, 0);
    sta->timeout_next = AP_STA_REMOVE;
    ap_station_rearm_timer(bss, sta, AP_MAX_INACTIVITY_AFTER_DEAUTH);
    ap_8021x_free_station(bss, sta);
    sta->deauth_reason = reason;
    sta->flags |= AP_STA_PENDING_DEAUTH_CB;
    eloop_cancel_timeout(deauth_cb_timeout, bss, sta);
    eloop_register_timeout(ap_station_callback_delay(bss), 0, deauth_cb_timeout, bss, sta);
}

void ap_station_disconnect(ap_bss *bss, ap_station *sta, const uint8_t *addr, uint16_t reason) {
    // A null station is looked up by address. The driver deauthentication is sent even when no
    // record exists; with both arguments null, nothing happens.
    if (sta == nullptr && addr != nullptr) sta = ap_station_find(bss, addr);
    if (addr != nullptr) apd_drv_sta_deauth(bss, addr, reason);
    if (sta == nullptr) return;
    ap_station_set_authorized(bss, sta, 0);
    ap_wpa_auth_sta_event(bss, sta, AP_WPA_DEAUTH);
    ap_8021x_set_port_enabled(bss, sta, 0);
    // Unlike ap_station_deauthenticate, this keeps AP_STA_ASSOC_REQ_OK and last_seq_ctrl, and it
    // also informs WPA and disables the 802.1X port.
    sta->flags &= ~(AP_STA_AUTH | AP_STA_ASSOC);
    ap_station_rearm_timer(bss, sta, AP_MAX_INACTIVITY_AFTER_DEAUTH);
    sta->timeout_next = AP_STA_REMOVE;
    sta->deauth_reason = reason;
    sta->flags |= AP_STA_PENDING_DEAUTH_CB;
    eloop_cancel_timeout(deauth_cb_timeout, bss, sta);
    eloop_register_timeout(ap_station_callback_delay(bss), 0, deauth_cb_timeout, bss, sta);
}

int ap_station_wps_cancel(ap_bss *bss, ap_station *sta) {
    // The result is 1 only when a WPS station was deauthenticated.
    if (sta == nullptr || !(sta->flags & AP_STA_WPS)) return 0;
    ap_station_deauthenticate(bss, sta, AP_REASON_PREV_AUTH_NOT_VALID);
    return 1;
}

void ap_station_remove_in_driver(ap_bss *bss, ap_station *sta) {
    ap_8021x_set_port_enabled(bss, sta, 0);
    remove_neighbour(bss, sta);
    // If the driver fails to remove an associated station, added_unassoc stays set; in every other
    // case it is cleared.
    if (apd_drv_sta_remove(bss, sta->addr) < 0 && (sta->flags & AP_STA_ASSOC)) return;
    sta->added_unassoc = 0;
}

void ap_station_disassoc_cb(ap_bss *bss, ap_station *sta) {
    // Cancelling the timer lets this run directly or from the timer, while the completion still
    // happens only once.
    eloop_cancel_timeout(disassoc_cb_timeout, bss, sta);
    sta->flags &= ~AP_STA_PENDING_DISASSOC_CB;
    ap_station_remove_in_driver(bss, sta);
    mlme_disassociate(bss, sta, sta->disassoc_reason);
}

void ap_station_deauth_cb(ap_bss *bss, ap_station *sta) {
    eloop_cancel_timeout(deauth_cb_timeout, bss, sta);
    sta->flags &= ~AP_STA_PENDING_DEAUTH_CB;
    ap_station_remove_in_driver(bss, sta);
    mlme_deauthenticate(bss, sta, sta->deauth_reason);
}

void ap_station_clear_callback_timers(ap_bss *bss, ap_station *sta) {
    eloop_cancel_timeout(deauth_cb_timeout, bss, sta);
    eloop_cancel_timeout(disassoc_cb_timeout, bss, sta);
    sta->flags &= ~(AP_STA_PENDING_DEAUTH_CB | AP_STA_PENDING_DISASSOC_CB);
}

void ap_station_cancel_unassoc_timer(ap_bss *bss, ap_station *sta) {
    eloop_cancel_timeout(unassoc_timer, bss, sta);
}

void ap_station_rearm_timer(ap_bss *bss, ap_station *sta, int seconds) {
    eloop_cancel_timeout(ap_station_timer, bss, sta);
    // A negative value is clamped to 0, so the timer fires on the next pass of the loop.
    eloop_register_timeout(seconds < 0 ? 0 : seconds, 0, ap_station_timer, bss, sta);
}

void ap_station_session_timeout(ap_bss *bss, ap_station *sta, uint32_t seconds) {
    apd_log(bss, sta->addr, APD_MODULE_IEEE80211, APD_LEVEL_DEBUG, "setting session timeout to %d seconds",
            static_cast<int>(seconds));
    eloop_cancel_timeout(session_timer, bss, sta);
    // Any earlier session timer for the station is replaced.
    eloop_register_timeout(seconds, 0, session_timer, bss, sta);
    sta->session_timeout_armed = 1;
}

void ap_station_no_session_timeout(ap_bss *bss, ap_station *sta) {
    eloop_cancel_timeout(session_timer, bss, sta);
    sta->session_timeout_armed = 0;
}

int ap_station_flags_text(uint32_t flags, char *buf, size_t size) {
    static const struct {
        uint32_t flag;
        const char *text;
    } texts[] = {
        {AP_STA_AUTH, "[AUTH]"},
        {AP_STA_ASSOC, "[ASSOC]"},
        {AP_STA_AUTHORIZED, "[AUTHORIZED]"},
        {AP_STA_PENDING_POLL, "[PENDING_POLL]"}, // closed like every other flag, so a reader can split them
        {AP_STA_SHORT_PREAMBLE, "[SHORT_PREAMBLE]"},
        {AP_STA_PREAUTH, "[PREAUTH]"},
        {AP_STA_WMM, "[WMM]"},
        {AP_STA_MFP, "[MFP]"},
        {AP_STA_WPS, "[WPS]"},
        {AP_STA_MAYBE_WPS, "[MAYBE_WPS]"},
        {AP_STA_WDS, "[WDS]"},
        {AP_STA_NONERP, "[NonERP]"},
        {AP_STA_WPS2, "[WPS2]"},
        {AP_STA_GAS, "[GAS]"},
        {AP_STA_VHT, "[VHT]"},
        {AP_STA_VENDOR_VHT, "[VENDOR_VHT]"},
        {AP_STA_WNM_SLEEP_MODE, "[WNM_SLEEP_MODE]"},
    };
    // A size of 0 returns -1 and leaves buf untouched.
    if (size == 0) return -1;
    buf[0] = '\0';
    size_t len = 0;
    for (const auto &t : texts) {
        if (!(flags & t.flag)) continue;
        const size_t n = strlen(t.text);
        // The check keeps room for the terminator. If the next text does not fit, the result is -1
        // and buf holds the texts so far, terminated. For example, with size 10, [AUTH] fits (len
        // 6), then [ASSOC] needs 7 >= 4 and the call fails.
        if (n >= size - len) return -1;
        memcpy(buf + len, t.text, n + 1);
        len += n;
    }
    return static_cast<int>(len);
}

int ap_station_bind_vlan(ap_bss *, ap_station *) {
    // The station is not changed.
    return 0;
}
