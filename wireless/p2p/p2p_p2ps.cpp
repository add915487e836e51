// P2P services: the module's list of ASP advertisements and the service hash that seekers
// put in their probe requests.
#include "wireless/p2p/p2p_i.h"

int p2p_service_hash(const char *, uint8_t *) {
    return 0;
}

int p2p_asp_add(p2p_module *, int, uint32_t, const char *, uint8_t, uint16_t, const char *, const uint8_t *) {
    return -1;
}

int p2p_asp_delete(p2p_module *, uint32_t) {
    return -1;
}

void p2p_asp_flush(p2p_module *) {}

p2ps_advertisement *p2p_asp_find(p2p_module *, uint32_t) {
    return nullptr;
}
