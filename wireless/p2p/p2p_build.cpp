// Builders of P2P frames: the action headers, the P2P element header, each attribute, the
// Device Info of this device, the preferred-channel-list element and the WPS element that
// P2P frames carry. Callers reserve room for the P2P attributes; the WPS element checks its
// room at each step.
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/wps/wps_attr.h"

#include <cstring>

namespace {

// Reserves two bytes and stores v low byte first, so 0x0105 is written as 05 01, the byte order of
// P2P attribute lengths.
void put_le16(wpa_buf *buf, uint16_t v) {
    p2p_put_le16(static_cast<uint8_t *>(wpa_buf_put(buf, 2)), v);
}

// Reserves four bytes and stores v little-endian, as the NoA descriptors and the Advertisement and
// Session IDs need.
void put_le32(wpa_buf *buf, uint32_t v) {
    p2p_put_le32(static_cast<uint8_t *>(wpa_buf_put(buf, 4)), v);
}

// Writes the 3-byte attribute header. The length counts only the body after these three bytes.
void put_attr_hdr(wpa_buf *buf, uint8_t id, uint16_t len) {
    wpa_buf_put_u8(buf, id);
    put_le16(buf, len);
}

// A country, class and channel body (Listen and Operating Channel).
void put_channel_attr(wpa_buf *buf, uint8_t id, const char *country, uint8_t reg_class, uint8_t channel) {
    // The body is always 5 bytes: three bytes taken from country as they are (no terminator
    // needed), then the class, then the channel.
    put_attr_hdr(buf, id, 5);
    wpa_buf_put_data(buf, country, 3);
    wpa_buf_put_u8(buf, reg_class);
    wpa_buf_put_u8(buf, channel);
}

// Writes 1 + 3 × 4 = 13 bytes, which is the 13 that p2p_buf_add_noa counts for each descriptor it
// is given.
void put_noa_desc(wpa_buf *buf, const p2p_noa_desc *d) {
    wpa_buf_put_u8(buf, d->count_type);
    put_le32(buf, d->duration);
    put_le32(buf, d->interval);
    put_le32(buf, d->start_time);
}

} // namespace

// Seven bytes: the byte 127, then four bytes equal to P2P_IE_VENDOR_OUI_TYPE, the subtype and the
// dialog token.
void p2p_buf_add_action_hdr(wpa_buf *buf, uint8_t subtype, uint8_t dialog_token) {
    static const uint8_t hdr[] = {127, 0x50, 0x6f, 0x9a, 0x09};
    wpa_buf_put_data(buf, hdr, sizeof(hdr));
    wpa_buf_put_u8(buf, subtype);
    wpa_buf_put_u8(buf, dialog_token);
}

// Eight bytes: the two bytes 4 and 9, the four bytes of P2P_IE_VENDOR_OUI_TYPE, the subtype and
// the dialog token.
void p2p_buf_add_pub_action_hdr(wpa_buf *buf, uint8_t subtype, uint8_t dialog_token) {
    static const uint8_t hdr[] = {4, 9, 0x50, 0x6f, 0x9a, 0x09};
    wpa_buf_put_data(buf, hdr, sizeof(hdr));
    wpa_buf_put_u8(buf, subtype);
    wpa_buf_put_u8(buf, dialog_token);
}

// Writes six bytes: 221, a one-byte length left blank, and the OUI type. It returns the address of
// the blank length byte so that p2p_buf_update_ie_hdr can fill it in once the attributes are
// written.
uint8_t *p2p_buf_add_ie_hdr(wpa_buf *buf) {
    wpa_buf_put_u8(buf, 221);
    uint8_t *len = static_cast<uint8_t *>(wpa_buf_put(buf, 1));
    static const uint8_t oui_type[] = {0x50, 0x6f, 0x9a, 0x09};
    wpa_buf_put_data(buf, oui_type, sizeof(oui_type));
    return len;
}

// Counts every byte after the length byte itself: four bytes of OUI type plus the attributes. For
// example, 10 attribute bytes give 14. The cast keeps only the low byte, so an element must stay
// at most 255 bytes, which lay_out_ies ensures.
void p2p_buf_update_ie_hdr(wpa_buf *buf, uint8_t *len) {
    const uint8_t *end = wpa_buf_head(buf) + wpa_buf_len(buf);
    *len = static_cast<uint8_t>(end - len - 1);
}

