// WPS attributes: the parse table every reader fills, the builders that append single
// attributes to a byte buffer, the device attributes, the WPS vendor elements of Beacon,
// Probe and (Re)Association frames, and the credential record made from a Credential or
// AP-settings attribute group.
//
// Builders return 0, or -1 when the buffer has too little room left for the attribute
// (nothing is written then), so an oversized value can never overrun a message buffer.
#pragma once

#include "wireless/wps/wps_defs.h"

#include <cstddef>
#include <cstdint>

struct wpa_buf;
struct wps_credential_record;

// Pointers into the parsed bytes (null: absent), valid only while those bytes live.
struct wps_attribute_table {
    const uint8_t *version;
    const uint8_t *version2;
    const uint8_t *msg_type;
    const uint8_t *enrollee_nonce;
    const uint8_t *registrar_nonce;
    const uint8_t *uuid_r;
    const uint8_t *uuid_e;
    const uint8_t *auth_type_flags;
    const uint8_t *encr_type_flags;
    const uint8_t *conn_type_flags;
    const uint8_t *config_methods;
    const uint8_t *sel_reg_config_methods;
    const uint8_t *primary_dev_type;
    const uint8_t *rf_bands;
    const uint8_t *assoc_state;
    const uint8_t *config_error;
    const uint8_t *dev_password_id;
    const uint8_t *os_version;
    const uint8_t *wps_state;
    const uint8_t *authenticator;
    const uint8_t *r_hash1;
    const uint8_t *r_hash2;
    const uint8_t *e_hash1;
    const uint8_t *e_hash2;
    const uint8_t *r_snonce1;
    const uint8_t *r_snonce2;
    const uint8_t *e_snonce1;
    const uint8_t *e_snonce2;
    const uint8_t *key_wrap_auth;
    const uint8_t *auth_type;
    const uint8_t *encr_type;
    const uint8_t *network_idx;
    const uint8_t *network_key_idx;
    const uint8_t *mac_addr;
    const uint8_t *selected_registrar;
    const uint8_t *request_type;
    const uint8_t *response_type;
    const uint8_t *ap_setup_locked;
    const uint8_t *ap_channel;
    const uint8_t *settings_delay_time;
    const uint8_t *network_key_shareable;
    const uint8_t *request_to_enroll;
    const uint8_t *registrar_configuration_methods;

    // Variable-length attributes with their (possibly capped) lengths.
    const uint8_t *manufacturer;
    uint16_t manufacturer_len;
    const uint8_t *model_name;
    uint16_t model_name_len;
    const uint8_t *model_number;
    uint16_t model_number_len;
    const uint8_t *serial_number;
    uint16_t serial_number_len;
    const uint8_t *dev_name;
    uint16_t dev_name_len;
    const uint8_t *public_key;
    uint16_t public_key_len;
    const uint8_t *encr_settings;
    uint16_t encr_settings_len;
    const uint8_t *ssid;
    uint16_t ssid_len;
    const uint8_t *network_key;
    uint16_t network_key_len;
    const uint8_t *authorized_macs;
    uint16_t authorized_macs_len;
    const uint8_t *sec_dev_type_list;
    uint16_t sec_dev_type_list_len;
    const uint8_t *oob_dev_password;
    uint16_t oob_dev_password_len;

    const uint8_t *cred[WPS_MAX_CRED];
    uint16_t cred_len[WPS_MAX_CRED];
    size_t num_cred;

    const uint8_t *req_dev_type[WPS_MAX_REQ_DEV_TYPE];
    size_t num_req_dev_type;

    const uint8_t *vendor_ext[WPS_MAX_VENDOR_EXT];
    uint16_t vendor_ext_len[WPS_MAX_VENDOR_EXT];
    size_t num_vendor_ext;
};

// Clears the table and fills it from the attribute stream; 0, or -1 when the stream is
// malformed (the table may then be partly filled).
int wps_parse_attributes(const wpa_buf *msg, wps_attribute_table *attr);
int wps_parse_attributes_raw(const uint8_t *data, size_t len, wps_attribute_table *attr);

// Description of a WPS device: our own or the peer of a run.
struct wps_device_data {
    uint8_t mac_addr[6];
    char *device_name;
    char *manufacturer;
    char *model_name;
    char *model_number;
    char *serial_number;
    uint8_t pri_dev_type[WPS_DEV_TYPE_LEN];
    uint8_t sec_dev_type[WPS_SEC_DEV_TYPE_MAX][WPS_DEV_TYPE_LEN];
    uint8_t num_sec_dev_types;
    uint32_t os_version;
    uint8_t rf_bands;
    uint16_t config_methods;
    wpa_buf *vendor_ext_m1;
    wpa_buf *vendor_ext[WPS_MAX_VENDOR_EXT];
};

