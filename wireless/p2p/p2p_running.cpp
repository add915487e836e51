// Running P2P groups beside the rest of the radio: cross connection of a group owner with
// a station link of another interface, frequency conflicts on a radio that runs one
// channel at a time, the group owner's move to a better channel by the configured policy,
// and the client of a persistent group whose PSK keeps failing.
#include "wireless/p2p/p2p_running.h"

#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_csa.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_supplicant.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/bss.h"
#include "wireless/core/connect.h"
#include "wireless/core/eloop.h"
#include "wireless/core/radio_work.h"
#include "wireless/core/scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_attr.h"
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_rx.h"
#include "wireless/p2p/p2p_supplicant.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// At most this many frequencies in use on the radio are read; further ones are not seen.
constexpr int MaxUsedFreqs = 16;
// Delay of a frequency policy check that had to wait.
constexpr unsigned int RecheckSeconds = 30;

// Null when P2P is not set up globally; p2p_off tests that before other helpers rely on it.
p2p_module *module_of(const wpa_iface *iface) {
    return static_cast<p2p_module *>(iface->global->p2p);
}

// Events go to the P2P device interface when the interface has one, else to the interface itself.
wpa_iface *p2pdev_of(wpa_iface *iface) {
    return iface->p2pdev ? iface->p2pdev : iface;
}

bool p2p_off(const wpa_iface *iface) {
    return module_of(iface) == nullptr || iface->conf->p2p_disabled;
}

// The interface runs a P2P group (as owner or client) from its current block.
bool runs_group(const wpa_iface *w) {
    return w->current_ssid != nullptr && w->current_ssid->p2p_group;
}

// A group still in formation counts as an owner as soon as its AP runs.
bool runs_go(const wpa_iface *w) {
    const wpa_network *s = w->current_ssid;
    return s != nullptr && w->ap_iface != nullptr &&
           (s->mode == SUPP_MODE_P2P_GO || s->mode == SUPP_MODE_P2P_GROUP_FORMATION);
}

// The station link of the interface with its BSS, when completed.
bool station_link_up(const wpa_iface *w) {
    const wpa_network *s = w->current_ssid;
    return w->wpa_state == WPA_COMPLETED && s != nullptr && s->mode == SUPP_MODE_INFRA && !s->p2p_group;
}

// Dereferences the group's run state, so callers only call it for interfaces that have one. The
// event names the group interface and the recorded uplink.
void cross_connect_event(wpa_iface *group, bool on) {
    supp_p2p_run *run = group->p2p_run;
    wpa_msg_global(p2pdev_of(group), MSG_INFO, "P2P-CROSS-CONNECT-%s %s %s", on ? "ENABLE" : "DISABLE",
                   group->ifname, run->cross_connect_uplink);
}

// ------------------------------------------------------------------ timers

void freq_conflict_remove(void *eloop_ctx, void *) {
    // Registered with zero delay, so the group is deleted from the event loop after the current
    // caller has returned.
    supp_p2p_group_delete(static_cast<wpa_iface *>(eloop_ctx), P2P_GROUP_REMOVAL_FREQ_CONFLICT);
}

void psk_failure_remove(void *eloop_ctx, void *) {
    supp_p2p_group_delete(static_cast<wpa_iface *>(eloop_ctx), P2P_GROUP_REMOVAL_PSK_FAILURE);
}

void policy_recheck(void *eloop_ctx, void *);
void move_go(void *eloop_ctx, void *);

// Cancelling first keeps a single pending re-check per interface and restarts the full wait.
void schedule_recheck(wpa_iface *iface) {
    eloop_cancel_timeout(policy_recheck, iface, nullptr);
    eloop_register_timeout(RecheckSeconds, 0, policy_recheck, iface, nullptr);
}

