// WPS_PIN and WPS_CHECK_PIN on the control interface. A PIN typed by a user may carry
// separators ("1234-5670"); the check reads its digits only.
#include "wireless/core/ctrl_wps.h"

#include "wireless/core/text.h"
#include "wireless/wps/wps_pin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int reply_text(char *reply, size_t size, const char *text) {
    const int n = snprintf(reply, size, "%s", text);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

} // namespace

// "get" [PIN]: a freshly drawn PIN, nothing started. The forms that start a run ("any" or
// a BSSID, on a station or an access point) need the WPS station and access-point glue,
// which this build lacks: like the other words of a later build they answer "UNKNOWN
// COMMAND\n"; a first word that is none of these is FAIL.
int ctrl_wps_pin(wpa_iface *, char *args, char *reply, size_t size) {
    if (char *blank = strchr(args, ' ')) *blank = '\0';
    if (strcmp(args, "get") == 0) {
        const int pin = wps_pin_generate();
        if (pin < 0) return -1;
        const int n = snprintf(reply, size, "%08d", pin);
        return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
    }
    uint8_t bssid[6];
    if (strcmp(args, "any") == 0 || hwaddr_parse(args, bssid) == 0)
        return reply_text(reply, size, "UNKNOWN COMMAND\n");
    return -1;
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
