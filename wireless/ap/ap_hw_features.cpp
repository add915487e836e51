// The radio's hardware modes as the access point uses them: reading them from the driver,
// choosing the configured mode and checking the configured channel, and the rate sets
// and rate elements of the chosen mode.
#include "wireless/ap/ap_hw_features.h"

#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/driver.h"

#include <cstdlib>
#include <cstring>

namespace {

void free_modes(hw_mode_info *modes, uint16_t num) {
    if (modes == nullptr) return;
    for (uint16_t i = 0; i < num; i++) {
        free(modes[i].channels);
        free(modes[i].rates);
    }
    free(modes);
}

// A radar channel is usable only when this AP can run the availability check itself
// (802.11h on a radio that detects radar) or the driver does it and the channel allows
// initiating radiation. A channel without initiating radiation is never usable.
void mark_unusable_channels(const ap_interface *iface, hw_mode_info *mode) {
    const bool ieee80211h = iface->conf && iface->conf->ieee80211h;
    const bool radar = (iface->drv_flags & WPA_DRIVER_FLAGS_RADAR) != 0;
    const bool dfs_offload = (iface->drv_flags & WPA_DRIVER_FLAGS_DFS_OFFLOAD) != 0;
    for (int i = 0; i < mode->num_channels; i++) {
        hw_channel_info &ch = mode->channels[i];
        if (!(ch.flag & AP_CHAN_RADAR)) {
            if (ch.flag & AP_CHAN_NO_IR) ch.flag |= AP_CHAN_DISABLED;
            continue;
        }
        const bool usable = (ieee80211h && radar) || (dfs_offload && !(ch.flag & AP_CHAN_NO_IR));
        if (!usable) ch.flag |= AP_CHAN_DISABLED;
    }
}

bool is_basic(const ap_interface *iface, int rate) {
    return iface->basic_rates && ap_config_rate_found(iface->basic_rates, rate);
}

uint8_t rate_byte(const ap_interface *iface, int rate) {
    return static_cast<uint8_t>(rate / 5 | (is_basic(iface, rate) ? 0x80 : 0));
}

// The membership selectors the BSS requires, in element order.
int selectors(const ap_bss *bss, uint8_t out[2]) {
    const ap_config *conf = bss->iconf;
    int n = 0;
    if (conf->ieee80211n && conf->require_ht) out[n++] = 0x80 | AP_BSS_MEMBERSHIP_SELECTOR_HT_PHY;
    if (conf->ieee80211ac && conf->require_vht) out[n++] = 0x80 | AP_BSS_MEMBERSHIP_SELECTOR_VHT_PHY;
    return n;
}

} // namespace

void ap_free_hw_features(ap_interface *iface) {
    free_modes(iface->hw_features, iface->num_hw_features);
    iface->hw_features = nullptr;
    iface->num_hw_features = 0;
    iface->current_mode = nullptr;
    free(iface->current_rates);
    iface->current_rates = nullptr;
    iface->num_rates = 0;
    free(iface->basic_rates);
    iface->basic_rates = nullptr;
}

int ap_get_hw_features(ap_interface *iface) {
    if (iface->num_bss == 0) return -1;
    ap_bss *bss = iface->bss[0];
    if (bss->driver == nullptr || bss->driver->get_hw_feature_data == nullptr || bss->drv_priv == nullptr)
        return -1;
    uint16_t num = 0, flags = 0;
    hw_mode_info *modes = bss->driver->get_hw_feature_data(bss->drv_priv, &num, &flags);
    if (modes == nullptr) return -1;
    if (num == 0) {
        free_modes(modes, num);
        return -1;
    }
    // The current mode points into the old list: it goes with it.
    iface->current_mode = nullptr;
    free_modes(iface->hw_features, iface->num_hw_features);
    iface->hw_features = modes;
    iface->num_hw_features = num;
    for (uint16_t i = 0; i < num; i++)
        mark_unusable_channels(iface, &modes[i]);
    return 0;
}

const char *ap_hw_mode_txt(int mode) {
    switch (mode) {
    case HW_MODE_IEEE80211B:
        return "IEEE 802.11b";
    case HW_MODE_IEEE80211G:
        return "IEEE 802.11g";
    case HW_MODE_IEEE80211A:
        return "IEEE 802.11a";
    case HW_MODE_IEEE80211AD:
        return "IEEE 802.11ad";
    default:
        return "UNKNOWN";
    }
}

int ap_hw_channel_usable(const hw_mode_info *mode, int chan) {
    if (mode == nullptr) return 0;
    for (int i = 0; i < mode->num_channels; i++)
        if (mode->channels[i].chan == chan) return (mode->channels[i].flag & AP_CHAN_DISABLED) ? 0 : 1;
    return 0;
}

int ap_check_hw_channel(ap_interface *iface) {
    const ap_config *conf = iface->conf;
    if (conf->channel == 0 || iface->current_mode == nullptr) return -3;
    if (!ap_hw_channel_usable(iface->current_mode, conf->channel)) return -3;
    if (conf->secondary_channel &&
        !ap_hw_channel_usable(iface->current_mode, conf->channel + 4 * conf->secondary_channel))
        return -3;
    return 0;
}

