// Radar detection of the access point around its channel group: the channel availability
// check (CAC) before the first beacon on a radar channel, and the driver's radar news:
// a check that ended, radar heard (the AP leaves the channel), the non-occupancy period
// over, and a check an offloading driver started itself.
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_csa.h"
#include "wireless/ap/ap_dfs.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/driver.h"
#include "wireless/core/wpa_msg.h"

#include <cstring>

namespace {

// Event lines go to the first BSS's message context, or to null when the interface has no BSS.
void *msg_ctx(ap_interface *iface) {
    return iface->num_bss > 0 ? iface->bss[0]->msg_ctx : nullptr;
}

hw_channel_info *channel_at(hw_mode_info *mode, int freq) {
    for (int i = 0; i < mode->num_channels; i++)
        if (mode->channels[i].freq == freq) return &mode->channels[i];
    return nullptr;
}

// The channels of the configured group (and of the second group for 80+80) in out, at
// most 16; their number, or -1 when a group does not begin at a channel of the mode.
int group_channels(ap_interface *iface, hw_channel_info **out) {
    hw_mode_info *mode = iface->current_mode;
    int second = -1;
    const int start = ap_dfs_group_start(iface, &second);
    if (start < 0 || mode == nullptr) return -1;
    const int n = ap_dfs_group_size(iface->conf);
    int count = 0;
    // A channel missing from the mode is skipped, so the count can be below n (or 2n for 80+80).
    // Since n is at most 8, two groups fit the caller's 16 entries.
    auto collect = [&](int from) {
        for (int k = 0; k < n; k++)
            if (hw_channel_info *c = channel_at(mode, mode->channels[from].freq + 20 * k)) out[count++] = c;
    };
    collect(start);
    if (second >= 0) collect(second);
    return count;
}

bool is_radar(const hw_channel_info *c) {
    return (c->flag & AP_CHAN_RADAR) != 0;
}

int dfs_state(const hw_channel_info *c) {
    return c->flag & AP_CHAN_DFS_MASK;
}

// Takes a newly chosen channel into the interface and its configuration.
void take_channel(ap_interface *iface, const hw_channel_info *c, int secondary, int seg0, int seg1) {
    iface->freq = c->freq;
    iface->conf->channel = c->chan;
    iface->conf->secondary_channel = secondary;
    iface->conf->vht_oper_centr_freq_seg0_idx = seg0;
    iface->conf->vht_oper_centr_freq_seg1_idx = seg1;
}

// The configuration has no list of allowed channels: every channel of the mode may do.
hw_channel_info *pick(ap_interface *iface, bool available_only, int &secondary, int &seg0, int &seg1) {
    return ap_dfs_pick_channel(iface, available_only, nullptr, 0, &secondary, &seg0, &seg1);
}

void new_channel_event(ap_interface *iface, const hw_channel_info *c, int secondary) {
    wpa_msg_iface(msg_ctx(iface), MSG_INFO, "DFS-NEW-CHANNEL freq=%d chan=%d sec_chan=%d", c->freq, c->chan,
                  secondary);
}

// Radar while beaconing: to an available channel by a channel switch on every BSS, or,
// when none is available or a BSS refuses, down and up again on a usable one.
int leave_channel(ap_interface *iface) {
    int secondary = 0, seg0 = 0, seg1 = 0;
    ap_config *conf = iface->conf;
    // An available channel needs no new check, so the AP can announce a switch and keep beaconing.
    // Falling back to a merely usable channel means a restart, which puts the new channel through
    // the availability check.
    hw_channel_info *c = pick(iface, true, secondary, seg0, seg1);
    if (c == nullptr) {
        c = pick(iface, false, secondary, seg0, seg1);
        // A return of 1 tells the caller that no channel, usable or available, is left.
        if (c == nullptr) return 1;
        // No switch is announced: the restart's channel check names the new channel.
        take_channel(iface, c, secondary, seg0, seg1);
        ap_iface_disable(iface);
        ap_iface_enable(iface);
        return 0;
    }
    new_channel_event(iface, c, secondary);
    hw_freq_params hp{};
    // Without a current mode, the VHT capabilities count as none.
    const uint32_t vht_caps = iface->current_mode ? iface->current_mode->vht_capab : 0;
    const int err =
        hw_set_freq_params(&hp, conf->hw_mode, c->freq, c->chan, conf->ieee80211n, conf->ieee80211ac,
                           secondary, conf->vht_oper_chwidth, seg0, seg1, vht_caps);
    // If the frequency parameters are invalid, the interface is left disabled on the old channel
    // and the error is passed up.
    if (err < 0) {
        ap_iface_disable(iface);
        return err;
    }
    for (size_t j = 0; j < iface->num_bss; j++) {
        csa_settings s{};
        // Every BSS gets the same settings: a switch count of 5, with transmission blocked until
        // the switch.
        s.cs_count = 5;
        s.block_tx = 1;
        s.freq_params.mode = hp.mode;
        s.freq_params.freq = hp.freq;
        s.freq_params.channel = hp.channel;
        s.freq_params.ht_enabled = hp.ht_enabled;
        s.freq_params.sec_channel_offset = hp.sec_channel_offset;
        s.freq_params.vht_enabled = hp.vht_enabled;
        s.freq_params.center_freq1 = hp.center_freq1;
        s.freq_params.center_freq2 = hp.center_freq2;
        s.freq_params.bandwidth = hp.bandwidth;
        // If any BSS refuses the switch, the interface restarts on the new channel instead,
        // without asking the remaining BSSs.
        if (ap_switch_channel(iface->bss[j], &s) != 0) {
            take_channel(iface, c, secondary, seg0, seg1);
            ap_iface_disable(iface);
            ap_iface_enable(iface);
            return 0;
        }
    }
    return 0;
}

} // namespace

