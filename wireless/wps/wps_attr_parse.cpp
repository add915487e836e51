// The attribute parser: one pass over a type-length-value stream into the parse table,
// with a fixed or bounded length for every attribute it knows.
#include "wireless/core/wpabuf.h"
#include "wireless/wps/wps_attr.h"

#include <cstring>

namespace {

// Reads a big-endian 16-bit value, so bytes 0x10 0x4a give 0x104a.
uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Subelements of the Wi-Fi Alliance extension (behind its three-byte identifier).
int parse_wfa_subelems(wps_attribute_table *attr, const uint8_t *pos, uint16_t len) {
    // Each subelement is a one-byte id and a one-byte length. The loop ends when fewer than two
    // bytes remain. A subelement that runs past the attribute stops parsing, but the ones already
    // taken are kept.
    const uint8_t *end = pos + len;
    while (end - pos >= 2) {
        const uint8_t id = pos[0];
        const uint8_t elen = pos[1];
        pos += 2;
        if (elen > end - pos) break; // runs past the attribute: stop without failing
        switch (id) {
        case WFA_ELEM_VERSION2:
            // The known one-byte and two-byte subelements must have exactly that length; any other
            // length fails the whole message, not just this subelement.
            if (elen != 1) return -1;
            attr->version2 = pos;
            break;
        case WFA_ELEM_AUTHORIZEDMACS:
            // The Authorized MACs length is stored as given; readers must divide it into addresses
            // themselves.
            attr->authorized_macs = pos;
            attr->authorized_macs_len = elen;
            break;
        case WFA_ELEM_NETWORK_KEY_SHAREABLE:
            if (elen != 1) return -1;
            attr->network_key_shareable = pos;
            break;
        case WFA_ELEM_REQUEST_TO_ENROLL:
            if (elen != 1) return -1;
            attr->request_to_enroll = pos;
            break;
        case WFA_ELEM_SETTINGS_DELAY_TIME:
            if (elen != 1) return -1;
            attr->settings_delay_time = pos;
            break;
        case WFA_ELEM_REGISTRAR_CONFIGURATION_METHODS:
            if (elen != 2) return -1;
            attr->registrar_configuration_methods = pos;
            break;
        default:
            break;
        }
        pos += elen;
    }
    return 0;
}

int parse_vendor_ext(wps_attribute_table *attr, const uint8_t *pos, uint16_t len) {
    if (len < 3) return 0; // too short to name a vendor: skipped
    // Wi-Fi Alliance data is split into table fields and never lands in the vendor_ext list.
    if (memcmp(pos, WPS_WFA_VENDOR_ID, 3) == 0) return parse_wfa_subelems(attr, pos + 3, len - 3);
    // Unlike credentials, an extra or oversized vendor extension fails the whole parse instead of
    // being dropped.
    if (len > WPS_MAX_VENDOR_EXT_LEN || attr->num_vendor_ext >= WPS_MAX_VENDOR_EXT) return -1;
    attr->vendor_ext[attr->num_vendor_ext] = pos;
    attr->vendor_ext_len[attr->num_vendor_ext] = len;
    attr->num_vendor_ext++;
    return 0;
}

// A fixed-length attribute: the length must be exactly n.
int fixed(const uint8_t **slot, const uint8_t *pos, uint16_t len, uint16_t n) {
    // A wrong length is fatal for the whole message. A repeated attribute simply overwrites the
    // earlier pointer.
    if (len != n) return -1;
    *slot = pos;
    return 0;
}

// Never fails: a 70-byte Manufacturer with cap 64 is kept as its first 64 bytes.
void capped(const uint8_t **slot, uint16_t *slot_len, const uint8_t *pos, uint16_t len, uint16_t cap) {
    *slot = pos;
    *slot_len = len > cap ? cap : len;
}

int parse_attr(wps_attribute_table *attr, uint16_t type, const uint8_t *pos, uint16_t len) {
    switch (type) {
    case ATTR_AP_CHANNEL:
        return fixed(&attr->ap_channel, pos, len, 2);
    case ATTR_ASSOC_STATE:
        return fixed(&attr->assoc_state, pos, len, 2);
    case ATTR_AUTH_TYPE:
        return fixed(&attr->auth_type, pos, len, 2);
    case ATTR_AUTH_TYPE_FLAGS:
        return fixed(&attr->auth_type_flags, pos, len, 2);
    case ATTR_AUTHENTICATOR:
        return fixed(&attr->authenticator, pos, len, WPS_AUTHENTICATOR_LEN);
    case ATTR_CONFIG_METHODS:
        return fixed(&attr->config_methods, pos, len, 2);
    case ATTR_CONFIG_ERROR:
        return fixed(&attr->config_error, pos, len, 2);
    case ATTR_CONN_TYPE_FLAGS:
        return fixed(&attr->conn_type_flags, pos, len, 1);
    case ATTR_CRED:
        // Credentials beyond WPS_MAX_CRED are silently dropped, and the parse still succeeds.
        if (attr->num_cred < WPS_MAX_CRED) {
            attr->cred[attr->num_cred] = pos;
            attr->cred_len[attr->num_cred] = len;
            attr->num_cred++;
        }
        return 0;
    case ATTR_ENCR_TYPE:
        return fixed(&attr->encr_type, pos, len, 2);
    case ATTR_ENCR_TYPE_FLAGS:
        return fixed(&attr->encr_type_flags, pos, len, 2);
    case ATTR_DEV_NAME:
        // A Device Name longer than 32 bytes is ignored entirely, not truncated like the capped
        // texts.
        if (len <= 32) {
            attr->dev_name = pos;
            attr->dev_name_len = len;
        }
        return 0;
    case ATTR_DEV_PASSWORD_ID:
        return fixed(&attr->dev_password_id, pos, len, 2);
    case ATTR_E_HASH1:
        return fixed(&attr->e_hash1, pos, len, WPS_HASH_LEN);
    case ATTR_E_HASH2:
        return fixed(&attr->e_hash2, pos, len, WPS_HASH_LEN);
    case ATTR_E_SNONCE1:
        return fixed(&attr->e_snonce1, pos, len, WPS_SECRET_NONCE_LEN);
    case ATTR_E_SNONCE2:
        return fixed(&attr->e_snonce2, pos, len, WPS_SECRET_NONCE_LEN);
    case ATTR_ENCR_SETTINGS:
        // Any length is accepted here; wps_decrypt_settings later rejects sizes that are not whole
        // AES blocks.
        attr->encr_settings = pos;
        attr->encr_settings_len = len;
        return 0;
    case ATTR_ENROLLEE_NONCE:
        return fixed(&attr->enrollee_nonce, pos, len, WPS_NONCE_LEN);
    case ATTR_KEY_WRAP_AUTH:
        return fixed(&attr->key_wrap_auth, pos, len, WPS_KWA_LEN);
    case ATTR_MAC_ADDR:
        return fixed(&attr->mac_addr, pos, len, 6);
    case ATTR_MANUFACTURER:
        capped(&attr->manufacturer, &attr->manufacturer_len, pos, len, 64);
        return 0;
    case ATTR_MSG_TYPE:
        return fixed(&attr->msg_type, pos, len, 1);
    case ATTR_MODEL_NAME:
        capped(&attr->model_name, &attr->model_name_len, pos, len, 32);
        return 0;
    case ATTR_MODEL_NUMBER:
        capped(&attr->model_number, &attr->model_number_len, pos, len, 32);
        return 0;
    case ATTR_NETWORK_INDEX:
        return fixed(&attr->network_idx, pos, len, 1);
    case ATTR_NETWORK_KEY:
        // Any length is accepted; the credential reader copies the key only when it fits its
        // record.
        attr->network_key = pos;
        attr->network_key_len = len;
        return 0;
    case ATTR_NETWORK_KEY_INDEX:
        return fixed(&attr->network_key_idx, pos, len, 1);
    case ATTR_OOB_DEVICE_PASSWORD:
        // Public-key hash (20), password ID (2), then the password; a short one must be
        // the password of a connection handover.
        if (len < 22 || len > 54) return -1;
        // Lengths 22..37 leave at most 15 password bytes. Such a short value passes only with the
        // handover password ID at offset 20, so a 30-byte value with any other ID fails.
        if (len <= 37 && be16(pos + 20) != DEV_PW_NFC_CONNECTION_HANDOVER) return -1;
        attr->oob_dev_password = pos;
        attr->oob_dev_password_len = len;
        return 0;
    case ATTR_OS_VERSION:
        return fixed(&attr->os_version, pos, len, 4);
    case ATTR_PUBLIC_KEY:
        // Keys a few bytes short of the group size come from peers that drop leading
        // zeros; anything else is ignored rather than fatal.
        if (len >= 190 && len <= WPS_DH_PUBKEY_LEN) {
            attr->public_key = pos;
            attr->public_key_len = len;
        }
        return 0;
    case ATTR_REGISTRAR_NONCE:
        return fixed(&attr->registrar_nonce, pos, len, WPS_NONCE_LEN);
    case ATTR_REQUEST_TYPE:
        return fixed(&attr->request_type, pos, len, 1);
    case ATTR_RESPONSE_TYPE:
        return fixed(&attr->response_type, pos, len, 1);
    case ATTR_RF_BANDS:
        return fixed(&attr->rf_bands, pos, len, 1);
    case ATTR_R_HASH1:
        return fixed(&attr->r_hash1, pos, len, WPS_HASH_LEN);
    case ATTR_R_HASH2:
        return fixed(&attr->r_hash2, pos, len, WPS_HASH_LEN);
    case ATTR_R_SNONCE1:
        return fixed(&attr->r_snonce1, pos, len, WPS_SECRET_NONCE_LEN);
    case ATTR_R_SNONCE2:
        return fixed(&attr->r_snonce2, pos, len, WPS_SECRET_NONCE_LEN);
    case ATTR_SELECTED_REGISTRAR:
        return fixed(&attr->selected_registrar, pos, len, 1);
    case ATTR_SERIAL_NUMBER:
        capped(&attr->serial_number, &attr->serial_number_len, pos, len, 32);
        return 0;
    case ATTR_WPS_STATE:
        return fixed(&attr->wps_state, pos, len, 1);
    case ATTR_SSID:
        if (len <= 32) {
            attr->ssid = pos;
            attr->ssid_len = len;
        }
        return 0;
    case ATTR_UUID_E:
        return fixed(&attr->uuid_e, pos, len, WPS_UUID_LEN);
    case ATTR_UUID_R:
        return fixed(&attr->uuid_r, pos, len, WPS_UUID_LEN);
    case ATTR_VENDOR_EXT:
        return parse_vendor_ext(attr, pos, len);
    case ATTR_VERSION:
        return fixed(&attr->version, pos, len, 1);
    case ATTR_SELECTED_REGISTRAR_CONFIG_METHODS:
        return fixed(&attr->sel_reg_config_methods, pos, len, 2);
    case ATTR_PRIMARY_DEV_TYPE:
        return fixed(&attr->primary_dev_type, pos, len, WPS_DEV_TYPE_LEN);
    case ATTR_SECONDARY_DEV_TYPE_LIST:
        // Only whole 8-byte entries are accepted, at most 16 of them (128 bytes).
        if (len > 128 || len % 8 != 0) return -1;
        attr->sec_dev_type_list = pos;
        attr->sec_dev_type_list_len = len;
        return 0;
    case ATTR_AP_SETUP_LOCKED:
        return fixed(&attr->ap_setup_locked, pos, len, 1);
    case ATTR_REQUESTED_DEV_TYPE:
        if (len != WPS_DEV_TYPE_LEN) return -1;
        // Each entry must have the exact size, but entries beyond WPS_MAX_REQ_DEV_TYPE are dropped
        // without error.
        if (attr->num_req_dev_type < WPS_MAX_REQ_DEV_TYPE) attr->req_dev_type[attr->num_req_dev_type++] = pos;
        return 0;
    default:
        return 0; // unknown attributes are skipped
    }
}

// An empty range counts as all zero.
bool all_zero(const uint8_t *p, size_t len) {
    for (size_t i = 0; i < len; i++)
        if (p[i] != 0) return false;
    return true;
}

} // namespace

