// Channel switch of the access point. The announcement rides in the beacons and probe
// responses: during the switch they carry the channel switch and extended channel switch
// elements, whose count bytes the driver counts down; once the count reaches zero the driver moves the BSS
// and reports the new channel, and the beacon is rebuilt for it.
#include "wireless/ap/ap_csa.h"

#include "wireless/ap/ap_beacon.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// The beacon data handed to the driver (head, tail, the extra elements and, for a driver
// that answers probe requests itself, the probe-response template), freed together.
struct BeaconBufs {
    wpa_buf *head = nullptr, *tail = nullptr, *probe = nullptr;
    wpa_buf *beacon_ies = nullptr, *proberesp_ies = nullptr, *assocresp_ies = nullptr;
    BeaconBufs() = default;
    BeaconBufs(const BeaconBufs &) = delete;
    BeaconBufs &operator=(const BeaconBufs &) = delete;
    ~BeaconBufs() {
        for (wpa_buf *b : {head, tail, probe, beacon_ies, proberesp_ies, assocresp_ies})
            wpa_buf_free(b);
    }
    // Builds the BSS's beacon data as its settings stand now: 0, or -1.
    int build(ap_bss *bss) {
        if (ap_build_beacon(bss, &head, &tail) < 0) return -1;
        if (bss->iface->drv_flags & WPA_DRIVER_FLAGS_PROBE_RESP_OFFLOAD) {
            probe = ap_build_probe_response(bss, nullptr, 0);
            if (probe == nullptr) return -1;
        }
        return ap_build_extra_elements(bss, &beacon_ies, &proberesp_ies, &assocresp_ies);
    }
    void fill(beacon_data &b) const {
        auto bytes = [](const wpa_buf *w, uint8_t *&data, size_t &len) {
            data = w ? const_cast<uint8_t *>(wpa_buf_head(w)) : nullptr;
            len = w ? wpa_buf_len(w) : 0;
        };
        b = {};
        bytes(head, b.head, b.head_len);
        bytes(tail, b.tail, b.tail_len);
        bytes(beacon_ies, b.beacon_ies, b.beacon_ies_len);
        bytes(proberesp_ies, b.proberesp_ies, b.proberesp_ies_len);
        bytes(assocresp_ies, b.assocresp_ies, b.assocresp_ies_len);
        bytes(probe, b.probe_resp, b.probe_resp_len);
    }
};

// A decimal value after "key=" anywhere in the text; false when the key is absent, true
// with ok = false when the value is not a number within [lo, hi].
bool keyed(const char *text, const char *key, long lo, long hi, int &out, bool &ok) {
    const char *p = strstr(text, key);
    if (p == nullptr) return false;
    p += strlen(key);
    char *end = nullptr;
    errno = 0;
    const long v = strtol(p, &end, 10);
    if (end == p || errno != 0 || v < lo || v > hi || (*end != '\0' && *end != ' '))
        ok = false;
    else
        out = static_cast<int>(v);
    return true;
}

bool word(const char *text, const char *w) {
    return strstr(text, w) != nullptr;
}

int chan_of(int freq) {
    uint8_t ch = 0;
    if (ieee80211_freq_to_chan(freq, &ch) == HW_MODE_UNKNOWN) return 0;
    return ch;
}

int vht_width(const csa_settings &s) {
    switch (s.freq_params.bandwidth) {
    case 80:
        return s.freq_params.center_freq2 ? VHT_CHANWIDTH_80P80MHZ : VHT_CHANWIDTH_80MHZ;
    case 160:
        return VHT_CHANWIDTH_160MHZ;
    default:
        return VHT_CHANWIDTH_USE_HT;
    }
}

// The radio settings a channel switch changes, to apply and restore around building
// the beacon for the new channel.
struct RadioChannel {
    int channel, ht, secondary, chwidth, seg0, seg1, freq;
    static RadioChannel of(const ap_interface *iface) {
        const ap_config *c = iface->conf;
        return {c->channel,
                c->ieee80211n,
                c->secondary_channel,
                c->vht_oper_chwidth,
                c->vht_oper_centr_freq_seg0_idx,
                c->vht_oper_centr_freq_seg1_idx,
                iface->freq};
    }
    void apply(ap_interface *iface) const {
        ap_config *c = iface->conf;
        c->channel = channel;
        c->ieee80211n = ht;
        c->secondary_channel = secondary;
        c->vht_oper_chwidth = chwidth;
        c->vht_oper_centr_freq_seg0_idx = seg0;
        c->vht_oper_centr_freq_seg1_idx = seg1;
        iface->freq = freq;
    }
};

