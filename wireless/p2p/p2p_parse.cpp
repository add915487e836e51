// Parsing of P2P and WPS attributes from the elements of a frame into one p2p_message, the
// Group Info client list, and the small queries on attribute buffers.
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/os.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_attr.h"
#include "wireless/wps/wps_attr.h"

#include <cstring>

namespace {

// Copies a device name, replacing control characters so that it prints on one line.
void copy_dev_name(char *dst, const uint8_t *src, size_t len) {
    // Names longer than P2P_MAX_DEV_NAME are cut, so dst needs P2P_MAX_DEV_NAME + 1 bytes for the
    // NUL.
    if (len > P2P_MAX_DEV_NAME) len = P2P_MAX_DEV_NAME;
    memcpy(dst, src, len);
    dst[len] = '\0';
    // Bytes 1 to 31 become '_' and other bytes stay, so a name cannot break a log or event line.
    for (size_t i = 0; i < len; i++)
        if (dst[i] > 0 && dst[i] < 32) dst[i] = '_';
}

// The Device Info attribute body: address, config methods, primary type, secondary types
// and a WPS Device Name attribute that must fit and hold at most 32 bytes.
int parse_device_info(const uint8_t *data, uint16_t len, p2p_message *msg) {
    // Each body needs at least 17 bytes: a 6-byte address, 2 bytes of methods, an 8-byte primary
    // type and 1 count byte. This matches the rule table's minimum.
    if (len < 6 + 2 + 8 + 1) return -1;
    const uint8_t *pos = data;
    const uint8_t *end = data + len;
    // Every pointer stored in msg points into the joined attribute buffer. They are valid only
    // until p2p_parse_free releases it.
    msg->p2p_device_info = data;
    msg->p2p_device_info_len = len;
    msg->p2p_device_addr = pos;
    pos += 6;
    msg->config_methods = wpa_get_be16(pos);
    pos += 2;
    msg->pri_dev_type = pos;
    pos += 8;
    msg->num_sec_dev_types = *pos++;
    // The product is computed in size_t, so 255 types need 2040 bytes without wrapping. For
    // example, 3 types need 24 bytes of what remains.
    if (static_cast<size_t>(msg->num_sec_dev_types) * 8 > static_cast<size_t>(end - pos)) return -1;
    pos += msg->num_sec_dev_types * 8;
    // A WPS Device Name attribute must follow: a big-endian type and length, 4 bytes in all.
    if (end - pos < 4) return -1;
    if (wpa_get_be16(pos) != ATTR_DEV_NAME) return -1;
    const uint16_t nlen = wpa_get_be16(pos + 2);
    pos += 4;
    // The name must fit in the remaining body and be at most P2P_MAX_DEV_NAME bytes. A longer name
    // rejects the whole attribute, while Group Info truncates it instead.
    if (nlen > end - pos || nlen > P2P_MAX_DEV_NAME) return -1;
    copy_dev_name(msg->device_name, pos, nlen);
    return 0;
}

// One row of the length table. A body shorter than min, or longer than a nonzero max, makes the
// whole attribute stream fail to parse.
struct attr_rule {
    uint8_t id;
    uint16_t min;
    uint16_t max; // 0: no upper bound
};

// Minimum (and for a few, maximum) body lengths by attribute id.
constexpr attr_rule rules[] = {
    {P2P_ATTR_STATUS, 1, 0},
    {P2P_ATTR_MINOR_REASON_CODE, 1, 0},
    {P2P_ATTR_CAPABILITY, 2, 0},
    {P2P_ATTR_DEVICE_ID, 6, 0},
    {P2P_ATTR_GROUP_OWNER_INTENT, 1, 0},
    {P2P_ATTR_CONFIGURATION_TIMEOUT, 2, 0},
    {P2P_ATTR_LISTEN_CHANNEL, 5, 0},
    {P2P_ATTR_GROUP_BSSID, 6, 0},
    {P2P_ATTR_EXT_LISTEN_TIMING, 4, 0},
    {P2P_ATTR_INTENDED_INTERFACE_ADDR, 6, 0},
    {P2P_ATTR_MANAGEABILITY, 1, 0},
    {P2P_ATTR_CHANNEL_LIST, 3, 0},
    {P2P_ATTR_NOTICE_OF_ABSENCE, 2, 0},
    {P2P_ATTR_DEVICE_INFO, 17, 0},
    {P2P_ATTR_GROUP_INFO, 0, 0},
    {P2P_ATTR_GROUP_ID, 6, 38},
    {P2P_ATTR_OPERATING_CHANNEL, 5, 0},
    {P2P_ATTR_INVITATION_FLAGS, 1, 0},
    {P2P_ATTR_OOB_GO_NEG_CHANNEL, 6, 0},
    {P2P_ATTR_SERVICE_HASH, 6, 0},
    {P2P_ATTR_SESSION_INFORMATION_DATA, 0, 0},
    {P2P_ATTR_CONNECTION_CAPABILITY, 1, 0},
    {P2P_ATTR_ADVERTISEMENT_ID, 10, 0},
    {P2P_ATTR_ADVERTISED_SERVICE, 8, 0},
    {P2P_ATTR_SESSION_ID, 10, 0},
    {P2P_ATTR_FEATURE_CAPABILITY, 1, 0},
    {P2P_ATTR_PERSISTENT_GROUP, 6, 38},
};

// A linear search of the table that returns null for an id without a row.
const attr_rule *find_rule(uint8_t id) {
    for (const attr_rule &r : rules)
        if (r.id == id) return &r;
    return nullptr;
}

// Records in msg pointers to the body of a known attribute. A later attribute with the same id
// overwrites the earlier one. It returns -1 only for a length outside the rule or a bad Device
// Info.
int parse_attribute(uint8_t id, const uint8_t *data, uint16_t len, p2p_message *msg) {
    const attr_rule *rule = find_rule(id);
    if (rule == nullptr) return 0; // unknown ids are skipped
    // Listen and Operating Channel of length 0 are sent by some devices; ignore them.
    if (len == 0 && (id == P2P_ATTR_LISTEN_CHANNEL || id == P2P_ATTR_OPERATING_CHANNEL)) return 0;
    // For example, a 2-byte Channel List or a 5-byte Group ID fails here.
    if (len < rule->min) return -1;
    if (rule->max != 0 && len > rule->max) return -1;
    switch (id) {
    case P2P_ATTR_STATUS:
        msg->status = data;
        break;
    case P2P_ATTR_MINOR_REASON_CODE:
        msg->minor_reason_code = data;
        break;
    case P2P_ATTR_CAPABILITY:
        msg->capability = data;
        break;
    case P2P_ATTR_DEVICE_ID:
        msg->device_id = data;
        break;
    case P2P_ATTR_GROUP_OWNER_INTENT:
        msg->go_intent = data;
        break;
    case P2P_ATTR_CONFIGURATION_TIMEOUT:
        msg->config_timeout = data;
        break;
    case P2P_ATTR_LISTEN_CHANNEL:
        msg->listen_channel = data;
        break;
    case P2P_ATTR_GROUP_BSSID:
        msg->group_bssid = data;
        break;
    case P2P_ATTR_EXT_LISTEN_TIMING:
        msg->ext_listen_timing = data;
        break;
    case P2P_ATTR_INTENDED_INTERFACE_ADDR:
        msg->intended_addr = data;
        break;
    case P2P_ATTR_MANAGEABILITY:
        msg->manageability = data;
        break;
    case P2P_ATTR_CHANNEL_LIST:
        msg->channel_list = data;
        msg->channel_list_len = len;
        break;
    case P2P_ATTR_NOTICE_OF_ABSENCE:
        msg->noa = data;
        msg->noa_len = len;
        break;
    case P2P_ATTR_DEVICE_INFO:
        return parse_device_info(data, len, msg);
    case P2P_ATTR_GROUP_INFO:
        msg->group_info = data;
        msg->group_info_len = len;
        break;
    case P2P_ATTR_GROUP_ID:
        msg->group_id = data;
        msg->group_id_len = len;
        break;
    case P2P_ATTR_OPERATING_CHANNEL:
        msg->operating_channel = data;
        break;
    case P2P_ATTR_INVITATION_FLAGS:
        msg->invitation_flags = data;
        break;
    case P2P_ATTR_OOB_GO_NEG_CHANNEL:
        msg->oob_go_neg_channel = data;
        break;
    case P2P_ATTR_SERVICE_HASH:
        msg->service_hash = data;
        // Counts only whole 6-byte hashes, so a 14-byte body gives 2 and its last 2 bytes are
        // ignored.
        msg->service_hash_count = len / 6;
        break;
    case P2P_ATTR_SESSION_INFORMATION_DATA:
        msg->session_info = data;
        msg->session_info_len = len;
        break;
    case P2P_ATTR_CONNECTION_CAPABILITY:
        msg->conn_cap = data;
        break;
    case P2P_ATTR_ADVERTISEMENT_ID:
        msg->adv_id = data;
        // The body is a 4-byte id followed by a 6-byte address, hence the minimum of 10. Session
        // ID has the same layout.
        msg->adv_mac = data + 4;
        break;
    case P2P_ATTR_ADVERTISED_SERVICE:
        msg->adv_service_instance = data;
        msg->adv_service_instance_len = len;
        break;
    case P2P_ATTR_SESSION_ID:
        msg->session_id = data;
        msg->session_mac = data + 4;
        break;
    case P2P_ATTR_FEATURE_CAPABILITY:
        msg->feature_cap = data;
        msg->feature_cap_len = len;
        break;
    case P2P_ATTR_PERSISTENT_GROUP:
        msg->persistent_dev = data;
        msg->persistent_ssid = data + 6;
        // The 6 to 38 rule guarantees 0 to 32 SSID bytes after the 6-byte device address.
        msg->persistent_ssid_len = static_cast<uint16_t>(len - 6);
        break;
    default:
        break;
    }
    return 0;
}

} // namespace

