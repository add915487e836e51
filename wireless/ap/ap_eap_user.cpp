// EAP user lookup of the access point: the WPS enrollee and registrar identities.
#include "wireless/ap/ap_eap_user.h"

#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/eap/eap_server.h"
#include "wireless/eap/eap_server_i.h"

#include <cstdlib>
#include <cstring>

namespace {

bool is(const uint8_t *identity, size_t len, const char *name) {
    return identity != nullptr && len == strlen(name) && memcmp(identity, name, len) == 0;
}

// A user whose only method is WSC, with the given password (none: empty).
int wsc_user(eap_user *user, const char *password) {
    int vendor = 0;
    const unsigned int type = eap_server_method_type_by_name("WSC", &vendor);
    user->methods[0].vendor = vendor;
    user->methods[0].method = type;
    user->methods[1].vendor = 0;
    user->methods[1].method = 0;
    if (password == nullptr) return 0;
    const size_t len = strlen(password);
    user->password = static_cast<uint8_t *>(malloc(len ? len : 1));
    if (user->password == nullptr) return -1;
    memcpy(user->password, password, len);
    user->password_len = len;
    return 0;
}

} // namespace

int ap_get_eap_user(ap_bss *bss, const uint8_t *identity, size_t identity_len, int phase2, eap_user *user) {
    if (bss == nullptr || user == nullptr) return -1;
    (void)phase2;
    if (bss->conf->wps_state != 0) {
        if (is(identity, identity_len, AP_WSC_ID_ENROLLEE)) return wsc_user(user, nullptr);
        // The registrar proves itself with the AP's current PIN (empty without one).
        if (is(identity, identity_len, AP_WSC_ID_REGISTRAR))
            return wsc_user(user, bss->conf->ap_pin ? bss->conf->ap_pin : "");
    }
    // No configured user list exists in this system.
    return -1;
}
