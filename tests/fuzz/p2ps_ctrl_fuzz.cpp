// The P2P services' control texts from any local client: the P2PS provisioning parameters
// (alone, and behind P2P_ASP_PROVISION and P2P_ASP_PROVISION_RESP) and the ASP service
// fields of the service commands, on an interface whose driver offers P2P. Every text gets
// a bounded reply or result; a parsed record keeps its bounds; the advertisements added
// are well formed and go again.
#include "supp_fuzz_iface.h"
#include "wireless/core/ctrl_iface.h"
#include "wireless/core/supplicant.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_p2ps.h"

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

void check_record(const p2ps_provision *prov) {
    if (strlen(prov->info) > P2PS_MAX_SESSION_INFO) abort();
    uint8_t mask = 0;
    for (size_t i = 0; i < P2PS_MAX_CPT && prov->cpt_priority[i] != 0; i++)
        mask |= prov->cpt_priority[i];
    if (mask != prov->cpt_mask || mask == 0 || prov->status > 255) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static wpa_iface *iface = make_iface();
    if (iface == nullptr || iface->global->p2p == nullptr) abort();
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1 < 4000 ? size - 1 : 4000);
    text = text.c_str();
    auto *p2p = static_cast<p2p_module *>(iface->global->p2p);
    switch (data[0] % 5) {
    case 0:
        if (p2ps_provision *prov = supp_p2ps_parse_provision(text.c_str())) {
            check_record(prov);
            free(prov);
        }
        break;
    case 1:
        run(iface, "P2P_ASP_PROVISION " + text);
        break;
    case 2:
        run(iface, "P2P_ASP_PROVISION_RESP " + text);
        break;
    case 3:
    case 4:
        if (supp_p2p_asp_service(iface, text.data(), data[0] % 5 == 4) == 0) {
            for (const p2ps_advertisement *a = p2p->p2ps_adv_list; a != nullptr; a = a->next)
                if (a->id == 0 || a->svc_name[0] == '\0' || strlen(a->svc_name) > 255 || a->cpt_mask == 0)
                    abort();
        }
        supp_p2p_asp_service_del(iface, text.c_str());
        supp_p2p_asp_service_del(iface, "all");
        break;
    }
    p2ps_prov_free(p2p);
    return 0;
}