namespace {

// 255 − 4 = 251 attribute bytes per element.
constexpr size_t MaxAttrsPerIe = 255 - 4; // the element body less the OUI and type

// Lays the attributes out in elements: an attribute that does not fit the room left in the
// current element starts a new one, so that receivers that read each element alone still
// see whole attributes; only an attribute longer than an element's room is cut, the rest
// continuing in the next element. With buf none, only counts the elements.
size_t lay_out_ies(wpa_buf *buf, const wpa_buf *attrs) {
    const uint8_t *pos = wpa_buf_head(attrs);
    const uint8_t *end = pos + wpa_buf_len(attrs);
    // count starts at 1 because one header is opened before the loop. An empty stream therefore
    // still yields one element holding only its OUI type, and p2p_ies_room returns 6 for it.
    size_t count = 1, used = 0;
    uint8_t *ie_len = buf != nullptr ? p2p_buf_add_ie_hdr(buf) : nullptr;
    // Closes the current element by back-filling its length, opens the next one, and resets the
    // room used. When only counting, it just counts.
    auto next_ie = [&]() {
        if (buf != nullptr) {
            p2p_buf_update_ie_hdr(buf, ie_len);
            ie_len = p2p_buf_add_ie_hdr(buf);
        }
        count++;
        used = 0;
    };
    while (pos < end) {
        // An attribute spans its 3-byte header plus its little-endian body length. A tail shorter
        // than three bytes is treated as one piece.
        size_t alen = end - pos >= 3 ? 3 + p2p_get_le16(pos + 1) : static_cast<size_t>(end - pos);
        // A length that runs past the end of the stream is clamped, so the loop copies what
        // remains and never reads beyond it.
        if (alen > static_cast<size_t>(end - pos)) alen = static_cast<size_t>(end - pos);
        // Example: with 240 bytes used, a 20-byte attribute would reach 260 > 251, so it starts a
        // fresh element and stays whole. used > 0 avoids opening an empty element, and an
        // attribute over 251 bytes is not moved because it cannot fit whole anyway.
        if (used > 0 && used + alen > MaxAttrsPerIe && alen <= MaxAttrsPerIe) next_ie();
        while (alen > 0) {
            // Splits only oversized pieces. For example, a 300-byte attribute at used 0 puts 251
            // bytes in this element and the remaining 49 at the start of the next.
            if (used == MaxAttrsPerIe) next_ie();
            const size_t n = alen < MaxAttrsPerIe - used ? alen : MaxAttrsPerIe - used;
            if (buf != nullptr) wpa_buf_put_data(buf, pos, n);
            pos += n;
            alen -= n;
            used += n;
        }
    }
    // Back-fills the length of the last element opened.
    if (buf != nullptr) p2p_buf_update_ie_hdr(buf, ie_len);
    return count;
}

} // namespace

// Runs the same layout without writing, so the room always matches what p2p_buf_add_p2p_ies emits:
// the attribute bytes plus a 6-byte header per element. For example, one 300-byte attribute needs
// two elements, so 300 + 12 = 312.
size_t p2p_ies_room(const wpa_buf *attrs) {
    return wpa_buf_len(attrs) + 6 * lay_out_ies(nullptr, attrs);
}

void p2p_buf_add_p2p_ies(wpa_buf *buf, const wpa_buf *attrs) {
    lay_out_ies(buf, attrs);
}

void p2p_buf_add_status(wpa_buf *buf, uint8_t status) {
    put_attr_hdr(buf, P2P_ATTR_STATUS, 1);
    wpa_buf_put_u8(buf, status);
}

void p2p_buf_add_capability(wpa_buf *buf, uint8_t dev_capab, uint8_t group_capab) {
    put_attr_hdr(buf, P2P_ATTR_CAPABILITY, 2);
    wpa_buf_put_u8(buf, dev_capab);
    wpa_buf_put_u8(buf, group_capab);
}

void p2p_buf_add_device_id(wpa_buf *buf, const uint8_t *dev_addr) {
    put_attr_hdr(buf, P2P_ATTR_DEVICE_ID, 6);
    wpa_buf_put_data(buf, dev_addr, 6);
}

