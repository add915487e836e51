// Channels of a negotiation: the operating channel this device prefers before it starts
// or accepts one, the peer's Channel List and its intersection with the own channels, the
// check of the channel as group owner with its re-selection, and the step through the
// driver's preferred frequencies.
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_peer.h"

#include <cstring>

namespace {

// Zero ends each class list. The listed order is the order of preference: first_channel_of and
// p2p_reselect_channel try the earlier class before any later one.
const int VhtClasses[] = {128, 129, 130, 0};
const int Ht40Classes[] = {126, 127, 116, 117, 0};
const int FiveGhzClasses[] = {124, 125, 115, 0};

int freq_of(uint8_t op_class, uint8_t channel) {
    return p2p_channel_to_freq(op_class, channel);
}

// A usable frequency of the driver's best-channel hints, as class and channel.
bool usable_best(const p2p_module *p2p, int freq, uint8_t *op_class, uint8_t *channel) {
    // The freq > 0 test runs first because zero or a negative hint means no hint, and the casts
    // would turn it into a huge unsigned frequency. Callers read op_class and channel only after a
    // true result.
    return freq > 0 && p2p_supported_freq(p2p, static_cast<unsigned int>(freq)) &&
           p2p_freq_to_channel(static_cast<unsigned int>(freq), op_class, channel) == 0;
}

// The first channel of the first listed class present in the list.
bool first_channel_of(const p2p_channels *list, const int *classes, uint8_t *op_class, uint8_t *channel) {
    // The class list is the outer loop, so the list's class order decides, not the channel list's.
    // With VhtClasses, a channel list holding class 130 before class 128 still yields the first
    // channel of 128.
    for (size_t k = 0; classes[k] != 0; k++) {
        for (size_t i = 0; i < list->reg_classes; i++) {
            const p2p_reg_class &c = list->reg_class[i];
            // A class that is present but has no channels does not count, and the search goes on.
            if (c.reg_class != classes[k] || c.channels == 0) continue;
            *op_class = c.reg_class;
            *channel = c.channel[0];
            return true;
        }
    }
    return false;
}

// force_freq wins when both frequencies are set. The frequency must convert to a class and channel
// and lie in the configured channels. A future client (go zero) may instead use one of
// cli_channels. Both failures return -1 and leave op_reg_class, op_channel and channels untouched.
int prepare_channel_pref(p2p_module *p2p, unsigned int force_freq, unsigned int pref_freq, int go) {
    const p2p_module_config *cfg = p2p->cfg;
    p2p_dbg(p2p, "Prepare channel pref - force_freq=%u pref_freq=%u go=%d", force_freq, pref_freq, go);
    const unsigned int freq = force_freq ? force_freq : pref_freq;
    uint8_t op_class, channel;
    if (p2p_freq_to_channel(freq, &op_class, &channel) < 0) {
        p2p_dbg(p2p, "Unsupported frequency %u MHz", freq);
        return -1;
    }
    if (!p2p_channels_includes(&cfg->channels, op_class, channel) &&
        (go || !p2p_channels_includes(&cfg->cli_channels, op_class, channel))) {
        p2p_dbg(p2p, "Frequency %u MHz (oper_class %u channel %u) not allowed for P2P", freq, op_class,
                channel);
        return -1;
    }
    p2p->op_reg_class = op_class;
    p2p->op_channel = channel;
    // A forced frequency narrows p2p->channels to that single pair, and p2p_peer_channels and
    // p2p_go_neg_check_channel later intersect that list with the peer's. A preferred frequency
    // keeps the whole configured list.
    if (force_freq) {
        memset(&p2p->channels, 0, sizeof(p2p->channels));
        p2p->channels.reg_classes = 1;
        p2p->channels.reg_class[0].reg_class = op_class;
        p2p->channels.reg_class[0].channel[0] = channel;
        p2p->channels.reg_class[0].channels = 1;
    } else {
        p2p->channels = cfg->channels;
    }
    return 0;
}

// Runs when neither frequency is given. cfg_op_channel skips only the three driver hints; the
// pref_chan entry and every later step still apply. Only the last step's failure returns -1. Any
// success sets the operating pair and resets p2p->channels to the configured list.
int prepare_channel_best(p2p_module *p2p) {
    const p2p_module_config *cfg = p2p->cfg;
    uint8_t op_class = 0, channel = 0;
    p2p_dbg(p2p, "Prepare channel best");
    if (!cfg->cfg_op_channel && usable_best(p2p, p2p->best_freq_overall, &op_class, &channel)) {
        p2p_dbg(p2p, "Select best overall channel as operating channel preference");
    } else if (!cfg->cfg_op_channel && usable_best(p2p, p2p->best_freq_5, &op_class, &channel)) {
        p2p_dbg(p2p, "Select best 5 GHz channel as operating channel preference");
    } else if (!cfg->cfg_op_channel && usable_best(p2p, p2p->best_freq_24, &op_class, &channel)) {
        p2p_dbg(p2p, "Select best 2.4 GHz channel as operating channel preference");
    } else if (cfg->num_pref_chan > 0 && cfg->pref_chan != nullptr &&
               p2p_channels_includes(&cfg->channels, cfg->pref_chan[0].op_class, cfg->pref_chan[0].chan)) {
        p2p_dbg(p2p, "Select first pref_chan entry as operating channel preference");
        op_class = cfg->pref_chan[0].op_class;
        channel = cfg->pref_chan[0].chan;
    } else if (first_channel_of(&cfg->channels, VhtClasses, &op_class, &channel)) {
        p2p_dbg(p2p, "Select possible VHT channel (op_class %u channel %u) as operating channel preference",
                op_class, channel);
    } else if (first_channel_of(&cfg->channels, Ht40Classes, &op_class, &channel)) {
        p2p_dbg(p2p, "Select possible HT40 channel (op_class %u channel %u) as operating channel preference",
                op_class, channel);
    } else if (first_channel_of(&cfg->channels, FiveGhzClasses, &op_class, &channel)) {
        p2p_dbg(p2p, "Select possible 5 GHz channel (op_class %u channel %u) as operating channel preference",
                op_class, channel);
    } else if (p2p_channels_includes(&cfg->channels, cfg->op_reg_class, cfg->op_channel)) {
        p2p_dbg(p2p, "Select pre-configured channel as operating channel preference");
        op_class = cfg->op_reg_class;
        channel = cfg->op_channel;
    } else if (p2p_channel_random_social(&cfg->channels, &op_class, &channel) == 0) {
        p2p_dbg(p2p,
                "Select random available social channel (op_class %u channel %u) as operating channel "
                "preference",
                op_class, channel);
    } else if (p2p_channel_select(&cfg->channels, nullptr, &op_class, &channel) == 0) {
        p2p_dbg(p2p,
                "Select random available channel %d from operating class %d as operating channel preference",
                channel, op_class);
    } else {
        // An empty channel list leaves nothing to negotiate on.
        p2p_dbg(p2p, "No channel usable for P2P");
        return -1;
    }
    p2p->op_reg_class = op_class;
    p2p->op_channel = channel;
    p2p->channels = cfg->channels;
    return 0;
}
} // namespace

