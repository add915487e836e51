// Wi-Fi Direct elements: the parse record of a frame's P2P and WPS attributes, the
// attribute builders, the P2P frame headers, the WPS element of P2P frames and the text
// form of a peer's P2P attributes.
//
// P2P attribute lengths are little-endian; the WPS attributes inside the WPS element keep
// their big-endian types and lengths.
#pragma once

#include <cstddef>
#include <cstdint>

struct wpa_buf;
struct p2p_module;
struct p2p_channels;

constexpr uint32_t P2P_IE_VENDOR_OUI_TYPE = 0x506f9a09;
constexpr uint32_t P2P_WPS_IE_VENDOR_OUI_TYPE = 0x0050f204;
constexpr uint32_t P2P_PREF_FREQ_VENDOR_OUI_TYPE = 0x00137400;
constexpr size_t P2P_MAX_GROUP_CLIENTS = 49;
constexpr size_t P2P_MAX_DEV_NAME = 32;
constexpr size_t P2P_MAX_WPS_VENDOR_EXT = 10;
constexpr size_t P2P_DEV_TYPE_LEN = 8;

enum p2p_attr_id : uint8_t {
    P2P_ATTR_STATUS = 0,
    P2P_ATTR_MINOR_REASON_CODE = 1,
    P2P_ATTR_CAPABILITY = 2,
    P2P_ATTR_DEVICE_ID = 3,
    P2P_ATTR_GROUP_OWNER_INTENT = 4,
    P2P_ATTR_CONFIGURATION_TIMEOUT = 5,
    P2P_ATTR_LISTEN_CHANNEL = 6,
    P2P_ATTR_GROUP_BSSID = 7,
    P2P_ATTR_EXT_LISTEN_TIMING = 8,
    P2P_ATTR_INTENDED_INTERFACE_ADDR = 9,
    P2P_ATTR_MANAGEABILITY = 10,
    P2P_ATTR_CHANNEL_LIST = 11,
    P2P_ATTR_NOTICE_OF_ABSENCE = 12,
    P2P_ATTR_DEVICE_INFO = 13,
    P2P_ATTR_GROUP_INFO = 14,
    P2P_ATTR_GROUP_ID = 15,
    P2P_ATTR_INTERFACE = 16,
    P2P_ATTR_OPERATING_CHANNEL = 17,
    P2P_ATTR_INVITATION_FLAGS = 18,
    P2P_ATTR_OOB_GO_NEG_CHANNEL = 19,
    P2P_ATTR_SERVICE_HASH = 21,
    P2P_ATTR_SESSION_INFORMATION_DATA = 22,
    P2P_ATTR_CONNECTION_CAPABILITY = 23,
    P2P_ATTR_ADVERTISEMENT_ID = 24,
    P2P_ATTR_ADVERTISED_SERVICE = 25,
    P2P_ATTR_SESSION_ID = 26,
    P2P_ATTR_FEATURE_CAPABILITY = 27,
    P2P_ATTR_PERSISTENT_GROUP = 28,
};

// Device capability bits.
constexpr uint8_t P2P_DEV_CAPAB_SERVICE_DISCOVERY = 0x01;
constexpr uint8_t P2P_DEV_CAPAB_CLIENT_DISCOVERABILITY = 0x02;
constexpr uint8_t P2P_DEV_CAPAB_CONCURRENT_OPER = 0x04;
constexpr uint8_t P2P_DEV_CAPAB_INFRA_MANAGED = 0x08;
constexpr uint8_t P2P_DEV_CAPAB_DEVICE_LIMIT = 0x10;
constexpr uint8_t P2P_DEV_CAPAB_INVITATION_PROCEDURE = 0x20;