// Reads the radio's frequencies afresh when the timer fires; a negative count counts as none, and
// reason 0 means this interface is checked at once.
void policy_recheck(void *eloop_ctx, void *) {
    auto *iface = static_cast<wpa_iface *>(eloop_ctx);
    wpa_used_freq_data freqs[MaxUsedFreqs];
    int n = wpa_get_shared_radio_freqs_data(iface, freqs, MaxUsedFreqs);
    if (n < 0) n = 0;
    supp_p2p_check_go_freq_policy(iface, freqs, n, 0);
}

// The group's frequency list, refreshed from the frequencies the owner and its members
// share; without a group object, the frequency it runs on joins the list it has.
void refresh_go_freqs(wpa_iface *iface) {
    // With a group object the list is replaced by the common frequencies, keeping a zero in the
    // last slot as terminator; e.g. three common frequencies give {c0, c1, c2, 0, ...}. Otherwise,
    // or when that call fails, the operating frequency is appended if absent and there is room:
    // {2412, 0, ...} with own 2437 becomes {2412, 2437, 0, ...}.
    supp_p2p_go *st = iface->p2p_go;
    if (st == nullptr || iface->current_ssid == nullptr) return;
    int common[P2P_MAX_GROUP_FREQS];
    unsigned int num = P2P_MAX_GROUP_FREQS;
    if (st->group != nullptr && p2p_group_common_freqs(st->group, common, &num) == 0) {
        memset(st->go_freqs, 0, sizeof(st->go_freqs));
        for (unsigned int i = 0; i < num && i + 1 < P2P_MAX_GROUP_FREQS; i++)
            st->go_freqs[i] = common[i];
        return;
    }
    const int own = iface->current_ssid->frequency;
    bool listed = false;
    size_t n = 0;
    while (n < P2P_MAX_GROUP_FREQS && st->go_freqs[n]) {
        if (st->go_freqs[n] == own) listed = true;
        n++;
    }
    if (!listed && own > 0 && n + 1 < P2P_MAX_GROUP_FREQS) st->go_freqs[n] = own;
}

bool in_go_freqs(const wpa_iface *iface, int freq) {
    const supp_p2p_go *st = iface->p2p_go;
    if (st == nullptr) return false;
    // The first zero ends the list.
    for (int f : st->go_freqs) {
        if (f == 0) break;
        if (f == freq) return true;
    }
    return false;
}

// For running as owner: non-positive and globally disallowed frequencies are rejected before the
// module's owner check.
bool freq_usable_by_go(wpa_iface *iface, int freq) {
    if (freq <= 0 || supp_p2p_freq_disallowed(iface->global, static_cast<unsigned int>(freq))) return false;
    return p2p_supported_freq_go(module_of(iface), static_cast<unsigned int>(freq)) != 0;
}

// Same as freq_usable_by_go but with the module's general P2P support check, used for frequencies
// the owner might move to.
bool freq_usable_by_p2p(wpa_iface *iface, int freq) {
    if (freq <= 0 || supp_p2p_freq_disallowed(iface->global, static_cast<unsigned int>(freq))) return false;
    return p2p_supported_freq(module_of(iface), static_cast<unsigned int>(freq)) != 0;
}

// Every client of the AP announced extended channel switching at association.
int sta_without_ecsa(ap_bss *, ap_station *sta, void *) {
    return sta->ecsa_supported ? 0 : 1;
}

// A channel switch is offered only when the driver supports it on an AP, every station announced
// it, and the target lies in the AP's current hardware mode, so a switch across bands is refused.
bool clients_follow_csa(wpa_iface *iface, int freq) {
    ap_interface *ap = iface->ap_iface;
    if (!(iface->drv_flags & WPA_DRIVER_FLAGS_AP_CSA) || ap == nullptr || ap->num_bss == 0) return false;
    if (ap_for_each_station(ap->bss[0], sta_without_ecsa, nullptr) != 0) return false;
    uint8_t channel;
    return ap->current_mode != nullptr && ieee80211_freq_to_chan(freq, &channel) == ap->current_mode->mode;
}

