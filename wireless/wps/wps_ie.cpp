// The WPS vendor elements: cutting an attribute stream into elements and joining it again,
// the questions scanning asks of a BSS's element, the elements of our Probe and
// Association Requests, and the text form of a BSS's element in the BSS reply.
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/wpabuf.h"
#include "wireless/wps/wps_attr.h"

#include <cstdio>
#include <cstring>

namespace {

// The 802.11 Vendor Specific element id, which each WPS element starts with.
constexpr uint8_t kVendorElementId = 221;

uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// A negative result means the stream could not be parsed, and every caller then answers as if the
// attribute were absent.
int parse(const wpa_buf *msg, wps_attribute_table *attr) {
    return wps_parse_attributes(msg, attr);
}

// Appends one line when it fits whole; false when it does not.
bool add_line(char *buf, size_t buf_len, size_t *pos, const char *line) {
    // The test needs room for the terminator as well. With buf_len 10 and pos 4, a 5-character
    // line fits (5 < 6) and pos becomes 9. A 6-character line is refused and the buffer is left
    // unchanged.
    const size_t n = strlen(line);
    if (n >= buf_len - *pos) return false;
    // Copying n+1 bytes keeps the buffer terminated after each line, so a partial result is still
    // a valid string.
    memcpy(buf + *pos, line, n + 1);
    *pos += n;
    return true;
}

// One element around a finished stream whose element length is filled in at the end.
wpa_buf *single_element(wpa_buf *ie) {
    // The payload is everything after the id and length bytes, including the 4-byte OUI and type.
    // The length byte holds at most 255, so a larger stream is freed and gives null; the buffer
    // passes to this function either way.
    const size_t payload = wpa_buf_len(ie) - 2;
    if (payload > 255) {
        wpa_buf_free(ie);
        return nullptr;
    }
    wpa_buf_mhead(ie)[1] = static_cast<uint8_t>(payload);
    return ie;
}

wpa_buf *start_element(size_t room) {
    wpa_buf *ie = wpa_buf_alloc(room);
    if (ie == nullptr) return nullptr;
    wpa_buf_put_u8(ie, kVendorElementId);
    // This placeholder is what single_element later overwrites at offset 1.
    wpa_buf_put_u8(ie, 0); // length, set when the element is complete
    // The 32-bit OUI-and-type value goes out as two big-endian halves, high half first.
    wpa_buf_put_be16(ie, static_cast<uint16_t>(WPS_IE_VENDOR_OUI_TYPE >> 16));
    wpa_buf_put_be16(ie, static_cast<uint16_t>(WPS_IE_VENDOR_OUI_TYPE & 0xffff));
    return ie;
}

} // namespace

// Takes ownership of data, which is freed on success and on allocation failure alike. Each
// fragment costs 6 header bytes (id, length, OUI and type), so the room grows with the number of
// full fragments. For example, a stream of 2*WPS_IE_MAX_DATA+10 bytes becomes three elements.
wpa_buf *wps_ie_encapsulate(wpa_buf *data) {
    if (data == nullptr) return nullptr;
    const size_t len = wpa_buf_len(data);
    wpa_buf *ie = wpa_buf_alloc(len + 100 + 6 * (len / WPS_IE_MAX_DATA));
    if (ie == nullptr) {
        wpa_buf_free(data);
        return nullptr;
    }
    const uint8_t *pos = wpa_buf_head(data);
    size_t left = len;
    // An empty stream runs no iteration and gives an empty buffer with no element in it.
    while (left > 0) {
        const size_t frag = left > WPS_IE_MAX_DATA ? WPS_IE_MAX_DATA : left;
        wpa_buf_put_u8(ie, kVendorElementId);
        // The element length counts the 4 OUI-and-type bytes ahead of the fragment.
        wpa_buf_put_u8(ie, static_cast<uint8_t>(4 + frag));
        wpa_buf_put_be16(ie, static_cast<uint16_t>(WPS_IE_VENDOR_OUI_TYPE >> 16));
        wpa_buf_put_be16(ie, static_cast<uint16_t>(WPS_IE_VENDOR_OUI_TYPE & 0xffff));
        wpa_buf_put_data(ie, pos, frag);
        pos += frag;
        left -= frag;
    }
    wpa_buf_free(data);
    return ie;
}

wpa_buf *wps_ie_reassemble(const uint8_t *ies, size_t ies_len) {
    // Joins the payloads of every vendor element that carries the WPS OUI and type, giving one
    // attribute stream that the parse functions below can read.
    return ieee802_11_vendor_ie_concat(ies, ies_len, WPS_IE_VENDOR_OUI_TYPE);
}