// Group capability bits.
constexpr uint8_t P2P_GROUP_CAPAB_GROUP_OWNER = 0x01;
constexpr uint8_t P2P_GROUP_CAPAB_PERSISTENT_GROUP = 0x02;
constexpr uint8_t P2P_GROUP_CAPAB_GROUP_LIMIT = 0x04;
constexpr uint8_t P2P_GROUP_CAPAB_INTRA_BSS_DIST = 0x08;
constexpr uint8_t P2P_GROUP_CAPAB_CROSS_CONN = 0x10;
constexpr uint8_t P2P_GROUP_CAPAB_PERSISTENT_RECONN = 0x20;
constexpr uint8_t P2P_GROUP_CAPAB_GROUP_FORMATION = 0x40;
constexpr uint8_t P2P_GROUP_CAPAB_IP_ADDR_ALLOCATION = 0x80;

// Manageability bits.
constexpr uint8_t P2P_MAN_DEVICE_MANAGEMENT = 0x01;
constexpr uint8_t P2P_MAN_CROSS_CONNECTION_PERMITTED = 0x02;

// WPS configuration-method bits used by P2P.
constexpr uint16_t P2P_WPS_CONFIG_DISPLAY = 0x0008;
constexpr uint16_t P2P_WPS_CONFIG_PUSHBUTTON = 0x0080;
constexpr uint16_t P2P_WPS_CONFIG_KEYPAD = 0x0100;
constexpr uint16_t P2P_WPS_CONFIG_P2PS = 0x1000;

// WPS methods as numbered across P2P.
enum p2p_wps_method : int {
    P2P_WPS_NOT_READY = 0,
    P2P_WPS_PIN_DISPLAY = 1,
    P2P_WPS_PIN_KEYPAD = 2,
    P2P_WPS_PBC = 3,
    P2P_WPS_NFC = 4,
    P2P_WPS_P2PS = 5,
};

// Action subtypes of the public P2P action frames and of the P2P action frames.
enum p2p_public_action_subtype : uint8_t {
    P2P_GO_NEG_REQ = 0,
    P2P_GO_NEG_RESP = 1,
    P2P_GO_NEG_CONF = 2,
    P2P_INVITATION_REQ = 3,
    P2P_INVITATION_RESP = 4,
    P2P_DEV_DISC_REQ = 5,
    P2P_DEV_DISC_RESP = 6,
    P2P_PROV_DISC_REQ = 7,
    P2P_PROV_DISC_RESP = 8,
};

// One client descriptor of a Group Info attribute.
struct p2p_client_info {
    const uint8_t *p2p_device_addr;
    const uint8_t *p2p_interface_addr;
    uint8_t dev_capab;
    uint16_t config_methods;
    const uint8_t *pri_dev_type;
    uint8_t num_sec_dev_types;
    const uint8_t *sec_dev_types;
    char dev_name[P2P_MAX_DEV_NAME + 1];
    size_t dev_name_len;
};

struct p2p_group_info {
    unsigned int num_clients;
    p2p_client_info client[P2P_MAX_GROUP_CLIENTS];
};

// The parse result of one frame. Pointers point into the frame or into the two
// concatenated attribute buffers, which the record owns (p2p_parse_free).
struct p2p_message {
    wpa_buf *p2p_attributes;
    wpa_buf *wps_attributes;

    uint8_t dialog_token;

    const uint8_t *capability; // 2 bytes: device and group capability
    const uint8_t *go_intent;
    const uint8_t *status;
    const uint8_t *listen_channel;    // 5 bytes
    const uint8_t *operating_channel; // 5 bytes
    const uint8_t *channel_list;
    uint16_t channel_list_len;
    const uint8_t *config_timeout;
    const uint8_t *intended_addr;
    const uint8_t *group_bssid;
    const uint8_t *invitation_flags;

    const uint8_t *group_info;
    size_t group_info_len;
    const uint8_t *group_id;
    size_t group_id_len;

    const uint8_t *device_id;
    const uint8_t *manageability;

    const uint8_t *noa;
    size_t noa_len;

    const uint8_t *ext_listen_timing;
    const uint8_t *minor_reason_code;
    const uint8_t *oob_go_neg_channel;

