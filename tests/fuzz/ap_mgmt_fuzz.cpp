// Management frames from the air reaching the access point, with the transmit status of
// its answers and its station timers in between. The input is a sequence of steps: a
// control byte (step kind and one of four station addresses), a 16-bit length and that
// many bytes. Every frame the AP sends must be a whole management frame that fits its
// buffer, and the station table must stay consistent.
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_mgmt.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/eloop.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int token;
const uint8_t own[6] = {0x02, 0, 0, 0, 0x01, 0x00};
std::vector<std::vector<uint8_t>> sent;

int send_mlme(void *, const uint8_t *data, size_t len, int, unsigned int, const uint16_t *, size_t) {
    if (len < 24 || len > 2304 || (data[0] & 0x0c) != 0) std::abort();
    sent.emplace_back(data, data + len);
    return 0;
}
int sta_add(void *, wpa_driver_sta_add_params *p) {
    if (p->supp_rates_len > 32) std::abort();
    return p->addr[4] == 0x0f ? -1 : 0; // one station the driver refuses
}
int sta_remove(void *, const uint8_t *) {
    return 0;
}
int get_inact_sec(void *, const uint8_t *addr) {
    return addr[4] == 0x0e ? -2 : addr[4] == 0x0d ? -1 : 400;
}

wpa_driver_ops make_ops() {
    wpa_driver_ops o{};
    o.name = "fuzz";
    o.send_mlme = send_mlme;
    o.sta_add = sta_add;
    o.sta_remove = sta_remove;
    o.get_inact_sec = get_inact_sec;
    return o;
}
const wpa_driver_ops ops = make_ops();

void check_table(ap_bss *bss) {
    int n = 0;
    for (ap_station *s = bss->sta_list; s; s = s->next) {
        if (ap_station_find(bss, s->addr) != s) std::abort();
        if (s->aid && !(bss->sta_aid[(s->aid - 1) / 32] & (1u << ((s->aid - 1) % 32)))) std::abort();
        n++;
    }
    if (n != bss->num_sta) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = eloop_init() == 0;
    if (!ready || size < 1) return 0;
    static int rates[] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
    hw_mode_info mode{};
    mode.mode = HW_MODE_IEEE80211G;
    mode.num_rates = 12;
    mode.rates = rates;
    ap_config *conf = apd_config_new_default();
    if (conf == nullptr) return 0;
    conf->hw_mode = HW_MODE_IEEE80211G;
    conf->channel = 6;
    memcpy(conf->bss[0]->ssid.ssid, "lab", 3);
    conf->bss[0]->ssid.ssid_len = 3;
    conf->bss[0]->max_num_sta = 3;
    conf->bss[0]->wps_state = data[0] & 1 ? 2 : 0;
    conf->bss[0]->wpa = data[0] & 2 ? 2 : 0;
    conf->bss[0]->wmm_enabled = data[0] & 4 ? 1 : 0;
    ap_interface *iface = ap_iface_alloc(nullptr);
    iface->conf = conf;
    iface->num_bss = 1;
    iface->bss = static_cast<ap_bss **>(calloc(1, sizeof(ap_bss *)));
    ap_bss *bss = iface->bss[0] = ap_bss_alloc(iface, conf, conf->bss[0]);
    bss->driver = &ops;
    bss->drv_priv = &token;
    memcpy(bss->own_addr, own, 6);
    iface->current_mode = &mode;
    sent.clear();

    if (ap_prepare_rates(iface, &mode) == 0) {
        size_t pos = 1;
        while (pos + 3 <= size) {
            const uint8_t ctl = data[pos];
            size_t len = static_cast<size_t>(data[pos + 1] | data[pos + 2] << 8);
            pos += 3;
            if (len > size - pos) len = size - pos;
            uint8_t sta[6] = {0x02, 0, 0, 0, static_cast<uint8_t>(0x0c + ((ctl >> 2) & 3)), 0x01};
            std::vector<uint8_t> frame;
            switch (ctl & 3) {
            case 0: // a frame as it came
                frame.assign(data + pos, data + pos + len);
                break;
            case 1:   // a frame from a station to the AP: frame control, then the body
            case 2: { // the transmit status of an AP frame to that station
                frame.resize(24);
                if (len >= 2) memcpy(frame.data(), data + pos, 2);
                memcpy(&frame[4], (ctl & 3) == 1 ? own : sta, 6);
                memcpy(&frame[10], (ctl & 3) == 1 ? sta : own, 6);
                memcpy(&frame[16], own, 6);
                if (len > 2) frame.insert(frame.end(), data + pos + 2, data + pos + len);
                break;
            }
            default: // time passes for the timers
                eloop_run_due(len % 400, 0);
                break;
            }
            pos += len;
            if ((ctl & 3) == 3) {
                check_table(bss);
                continue;
            }
            // An exact copy, so the sanitizer sees any read past the frame.
            auto *copy = static_cast<uint8_t *>(malloc(frame.size() ? frame.size() : 1));
            if (!frame.empty()) memcpy(copy, frame.data(), frame.size());
            if ((ctl & 3) == 2)
                ap_handle_tx_status(bss, copy, frame.size(), frame.size() >= 2 ? (copy[0] >> 4) & 0xf : 0,
                                    ctl >> 4 & 1);
            else
                ap_handle_mgmt(bss, copy, frame.size(), nullptr);
            free(copy);
            check_table(bss);
        }
    }
    ap_iface_deinit(iface);
    iface->current_mode = nullptr;
    ap_iface_free(iface);
    return 0;
}
