// The WPS control words: WPS_PBC, WPS_PIN, WPS_REG, WPS_CANCEL and WPS_CHECK_PIN of a
// station, and, while the interface runs an access point, WPS_PBC, WPS_PIN, WPS_CANCEL
// and WPS_AP_PIN for the AP's registrar. A PIN typed by a user may carry separators
// ("1234-5670"); the check reads its digits only.
#include "wireless/core/ctrl_wps.h"

#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_wps.h"

#include "wireless/core/ctrl_scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/core/wps_station.h"
#include "wireless/wps/wps_defs.h"
#include "wireless/wps/wps_pin.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int reply_text(char *reply, size_t size, const char *text) {
    const int n = snprintf(reply, size, "%s", text);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

// The first BSS of the access point the interface runs, or null.
ap_bss *running_ap(wpa_iface *iface) {
    ap_interface *ap = iface->ap_iface;
    return ap != nullptr && ap->num_bss > 0 && ap->bss != nullptr ? ap->bss[0] : nullptr;
}

// A timeout argument: digits only, at most a day; -1 otherwise.
int timeout_arg(const char *t) {
    if (t == nullptr || *t == '\0' || strlen(t) > 5) return -1;
    for (const char *p = t; *p; p++)
        if (*p < '0' || *p > '9') return -1;
    const int v = atoi(t);
    return v <= 86400 ? v : -1;
}

// "any", a BSSID (the AP has one BSS: it names that) or an enrollee's UUID, then
// optionally the PIN (else a random one) and a timeout in seconds. The reply is the PIN.
int ap_wps_pin_command(ap_bss *bss, char *args, char *reply, size_t size) {
    char *words[4] = {};
    size_t count = 0;
    for (char *p = args; p != nullptr && *p != '\0';) {
        if (count == 3) return -1;
        words[count++] = p;
        p = strchr(p, ' ');
        if (p != nullptr) *p++ = '\0';
    }
    if (count == 0) return -1;
    uint8_t addr[6];
    const char *uuid = "any";
    if (strcmp(words[0], "any") != 0 && hwaddr_parse(words[0], addr) != 0) uuid = words[0];
    int timeout = 0;
    if (count == 3 && (timeout = timeout_arg(words[2])) < 0) return -1;
    char pin[12];
    if (count >= 2) {
        if (!wps_pin_text_is_valid(words[1])) return -1;
        snprintf(pin, sizeof(pin), "%s", words[1]);
    } else {
        const int generated = wps_pin_generate();
        if (generated < 0) return -1;
        snprintf(pin, sizeof(pin), "%08d", generated);
    }
    if (ap_wps_add_pin(bss, uuid, pin, timeout) != 0) return -1;
    return reply_text(reply, size, pin);
}

} // namespace

