// The station's phase1 text of a WPS network: "pin=<PIN>" (or "pin=nfc-pw"), "pbc=1",
// "dev_pw_id=<n>", " pkhash=<40 hex digits>" and the new settings a registrar gives an
// access point: "new_ssid=<hex>", "new_auth=", "new_encr=", "new_key=<hex>". Every
// value ends at the next blank or the end of the text.
#include "wireless/eap/eap_wsc_i.h"

#include "wireless/core/text.h"

#include <cstring>

namespace {

// Authentication and encryption types of a WPS credential.
constexpr uint16_t WPS_AUTH_OPEN = 0x0001;
constexpr uint16_t WPS_AUTH_WPAPSK = 0x0002;
constexpr uint16_t WPS_AUTH_WPA2PSK = 0x0020;
constexpr uint16_t WPS_ENCR_NONE = 0x0001;
constexpr uint16_t WPS_ENCR_TKIP = 0x0004;
constexpr uint16_t WPS_ENCR_AES = 0x0008;

// A view into the phase1 text, not NUL-terminated, so it is compared by length.
struct token {
    const char *start;
    size_t len;
};

// The value after key, up to the next blank or the end; false when key is absent.
bool find_value(const char *text, const char *key, token *v) {
    // Only the first occurrence of key counts, and the value may be empty: "pin= pbc=1" gives len
    // 0.
    const char *pos = strstr(text, key);
    if (pos == nullptr) return false;
    v->start = pos + strlen(key);
    v->len = strcspn(v->start, " ");
    return true;
}

bool equals(const token &v, const char *word) {
    return v.len == strlen(word) && memcmp(v.start, word, v.len) == 0;
}

// An even number of hex digits, at most 2 * max bytes.
bool parse_hex(const token &v, uint8_t *out, size_t max, size_t *len) {
    // Example: 64 digits with max 32 fill out exactly, while 65 digits fail on the odd length.
    // *len is set only on success.
    if (v.len % 2 != 0 || v.len / 2 > max) return false;
    for (size_t i = 0; i < v.len / 2; i++) {
        const int b = hex2byte(v.start + 2 * i);
        if (b < 0) return false;
        out[i] = static_cast<uint8_t>(b);
    }
    *len = v.len / 2;
    return true;
}

bool parse_dec16(const token &v, uint16_t *out) {
    // With at most 5 digits, n stays below 100000, so the sum cannot wrap; 70000 still fails the
    // range check.
    if (v.len == 0 || v.len > 5) return false;
    unsigned int n = 0;
    for (size_t i = 0; i < v.len; i++) {
        if (v.start[i] < '0' || v.start[i] > '9') return false;
        n = n * 10 + static_cast<unsigned int>(v.start[i] - '0');
    }
    if (n > 0xffff) return false;
    *out = static_cast<uint16_t>(n);
    return true;
}

int fail(const char **error, const char *why) {
    if (error != nullptr) *error = why;
    return -1;
}

int parse_new_settings(const char *text, eap_wsc_phase1 *out, const char **error) {
    token v;
    // Without new_ssid nothing else here is read. Once it is present, new_auth and new_encr are
    // required and new_key is optional.
    if (!find_value(text, "new_ssid=", &v)) return 0;
    wps_credential_record &c = out->new_settings;
    size_t len = 0;
    if (!parse_hex(v, c.ssid, sizeof(c.ssid), &len))
        return fail(error, "new_ssid is not hex of at most 32 bytes");
    c.ssid_len = static_cast<uint32_t>(len);
    if (!find_value(text, "new_auth=", &v)) return fail(error, "new_ssid without new_auth");
    if (equals(v, "OPEN"))
        c.auth_type = WPS_AUTH_OPEN;
    else if (equals(v, "WPAPSK"))
        c.auth_type = WPS_AUTH_WPAPSK;
    else if (equals(v, "WPA2PSK"))
        c.auth_type = WPS_AUTH_WPA2PSK;
    else
        return fail(error, "new_auth is not OPEN, WPAPSK or WPA2PSK");
    if (!find_value(text, "new_encr=", &v)) return fail(error, "new_ssid without new_encr");
    if (equals(v, "NONE"))
        c.encr_type = WPS_ENCR_NONE;
    else if (equals(v, "TKIP"))
        c.encr_type = WPS_ENCR_TKIP;
    else if (equals(v, "CCMP"))
        c.encr_type = WPS_ENCR_AES;
    else
        return fail(error, "new_encr is not NONE, TKIP or CCMP");
    if (find_value(text, "new_key=", &v)) {
        if (!parse_hex(v, c.key, sizeof(c.key), &len))
            return fail(error, "new_key is not hex of at most 64 bytes");
        c.key_len = static_cast<uint32_t>(len);
    }
    out->has_new_settings = true;
    return 0;
}

} // namespace

bool eap_wsc_identity_is(const uint8_t *identity, size_t len, const char *text) {
    return identity != nullptr && len == strlen(text) && memcmp(identity, text, len) == 0;
}

int eap_wsc_parse_phase1(const char *phase1, eap_wsc_phase1 *out, const char **error) {
    *out = eap_wsc_phase1{};
    if (error != nullptr) *error = nullptr;
    // A null text is read as empty, which then fails because it names neither a PIN nor push
    // button.
    if (phase1 == nullptr) phase1 = "";
    token v;
    // pin= takes precedence: pbc=1 is only looked for when no pin= appears.
    if (find_value(phase1, "pin=", &v)) {
        if (equals(v, "nfc-pw")) {
            out->nfc_pw = true;
        } else {
            if (v.len == 0 || v.len > sizeof(out->pin)) return fail(error, "pin is empty or too long");
            memcpy(out->pin, v.start, v.len);
            out->pin_len = v.len;
            out->has_pin = true;
        }
    } else if (strstr(phase1, "pbc=1") != nullptr) {
        out->pbc = true;
    }
    if (find_value(phase1, "dev_pw_id=", &v)) {
        uint16_t id = 0;
        if (!parse_dec16(v, &id)) return fail(error, "dev_pw_id is not a number from 0 to 65535");
        // The ID is kept only with a PIN or when it is WSC_DEV_PW_NFC_CONNECTION_HANDOVER. For
        // example, "pbc=1 dev_pw_id=4" leaves dev_pw_id at WSC_DEV_PW_DEFAULT.
        if (out->has_pin || id == WSC_DEV_PW_NFC_CONNECTION_HANDOVER) out->dev_pw_id = id;
    }
    if (!out->has_pin && !out->nfc_pw && !out->pbc && out->dev_pw_id != WSC_DEV_PW_NFC_CONNECTION_HANDOVER)
        return fail(error, "neither a PIN nor push button");
    if (find_value(phase1, " pkhash=", &v)) {
        size_t len = 0;
        // Demanding exactly 40 digits means pkhash is always filled completely, never partly.
        if (v.len != 40 || !parse_hex(v, out->pkhash, sizeof(out->pkhash), &len))
            return fail(error, "pkhash is not 40 hex digits");
        out->has_pkhash = true;
    }
    // The new settings are read last, so their errors only appear once the PIN, dev_pw_id and
    // pkhash parts have passed.
    return parse_new_settings(phase1, out, error);
}
