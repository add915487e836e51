// Radio-measurement frames from the air with any bytes (measurement requests, neighbor
// report responses, link measurement requests) and NEIGHBOR_REP_REQUEST arguments, in
// any order, against a connected station that measures: no read outside a frame, every
// answer a well-formed action frame.
#include "supp_fuzz_iface.h"
#include "wireless/core/ctrl_scan.h"
#include "wireless/core/driver.h"
#include "wireless/core/eloop.h"
#include "wireless/core/rrm.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpabuf.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int token;
const uint8_t ap[6] = {0x02, 0, 0, 0, 0xaa, 0x01};

void *f_init(void *, const char *) {
    return &token;
}
int f_capa(void *, wpa_driver_capa *capa) {
    *capa = {};
    capa->rrm_flags = 0xb;
    return 0;
}
// Each answer is category 5 with a report action, and its elements fit the frame.
int f_action(void *, unsigned int, unsigned int, const uint8_t *, const uint8_t *, const uint8_t *,
             const uint8_t *data, size_t len, int) {
    if (len < 3 || data[0] != 5 || (data[1] != 1 && data[1] != 3 && data[1] != 4)) abort();
    size_t pos = data[1] == 3 ? len : 3;
    while (pos < len) {
        if (pos + 2 > len || pos + 2 + data[pos + 1] > len) abort();
        pos += 2 + data[pos + 1];
    }
    return 0;
}

const wpa_driver_ops ops = [] {
    wpa_driver_ops o{};
    o.name = "fuzzrrm";
    o.desc = "fuzz";
    o.init = f_init;
    o.get_capa = f_capa;
    o.send_action = f_action;
    return o;
}();
const wpa_driver_ops *const drivers[] = {&ops, nullptr};

wpa_iface *make_iface() {
    wpa_driver_list_set(drivers);
    wpa_params params{};
    supplicant_eapol_open = fuzz_eapol_without_socket;
    wpa_global *global = supplicant_init(&params);
    if (global == nullptr) return nullptr;
    wpa_iface_params p{};
    p.ifname = "fuzz0";
    p.driver = "fuzzrrm";
    wpa_iface *iface = supplicant_add_iface(global, &p, nullptr);
    if (iface == nullptr) return nullptr;
    memcpy(iface->bssid, ap, 6);
    iface->assoc_freq = 2437;
    iface->lci = wpa_buf_parse_hex("00aabbccdd");
    os_get_reltime(&iface->lci_time);
    return iface;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static wpa_iface *iface = make_iface();
    if (iface == nullptr) abort();
    iface->wpa_state = WPA_COMPLETED;
    iface->rrm.rrm_used = 1;
    // Records: an operation byte, a length byte, that many bytes.
    while (size >= 2) {
        const uint8_t op = data[0];
        size_t n = data[1];
        data += 2;
        size -= 2;
        if (n > size) n = size;
        std::vector<uint8_t> piece(data, data + n); // exactly n bytes, so reads beyond show
        switch (op % 5) {
        case 0:
            supp_rrm_handle_radio_measurement_request(iface, ap, piece.data(), n);
            break;
        case 1:
            supp_rrm_process_neighbor_rep(iface, piece.data(), n);
            break;
        case 2:
            supp_rrm_handle_link_measurement_request(iface, ap, piece.data(), n, -static_cast<int>(op));
            break;
        case 3: {
            // The request needs a current BSS, which this station lacks: the arguments are
            // parsed and the request refused.
            std::string text(reinterpret_cast<const char *>(piece.data()), n);
            text = text.c_str();
            char reply[64];
            ctrl_neighbor_rep_request(iface, text.data(), reply, sizeof reply);
            break;
        }
        default:
            supp_rrm_reset(iface);
            eloop_run_due(10, 0);
            break;
        }
        data += n;
        size -= n;
    }
    supp_rrm_reset(iface);
    return 0;
}
