// "P2P_SET <field> <value>": the run-time settings of Wi-Fi Direct. Every value is read
// whole: a number with trailing text, a value out of range or an unknown field is FAIL and
// changes nothing.
#include "wireless/p2p/p2p_ctrl_set.h"

#include "wireless/core/config.h"
#include "wireless/core/ctrl_scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/p2p/p2p_glue.h"
#include "wireless/p2p/p2p_glue_sd.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_running.h"
#include "wireless/p2p/p2p_supplicant.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// A whole decimal in [lo, hi]; the end of the number in *end when given, else the text
// must end there.
bool read_int(const char *text, long lo, long hi, long *out, const char **end = nullptr) {
    // A null or empty value fails before strtol runs. strtol itself skips leading blanks and takes
    // a sign, so " 5" and "+5" are read as 5.
    if (text == nullptr || *text == '\0') return false;
    char *e;
    // errno is cleared so that only this call's ERANGE counts. A number too large for long fails
    // here instead of being clamped.
    errno = 0;
    const long v = strtol(text, &e, 10);
    if (e == text || errno != 0 || v < lo || v > hi) return false;
    // When end is given, the caller checks the separator itself. For "3,100,50" the first call
    // stops at the comma and leaves *end on it.
    if (end != nullptr)
        *end = e;
    else if (*e != '\0')
        return false;
    *out = v;
    return true;
}

// "count,start,duration".
int set_noa(wpa_iface *iface, const char *value) {
    long count, start, duration;
    const char *pos;
    // For "2,100,50" this gives count 2, start 100 and duration 50. Any missing comma or extra
    // text after the duration fails.
    if (!read_int(value, 0, 255, &count, &pos) || *pos != ',') return -1;
    if (!read_int(pos + 1, 0, INT_MAX, &start, &pos) || *pos != ',') return -1;
    if (!read_int(pos + 1, 0, INT_MAX, &duration)) return -1;
    // A duration of absence needs a count of absences.
    if (count == 0 && duration != 0) return -1;
    return supp_p2p_set_go_noa(iface, static_cast<int>(count), static_cast<int>(start),
                               static_cast<int>(duration));
}

// "channel [class]" (class 81 when left out).
int set_listen_channel(p2p_module *p2p, const char *value) {
    // "6" gives channel 6 in class 81, and "6 115" gives class 115. "6x" and "6 " (blank with no
    // class) both fail.
    long channel, op_class = 81;
    const char *pos;
    if (!read_int(value, 1, 255, &channel, &pos)) return -1;
    if (*pos == ' ') {
        if (!read_int(pos + 1, 1, 255, &op_class)) return -1;
    } else if (*pos != '\0') {
        return -1;
    }
    // The operating class comes before the channel here, the reverse of the text order.
    return p2p_configure_listen_channel(p2p, static_cast<uint8_t>(op_class), static_cast<uint8_t>(channel),
                                        1);
}

// "min max [max_tu]".
int set_disc_int(p2p_module *p2p, const char *value) {
    // max_tu keeps -1 when left out, and -1 is also accepted when written. So "1 3" and "1 3 -1"
    // reach the module the same way.
    long min_int, max_int, max_tu = -1;
    const char *pos;
    if (!read_int(value, 0, INT_MAX, &min_int, &pos) || *pos != ' ') return -1;
    if (!read_int(pos + 1, 0, INT_MAX, &max_int, &pos)) return -1;
    if (*pos == ' ') {
        if (!read_int(pos + 1, -1, INT_MAX, &max_tu)) return -1;
    } else if (*pos != '\0') {
        return -1;
    }
    return p2p_configure_disc_interval(p2p, static_cast<int>(min_int), static_cast<int>(max_int),
                                       static_cast<int>(max_tu));
}

// Legacy power save, opportunistic power save or client traffic window; the other two
// stay as the driver has them.
int set_powersave(wpa_iface *iface, const char *field, long v) {
    // A driver without the power-save hook makes the command FAIL. In each call, -1 marks the two
    // settings the driver should leave as they are.
    if (iface->driver == nullptr || iface->driver->set_p2p_powersave == nullptr) return -1;
    const int n = static_cast<int>(v);
    if (strcmp(field, "ps") == 0) return iface->driver->set_p2p_powersave(iface->drv_priv, n, -1, -1);
    if (strcmp(field, "oppps") == 0) return iface->driver->set_p2p_powersave(iface->drv_priv, -1, n, -1);
    // Any field other than "ps" or "oppps" lands here. Only "ctwindow" reaches it, because
    // ctrl_p2p_set checks the three names first.
    return iface->driver->set_p2p_powersave(iface->drv_priv, -1, -1, n);
}

int set_disabled(wpa_iface *iface, bool disabled) {
    // The flag lives on the interface that set up P2P when there is one, the same one the timing
    // commands read. Disabling stops find and empties the module before the flag is set. Enabling
    // only clears the flag.
    wpa_iface *p2pdev = iface->global->p2p_init_iface ? iface->global->p2p_init_iface : iface;
    if (disabled) {
        supp_p2p_halt_find(p2pdev);
        p2p_flush_all(static_cast<p2p_module *>(iface->global->p2p));
    }
    p2pdev->conf->p2p_disabled = disabled ? 1 : 0;
    return 0;
}

} // namespace

