// Connections: the connection request of "P2P_CONNECT" and "P2P_PROV_DISC", the join of
// a running group, and group formation with its timeouts and WPS outcomes.
#include "wireless/p2p/p2p_conn.h"

#include "wireless/core/supplicant.h"

#include <cstdlib>

supp_p2p_conn *supp_p2p_conn_of(wpa_iface *iface, bool make) {
    if (iface->p2p_conn == nullptr && make) {
        iface->p2p_conn = static_cast<supp_p2p_conn *>(calloc(1, sizeof(supp_p2p_conn)));
        if (iface->p2p_conn != nullptr) iface->p2p_conn->persistent_id = -1;
    }
    return iface->p2p_conn;
}

void supp_p2p_conn_teardown(wpa_iface *iface) {
    if (iface->p2p_conn == nullptr) return;
    free(iface->p2p_conn->client_params);
    free(iface->p2p_conn);
    iface->p2p_conn = nullptr;
}

void supp_p2p_conn_set_hooks(p2p_module_config *) {}

int supp_p2p_initiate_connect(wpa_iface *, const uint8_t *, const char *, int, int, int, int, int, int, int, int,
                              int, int, int, int, int, const uint8_t *, size_t) {
    return -1;
}

int supp_p2p_setup_freqs(wpa_iface *, int, int *, int *, int, unsigned int *, unsigned int *) {
    return -1;
}

int supp_p2p_request_provision_discovery(wpa_iface *, const uint8_t *, const char *, int, p2ps_provision *p2ps) {
    free(p2ps);
    return -1;
}

int supp_p2p_join_scan(wpa_iface *, int, const uint8_t *, size_t) {
    return -1;
}

void supp_p2p_set_formation_timeout(wpa_iface *, unsigned int, unsigned int) {}
void supp_p2p_cancel_formation_timeout(wpa_iface *) {}
void supp_p2p_group_formation_failed(wpa_iface *, int) {}
void supp_p2p_group_formation_done(wpa_iface *, int, int) {}
void supp_p2p_client_group_completed(wpa_iface *) {}

int supp_p2p_cancel_operation(wpa_iface *) {
    return -1;
}

void supp_p2p_cancel_ops(wpa_iface *) {}
void supp_p2p_on_wps_success(wpa_iface *, const uint8_t *, int) {}
void supp_p2p_on_wps_failure(wpa_iface *) {}

int supp_p2p_handle_wps_eapol_end(wpa_iface *) {
    return 0;
}

int supp_p2p_pbc_overlap(wpa_iface *) {
    return 0;
}

int ctrl_p2p_connect(wpa_iface *, char *, char *, size_t) {
    return -1;
}

int ctrl_p2p_prov_disc(wpa_iface *, char *, char *, size_t) {
    return -1;
}

int ctrl_p2p_cancel(wpa_iface *, char *, char *, size_t) {
    return -1;
}

int ctrl_p2p_reject(wpa_iface *, char *, char *, size_t) {
    return -1;
}

int ctrl_p2p_unauthorize(wpa_iface *, char *, char *, size_t) {
    return -1;
}