// Zero when the owner has no group object.
unsigned int group_clients(wpa_iface *iface) {
    const supp_p2p_go *st = iface->p2p_go;
    return st != nullptr && st->group != nullptr ? p2p_group_member_count(st->group) : 0;
}

// A frequency in use on the radio the group owner would move to under the policy.
bool better_under_policy(wpa_iface *iface, int freq) {
    switch (iface->conf->p2p_go_freq_change_policy) {
    case 0:
        return true;
    case 1:
        return in_go_freqs(iface, freq);
    case 3:
        return in_go_freqs(iface, freq) && (group_clients(iface) == 0 || clients_follow_csa(iface, freq));
    default:
        return false;
    }
}

// Returns 0 when the chosen frequency is already the current one, -1 to make move_go re-form the
// group instead. The block's frequency is changed only to derive the channel configuration and is
// restored before returning, whatever the outcome.
int move_go_csa(wpa_iface *iface) {
    if (!(iface->drv_flags & WPA_DRIVER_FLAGS_AP_CSA)) return -1;
    wpa_network *ssid = iface->current_ssid;
    ap_interface *ap = iface->ap_iface;
    if (ssid == nullptr || ap == nullptr || ap->num_bss == 0 || ap->current_mode == nullptr) return -1;
    p2p_group_params params;
    if (supp_p2p_init_go_params(iface, &params, 0, 0, 0, 0, 0) < 0 || params.freq <= 0) return -1;
    if (params.freq == ssid->frequency) return 0;
    ap_config *conf = apd_config_new_default();
    if (conf == nullptr) return -1;
    const int old_freq = ssid->frequency;
    ssid->frequency = params.freq;
    int res = -1;
    // The switch stays within the current hardware mode; a VHT configuration is not switched here
    // and falls back to re-forming.
    if (supp_ap_set_channel_from_freq(iface, ssid, conf) == 0 && conf->hw_mode == ap->current_mode->mode) {
        csa_settings s{};
        s.cs_count = 7;
        s.block_tx = 0;
        s.freq_params.mode = conf->hw_mode;
        s.freq_params.freq = params.freq;
        s.freq_params.channel = conf->channel;
        s.freq_params.ht_enabled = conf->ieee80211n;
        s.freq_params.sec_channel_offset = conf->secondary_channel;
        // 40 MHz only with HT and a secondary channel, else 20 MHz.
        s.freq_params.bandwidth = conf->ieee80211n && conf->secondary_channel ? 40 : 20;
        res = conf->ieee80211ac ? -1 : supp_ap_start_channel_switch(iface, &s);
    }
    ssid->frequency = old_freq;
    apd_config_release(conf);
    return res;
}

// Stops the AP, then restarts the same block on a newly chosen frequency. A negative or unusable
// choice deletes the group; a choice of 0 passes unchecked. The restart goes through a scan
// request with the block marked for connecting without scanning.
void move_go_reform(wpa_iface *iface) {
    wpa_network *ssid = iface->current_ssid;
    if (ssid == nullptr) return;
    wpa_msg_iface(iface, MSG_INFO, "P2P-REMOVE-AND-REFORM-GROUP ");
    supp_ap_stop(iface);
    p2p_group_params params;
    const int freq = supp_p2p_init_go_params(iface, &params, 0, 0, 0, 0, 0) == 0 ? params.freq : -1;
    if (freq < 0 || (freq > 0 && !freq_usable_by_go(iface, freq))) {
        supp_p2p_group_delete(iface, P2P_GROUP_REMOVAL_GO_LEAVE_CHANNEL);
        return;
    }
    ssid->frequency = freq;
    iface->connect_without_scan = ssid;
    iface->reassociate = 1;
    iface->disconnected = 0;
    supplicant_req_scan(iface, 0, 0);
}

