// Steps of the AP's bring-up that belong to modules not built yet: hardware-mode
// selection and DFS, WPS on the AP and the
// 802.1X and WPA authenticators. Each one is a named function called in its place, so
// the module that owns it fills in the body and the order of bring-up stays as it is.
// Until then a step does nothing and those that can fail succeed.
#include "wireless/ap/ap_iface.h"

#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_ext_capab.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/wpabuf.h"

#include <cstdlib>
#include <cstring>

int ap_wpa_check_element(ap_bss *, ap_station *, const uint8_t *, size_t) {
    return 0;
}

int ap_check_ht_capab(ap_interface *) {
    return 0;
}

// 1: the channel needs no availability check.
int ap_dfs_check(ap_interface *) {
    return 1;
}

int ap_wps_init(ap_bss *) {
    return 0;
}
void ap_wps_deinit(ap_bss *) {}
void ap_wps_complete(ap_bss *) {}
int ap_ieee802_1x_init(ap_bss *) {
    return 0;
}
void ap_ieee802_1x_deinit(ap_bss *) {}
int ap_wpa_auth_init(ap_bss *) {
    return 0;
}
void ap_wpa_auth_deinit(ap_bss *) {}
void ap_wpa_auth_init_keys(ap_bss *) {}
int ap_acl_init(ap_bss *) {
    return 0;
}
void ap_acl_deinit(ap_bss *) {}