// Either frequency set leads to prepare_channel_pref, and otherwise prepare_channel_best runs. The
// role then shapes the list. A group owner loses the no-GO frequencies. A client without a forced
// frequency gains the client-only channels. A forced client keeps its single pair. The result is 0
// once preparation succeeded, even if the no-GO removal empties the list.
int p2p_prepare_channel(p2p_module *p2p, p2p_peer *peer, unsigned int force_freq, unsigned int pref_freq,
                        int go) {
    p2p_dbg(p2p, "Prepare channel - force_freq=%u pref_freq=%u go=%d", force_freq, pref_freq, go);
    if (force_freq || pref_freq) {
        if (prepare_channel_pref(p2p, force_freq, pref_freq, go) < 0) return -1;
    } else if (prepare_channel_best(p2p) < 0) {
        return -1;
    }
    p2p_channels_dump(p2p, "prepared channels", &p2p->channels);
    if (go)
        p2p_channels_remove_freqs(&p2p->channels, &p2p->no_go_freq);
    else if (!force_freq)
        p2p_channels_union_inplace(&p2p->channels, &p2p->cfg->cli_channels);
    p2p_channels_dump(p2p, "after go/cli filter/add", &p2p->channels);
    p2p_dbg(p2p, "Own preference for operation channel: Operating Class %u Channel %u%s", p2p->op_reg_class,
            p2p->op_channel, force_freq ? " (forced)" : "");
    // The flag lives on the peer so that p2p_go_neg_check_channel and p2p_check_pref_freqs, which
    // run later for this peer, keep a forced channel. A negotiation that is not forced clears the
    // flag again.
    if (peer != nullptr) {
        if (force_freq)
            peer->flags |= P2P_DEV_FORCE_FREQ;
        else
            peer->flags &= ~P2P_DEV_FORCE_FREQ;
    }
    return 0;
}
// The list holds two country bytes, a third byte, then entries of class, count and count channel
// bytes. Example of 10 bytes: pos starts at 3, and the first entry with count 2 moves it to 5 and
// then 7. The second entry with count 1 moves it to 9 and then 10, equal to end. A count that runs
// past end, or one stray trailing byte, rejects the whole list.
int p2p_peer_channels_check(p2p_module *p2p, const p2p_channels *own, p2p_peer *peer,
                            const uint8_t *channel_list, size_t channel_list_len) {
    const char *country = p2p->cfg->country;
    if (channel_list_len < 3) {
        p2p_dbg(p2p, "Invalid peer Channel List");
        return -1;
    }
    // A third byte of 4 says the classes are the global ones, whatever the country.
    if (channel_list[2] != 0x04 && memcmp(country, channel_list, 2) != 0) {
        p2p_info(p2p, "Mismatching country (ours=%c%c peer's=%c%c)", country[0], country[1], channel_list[0],
                 channel_list[1]);
        return -1;
    }
    p2p_channels list;
    memset(&list, 0, sizeof(list));
    const uint8_t *pos = channel_list + 3;
    const uint8_t *end = channel_list + channel_list_len;
    while (pos < end) {
        if (end - pos < 2) {
            p2p_dbg(p2p, "Invalid peer Channel List");
            return -1;
        }
        const uint8_t op_class = pos[0];
        const uint8_t count = pos[1];
        pos += 2;
        if (count > end - pos) {
            p2p_dbg(p2p, "Invalid peer Channel List");
            return -1;
        }
        // Classes beyond P2P_MAX_REG_CLASSES are dropped, and channels beyond
        // P2P_MAX_REG_CLASS_CHANNELS are cut. pos still advances by the full count, so later
        // entries parse at the right offset.
        if (list.reg_classes < P2P_MAX_REG_CLASSES) {
            p2p_reg_class &c = list.reg_class[list.reg_classes++];
            c.reg_class = op_class;
            c.channels = count < P2P_MAX_REG_CLASS_CHANNELS ? count : P2P_MAX_REG_CLASS_CHANNELS;
            memcpy(c.channel, pos, c.channels);
        }
        pos += count;
    }
    // The parsed list is stored on the peer before the intersection test, so a peer with no common
    // channel keeps it anyway. The intersection is only counted.
    peer->channels = list;
    p2p_channels intersection;
    p2p_channels_intersect(own, &peer->channels, &intersection);
    p2p_dbg(p2p, "Own reg_classes %d peer reg_classes %d intersection reg_classes %d",
            static_cast<int>(own->reg_classes), static_cast<int>(peer->channels.reg_classes),
            static_cast<int>(intersection.reg_classes));
    if (intersection.reg_classes == 0) {
        p2p_info(p2p, "No common channels found");
        return -1;
    }
    return 0;
}