// Examples: HT with a secondary channel gives 2. VHT at 80 MHz and at 80+80 gives 4 (per segment),
// and 160 MHz gives 8. A VHT configuration at 20 or 40 MHz keeps the HT count.
int ap_dfs_group_size(const ap_config *c) {
    int n = c->ieee80211n && c->secondary_channel ? 2 : 1;
    if (c->ieee80211ac) {
        switch (c->vht_oper_chwidth) {
        case VHT_CHANWIDTH_80MHZ:
        case VHT_CHANWIDTH_80P80MHZ:
            n = 4;
            break;
        case VHT_CHANWIDTH_160MHZ:
            n = 8;
            break;
        default:
            break;
        }
    }
    return n;
}

int ap_dfs_group_start(ap_interface *iface, int *second) {
    *second = -1;
    hw_mode_info *mode = iface->current_mode;
    if (mode == nullptr) return -1;
    const ap_config *c = iface->conf;
    int chan = c->channel;
    // A secondary channel below the primary moves the start down by four channel numbers, so
    // primary 40 with offset -1 starts at 36.
    if (c->ieee80211n && c->secondary_channel == -1) chan -= 4;
    int chan2 = 0;
    // VHT widths replace that start with one derived from the centre index: 42 - 6 = 36 for 80 MHz
    // and 50 - 14 = 36 for 160 MHz. For 80+80 the second group is derived from segment 1 the same
    // way.
    if (c->ieee80211ac) {
        switch (c->vht_oper_chwidth) {
        case VHT_CHANWIDTH_80MHZ:
            chan = c->vht_oper_centr_freq_seg0_idx - 6;
            break;
        case VHT_CHANWIDTH_160MHZ:
            chan = c->vht_oper_centr_freq_seg0_idx - 14;
            break;
        case VHT_CHANWIDTH_80P80MHZ:
            chan = c->vht_oper_centr_freq_seg0_idx - 6;
            chan2 = c->vht_oper_centr_freq_seg1_idx - 6;
            break;
        default:
            break;
        }
    }
    int start = -1;
    for (int i = 0; i < mode->num_channels; i++) {
        // The first index with that channel number is taken. If the primary group's channel is not
        // in the mode, start stays -1 and is returned.
        if (mode->channels[i].chan == chan && start < 0) start = i;
        if (chan2 && mode->channels[i].chan == chan2 && *second < 0) *second = i;
    }
    // For 80+80, a missing second group fails the whole lookup even when the first group was
    // found.
    if (chan2 && *second < 0) return -1;
    return start;
}

