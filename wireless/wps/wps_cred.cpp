// A received Credential attribute group, or the AP settings of M7/M8, into the 128-byte
// credential record, with the checks that keep a broken key away from the network blocks.
#include "wireless/core/wps_credential.h"
#include "wireless/wps/wps_attr.h"

#include <cstring>

namespace {

uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

int take_ssid(const wps_attribute_table *attr, wps_credential_record *cred) {
    if (attr->ssid == nullptr) return -1;
    size_t len = attr->ssid_len;
    // Some registrars send the SSID with its C terminator.
    while (len > 0 && attr->ssid[len - 1] == 0)
        len--;
    if (len <= sizeof(cred->ssid)) {
        memcpy(cred->ssid, attr->ssid, len);
        cred->ssid_len = static_cast<uint32_t>(len);
    }
    return 0;
}

int take_key(const wps_attribute_table *attr, wps_credential_record *cred) {
    if (attr->network_key_idx != nullptr) cred->key_idx = *attr->network_key_idx;
    if (attr->network_key == nullptr) {
        // Only an open network without encryption may come without a key.
        return cred->auth_type == WPS_AUTH_OPEN && cred->encr_type == WPS_ENCR_NONE ? 0 : -1;
    }
    if (attr->network_key_len <= sizeof(cred->key)) {
        memcpy(cred->key, attr->network_key, attr->network_key_len);
        cred->key_len = attr->network_key_len;
    }
    return 0;
}

// A pass phrase must be 8..63 printable characters (or 64 hex digits); some registrars
// count the C terminator into the key.
int check_psk(wps_credential_record *cred) {
    if (!(cred->auth_type & (WPS_AUTH_WPAPSK | WPS_AUTH_WPA2PSK))) return 0;
    if (cred->key_len >= 9 && cred->key_len <= 63 && cred->key[cred->key_len - 1] == 0) cred->key_len--;
    if (cred->key_len < 8) return -1;
    for (size_t i = 0; i < cred->key_len; i++)
        if (cred->key[i] < 0x20 || cred->key[i] == 0x7f) return -1;
    return 0;
}

int parse_settings(const wps_attribute_table *attr, wps_credential_record *cred) {
    if (take_ssid(attr, cred) < 0) return -1;
    if (attr->auth_type == nullptr || attr->encr_type == nullptr) return -1;
    cred->auth_type = be16(attr->auth_type);
    cred->encr_type = be16(attr->encr_type);
    if (take_key(attr, cred) < 0) return -1;
    if (attr->mac_addr == nullptr) return -1;
    memcpy(cred->mac_addr, attr->mac_addr, 6);
    return check_psk(cred);
}

} // namespace

int wps_parse_credential(const wps_attribute_table *attr, wps_credential_record *cred) {
    if (attr->network_idx == nullptr) return -1;
    return parse_settings(attr, cred);
}

int wps_parse_ap_settings(const wps_attribute_table *attr, wps_credential_record *cred) {
    memset(cred, 0, sizeof(*cred));
    return parse_settings(attr, cred);
}