void p2p_buf_add_go_intent(wpa_buf *buf, uint8_t go_intent) {
    put_attr_hdr(buf, P2P_ATTR_GROUP_OWNER_INTENT, 1);
    wpa_buf_put_u8(buf, go_intent);
}

void p2p_buf_add_config_timeout(wpa_buf *buf, uint8_t go_timeout, uint8_t client_timeout) {
    put_attr_hdr(buf, P2P_ATTR_CONFIGURATION_TIMEOUT, 2);
    wpa_buf_put_u8(buf, go_timeout);
    wpa_buf_put_u8(buf, client_timeout);
}

void p2p_buf_add_listen_channel(wpa_buf *buf, const char *country, uint8_t reg_class, uint8_t channel) {
    put_channel_attr(buf, P2P_ATTR_LISTEN_CHANNEL, country, reg_class, channel);
}

void p2p_buf_add_group_bssid(wpa_buf *buf, const uint8_t *bssid) {
    put_attr_hdr(buf, P2P_ATTR_GROUP_BSSID, 6);
    wpa_buf_put_data(buf, bssid, 6);
}

void p2p_buf_add_ext_listen_timing(wpa_buf *buf, uint16_t period, uint16_t interval) {
    put_attr_hdr(buf, P2P_ATTR_EXT_LISTEN_TIMING, 4);
    put_le16(buf, period);
    put_le16(buf, interval);
}

void p2p_buf_add_intended_addr(wpa_buf *buf, const uint8_t *interface_addr) {
    put_attr_hdr(buf, P2P_ATTR_INTENDED_INTERFACE_ADDR, 6);
    wpa_buf_put_data(buf, interface_addr, 6);
}

// The 2-byte length is left blank and back-filled once the classes are written.
void p2p_buf_add_channel_list(wpa_buf *buf, const char *country, const p2p_channels *chan) {
    wpa_buf_put_u8(buf, P2P_ATTR_CHANNEL_LIST);
    uint8_t *len = static_cast<uint8_t *>(wpa_buf_put(buf, 2));
    wpa_buf_put_data(buf, country, 3);
    for (size_t i = 0; i < chan->reg_classes; i++) {
        const p2p_reg_class *c = &chan->reg_class[i];
        wpa_buf_put_u8(buf, c->reg_class);
        // Each class takes 2 + channels bytes. The count is narrowed to one byte.
        wpa_buf_put_u8(buf, static_cast<uint8_t>(c->channels));
        wpa_buf_put_data(buf, c->channel, c->channels);
    }
    // The length covers everything after the length field: 3 country bytes plus each class. One
    // class with 3 channels gives 3 + 2 + 3 = 8.
    const uint8_t *end = wpa_buf_head(buf) + wpa_buf_len(buf);
    p2p_put_le16(len, static_cast<uint16_t>(end - len - 2));
}

void p2p_buf_add_noa(wpa_buf *buf, uint8_t noa_index, uint8_t opp_ps, uint8_t ctwindow,
                     const p2p_noa_desc *desc1, const p2p_noa_desc *desc2) {
    // Two bytes of index and flags, plus 13 per descriptor. With both descriptors null the length
    // is 2; with both given it is 28.
    const uint16_t len = static_cast<uint16_t>(2 + (desc1 ? 13 : 0) + (desc2 ? 13 : 0));
    put_attr_hdr(buf, P2P_ATTR_NOTICE_OF_ABSENCE, len);
    wpa_buf_put_u8(buf, noa_index);
    // The CTWindow keeps its low 7 bits and opp_ps sets the top bit. For example, ctwindow 10 with
    // opp_ps set gives 0x8a.
    wpa_buf_put_u8(buf, static_cast<uint8_t>((ctwindow & 0x7f) | (opp_ps ? 0x80 : 0)));
    if (desc1 != nullptr) put_noa_desc(buf, desc1);
    if (desc2 != nullptr) put_noa_desc(buf, desc2);
}