// The radio settings of the requested channel; false when they cannot be expressed.
bool target_channel(const ap_interface *iface, const csa_settings &s, RadioChannel &out) {
    const wpa_freq_params &f = s.freq_params;
    out = RadioChannel::of(iface);
    out.channel = f.channel ? f.channel : chan_of(f.freq);
    if (out.channel == 0) return false;
    switch (f.bandwidth) {
    case 0:
    case 20:
    case 40:
        out.chwidth = VHT_CHANWIDTH_USE_HT;
        break;
    case 80:
        out.chwidth = f.center_freq2 ? VHT_CHANWIDTH_80P80MHZ : VHT_CHANWIDTH_80MHZ;
        break;
    case 160:
        out.chwidth = VHT_CHANWIDTH_160MHZ;
        break;
    default:
        return false;
    }
    out.ht = f.ht_enabled;
    out.secondary = f.sec_channel_offset;
    out.seg0 = f.center_freq1 ? chan_of(f.center_freq1) : 0;
    out.seg1 = f.center_freq2 ? chan_of(f.center_freq2) : 0;
    out.freq = f.freq;
    return true;
}

// Forgets the switch the BSS was announcing.
void clear_switch(ap_bss *bss) {
    bss->cs_freq_params = {};
    bss->cs_count = 0;
    bss->cs_block_tx = 0;
    bss->cs_c_off_beacon = bss->cs_c_off_ecsa_beacon = 0;
    bss->cs_c_off_proberesp = bss->cs_c_off_ecsa_proberesp = 0;
    bss->iface->cs_oper_class = 0;
}

} // namespace

int ap_chan_switch_parse(const char *text, csa_settings *s) {
    *s = {};
    if (text == nullptr) return -1;
    char *end = nullptr;
    errno = 0;
    const long count = strtol(text, &end, 10);
    if (end == text || errno != 0 || count < 0 || count > 255 || *end != ' ') return -1;
    const char *p = end + 1;
    errno = 0;
    const long freq = strtol(p, &end, 10);
    if (end == p || errno != 0 || freq <= 0 || freq > 100000 || (*end != '\0' && *end != ' ')) return -1;
    s->cs_count = static_cast<uint8_t>(count);
    s->freq_params.freq = static_cast<int>(freq);
    bool ok = true;
    wpa_freq_params &f = s->freq_params;
    keyed(end, " center_freq1=", 0, 100000, f.center_freq1, ok);
    keyed(end, " center_freq2=", 0, 100000, f.center_freq2, ok);
    keyed(end, " bandwidth=", 0, 1000, f.bandwidth, ok);
    keyed(end, " sec_channel_offset=", -1, 1, f.sec_channel_offset, ok);
    if (!ok) return -1;
    f.ht_enabled = word(end, " ht");
    f.vht_enabled = word(end, " vht");
    s->block_tx = word(end, " blocktx") ? 1 : 0;
    return 0;
}

int ap_switch_channel(ap_bss *bss, csa_settings *s) {
    ap_interface *iface = bss->iface;
    if (!(iface->drv_flags & WPA_DRIVER_FLAGS_AP_CSA) || iface->freq <= 0 || bss->csa_in_progress) return -1;
    uint8_t op_class = 0, chan = 0;
    if (ieee80211_freq_to_channel_ext(static_cast<unsigned int>(s->freq_params.freq),
                                      s->freq_params.sec_channel_offset, vht_width(*s), &op_class,
                                      &chan) == HW_MODE_UNKNOWN)
        return -1;
    s->freq_params.channel = chan;
    if (iface->current_mode) s->freq_params.mode = iface->current_mode->mode;

    // The beacon after the switch, built with the new channel and then the old settings back.
    RadioChannel target{};
    if (!target_channel(iface, *s, target)) return -1;
    const RadioChannel old = RadioChannel::of(iface);
    target.apply(iface);
    BeaconBufs after;
    const int built = after.build(bss);
    old.apply(iface);
    if (built < 0) return -1;
    after.fill(s->beacon_after);

    // The beacons of the switch period announce it, each announcement in its place among
    // the elements; the driver counts down the count bytes at the offsets.
    bss->cs_freq_params = s->freq_params;
    bss->cs_count = s->cs_count;
    bss->cs_block_tx = s->block_tx;
    iface->cs_oper_class = op_class;
    BeaconBufs during;
    if (during.build(bss) < 0) {
        clear_switch(bss);
        return -1;
    }
    during.fill(s->beacon_csa);
    s->counter_offset_beacon[0] = static_cast<uint16_t>(bss->cs_c_off_beacon);
    s->counter_offset_beacon[1] = static_cast<uint16_t>(bss->cs_c_off_ecsa_beacon);
    if (during.probe != nullptr) {
        s->counter_offset_presp[0] = static_cast<uint16_t>(bss->cs_c_off_proberesp);
        s->counter_offset_presp[1] = static_cast<uint16_t>(bss->cs_c_off_ecsa_proberesp);
    }

    const int ret = bss->driver && bss->drv_priv && bss->driver->switch_channel
                        ? bss->driver->switch_channel(bss->drv_priv, s)
                        : -EOPNOTSUPP;
    s->beacon_after = {};
    s->beacon_csa = {};
    if (ret != 0) {
        clear_switch(bss);
        return ret;
    }
    bss->csa_in_progress = 1;
    return 0;
}