// Timer body; the interface may have stopped being an owner since it was scheduled, and nothing is
// done while a channel switch is already in progress.
void move_go(void *eloop_ctx, void *) {
    auto *iface = static_cast<wpa_iface *>(eloop_ctx);
    if (!runs_go(iface)) return;
    refresh_go_freqs(iface);
    if (iface->ap_iface->num_bss > 0 && iface->ap_iface->bss[0]->csa_in_progress) return;
    if (move_go_csa(iface) < 0) move_go_reform(iface);
}

// One group owner under the policy (steps after its frequency list was refreshed).
void check_one_go(wpa_iface *w, const wpa_used_freq_data *freqs, int num) {
    refresh_go_freqs(w);
    const int own = w->current_ssid->frequency;
    unsigned int own_flags = 0;
    bool better = false;
    for (int i = 0; i < num; i++) {
        if (freqs[i].freq == own) {
            own_flags = freqs[i].flags;
        } else if (freqs[i].flags != 0 && freq_usable_by_p2p(w, freqs[i].freq) &&
                   better_under_policy(w, freqs[i].freq)) {
            better = true;
        }
    }
    const bool valid = freq_usable_by_go(w, own);
    if (valid || better) {
        eloop_cancel_timeout(move_go, w, nullptr);
        const p2p_hooks &h = module_of(w)->cfg->hooks;
        // While the module reports a pending operation, the decision waits for a re-check.
        if (h.operation_pending != nullptr && h.operation_pending(module_of(w)->cfg->cb_ctx)) {
            schedule_recheck(w);
            return;
        }
        // Stays when its own frequency is usable and either nothing better exists or its own
        // frequency carries flags too.
        if (valid && (!better || own_flags != 0)) return;
    }
    if (w->ap_iface->num_bss > 0 && w->ap_iface->bss[0]->csa_in_progress) return;
    eloop_cancel_timeout(move_go, w, nullptr);
    const bool disallowed = supp_p2p_freq_disallowed(w->global, static_cast<unsigned int>(own)) != 0;
    if (!valid && !disallowed)
        eloop_register_timeout(5, 0, move_go, w, nullptr);
    else
        eloop_register_timeout(0, 0, move_go, w, nullptr);
}

} // namespace

// Allocates zeroed state only when make is set; null when allocation fails, or when make is false
// and none exists.
supp_p2p_run *supp_p2p_run_of(wpa_iface *iface, bool make) {
    if (iface->p2p_run == nullptr && make)
        iface->p2p_run = static_cast<supp_p2p_run *>(calloc(1, sizeof(supp_p2p_run)));
    return iface->p2p_run;
}

// After this the interface has no run state, so a later supp_p2p_run_of with make set allocates a
// fresh one.
void supp_p2p_run_teardown(wpa_iface *iface) {
    eloop_cancel_timeout(freq_conflict_remove, iface, nullptr);
    eloop_cancel_timeout(psk_failure_remove, iface, nullptr);
    eloop_cancel_timeout(policy_recheck, iface, nullptr);
    eloop_cancel_timeout(move_go, iface, nullptr);
    // Groups that named this interface as their uplink lose it.
    for (wpa_iface *w = iface->global->ifaces; w; w = w->next) {
        supp_p2p_run *run = w->p2p_run;
        // Interfaces without run state have no uplink recorded and are skipped.
        if (w == iface || run == nullptr || strcmp(run->cross_connect_uplink, iface->ifname) != 0) continue;
        if (run->cross_connect_in_use) cross_connect_event(w, false);
        run->cross_connect_in_use = 0;
        run->cross_connect_enabled = 0;
    }
    free(iface->p2p_run);
    iface->p2p_run = nullptr;
}

// ------------------------------------------------------------------ cross connection

