// Datagrams on the global control socket from any local client: the global command
// processor must answer every text with a bounded reply, routed commands included, and
// interfaces added by a command must be removable again.
#include "supp_fuzz_iface.h"
#include "wireless/core/ctrl_iface.h"
#include "wireless/core/supplicant.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int token;
void *fuzz_init(void *, const char *) {
    return &token;
}

const wpa_driver_ops fuzz_ops = [] {
    wpa_driver_ops ops{};
    ops.name = "fuzz";
    ops.desc = "fuzz";
    ops.init = fuzz_init;
    return ops;
}();
const wpa_driver_ops *const fuzz_drivers[] = {&fuzz_ops, nullptr};

wpa_global *make_global() {
    wpa_driver_list_set(fuzz_drivers);
    wpa_params params{};
    supplicant_eapol_open = fuzz_eapol_without_socket;
    return supplicant_init(&params);
}

void run(wpa_global *global, std::string cmd) {
    size_t len = 0;
    char *reply = wpa_ctrl_iface_global_process(global, cmd.data(), &len);
    if (reply == nullptr ? len != 1 : len > 4096) abort();
    free(reply);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static wpa_global *global = make_global();
    if (global == nullptr) abort();
    if (supplicant_get_iface(global, "fuzz0") == nullptr) {
        wpa_iface_params p{};
        p.ifname = "fuzz0";
        p.driver = "fuzz";
        if (supplicant_add_iface(global, &p, nullptr) == nullptr) abort();
    }
    std::string text(reinterpret_cast<const char *>(data), size < 4095 ? size : 4095);
    text = text.c_str();
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        run(global, text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    // Interfaces the input added go again, so that runs stay independent.
    while (global->ifaces && global->ifaces->next)
        supplicant_remove_iface(global, global->ifaces, 0);
    return 0;
}
