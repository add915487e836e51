// PIN checksums, PIN generation and checks, and the config-methods text.
#include "wireless/wps/wps_pin.h"

#include "wireless/wps/wps_crypto.h"
#include "wireless/wps/wps_defs.h"

#include <cstring>

// For 1234567, the digits from the end add up as 7*3 + 6 + 5*3 + 4 + 3*3 + 2 + 1*3 = 60. The
// result is (10 - 0) % 10 = 0, and the outer modulo turns the 10 into 0.
unsigned int wps_pin_checksum(unsigned int pin) {
    // From the last digit on, every other digit counts three times.
    unsigned int accum = 0;
    while (pin > 0) {
        accum += 3 * (pin % 10);
        pin /= 10;
        accum += pin % 10;
        pin /= 10;
    }
    return (10 - accum % 10) % 10;
}

bool wps_pin_checksum_ok(unsigned int pin) {
    // Checks the last digit against the checksum of the other seven digits, so 12345670 passes and
    // 12345671 fails.
    return pin % 10 == wps_pin_checksum(pin / 10);
}

int wps_pin_generate() {
    uint8_t b[4];
    if (wps_random(b, sizeof(b)) != 0) return -1;
    const uint32_t v = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    // Keeps seven random digits and appends the checksum digit. A raw value of 1234567 becomes
    // 12345670. A remainder of 0 gives the PIN 0, since the checksum of 0 is 0.
    const unsigned int base = (v % 10000000u) * 10u;
    return static_cast<int>(base + wps_pin_checksum(base / 10));
}

bool wps_pin_text_is_valid(const char *pin) {
    if (pin == nullptr) return false;
    size_t len = 0;
    // Only the form is checked, not the checksum. An empty string has length 0 and fails.
    while (pin[len] != '\0') {
        if (pin[len] < '0' || pin[len] > '9') return false;
        len++;
    }
    return len == 4 || len == 8;
}

uint16_t wps_config_methods_from_text(const char *text) {
    if (text == nullptr || text[0] == '\0')
        return WPS_CONFIG_DISPLAY | WPS_CONFIG_KEYPAD | WPS_CONFIG_P2PS | WPS_CONFIG_VIRT_DISPLAY;
    static const struct {
        const char *name;
        uint16_t bits;
    } methods[] = {
        {"ethernet", WPS_CONFIG_ETHERNET},
        {"label", WPS_CONFIG_LABEL},
        {"display", WPS_CONFIG_DISPLAY},
        {"ext_nfc_token", WPS_CONFIG_EXT_NFC_TOKEN},
        {"int_nfc_token", WPS_CONFIG_INT_NFC_TOKEN},
        {"nfc_interface", WPS_CONFIG_NFC_INTERFACE},
        {"push_button", WPS_CONFIG_PUSHBUTTON},
        {"keypad", WPS_CONFIG_KEYPAD},
        {"virtual_display", WPS_CONFIG_VIRT_DISPLAY},
        {"physical_display", WPS_CONFIG_PHY_DISPLAY},
        {"virtual_push_button", WPS_CONFIG_VIRT_PUSHBUTTON},
        {"physical_push_button", WPS_CONFIG_PHY_PUSHBUTTON},
        {"p2ps", WPS_CONFIG_P2PS},
    };
    uint16_t bits = 0;
    for (const auto &m : methods)
        if (strstr(text, m.name) != nullptr) bits |= m.bits;
    return bits;
}