int supp_p2p_set_cross_connect(wpa_iface *iface, int enabled) {
    if (p2p_off(iface)) return -1;
    wpa_global *global = iface->global;
    global->p2p_cross_connect = enabled != 0;
    p2p_set_cross_connect(module_of(iface), enabled != 0);
    if (enabled) return 0;
    for (wpa_iface *w = global->ifaces; w; w = w->next) {
        supp_p2p_run *run = w->p2p_run;
        if (run == nullptr || !run->cross_connect_in_use) continue;
        run->cross_connect_in_use = 0;
        cross_connect_event(w, false);
    }
    return 0;
}

// Only the first interface in the global list that is not this group and runs no group becomes the
// uplink; the loop returns after it. Its name is recorded even when it is not connected, so a
// later connection of that uplink can start the link. An uplink that runs an AP is recorded but
// not put in use.
void supp_p2p_enable_cross_connect(wpa_iface *group) {
    if (!group->global->p2p_cross_connect) return;
    for (wpa_iface *w = group->global->ifaces; w; w = w->next) {
        if (w == group || runs_group(w)) continue;
        // A P2P device interface of another parent carries no link of its own.
        if (w->p2p_mgmt && w != group->parent) continue;
        supp_p2p_run *run = supp_p2p_run_of(group, true);
        if (run == nullptr) return;
        run->cross_connect_enabled = 1;
        snprintf(run->cross_connect_uplink, sizeof(run->cross_connect_uplink), "%s", w->ifname);
        if (w->ap_iface != nullptr) return;
        const supp_p2p_run *up = w->p2p_run;
        // In use only with a completed station link whose AP did not forbid cross connection in
        // its P2P IE.
        if (station_link_up(w) && (up == nullptr || !up->cross_connect_disallowed)) {
            run->cross_connect_in_use = 1;
            cross_connect_event(group, true);
        }
        return;
    }
}

// Keeps the run state allocated but clears its cross connection, emitting the disable event first
// if it was in use.
void supp_p2p_cross_connect_group_removed(wpa_iface *group) {
    supp_p2p_run *run = group->p2p_run;
    if (run == nullptr) return;
    if (run->cross_connect_in_use) cross_connect_event(group, false);
    run->cross_connect_in_use = 0;
    run->cross_connect_enabled = 0;
    run->cross_connect_uplink[0] = '\0';
    eloop_cancel_timeout(freq_conflict_remove, group, nullptr);
    eloop_cancel_timeout(policy_recheck, group, nullptr);
    eloop_cancel_timeout(move_go, group, nullptr);
}

// Only groups naming this uplink and using it are affected; their enabled flag stays, so a
// reconnection can resume them.
void supp_p2p_disable_cross_connect_on_uplink(wpa_iface *uplink) {
    for (wpa_iface *w = uplink->global->ifaces; w; w = w->next) {
        supp_p2p_run *run = w->p2p_run;
        if (run == nullptr || !run->cross_connect_in_use ||
            strcmp(run->cross_connect_uplink, uplink->ifname) != 0)
            continue;
        cross_connect_event(w, false);
        run->cross_connect_in_use = 0;
    }
}

// An interface that runs an AP, has no current block, is not a station, or whose AP forbade cross
// connection ends every link through it. Otherwise every group owner naming it as uplink and not
// yet using it starts using it, but only while the global switch is on.
void supp_p2p_on_uplink_connected(wpa_iface *iface) {
    if (p2p_off(iface)) return;
    const supp_p2p_run *own = iface->p2p_run;
    const wpa_network *ssid = iface->current_ssid;
    if (iface->ap_iface != nullptr || ssid == nullptr || ssid->mode != SUPP_MODE_INFRA ||
        (own != nullptr && own->cross_connect_disallowed)) {
        supp_p2p_disable_cross_connect_on_uplink(iface);
        return;
    }
    supp_p2p_cancel_idle_timeout(iface);
    if (!iface->global->p2p_cross_connect) return;
    for (wpa_iface *w = iface->global->ifaces; w; w = w->next) {
        supp_p2p_run *run = w->p2p_run;
        if (w == iface || run == nullptr || run->cross_connect_in_use || w->ap_iface == nullptr ||
            strcmp(run->cross_connect_uplink, iface->ifname) != 0)
            continue;
        run->cross_connect_in_use = 1;
        cross_connect_event(w, true);
    }
}