// Compares against p2p->channels, so it gives a meaningful answer only after p2p_prepare_channel
// filled that list.
int p2p_peer_channels(p2p_module *p2p, p2p_peer *peer, const uint8_t *channel_list, size_t channel_list_len) {
    return p2p_peer_channels_check(p2p, &p2p->channels, peer, channel_list, channel_list_len);
}

// The usable set is the own channels intersected with the peer's, minus the no-GO frequencies,
// then intersected with the configured channels. That last step drops the client-only channels
// that preparation may have added. status is written only on failure.
void p2p_go_neg_check_channel(p2p_module *p2p, p2p_peer *peer, uint8_t *status) {
    p2p_channels tmp, intersection;
    p2p_channels_intersect(&p2p->channels, &peer->channels, &tmp);
    p2p_channels_dump(p2p, "own channels", &p2p->channels);
    p2p_channels_dump(p2p, "peer channels", &peer->channels);
    p2p_channels_dump(p2p, "intersection", &tmp);
    p2p_channels_remove_freqs(&tmp, &p2p->no_go_freq);
    p2p_channels_dump(p2p, "intersection after no-GO removal", &tmp);
    p2p_channels_intersect(&tmp, &p2p->cfg->channels, &intersection);
    p2p_channels_dump(p2p, "intersection with local channel list", &intersection);
    // Only the first class is tested for channels: a set whose first class is empty counts as no
    // common channel.
    if (intersection.reg_classes == 0 || intersection.reg_class[0].channels == 0) {
        *status = P2P_SC_FAIL_NO_COMMON_CHANNELS;
        p2p_dbg(p2p, "No common channels found");
        return;
    }
    if (!p2p_channels_includes(&intersection, p2p->op_reg_class, p2p->op_channel)) {
        if (peer->flags & P2P_DEV_FORCE_FREQ) {
            p2p_dbg(p2p, "Peer does not support the forced channel");
            *status = P2P_SC_FAIL_NO_COMMON_CHANNELS;
            return;
        }
        p2p_dbg(p2p, "Selected operating channel (op_class %u channel %u) not acceptable to the peer",
                p2p->op_reg_class, p2p->op_channel);
        p2p_reselect_channel(p2p, &intersection);
    } else if (!(peer->flags & P2P_DEV_FORCE_FREQ) && !p2p->cfg->cfg_op_channel) {
        p2p_dbg(
            p2p,
            "Try to optimize channel selection with peer information received; previously selected op_class "
            "%u channel %u",
            p2p->op_reg_class, p2p->op_channel);
        p2p_reselect_channel(p2p, &intersection);
    }
    // The SSID is made once and flagged. p2p_go_params later copies it and clears ssid_set, so the
    // next negotiation makes a fresh one.
    if (!p2p->ssid_set) {
        if (p2p_make_group_ssid(p2p, p2p->ssid, &p2p->ssid_len) < 0) {
            *status = P2P_SC_FAIL_UNABLE_TO_ACCOMMODATE;
            return;
        }
        p2p->ssid_set = 1;
    }
}

