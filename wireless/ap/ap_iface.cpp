// Bring-up and tear-down of an AP interface and its BSSes, and the lookups over the
// station table that the other AP modules share.
#include "wireless/ap/ap_iface.h"

#include "wireless/ap/ap_beacon.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_hw_features.h"
#include "wireless/ap/ap_neighbor.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/ap/ap_wmm_aplist.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/eloop.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The destination of the single deauthentication frame that ap_bss_flush_stations sends to every
// station at once.
const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

void disabled_event(ap_bss *bss) {
    wpa_msg_iface(bss->msg_ctx, MSG_INFO, "AP-DISABLED ");
}

// Used on the failure paths of set-up and completion. The event goes out through the first BSS's
// message context.
void setup_failed(ap_interface *iface) {
    iface->state = AP_IFACE_DISABLED;
    if (iface->num_bss > 0) disabled_event(iface->bss[0]);
}

// Privacy off and the four broadcast keys cleared (unless the driver tears the AP down
// and takes its keys with it).
void clear_keys(ap_bss *bss) {
    // The flag is set by ap_iface_disable when the owner's driver supports AP teardown. It is
    // cleared again in ap_iface_setup.
    if (bss->iface->flags & AP_IFACE_DRIVER_TEARDOWN) return;
    apd_drv_set_privacy(bss, 0);
    for (int i = 0; i < 4; i++)
        apd_drv_set_key(bss, bss->conf->iface, WPA_ALG_NONE, nullptr, i, 0, nullptr, 0, nullptr, 0);
}

// Stations are freed and flushed from the driver with reason 3 before the keys are cleared.
void bss_teardown(ap_bss *bss) {
    ap_station_free_all(bss);
    ap_bss_flush_stations(bss, 3); // deauthenticated: leaving
    clear_keys(bss);
}

// Releases what a BSS holds; the record itself stays.
void bss_release(ap_bss *bss) {
    free(bss->probereq_cb);
    bss->probereq_cb = nullptr;
    bss->num_probereq_cb = 0;
    wpa_buf_free(bss->p2p_beacon_ie);
    bss->p2p_beacon_ie = nullptr;
    wpa_buf_free(bss->p2p_probe_resp_ie);
    bss->p2p_probe_resp_ie = nullptr;
    apd_michael_mic_deinit(bss);
    ap_bss_load_stop(bss);
    // bss_setup sets started before its first init step, so a BSS whose set-up failed partway
    // still reaches every deinit call here.
    if (bss->started) {
        bss->started = 0;
        ap_wpa_auth_deinit(bss);
        ap_ieee802_1x_deinit(bss);
        ap_acl_deinit(bss);
        ap_wps_deinit(bss);
    }
    if (bss->interface_added) {
        // The flag and the driver context are cleared only when the driver removed the interface,
        // so a failed removal is retried on a later release.
        if (apd_drv_if_remove(bss, WPA_IF_AP_BSS, bss->conf->iface) == 0) {
            bss->interface_added = 0;
            bss->drv_priv = nullptr;
        }
    }
    wpa_buf_free(bss->time_adv);
    bss->time_adv = nullptr;
    ap_rrm_clear(bss);
}

// Whether another BSS of the interface owns the address or is configured with it (the
// BSS asking holds the candidate in its own address, so it is not compared).
bool addr_in_use(ap_interface *iface, const ap_bss *self, const uint8_t *addr) {
    // This relies on iface->conf->bss listing at least num_bss entries in the same order as
    // iface->bss.
    for (size_t i = 0; i < iface->num_bss; i++) {
        if (iface->bss[i] == self) continue;
        if (memcmp(iface->bss[i]->own_addr, addr, 6) == 0 || memcmp(iface->conf->bss[i]->bssid, addr, 6) == 0)
            return true;
    }
    return false;
}

// Increments the address as a 48-bit big-endian number with carry. For example, 02:00:00:00:00:ff
// becomes 02:00:00:00:01:00.
void addr_inc(uint8_t *a) {
    for (int i = 5; i >= 0; i--)
        if (++a[i] != 0) break;
}

