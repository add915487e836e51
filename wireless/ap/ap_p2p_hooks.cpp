// The P2P group's side of the AP: a group owner's BSS carries the module's group object,
// which keeps the members and answers P2P stations with its element; a plain AP carries
// none, and these add nothing.
#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/p2p/p2p_group.h"

wpa_buf *ap_p2p_assoc_resp_elem(ap_bss *bss, int status) {
    if (bss->p2p_group == nullptr) return nullptr;
    return p2p_group_make_assoc_response_ie(static_cast<p2p_go_group *>(bss->p2p_group),
                                            static_cast<uint8_t>(status));
}

void ap_p2p_member_joined(ap_bss *bss, ap_station *sta) {
    if (bss->p2p_group == nullptr) return;
    p2p_group_member_joined(static_cast<p2p_go_group *>(bss->p2p_group), sta->addr, sta->p2p_ie);
}

void ap_p2p_member_left(ap_bss *bss, ap_station *sta) {
    if (bss->p2p_group == nullptr) return;
    p2p_group_member_left(static_cast<p2p_go_group *>(bss->p2p_group), sta->addr);
}
