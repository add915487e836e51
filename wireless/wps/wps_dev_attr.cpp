// Device attributes: our own description written into messages, the peer's read back
// into a wps_device_data, and the text form of device types.
#include "wireless/core/wpabuf.h"
#include "wireless/wps/wps_attr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// A text attribute; an absent or empty text goes out as one blank, since some peers
// refuse empty device texts.
int build_text(wpa_buf *msg, uint16_t type, const char *text) {
    if (text == nullptr || text[0] == '\0') return wps_build_attr(msg, type, " ", 1);
    return wps_build_attr(msg, type, text, strlen(text));
}

// A NUL-terminated copy of len bytes, len + 1 allocated so a zero-length value gives an empty
// string; the caller frees it with free().
char *dup_text(const uint8_t *p, size_t len) {
    auto *s = static_cast<char *>(malloc(len + 1));
    if (s == nullptr) return nullptr;
    memcpy(s, p, len);
    s[len] = '\0';
    return s;
}

// An absent attribute (null p) fails and leaves *dst alone; the old text is freed only after the
// copy succeeded, so an allocation failure keeps it.
int set_text(char **dst, const uint8_t *p, size_t len) {
    if (p == nullptr) return -1;
    char *s = dup_text(p, len);
    if (s == nullptr) return -1;
    free(*dst);
    *dst = s;
    return 0;
}

} // namespace

int wps_build_manufacturer(const wps_device_data *dev, wpa_buf *msg) {
    return build_text(msg, ATTR_MANUFACTURER, dev->manufacturer);
}

int wps_build_model_name(const wps_device_data *dev, wpa_buf *msg) {
    return build_text(msg, ATTR_MODEL_NAME, dev->model_name);
}

int wps_build_model_number(const wps_device_data *dev, wpa_buf *msg) {
    return build_text(msg, ATTR_MODEL_NUMBER, dev->model_number);
}

int wps_build_serial_number(const wps_device_data *dev, wpa_buf *msg) {
    return build_text(msg, ATTR_SERIAL_NUMBER, dev->serial_number);
}

int wps_build_dev_name(const wps_device_data *dev, wpa_buf *msg) {
    return build_text(msg, ATTR_DEV_NAME, dev->device_name);
}

int wps_build_primary_dev_type(const wps_device_data *dev, wpa_buf *msg) {
    return wps_build_attr(msg, ATTR_PRIMARY_DEV_TYPE, dev->pri_dev_type, WPS_DEV_TYPE_LEN);
}

int wps_build_device_attrs(const wps_device_data *dev, wpa_buf *msg) {
    // Attributes are appended in the order called; on the first failure the rest are skipped and
    // msg keeps what was already written.
    if (wps_build_manufacturer(dev, msg) || wps_build_model_name(dev, msg) ||
        wps_build_model_number(dev, msg) || wps_build_serial_number(dev, msg) ||
        wps_build_primary_dev_type(dev, msg) || wps_build_dev_name(dev, msg))
        return -1;
    return 0;
}

int wps_build_os_version(const wps_device_data *dev, wpa_buf *msg) {
    // The top bit is always set: os_version 0x00000105 becomes 0x80000105 and goes out big-endian
    // as 80 00 01 05.
    const uint32_t v = 0x80000000u | dev->os_version;
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return wps_build_attr(msg, ATTR_OS_VERSION, b, 4);
}

int wps_build_rf_bands(const wps_device_data *dev, wpa_buf *msg, uint8_t bands) {
    // A zero bands argument falls back to the device's own bands.
    return wps_build_rf_bands_attr(msg, bands ? bands : dev->rf_bands);
}

int wps_build_secondary_dev_type(const wps_device_data *dev, wpa_buf *msg) {
    if (dev->num_sec_dev_types == 0) return 0;
    const size_t n =
        dev->num_sec_dev_types > WPS_SEC_DEV_TYPE_MAX ? WPS_SEC_DEV_TYPE_MAX : dev->num_sec_dev_types;
    return wps_build_attr(msg, ATTR_SECONDARY_DEV_TYPE_LIST, dev->sec_dev_type, n * WPS_DEV_TYPE_LEN);
}

int wps_build_req_dev_type(wpa_buf *msg, size_t count, const uint8_t (*types)[WPS_DEV_TYPE_LEN]) {
    // Null types writes nothing and succeeds; each type is a separate Requested Device Type
    // attribute.
    for (size_t i = 0; types != nullptr && i < count; i++)
        if (wps_build_attr(msg, ATTR_REQUESTED_DEV_TYPE, types[i], WPS_DEV_TYPE_LEN)) return -1;
    return 0;
}

int wps_build_vendor_ext_m1(const wps_device_data *dev, wpa_buf *msg) {
    if (dev->vendor_ext_m1 == nullptr) return 0;
    return wps_build_attr(msg, ATTR_VENDOR_EXT, wpa_buf_head(dev->vendor_ext_m1),
                          wpa_buf_len(dev->vendor_ext_m1));
}

