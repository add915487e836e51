// WPS attribute streams and WPS vendor elements from the air: the element reassembly,
// the attribute parser, the element readers, the BSS reply text and the credential rules
// must stay inside the bytes they were given, and every value the parse table points at
// must lie wholly inside the parsed stream.
#include "wireless/core/wpabuf.h"
#include "wireless/core/wps_credential.h"
#include "wireless/wps/wps_attr.h"

#include <cstdlib>
#include <cstring>

namespace {

volatile uint8_t sink;

void touch(const uint8_t *p, size_t len, const uint8_t *begin, size_t size) {
    if (p == nullptr) return;
    if (p < begin || len > size || p + len > begin + size) std::abort();
    uint8_t x = 0;
    for (size_t i = 0; i < len; i++)
        x ^= p[i];
    sink = x;
}

void check_table(const wps_attribute_table &t, const uint8_t *data, size_t size) {
    touch(t.msg_type, 1, data, size);
    touch(t.enrollee_nonce, WPS_NONCE_LEN, data, size);
    touch(t.public_key, t.public_key_len, data, size);
    touch(t.encr_settings, t.encr_settings_len, data, size);
    touch(t.manufacturer, t.manufacturer_len, data, size);
    touch(t.model_name, t.model_name_len, data, size);
    touch(t.model_number, t.model_number_len, data, size);
    touch(t.serial_number, t.serial_number_len, data, size);
    touch(t.dev_name, t.dev_name_len, data, size);
    touch(t.ssid, t.ssid_len, data, size);
    touch(t.network_key, t.network_key_len, data, size);
    touch(t.authorized_macs, t.authorized_macs_len, data, size);
    touch(t.sec_dev_type_list, t.sec_dev_type_list_len, data, size);
    touch(t.oob_dev_password, t.oob_dev_password_len, data, size);
    touch(t.authenticator, WPS_AUTHENTICATOR_LEN, data, size);
    touch(t.e_hash1, WPS_HASH_LEN, data, size);
    touch(t.uuid_e, WPS_UUID_LEN, data, size);
    if (t.num_cred > WPS_MAX_CRED || t.num_vendor_ext > WPS_MAX_VENDOR_EXT ||
        t.num_req_dev_type > WPS_MAX_REQ_DEV_TYPE)
        std::abort();
    for (size_t i = 0; i < t.num_cred; i++)
        touch(t.cred[i], t.cred_len[i], data, size);
    for (size_t i = 0; i < t.num_vendor_ext; i++)
        touch(t.vendor_ext[i], t.vendor_ext_len[i], data, size);
    for (size_t i = 0; i < t.num_req_dev_type; i++)
        touch(t.req_dev_type[i], WPS_DEV_TYPE_LEN, data, size);
}

void exercise(const uint8_t *data, size_t size) {
    wps_attribute_table t;
    if (wps_parse_attributes_raw(data, size, &t) == 0) {
        check_table(t, data, size);
        // Every Credential through the credential rules.
        for (size_t i = 0; i < t.num_cred; i++) {
            wps_attribute_table ct;
            if (wps_parse_attributes_raw(t.cred[i], t.cred_len[i], &ct) != 0) continue;
            wps_credential_record rec{};
            if (wps_parse_credential(&ct, &rec) == 0 && (rec.ssid_len > 32 || rec.key_len > 64)) std::abort();
        }
        wps_credential_record ap;
        if (wps_parse_ap_settings(&t, &ap) == 0 && (ap.ssid_len > 32 || ap.key_len > 64)) std::abort();
    }
    wpa_buf view;
    wpa_buf_set(&view, data, size);
    static const uint8_t addr[6] = {2, 0, 0, 0, 0, 1};
    sink = static_cast<uint8_t>(wps_ie_is_pbc_active(&view) + wps_ie_is_pin_active(&view) +
                                wps_ie_authorizes_addr(&view, addr, 1) + wps_ie_has_version2(&view));
    const uint8_t *uuid = wps_ie_get_uuid_e(&view);
    touch(uuid, WPS_UUID_LEN, data, size);
    char text[128];
    const int n = wps_ie_to_text(&view, text, sizeof(text));
    if (n >= static_cast<int>(sizeof(text)) || (n >= 0 && strlen(text) != static_cast<size_t>(n)))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The input as one attribute stream, and as an element list whose WPS elements are
    // joined first.
    exercise(data, size);
    wpa_buf *joined = wps_ie_reassemble(data, size);
    if (joined != nullptr) {
        if (wpa_buf_len(joined) > size) std::abort();
        exercise(wpa_buf_head(joined), wpa_buf_len(joined));
        // Cutting the stream into elements again gives elements that join back to it.
        wpa_buf *copy = wpa_buf_dup(joined);
        wpa_buf *ie = wps_ie_encapsulate(copy);
        if (ie != nullptr) {
            wpa_buf *again = wps_ie_reassemble(wpa_buf_head(ie), wpa_buf_len(ie));
            const size_t len = wpa_buf_len(joined);
            if (len > 0 && (again == nullptr || wpa_buf_len(again) != len ||
                            memcmp(wpa_buf_head(again), wpa_buf_head(joined), len) != 0))
                std::abort();
            wpa_buf_free(again);
            wpa_buf_free(ie);
        }
        wpa_buf_free(joined);
    }
    return 0;
}