int ap_dfs_required(ap_interface *iface) {
    const ap_config *c = iface->conf;
    // A result of 0 means no radar check applies: 802.11h is off, there is no current mode, or the
    // mode is not 802.11a.
    if (!c->ieee80211h || iface->current_mode == nullptr || iface->current_mode->mode != HW_MODE_IEEE80211A)
        return 0;
    // The array has room for two groups of at most 8 channels each.
    hw_channel_info *chans[16];
    const int n = group_channels(iface, chans);
    if (n < 0) return -1;
    int radar = 0;
    for (int k = 0; k < n; k++)
        if (is_radar(chans[k])) radar++;
    return radar;
}

// The result is 1 to carry on with set-up, 0 while waiting (a check was started, or there is no
// channel to go to), and -1 on failure. With an offloading driver it is 0 on a DFS frequency and 2
// elsewhere.
int ap_dfs_check(ap_interface *iface) {
    if (iface->drv_flags & WPA_DRIVER_FLAGS_DFS_OFFLOAD) {
        // The driver runs the check itself: a check it reported lets set-up go on.
        if (iface->cac_started) {
            iface->cac_started = 0;
            return 1;
        }
        return ieee80211_is_dfs(iface->freq) ? 0 : 2;
    }
    // With no current mode there is nothing to check, so set-up goes on.
    if (iface->current_mode == nullptr) return 1;
    ap_config *conf = iface->conf;
    // A new channel is never unavailable, so a second round at most finds it to check.
    for (int round = 0;; round++) {
        iface->cac_started = 0;
        hw_channel_info *chans[16];
        const int n = group_channels(iface, chans);
        if (n < 0) return -1;
        const int required = ap_dfs_required(iface);
        if (required < 0) return -1;
        if (required == 0) return 1;
        // ready requires every channel to be enabled and every radar channel to be available
        // already, so no check is needed. blocked means some channel is disabled or unavailable,
        // which no check can clear.
        bool ready = true, blocked = false;
        for (int k = 0; k < n; k++) {
            const hw_channel_info *c = chans[k];
            if ((c->flag & AP_CHAN_DISABLED) || (is_radar(c) && dfs_state(c) == AP_CHAN_DFS_UNAVAILABLE))
                blocked = true;
            if ((c->flag & AP_CHAN_DISABLED) || (is_radar(c) && dfs_state(c) != AP_CHAN_DFS_AVAILABLE))
                ready = false;
        }
        if (ready) return 1;
        // Neither ready nor blocked means some radar channel is only usable, so the loop ends and
        // a check starts on the current group.
        if (!blocked) break;
        // A group that is still blocked after one new pick fails set-up; no second pick is made.
        if (round > 0) return -1;
        int secondary = 0, seg0 = 0, seg1 = 0;
        // The replacement may be only usable. The next round then finds it neither ready nor
        // blocked and starts its check.
        hw_channel_info *c = pick(iface, false, secondary, seg0, seg1);
        if (c == nullptr) {
            // With no usable group anywhere, the interface waits in the DFS state until
            // ap_dfs_nop_finished makes channels usable and calls set-up again.
            ap_iface_set_state(iface, AP_IFACE_DFS);
            return 0;
        }
        take_channel(iface, c, secondary, seg0, seg1);
    }

    // The check lasts as long as the longest check time among its radar channels. The event
    // reports whole seconds, so 60000 ms appears as 60.
    hw_channel_info *chans[16];
    const int n = group_channels(iface, chans);
    unsigned int cac_ms = 0;
    for (int k = 0; k < n; k++)
        if (is_radar(chans[k]) && chans[k]->dfs_cac_ms > cac_ms) cac_ms = chans[k]->dfs_cac_ms;
    // The state changes before the driver is asked, so a failure below returns -1 with the
    // interface already in the DFS state.
    ap_iface_set_state(iface, AP_IFACE_DFS);
    wpa_msg_iface(msg_ctx(iface), MSG_INFO,
                  "DFS-CAC-START freq=%d chan=%d sec_chan=%d, width=%d, seg0=%d, seg1=%d, cac_time=%ds",
                  iface->freq, conf->channel, conf->secondary_channel, conf->vht_oper_chwidth,
                  conf->vht_oper_centr_freq_seg0_idx, conf->vht_oper_centr_freq_seg1_idx, cac_ms / 1000);
    // The check runs only through the first BSS's driver.
    ap_bss *bss = iface->bss[0];
    if (bss->driver == nullptr || bss->driver->start_dfs_cac == nullptr || bss->drv_priv == nullptr)
        return -1;
    hw_freq_params hp{};
    if (hw_set_freq_params(&hp, conf->hw_mode, iface->freq, conf->channel, conf->ieee80211n,
                           conf->ieee80211ac, conf->secondary_channel, conf->vht_oper_chwidth,
                           conf->vht_oper_centr_freq_seg0_idx, conf->vht_oper_centr_freq_seg1_idx,
                           iface->current_mode->vht_capab) < 0)
        return -1;
    wpa_freq_params fp{hp.mode,        hp.freq,         hp.channel,      hp.ht_enabled, hp.sec_channel_offset,
                       hp.vht_enabled, hp.center_freq1, hp.center_freq2, hp.bandwidth};
    if (bss->driver->start_dfs_cac(bss->drv_priv, &fp) < 0) return -1;
    // Marked here, not only on the driver's "CAC started" event: the nl80211 back end
    // reports no such event for a check it was asked for, and without the mark a radar
    // during the check would be taken for radar while beaconing.
    iface->cac_started = 1;
    return 0;
}

