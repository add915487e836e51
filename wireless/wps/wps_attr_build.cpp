// Builders of single WPS attributes and of the Wi-Fi Alliance vendor extension. Every
// builder checks the room left first and writes nothing when the attribute does not fit.
#include "wireless/core/wpabuf.h"
#include "wireless/wps/wps_attr.h"

#include <cstring>

// Writes a type-length-value attribute: a big-endian two-byte type, a big-endian two-byte length,
// then the value. A 16-byte nonce therefore needs 20 bytes of tailroom. A length above 0xffff
// cannot fit the length field, so it fails before anything is written.
int wps_build_attr(wpa_buf *msg, uint16_t type, const void *value, size_t len) {
    if (msg == nullptr || len > 0xffff || wpa_buf_tailroom(msg) < 4 + len) return -1;
    wpa_buf_put_be16(msg, type);
    wpa_buf_put_be16(msg, static_cast<uint16_t>(len));
    wpa_buf_put_data(msg, value, len);
    return 0;
}

int wps_build_attr_u8(wpa_buf *msg, uint16_t type, uint8_t value) {
    return wps_build_attr(msg, type, &value, 1);
}

int wps_build_attr_be16(wpa_buf *msg, uint16_t type, uint16_t value) {
    // Splits the value into big-endian order, so 0x1234 goes out as 0x12, 0x34.
    const uint8_t v[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return wps_build_attr(msg, type, v, 2);
}

int wps_build_version(wpa_buf *msg) {
    return wps_build_attr_u8(msg, ATTR_VERSION, WPS_VERSION);
}

int wps_build_msg_type(wpa_buf *msg, uint8_t msg_type) {
    return wps_build_attr_u8(msg, ATTR_MSG_TYPE, msg_type);
}

int wps_build_enrollee_nonce(wpa_buf *msg, const uint8_t *nonce) {
    return wps_build_attr(msg, ATTR_ENROLLEE_NONCE, nonce, WPS_NONCE_LEN);
}

int wps_build_registrar_nonce(wpa_buf *msg, const uint8_t *nonce) {
    return wps_build_attr(msg, ATTR_REGISTRAR_NONCE, nonce, WPS_NONCE_LEN);
}

int wps_build_uuid_e(wpa_buf *msg, const uint8_t *uuid) {
    return wps_build_attr(msg, ATTR_UUID_E, uuid, WPS_UUID_LEN);
}

int wps_build_uuid_r(wpa_buf *msg, const uint8_t *uuid) {
    return wps_build_attr(msg, ATTR_UUID_R, uuid, WPS_UUID_LEN);
}

int wps_build_mac_addr(wpa_buf *msg, const uint8_t *addr) {
    return wps_build_attr(msg, ATTR_MAC_ADDR, addr, 6);
}

int wps_build_config_methods(wpa_buf *msg, uint16_t methods) {
    return wps_build_attr_be16(msg, ATTR_CONFIG_METHODS, methods);
}

int wps_build_dev_password_id(wpa_buf *msg, uint16_t id) {
    return wps_build_attr_be16(msg, ATTR_DEV_PASSWORD_ID, id);
}

int wps_build_config_error(wpa_buf *msg, uint16_t err) {
    return wps_build_attr_be16(msg, ATTR_CONFIG_ERROR, err);
}

int wps_build_req_type(wpa_buf *msg, uint8_t type) {
    return wps_build_attr_u8(msg, ATTR_REQUEST_TYPE, type);
}

int wps_build_resp_type(wpa_buf *msg, uint8_t type) {
    return wps_build_attr_u8(msg, ATTR_RESPONSE_TYPE, type);
}

int wps_build_rf_bands_attr(wpa_buf *msg, uint8_t bands) {
    return wps_build_attr_u8(msg, ATTR_RF_BANDS, bands);
}

int wps_build_auth_type_flags(wpa_buf *msg) {
    return wps_build_attr_be16(msg, ATTR_AUTH_TYPE_FLAGS, WPS_AUTH_TYPES);
}

int wps_build_encr_type_flags(wpa_buf *msg) {
    return wps_build_attr_be16(msg, ATTR_ENCR_TYPE_FLAGS, WPS_ENCR_TYPES);
}

int wps_build_conn_type_flags(wpa_buf *msg) {
    return wps_build_attr_u8(msg, ATTR_CONN_TYPE_FLAGS, WPS_CONN_ESS);
}

int wps_build_assoc_state(wpa_buf *msg) {
    // The Association State value written here is always 0.
    return wps_build_attr_be16(msg, ATTR_ASSOC_STATE, 0);
}

int wps_build_wps_state(wpa_buf *msg, uint8_t state) {
    return wps_build_attr_u8(msg, ATTR_WPS_STATE, state);
}

int wps_put_wfa_extension(wpa_buf *msg, int request_to_enroll, const uint8_t *auth_macs, size_t count) {
    if (msg == nullptr) return -1;
    // Without an address array, the Authorized MACs subelement is left out whatever count says.
    if (auth_macs == nullptr) count = 0;
    // Header (4), identifier (3), Version2 (3), Request to Enroll (3), Authorized MACs.
    size_t need = request_to_enroll ? 13 : 10;
    if (count > 0) {
        // The subelement length is a single byte, so at most 42 addresses (252 bytes) fit.
        if (count > 255 / 6) return -1;
        // Example: Request to Enroll with two addresses needs 13 + 2 + 12 = 27 bytes. Checking the
        // whole size once, up front, lets the unchecked puts below run without overrunning the
        // buffer.
        need += 2 + 6 * count;
    }
    if (wpa_buf_tailroom(msg) < need) return -1;
    wpa_buf_put_be16(msg, ATTR_VENDOR_EXT);
    // Reserves the two length bytes and keeps a pointer to them, so they can be filled once the
    // body size is known. start marks the first body byte after the four-byte header.
    uint8_t *len = static_cast<uint8_t *>(wpa_buf_put(msg, 2));
    const size_t start = wpa_buf_len(msg);
    wpa_buf_put_data(msg, WPS_WFA_VENDOR_ID, 3);
    wpa_buf_put_u8(msg, WFA_ELEM_VERSION2);
    wpa_buf_put_u8(msg, 1);
    wpa_buf_put_u8(msg, WPS_VERSION2);
    if (request_to_enroll) {
        wpa_buf_put_u8(msg, WFA_ELEM_REQUEST_TO_ENROLL);
        wpa_buf_put_u8(msg, 1);
        wpa_buf_put_u8(msg, 1);
    }
    if (count > 0) {
        wpa_buf_put_u8(msg, WFA_ELEM_AUTHORIZEDMACS);
        wpa_buf_put_u8(msg, static_cast<uint8_t>(count * 6));
        wpa_buf_put_data(msg, auth_macs, count * 6);
    }
    // The length counts everything after the header. With no options it is 3 (identifier) + 3
    // (Version2) = 6.
    const size_t body = wpa_buf_len(msg) - start;
    len[0] = static_cast<uint8_t>(body >> 8);
    len[1] = static_cast<uint8_t>(body);
    return 0;
}
