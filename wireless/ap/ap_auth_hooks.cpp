// The hand-over points to the authenticators, WPS and P2P: an open AP needs none, so they
// do nothing and the decisions accept.
#include "wireless/ap/ap_auth_hooks.h"

void ap_wpa_auth_sta_event(ap_bss *, ap_station *, ap_wpa_event) {}
int ap_wpa_auth_sta_init(ap_bss *, ap_station *) {
    return 0;
}
int ap_wpa_validate_element(ap_bss *, ap_station *, const uint8_t *, size_t) {
    return 0;
}
void ap_wpa_auth_sta_no_wpa(ap_bss *, ap_station *) {}
void ap_wpa_auth_sta_start(ap_bss *, ap_station *) {}
void ap_wpa_auth_sta_deinit(ap_bss *, ap_station *) {}
void ap_wpa_remove_ptk(ap_bss *, ap_station *) {}
void ap_wpa_count_local_mic_failure(ap_bss *, ap_station *) {}
void ap_wpa_gtk_rekey(ap_bss *) {}

void ap_8021x_new_station(ap_bss *, ap_station *) {}
void ap_8021x_free_station(ap_bss *, ap_station *) {}
void ap_8021x_set_port_enabled(ap_bss *, ap_station *, int) {}
void ap_8021x_notify_preauth(ap_bss *, ap_station *, int) {}
void ap_8021x_rx_eapol(ap_bss *, const uint8_t *, const uint8_t *, size_t) {}
void ap_8021x_tx_status(ap_bss *, ap_station *, const uint8_t *, size_t, int) {}

int ap_station_security_text(ap_bss *, ap_station *, char *, size_t) {
    return 0;
}

wpa_buf *ap_wps_assoc_resp_elem(ap_bss *) {
    return nullptr;
}
wpa_buf *ap_p2p_assoc_resp_elem(ap_bss *, int) {
    return nullptr;
}
void ap_p2p_member_joined(ap_bss *, ap_station *) {}
