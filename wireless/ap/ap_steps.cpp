// Steps of the AP's bring-up that belong to modules not built yet: the HT capability
// check and the access list. Each one is a named function called in its place, so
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

int ap_check_ht_capab(ap_interface *) {
    return 0;
}

int ap_acl_init(ap_bss *) {
    return 0;
}
void ap_acl_deinit(ap_bss *) {}