int ctrl_p2p_set(wpa_iface *iface, char *args, char *, size_t) {
    // This checks the module only, not the disabled flag. That way "disabled 0" can still switch
    // P2P back on.
    p2p_module *p2p = static_cast<p2p_module *>(iface->global->p2p);
    if (p2p == nullptr || args == nullptr) return -1;
    // Only the first blank splits. Everything after it, blanks included, stays in value, as with
    // "disc_int 1 3 100".
    char *value = strchr(args, ' ');
    if (value == nullptr) return -1;
    *value++ = '\0';
    const char *field = args;
    long v;
    int res = -1;

    if (strcmp(field, "disabled") == 0) {
        // Any integer other than 0 disables P2P. Text that is not an integer fails and changes
        // nothing.
        if (read_int(value, INT_MIN, INT_MAX, &v)) res = set_disabled(iface, v != 0);
        return res == 0 ? CTRL_REPLY_OK : -1;
    }
    // Everything else needs P2P switched on.
    if (iface->conf->p2p_disabled) return -1;

    if (strcmp(field, "discoverability") == 0) {
        if (!read_int(value, INT_MIN, INT_MAX, &v)) return -1;
        p2p_set_client_discoverability(p2p, v != 0);
        res = 0;
    } else if (strcmp(field, "managed") == 0) {
        if (!read_int(value, INT_MIN, INT_MAX, &v)) return -1;
        p2p_set_managed_operations(p2p, v != 0);
        res = 0;
    } else if (strcmp(field, "listen_channel") == 0) {
        res = set_listen_channel(p2p, value);
    } else if (strcmp(field, "ssid_postfix") == 0) {
        // The postfix is the raw rest of the line, blanks included. An empty value gives length 0.
        res = p2p_configure_ssid_postfix(p2p, reinterpret_cast<const uint8_t *>(value), strlen(value));
    } else if (strcmp(field, "noa") == 0) {
        res = set_noa(iface, value);
    } else if (strcmp(field, "ps") == 0 || strcmp(field, "oppps") == 0 || strcmp(field, "ctwindow") == 0) {
        if (!read_int(value, INT_MIN, INT_MAX, &v)) return -1;
        res = set_powersave(iface, field, v);
    } else if (strcmp(field, "conc_pref") == 0) {
        if (strcmp(value, "sta") == 0)
            iface->global->conc_pref = 1;
        else if (strcmp(value, "p2p") == 0)
            iface->global->conc_pref = 2;
        else
            return -1;
        res = 0;
    } else if (strcmp(field, "force_long_sd") == 0) {
        if (!read_int(value, INT_MIN, INT_MAX, &v)) return -1;
        res = supp_p2p_sd_set_force_long(iface, v != 0);
    } else if (strcmp(field, "peer_filter") == 0) {
        uint8_t addr[6];
        // Exactly 17 characters, so the address cannot carry trailing text.
        if (strlen(value) != 17 || hwaddr_parse(value, addr) != 0) return -1;
        p2p_configure_peer_filter(p2p, addr);
        res = 0;
    } else if (strcmp(field, "cross_connect") == 0) {
        if (!read_int(value, INT_MIN, INT_MAX, &v)) return -1;
        res = supp_p2p_set_cross_connect(iface, v != 0);
    } else if (strcmp(field, "go_apsd") == 0) {
        // "disable" only clears set_ap_uapsd and keeps the old ap_uapsd value. Any integer sets
        // both.
        if (strcmp(value, "disable") == 0) {
            iface->set_ap_uapsd = 0;
        } else {
            if (!read_int(value, INT_MIN, INT_MAX, &v)) return -1;
            iface->set_ap_uapsd = 1;
            iface->ap_uapsd = static_cast<int>(v);
        }
        res = 0;
    } else if (strcmp(field, "client_apsd") == 0) {
        res = ctrl_set_uapsd(iface, value);
    } else if (strcmp(field, "disallow_freq") == 0) {
        freq_range_list list{};
        // The list is parsed into a local first. Only on success is the old range array freed and
        // replaced, so a bad value keeps the old list and the channel list is not refreshed.
        if (freq_range_list_parse(&list, value) != 0) return -1;
        free(iface->global->p2p_disallow_freq.range);
        iface->global->p2p_disallow_freq = list;
        supp_p2p_refresh_channel_list(iface, 0);
        res = 0;
    } else if (strcmp(field, "disc_int") == 0) {
        res = set_disc_int(p2p, value);
    } else if (strcmp(field, "per_sta_psk") == 0) {
        if (!read_int(value, INT_MIN, INT_MAX, &v)) return -1;
        iface->global->p2p_per_sta_psk = v != 0;
        res = 0;
    } else if (strcmp(field, "disable_ip_addr_req") == 0) {
        if (!read_int(value, INT_MIN, INT_MAX, &v)) return -1;
        iface->p2p_disable_ip_addr_req = v != 0;
        res = 0;
    }
    // An unknown field never sets res, so it ends as FAIL.
    return res == 0 ? CTRL_REPLY_OK : -1;
}
