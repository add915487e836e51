// The service-discovery control words from any local client (queries in hexadecimal TLVs
// and in their UPnP and ASP forms, cancel, answers, external answering, the Bonjour and
// UPnP registry) on an interface whose driver offers P2P must answer every text with a
// bounded reply; a peer's request TLVs are then answered from whatever the registry holds
// and an answer's TLVs reported, without reading outside the bytes given.
#include "supp_fuzz_iface.h"
#include "wireless/core/ctrl_iface.h"
#include "wireless/core/supplicant.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_sd.h"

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

int fuzz_send_action(void *, unsigned int, unsigned int, const uint8_t *, const uint8_t *, const uint8_t *,
                     const uint8_t *, size_t, int) {
    return 0;
}

const wpa_driver_ops fuzz_ops = [] {
    wpa_driver_ops ops{};
    ops.name = "fuzz";
    ops.desc = "fuzz";
    ops.init = fuzz_init;
    ops.get_capa = fuzz_get_capa;
    ops.send_action = fuzz_send_action;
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

const char *const words[] = {"P2P_SERV_DISC_REQ ",      "P2P_SERV_DISC_CANCEL_REQ ", "P2P_SERV_DISC_RESP ",
                             "P2P_SERV_DISC_EXTERNAL ", "P2P_SERVICE_ADD ",          "P2P_SERVICE_DEL ",
                             "P2P_SERVICE_REP ",        "P2P_SERVICE_UPDATE"};
constexpr size_t num_words = sizeof(words) / sizeof(words[0]);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static wpa_iface *iface = make_iface();
    if (iface == nullptr || iface->global->p2p == nullptr) abort();
    p2p_module *p2p = static_cast<p2p_module *>(iface->global->p2p);
    if (size == 0) return 0;
    const uint8_t pick = data[0] % (num_words + 2);
    static const uint8_t peer[6] = {0x02, 0, 0, 0, 0x5d, 2};
    if (pick == num_words) {
        // A peer's request: answered from the registry the commands filled.
        p2p->cfg->hooks.sd_request(iface, 2437, peer, 1, 0, data + 1, size - 1);
        return 0;
    }
    if (pick == num_words + 1) {
        p2p->cfg->hooks.sd_response(iface, peer, 0, data + 1, size - 1);
        return 0;
    }
    // The first byte picks the command word, the rest is its argument text.
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1 < 4000 ? size - 1 : 4000);
    text = text.c_str();
    run(iface, std::string(words[pick]) + text);
    // Queries and services do not pile up across inputs.
    unsigned int queries = 0;
    for (const p2p_sd_query *q = p2p->sd_queries; q; q = q->next)
        queries++;
    if (queries > 64) run(iface, "P2P_FLUSH");
    if (data[0] >= 250) run(iface, "P2P_SERVICE_FLUSH");
    return 0;
}