// Walks the joined P2P attribute stream: a 1-byte id, a 2-byte little-endian length, then the
// body. Truncation or a rule failure returns -1, and the fields set so far stay in msg.
int p2p_parse_p2p_ie(const wpa_buf *buf, p2p_message *msg) {
    const uint8_t *pos = wpa_buf_head(buf);
    const uint8_t *end = pos + wpa_buf_len(buf);
    while (pos < end) {
        // Fewer than 3 remaining bytes cannot hold a header, so a trailing 2-byte fragment fails.
        if (end - pos < 3) return -1;
        const uint8_t id = pos[0];
        const uint16_t len = p2p_get_le16(pos + 1);
        pos += 3;
        // A length that runs past the end of the buffer fails before parse_attribute sees it.
        if (len > end - pos) return -1;
        if (parse_attribute(id, pos, len, msg) != 0) return -1;
        pos += len;
    }
    return 0;
}

// Copies fields of the WPS attributes into msg. The pointers refer into buf, and fields the parse
// does not find leave msg as it was, except for the ones copied unconditionally below.
int p2p_parse_wps_ie(const wpa_buf *buf, p2p_message *msg) {
    wps_attribute_table attr;
    if (wps_parse_attributes(buf, &attr) != 0) return -1;
    // An over-long WPS name is skipped, not truncated. p2p_parse_ies parses the P2P attributes
    // afterwards, so a Device Info name replaces this one.
    if (attr.dev_name != nullptr && attr.dev_name_len <= P2P_MAX_DEV_NAME)
        copy_dev_name(msg->device_name, attr.dev_name, attr.dev_name_len);
    if (attr.config_methods != nullptr) msg->wps_config_methods = wpa_get_be16(attr.config_methods);
    if (attr.dev_password_id != nullptr) {
        msg->dev_password_id = wpa_get_be16(attr.dev_password_id);
        msg->dev_password_id_present = true;
    }
    if (attr.primary_dev_type != nullptr) msg->wps_pri_dev_type = attr.primary_dev_type;
    if (attr.sec_dev_type_list != nullptr) {
        msg->wps_sec_dev_type_list = attr.sec_dev_type_list;
        msg->wps_sec_dev_type_list_len = attr.sec_dev_type_list_len;
    }
    // At most P2P_MAX_WPS_VENDOR_EXT extensions are kept, and any further ones are dropped.
    for (size_t i = 0; i < attr.num_vendor_ext && i < P2P_MAX_WPS_VENDOR_EXT; i++) {
        msg->wps_vendor_ext[i] = attr.vendor_ext[i];
        msg->wps_vendor_ext_len[i] = attr.vendor_ext_len[i];
    }
    // Copied without checks, so an absent field arrives as whatever the WPS table holds for it,
    // normally null with length 0.
    msg->manufacturer = attr.manufacturer;
    msg->manufacturer_len = attr.manufacturer_len;
    msg->model_name = attr.model_name;
    msg->model_name_len = attr.model_name_len;
    msg->model_number = attr.model_number;
    msg->model_number_len = attr.model_number_len;
    msg->serial_number = attr.serial_number;
    msg->serial_number_len = attr.serial_number_len;
    msg->oob_dev_password = attr.oob_dev_password;
    msg->oob_dev_password_len = attr.oob_dev_password_len;
    return 0;
}