int ap_dfs_cac_finished(ap_interface *iface, int success, int freq, int ht, int offset, int width, int cf1,
                        int cf2) {
    wpa_msg_iface(
        msg_ctx(iface), MSG_INFO,
        "DFS-CAC-COMPLETED success=%d freq=%d ht_enabled=%d chan_offset=%d chan_width=%d cf1=%d cf2=%d",
        success, freq, ht, offset, width, cf1, cf2);
    // An aborted check (success 0) is reported and nothing else happens.
    if (!success) return 0;
    if (iface->drv_flags & WPA_DRIVER_FLAGS_DFS_OFFLOAD) {
        // With offload, a check that ends while the AP is already enabled only clears the mark.
        // Otherwise the check hands on to ap_iface_setup_complete.
        if (iface->state == AP_IFACE_ENABLED) {
            iface->cac_started = 0;
            return 0;
        }
        return ap_iface_setup_complete(iface, 0);
    }
    // The reported group becomes available, not the configured one. The next check of that group
    // then finds it ready.
    ap_dfs_set_state(iface, freq, width, cf1, AP_CHAN_DFS_AVAILABLE);
    iface->cac_started = 0;
    return ap_iface_setup_complete(iface, 0);
}

int ap_dfs_radar_detected(ap_interface *iface, int freq, int ht, int offset, int width, int cf1, int cf2) {
    wpa_msg_iface(msg_ctx(iface), MSG_INFO,
                  "DFS-RADAR-DETECTED freq=%d ht_enabled=%d chan_offset=%d chan_width=%d cf1=%d cf2=%d", freq,
                  ht, offset, width, cf1, cf2);
    // With an offloading driver, or with 802.11h off, radar produces only the event line.
    if ((iface->drv_flags & WPA_DRIVER_FLAGS_DFS_OFFLOAD) || !iface->conf->ieee80211h) return 0;
    // The reported channels are marked unavailable even when they lie outside the operating group,
    // so later picks avoid them.
    ap_dfs_set_state(iface, freq, width, cf1, AP_CHAN_DFS_UNAVAILABLE);

    // Only radar on a channel of the operating group moves the AP.
    hw_channel_info *chans[16];
    const int n = group_channels(iface, chans);
    // Example: width 80 with cf1 5290 covers 5260 up to 5319 MHz. A group channel at 5280 with the
    // radar flag is hit; one at 5320 is not.
    int start = 0, span = 0;
    ap_dfs_reported_range(freq, width, cf1, &start, &span);
    bool hit = false;
    for (int k = 0; k < n && !hit; k++)
        if (is_radar(chans[k]) && chans[k]->freq >= start && chans[k]->freq < start + 20 * span) hit = true;
    // While a channel switch is already under way, a further radar report does not start another
    // move.
    if (!hit || apd_any_bss_switching_channel(iface)) return 0;

    // Radar during a check means the AP is not beaconing yet. It takes any usable channel and
    // passes it to ap_iface_setup_complete, returning 1 when no channel is left.
    if (iface->cac_started) {
        iface->cac_started = 0;
        int secondary = 0, seg0 = 0, seg1 = 0;
        hw_channel_info *c = pick(iface, false, secondary, seg0, seg1);
        if (c == nullptr) return 1;
        new_channel_event(iface, c, secondary);
        take_channel(iface, c, secondary, seg0, seg1);
        ap_iface_setup_complete(iface, 0);
        return 0;
    }
    return leave_channel(iface);
}

