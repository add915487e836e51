// Group-owner negotiation: the request, response and confirmation exchange that decides
// which device owns the group, on which channel, with which WPS method.
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_peer.h"

int p2p_connect(p2p_module *, const uint8_t *, int, int, const uint8_t *, unsigned int, int, const uint8_t *, size_t,
                int, unsigned int, uint16_t) {
    return -1;
}

int p2p_authorize(p2p_module *, const uint8_t *, int, int, const uint8_t *, unsigned int, int, const uint8_t *,
                  size_t, unsigned int, uint16_t) {
    return -1;
}

int p2p_unauthorize(p2p_module *, const uint8_t *) {
    return -1;
}

void p2p_wps_success_notify(p2p_module *, const uint8_t *) {}
void p2p_group_formation_failed_notify(p2p_module *) {}

int p2p_prepare_channel(p2p_module *, p2p_peer *, unsigned int, unsigned int, int) {
    return -1;
}

int p2p_peer_channels(p2p_module *, p2p_peer *, const uint8_t *, size_t) {
    return -1;
}

void p2p_go_neg_check_channel(p2p_module *, p2p_peer *, uint8_t *status) {
    *status = 7;
}

void p2p_reselect_channel(p2p_module *, const p2p_channels *) {}
void p2p_check_pref_freqs(p2p_module *, int, p2p_peer *, const p2p_message *) {}

int p2p_send_go_neg_request(p2p_module *, p2p_peer *) {
    return -1;
}

void p2p_go_neg_failed(p2p_module *p2p, int) {
    p2p->go_neg_peer = nullptr;
}

void p2p_go_neg_complete(p2p_module *, p2p_peer *) {}
void p2p_rx_go_neg_request(p2p_module *, const uint8_t *, const uint8_t *, size_t, int) {}
void p2p_rx_go_neg_response(p2p_module *, const uint8_t *, const uint8_t *, size_t, int) {}
void p2p_rx_go_neg_confirm(p2p_module *, const uint8_t *, const uint8_t *, size_t) {}
void p2p_go_neg_tx_status(p2p_module *, int, int) {}
void p2p_go_neg_peer_seen(p2p_module *, const uint8_t *) {}
void p2p_timeout_connect(p2p_module *p2p) {
    if (p2p->cfg->hooks.action_tx_done != nullptr) p2p->cfg->hooks.action_tx_done(p2p->cfg->cb_ctx);
    p2p_set_state(p2p, P2P_CONNECT_LISTEN);
    p2p_listen_in_find(p2p, 0);
}
void p2p_timeout_connect_listen(p2p_module *p2p) {
    if (p2p->go_neg_peer == nullptr) p2p_set_state(p2p, P2P_IDLE);
}
void p2p_peer_from_go_neg_request(p2p_module *, const uint8_t *, const p2p_message *) {}
