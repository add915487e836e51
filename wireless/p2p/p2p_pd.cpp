// Provision discovery: agreeing the WPS configuration method with a peer, and for P2P
// services the session, connection capability and channels.
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_peer.h"

#include <cstdlib>

int p2p_prov_disc_request(p2p_module *, const uint8_t *, p2ps_provision *p2ps_prov, uint16_t, int, int, int) {
    free(p2ps_prov);
    return -1;
}

void p2p_reset_pending_pd(p2p_module *) {}

void p2ps_prov_free(p2p_module *p2p) {
    free(p2p->p2ps_prov);
    p2p->p2ps_prov = nullptr;
}

int p2p_send_prov_disc_request(p2p_module *, p2p_peer *, int, int) {
    return -1;
}

void p2p_process_prov_disc_request(p2p_module *, const uint8_t *, const uint8_t *, size_t, int) {}
void p2p_process_prov_disc_response(p2p_module *, const uint8_t *, const uint8_t *, size_t) {}
void p2p_pd_tx_status(p2p_module *, int, int) {}
