// The control commands of a group this device owns: P2P_GROUP_ADD, P2P_GROUP_REMOVE,
// P2P_GET_PASSPHRASE and P2P_GROUP_MEMBER. Every one fails while P2P is not set up.
#include "wireless/ap/ap_iface.h"
#include "wireless/core/config.h"
#include "wireless/core/ctrl_scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/p2p/p2p_group.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// P2P commands need both the global P2P module and this interface's configuration not disabling
// P2P. A missing module fails every command here, even when the configuration allows P2P.
bool p2p_ready(const wpa_iface *iface) {
    return iface->global->p2p != nullptr && !iface->conf->p2p_disabled;
}

// A decimal value of a word: false for garbage, a sign where none belongs, or overflow.
bool parse_int(const char *text, int *out) {
    // Without this check an empty word such as "freq=" would pass. strtol would stop at once and
    // leave end on the terminator, so it would be read as 0.
    if (*text == '\0') return false;
    errno = 0;
    char *end = nullptr;
    const long v = strtol(text, &end, 10);
    // Trailing characters leave end short of the terminator, so "12ab" is rejected. The range test
    // matters where long is wider than int: "3000000000" fits a 64-bit long but is above INT_MAX,
    // so it is refused rather than truncated.
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

} // namespace

// Any positive freq2 gives code 3 whatever chwidth says. For example, freq2=5775 with
// max_oper_chwidth=80 gives 3, freq2=0 with 80 gives 1, and 0 with 30 gives -1.
int supp_p2p_chwidth_code(int freq2, int chwidth) {
    if (freq2 < 0) return -1;
    if (freq2 > 0) return 3;
    switch (chwidth) {
    case 0:
    case 20:
    case 40:
        return 0;
    case 80:
        return 1;
    case 160:
        return 2;
    default:
        return -1;
    }
}

int ctrl_p2p_group_add(wpa_iface *iface, char *args, char *, size_t) {
    if (!p2p_ready(iface)) return -1;
    int freq = 0, freq2 = 0, chwidth = 0, persistent = 0;
    // VHT implies HT40, so either setting in the configuration starts ht40 on. The "vht" word
    // below sets both for the same reason.
    int ht40 = iface->conf->p2p_go_ht40 || iface->conf->p2p_go_vht;
    int vht = iface->conf->p2p_go_vht;
    int persistent_id = -1;
    // Words separated by blanks; the copy bounds what is looked at.
    char words[256];
    // strtok_r writes terminators into the text it splits, so it works on a copy and args stays
    // untouched. Arguments of 256 characters or more are refused rather than cut.
    if (strlen(args) >= sizeof(words)) return -1;
    strcpy(words, args);
    char *save = nullptr;
    for (char *w = strtok_r(words, " ", &save); w; w = strtok_r(nullptr, " ", &save)) {
        // The prefixes cannot be confused. "freq=" does not match "freq2=..." because the fifth
        // character there is '2'. The exact word "persistent" is only tested after "persistent=".
        if (strncmp(w, "freq=", 5) == 0) {
            if (!parse_int(w + 5, &freq) || freq < 0) return -1;
        } else if (strncmp(w, "freq2=", 6) == 0) {
            if (!parse_int(w + 6, &freq2)) return -1;
        } else if (strncmp(w, "max_oper_chwidth=", 17) == 0) {
            if (!parse_int(w + 17, &chwidth)) return -1;
        } else if (strncmp(w, "persistent=", 11) == 0) {
            // The value is a network block id in the configuration. Negative ids are refused
            // because -1 is the "none given" marker tested below.
            if (!parse_int(w + 11, &persistent_id) || persistent_id < 0) return -1;
        } else if (strcmp(w, "persistent") == 0) {
            persistent = 1;
        } else if (strcmp(w, "ht40") == 0) {
            ht40 = 1;
        } else if (strcmp(w, "vht") == 0) {
            vht = 1;
            ht40 = 1;
        } else {
            return -1;
        }
    }
    // The width code is checked even when a stored persistent group is re-formed, so a bad freq2
    // or chwidth fails both paths.
    const int width = supp_p2p_chwidth_code(freq2, chwidth);
    if (width < 0) return -1;
    if (persistent_id >= 0) {
        // A stored persistent group, re-formed with its own credentials and role.
        wpa_network *entry = wpa_config_get_network(iface->conf, persistent_id);
        // Only blocks with disabled equal to 2 are accepted as stored persistent groups. The
        // "persistent" word plays no part in this path.
        if (entry == nullptr || entry->disabled != 2) return -1;
        return supp_p2p_start_persistent_group(iface, entry, 0, freq, 0, freq2, ht40, vht, width, nullptr, 0,
                                               0) == 0
                   ? CTRL_REPLY_OK
                   : -1;
    }
    return supp_p2p_start_autonomous_go(iface, persistent, freq, freq2, ht40, vht, width) == 0 ? CTRL_REPLY_OK
                                                                                               : -1;
}

int ctrl_p2p_group_remove(wpa_iface *iface, char *args, char *, size_t) {
    // An empty name is refused here. A name, including "*", is resolved by
    // supp_p2p_remove_group_by_name.
    if (!p2p_ready(iface) || args[0] == '\0') return -1;
    return supp_p2p_remove_group_by_name(iface, args) == 0 ? CTRL_REPLY_OK : -1;
}

int ctrl_p2p_get_passphrase(wpa_iface *iface, char *, char *reply, size_t size) {
    if (!p2p_ready(iface)) return -1;
    const wpa_network *ssid = iface->current_ssid;
    // The passphrase is given out only while this interface runs the AP of a P2P group as owner or
    // during its formation, and only when the block holds a passphrase.
    if (ssid == nullptr || !ssid->p2p_group || iface->ap_iface == nullptr || ssid->passphrase == nullptr ||
        (ssid->mode != SUPP_MODE_P2P_GO && ssid->mode != SUPP_MODE_P2P_GROUP_FORMATION))
        return -1;
    const int n = snprintf(reply, size, "%s", ssid->passphrase);
    // A reply that would not fit is a failure rather than a truncated passphrase. snprintf returns
    // the full length, so n >= size means it was cut. On success the length written is returned.
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

int ctrl_p2p_group_member(wpa_iface *iface, char *args, char *reply, size_t size) {
    // Member lookup needs the group object that exists only while the AP runs.
    if (!p2p_ready(iface) || iface->p2p_go == nullptr || iface->p2p_go->group == nullptr) return -1;
    uint8_t dev[6];
    // args[17] is read only after the parse succeeded. It rejects anything following the address
    // text.
    if (hwaddr_parse(args, dev) != 0 || args[17] != '\0') return -1;
    const uint8_t *a = p2p_group_member_iface_addr(iface->p2p_go->group, dev);
    if (a == nullptr) return -1;
    // The answer is always 17 characters, so a reply buffer of 17 bytes or fewer makes the command
    // fail.
    const int n = snprintf(reply, size, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}