void ap_channel_switched(ap_bss *bss, int freq, int ht, int offset, int width, int cf1, int cf2) {
    ap_interface *iface = bss->iface;
    static const char *const widths[] = {"20 MHz (no HT)", "20 MHz",  "40 MHz", "80 MHz",
                                         "80+80 MHz",      "160 MHz", "5 MHz",  "10 MHz"};
    wpa_msg_iface(bss->msg_ctx, MSG_DEBUG,
                  "driver had channel switch: freq=%d, ht=%d, offset=%d, width=%d (%s), cf1=%d, cf2=%d", freq,
                  ht, offset, width, width >= 0 && width < 8 ? widths[width] : "unknown", cf1, cf2);
    const int channel = chan_of(freq);
    if (channel == 0) {
        wpa_msg_iface(bss->msg_ctx, MSG_DEBUG, "driver switched to bad channel!");
        return;
    }
    iface->freq = freq;
    int chwidth = VHT_CHANWIDTH_USE_HT;
    if (width == 3)
        chwidth = VHT_CHANWIDTH_80MHZ;
    else if (width == 4)
        chwidth = VHT_CHANWIDTH_80P80MHZ;
    else if (width == 5)
        chwidth = VHT_CHANWIDTH_160MHZ;
    const bool five = iface->current_mode && iface->current_mode->mode == HW_MODE_IEEE80211A;
    auto seg = [&](int cf) { return five && cf > 5000 ? (cf - 5000) / 5 : chan_of(cf); };
    ap_config *c = iface->conf;
    c->channel = channel;
    c->ieee80211n = ht;
    if (!ht) c->ieee80211ac = 0;
    c->secondary_channel = offset;
    c->vht_oper_chwidth = chwidth;
    c->vht_oper_centr_freq_seg0_idx = cf1 ? seg(cf1) : 0;
    c->vht_oper_centr_freq_seg1_idx = cf2 ? seg(cf2) : 0;

    const bool dfs = ieee80211_is_dfs(freq);
    if (bss->csa_in_progress && freq == bss->cs_freq_params.freq) {
        bss->csa_in_progress = 0;
        clear_switch(bss);
        ap_set_beacon(bss);
        wpa_msg_iface(bss->msg_ctx, MSG_INFO, "AP-CSA-FINISHED freq=%d dfs=%d", freq, dfs ? 1 : 0);
    } else if (iface->drv_flags & WPA_DRIVER_FLAGS_DFS_OFFLOAD) {
        wpa_msg_iface(bss->msg_ctx, MSG_INFO, "AP-CSA-FINISHED freq=%d dfs=%d", freq, dfs ? 1 : 0);
    }
}

int supp_ap_channel_switch_command(wpa_iface *iface, const char *text) {
    ap_interface *ap = iface->ap_iface;
    if (ap == nullptr || ap->num_bss == 0) return -1;
    csa_settings s{};
    if (ap_chan_switch_parse(text, &s) < 0) return -1;
    return ap_switch_channel(ap->bss[0], &s) == 0 ? 0 : -1;
}

int supp_ap_stop_ap_command(wpa_iface *iface) {
    ap_interface *ap = iface->ap_iface;
    if (ap == nullptr || ap->num_bss == 0) return -1;
    return apd_drv_stop_ap(ap->bss[0]) == 0 ? 0 : -1;
}