// Fills msg from a frame's elements. On a parse failure it frees the joined buffers itself and
// returns -1.
int p2p_parse_ies(const uint8_t *data, size_t len, p2p_message *msg) {
    ieee80211_elems elems;
    if (ieee802_11_parse_elems(data, len, &elems) < 0) return -1;
    if (elems.ds_params != nullptr) msg->ds_params = elems.ds_params;
    // The SSID pointer is moved back 2 bytes so that it points at the element header rather than
    // at the body.
    if (elems.ssid != nullptr) msg->ssid = elems.ssid - 2;

    // The attributes of all elements of a type are joined into one buffer, so an attribute split
    // across elements parses whole. msg owns these buffers until p2p_parse_free.
    msg->wps_attributes = ieee802_11_vendor_ie_concat(data, len, P2P_WPS_IE_VENDOR_OUI_TYPE);
    // The WPS attributes go first, so the P2P Device Info that follows can overwrite the WPS
    // device name.
    if (msg->wps_attributes != nullptr && p2p_parse_wps_ie(msg->wps_attributes, msg) != 0) {
        p2p_parse_free(msg);
        return -1;
    }
    msg->p2p_attributes = ieee802_11_vendor_ie_concat(data, len, P2P_IE_VENDOR_OUI_TYPE);
    if (msg->p2p_attributes != nullptr && p2p_parse_p2p_ie(msg->p2p_attributes, msg) != 0) {
        p2p_parse_free(msg);
        return -1;
    }
    // A payload under 4 bytes holds no list and is left unset.
    if (elems.vendor_001374 != nullptr && elems.vendor_001374_len >= 4) {
        // The element's payload starts with OUI and type; the list follows.
        msg->pref_freq_list = elems.vendor_001374 + 4;
        msg->pref_freq_list_len = elems.vendor_001374_len - 4;
    }
    return 0;
}