// The frequency of a channel: from the selected mode's channel table, else from the band.
int channel_freq(ap_interface *iface, int mode, int channel) {
    if (iface->current_mode != nullptr) {
        const int f = hw_get_freq(iface->current_mode, channel);
        if (f > 0) return f;
    }
    // Band fallbacks give channel 36 in 802.11a 5180 MHz, channel 2 in 802.11ad 60480 MHz, channel
    // 6 in 2.4 GHz 2437 MHz, and channel 14 2484 MHz.
    if (mode == HW_MODE_IEEE80211A) return 5000 + 5 * channel;
    if (mode == HW_MODE_IEEE80211AD) return 56160 + 2160 * channel;
    return channel == 14 ? 2484 : 2407 + 5 * channel;
}

bool is_zero_addr(const uint8_t *a) {
    static const uint8_t zero[6] = {};
    return memcmp(a, zero, 6) == 0;
}

// The first BSS uses the driver's main interface. Every later BSS gets its own address and its own
// driver interface.
int bss_setup(ap_bss *bss, int first) {
    ap_bss_config *conf = bss->conf;
    ap_interface *iface = bss->iface;
    if (bss->started) return -1;
    bss->started = 1;

    if (!first) {
        // A configured BSSID is taken as given, unless it repeats the first BSS's address.
        if (!is_zero_addr(conf->bssid)) {
            if (memcmp(conf->bssid, iface->bss[0]->own_addr, 6) == 0) return -1;
            memcpy(bss->own_addr, conf->bssid, 6);
        } else {
            // own_addr arrives holding the previous BSS's address. It is stepped up until no other
            // BSS owns or is configured with it. Reaching the first BSS's address also ends the
            // loop, so a full wrap cannot spin forever.
            do {
                addr_inc(bss->own_addr);
            } while (addr_in_use(iface, bss, bss->own_addr) &&
                     memcmp(bss->own_addr, iface->bss[0]->own_addr, 6) != 0);
        }
        // The flag is raised before the add and cleared on failure, so bss_release only removes an
        // interface the driver created.
        bss->interface_added = 1;
        uint8_t if_addr[6] = {};
        if (apd_drv_if_add(iface->bss[0], WPA_IF_AP_BSS, conf->iface, bss->own_addr, bss, &bss->drv_priv,
                           nullptr, if_addr, conf->bridge[0] ? conf->bridge : nullptr, 0) < 0) {
            bss->interface_added = 0;
            return -1;
        }
        // When no address was chosen, the driver's own address for the new interface is used.
        if (is_zero_addr(bss->own_addr)) memcpy(bss->own_addr, if_addr, 6);
    }

    // A negative value means WMM is unset, and it then follows the 802.11n setting.
    if (conf->wmm_enabled < 0) conf->wmm_enabled = iface->conf->ieee80211n;

    ap_bss_flush_stations(bss, 2); // previous authentication no longer valid
    apd_drv_set_privacy(bss, 0);
    for (int i = 0; i < 4; i++)
        apd_drv_set_key(bss, conf->iface, WPA_ALG_NONE, nullptr, i, 0, nullptr, 0, nullptr, 0);
    // Privacy is turned on only after every configured WEP key is loaded. The key at the
    // configured index becomes the default. Any key failure stops set-up.
    if (conf->ssid.wep.keys_set) {
        for (int i = 0; i < 4; i++) {
            if (conf->ssid.wep.key[i] == nullptr) continue;
            if (apd_drv_set_key(bss, conf->iface, WPA_ALG_WEP, nullptr, i, i == conf->ssid.wep.idx, nullptr,
                                0, conf->ssid.wep.key[i], conf->ssid.wep.len[i]) < 0)
                return -1;
        }
        apd_drv_set_privacy(bss, 1);
    }

    // The SSID is one byte larger than its 32-byte maximum, and a longer driver reply is clamped
    // to 32.
    uint8_t ssid[33] = {};
    int ssid_len = apd_drv_get_ssid(bss, ssid, sizeof(ssid));
    if (ssid_len < 0) return -1;
    if (ssid_len > 32) ssid_len = 32;
    bool set_ssid = false;
    // A configured SSID is pushed to the driver only when it differs. Without one, the
    // configuration adopts the driver's SSID.
    if (conf->ssid.ssid_set) {
        set_ssid = static_cast<size_t>(ssid_len) != conf->ssid.ssid_len ||
                   memcmp(ssid, conf->ssid.ssid, conf->ssid.ssid_len) != 0;
    } else {
        conf->ssid.ssid_len = static_cast<size_t>(ssid_len);
        memcpy(conf->ssid.ssid, ssid, static_cast<size_t>(ssid_len));
    }

    // The PSK is derived only once the SSID is settled.
    if (ap_config_derive_psk(conf) < 0) return -1;
    if (set_ssid && apd_drv_set_ssid(bss, conf->ssid.ssid, conf->ssid.ssid_len) < 0) return -1;

    // Each failure returns with started still set, so the caller's teardown and release run every
    // deinit step.
    if (ap_acl_init(bss) < 0) return -1;
    if (ap_wps_init(bss) < 0) return -1;
    if (ap_ieee802_1x_init(bss) < 0) return -1;
    if ((conf->wpa || conf->osen) && ap_wpa_auth_init(bss) < 0) return -1;

    if (conf->bss_load_update_period && ap_bss_load_start(bss) < 0) return -1;
    if (ap_beacon_update(bss) < 0) return -1;
    if (ap_wpa_auth_init_keys(bss) < 0) return -1;
    // The operational state is raised last, after the beacon and keys are in place.
    if (bss->driver && bss->driver->set_operstate && bss->drv_priv)
        bss->driver->set_operstate(bss->drv_priv, 1);
    return 0;
}

