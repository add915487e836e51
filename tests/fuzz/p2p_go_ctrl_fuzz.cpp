// The group owner's control commands from any local client: P2P_GROUP_ADD with its words,
// P2P_GROUP_REMOVE, P2P_GROUP_MEMBER, P2P_GET_PASSPHRASE and the settings of P2P_SET on an
// interface whose driver offers P2P must answer every text with a bounded reply and leave
// no group half made.
// Device Discoverability Requests from the air reach the owner's side the same way.
#include "supp_fuzz_iface.h"
#include "wireless/core/ctrl_iface.h"
#include "wireless/core/supplicant.h"
#include "wireless/p2p/p2p_go_store.h"
#include "wireless/p2p/p2p_group.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

int token;
void *fuzz_init(void *, const char *) {
    return &token;
}

int fuzz_get_capa(void *, wpa_driver_capa *capa) {
    memset(capa, 0, sizeof(*capa));
    capa->flags = WPA_DRIVER_FLAGS_P2P_CAPABLE | WPA_DRIVER_FLAGS_AP;
    capa->max_stations = 4;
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
    // The kept passphrase goes into a directory of the run, never the host's /etc.
    static std::string dir = "/tmp/p2pgofuzzXXXXXX";
    if (mkdtemp(dir.data()) == nullptr) abort();
    supp_p2p_set_go_passphrase_file(dir + "/kept");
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

const char *const words[] = {"P2P_GROUP_ADD ",     "P2P_GROUP_REMOVE ", "P2P_GROUP_MEMBER ",
                             "P2P_GET_PASSPHRASE", "P2P_GROUP_ADD",     "P2P_SET "};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static wpa_iface *iface = make_iface();
    // The driver offers P2P: the module must be there.
    if (iface == nullptr || iface->global->p2p == nullptr) abort();
    if (size == 0) return 0;
    if (data[0] % 7 == 6) {
        static const uint8_t searcher[6] = {0x02, 0, 0, 0, 0x99, 1};
        p2p_dev_disc_request_received(static_cast<p2p_module *>(iface->global->p2p), searcher, data + 1,
                                      size - 1, 2437);
        return 0;
    }
    // The first byte picks the command word, the rest is its argument text.
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1 < 4000 ? size - 1 : 4000);
    text = text.c_str();
    run(iface, std::string(words[data[0] % 7]) + text);
    run(iface, "P2P_GROUP_REMOVE *");
    run(iface, "P2P_SET disabled 0");
    return 0;
}