void supp_p2p_on_uplink_disconnected(wpa_iface *iface) {
    if (p2p_off(iface)) return;
    supp_p2p_disable_cross_connect_on_uplink(iface);
    // Only a non-AP interface gets its idle timeout back.
    if (iface->ap_iface == nullptr) supp_p2p_rearm_idle_timeout(iface);
}

// The per-association flags are reset first, so an AP without a P2P IE leaves cross connection
// allowed and the group capability 0. The P2P IE is appended at *len, and *len grows only by a
// positive count.
void supp_p2p_assoc_elements(wpa_iface *iface, const wpa_bss *bss, const wpa_network *ssid, uint8_t *buf,
                             size_t *len, size_t size) {
    if (p2p_off(iface) || ssid == nullptr) return;
    supp_p2p_run *run = supp_p2p_run_of(iface, true);
    if (run == nullptr) return;
    run->cross_connect_disallowed = 0;
    run->ap_group_capab = 0;
    wpa_buf *bss_p2p = bss != nullptr ? wpa_bss_get_vendor_ie_multi(bss, P2P_IE_VENDOR_OUI_TYPE) : nullptr;
    if (*len <= size) {
        const int n = p2p_assoc_req_ie(module_of(iface), bss != nullptr ? bss->bssid : nullptr, buf + *len,
                                       size - *len, ssid->p2p_group, bss_p2p);
        if (n > 0) *len += static_cast<size_t>(n);
    }
    if (bss_p2p != nullptr) {
        run->cross_connect_disallowed = p2p_ie_cross_connect_forbidden(bss_p2p) ? 1 : 0;
        run->ap_group_capab = p2p_ie_group_capability(bss_p2p);
        wpa_buf_free(bss_p2p);
    }
}

// ------------------------------------------------------------------ frequency conflicts

bool supp_p2p_freq_conflict_pending(wpa_iface *iface, int freq) {
    // Only single-channel radios conflict: used {2412, 5180} with freq 2412 gives true; a negative
    // count from the radio gives false.
    if (iface->num_multichan_concurrent > 1 || freq <= 0) return false;
    int used[MaxUsedFreqs];
    const int n = wpa_get_shared_radio_freqs(iface, used, MaxUsedFreqs);
    for (int i = 0; i < n; i++)
        if (used[i] != freq) return true;
    return false;
}

// Finds the first interface whose P2P group runs on another frequency (the association frequency
// for a client, the block's frequency for an owner); with none, returns 0.
int supp_p2p_resolve_freq_conflict(wpa_iface *iface, int freq, wpa_network *ssid) {
    wpa_global *global = iface->global;
    wpa_iface *group = nullptr;
    for (wpa_iface *w = global->ifaces; w; w = w->next) {
        if (w->current_ssid == nullptr || !w->current_ssid->p2p_group) continue;
        const int f = w->current_ssid->mode == SUPP_MODE_INFRA ? w->assoc_freq : w->current_ssid->frequency;
        if (f > 0 && f != freq) {
            group = w;
            break;
        }
    }
    if (group == nullptr) return 0;
    if (global->conc_pref != 1) {
        // The group stays; the station link gives way. Its network belongs to the
        // interface that connects, which need not be the newest one (a group interface
        // made later, say).
        supplicant_disable_network(iface, ssid);
        wpa_msg_iface(iface, MSG_INFO, "CTRL-EVENT-FREQ-CONFLICT  id=%d", ssid != nullptr ? ssid->id : -1);
        memset(iface->pending_bssid, 0, 6);
        // Returns 0 only when the conflicting group is the connecting interface itself.
        return group == iface ? 0 : -1;
    }
    // With conc_pref 1 the group yields instead, removed from the event loop; -1 is returned when
    // the connecting interface is that group.
    eloop_cancel_timeout(freq_conflict_remove, group, nullptr);
    eloop_register_timeout(0, 0, freq_conflict_remove, group, nullptr);
    return group == iface ? -1 : 0;
}