void setup_continue(void *eloop_data, void *) {
    auto *iface = static_cast<ap_interface *>(eloop_data);
    // When the radio's modes cannot be read, the configured channel goes on unchecked and
    // completion still runs.
    iface->flags &= ~AP_IFACE_WAIT_CHANNEL_LIST;
    // Without the radio's modes the AP goes on with the configured channel unchecked.
    if (ap_get_hw_features(iface) == 0) {
        int ret = ap_select_hw_mode(iface);
        if (ret < 0) {
            setup_failed(iface);
            return;
        }
        if (ret == 1) return; // completion comes from the channel selection
        ret = ap_check_ht_capab(iface);
        if (ret < 0) {
            setup_failed(iface);
            return;
        }
        if (ret == 1) return;
    }
    ap_iface_setup_complete(iface, 0);
}

} // namespace

// ---- Lookups -------------------------------------------------------------------------

ap_station *ap_station_find(ap_bss *bss, const uint8_t *addr) {
    // Stations are bucketed by the last byte of their address and chained through hnext.
    for (ap_station *s = bss->sta_hash[addr[5]]; s != nullptr; s = s->hnext)
        if (memcmp(s->addr, addr, 6) == 0) return s;
    return nullptr;
}

// Only stations that sent a P2P element are compared.
ap_station *ap_station_find_by_p2p_dev_addr(ap_bss *bss, const uint8_t *addr) {
    for (ap_station *s = bss->sta_list; s != nullptr; s = s->next)
        if (s->p2p_ie != nullptr && memcmp(s->p2p_dev_addr, addr, 6) == 0) return s;
    return nullptr;
}

int ap_for_each_station(ap_bss *bss, int (*fn)(ap_bss *bss, ap_station *sta, void *ctx), void *ctx) {
    // The next station is saved before the call, so fn may free the current one. The walk stops at
    // the first nonzero return.
    for (ap_station *s = bss->sta_list; s != nullptr;) {
        ap_station *next = s->next;
        if (fn(bss, s, ctx)) return 1;
        s = next;
    }
    return 0;
}

int ap_register_probe_handler(ap_bss *bss, ap_probe_handler cb, void *ctx) {
    // The cap keeps the byte size of the grown array within INT_MAX. On a realloc failure the old
    // array and count stay as they were.
    if (bss->num_probereq_cb >= static_cast<size_t>(INT_MAX) / sizeof(ap_probe_entry)) return -1;
    auto *n = static_cast<ap_probe_entry *>(
        realloc(bss->probereq_cb, (bss->num_probereq_cb + 1) * sizeof(ap_probe_entry)));
    if (n == nullptr) return -1;
    bss->probereq_cb = n;
    n[bss->num_probereq_cb].cb = cb;
    n[bss->num_probereq_cb].ctx = ctx;
    bss->num_probereq_cb++;
    return 0;
}

void ap_iface_set_state(ap_interface *iface, int state) {
    iface->state = state;
}

int apd_any_bss_switching_channel(ap_interface *iface) {
    for (size_t i = 0; i < iface->num_bss; i++)
        if (iface->bss[i]->csa_in_progress) return 1;
    return 0;
}