int ap_select_hw_mode(ap_interface *iface) {
    ap_config *conf = iface->conf;
    if (iface->num_hw_features == 0 || iface->hw_features == nullptr) return -1;
    // Channel 14 exists for 802.11b only.
    if (conf->channel == 14 &&
        (conf->hw_mode == HW_MODE_IEEE80211G || conf->ieee80211n || conf->ieee80211ac)) {
        conf->hw_mode = HW_MODE_IEEE80211B;
        conf->ieee80211n = 0;
        conf->ieee80211ac = 0;
    }
    iface->current_mode = nullptr;
    for (uint16_t i = 0; i < iface->num_hw_features; i++) {
        if (iface->hw_features[i].mode == conf->hw_mode) {
            iface->current_mode = &iface->hw_features[i];
            break;
        }
    }
    // The radio does not offer the configured mode (the driver's automatic channel
    // selection that could go on without one is not used by this AP).
    if (iface->current_mode == nullptr) return -2;
    return ap_check_hw_channel(iface);
}

// Basic rates: the configured list or the mode's mandatory rates; the current rates: the
// mode's rates in its order, restricted to the configured supported rates.
int ap_prepare_rates(ap_interface *iface, hw_mode_info *mode) {
    const ap_config *conf = iface->conf;
    free(iface->basic_rates);
    iface->basic_rates = nullptr;
    free(iface->current_rates);
    iface->current_rates = nullptr;
    iface->num_rates = 0;
    static const int b_basic[] = {10, 20, -1};
    static const int g_basic[] = {10, 20, 55, 110, -1};
    static const int a_basic[] = {60, 120, 240, -1};
    const int *basic = conf->basic_rates;
    if (basic == nullptr) {
        switch (mode->mode) {
        case HW_MODE_IEEE80211B:
            basic = b_basic;
            break;
        case HW_MODE_IEEE80211G:
            basic = g_basic;
            break;
        case HW_MODE_IEEE80211A:
            basic = a_basic;
            break;
        case HW_MODE_IEEE80211AD:
            return 0;
        default:
            return -1;
        }
    }
    size_t nbasic = 0;
    while (basic[nbasic] >= 0)
        nbasic++;
    const size_t nmode = mode->num_rates > 0 ? static_cast<size_t>(mode->num_rates) : 0;
    iface->basic_rates = static_cast<int *>(calloc(nbasic + 1, sizeof(int)));
    iface->current_rates = static_cast<int *>(calloc(nmode + 1, sizeof(int)));
    if (iface->basic_rates == nullptr || iface->current_rates == nullptr) return -1;
    memcpy(iface->basic_rates, basic, nbasic * sizeof(int));
    iface->basic_rates[nbasic] = -1;
    bool any_basic = false;
    for (size_t i = 0; i < nmode; i++) {
        const int r = mode->rates[i];
        if (conf->supported_rates && !ap_config_rate_found(conf->supported_rates, r)) continue;
        iface->current_rates[iface->num_rates++] = r;
        any_basic = any_basic || ap_config_rate_found(iface->basic_rates, r);
    }
    // A BSS that requires HT needs no legacy rate.
    if ((iface->num_rates == 0 || !any_basic) && !(conf->ieee80211n && conf->require_ht)) return -1;
    return 0;
}

uint8_t *ap_eid_supp_rates(const ap_bss *bss, uint8_t *eid) {
    const ap_interface *iface = bss->iface;
    if (iface->current_rates == nullptr) return eid;
    uint8_t sel[2];
    const int nsel = selectors(bss, sel);
    uint8_t *pos = eid + 2;
    int n = 0;
    for (int i = 0; i < iface->num_rates && n < 8; i++, n++)
        *pos++ = rate_byte(iface, iface->current_rates[i]);
    for (int i = 0; i < nsel && n < 8; i++, n++)
        *pos++ = sel[i];
    eid[0] = 1;
    eid[1] = static_cast<uint8_t>(n);
    return pos;
}

uint8_t *ap_eid_ext_supp_rates(const ap_bss *bss, uint8_t *eid) {
    const ap_interface *iface = bss->iface;
    if (iface->current_rates == nullptr) return eid;
    uint8_t sel[2];
    const int nsel = selectors(bss, sel);
    if (iface->num_rates + nsel <= 8) return eid;
    uint8_t *pos = eid + 2;
    // Rates from the ninth on, then the selectors the first element had no room for.
    for (int i = 8; i < iface->num_rates && pos - eid - 2 < 255; i++)
        *pos++ = rate_byte(iface, iface->current_rates[i]);
    const int sel_written = iface->num_rates >= 8 ? 0 : 8 - iface->num_rates;
    for (int i = sel_written; i < nsel && pos - eid - 2 < 255; i++)
        *pos++ = sel[i];
    eid[0] = 50;
    eid[1] = static_cast<uint8_t>(pos - eid - 2);
    return pos;
}

int ap_copy_sta_supp_rates(ap_station *sta, const ieee80211_elems *elems) {
    if (elems->supp_rates == nullptr) return 1;
    const size_t total = static_cast<size_t>(elems->supp_rates_len) + elems->ext_supp_rates_len;
    if (total > sizeof(sta->supported_rates)) return 1;
    memcpy(sta->supported_rates, elems->supp_rates, elems->supp_rates_len);
    if (elems->ext_supp_rates && elems->ext_supp_rates_len)
        memcpy(sta->supported_rates + elems->supp_rates_len, elems->ext_supp_rates,
               elems->ext_supp_rates_len);
    sta->supported_rates_len = static_cast<int>(total);
    return 0;
}

int ap_sta_rates_non_erp(const ap_station *sta) {
    for (int i = 0; i < sta->supported_rates_len; i++)
        if ((sta->supported_rates[i] & 0x7f) > 22) return 0;
    return 1;
}