// "any", a BSSID or "get", then optionally a blank and a PIN. "get" draws a PIN and starts
// nothing; the others start a PIN run as enrollee and answer the PIN it uses. A PIN must be
// four or eight digits: the text goes into the run's network block as it is.
int ctrl_wps_pin(wpa_iface *iface, char *args, char *reply, size_t size) {
    if (ap_bss *bss = running_ap(iface)) return ap_wps_pin_command(bss, args, reply, size);
    char *pin = strchr(args, ' ');
    if (pin != nullptr) *pin++ = '\0';
    if (strcmp(args, "get") == 0) {
        const int generated = wps_pin_generate();
        if (generated < 0) return -1;
        const int n = snprintf(reply, size, "%08d", generated);
        return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
    }
    uint8_t bssid[6];
    const uint8_t *target = nullptr;
    if (strcmp(args, "any") != 0) {
        if (hwaddr_parse(args, bssid) != 0) return -1;
        target = bssid;
    }
    if (pin != nullptr && !wps_pin_text_is_valid(pin)) return -1;
    const int result = supp_wps_start_pin_method(iface, target, pin, 0, DEV_PW_DEFAULT);
    if (result < 0) return -1;
    if (pin != nullptr) return reply_text(reply, size, pin);
    const int n = snprintf(reply, size, "%08d", result);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

// None, "any", a BSSID or "p2p_dev_addr=" with a device address: a push-button run as
// enrollee. This station runs no access point of its own, so a named P2P device does not
// narrow the run: it takes any AP whose registrar has its button pressed.
// With an access point running, the AP's registrar presses its button instead (for the
// named P2P device only, when one is given).
int ctrl_wps_pbc(wpa_iface *iface, char *args, char *reply, size_t size) {
    uint8_t bssid[6];
    const uint8_t *target = nullptr;
    const uint8_t *p2p_dev = nullptr;
    if (args != nullptr && *args != '\0' && strcmp(args, "any") != 0) {
        if (strncmp(args, "p2p_dev_addr=", 13) == 0) {
            if (hwaddr_parse(args + 13, bssid) != 0) return -1;
            p2p_dev = bssid;
        } else {
            if (hwaddr_parse(args, bssid) != 0) return -1;
            target = bssid;
        }
    }
    if (ap_bss *bss = running_ap(iface)) {
        const int r = ap_wps_button_pushed(bss, p2p_dev);
        if (r == -2) return reply_text(reply, size, "FAIL-PBC-OVERLAP\n");
        return r < 0 ? -1 : CTRL_REPLY_OK;
    }
    return supp_wps_start_push_button(iface, target, 0) < 0 ? -1 : CTRL_REPLY_OK;
}

int ctrl_wps_cancel(wpa_iface *iface, char *, char *, size_t) {
    if (ap_bss *bss = running_ap(iface)) return ap_wps_cancel(bss) < 0 ? -1 : CTRL_REPLY_OK;
    return supp_wps_cancel_operation(iface) < 0 ? -1 : CTRL_REPLY_OK;
}

// "disable", "random" [timeout], "get", or "set" PIN [timeout]; only while an access
// point runs. The default lifetime of a new AP PIN is 300 seconds.
int ctrl_wps_ap_pin(wpa_iface *iface, char *args, char *reply, size_t size) {
    ap_bss *bss = running_ap(iface);
    if (bss == nullptr || args == nullptr) return -1;
    char *rest = strchr(args, ' ');
    if (rest != nullptr) *rest++ = '\0';
    if (strcmp(args, "disable") == 0 && rest == nullptr) {
        ap_wps_cancel_timers(bss);
        ap_wps_ap_pin_disable(bss);
        return CTRL_REPLY_OK;
    }
    if (strcmp(args, "get") == 0 && rest == nullptr) {
        const char *pin = ap_wps_ap_pin_get(bss);
        return pin != nullptr ? reply_text(reply, size, pin) : -1;
    }
    if (strcmp(args, "random") == 0) {
        const int timeout = rest != nullptr ? timeout_arg(rest) : 300;
        if (timeout < 0) return -1;
        char pin[9];
        if (ap_wps_ap_pin_generate(bss, timeout, pin, sizeof(pin)) < 0) return -1;
        return reply_text(reply, size, pin);
    }
    if (strcmp(args, "set") == 0 && rest != nullptr) {
        char *pin = rest;
        char *t = strchr(pin, ' ');
        if (t != nullptr) *t++ = '\0';
        const int timeout = t != nullptr ? timeout_arg(t) : 300;
        if (timeout < 0 || *pin == '\0' || ap_wps_ap_pin_set(bss, pin, timeout) < 0) return -1;
        return reply_text(reply, size, pin);
    }
    return -1;
}

namespace {

bool is_hex_text(const char *t, size_t max_len) {
    const size_t n = strlen(t);
    if (n == 0 || n % 2 != 0 || n > max_len) return false;
    for (const char *p = t; *p; p++)
        if (!isxdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

bool is_word_of(const char *t, const char *const *words) {
    for (; *words != nullptr; words++)
        if (strcmp(t, *words) == 0) return true;
    return false;
}

} // namespace

// BSSID, AP PIN, then either nothing or all four new settings: SSID (hex), authentication,
// encryption, key (hex). The station runs as external registrar against that AP.
int ctrl_wps_reg(wpa_iface *iface, char *args, char *, size_t) {
    char *fields[7] = {};
    size_t count = 0;
    for (char *p = args; p != nullptr && *p != '\0' && count < 7;) {
        fields[count++] = p;
        p = strchr(p, ' ');
        if (p != nullptr) *p++ = '\0';
    }
    if (count != 2 && count != 6) return -1;
    uint8_t bssid[6];
    if (hwaddr_parse(fields[0], bssid) != 0 || !wps_pin_text_is_valid(fields[1])) return -1;
    if (count == 2)
        return supp_wps_start_as_registrar(iface, bssid, fields[1], nullptr, nullptr, nullptr, nullptr) < 0
                   ? -1
                   : CTRL_REPLY_OK;
    static const char *const auths[] = {"OPEN", "WPAPSK", "WPA2PSK", nullptr};
    static const char *const encrs[] = {"NONE", "WEP", "TKIP", "CCMP", nullptr};
    if (!is_hex_text(fields[2], 64) || !is_word_of(fields[3], auths) || !is_word_of(fields[4], encrs) ||
        !is_hex_text(fields[5], 128))
        return -1;
    return supp_wps_start_as_registrar(iface, bssid, fields[1], fields[2], fields[3], fields[4], fields[5]) <
                   0
               ? -1
               : CTRL_REPLY_OK;
}

// The digits of the argument, every other character skipped: four digits come back as
// they are, eight when the last is the checksum digit of the first seven.
int ctrl_wps_check_pin(wpa_iface *, char *args, char *reply, size_t size) {
    char digits[9];
    size_t count = 0;
    for (const char *p = args; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') continue;
        if (count == 8) return -1; // a ninth digit
        digits[count++] = *p;
    }
    digits[count] = '\0';
    if (count == 8 && !wps_pin_checksum_ok(static_cast<unsigned int>(strtoul(digits, nullptr, 10))))
        return reply_text(reply, size, "FAIL-CHECKSUM\n");
    if (count != 4 && count != 8) return -1;
    return reply_text(reply, size, digits);
}