// data starts at the dialog token, and the elements follow it. msg is zeroed first, so every
// attribute the frame lacks reads as null or 0.
int p2p_parse(const uint8_t *data, size_t len, p2p_message *msg) {
    memset(msg, 0, sizeof(*msg));
    if (len < 1) return -1;
    msg->dialog_token = data[0];
    return p2p_parse_ies(data + 1, len - 1, msg);
}

// Frees both joined buffers and nulls their fields. Every attribute pointer taken from msg is
// invalid afterwards.
void p2p_parse_free(p2p_message *msg) {
    wpa_buf_free(msg->p2p_attributes);
    msg->p2p_attributes = nullptr;
    wpa_buf_free(msg->wps_attributes);
    msg->wps_attributes = nullptr;
}

// Reads Group Info client descriptors, each a 1-byte length followed by that many bytes. It
// returns -1 for a descriptor under 24 bytes, one past gi_len, or a client beyond
// P2P_MAX_GROUP_CLIENTS.
int p2p_group_info_parse(const uint8_t *gi, size_t gi_len, p2p_group_info *info) {
    memset(info, 0, sizeof(*info));
    size_t off = 0;
    while (off < gi_len) {
        const uint8_t *g = gi + off;
        const size_t clen = g[0];
        // The 24 bytes are the fixed fields read below: 6 + 6 + 1 + 2 + 8 + 1. Since off < gi_len,
        // gi_len - off - 1 cannot wrap.
        if (clen < 24 || clen > gi_len - off - 1) return -1;
        const uint8_t *cend = g + 1 + clen;
        if (info->num_clients == P2P_MAX_GROUP_CLIENTS) return -1;
        p2p_client_info *cli = &info->client[info->num_clients];
        const uint8_t *pos = g + 1;
        cli->p2p_device_addr = pos;
        pos += 6;
        cli->p2p_interface_addr = pos;
        pos += 6;
        cli->dev_capab = *pos++;
        cli->config_methods = wpa_get_be16(pos);
        pos += 2;
        cli->pri_dev_type = pos;
        pos += 8;
        cli->num_sec_dev_types = *pos++;
        // Like Device Info, the secondary types must fit before the end of this descriptor, not of
        // the whole attribute.
        if (static_cast<size_t>(cli->num_sec_dev_types) * 8 > static_cast<size_t>(cend - pos)) return -1;
        cli->sec_dev_types = pos;
        pos += cli->num_sec_dev_types * 8;
        if (cend - pos < 4) return -1;
        if (wpa_get_be16(pos) != ATTR_DEV_NAME) return -1;
        const uint16_t nlen = wpa_get_be16(pos + 2);
        pos += 4;
        if (nlen > cend - pos) return -1;
        // A long name is cut to P2P_MAX_DEV_NAME here rather than failing the parse.
        cli->dev_name_len = nlen > P2P_MAX_DEV_NAME ? P2P_MAX_DEV_NAME : nlen;
        copy_dev_name(cli->dev_name, pos, cli->dev_name_len);
        info->num_clients++;
        // The next descriptor starts after the length byte and clen bytes, e.g. off 0 with clen 30
        // moves to 31.
        off += 1 + clen;
    }
    return 0;
}