// Tries these in order: the own frequency preference, the best overall hint, and the other band's
// hint when the current pair is outside the intersection. Next come each pref_chan entry and the
// three class lists, then the intersection's first channel when the current pair is unusable. Only
// take writes the operating pair. pick overwrites the locals on every try, so take must directly
// follow a successful pick.
void p2p_reselect_channel(p2p_module *p2p, const p2p_channels *intersection) {
    uint8_t op_class, channel;
    auto pick = [&](int freq) {
        return freq > 0 && p2p_freq_to_channel(static_cast<unsigned int>(freq), &op_class, &channel) == 0 &&
               p2p_channels_includes(intersection, op_class, channel);
    };
    auto take = [&]() {
        p2p->op_reg_class = op_class;
        p2p->op_channel = channel;
    };
    if (pick(p2p->own_freq_preference)) {
        p2p_dbg(p2p, "Pick own channel preference (reg_class %u channel %u) from intersection", op_class,
                channel);
        take();
        return;
    }
    if (pick(p2p->best_freq_overall)) {
        p2p_dbg(p2p, "Pick best overall channel (reg_class %u channel %u) from intersection", op_class,
                channel);
        take();
        return;
    }
    // The current channel is not usable: try the best channel of the other band first.
    const int freq = freq_of(p2p->op_reg_class, p2p->op_channel);
    const bool current_ok = p2p_channels_includes(intersection, p2p->op_reg_class, p2p->op_channel);
    if (freq >= 2400 && freq < 2500 && !current_ok && pick(p2p->best_freq_5)) {
        p2p_dbg(p2p, "Pick best 5 GHz channel (reg_class %u channel %u) from intersection", op_class,
                channel);
        take();
        return;
    }
    if (freq >= 4900 && freq < 6000 && !current_ok && pick(p2p->best_freq_24)) {
        p2p_dbg(p2p, "Pick best 2.4 GHz channel (reg_class %u channel %u) from intersection", op_class,
                channel);
        take();
        return;
    }
    const p2p_module_config *cfg = p2p->cfg;
    // Entries are tried in stored order, and the first one present in the intersection wins. A
    // null array skips the loop.
    for (unsigned int i = 0; cfg->pref_chan != nullptr && i < cfg->num_pref_chan; i++) {
        if (!p2p_channels_includes(intersection, cfg->pref_chan[i].op_class, cfg->pref_chan[i].chan))
            continue;
        op_class = cfg->pref_chan[i].op_class;
        channel = cfg->pref_chan[i].chan;
        p2p_dbg(p2p, "Pick highest preferred channel (op_class %u channel %u) from intersection", op_class,
                channel);
        take();
        return;
    }
    if (p2p_channel_select(intersection, VhtClasses, &op_class, &channel) == 0) {
        p2p_dbg(p2p, "Pick possible VHT channel (op_class %u channel %u) from intersection", op_class,
                channel);
        take();
        return;
    }
    if (p2p_channel_select(intersection, Ht40Classes, &op_class, &channel) == 0) {
        p2p_dbg(p2p, "Pick possible HT40 channel (op_class %u channel %u) from intersection", op_class,
                channel);
        take();
        return;
    }
    if (p2p_channel_select(intersection, FiveGhzClasses, &op_class, &channel) == 0) {
        p2p_dbg(p2p, "Pick possible 5 GHz channel (op_class %u channel %u) from intersection", op_class,
                channel);
        take();
        return;
    }
    // A current channel still in the intersection is kept rather than replaced by this arbitrary
    // first channel.
    if (!current_ok && intersection->reg_classes > 0 && intersection->reg_class[0].channels > 0) {
        op_class = intersection->reg_class[0].reg_class;
        channel = intersection->reg_class[0].channel[0];
        p2p_dbg(p2p, "Pick another channel (reg_class %u channel %u) from intersection", op_class, channel);
        take();
        return;
    }
    p2p_dbg(p2p, "Using original operating class and channel (op_class %u channel %u) from intersection",
            p2p->op_reg_class, p2p->op_channel);
}