// ---- Life cycle ----------------------------------------------------------------------

ap_interface *ap_iface_alloc(wpa_iface *owner) {
    // calloc leaves every other field zero.
    auto *iface = static_cast<ap_interface *>(calloc(1, sizeof(ap_interface)));
    if (iface) iface->owner = owner;
    return iface;
}

ap_bss *ap_bss_alloc(ap_interface *iface, ap_config *conf, ap_bss_config *bss_conf) {
    auto *bss = static_cast<ap_bss *>(calloc(1, sizeof(ap_bss)));
    if (bss == nullptr) return nullptr;
    bss->iface = iface;
    bss->iconf = conf;
    bss->conf = bss_conf;
    // -1 marks that no control socket is open.
    bss->ctrl_sock = -1;
    return bss;
}

int ap_iface_setup(ap_interface *iface) {
    if (iface->num_bss == 0) return -1;
    ap_bss *first = iface->bss[0];
    // This clears the flag left by ap_iface_disable, so flushes and key clearing reach the driver
    // again.
    iface->flags &= ~AP_IFACE_DRIVER_TEARDOWN;
    // The radio name is fetched only once and truncated to 15 characters.
    if (iface->phy[0] == '\0' && first->driver && first->driver->get_radio_name && first->drv_priv) {
        const char *name = first->driver->get_radio_name(first->drv_priv);
        if (name) snprintf(iface->phy, sizeof(iface->phy), "%.15s", name);
    }
    // Later BSSes share the first BSS's driver and context until bss_setup gives them their own
    // interface.
    for (size_t i = 1; i < iface->num_bss; i++) {
        iface->bss[i]->driver = first->driver;
        iface->bss[i]->drv_priv = first->drv_priv;
    }
    // With a single BSS there is no address layout to check; per-BSS control sockets do
    // not exist here.
    const char *country = iface->conf->country;
    if (country[0] && country[1]) {
        // The previous country is read before the new one is set, so a change can be detected. A
        // failed read leaves it empty, which counts as a change.
        char previous[3] = {};
        iface->state = AP_IFACE_COUNTRY_UPDATE;
        apd_drv_get_country(first, previous);
        const char code[3] = {country[0], country[1], '\0'};
        if (apd_drv_set_country(first, code) < 0) {
            setup_failed(iface);
            return -1;
        }
        if (previous[0] != country[0] || previous[1] != country[1]) {
            // The regulatory change reaches the channel list a moment later.
            iface->flags |= AP_IFACE_WAIT_CHANNEL_LIST;
            // Cancelling first keeps only one pending continuation. The return of 0 means started,
            // not finished.
            eloop_cancel_timeout(setup_continue, iface, nullptr);
            eloop_register_timeout(5, 0, setup_continue, iface, nullptr);
            return 0;
        }
    }
    // setup_continue returns nothing, so the outcome is read from the state that setup_failed
    // sets.
    setup_continue(iface, nullptr);
    return iface->state == AP_IFACE_DISABLED ? -1 : 0;
}

namespace {

// This runs at the end of completion, or directly when an offloading driver has already cleared
// the channel.
int enable(ap_interface *iface) {
    ap_bss *first = iface->bss[0];
    iface->state = AP_IFACE_ENABLED;
    wpa_msg_iface(first->msg_ctx, MSG_INFO, "AP-ENABLED ");
    if (first->setup_complete_cb) first->setup_complete_cb(first->setup_complete_cb_ctx);
    for (size_t j = 0; j < iface->num_bss; j++)
        ap_neighbour_set_own_report(iface->bss[j]);
    return 0;
}

} // namespace

