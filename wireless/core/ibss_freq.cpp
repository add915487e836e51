// The channel of an IBSS the station joins or starts: the network's frequency, or that of
// an IBSS of the same SSID heard in the last scan, widened to HT40 and VHT where the radio,
// the ciphers and the regulatory flags of the channels allow it.
#include "wireless/core/ibss_freq.h"

#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/bss.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/config.h"
#include "wireless/core/driver.h"
#include "wireless/core/scan.h"
#include "wireless/core/supplicant.h"

#include <cstring>

namespace {

constexpr int ChanDisabled = 0x1, ChanNoIr = 0x2, ChanRadar = 0x8, ChanHt40Plus = 0x10, ChanHt40Minus = 0x20;
constexpr uint16_t CapabilityIbss = 0x0002;

const hw_mode_info *mode_of(const wpa_iface *iface, int freq) {
    // 2.4 GHz channels belong to the G mode, 5 GHz ones to A.
    const int want = freq >= 4900 ? HW_MODE_IEEE80211A : HW_MODE_IEEE80211G;
    for (unsigned int i = 0; iface->hw_modes && i < iface->num_hw_modes; i++)
        if (iface->hw_modes[i].mode == want) return &iface->hw_modes[i];
    return nullptr;
}

const hw_channel_info *channel_of(const hw_mode_info *mode, int chan) {
    for (int i = 0; i < mode->num_channels; i++)
        if (mode->channels[i].chan == chan) return &mode->channels[i];
    return nullptr;
}

bool usable(const hw_channel_info *c, int bad_flags) {
    return c != nullptr && !(c->flag & bad_flags);
}

const wpa_bss *ibss_of_ssid(const wpa_iface *iface, const wpa_network *ssid) {
    for (unsigned int i = 0; iface->last_scan_res && i < iface->last_scan_res_used; i++) {
        const wpa_bss *bss = iface->last_scan_res[i];
        if (bss && (bss->caps & CapabilityIbss) && bss->ssid_len == ssid->ssid.len &&
            std::memcmp(bss->ssid, ssid->ssid.data, bss->ssid_len) == 0)
            return bss;
    }
    return nullptr;
}

// The secondary channel of a 40 MHz channel in the 5 GHz band lies above these
// primaries, below all others.
bool secondary_above(int chan) {
    static const int above[] = {36, 44, 52, 60, 100, 108, 116, 124, 132, 149, 157, 184, 192};
    for (int a : above)
        if (a == chan) return true;
    return false;
}

const int Vht80Starts[] = {36, 52, 100, 116, 132, 149};

} // namespace

void supp_setup_ibss_freq(wpa_iface *iface, const wpa_network *ssid, wpa_freq_params *freq) {
    freq->freq = ssid->frequency;
    const bool ibss = ssid->mode == SUPP_MODE_IBSS;
    bool joining = false;
    if (ibss && !ssid->fixed_freq) {
        if (const wpa_bss *bss = ibss_of_ssid(iface, ssid)) {
            freq->freq = bss->freq;
            joining = true;
        }
    }

    if (ibss && !(iface->drv_flags & WPA_DRIVER_FLAGS_HT_IBSS)) return;
    if (iface->group_cipher == WPA_CIPHER_WEP40 || iface->group_cipher == WPA_CIPHER_WEP104 ||
        iface->pairwise_cipher == WPA_CIPHER_TKIP)
        return;
    const hw_mode_info *mode = mode_of(iface, freq->freq);
    if (mode == nullptr || !hw_ht_supported(mode)) return;
    const int chan = hw_get_chan(mode, freq->freq);
    const hw_channel_info *pri = channel_of(mode, chan);
    if (pri == nullptr) return;

    wpa_freq_params f{};
    f.freq = freq->freq;
    f.channel = chan;
    f.ht_enabled = 1;
    f.mode = mode->mode;
    int sec_offset = 0;
    if (mode->mode == HW_MODE_IEEE80211A) {
        const bool above = secondary_above(chan);
        const int sec_chan = above ? chan + 4 : chan - 4;
        if (usable(pri, ChanDisabled) && usable(channel_of(mode, sec_chan), ChanDisabled) &&
            (pri->flag & (above ? ChanHt40Plus : ChanHt40Minus)))
            sec_offset = above ? 1 : -1;
        if (sec_offset && !joining) {
            // A network of our own: the neighbours' 40 MHz channels decide.
            wpa_scan_results *res = supplicant_get_scan_results(iface, nullptr, 0);
            const int pair = check_40mhz_pair(mode, res, chan, sec_chan);
            wpa_scan_results_free(res);
            if (pair == 2) {
                f.channel = sec_chan;
                f.freq = hw_get_freq(mode, sec_chan);
                sec_offset = -sec_offset;
            } else if (pair != 1) {
                sec_offset = 0;
            }
        }
    }
    f.sec_channel_offset = sec_offset;

    int chwidth = VHT_CHANWIDTH_USE_HT, seg0 = 0, seg1 = 0;
    // VHT widths build on a 40 MHz channel. Trying them without one (after the pair was
    // refused, or a neighbour's channel forced 20 MHz) would only fail the check below and
    // start the network without HT at all, where HT20 was there to be had.
    if (sec_offset && hw_vht_supported(mode) && (!ibss || (iface->drv_flags & WPA_DRIVER_FLAGS_VHT_IBSS))) {
        int first = 0;
        for (int start : Vht80Starts)
            if (f.channel >= start && f.channel < start + 16) first = start;
        bool whole = first != 0;
        for (int k = 0; whole && k < 4; k++)
            whole = usable(channel_of(mode, first + 4 * k), ChanDisabled | ChanNoIr);
        if (whole) {
            f.vht_enabled = 1;
            chwidth = VHT_CHANWIDTH_80MHZ;
            seg0 = first + 6;
            if (ssid->max_oper_chwidth == VHT_CHANWIDTH_80P80MHZ) {
                for (int start : Vht80Starts) {
                    if (start == first || start == first + 16 || start == first - 16) continue;
                    bool any = false;
                    for (int k = 0; !any && k < 4; k++)
                        any = usable(channel_of(mode, start + 4 * k), ChanDisabled | ChanNoIr | ChanRadar);
                    if (any) {
                        chwidth = VHT_CHANWIDTH_80P80MHZ;
                        seg1 = start + 6;
                        break;
                    }
                }
            } else if (ssid->max_oper_chwidth == VHT_CHANWIDTH_160MHZ && (f.freq == 5180 || f.freq == 5520)) {
                chwidth = VHT_CHANWIDTH_160MHZ;
                seg0 = f.freq == 5180 ? 50 : 114;
            }
        }
    }

    hw_freq_params checked;
    if (hw_set_freq_params(&checked, f.mode, f.freq, f.channel, f.ht_enabled, f.vht_enabled,
                           f.sec_channel_offset, chwidth, seg0, seg1, mode->vht_capab) != 0)
        return; // not a valid set-up: the frequency alone
    freq->mode = checked.mode;
    freq->freq = checked.freq;
    freq->channel = checked.channel;
    freq->ht_enabled = checked.ht_enabled;
    freq->sec_channel_offset = checked.sec_channel_offset;
    freq->vht_enabled = checked.vht_enabled;
    freq->center_freq1 = checked.center_freq1;
    freq->center_freq2 = checked.center_freq2;
    freq->bandwidth = checked.bandwidth;
}
