// Prints the access point's beacon and probe response as this tree builds them, so that
// the system tests can hand them to independent dissectors (tshark).
//
//   ap_frames [wmm=0|1] [uapsd=0|1] [count=N] [ht=0|1] [require_ht=0|1] [ftm=0|1]
//             [wmm_ac_<ac>_<param>=VALUE ...]
//
// An open 802.11g BSS "qmr-frames" on channel 6 of a radio with the 802.11g rates and
// U-APSD for its AP stations. The wmm_ac_* words go through the supplicant's global
// option parser and from there to the AP's WMM parameters, as the supplicant does when it
// starts an AP; a word it refuses ends the tool with status 2. Output: the beacon (head
// and tail together) and the probe response, one line of hex each.
// Exit status: 0, or 2 for a bad word.
#include "wireless/ap/ap_beacon.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/config.h"
#include "wireless/core/driver.h"
#include "wireless/core/wpabuf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void print_hex(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        printf("%02x", p[i]);
}

bool word(const std::string &w, const char *name, int *out) {
    const std::string prefix = std::string(name) + "=";
    if (w.compare(0, prefix.size(), prefix) != 0) return false;
    *out = atoi(w.c_str() + prefix.size());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    wpa_config *wconf = wpa_config_alloc_empty("/var/wifi", nullptr);
    ap_config *conf = apd_config_new_default();
    if (wconf == nullptr || conf == nullptr) return 1;
    int wmm = 1, uapsd = 0, ftm = 0;
    for (int i = 1; i < argc; i++) {
        std::string w = argv[i];
        if (word(w, "wmm", &wmm) || word(w, "uapsd", &uapsd) || word(w, "count", &conf->wmm_param_count) ||
            word(w, "ht", &conf->ieee80211n) || word(w, "require_ht", &conf->require_ht) ||
            word(w, "ftm", &ftm))
            continue;
        if (w.compare(0, 7, "wmm_ac_") == 0 && wpa_config_process_global(wconf, w.data(), 0) == 0) continue;
        fprintf(stderr, "ap_frames: bad word %s\n", argv[i]);
        apd_config_release(conf);
        wpa_config_free(wconf);
        return 2;
    }
    for (int i = 0; i < 4; i++) {
        const wpa_wmm_ac &c = wconf->wmm_ac_params[i];
        conf->wmm_ac_params[i] = {c.cwmin, c.cwmax, c.aifs, c.txop_limit, c.admission_control_mandatory};
    }
    conf->hw_mode = HW_MODE_IEEE80211G;
    conf->channel = 6;
    ap_bss_config *bc = conf->bss[0];
    memcpy(bc->ssid.ssid, "qmr-frames", 10);
    bc->ssid.ssid_len = 10;
    bc->ssid.ssid_set = 1;
    bc->wmm_enabled = wmm;
    bc->wmm_uapsd = uapsd;
    bc->ftm_responder = ftm;

    static int rates[] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
    hw_mode_info mode{};
    mode.mode = HW_MODE_IEEE80211G;
    mode.num_rates = 12;
    mode.rates = rates;
    ap_interface *iface = ap_iface_alloc(nullptr);
    iface->conf = conf;
    iface->num_bss = 1;
    iface->freq = 2437;
    iface->drv_flags = WPA_DRIVER_FLAGS_AP_UAPSD | WPA_DRIVER_FLAGS_AP_CSA;
    iface->bss = static_cast<ap_bss **>(calloc(1, sizeof(ap_bss *)));
    ap_bss *bss = iface->bss[0] = ap_bss_alloc(iface, conf, bc);
    static const uint8_t own[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
    memcpy(bss->own_addr, own, 6);
    iface->current_mode = &mode;
    int status = 1;
    wpa_buf *head = nullptr, *tail = nullptr, *probe = nullptr;
    if (ap_prepare_rates(iface, &mode) == 0 && ap_build_beacon(bss, &head, &tail) == 0 &&
        (probe = ap_build_probe_response(bss, nullptr, 0)) != nullptr) {
        print_hex(wpa_buf_head(head), wpa_buf_len(head));
        print_hex(wpa_buf_head(tail), wpa_buf_len(tail));
        printf("\n");
        print_hex(wpa_buf_head(probe), wpa_buf_len(probe));
        printf("\n");
        status = 0;
    }
    wpa_buf_free(head);
    wpa_buf_free(tail);
    wpa_buf_free(probe);
    iface->current_mode = nullptr;
    ap_iface_free(iface);
    wpa_config_free(wconf);
    return status;
}