int ap_iface_setup_complete(ap_interface *iface, int err) {
    if (err) {
        setup_failed(iface);
        return -1;
    }
    ap_config *conf = iface->conf;
    ap_bss *first = iface->bss[0];
    // A driver that runs the channel-availability check itself: the BSSes are set up while
    // it runs, and its end only enables them.
    const bool dfs_offload = (iface->drv_flags & WPA_DRIVER_FLAGS_DFS_OFFLOAD) != 0;
    bool wait_for_cac = false;
    // For the result of ap_dfs_check: below 0 fails. 1 with offload enables at once. 0 without
    // offload returns and waits for the check to end. 0 with offload sets everything up but leaves
    // enabling for later (wait_for_cac). 1 without offload proceeds normally.
    if (conf->channel) {
        iface->freq = channel_freq(iface, conf->hw_mode, conf->channel);
        const int dfs = ap_dfs_check(iface);
        if (dfs < 0) {
            setup_failed(iface);
            return -1;
        }
        if (dfs_offload && dfs == 1) return enable(iface);
        if (dfs == 0 && !dfs_offload) return 0; // completed when the channel-availability check ends
        wait_for_cac = dfs == 0;
        if (apd_drv_set_freq(first, conf->hw_mode, iface->freq, conf->channel, conf->ieee80211n,
                             conf->ieee80211ac, conf->secondary_channel, conf->vht_oper_chwidth,
                             conf->vht_oper_centr_freq_seg0_idx, conf->vht_oper_centr_freq_seg1_idx) < 0) {
            setup_failed(iface);
            return -1;
        }
    }
    // Rates are prepared only when a hardware mode was selected.
    if (iface->current_mode && ap_prepare_rates(iface, iface->current_mode) < 0) {
        setup_failed(iface);
        return -1;
    }
    // A negative threshold leaves the driver's value unchanged.
    if ((conf->rts_threshold >= 0 && apd_drv_set_rts(first, conf->rts_threshold) < 0) ||
        (conf->fragm_threshold >= 0 && apd_drv_set_frag(first, conf->fragm_threshold) < 0)) {
        setup_failed(iface);
        return -1;
    }
    for (size_t j = 0; j < iface->num_bss; j++) {
        ap_bss *bss = iface->bss[j];
        // Each BSS starts from the previous BSS's address, which bss_setup then steps up.
        if (j > 0) memcpy(bss->own_addr, iface->bss[j - 1]->own_addr, 6);
        if (bss_setup(bss, j == 0) < 0) {
            // Rolls back the failed BSS and all earlier ones, newest first. For j = 2, k runs 2,
            // 1, 0.
            for (size_t k = j + 1; k-- > 0;) {
                bss_teardown(iface->bss[k]);
                bss_release(iface->bss[k]);
            }
            setup_failed(iface);
            return -1;
        }
    }
    // Failures to set the four transmit queues are not checked.
    for (int q = 0; q < 4; q++) {
        const ap_tx_queue_params &p = conf->tx_queue[q];
        apd_drv_set_tx_queue_params(first, q, p.aifs, p.cwmin, p.cwmax, p.burst);
    }
    // The ACL goes to the driver only when it reports room for one. It sends the accept list under
    // deny-unless-accepted, else the deny list. At least one entry is allocated so an empty list
    // still gets a buffer. If the allocation fails, the driver ACL is skipped.
    if (iface->drv_max_acl_mac_addrs) {
        const ap_bss_config *bc = first->conf;
        const bool accept = bc->macaddr_acl == AP_DENY_UNLESS_ACCEPTED;
        const ap_mac_acl_entry *list = accept ? bc->accept_mac : bc->deny_mac;
        const int n = accept ? bc->num_accept_mac : bc->num_deny_mac;
        auto *addrs = static_cast<uint8_t(*)[6]>(calloc(static_cast<size_t>(n > 0 ? n : 1), 6));
        if (addrs) {
            for (int i = 0; i < n; i++)
                memcpy(addrs[i], list[i].addr, 6);
            apd_drv_set_acl(first, addrs, static_cast<unsigned int>(n), accept ? 1 : 0);
            free(addrs);
        }
    }
    // The driver commit follows all per-BSS configuration.
    if (apd_drv_commit(first) < 0) {
        setup_failed(iface);
        return -1;
    }
    for (size_t j = 0; j < iface->num_bss; j++)
        ap_wps_complete(iface->bss[j]);
    if (wait_for_cac) return 0;
    return enable(iface);
}

void ap_bss_flush_stations(ap_bss *bss, int reason) {
    // Without a driver context nothing is sent and no station is freed here.
    if (bss->drv_priv == nullptr) return;
    if (!(bss->iface->flags & AP_IFACE_DRIVER_TEARDOWN) && apd_drv_flush(bss) < 0)
        wpa_msg_iface(bss->msg_ctx, MSG_WARNING, "Could not connect to kernel driver");
    // The broadcast deauthentication goes out even during a driver teardown, when the flush itself
    // is skipped.
    apd_drv_sta_deauth(bss, broadcast, reason);
    ap_station_free_all(bss);
}