// Active push-button means Selected Registrar is present and nonzero and the Device Password ID is
// the push-button value.
int wps_ie_is_pbc_active(const wpa_buf *msg) {
    wps_attribute_table attr;
    if (parse(msg, &attr) < 0) return 0;
    if (attr.selected_registrar == nullptr || *attr.selected_registrar == 0) return 0;
    return attr.dev_password_id != nullptr && be16(attr.dev_password_id) == DEV_PW_PUSHBUTTON;
}

// With Selected Registrar set, a missing Device Password ID counts as PIN. For a parsed element,
// this result and the push-button test above can therefore never both be 1.
int wps_ie_is_pin_active(const wpa_buf *msg) {
    wps_attribute_table attr;
    if (parse(msg, &attr) < 0) return 0;
    if (attr.selected_registrar == nullptr || *attr.selected_registrar == 0) return 0;
    return attr.dev_password_id == nullptr || be16(attr.dev_password_id) != DEV_PW_PUSHBUTTON;
}

// Gives 2 when addr itself is listed, 1 when a broadcast entry or the version-1 rule authorises
// everyone, and 0 otherwise.
int wps_ie_authorizes_addr(const wpa_buf *msg, const uint8_t *addr, int ver1_compat) {
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    wps_attribute_table attr;
    if (parse(msg, &attr) < 0) return 0;
    if (attr.authorized_macs != nullptr) {
        const uint8_t *pos = attr.authorized_macs;
        // Entries are checked in order, so a broadcast entry ahead of addr gives 1, not 2. A
        // trailing entry shorter than 6 bytes is never read. With a null addr, only broadcast
        // entries can match.
        for (size_t i = 0; i + 6 <= attr.authorized_macs_len; i += 6, pos += 6) {
            if (addr != nullptr && memcmp(pos, addr, 6) == 0) return 2;
            if (memcmp(pos, broadcast, 6) == 0) return 1;
        }
    }
    // An element without Version2 knows no Authorized MACs: an active PIN registrar is
    // taken as authorising everybody.
    if (attr.version2 == nullptr && ver1_compat) return wps_ie_is_pin_active(msg) ? 1 : 0;
    // Reached when the list names neither addr nor broadcast, and the element is not a version-1
    // PIN registrar under compatibility.
    return 0;
}

// Orders two elements so that the one with Selected Registrar set comes first. The result is -1
// when only a is selected, 1 when only b is, and 0 when both agree. An element that fails to parse
// sorts last, and a is checked first.
int wps_ie_compare_selected_registrar(const wpa_buf *a, const wpa_buf *b) {
    wps_attribute_table attr_a, attr_b;
    if (parse(a, &attr_a) < 0) return 1;
    if (parse(b, &attr_b) < 0) return -1;
    const int sel_a = attr_a.selected_registrar != nullptr && *attr_a.selected_registrar != 0;
    const int sel_b = attr_b.selected_registrar != nullptr && *attr_b.selected_registrar != 0;
    return sel_b - sel_a;
}

// Null both when parsing fails and when the element has no UUID-E.
const uint8_t *wps_ie_get_uuid_e(const wpa_buf *msg) {
    wps_attribute_table attr;
    if (parse(msg, &attr) < 0) return nullptr;
    return attr.uuid_e;
}

int wps_ie_has_version2(const wpa_buf *msg) {
    wps_attribute_table attr;
    if (parse(msg, &attr) < 0) return 0;
    return attr.version2 != nullptr;
}

wpa_buf *wps_make_assoc_request_ie(uint8_t req_type) {
    // A fixed 100-byte buffer holding one element with Version, Request Type and an empty WFA
    // extension, all of which must fit in one element.
    wpa_buf *ie = start_element(100);
    if (ie == nullptr) return nullptr;
    if (wps_build_version(ie) || wps_build_req_type(ie, req_type) ||
        wps_put_wfa_extension(ie, 0, nullptr, 0)) {
        wpa_buf_free(ie);
        return nullptr;
    }
    return single_element(ie);
}

wpa_buf *wps_make_assoc_response_ie() {
    wpa_buf *ie = start_element(100);
    if (ie == nullptr) return nullptr;
    if (wps_build_version(ie) || wps_build_resp_type(ie, WPS_RESP_AP) ||
        wps_put_wfa_extension(ie, 0, nullptr, 0)) {
        wpa_buf_free(ie);
        return nullptr;
    }
    return single_element(ie);
}