// Returns 1 when the group is being removed. Failures A then A remove on the second; A, B, B
// remove on the third, since each new block replaces the record. A new client start also clears
// the record.
int supp_p2p_handle_4way_failure(wpa_iface *iface) {
    wpa_network *ssid = iface->current_ssid;
    if (ssid == nullptr || !ssid->p2p_group || p2p_off(iface)) return 0;
    supp_p2p_run *run = supp_p2p_run_of(iface, true);
    if (run == nullptr) return 0;
    if (run->last_4way_fail != ssid) {
        run->last_4way_fail = ssid;
        return 0;
    }
    // The second failure in a row with the same group: when its owner announces a
    // persistent group that we keep as a client entry, the user learns that the stored
    // PSK no longer works.
    if (iface->current_bss != nullptr) {
        wpa_buf *p2p = wpa_bss_get_vendor_ie_multi(iface->current_bss, P2P_IE_VENDOR_OUI_TYPE);
        uint8_t go_dev_addr[6];
        const bool persistent = p2p != nullptr &&
                                (p2p_ie_group_capability(p2p) & P2P_GROUP_CAPAB_PERSISTENT_GROUP) &&
                                p2p_ie_find_device_addr(p2p, go_dev_addr) != nullptr;
        wpa_buf_free(p2p);
        if (persistent) {
            wpa_network *entry = supp_p2p_find_persistent_network(p2pdev_of(iface), go_dev_addr,
                                                                  ssid->ssid.data, ssid->ssid.len);
            if (entry != nullptr && entry->mode == SUPP_MODE_INFRA)
                wpa_msg_global(p2pdev_of(iface), MSG_INFO, "P2P-PERSISTENT-PSK-FAIL id=%d", entry->id);
        }
    }
    run->last_4way_fail = nullptr;
    eloop_cancel_timeout(psk_failure_remove, iface, nullptr);
    eloop_register_timeout(0, 0, psk_failure_remove, iface, nullptr);
    return 1;
}

// true only when a scheduled removal was still pending and got cancelled.
bool supp_p2p_cancel_psk_failure_removal(wpa_iface *iface) {
    return eloop_cancel_timeout(psk_failure_remove, iface, nullptr) > 0;
}

// ------------------------------------------------------------------ frequency policy

void supp_p2p_check_go_freq_policy(wpa_iface *iface, const wpa_used_freq_data *freqs, int num, int reason) {
    if (p2p_off(iface)) return;
    wpa_radio *radio = iface->radio;
    // Only this radio's re-checks are cancelled: the loop below checks only its groups
    // again, and a group on another radio would lose its pending re-check for good.
    for (wpa_iface *w = radio ? radio->ifaces : iface; w; w = radio ? w->radio_next : nullptr)
        eloop_cancel_timeout(policy_recheck, w, nullptr);
    for (wpa_iface *w = radio ? radio->ifaces : iface; w; w = radio ? w->radio_next : nullptr) {
        if (!runs_go(w)) continue;
        if (w == iface && (reason == 2 || reason == 5)) {
            schedule_recheck(w);
            continue;
        }
        check_one_go(w, freqs, num);
    }
}

// Applies to the AP's first BSS only; count is narrowed to 8 bits, and an interface without a
// running AP returns -1.
int supp_p2p_set_go_noa(wpa_iface *iface, int count, int start, int duration) {
    ap_interface *ap = iface->ap_iface;
    if (ap == nullptr || ap->num_bss == 0) return -1;
    return apd_p2p_set_noa(ap->bss[0], static_cast<uint8_t>(count), start, duration);
}
