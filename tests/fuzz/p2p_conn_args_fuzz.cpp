// The P2P connection commands from any local client: the P2P_CONNECT and P2P_PROV_DISC
// argument parsers must stay inside their text and give only values that can be used
// (a PIN of four or eight digits, an SSID of at most 32 bytes, an intent of 0 to 15, a
// width code), and the command words must answer every text with a bounded reply and
// leave nothing pending once the operation is cancelled.
#include "supp_fuzz_iface.h"
#include "wireless/core/ctrl_iface.h"
#include "wireless/core/supplicant.h"
#include "wireless/p2p/p2p_conn.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int token;
void *fuzz_init(void *, const char *) {
    return &token;
}

int fuzz_get_capa(void *, wpa_driver_capa *capa) {
    memset(capa, 0, sizeof(*capa));
    capa->flags = WPA_DRIVER_FLAGS_P2P_CAPABLE;
    return 0;
}

const wpa_driver_ops fuzz_ops = [] {
    wpa_driver_ops ops{};
    ops.name = "fuzz";
    ops.desc = "fuzz";
    ops.init = fuzz_init;
    ops.get_capa = fuzz_get_capa;
    return ops;
}();
const wpa_driver_ops *const fuzz_drivers[] = {&fuzz_ops, nullptr};

wpa_iface *make_iface() {
    wpa_driver_list_set(fuzz_drivers);
    wpa_params params{};
    supplicant_eapol_open = fuzz_eapol_without_socket;
    wpa_global *global = supplicant_init(&params);
    wpa_iface_params p{};
    p.ifname = "fuzz0";
    p.driver = "fuzz";
    return supplicant_add_iface(global, &p, nullptr);
}

void run(wpa_iface *iface, std::string cmd) {
    size_t len = 0;
    char *reply = wpa_ctrl_iface_process(iface, cmd.data(), &len);
    if (reply == nullptr ? len != 1 : len >= 4096) abort();
    free(reply);
}

void check_connect(const std::string &text) {
    supp_p2p_connect_args a;
    const int r = supp_p2p_parse_connect(text.c_str(), 0, 0, &a);
    if (r != 0 && r != -1 && r != -2) abort();
    if (r != 0) return;
    const size_t pin = strnlen(a.pin, sizeof(a.pin));
    if (pin == sizeof(a.pin) || (pin != 0 && pin != 4 && pin != 8)) abort();
    for (size_t i = 0; i < pin; i++)
        if (a.pin[i] < '0' || a.pin[i] > '9') abort();
    if (a.ssid_len > sizeof(a.ssid) || a.go_intent < -1 || a.go_intent > 15 || a.freq < 0 || a.chwidth < 0 ||
        a.chwidth > 3 || a.wps_method < 1 || a.wps_method > 5 || a.persistent_id < -1)
        abort();
}

void check_prov_disc(const std::string &text) {
    supp_p2p_prov_disc_args a;
    const int r = supp_p2p_parse_prov_disc(text.c_str(), &a);
    if (r != 0 && r != -1) abort();
    if (r == 0 && (strnlen(a.method, sizeof(a.method)) == sizeof(a.method) || a.type < 0 || a.type > 2))
        abort();
}

const char *const words[] = {"P2P_CONNECT ", "P2P_PROV_DISC ", "P2P_REJECT ", "P2P_UNAUTHORIZE "};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static wpa_iface *iface = make_iface();
    if (iface == nullptr || iface->global->p2p == nullptr) abort();
    if (size == 0) return 0;
    // The socket layer hands over at most 4095 bytes, terminated.
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1 < 4000 ? size - 1 : 4000);
    text = text.c_str();
    check_connect(text);
    check_prov_disc(text);
    // The first byte picks the command word, the rest is its argument text.
    run(iface, std::string(words[data[0] % 4]) + text);
    run(iface, "P2P_CANCEL");
    return 0;
}