int ap_dfs_nop_finished(ap_interface *iface, int freq, int ht, int offset, int width, int cf1, int cf2) {
    wpa_msg_iface(msg_ctx(iface), MSG_INFO,
                  "DFS-NOP-FINISHED freq=%d ht_enabled=%d chan_offset=%d chan_width=%d cf1=%d cf2=%d", freq,
                  ht, offset, width, cf1, cf2);
    if (iface->drv_flags & WPA_DRIVER_FLAGS_DFS_OFFLOAD) return 0;
    // Channels go back to usable, not available, so they need a new check before use.
    ap_dfs_set_state(iface, freq, width, cf1, AP_CHAN_DFS_USABLE);
    // An interface that waited for a usable channel tries again.
    if (iface->state == AP_IFACE_DFS && !iface->cac_started) ap_iface_setup_complete(iface, 0);
    return 0;
}

int ap_dfs_cac_started(ap_interface *iface, int freq, int offset, int width, int cf1, int cf2) {
    wpa_msg_iface(msg_ctx(iface), MSG_INFO,
                  "DFS-CAC-START freq=%d chan=%d chan_offset=%d width=%d seg0=%d seg1=%d cac_time=%ds", freq,
                  (freq - 5000) / 5, offset, width, cf1, cf2, 60);
    // With the mark set, radar during the driver's own check takes the check branch in
    // ap_dfs_radar_detected, and ap_dfs_check with offload lets set-up go on.
    iface->cac_started = 1;
    return 0;
}

void ap_dfs_event(ap_interface *iface, int event, const wpa_event_data *data) {
    // For each of the four handled events, data must point to event data with its dfs_event filled
    // in. Other events never read it.
    const auto *d = &data->dfs_event;
    switch (event) {
    case EVENT_DFS_CAC_FINISHED:
    // An aborted check reaches ap_dfs_cac_finished with success 0. The handlers' results are
    // discarded here.
    case EVENT_DFS_CAC_ABORTED:
        ap_dfs_cac_finished(iface, event == EVENT_DFS_CAC_FINISHED, d->freq, d->ht_enabled, d->ch_offset,
                            d->ch_width, d->cf1, d->cf2);
        break;
    case EVENT_DFS_RADAR_DETECTED:
        ap_dfs_radar_detected(iface, d->freq, d->ht_enabled, d->ch_offset, d->ch_width, d->cf1, d->cf2);
        break;
    case EVENT_DFS_NOP_FINISHED:
        ap_dfs_nop_finished(iface, d->freq, d->ht_enabled, d->ch_offset, d->ch_width, d->cf1, d->cf2);
        break;
    case EVENT_DFS_CAC_STARTED:
        ap_dfs_cac_started(iface, d->freq, d->ch_offset, d->ch_width, d->cf1, d->cf2);
        break;
    default:
        break;
    }
}