// The 13-byte body is the address, a count of 1, then the same address again as the one interface
// address listed.
void p2p_buf_add_p2p_interface(wpa_buf *buf, const uint8_t *dev_addr) {
    put_attr_hdr(buf, P2P_ATTR_INTERFACE, 13);
    wpa_buf_put_data(buf, dev_addr, 6);
    wpa_buf_put_u8(buf, 1);
    wpa_buf_put_data(buf, dev_addr, 6);
}

void p2p_buf_add_operating_channel(wpa_buf *buf, const char *country, uint8_t reg_class, uint8_t channel) {
    put_channel_attr(buf, P2P_ATTR_OPERATING_CHANNEL, country, reg_class, channel);
}

void p2p_buf_add_invitation_flags(wpa_buf *buf, uint8_t flags) {
    put_attr_hdr(buf, P2P_ATTR_INVITATION_FLAGS, 1);
    wpa_buf_put_u8(buf, flags);
}

void p2p_buf_add_service_hash(wpa_buf *buf, const uint8_t *hashes, size_t count) {
    // With no hashes, nothing is written at all, not even an empty attribute.
    if (hashes == nullptr || count == 0) return;
    // Each hash takes 6 bytes, so the length is count × 6.
    put_attr_hdr(buf, P2P_ATTR_SERVICE_HASH, static_cast<uint16_t>(count * 6));
    wpa_buf_put_data(buf, hashes, count * 6);
}

void p2p_buf_add_session_info(wpa_buf *buf, const char *info) {
    // A null info still yields the attribute, with a zero-length body.
    const size_t len = info != nullptr ? strlen(info) : 0;
    put_attr_hdr(buf, P2P_ATTR_SESSION_INFORMATION_DATA, static_cast<uint16_t>(len));
    if (len > 0) wpa_buf_put_data(buf, info, len);
}

void p2p_buf_add_connection_capability(wpa_buf *buf, uint8_t connection_cap) {
    put_attr_hdr(buf, P2P_ATTR_CONNECTION_CAPABILITY, 1);
    wpa_buf_put_u8(buf, connection_cap);
}

void p2p_buf_add_advertisement_id(wpa_buf *buf, const uint32_t *id, const uint8_t *mac) {
    // Both the id and the address are needed. The body is a 4-byte little-endian id followed by
    // the 6-byte address, 10 bytes in all.
    if (id == nullptr || mac == nullptr) return;
    put_attr_hdr(buf, P2P_ATTR_ADVERTISEMENT_ID, 10);
    put_le32(buf, *id);
    wpa_buf_put_data(buf, mac, 6);
}

void p2p_buf_add_session_id(wpa_buf *buf, const uint32_t *id, const uint8_t *mac) {
    if (id == nullptr || mac == nullptr) return;
    put_attr_hdr(buf, P2P_ATTR_SESSION_ID, 10);
    put_le32(buf, *id);
    wpa_buf_put_data(buf, mac, 6);
}

void p2p_buf_add_feature_capability(wpa_buf *buf, size_t len, const uint8_t *mask) {
    if (mask == nullptr || len == 0) return;
    put_attr_hdr(buf, P2P_ATTR_FEATURE_CAPABILITY, static_cast<uint16_t>(len));
    wpa_buf_put_data(buf, mask, len);
}

void p2p_buf_add_persistent_group_info(wpa_buf *buf, const uint8_t *dev_addr, const uint8_t *ssid,
                                       size_t ssid_len) {
    // The body is the 6-byte device address followed by the SSID bytes, so the length is 6 +
    // ssid_len.
    put_attr_hdr(buf, P2P_ATTR_PERSISTENT_GROUP, static_cast<uint16_t>(6 + ssid_len));
    wpa_buf_put_data(buf, dev_addr, 6);
    wpa_buf_put_data(buf, ssid, ssid_len);
}

void p2p_buf_add_group_id(wpa_buf *buf, const uint8_t *dev_addr, const uint8_t *ssid, size_t ssid_len) {
    put_attr_hdr(buf, P2P_ATTR_GROUP_ID, static_cast<uint16_t>(6 + ssid_len));
    wpa_buf_put_data(buf, dev_addr, 6);
    wpa_buf_put_data(buf, ssid, ssid_len);
}

