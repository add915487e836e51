// Probe requests from the air reaching the access point: any bytes as a frame, with the
// first byte choosing the hidden-SSID mode; the answer, when one goes out, must be a
// whole probe response to the requester.
#include "wireless/ap/ap_beacon.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/common/ieee802_11_common.h"

#include <cstdlib>
#include <cstring>

namespace {

int token;

int send_mlme(void *, const uint8_t *data, size_t len, int, unsigned int, const uint16_t *, size_t) {
    if (len < 36 || data[0] != 0x50) std::abort();
    return 0;
}

wpa_driver_ops make_ops() {
    wpa_driver_ops o{};
    o.name = "fuzz";
    o.send_mlme = send_mlme;
    return o;
}
const wpa_driver_ops ops = make_ops();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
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
    conf->bss[0]->ignore_broadcast_ssid = data[0] % 3;
    conf->bss[0]->p2p = data[0] & 0x08 ? 3 : 0;
    ap_interface *iface = ap_iface_alloc(nullptr);
    iface->conf = conf;
    iface->num_bss = 1;
    iface->bss = static_cast<ap_bss **>(calloc(1, sizeof(ap_bss *)));
    ap_bss *bss = iface->bss[0] = ap_bss_alloc(iface, conf, conf->bss[0]);
    bss->driver = &ops;
    bss->drv_priv = &token;
    iface->current_mode = &mode;
    if (ap_prepare_rates(iface, &mode) == 0) {
        // An exact copy, so the sanitizer sees any read past the frame.
        auto *frame = static_cast<uint8_t *>(malloc(size - 1 ? size - 1 : 1));
        memcpy(frame, data + 1, size - 1);
        ap_handle_probe_request(bss, frame, size - 1, -40);
        free(frame);
    }
    iface->current_mode = nullptr;
    ap_iface_free(iface);
    return 0;
}
