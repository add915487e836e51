// Traffic streams with any input: WMM_AC_* command arguments from local clients and WMM
// action frames from the air, in any order, against a station associated with an access
// point that requires admission control for every category. The station must read no
// byte outside a frame and keep its answers bounded.
#include "supp_fuzz_iface.h"
#include "wireless/core/ctrl_scan.h"
#include "wireless/core/driver.h"
#include "wireless/core/eloop.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wmm_ac.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int token;
const uint8_t ap[6] = {0x02, 0, 0, 0, 0xaa, 0x01};
const uint8_t own[6] = {0x02, 0, 0, 0, 0x01, 0x00};
// Association response elements: rates and a WMM parameter element with the
// admission-control bit on every category.
const uint8_t resp_ies[] = {1, 4, 0x82, 0x84, 0x8b, 0x96, 0xdd, 24,   0x00, 0x50, 0xf2,
                            2, 1, 1,    0,    0,    0x13, 0xa4, 0,    0,    0x37, 0xa4,
                            0, 0, 0x52, 0x43, 94,   0,    0x72, 0x32, 47,   0};

void *f_init(void *, const char *) {
    return &token;
}
int f_capa(void *, wpa_driver_capa *capa) {
    *capa = {};
    capa->wmm_ac_supported = 1;
    return 0;
}
int f_action(void *, unsigned int, unsigned int, const uint8_t *, const uint8_t *, const uint8_t *,
             const uint8_t *data, size_t len, int) {
    if (len != 67 || data[0] != 17) abort(); // every WMM action frame the station sends
    return 0;
}
int f_add(void *, uint8_t tsid, const uint8_t *, uint8_t up, uint16_t) {
    return tsid < 8 && up < 8 ? 0 : (abort(), 0);
}
int f_del(void *, uint8_t, const uint8_t *) {
    return 0;
}

const wpa_driver_ops ops = [] {
    wpa_driver_ops o{};
    o.name = "fuzzwmm";
    o.desc = "fuzz";
    o.init = f_init;
    o.get_capa = f_capa;
    o.send_action = f_action;
    o.add_tx_ts = f_add;
    o.del_tx_ts = f_del;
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
    p.driver = "fuzzwmm";
    wpa_iface *iface = supplicant_add_iface(global, &p, nullptr);
    if (iface == nullptr) return nullptr;
    memcpy(iface->bssid, ap, 6);
    memcpy(iface->own_addr, own, 6);
    iface->assoc_freq = 2437;
    return iface;
}

void command(wpa_iface *iface, int (*handler)(wpa_iface *, char *, char *, size_t), const uint8_t *p,
             size_t n) {
    std::string text(reinterpret_cast<const char *>(p), n);
    text = text.c_str();
    char reply[4096];
    int len = handler(iface, text.data(), reply, sizeof reply);
    if (len >= static_cast<int>(sizeof reply) || (len < 0 && len != -1 && len != CTRL_REPLY_OK)) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static wpa_iface *iface = make_iface();
    if (iface == nullptr) abort();
    wmm_ac_notify_assoc(iface, resp_ies, sizeof resp_ies, 1, 0x5);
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
            command(iface, ctrl_wmm_ac_addts, piece.data(), n);
            break;
        case 1:
            wmm_ac_rx_action(iface, own, ap, piece.data(), n);
            break;
        case 2:
            command(iface, ctrl_wmm_ac_delts, piece.data(), n);
            break;
        case 3:
            eloop_run_due(10, 0); // the pending request's second runs out
            break;
        default: {
            char reply[4096];
            if (ctrl_wmm_ac_status(iface, nullptr, reply, sizeof reply) >= static_cast<int>(sizeof reply))
                abort();
            break;
        }
        }
        data += n;
        size -= n;
    }
    wmm_ac_notify_disassoc(iface);
    eloop_run_due(10, 0);
    return 0;
}
