// DFS channel bookkeeping of the access point. A configuration occupies a group of
// adjacent 20 MHz channels (1, 2, 4 or 8); after radar the AP needs a whole group again,
// beginning at one of the channels a group of that width may begin at.
#include "wireless/ap/ap_dfs.h"

#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/os.h"

#include <cstring>

// ap_dfs_pick_channel draws its random bytes through this pointer. Pointing it at another function
// changes the source, and a negative return from that function makes the pick give null.
int (*ap_dfs_random)(unsigned char *buf, size_t len) = os_get_random;

namespace {

// Width codes of nl80211 as the driver reports them with radar events.
enum : int { Width20NoHt = 0, Width20 = 1, Width40 = 2, Width80 = 3, Width80P80 = 4, Width160 = 5 };

// Whether a group of n channels may begin at the channel.
bool may_begin(int chan, int n) {
    // These lists hold the channels that groups of 2, 4 and 8 may begin at. Any width other than 4
    // or 8 uses the first list, so may_begin(44, 2) is true but may_begin(44, 4) is false.
    static const int g40[] = {36, 44, 52, 60, 100, 108, 116, 124, 132, 149, 157, 184, 192};
    static const int g80[] = {36, 52, 100, 116, 132, 149};
    static const int g160[] = {36, 100};
    const int *list = g40;
    size_t len = sizeof(g40) / sizeof(g40[0]);
    if (n == 4) {
        list = g80;
        len = sizeof(g80) / sizeof(g80[0]);
    } else if (n == 8) {
        list = g160;
        len = sizeof(g160) / sizeof(g160[0]);
    }
    for (size_t k = 0; k < len; k++)
        if (list[k] == chan) return true;
    return false;
}

// A disabled channel never passes, and a channel without the radar flag always passes. A radar
// channel passes unless it is marked unavailable. With available_only it must also be marked
// available, so a radar channel that is only usable, or has no state bits, passes only without
// available_only.
bool channel_usable(const hw_channel_info &c, bool available_only) {
    if (c.flag & AP_CHAN_DISABLED) return false;
    if (!(c.flag & AP_CHAN_RADAR)) return true;
    const int state = c.flag & AP_CHAN_DFS_MASK;
    if (state == AP_CHAN_DFS_UNAVAILABLE) return false;
    return !available_only || state == AP_CHAN_DFS_AVAILABLE;
}

// Whether the group of n channels from index i on is whole and usable.
bool group_usable(const hw_mode_info *mode, int i, int n, bool available_only) {
    // Members of the group are found by frequency, not by index, searching from index i onward.
    // With the channel at 5180 and n = 4, the group needs 5180, 5200, 5220 and 5240 in the mode.
    // It fails if any of them is missing or unusable.
    const int first = mode->channels[i].freq;
    for (int k = 0; k < n; k++) {
        const hw_channel_info *found = nullptr;
        for (int j = i; j < mode->num_channels && found == nullptr; j++)
            if (mode->channels[j].freq == first + 20 * k) found = &mode->channels[j];
        if (found == nullptr || !channel_usable(*found, available_only)) return false;
    }
    return true;
}

bool in_list(int chan, const int *allowed, size_t count) {
    for (size_t k = 0; k < count; k++)
        if (allowed[k] == chan) return true;
    return false;
}

} // namespace

hw_channel_info *ap_dfs_pick_channel(ap_interface *iface, bool available_only, const int *allowed,
                                     size_t count, int *secondary, int *seg0, int *seg1) {
    hw_mode_info *mode = iface->current_mode;
    if (mode == nullptr || mode->mode != HW_MODE_IEEE80211A) return nullptr;
    const ap_config *c = iface->conf;
    const bool grouped = c->ieee80211n && c->secondary_channel;
    const int n = ap_dfs_group_size(c);
    // The lambda runs twice for each index, once to count and once to select. Nothing changes
    // between the two passes, so both see the same candidates.
    auto candidate = [&](int i) {
        const int chan = mode->channels[i].chan;
        if (grouped && !may_begin(chan, n)) return false;
        if (!group_usable(mode, i, n, available_only)) return false;
        return allowed == nullptr || count == 0 || in_list(chan, allowed, count);
    };
    int candidates = 0;
    for (int i = 0; i < mode->num_channels; i++)
        if (candidate(i)) candidates++;
    if (candidates == 0) return nullptr;
    // Example: with 3 candidates and r = 10, the pick is 10 % 3 = 1, so the second candidate in
    // array order is chosen. The post-decrement of pick counts down past the earlier candidates.
    uint32_t r = 0;
    if (ap_dfs_random(reinterpret_cast<unsigned char *>(&r), sizeof(r)) < 0) return nullptr;
    int pick = static_cast<int>(r % static_cast<uint32_t>(candidates));
    hw_channel_info *chosen = nullptr;
    for (int i = 0; i < mode->num_channels && chosen == nullptr; i++)
        if (candidate(i) && pick-- == 0) chosen = &mode->channels[i];
    if (chosen == nullptr) return nullptr;

    *secondary = c->secondary_channel ? 1 : 0;
    *seg0 = 0;
    *seg1 = 0;
    // The centre segment comes from the group's first channel, with channel numbers stepping by
    // four per 20 MHz. From 36, 80 MHz gives 42 and 160 MHz gives 50. At 20/40 MHz it gives 38
    // with a secondary offset and 36 without. For 80+80 both segments stay 0.
    if (c->ieee80211ac) {
        switch (c->vht_oper_chwidth) {
        case VHT_CHANWIDTH_80MHZ:
            *seg0 = chosen->chan + 6;
            break;
        case VHT_CHANWIDTH_160MHZ:
            *seg0 = chosen->chan + 14;
            break;
        case VHT_CHANWIDTH_80P80MHZ:
            break;
        default:
            *seg0 = chosen->chan + (*secondary ? 2 : 0);
            break;
        }
    }
    return chosen;
}

// Examples: width 80 with cf1 5210 gives start 5180 and count 4. Width 40 with cf1 5190 gives 5180
// and 2. A 20 MHz report with freq 0 takes cf1 instead. 80+80 and unknown codes cover only freq
// itself.
void ap_dfs_reported_range(int freq, int width, int cf1, int *start, int *count) {
    *start = freq;
    *count = 1;
    switch (width) {
    case Width20NoHt:
    case Width20:
        if (freq == 0) *start = cf1;
        break;
    case Width40:
        *start = cf1 - 10;
        *count = 2;
        break;
    case Width80:
        *start = cf1 - 30;
        *count = 4;
        break;
    case Width160:
        *start = cf1 - 70;
        *count = 8;
        break;
    default:
        break;
    }
}

void ap_dfs_set_state(ap_interface *iface, int freq, int width, int cf1, int state) {
    hw_mode_info *mode = iface->current_mode;
    if (mode == nullptr || mode->mode != HW_MODE_IEEE80211A) return;
    int start = freq, n = 1;
    ap_dfs_reported_range(freq, width, cf1, &start, &n);
    for (int i = 0; i < mode->num_channels; i++) {
        hw_channel_info &ch = mode->channels[i];
        // Only radar channels carry a DFS state. The new state replaces the DFS bits and keeps
        // every other flag.
        if (!(ch.flag & AP_CHAN_RADAR)) continue;
        for (int k = 0; k < n; k++)
            if (ch.freq == start + 20 * k) ch.flag = (ch.flag & ~AP_CHAN_DFS_MASK) | state;
    }
}
