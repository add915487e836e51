// The WPA authenticator's side of the AP: its set-up steps and the station hooks. An
// open AP needs none of them, so until the authenticator is wired each does nothing and
// the decisions accept.
#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_iface.h"

int ap_wpa_auth_init(ap_bss *) {
    return 0;
}
void ap_wpa_auth_deinit(ap_bss *) {}
void ap_wpa_auth_init_keys(ap_bss *) {}
int ap_wpa_check_element(ap_bss *, ap_station *, const uint8_t *, size_t) {
    return 0;
}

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
void ap_wpa_rx_eapol(ap_bss *, const uint8_t *, const uint8_t *, size_t) {}