    // P2P Device Info
    const uint8_t *p2p_device_info;
    size_t p2p_device_info_len;
    const uint8_t *p2p_device_addr;
    const uint8_t *pri_dev_type;
    uint8_t num_sec_dev_types;
    char device_name[P2P_MAX_DEV_NAME + 1];
    uint16_t config_methods;

    // WPS attributes
    const uint8_t *wps_pri_dev_type;
    const uint8_t *wps_sec_dev_type_list;
    size_t wps_sec_dev_type_list_len;
    const uint8_t *wps_vendor_ext[P2P_MAX_WPS_VENDOR_EXT];
    size_t wps_vendor_ext_len[P2P_MAX_WPS_VENDOR_EXT];
    const uint8_t *manufacturer;
    size_t manufacturer_len;
    const uint8_t *model_name;
    size_t model_name_len;
    const uint8_t *model_number;
    size_t model_number_len;
    const uint8_t *serial_number;
    size_t serial_number_len;
    const uint8_t *oob_dev_password;
    size_t oob_dev_password_len;
    uint16_t dev_password_id;
    bool dev_password_id_present;
    uint16_t wps_config_methods;

    // Other elements
    const uint8_t *ds_params;
    const uint8_t *ssid; // the SSID element with its header

    const uint8_t *service_hash;
    uint16_t service_hash_count;

    const uint8_t *session_info;
    uint16_t session_info_len;
    const uint8_t *conn_cap;
    const uint8_t *adv_id; // 4-byte id
    const uint8_t *adv_mac;
    const uint8_t *adv_service_instance;
    uint16_t adv_service_instance_len;
    const uint8_t *session_id; // 4-byte id
    const uint8_t *session_mac;
    const uint8_t *feature_cap;
    uint16_t feature_cap_len;
    const uint8_t *persistent_dev;
    const uint8_t *persistent_ssid;
    uint16_t persistent_ssid_len;

    const uint8_t *pref_freq_list;
    size_t pref_freq_list_len;
};

// Parsing: 0, or -1 when the bytes do not parse (the record then owns nothing).
int p2p_parse(const uint8_t *data, size_t len, p2p_message *msg);
int p2p_parse_ies(const uint8_t *data, size_t len, p2p_message *msg);
int p2p_parse_p2p_ie(const wpa_buf *buf, p2p_message *msg);
int p2p_parse_wps_ie(const wpa_buf *buf, p2p_message *msg);
void p2p_parse_free(p2p_message *msg);
int p2p_group_info_parse(const uint8_t *gi, size_t gi_len, p2p_group_info *info);

// Queries on a buffer of P2P attributes; each gives its "absent" value when the buffer does
// not parse.
bool p2p_ie_cross_connect_forbidden(const wpa_buf *p2p_attrs);
uint8_t p2p_ie_group_capability(const wpa_buf *p2p_attrs);
const uint8_t *p2p_ie_find_device_addr(const wpa_buf *p2p_attrs, uint8_t out[6]);

// The text form of a buffer of P2P attributes: the number of characters written, or -1
// when the buffer does not parse. Stops at the last piece that fits.
int p2p_attr_text(const wpa_buf *data, char *buf, char *end);
const char *p2p_wps_method_text(int method);

// Frame headers and element header.
void p2p_buf_add_action_hdr(wpa_buf *buf, uint8_t subtype, uint8_t dialog_token);
void p2p_buf_add_pub_action_hdr(wpa_buf *buf, uint8_t subtype, uint8_t dialog_token);
uint8_t *p2p_buf_add_ie_hdr(wpa_buf *buf);
void p2p_buf_update_ie_hdr(wpa_buf *buf, uint8_t *len);
// A stream of P2P attributes as P2P elements of at most 251 attribute bytes each: whole
// attributes per element where they fit, and an attribute longer than an element's room
// continued in the next element (receivers join the elements' attributes).
void p2p_buf_add_p2p_ies(wpa_buf *buf, const wpa_buf *attrs);
// The room p2p_buf_add_p2p_ies needs for the attributes.
size_t p2p_ies_room(const wpa_buf *attrs);

