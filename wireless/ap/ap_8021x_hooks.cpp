// The 802.1X authenticator's and WPS's side of the AP: set-up steps and station hooks.
// Until the 802.1X authenticator is wired, EAPOL frames go straight to the WPA
// authenticator, which takes the EAPOL-Key frames of a PSK network.
#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_iface.h"

int ap_ieee802_1x_init(ap_bss *) {
    return 0;
}
void ap_ieee802_1x_deinit(ap_bss *) {}
int ap_wps_init(ap_bss *) {
    return 0;
}
void ap_wps_deinit(ap_bss *) {}
void ap_wps_complete(ap_bss *) {}

void ap_8021x_new_station(ap_bss *, ap_station *) {}
void ap_8021x_free_station(ap_bss *, ap_station *) {}
void ap_8021x_set_port_enabled(ap_bss *, ap_station *, int) {}
void ap_8021x_notify_preauth(ap_bss *, ap_station *, int) {}
void ap_8021x_rx_eapol(ap_bss *bss, const uint8_t *src, const uint8_t *buf, size_t len) {
    ap_wpa_rx_eapol(bss, src, buf, len);
}
void ap_8021x_tx_status(ap_bss *, ap_station *, const uint8_t *, size_t, int) {}

int ap_station_security_text(ap_bss *, ap_station *, char *, size_t) {
    return 0;
}

wpa_buf *ap_wps_assoc_resp_elem(ap_bss *) {
    return nullptr;
}