void p2p_buf_add_device_info(wpa_buf *buf, const p2p_module *p2p, int peer_wps_method) {
    const p2p_module_config *cfg = p2p->cfg;
    wpa_buf_put_u8(buf, P2P_ATTR_DEVICE_INFO);
    // The 2-byte length is blank until the end of the function, when it is back-filled.
    uint8_t *len = static_cast<uint8_t *>(wpa_buf_put(buf, 2));
    wpa_buf_put_data(buf, cfg->dev_addr, 6);

    uint16_t methods = 0;
    // A given peer method picks exactly one set of bits. P2P_WPS_NFC and unknown positive values
    // leave methods at 0. Zero or negative values fall through to the configured methods.
    if (peer_wps_method > P2P_WPS_NOT_READY) {
        if (peer_wps_method == P2P_WPS_PBC)
            methods = P2P_WPS_CONFIG_PUSHBUTTON;
        else if (peer_wps_method == P2P_WPS_P2PS)
            methods = P2P_WPS_CONFIG_P2PS;
        else if (peer_wps_method == P2P_WPS_PIN_DISPLAY || peer_wps_method == P2P_WPS_PIN_KEYPAD)
            methods = P2P_WPS_CONFIG_DISPLAY | P2P_WPS_CONFIG_KEYPAD;
    } else if (cfg->config_methods != 0) {
        // Only the four P2P configuration-method bits of the configuration are kept.
        methods = cfg->config_methods & (P2P_WPS_CONFIG_DISPLAY | P2P_WPS_CONFIG_PUSHBUTTON |
                                         P2P_WPS_CONFIG_KEYPAD | P2P_WPS_CONFIG_P2PS);
    } else {
        // With nothing configured, all four bits are advertised: 0x0008 | 0x0080 | 0x0100 | 0x1000
        // = 0x1188.
        methods =
            P2P_WPS_CONFIG_DISPLAY | P2P_WPS_CONFIG_PUSHBUTTON | P2P_WPS_CONFIG_KEYPAD | P2P_WPS_CONFIG_P2PS;
    }
    // The config methods are big-endian, as in WPS, unlike the P2P attribute length.
    wpa_buf_put_be16(buf, methods);
    wpa_buf_put_data(buf, cfg->pri_dev_type, 8);
    wpa_buf_put_u8(buf, static_cast<uint8_t>(cfg->num_sec_dev_types));
    // Each secondary device type is 8 bytes.
    wpa_buf_put_data(buf, cfg->sec_dev_type, 8 * cfg->num_sec_dev_types);

    // The name as a WPS Device Name attribute, big-endian as WPS has it.
    wpa_buf_put_be16(buf, ATTR_DEV_NAME);
    // At most 32 bytes: a longer name makes receivers (ours too) refuse the whole frame.
    size_t nlen = cfg->dev_name != nullptr ? strlen(cfg->dev_name) : 0;
    // A longer name is cut to 32 bytes, not refused.
    if (nlen > P2P_MAX_DEV_NAME) nlen = P2P_MAX_DEV_NAME;
    wpa_buf_put_be16(buf, static_cast<uint16_t>(nlen));
    if (nlen > 0) wpa_buf_put_data(buf, cfg->dev_name, nlen);

    const uint8_t *end = wpa_buf_head(buf) + wpa_buf_len(buf);
    // The length counts every byte after the 2-byte length field, including the device name
    // attribute.
    p2p_put_le16(len, static_cast<uint16_t>(end - len - 2));
}

void p2p_buf_add_pref_channel_list(wpa_buf *buf, const unsigned int *freqs, unsigned int size) {
    // No frequencies means no element is written at all.
    if (freqs == nullptr || size == 0) return;
    wpa_buf_put_u8(buf, 221);
    uint8_t *len = static_cast<uint8_t *>(wpa_buf_put(buf, 1));
    static const uint8_t oui_type[] = {0x00, 0x13, 0x74, 0x00};
    // These four bytes equal P2P_PREF_FREQ_VENDOR_OUI_TYPE. A class-and-channel pair follows for
    // each frequency that converts.
    wpa_buf_put_data(buf, oui_type, sizeof(oui_type));
    for (unsigned int i = 0; i < size; i++) {
        uint8_t op_class, channel;
        if (p2p_freq_to_channel(freqs[i], &op_class, &channel) < 0) continue;
        wpa_buf_put_u8(buf, op_class);
        wpa_buf_put_u8(buf, channel);
    }
    // The length of what was written: frequencies without a class are left out.
    const uint8_t *end = wpa_buf_head(buf) + wpa_buf_len(buf);
    *len = static_cast<uint8_t>(end - len - 1);
}

