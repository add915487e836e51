// P2P services in the supplicant: ASP service commands, P2PS provisioning commands and
// the module's P2PS hooks.
#include "wireless/p2p/p2p_p2ps.h"

void supp_p2p_p2ps_set_hooks(p2p_module_config *) {}

int supp_p2p_asp_service(wpa_iface *, char *, int) {
    return -1;
}

int supp_p2p_asp_service_del(wpa_iface *, const char *) {
    return -1;
}

int ctrl_p2p_asp_provision(wpa_iface *, char *, char *, size_t) {
    return -1;
}

int ctrl_p2p_asp_provision_resp(wpa_iface *, char *, char *, size_t) {
    return -1;
}
