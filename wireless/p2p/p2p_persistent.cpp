// Persistent groups: stored as network blocks with disabled = 2 on the P2P device
// interface, re-started later as owner or client, and re-invoked by invitation.
#include "wireless/p2p/p2p_conn.h"

void supp_p2p_persistent_set_hooks(p2p_module_config *) {}

wpa_network *supp_p2p_find_persistent_network(wpa_iface *, const uint8_t *, const uint8_t *, size_t) {
    return nullptr;
}

void supp_p2p_store_persistent_group(wpa_iface *, wpa_network *, const uint8_t *) {}

int supp_p2p_start_persistent_group(wpa_iface *, wpa_network *, int, int, int, int, int, int, int,
                                    const p2p_channels *, int, int) {
    return -1;
}

int supp_p2p_invite_persistent(wpa_iface *, const uint8_t *, wpa_network *, int, int, int, int, int, int) {
    return -1;
}

int supp_p2p_invite_to_group(wpa_iface *, const char *, const uint8_t *, const uint8_t *) {
    return -1;
}

void supp_p2p_on_go_client_authorized(wpa_iface *, const uint8_t *) {}
void supp_p2p_remember_client_psk(wpa_iface *, const uint8_t *, const uint8_t *, const uint8_t *, size_t) {}

int supp_p2p_remove_client(wpa_iface *, const uint8_t *, int) {
    return -1;
}

int ctrl_p2p_invite(wpa_iface *, char *, char *, size_t) {
    return -1;
}

int ctrl_p2p_remove_client(wpa_iface *, char *, char *, size_t) {
    return -1;
}