// Attribute builders; the caller reserves room.
void p2p_buf_add_status(wpa_buf *buf, uint8_t status);
void p2p_buf_add_capability(wpa_buf *buf, uint8_t dev_capab, uint8_t group_capab);
void p2p_buf_add_device_id(wpa_buf *buf, const uint8_t *dev_addr);
void p2p_buf_add_go_intent(wpa_buf *buf, uint8_t go_intent);
void p2p_buf_add_config_timeout(wpa_buf *buf, uint8_t go_timeout, uint8_t client_timeout);
void p2p_buf_add_listen_channel(wpa_buf *buf, const char *country, uint8_t reg_class, uint8_t channel);
void p2p_buf_add_group_bssid(wpa_buf *buf, const uint8_t *bssid);
void p2p_buf_add_ext_listen_timing(wpa_buf *buf, uint16_t period, uint16_t interval);
void p2p_buf_add_intended_addr(wpa_buf *buf, const uint8_t *interface_addr);
void p2p_buf_add_channel_list(wpa_buf *buf, const char *country, const p2p_channels *chan);
// The Notice of Absence attribute with the descriptors given ({count, duration, interval,
// start}; either may be null).
struct p2p_noa_desc {
    uint8_t count_type;
    uint32_t duration;
    uint32_t interval;
    uint32_t start_time;
};
void p2p_buf_add_noa(wpa_buf *buf, uint8_t noa_index, uint8_t opp_ps, uint8_t ctwindow,
                     const p2p_noa_desc *desc1, const p2p_noa_desc *desc2);
void p2p_buf_add_p2p_interface(wpa_buf *buf, const uint8_t *dev_addr);
void p2p_buf_add_operating_channel(wpa_buf *buf, const char *country, uint8_t reg_class, uint8_t channel);
void p2p_buf_add_invitation_flags(wpa_buf *buf, uint8_t flags);
void p2p_buf_add_service_hash(wpa_buf *buf, const uint8_t *hashes, size_t count);
void p2p_buf_add_session_info(wpa_buf *buf, const char *info);
void p2p_buf_add_connection_capability(wpa_buf *buf, uint8_t connection_cap);
void p2p_buf_add_advertisement_id(wpa_buf *buf, const uint32_t *id, const uint8_t *mac);
void p2p_buf_add_session_id(wpa_buf *buf, const uint32_t *id, const uint8_t *mac);
void p2p_buf_add_feature_capability(wpa_buf *buf, size_t len, const uint8_t *mask);
void p2p_buf_add_persistent_group_info(wpa_buf *buf, const uint8_t *dev_addr, const uint8_t *ssid,
                                       size_t ssid_len);
void p2p_buf_add_group_id(wpa_buf *buf, const uint8_t *dev_addr, const uint8_t *ssid, size_t ssid_len);
// The own Device Info; a peer's WPS method, when given (>= 0), picks the config methods.
void p2p_buf_add_device_info(wpa_buf *buf, const p2p_module *p2p, int peer_wps_method);
// The preferred-channel-list vendor element for the given frequencies.
void p2p_buf_add_pref_channel_list(wpa_buf *buf, const unsigned int *freqs, unsigned int size);
// The WPS element of P2P frames: 0, or -1 when the buffer is short.
int p2p_build_wps_ie(const p2p_module *p2p, wpa_buf *buf, int pw_id, bool all_attr);

inline void p2p_put_le16(uint8_t *a, uint16_t v) {
    a[0] = static_cast<uint8_t>(v);
    a[1] = static_cast<uint8_t>(v >> 8);
}
inline uint16_t p2p_get_le16(const uint8_t *a) {
    return static_cast<uint16_t>(a[0] | a[1] << 8);
}
inline void p2p_put_le32(uint8_t *a, uint32_t v) {
    a[0] = static_cast<uint8_t>(v);
    a[1] = static_cast<uint8_t>(v >> 8);
    a[2] = static_cast<uint8_t>(v >> 16);
    a[3] = static_cast<uint8_t>(v >> 24);
}