namespace {

// A WPS text attribute; an empty or unset value is sent as one blank.
int put_wps_text(wpa_buf *buf, uint16_t type, const char *value) {
    // Sends a single blank instead of a zero-length attribute when the value is unset or empty.
    const size_t len = value != nullptr ? strlen(value) : 0;
    if (len == 0) return wps_build_attr(buf, type, " ", 1);
    return wps_build_attr(buf, type, value, len);
}

} // namespace

int p2p_build_wps_ie(const p2p_module *p2p, wpa_buf *buf, int pw_id, bool all_attr) {
    const p2p_module_config *cfg = p2p->cfg;
    // Six bytes are checked here for the element header. Each later attribute builder reports its
    // own shortage. On any -1, the bytes already written stay in buf and the length byte is not
    // filled.
    if (wpa_buf_tailroom(buf) < 6) return -1;
    wpa_buf_put_u8(buf, 221);
    uint8_t *len = static_cast<uint8_t *>(wpa_buf_put(buf, 1));
    {
        static const uint8_t oui_type[] = {0x00, 0x50, 0xf2, 0x04};
        wpa_buf_put_data(buf, oui_type, sizeof(oui_type));
    }
    // The attribute order is fixed: version, then (when all_attr is set) the state, then the
    // password ID, then the descriptive attributes.
    if (wps_build_version(buf) < 0) return -1;
    if (all_attr && wps_build_wps_state(buf, 1) < 0) return -1;
    // A negative pw_id leaves out the Device Password ID.
    if (pw_id >= 0 && wps_build_dev_password_id(buf, static_cast<uint16_t>(pw_id)) < 0) return -1;
    if (all_attr) {
        if (wps_build_resp_type(buf, 0) < 0) return -1;
        if (wps_build_uuid_e(buf, cfg->uuid) < 0) return -1;
        if (put_wps_text(buf, ATTR_MANUFACTURER, cfg->manufacturer) < 0) return -1;
        if (put_wps_text(buf, ATTR_MODEL_NAME, cfg->model_name) < 0) return -1;
        if (put_wps_text(buf, ATTR_MODEL_NUMBER, cfg->model_number) < 0) return -1;
        if (put_wps_text(buf, ATTR_SERIAL_NUMBER, cfg->serial_number) < 0) return -1;
        if (wps_build_attr(buf, ATTR_PRIMARY_DEV_TYPE, cfg->pri_dev_type, 8) < 0) return -1;
        if (put_wps_text(buf, ATTR_DEV_NAME, cfg->dev_name) < 0) return -1;
        if (wps_build_config_methods(buf, cfg->config_methods) < 0) return -1;
    }
    // The WFA extension is written in every case, with no sub-elements.
    if (wps_put_wfa_extension(buf, 0, nullptr, 0) < 0) return -1;
    if (all_attr && cfg->num_sec_dev_types > 0 &&
        wps_build_attr(buf, ATTR_SECONDARY_DEV_TYPE_LIST, cfg->sec_dev_type, 8 * cfg->num_sec_dev_types) < 0)
        return -1;
    // Vendor extensions are added in slot order, and empty slots are skipped.
    for (size_t i = 0; i < P2P_MAX_WPS_VENDOR_EXT; i++) {
        const wpa_buf *ext = p2p->wps_vendor_ext[i];
        if (ext == nullptr) continue;
        if (wps_build_attr(buf, ATTR_VENDOR_EXT, wpa_buf_head(ext), wpa_buf_len(ext)) < 0) return -1;
    }
    const uint8_t *end = wpa_buf_head(buf) + wpa_buf_len(buf);
    // One length byte cannot express a body over 255 bytes, so such an element returns -1 with its
    // length byte still blank.
    if (end - len - 1 > 255) return -1;
    *len = static_cast<uint8_t>(end - len - 1);
    return 0;
}