int wps_parse_attributes_raw(const uint8_t *data, size_t len, wps_attribute_table *attr) {
    // The table is cleared before any check, so even a failed or null call leaves no stale
    // pointers. A null pointer with length 0 is an empty, valid stream.
    memset(attr, 0, sizeof(*attr));
    if (data == nullptr) return len == 0 ? 0 : -1;
    const uint8_t *pos = data;
    const uint8_t *end = data + len;
    uint16_t prev_type = 0;
    while (pos < end) {
        // A header cut short (fewer than four bytes left) is malformed.
        if (end - pos < 4) return -1;
        const uint16_t type = be16(pos);
        const uint16_t alen = be16(pos + 2);
        pos += 4;
        if (alen > end - pos) {
            // Some devices put one stray byte behind the Network Key; step over it when
            // what follows does not look like an attribute header of ours.
            if (prev_type == ATTR_NETWORK_KEY && (type >> 8) != 0x10) {
                // pos is already 4 past the bad header, so stepping back 3 retries one byte
                // further on. Example: a stray 0x00 before a header 10 xx 00 20 first reads as
                // type 0x0010 with a huge length. Its high byte is not 0x10, so parsing resumes at
                // 10 xx. prev_type stays at the Network Key, so each further stray byte is skipped
                // the same way.
                pos -= 3;
                continue;
            }
            return -1;
        }
        if (type == 0 && alen == 0) {
            // Zero padding at the end is allowed; zeros in the middle are stepped over.
            if (all_zero(pos, static_cast<size_t>(end - pos))) return 0;
            continue;
        }
        // Any rejected attribute aborts the parse, leaving the table filled only up to that point.
        if (parse_attr(attr, type, pos, alen) < 0) return -1;
        // Only parsed attributes update prev_type, so zero padding between them keeps the
        // stray-byte rule tied to the Network Key.
        prev_type = type;
        pos += alen;
    }
    return 0;
}

int wps_parse_attributes(const wpa_buf *msg, wps_attribute_table *attr) {
    if (msg == nullptr) {
        // Unlike the raw form with length 0, a null message counts as malformed.
        memset(attr, 0, sizeof(*attr));
        return -1;
    }
    return wps_parse_attributes_raw(wpa_buf_head(msg), wpa_buf_len(msg), attr);
}