// Skipped when there is no hook, when pref_chan is configured, when the peer's channel is forced,
// or when cfg_op_channel is set. The peer's operating frequency wins if the driver lists it.
// Otherwise the first driver frequency in the peer's preferred list wins, or, without that list,
// the first in the peer's Channel List. When nothing is taken, the current pair stays.
void p2p_check_pref_freqs(p2p_module *p2p, int go, p2p_peer *peer, const p2p_message *msg) {
    const p2p_module_config *cfg = p2p->cfg;
    if (cfg->hooks.preferred_freqs == nullptr || cfg->num_pref_chan > 0 ||
        (peer->flags & P2P_DEV_FORCE_FREQ) || cfg->cfg_op_channel)
        return;
    unsigned int list[P2P_MAX_PREF_FREQS];
    unsigned int size = P2P_MAX_PREF_FREQS;
    // size goes in as the capacity of list and comes back as the count filled. It is clamped in
    // case the hook reports more than the array holds.
    if (cfg->hooks.preferred_freqs(cfg->cb_ctx, go, &size, list) < 0 || size == 0) return;
    if (size > static_cast<unsigned int>(P2P_MAX_PREF_FREQS)) size = P2P_MAX_PREF_FREQS;
    uint8_t op_class, channel;
    for (unsigned int i = 0; i < size; i++) {
        // A peer oper_freq of zero or less matches nothing, so this loop then ends without
        // returning.
        if (peer->oper_freq <= 0 || list[i] != static_cast<unsigned int>(peer->oper_freq)) continue;
        if (p2p_freq_to_channel(list[i], &op_class, &channel) < 0) {
            p2p_dbg(p2p, "Peer operating channel preference is unsupported frequency %u MHz", list[i]);
        } else {
            p2p->op_reg_class = op_class;
            p2p->op_channel = channel;
            // Only this branch resets p2p->channels. An unconvertible peer frequency still returns
            // here, and the later steps are not tried.
            p2p->channels = cfg->channels;
        }
        return;
    }
    p2p_dbg(p2p, "Peer operating channel preference: %d MHz is not in our preferred channel list",
            peer->oper_freq);
    auto allowed = [&](unsigned int freq) {
        return go ? p2p_supported_freq_go(p2p, freq) : p2p_supported_freq_cli(p2p, freq);
    };
    auto take = [&](unsigned int freq) {
        if (p2p_freq_to_channel(freq, &op_class, &channel) < 0) return false;
        p2p->op_reg_class = op_class;
        p2p->op_channel = channel;
        return true;
    };
    const int current = freq_of(p2p->op_reg_class, p2p->op_channel);
    // The peer list is read as pairs of class and channel, with at least one pair required. With a
    // length of 5, the pairs at 0 and 2 are compared and byte 4 is ignored. Each own frequency
    // must also be allowed for the role.
    if (msg->pref_freq_list != nullptr && msg->pref_freq_list_len >= 2) {
        for (unsigned int i = 0; i < size; i++) {
            if (!allowed(list[i]) || p2p_freq_to_channel(list[i], &op_class, &channel) < 0) continue;
            for (size_t j = 0; j + 1 < msg->pref_freq_list_len; j += 2) {
                if (msg->pref_freq_list[j] != op_class || msg->pref_freq_list[j + 1] != channel) continue;
                p2p_dbg(
                    p2p,
                    "Freq %d MHz is a common preferred channel for both peer and local, use it as operating "
                    "channel",
                    static_cast<int>(list[i]));
                take(list[i]);
                return;
            }
        }
        // A peer list with no common entry ends the search here; the peer's Channel List is not
        // consulted.
        p2p_dbg(p2p, "No common preferred channels found! Use: %d MHz for oper_channel", current);
        return;
    }
    p2p_dbg(p2p, "Peer didn't provide a preferred frequency list, see if any of our preferred channels are "
                 "supported by peer device");
    for (unsigned int i = 0; i < size; i++) {
        // The walk stops at the first frequency the module does not support, even if later ones
        // are supported.
        if (!p2p_supported_freq(p2p, list[i])) break;
        if (p2p_freq_to_channel(list[i], &op_class, &channel) < 0 ||
            !p2p_channels_includes(&peer->channels, op_class, channel))
            continue;
        p2p_dbg(p2p,
                "Freq %d MHz is a preferred channel and is also supported by peer, use it as the operating "
                "channel",
                static_cast<int>(list[i]));
        take(list[i]);
        return;
    }
    p2p_dbg(p2p, "None of our preferred channels are supported by peer!. Use: %d MHz for oper_channel",
            current);
}