// Fixed-content attribute builders.
int wps_build_version(wpa_buf *msg);
int wps_build_msg_type(wpa_buf *msg, uint8_t msg_type);
int wps_build_enrollee_nonce(wpa_buf *msg, const uint8_t *nonce);
int wps_build_registrar_nonce(wpa_buf *msg, const uint8_t *nonce);
int wps_build_uuid_e(wpa_buf *msg, const uint8_t *uuid);
int wps_build_uuid_r(wpa_buf *msg, const uint8_t *uuid);
int wps_build_mac_addr(wpa_buf *msg, const uint8_t *addr);
int wps_build_config_methods(wpa_buf *msg, uint16_t methods);
int wps_build_dev_password_id(wpa_buf *msg, uint16_t id);
int wps_build_config_error(wpa_buf *msg, uint16_t err);
int wps_build_req_type(wpa_buf *msg, uint8_t type);
int wps_build_resp_type(wpa_buf *msg, uint8_t type);
int wps_build_rf_bands_attr(wpa_buf *msg, uint8_t bands);
int wps_build_auth_type_flags(wpa_buf *msg);
int wps_build_encr_type_flags(wpa_buf *msg);
int wps_build_conn_type_flags(wpa_buf *msg);
int wps_build_assoc_state(wpa_buf *msg);
int wps_build_wps_state(wpa_buf *msg, uint8_t state);
// Any attribute from its type and value bytes.
int wps_build_attr(wpa_buf *msg, uint16_t type, const void *value, size_t len);
int wps_build_attr_u8(wpa_buf *msg, uint16_t type, uint8_t value);
int wps_build_attr_be16(wpa_buf *msg, uint16_t type, uint16_t value);
// The Wi-Fi Alliance vendor extension: Version2, optionally Request to Enroll and the
// Authorized MACs (count × 6 bytes).
int wps_put_wfa_extension(wpa_buf *msg, int request_to_enroll, const uint8_t *auth_macs, size_t count);

// Device attributes of dev.
int wps_build_manufacturer(const wps_device_data *dev, wpa_buf *msg);
int wps_build_model_name(const wps_device_data *dev, wpa_buf *msg);
int wps_build_model_number(const wps_device_data *dev, wpa_buf *msg);
int wps_build_serial_number(const wps_device_data *dev, wpa_buf *msg);
int wps_build_dev_name(const wps_device_data *dev, wpa_buf *msg);
int wps_build_primary_dev_type(const wps_device_data *dev, wpa_buf *msg);
// Manufacturer, Model Name, Model Number, Serial Number, Primary Device Type, Device Name.
int wps_build_device_attrs(const wps_device_data *dev, wpa_buf *msg);
int wps_build_os_version(const wps_device_data *dev, wpa_buf *msg);
// bands, or the device's RF bands when bands is 0.
int wps_build_rf_bands(const wps_device_data *dev, wpa_buf *msg, uint8_t bands);
int wps_build_secondary_dev_type(const wps_device_data *dev, wpa_buf *msg);
int wps_build_req_dev_type(wpa_buf *msg, size_t count, const uint8_t (*types)[WPS_DEV_TYPE_LEN]);
int wps_build_vendor_ext_m1(const wps_device_data *dev, wpa_buf *msg);
int wps_build_vendor_ext(const wps_device_data *dev, wpa_buf *msg);

// The peer's device group (all six must be present), OS Version and RF Bands.
int wps_process_device_attrs(wps_device_data *dev, const wps_attribute_table *attr);
int wps_process_os_version(wps_device_data *dev, const uint8_t *ver);
int wps_process_rf_bands(wps_device_data *dev, const uint8_t *bands);
// Frees the five texts and clears their pointers.
void wps_device_data_free(wps_device_data *dev);

// Device type text "category-OUI-subcategory" ("%u-%08X-%u").
char *wps_dev_type_bin2str(const uint8_t dev_type[WPS_DEV_TYPE_LEN], char *buf, size_t buf_len);
int wps_dev_type_str2bin(const char *str, uint8_t dev_type[WPS_DEV_TYPE_LEN]);

// WPS vendor elements. encapsulate cuts the stream into elements of at most 251 attribute
// bytes and frees the input; reassemble joins the payloads of all WPS elements in an
// element list (null when there is none).
wpa_buf *wps_ie_encapsulate(wpa_buf *data);
wpa_buf *wps_ie_reassemble(const uint8_t *ies, size_t ies_len);

// Readers of a reassembled WPS payload; a payload that does not parse answers "no".
int wps_ie_is_pbc_active(const wpa_buf *msg);
int wps_ie_is_pin_active(const wpa_buf *msg);
int wps_ie_authorizes_addr(const wpa_buf *msg, const uint8_t *addr, int ver1_compat);
int wps_ie_compare_selected_registrar(const wpa_buf *a, const wpa_buf *b);
const uint8_t *wps_ie_get_uuid_e(const wpa_buf *msg);
int wps_ie_has_version2(const wpa_buf *msg);

wpa_buf *wps_make_assoc_request_ie(uint8_t req_type);
wpa_buf *wps_make_assoc_response_ie();
wpa_buf *wps_make_probe_request_ie(uint16_t dev_pw_id, const wps_device_data *dev, const uint8_t *uuid,
                                   uint8_t req_type, size_t num_req_dev_types,
                                   const uint8_t (*req_dev_types)[WPS_DEV_TYPE_LEN]);
// The BSS reply lines ("wps_state=...") of a payload into buf; the length written, or -1
// when the payload does not parse.
int wps_ie_to_text(const wpa_buf *msg, char *buf, size_t buf_len);

// A parsed Credential attribute, or the AP-settings attributes of M7/M8, into cred.
// 0 or -1.
int wps_parse_credential(const wps_attribute_table *attr, wps_credential_record *cred);
int wps_parse_ap_settings(const wps_attribute_table *attr, wps_credential_record *cred);