// Returns false when the attributes are null, fail to parse, or lack Manageability. It returns
// true only when that attribute is present without the cross-connection bit.
bool p2p_ie_cross_connect_forbidden(const wpa_buf *p2p_attrs) {
    p2p_message msg;
    memset(&msg, 0, sizeof(msg));
    if (p2p_attrs == nullptr || p2p_parse_p2p_ie(p2p_attrs, &msg) != 0) return false;
    if (msg.manageability == nullptr) return false;
    return !(msg.manageability[0] & P2P_MAN_CROSS_CONNECTION_PERMITTED);
}

// Returns the second byte of the Capability body, or 0 when the attributes are null, fail to
// parse, or lack Capability.
uint8_t p2p_ie_group_capability(const wpa_buf *p2p_attrs) {
    p2p_message msg;
    memset(&msg, 0, sizeof(msg));
    if (p2p_attrs == nullptr || p2p_parse_p2p_ie(p2p_attrs, &msg) != 0) return 0;
    if (msg.capability == nullptr) return 0;
    return msg.capability[1];
}

// Prefers the address in Device Info over Device ID. It copies the address into out and returns
// out, or returns null when neither attribute is present.
const uint8_t *p2p_ie_find_device_addr(const wpa_buf *p2p_attrs, uint8_t out[6]) {
    p2p_message msg;
    memset(&msg, 0, sizeof(msg));
    if (p2p_attrs == nullptr || p2p_parse_p2p_ie(p2p_attrs, &msg) != 0) return nullptr;
    const uint8_t *addr = msg.p2p_device_addr != nullptr ? msg.p2p_device_addr : msg.device_id;
    if (addr == nullptr) return nullptr;
    memcpy(out, addr, 6);
    return out;
}