// Builds the attributes in a fixed order into a single stream. Any builder failure frees the
// stream and gives null.
wpa_buf *wps_make_probe_request_ie(uint16_t dev_pw_id, const wps_device_data *dev, const uint8_t *uuid,
                                   uint8_t req_type, size_t num_req_dev_types,
                                   const uint8_t (*req_dev_types)[WPS_DEV_TYPE_LEN]) {
    wpa_buf *ie = wpa_buf_alloc(500);
    if (ie == nullptr) return nullptr;
    if (wps_build_version(ie) || wps_build_req_type(ie, req_type) ||
        wps_build_config_methods(ie, dev->config_methods) || wps_build_uuid_e(ie, uuid) ||
        wps_build_primary_dev_type(dev, ie) || wps_build_rf_bands(dev, ie, 0) || wps_build_assoc_state(ie) ||
        wps_build_config_error(ie, WPS_CFG_NO_ERROR) || wps_build_dev_password_id(ie, dev_pw_id) ||
        wps_build_manufacturer(dev, ie) || wps_build_model_name(dev, ie) || wps_build_model_number(dev, ie) ||
        wps_build_dev_name(dev, ie) || wps_put_wfa_extension(ie, req_type == WPS_REQ_ENROLLEE, nullptr, 0) ||
        wps_build_req_dev_type(ie, num_req_dev_types, req_dev_types) ||
        wps_build_secondary_dev_type(dev, ie)) {
        wpa_buf_free(ie);
        return nullptr;
    }
    // Unlike the association elements, this stream may be longer than one element, so it is split
    // across as many as needed; wps_ie_encapsulate frees the flat stream.
    return wps_ie_encapsulate(ie);
}

// Gives -1 on a parse failure and 0 when there is no buffer to write. Otherwise it gives the count
// of bytes written, which stops before the first line that no longer fits, so the text is always a
// run of whole lines.
int wps_ie_to_text(const wpa_buf *msg, char *buf, size_t buf_len) {
    wps_attribute_table attr;
    if (parse(msg, &attr) < 0) return -1;
    if (buf == nullptr || buf_len == 0) return 0;
    buf[0] = '\0';
    size_t pos = 0;
    char line[160];

    if (attr.wps_state != nullptr) {
        // Any other state value appends an empty line, which writes nothing.
        const char *text = *attr.wps_state == WPS_STATE_NOT_CONFIGURED ? "wps_state=unconfigured\n"
                           : *attr.wps_state == WPS_STATE_CONFIGURED   ? "wps_state=configured\n"
                                                                       : "";
        if (!add_line(buf, buf_len, &pos, text)) return static_cast<int>(pos);
    }
    if (attr.ap_setup_locked != nullptr && *attr.ap_setup_locked != 0 &&
        !add_line(buf, buf_len, &pos, "wps_ap_setup_locked=1\n"))
        return static_cast<int>(pos);
    if (attr.selected_registrar != nullptr && *attr.selected_registrar != 0 &&
        !add_line(buf, buf_len, &pos, "wps_selected_registrar=1\n"))
        return static_cast<int>(pos);
    if (attr.dev_password_id != nullptr) {
        snprintf(line, sizeof(line), "wps_device_password_id=%u\n", be16(attr.dev_password_id));
        if (!add_line(buf, buf_len, &pos, line)) return static_cast<int>(pos);
    }
    if (attr.sel_reg_config_methods != nullptr) {
        snprintf(line, sizeof(line), "wps_selected_registrar_config_methods=0x%04x\n",
                 be16(attr.sel_reg_config_methods));
        if (!add_line(buf, buf_len, &pos, line)) return static_cast<int>(pos);
    }
    if (attr.primary_dev_type != nullptr) {
        char devtype[32];
        snprintf(line, sizeof(line), "wps_primary_device_type=%s\n",
                 wps_dev_type_bin2str(attr.primary_dev_type, devtype, sizeof(devtype)));
        if (!add_line(buf, buf_len, &pos, line)) return static_cast<int>(pos);
    }
    if (attr.dev_name != nullptr) {
        // Control characters would break the line-based reply.
        char name[33];
        // Each byte below 32 becomes '_', so a name "a\nb" prints as "a_b".
        for (size_t i = 0; i < attr.dev_name_len; i++)
            name[i] = attr.dev_name[i] < 32 ? '_' : static_cast<char>(attr.dev_name[i]);
        name[attr.dev_name_len] = '\0';
        snprintf(line, sizeof(line), "wps_device_name=%s\n", name);
        if (!add_line(buf, buf_len, &pos, line)) return static_cast<int>(pos);
    }
    if (attr.config_methods != nullptr) {
        snprintf(line, sizeof(line), "wps_config_methods=0x%04x\n", be16(attr.config_methods));
        if (!add_line(buf, buf_len, &pos, line)) return static_cast<int>(pos);
    }
    return static_cast<int>(pos);
}
