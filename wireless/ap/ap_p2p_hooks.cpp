// The P2P group's side of the AP: a plain AP is no group, so these add nothing.
#include "wireless/ap/ap_auth_hooks.h"

wpa_buf *ap_p2p_assoc_resp_elem(ap_bss *, int) {
    return nullptr;
}
void ap_p2p_member_joined(ap_bss *, ap_station *) {}