int wps_build_vendor_ext(const wps_device_data *dev, wpa_buf *msg) {
    // One Vendor Extension attribute per non-null slot; null slots are skipped, not ended on.
    for (const wpa_buf *ext : dev->vendor_ext) {
        if (ext == nullptr) continue;
        if (wps_build_attr(msg, ATTR_VENDOR_EXT, wpa_buf_head(ext), wpa_buf_len(ext))) return -1;
    }
    return 0;
}

int wps_process_device_attrs(wps_device_data *dev, const wps_attribute_table *attr) {
    // Manufacturer, model name, model number and serial number are all required; a failure partway
    // leaves the fields before it already replaced.
    if (set_text(&dev->manufacturer, attr->manufacturer, attr->manufacturer_len) ||
        set_text(&dev->model_name, attr->model_name, attr->model_name_len) ||
        set_text(&dev->model_number, attr->model_number, attr->model_number_len) ||
        set_text(&dev->serial_number, attr->serial_number, attr->serial_number_len))
        return -1;
    // The primary device type is required too; exactly eight bytes are copied.
    if (attr->primary_dev_type == nullptr) return -1;
    memcpy(dev->pri_dev_type, attr->primary_dev_type, WPS_DEV_TYPE_LEN);
    // Device name last; it also fails the whole call when absent.
    return set_text(&dev->device_name, attr->dev_name, attr->dev_name_len);
}

int wps_process_os_version(wps_device_data *dev, const uint8_t *ver) {
    if (ver == nullptr) return -1;
    // Read big-endian with the top bit kept, so a value built by wps_build_os_version reads back
    // as 0x80000105, not 0x00000105.
    dev->os_version = static_cast<uint32_t>(ver[0]) << 24 | ver[1] << 16 | ver[2] << 8 | ver[3];
    return 0;
}

int wps_process_rf_bands(wps_device_data *dev, const uint8_t *bands) {
    if (bands == nullptr) return -1;
    dev->rf_bands = *bands;
    return 0;
}

void wps_device_data_free(wps_device_data *dev) {
    if (dev == nullptr) return;
    // Each text is freed and nulled so a second call frees nothing twice; the fixed-size fields
    // are not touched.
    for (char **text :
         {&dev->device_name, &dev->manufacturer, &dev->model_name, &dev->model_number, &dev->serial_number}) {
        free(*text);
        *text = nullptr;
    }
}

char *wps_dev_type_bin2str(const uint8_t dev_type[WPS_DEV_TYPE_LEN], char *buf, size_t buf_len) {
    const unsigned cat = dev_type[0] << 8 | dev_type[1];
    const unsigned long oui =
        static_cast<unsigned long>(dev_type[2]) << 24 | dev_type[3] << 16 | dev_type[4] << 8 | dev_type[5];
    const unsigned sub = dev_type[6] << 8 | dev_type[7];
    // Bytes 00 0A 12 34 56 78 00 05 print as "10-12345678-5": decimal category, eight hex OUI
    // digits, decimal subcategory.
    const int n = snprintf(buf, buf_len, "%u-%08lX-%u", cat, oui, sub);
    // A truncated result returns null instead of partial text.
    if (n < 0 || static_cast<size_t>(n) >= buf_len) return nullptr;
    return buf;
}

int wps_dev_type_str2bin(const char *str, uint8_t dev_type[WPS_DEV_TYPE_LEN]) {
    if (str == nullptr) return -1;
    char *end = nullptr;
    // Category in decimal; only its low 16 bits are stored, so 65546 is written as 10.
    const unsigned long cat = strtoul(str, &end, 10);
    if (end == str || *end != '-') return -1;
    const char *pos = end + 1;
    uint32_t oui = 0;
    // Exactly eight hex digits of either case must follow the first dash; anything else fails.
    for (int i = 0; i < 8; i++) {
        const char c = pos[i];
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return -1;
        oui = oui << 4 | static_cast<uint32_t>(v);
    }
    pos += 8;
    if (*pos != '-') return -1;
    // Text after the subcategory is not checked: "10-12345678-5x" stores 5, and no digits at all
    // store 0.
    const unsigned long sub = strtoul(pos + 1, nullptr, 10);
    // The reverse of wps_dev_type_bin2str: "10-12345678-5" gives 00 0A 12 34 56 78 00 05.
    dev_type[0] = static_cast<uint8_t>(cat >> 8);
    dev_type[1] = static_cast<uint8_t>(cat);
    dev_type[2] = static_cast<uint8_t>(oui >> 24);
    dev_type[3] = static_cast<uint8_t>(oui >> 16);
    dev_type[4] = static_cast<uint8_t>(oui >> 8);
    dev_type[5] = static_cast<uint8_t>(oui);
    dev_type[6] = static_cast<uint8_t>(sub >> 8);
    dev_type[7] = static_cast<uint8_t>(sub);
    return 0;
}