void ap_iface_deinit(ap_interface *iface) {
    if (iface == nullptr) return;
    iface->state = AP_IFACE_DISABLED;
    // The pending continuation is cancelled so it cannot run on an interface being taken down.
    eloop_cancel_timeout(setup_continue, iface, nullptr);
    iface->flags &= ~AP_IFACE_WAIT_CHANNEL_LIST;
    // Walks newest BSS first, so secondary interfaces go before the first.
    for (size_t j = iface->num_bss; j-- > 0;) {
        ap_bss *bss = iface->bss[j];
        bss_teardown(bss);
        disabled_event(bss);
        bss_release(bss);
    }
    ap_list_deinit(iface);
}

// Releases memory and the load and RRM state only, and calls no driver teardown itself.
void ap_iface_free(ap_interface *iface) {
    if (iface == nullptr) return;
    eloop_cancel_timeout(setup_continue, iface, nullptr);
    ap_free_hw_features(iface);
    ap_list_deinit(iface);
    free(iface->chan_surveys);
    apd_config_release(iface->conf);
    for (size_t j = 0; j < iface->num_bss; j++) {
        ap_bss_load_stop(iface->bss[j]);
        ap_rrm_clear(iface->bss[j]);
        free(iface->bss[j]);
    }
    free(iface->bss);
    free(iface);
}

namespace {

// Stations, BSS data and AP operation in the driver go; the driver context is forgotten
// (it belongs to the owner, which hands it out again on enable); state disabled.
void take_down(ap_interface *iface) {
    // Every BSS is released before deinit_ap, which still needs the first BSS's context.
    ap_bss *first = iface->bss[0];
    for (size_t j = 0; j < iface->num_bss; j++) {
        ap_bss *bss = iface->bss[j];
        ap_station_free_all(bss);
        ap_bss_flush_stations(bss, 3);
        bss_release(bss);
    }
    // No beacon may stay on a channel the AP has left (after radar above all).
    if (first->driver && first->driver->deinit_ap && first->drv_priv)
        first->driver->deinit_ap(first->drv_priv);
    // Clearing every context marks the interface as down. ap_iface_enable requires this, and
    // ap_iface_disable refuses to run again.
    for (size_t j = 0; j < iface->num_bss; j++)
        iface->bss[j]->drv_priv = nullptr;
    ap_free_hw_features(iface);
    iface->state = AP_IFACE_DISABLED;
}

} // namespace

int ap_iface_disable(ap_interface *iface) {
    // Only a running interface, one holding the first BSS's driver context, can be disabled.
    if (iface->num_bss == 0 || iface->bss[0]->drv_priv == nullptr) return -1;
    disabled_event(iface->bss[0]);
    if (iface->owner && (iface->owner->drv_flags & WPA_DRIVER_FLAGS_AP_TEARDOWN_SUPPORT))
        iface->flags |= AP_IFACE_DRIVER_TEARDOWN;
    take_down(iface);
    return 0;
}

int ap_iface_enable(ap_interface *iface) {
    // Only a disabled interface, one without the driver context, can be enabled.
    if (iface->num_bss == 0 || iface->bss[0]->drv_priv != nullptr) return -1;
    // Security settings are reapplied to each configured BSS before the whole configuration is
    // checked.
    for (size_t j = 0; j < iface->conf->num_bss; j++)
        ap_config_set_security(iface->conf->bss[j], 1);
    if (ap_config_check(iface->conf, 1) < 0) return -1;
    // The owner puts the radio back into AP operation on the (possibly new) channel and
    // hands the driver context back; the set-up then runs as at the first start, with a
    // channel availability check first when the channel needs one.
    if (iface->driver_restart_cb == nullptr || iface->driver_restart_cb(iface->driver_restart_cb_ctx) < 0)
        return -1;
    // The restart callback must have handed back the first BSS's driver context.
    if (iface->bss[0]->drv_priv == nullptr) return -1;
    if (ap_iface_setup(iface) < 0) {
        // "AP-DISABLED " went out with the failure; leave nothing running in the driver.
        take_down(iface);
        return -1;
    }
    return 0;
}
