// Action frames from a station reaching the AP: any bytes as a WMM (ADDTS) or
// radio-measurement frame, the first byte choosing which handler gets them; an ADDTS
// answer must be a whole 91-byte response, a neighbour report answer a body of at most
// 3 + 2304 bytes.
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_neighbor.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/ap/ap_wmm.h"
#include "wireless/core/eloop.h"
#include "wireless/core/wpabuf.h"

#include <cstdlib>
#include <cstring>

namespace {

int token;

int send_mlme(void *, const uint8_t *, size_t len, int, unsigned int, const uint16_t *, size_t) {
    if (len != AP_WMM_ADDTS_RESP_LEN) std::abort();
    return 0;
}
int send_action(void *, unsigned int, unsigned int, const uint8_t *, const uint8_t *, const uint8_t *,
                const uint8_t *, size_t len, int) {
    if (len < 3 || len > 3 + 2304) std::abort();
    return 0;
}
wpa_driver_ops make_ops() {
    wpa_driver_ops o{};
    o.name = "fuzz";
    o.send_mlme = send_mlme;
    o.send_action = send_action;
    return o;
}
const wpa_driver_ops ops = make_ops();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool loop_ready = eloop_init() == 0;
    (void)loop_ready;
    if (size < 1) return 0;
    ap_config *conf = apd_config_new_default();
    if (conf == nullptr) return 0;
    memcpy(conf->bss[0]->ssid.ssid, "lab", 3);
    conf->bss[0]->ssid.ssid_len = 3;
    conf->bss[0]->radio_measurements[0] = 0x02;
    ap_interface *iface = ap_iface_alloc(nullptr);
    iface->conf = conf;
    iface->num_bss = 1;
    iface->freq = 2437;
    iface->bss = static_cast<ap_bss **>(calloc(1, sizeof(ap_bss *)));
    ap_bss *bss = iface->bss[0] = ap_bss_alloc(iface, conf, conf->bss[0]);
    bss->driver = &ops;
    bss->drv_priv = &token;
    // The sender (address 2 of the frame when it has one) is an associated WMM station.
    uint8_t sa[6] = {0x02, 0, 0, 0, 2, 0};
    if (size >= 17) memcpy(sa, data + 11, 6);
    if (ap_station *sta = ap_station_add(bss, sa)) sta->flags = AP_STA_ASSOC | AP_STA_WMM;
    const uint8_t lci[] = {1, 0, 8, 0x11}, civic[] = {1, 0, 11, 0x22};
    wpa_buf *l = wpa_buf_alloc_copy(lci, sizeof(lci)), *c = wpa_buf_alloc_copy(civic, sizeof(civic));
    ap_neighbour_set_own_report(bss);
    ap_neighbour_set(bss, sa, reinterpret_cast<const uint8_t *>("lab"), 3, l, l, c);
    wpa_buf_free(l);
    wpa_buf_free(c);

    auto *frame = static_cast<uint8_t *>(malloc(size - 1 ? size - 1 : 1));
    memcpy(frame, data + 1, size - 1);
    if (data[0] & 1)
        apd_wmm_action(bss, frame, size - 1);
    else
        ap_handle_radio_measurement(bss, frame, size - 1);
    free(frame);
    ap_station_free_all(bss);
    ap_iface_free(iface);
    return 0;
}
