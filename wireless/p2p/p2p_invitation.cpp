// Invitation: asking a peer into a running or persistent group, and answering such a
// request.
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_peer.h"

int p2p_invite(p2p_module *, const uint8_t *, int, const uint8_t *, const uint8_t *, size_t, unsigned int,
               const uint8_t *, int, unsigned int, int) {
    return -1;
}

int p2p_invite_send(p2p_module *, p2p_peer *, const uint8_t *, int) {
    return -1;
}

void p2p_process_invitation_request(p2p_module *, const uint8_t *, const uint8_t *, size_t, int) {}
void p2p_process_invitation_response(p2p_module *, const uint8_t *, const uint8_t *, size_t) {}
void p2p_invitation_request_tx_done(p2p_module *, int) {}
void p2p_invitation_response_tx_done(p2p_module *, int) {}
void p2p_invite_peer_seen(p2p_module *, const uint8_t *) {}
void p2p_timeout_invite_listen(p2p_module *p2p) {
    p2p_set_state(p2p, P2P_IDLE);
}
