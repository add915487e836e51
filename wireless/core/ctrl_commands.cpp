// The per-interface command processor: the command text is matched against the command
// words in a fixed order and the first match runs. Words whose operations are not part
// of this build answer "UNKNOWN COMMAND\n" like any unknown word.
#include "wireless/core/ctrl_iface.h"

#include "core/platform.h"
#include "wireless/ap/ap_csa.h"
#include "wireless/ap/ap_ctrl.h"
#include "wireless/ap/ap_supplicant.h"

#include "wireless/core/association.h"
#include "wireless/core/bss.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/config.h"
#include "wireless/core/config_cred.h"
#include "wireless/core/connect.h"
#include "wireless/core/connection_state.h"
#include "wireless/core/ctrl_scan.h"
#include "wireless/core/ctrl_wps.h"
#include "wireless/core/eapol_glue.h"
#include "wireless/core/eloop.h"
#include "wireless/core/network_enable.h"
#include "wireless/core/network_select.h"
#include "wireless/core/radio_work.h"
#include "wireless/core/rrm.h"
#include "wireless/core/scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/core/wmm_ac.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wps_station.h"
#include "wireless/crypto/tls.h"
#include "wireless/eap/eap.h"
#include "wireless/eap/eap_methods.h"
#include "wireless/eap/eapol_supp_sm.h"
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_ctrl_set.h"
#include "wireless/p2p/p2p_glue.h"
#include "wireless/p2p/p2p_glue_sd.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/p2p/p2p_p2ps.h"
#include "wireless/rsn/pmksa_cache.h"
#include "wireless/rsn/wpa.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Every handler writes into a buffer of this size. A returned length at or above it turns the
// reply into FAIL.
constexpr size_t ReplySize = 4096;
// The text returned by "GET version".
const char VersionText[] = "2.6-sys-rq9_0.0.1.voskaril_rq9_Force_2.5G-dev";

// A handler returns the length of the reply it wrote, ReplyOk for "OK\n" or -1 for "FAIL\n".
constexpr int ReplyOk = CTRL_REPLY_OK;
using Handler = int (*)(wpa_iface *iface, char *args, char *reply, size_t size);

// Exact requires the whole text to equal the word and gives empty args. Blank requires the text to
// start with the word including its blank, and args follow it. Prefix requires only that the text
// start with the word, and args are the rest as is, which may be empty or begin with any
// character.
enum class Match { Exact, Blank, Prefix };

struct Command {
    const char *word; // with its trailing blank for Match::Blank
    Match match;
    Handler handler; // null: a word of a later build
};

// The stations of a running access point.
int cmd_sta_first(wpa_iface *iface, char *, char *reply, size_t size) {
    // STA-FIRST, STA and STA-NEXT pass their arguments to the access point side unchanged, and its
    // length becomes the reply.
    return supp_ap_sta_first_text(iface, reply, size);
}
int cmd_sta(wpa_iface *iface, char *args, char *reply, size_t size) {
    return supp_ap_sta_text(iface, args, reply, size);
}
int cmd_sta_next(wpa_iface *iface, char *args, char *reply, size_t size) {
    return supp_ap_sta_next_text(iface, args, reply, size);
}

// The whole text must be a decimal int: "7" passes, while "7 ", "", "x" and "99999999999" fail.
// errno is reset so a stale ERANGE is not mistaken for one from this call.
bool parse_id(const char *text, int *id) {
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno || v < INT_MIN || v > INT_MAX) return false;
    *id = static_cast<int>(v);
    return true;
}

// Accepts RELOG, NOTE and ERP_FLUSH with no effect beyond answering OK.
int ok_reply(wpa_iface *, char *, char *, size_t) {
    return ReplyOk;
}

int cmd_ping(wpa_iface *, char *, char *reply, size_t size) {
    return snprintf(reply, size, "PONG\n");
}

int cmd_ifname(wpa_iface *iface, char *, char *reply, size_t size) {
    // A name that does not fit fails rather than being cut short.
    int n = snprintf(reply, size, "%s", iface->ifname);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

// "DRIVER <text>": the chip driver's private command; its answer text, or OK. A test hook
// that passes any text to the driver: the appliance's own platform does not answer it.
int cmd_driver(wpa_iface *iface, char *args, char *reply, size_t size) {
    if (!simPlatformWanted()) return -1;
    if (iface->driver == nullptr || iface->driver->driver_cmd == nullptr || *args == '\0') return -1;
    // A negative result fails and zero means OK. A positive result is the reply length and must
    // stay below size.
    const int ret = iface->driver->driver_cmd(iface->drv_priv, args, reply, size);
    if (ret < 0) return -1;
    if (ret == 0) return ReplyOk;
    return static_cast<size_t>(ret) < size ? ret : -1;
}

int cmd_mib(wpa_iface *iface, char *, char *reply, size_t size) {
    // The RSN supplicant's MIB, then the 802.1X supplicant's.
    int len = 0;
    // Without an RSN state machine only the 802.1X part is written. An RSN part that fails or is
    // empty fails the whole command.
    if (rsn_supplicant *sm = supplicant_rsn_sm(iface)) {
        len = wpa_sm_mib_text(sm, reply, size);
        if (len <= 0) return -1;
    }
    if (iface->eapol != nullptr) {
        // Appended after the RSN text, so 300 RSN bytes plus 200 bytes here reply 500. An 802.1X
        // part that fails is simply left out.
        const int n = eapol_supp_mib_text(iface->eapol, reply + len, size - static_cast<size_t>(len));
        if (n > 0) len += n;
    }
    return len > 0 ? len : -1;
}

// STATUS: the connection lines, the state, the own address, the 802.1X and EAP lines
// and the EAP session id.

int cmd_logon(wpa_iface *iface, char *, char *, size_t) {
    // LOGON clears the logoff state so the 802.1X port may authenticate again; LOGOFF below sets
    // it.
    eapol_supp_set_logoff(iface->eapol, false);
    return ReplyOk;
}

int cmd_logoff(wpa_iface *iface, char *, char *, size_t) {
    eapol_supp_set_logoff(iface->eapol, true);
    return ReplyOk;
}

int cmd_reauthenticate(wpa_iface *iface, char *, char *, size_t) {
    // A new EAP run: the cached PMKSA in use is no longer the one to name.
    if (rsn_supplicant *sm = supplicant_rsn_sm(iface)) wpa_sm_clear_current_pmksa(sm);
    eapol_supp_reauthenticate(iface->eapol);
    return ReplyOk;
}

int cmd_pmksa(wpa_iface *iface, char *, char *reply, size_t size) {
    const int n = rsn_ctrl_pmksa(supplicant_rsn_sm(iface), reply, size);
    // An error, or a reply that filled the buffer, is returned unchanged so the processor answers
    // FAIL.
    if (n < 0 || static_cast<size_t>(n) >= size) return n;
    // A running access point adds its own caches.
    const int ap = supp_ap_pmksa_list_text(iface, reply + n, size - static_cast<size_t>(n));
    return ap > 0 ? n + ap : n;
}

int cmd_pmksa_flush(wpa_iface *iface, char *, char *, size_t) {
    // Both the station's cache and any access point caches are emptied.
    rsn_ctrl_pmksa_flush(supplicant_rsn_sm(iface));
    supp_ap_pmksa_flush(iface);
    return ReplyOk;
}

int cmd_deauthenticate(wpa_iface *iface, char *args, char *, size_t) {
    // The access point commands receive their argument text unchanged and report 0 for success.
    return supp_ap_deauth_command(iface, args) == 0 ? ReplyOk : -1;
}

int cmd_disassociate(wpa_iface *iface, char *args, char *, size_t) {
    return supp_ap_disassoc_command(iface, args) == 0 ? ReplyOk : -1;
}

int cmd_chan_switch(wpa_iface *iface, char *args, char *, size_t) {
    return supp_ap_channel_switch_command(iface, args) == 0 ? ReplyOk : -1;
}

int cmd_stop_ap(wpa_iface *iface, char *, char *, size_t) {
    return supp_ap_stop_ap_command(iface) == 0 ? ReplyOk : -1;
}

int cmd_dump(wpa_iface *iface, char *, char *reply, size_t size) {
    return wpa_config_dump_values(iface->conf, reply, size);
}

int cmd_get(wpa_iface *iface, char *args, char *reply, size_t size) {
    int n;
    // "version" and "tls_library" are case-sensitive, while "country" matches in any case. Any
    // other name is looked up as a global configuration field.
    if (strcmp(args, "version") == 0) {
        n = snprintf(reply, size, "%s", VersionText);
    } else if (strcasecmp(args, "country") == 0) {
        // Both country characters must be set; a one-letter or empty code answers FAIL.
        if (iface->conf->country[0] == '\0' || iface->conf->country[1] == '\0') return -1;
        n = snprintf(reply, size, "%c%c", iface->conf->country[0], iface->conf->country[1]);
    } else if (strcmp(args, "tls_library") == 0) {
        char text[128];
        n = snprintf(reply, size, "%s", tls_library_version_text(text, sizeof(text)));
    } else {
        n = wpa_config_get_global(args, iface->conf, reply, size);
    }
    // A truncated value fails rather than being sent cut short.
    if (n < 0 || static_cast<size_t>(n) >= size) return -1;
    return n;
}

bool iface_disabled(wpa_iface *iface) {
    return iface->wpa_state == WPA_INTERFACE_DISABLED;
}

// A new connection attempt: from scan results at most 5 s old when they offer one,
// else from a scan at once.
void request_connection(wpa_iface *iface) {
    // Clears the flags that DISCONNECT and an earlier disconnect leave, so network selection may
    // run again.
    iface->disabled_by_command = 0;
    iface->disconnected = 0;
    iface->scan_req = NORMAL_SCAN_REQ;
    iface->reassociate = 1;
    if (supplicant_fast_associate(iface) != 1) supplicant_req_scan(iface, 0, 0);
}

int cmd_reassociate(wpa_iface *iface, char *, char *, size_t) {
    // A disabled interface answers FAIL instead of attempting anything.
    if (iface_disabled(iface)) return -1;
    request_connection(iface);
    return ReplyOk;
}

int cmd_reattach(wpa_iface *iface, char *, char *, size_t) {
    // REATTACH needs a current network and marks reattach before the same new attempt that
    // REASSOCIATE makes.
    if (iface_disabled(iface) || iface->current_ssid == nullptr) return -1;
    iface->reattach = 1;
    request_connection(iface);
    return ReplyOk;
}

int cmd_reconnect(wpa_iface *iface, char *, char *, size_t) {
    if (iface_disabled(iface)) return -1;
    // Acts only while disconnected. Otherwise the reply is still OK and nothing changes.
    if (iface->disconnected) {
        iface->disabled_by_command = 0;
        supplicant_reconnect(iface);
    }
    return ReplyOk;
}

// Stops any running pre-authentication and starts one towards the BSSID with the current
// network's settings.
int cmd_preauth(wpa_iface *iface, char *args, char *, size_t) {
    // The argument is the BSSID text.
    return rsn_ctrl_preauth(iface->wpa, args, iface->current_ssid) == 0 ? ReplyOk : -1;
}

int cmd_ctrl_rsp(wpa_iface *iface, char *args, char *, size_t) {
    // FIELD-<id>:<value>
    char *dash = strchr(args, '-');
    if (dash == nullptr) return -1;
    *dash = '\0';
    char *colon = strchr(dash + 1, ':');
    if (colon == nullptr) return -1;
    *colon = '\0';
    int id;
    if (!parse_id(dash + 1, &id)) return -1;
    wpa_network *ssid = wpa_config_get_network(iface->conf, id);
    if (ssid == nullptr) return -1;
    if (supplicant_ctrl_rsp_handle(iface, ssid, args, colon + 1) < 0) return -1;
    // The kept request runs again once this reply is out.
    if (ssid == iface->current_ssid) supplicant_ctrl_rsp_schedule(iface);
    return ReplyOk;
}

int cmd_reconfigure(wpa_iface *iface, char *, char *, size_t) {
    if (iface->confname == nullptr) return -1; // nothing to re-read
    return supplicant_reload_configuration(iface) < 0 ? -1 : ReplyOk;
}

int cmd_terminate(wpa_iface *iface, char *, char *, size_t) {
    // Only requests termination, so this OK is still sent before shutdown happens.
    supplicant_request_terminate(iface->global);
    return ReplyOk;
}

int cmd_bssid(wpa_iface *iface, char *args, char *, size_t) {
    // "BSSID 2 02:11:22:33:44:55" splits at the first blank into the id and the address.
    char *sep = strchr(args, ' ');
    if (sep == nullptr) return -1;
    *sep = '\0';
    int id;
    uint8_t bssid[6];
    if (!parse_id(args, &id) || hwaddr_parse(sep + 1, bssid) != 0) return -1;
    wpa_network *ssid = wpa_config_get_network(iface->conf, id);
    if (ssid == nullptr) return -1;
    memcpy(ssid->bssid, bssid, 6);
    // An all-zero address clears bssid_set, so the network is no longer tied to one BSSID.
    ssid->bssid_set = !is_zero_ether_addr(bssid);
    return ReplyOk;
}

// BLACKLIST: the list, "clear", or one BSSID to add (twice, so that it counts as a
// failure beyond the one a single enabled network tolerates).
int cmd_blacklist(wpa_iface *iface, char *args, char *reply, size_t size) {
    // With the Prefix match, empty args mean "list".
    if (*args == '\0') {
        size_t len = 0;
        for (wpa_blacklist *e = iface->blacklist; e; e = e->next) {
            char line[19];
            int n = snprintf(line, sizeof(line), "%02x:%02x:%02x:%02x:%02x:%02x\n", e->bssid[0], e->bssid[1],
                             e->bssid[2], e->bssid[3], e->bssid[4], e->bssid[5]);
            // Each line is 18 characters, and the list stops before a line that would fill the
            // buffer. With size 4096 at most 227 entries show, because 227 × 18 = 4086 and the
            // next would need 4104. The result is a shortened list, not FAIL.
            if (n < 0 || len + static_cast<size_t>(n) >= size) break;
            memcpy(reply + len, line, static_cast<size_t>(n));
            len += static_cast<size_t>(n);
        }
        return static_cast<int>(len);
    }
    // Args must begin with the blank after the word, so "BLACKLISTX" answers FAIL.
    if (*args != ' ') return -1;
    args++;
    if (strcmp(args, "clear") == 0) {
        wpa_blacklist_clear(iface);
        return ReplyOk;
    }
    uint8_t bssid[6];
    if (hwaddr_parse(args, bssid) != 0) return -1;
    // If either add fails, the command fails.
    if (wpa_blacklist_add(iface, bssid) < 0 || wpa_blacklist_add(iface, bssid) < 0) return -1;
    return ReplyOk;
}

int cmd_log_level(wpa_iface *, char *args, char *reply, size_t size) {
    // LOG_LEVEL is a Prefix word, so the blanks after it arrive in args.
    while (*args == ' ')
        args++;
    if (*args == '\0') {
        int n = snprintf(reply, size, "Current level: %s\nTimestamp: %d\n", debug_level_str(wpa_debug_level),
                         wpa_debug_timestamp);
        return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
    }
    // "LOG_LEVEL DEBUG 1" sets the level to "DEBUG" and the timestamp to 1. Without a second word
    // the timestamp setting is left as it was.
    char *stamp = strchr(args, ' ');
    if (stamp) *stamp++ = '\0';
    int level = debug_level_from_str(args);
    if (level < 0) return -1;
    wpa_debug_level = level;
    if (stamp && *stamp) wpa_debug_timestamp = atoi(stamp);
    return ReplyOk;
}

int cmd_list_networks(wpa_iface *iface, char *args, char *reply, size_t size) {
    int last_id = -1;
    // Plain LIST_NETWORKS arrives with empty args and lists from the start. "LAST_ID=5" skips the
    // leading networks whose id is 5 or less.
    if (args != nullptr && strncmp(args, "LAST_ID=", 8) == 0) last_id = atoi(args + 8);
    char *pos = reply, *end = reply + size;
    int n = snprintf(pos, end - pos, "network id / ssid / bssid / flags\n");
    // If even the header does not fit, the reply is empty.
    if (n < 0 || n >= end - pos) return static_cast<int>(pos - reply);
    pos += n;
    wpa_network *ssid = iface->conf->ssid;
    if (last_id != -1) {
        while (ssid && ssid->id <= last_id)
            ssid = ssid->next;
    }
    for (; ssid; ssid = ssid->next) {
        // Each line is "id<TAB>ssid<TAB>bssid or any<TAB>flags".
        std::string line = std::to_string(ssid->id) + "\t" + wpa_ssid_txt(ssid->ssid.data, ssid->ssid.len);
        if (ssid->bssid_set) {
            char b[18];
            snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", ssid->bssid[0], ssid->bssid[1],
                     ssid->bssid[2], ssid->bssid[3], ssid->bssid[4], ssid->bssid[5]);
            line += std::string("\t") + b;
        } else {
            line += "\tany";
        }
        line += "\t";
        if (ssid == iface->current_ssid) line += "[CURRENT]";
        if (ssid->disabled) line += "[DISABLED]";
        // Shown only while a network has authentication failures and a disabled_until time set.
        if (ssid->auth_failures && (ssid->disabled_until.sec || ssid->disabled_until.usec))
            line += "[TEMP-DISABLED]";
        // A persistent group has disabled 2, so it shows both [DISABLED] and [P2P-PERSISTENT].
        if (ssid->disabled == 2) line += "[P2P-PERSISTENT]";
        line += "\n";
        // A line that would fill the remaining room ends the list, and the reply is whatever fit
        // so far.
        if (line.size() >= static_cast<size_t>(end - pos)) break;
        memcpy(pos, line.data(), line.size());
        pos += line.size();
    }
    return static_cast<int>(pos - reply);
}

int cmd_disconnect(wpa_iface *iface, char *, char *, size_t) {
    // The flag stays set until a command that clears it: REASSOCIATE, REATTACH, RECONNECT,
    // SELECT_NETWORK, ENABLE_NETWORK or FLUSH.
    iface->disabled_by_command = 1;
    supplicant_disconnect(iface);
    return ReplyOk;
}

int cmd_select_network(wpa_iface *iface, char *args, char *, size_t) {
    char *opt = strchr(args, ' ');
    if (opt) *opt++ = '\0';
    int *freqs = nullptr;
    if (opt) {
        // The only option accepted is "freq=" followed by a range list; anything else answers
        // FAIL.
        if (strncmp(opt, "freq=", 5) != 0) return -1;
        freq_range_list ranges{};
        if (freq_range_list_parse(&ranges, opt + 5) < 0) return -1;
        freqs = supp_freqs_in_ranges(iface, &ranges);
        // The parsed ranges are freed once they have been turned into the freqs list.
        free(ranges.range);
        if (freqs == nullptr) return -1;
    }
    wpa_network *ssid = nullptr;
    // "any" selects with a null network instead of one id.
    if (strncmp(args, "any", 3) != 0) {
        int id;
        if (!parse_id(args, &id) || (ssid = wpa_config_get_network(iface->conf, id)) == nullptr ||
            ssid->disabled == 2) {
            free(freqs);
            return -1;
        }
    }
    // The earlier manual scan frequencies are replaced only after the network has been accepted.
    if (freqs) {
        free(iface->manual_scan_freqs);
        iface->manual_scan_freqs = freqs;
    }
    iface->disabled_by_command = 0;
    supplicant_select_network(iface, ssid);
    return ReplyOk;
}

int cmd_enable_network(wpa_iface *iface, char *args, char *, size_t) {
    if (strcmp(args, "all") == 0) {
        iface->disabled_by_command = 0;
        supplicant_enable_network(iface, nullptr);
        return ReplyOk;
    }
    bool no_connect = false;
    char *opt = strchr(args, ' ');
    if (opt) {
        *opt++ = '\0';
        // The option must be exactly "no-connect".
        if (strcmp(opt, "no-connect") != 0) return -1;
        no_connect = true;
    }
    int id;
    if (!parse_id(args, &id)) return -1;
    wpa_network *ssid = wpa_config_get_network(iface->conf, id);
    if (ssid == nullptr || ssid->disabled == 2) return -1;
    if (no_connect) {
        // Clears the disabled flag without starting selection, and leaves disabled_by_command as
        // it was.
        ssid->disabled = 0;
        return ReplyOk;
    }
    iface->disabled_by_command = 0;
    supplicant_enable_network(iface, ssid);
    return ReplyOk;
}

int cmd_disable_network(wpa_iface *iface, char *args, char *, size_t) {
    if (strcmp(args, "all") == 0) {
        supplicant_disable_network(iface, nullptr);
        return ReplyOk;
    }
    int id;
    if (!parse_id(args, &id)) return -1;
    wpa_network *ssid = wpa_config_get_network(iface->conf, id);
    // Persistent groups (disabled 2) cannot be disabled through this command.
    if (ssid == nullptr || ssid->disabled == 2) return -1;
    supplicant_disable_network(iface, ssid);
    return ReplyOk;
}

int cmd_add_network(wpa_iface *iface, char *, char *reply, size_t size) {
    wpa_network *ssid = supplicant_add_network(iface);
    if (ssid == nullptr) return -1;
    // Replies with the new id followed by a newline, for example "3\n".
    return snprintf(reply, size, "%d\n", ssid->id);
}

int cmd_remove_network(wpa_iface *iface, char *args, char *, size_t) {
    if (strcmp(args, "all") == 0) {
        supplicant_remove_all_networks(iface);
        return ReplyOk;
    }
    int id;
    if (!parse_id(args, &id)) return -1;
    return supplicant_remove_network(iface, id) < 0 ? -1 : ReplyOk;
}

// Sets one field with the side effects of SET_NETWORK.
int update_network(wpa_iface *iface, wpa_network *ssid, const char *name, const char *value) {
    int old_disabled = ssid->disabled;
    int ret = wpa_config_set_network_field(ssid, name, value, 0);
    if (ret < 0) return -1;
    // A result of 1 means the value did not change, so none of the side effects below run.
    if (ret == 1) return ReplyOk; // unchanged
    // Changes to bssid or priority keep the cached keys and the EAP session.
    if (strcmp(name, "bssid") != 0 && strcmp(name, "priority") != 0) {
        // Keys cached for the network's old settings must not outlive them.
        if (rsn_supplicant *sm = supplicant_rsn_sm(iface)) wpa_sm_flush_pmksa(sm, ssid);
        // The EAP session is invalidated when the edited network is the current one or when no
        // network is current.
        if (ssid == iface->current_ssid || iface->current_ssid == nullptr)
            eapol_supp_invalidate_cached_session(iface->eapol);
    }
    // The PSK is recomputed when a quoted passphrase is set on a network that has an SSID, or when
    // the SSID of a network with a passphrase changes.
    if ((strcmp(name, "psk") == 0 && value[0] == '"' && ssid->ssid.data) ||
        (strcmp(name, "ssid") == 0 && ssid->passphrase))
        wpa_config_update_psk(ssid);
    else if (strcmp(name, "priority") == 0)
        wpa_config_update_prio_list(iface->conf);
    // p2p_persistent_group follows disabled only when it moves into or out of the value 2.
    if ((old_disabled == 2) != (ssid->disabled == 2)) ssid->p2p_persistent_group = ssid->disabled == 2;
    return ReplyOk;
}

int cmd_set_network(wpa_iface *iface, char *args, char *, size_t) {
    // "SET_NETWORK 0 ssid "my net"" gives id "0", name "ssid" and value ""my net"". Only the first
    // two blanks split, so the value keeps its own blanks.
    char *name = strchr(args, ' ');
    if (name == nullptr) return -1;
    *name++ = '\0';
    char *value = strchr(name, ' ');
    if (value == nullptr) return -1;
    *value++ = '\0';
    int id;
    if (!parse_id(args, &id)) return -1;
    wpa_network *ssid = wpa_config_get_network(iface->conf, id);
    if (ssid == nullptr) return -1;
    return update_network(iface, ssid, name, value);
}

int cmd_get_network(wpa_iface *iface, char *args, char *reply, size_t size) {
    char *name = strchr(args, ' ');
    if (name == nullptr) return -1;
    *name++ = '\0';
    int id;
    if (!parse_id(args, &id)) return -1;
    wpa_network *ssid = wpa_config_get_network(iface->conf, id);
    if (ssid == nullptr) return -1;
    // The value may be a secret, so it is wiped with str_clear_free on every path. The reply
    // carries no trailing newline.
    char *value = wpa_config_get_network_field(ssid, name);
    if (value == nullptr) return -1;
    size_t len = strlen(value);
    if (len >= size) {
        str_clear_free(value);
        return -1;
    }
    memcpy(reply, value, len);
    str_clear_free(value);
    return static_cast<int>(len);
}

int cmd_dup_network(wpa_iface *iface, char *args, char *, size_t) {
    char *dst = strchr(args, ' ');
    if (dst == nullptr) return -1;
    *dst++ = '\0';
    char *name = strchr(dst, ' ');
    if (name == nullptr) return -1;
    *name++ = '\0';
    int sid, did;
    if (!parse_id(args, &sid) || !parse_id(dst, &did)) return -1;
    wpa_network *s = wpa_config_get_network(iface->conf, sid);
    wpa_network *d = wpa_config_get_network(iface->conf, did);
    if (s == nullptr || d == nullptr) return -1;
    // The source's raw field text goes through update_network, so the destination gets the same
    // side effects as SET_NETWORK, for example with "DUP_NETWORK 0 1 psk".
    char *value = wpa_config_get_network_field_raw(s, name);
    if (value == nullptr) return -1;
    int ret = update_network(iface, d, name, value);
    str_clear_free(value);
    return ret;
}

int cmd_ap_scan(wpa_iface *iface, char *args, char *, size_t) {
    int v;
    // Only 0, 1 or 2 is accepted.
    if (!parse_id(args, &v) || v < 0 || v > 2) return -1;
    iface->conf->ap_scan = v;
    return ReplyOk;
}

// SUSPEND and RESUME concern the whole system: every interface's driver is told, and after
// a resume a disconnected interface looks for its network again shortly.
int cmd_suspend(wpa_iface *iface, char *, char *, size_t) {
    // The suspend time is recorded globally, once for all interfaces.
    os_get_reltime(&iface->global->suspend_time);
    for (wpa_iface *w = iface->global->ifaces; w; w = w->next)
        if (w->driver && w->driver->suspend) w->driver->suspend(w->drv_priv);
    return ReplyOk;
}

int cmd_resume(wpa_iface *iface, char *, char *, size_t) {
    for (wpa_iface *w = iface->global->ifaces; w; w = w->next) {
        if (w->driver && w->driver->resume) w->driver->resume(w->drv_priv);
        // Only interfaces in WPA_DISCONNECTED get a scan request; connected ones are just resumed.
        if (w->wpa_state == WPA_DISCONNECTED) supplicant_req_scan(w, 0, 100000);
    }
    return ReplyOk;
}

int cmd_roam(wpa_iface *iface, char *args, char *, size_t) {
    uint8_t bssid[6];
    wpa_network *ssid = iface->current_ssid;
    if (ssid == nullptr || hwaddr_parse(args, bssid) != 0) return -1;
    // The BSSID must already be in the BSS table with the current network's SSID; otherwise the
    // command answers FAIL.
    wpa_bss *bss = wpa_bss_get(iface, bssid, ssid->ssid.data, ssid->ssid.len);
    if (bss == nullptr) return -1;
    iface->reassociate = 1;
    supplicant_connect(iface, bss, ssid);
    return ReplyOk;
}

int cmd_sta_autoconnect(wpa_iface *iface, char *args, char *, size_t) {
    // "STA_AUTOCONNECT 0" and any non-numeric text turn auto reconnect off, because atoi yields 0.
    // Any other number turns it back on.
    iface->auto_reconnect_disabled = atoi(args) == 0;
    return ReplyOk;
}

int cmd_flush(wpa_iface *iface, char *, char *, size_t) {
    supplicant_abort_scan(iface);
    // The interface drops to DISCONNECTED only when it had moved past SCANNING.
    if (iface->wpa_state > WPA_SCANNING) supplicant_set_state(iface, WPA_DISCONNECTED);
    // P2P state is reset on the global P2P init interface when there is one.
    supp_p2p_flush_for_reset(iface->global->p2p_init_iface ? iface->global->p2p_init_iface : iface);
    iface->wps_fragment_size = 0;
    supp_wps_cancel_operation(iface);
    // TKIP countermeasures end here, not 60 s on: the flag, its timer and the driver's.
    eloop_cancel_timeout(supplicant_countermeasures_stop, iface, nullptr);
    iface->countermeasures = 0;
    wpa_drv_set_countermeasures(iface, 0);
    free(iface->bssid_filter);
    iface->bssid_filter = nullptr;
    iface->bssid_filter_count = 0;
    free(iface->disallow_aps_bssid);
    iface->disallow_aps_bssid = nullptr;
    iface->disallow_aps_bssid_count = 0;
    free(iface->disallow_aps_ssid);
    iface->disallow_aps_ssid = nullptr;
    iface->disallow_aps_ssid_count = 0;
    iface->set_uapsd = 0;
    iface->sta_uapsd = 0;
    iface->set_ap_uapsd = 0;
    wpa_blacklist_clear(iface);
    supplicant_remove_all_networks(iface);
    // Removes the head credential until the list is empty.
    while (iface->conf->cred)
        wpa_ctrl_iface_remove_cred(iface, iface->conf->cred);
    wpa_config_flush_blobs(iface->conf);
    iface->conf->auto_interworking = 0;
    iface->conf->okc = 0;
    // Keys cached for any network, and the RSN timers back at their defaults.
    if (rsn_supplicant *sm = supplicant_rsn_sm(iface)) {
        rsn_ctrl_pmksa_flush(sm);
        wpa_sm_configure_param(sm, RSNA_PMK_LIFETIME, 43200);
        wpa_sm_configure_param(sm, RSNA_PMK_REAUTH_THRESHOLD, 70);
        wpa_sm_configure_param(sm, RSNA_SA_TIMEOUT, 60);
    }
    // Logoff is cleared so a later 802.1X exchange is not held off.
    eapol_supp_set_logoff(iface->eapol, false);
    // Removes every pending radio work of this interface.
    radio_remove_works(iface, nullptr, 0);
    iface->disabled_by_command = 0;
    memset(iface->pending_bssid, 0, sizeof(iface->pending_bssid));
    wpa_bss_flush(iface);
    return ReplyOk;
}

// Every command word in matching order; the first match wins.
const Command commands[] = {
    {"PING", Match::Exact, cmd_ping},
    {"IFNAME", Match::Exact, cmd_ifname},
    {"RELOG", Match::Prefix, ok_reply},
    {"NOTE ", Match::Blank, ok_reply},
    {"MIB", Match::Exact, cmd_mib},
    {"STATUS", Match::Prefix, ctrl_status},
    {"PMKSA", Match::Exact, cmd_pmksa},
    {"PMKSA_FLUSH", Match::Exact, cmd_pmksa_flush},
    {"SET ", Match::Blank, ctrl_set},
    {"DUMP", Match::Prefix, cmd_dump},
    {"GET ", Match::Blank, cmd_get},
    {"LOGON", Match::Exact, cmd_logon},
    {"LOGOFF", Match::Exact, cmd_logoff},
    {"REASSOCIATE", Match::Exact, cmd_reassociate},
    {"REATTACH", Match::Exact, cmd_reattach},
    {"RECONNECT", Match::Exact, cmd_reconnect},
    {"PREAUTH ", Match::Blank, cmd_preauth},
    {"WPS_PBC", Match::Exact, ctrl_wps_pbc},
    {"WPS_PBC ", Match::Blank, ctrl_wps_pbc},
    {"WPS_PIN ", Match::Blank, ctrl_wps_pin},
    {"WPS_CHECK_PIN ", Match::Blank, ctrl_wps_check_pin},
    {"WPS_CANCEL", Match::Exact, ctrl_wps_cancel},
    {"WPS_REG ", Match::Blank, ctrl_wps_reg},
    {"WPS_AP_PIN ", Match::Blank, ctrl_wps_ap_pin},
    {"P2P_FIND ", Match::Blank, supp_p2p_ctrl_find},
    {"P2P_FIND", Match::Exact, supp_p2p_ctrl_find},
    {"P2P_STOP_FIND", Match::Exact, supp_p2p_ctrl_stop_find},
    {"P2P_ASP_PROVISION ", Match::Blank, ctrl_p2p_asp_provision},
    {"P2P_ASP_PROVISION_RESP ", Match::Blank, ctrl_p2p_asp_provision_resp},
    {"P2P_CONNECT ", Match::Blank, ctrl_p2p_connect},
    {"P2P_LISTEN ", Match::Blank, supp_p2p_ctrl_listen},
    {"P2P_LISTEN", Match::Exact, supp_p2p_ctrl_listen},
    {"P2P_GROUP_REMOVE ", Match::Blank, ctrl_p2p_group_remove},
    {"P2P_GROUP_ADD", Match::Exact, ctrl_p2p_group_add},
    {"P2P_GROUP_ADD ", Match::Blank, ctrl_p2p_group_add},
    {"P2P_GROUP_MEMBER ", Match::Blank, ctrl_p2p_group_member},
    {"P2P_PROV_DISC ", Match::Blank, ctrl_p2p_prov_disc},
    {"P2P_GET_PASSPHRASE", Match::Exact, ctrl_p2p_get_passphrase},
    {"P2P_SERV_DISC_REQ ", Match::Blank, ctrl_p2p_serv_disc_req},
    {"P2P_SERV_DISC_CANCEL_REQ ", Match::Blank, ctrl_p2p_serv_disc_cancel_req},
    {"P2P_SERV_DISC_RESP ", Match::Blank, ctrl_p2p_serv_disc_resp},
    {"P2P_SERVICE_UPDATE", Match::Exact, ctrl_p2p_service_update},
    {"P2P_SERV_DISC_EXTERNAL ", Match::Blank, ctrl_p2p_serv_disc_external},
    {"P2P_SERVICE_FLUSH", Match::Exact, ctrl_p2p_service_flush},
    {"P2P_SERVICE_ADD ", Match::Blank, ctrl_p2p_service_add},
    {"P2P_SERVICE_DEL ", Match::Blank, ctrl_p2p_service_del},
    {"P2P_SERVICE_REP ", Match::Blank, ctrl_p2p_service_rep},
    {"P2P_REJECT ", Match::Blank, ctrl_p2p_reject},
    {"P2P_INVITE ", Match::Blank, ctrl_p2p_invite},
    {"P2P_PEER ", Match::Blank, supp_p2p_ctrl_peer},
    {"P2P_SET ", Match::Blank, ctrl_p2p_set},
    {"P2P_FLUSH", Match::Exact, ctrl_p2p_flush},
    {"P2P_UNAUTHORIZE ", Match::Blank, ctrl_p2p_unauthorize},
    {"P2P_CANCEL", Match::Exact, ctrl_p2p_cancel},
    {"P2P_PRESENCE_REQ ", Match::Blank, ctrl_p2p_presence_req},
    {"P2P_PRESENCE_REQ", Match::Exact, ctrl_p2p_presence_req},
    {"P2P_EXT_LISTEN ", Match::Blank, ctrl_p2p_ext_listen},
    {"P2P_EXT_LISTEN", Match::Exact, ctrl_p2p_ext_listen},
    {"P2P_REMOVE_CLIENT ", Match::Blank, ctrl_p2p_remove_client},
    {"P2P_LO_START ", Match::Blank, ctrl_p2p_lo_start},
    {"P2P_LO_STOP", Match::Exact, ctrl_p2p_lo_stop},
    {"CTRL-RSP-", Match::Prefix, cmd_ctrl_rsp},
    {"RECONFIGURE", Match::Exact, cmd_reconfigure},
    {"TERMINATE", Match::Exact, cmd_terminate},
    {"BSSID ", Match::Blank, cmd_bssid},
    {"BLACKLIST", Match::Prefix, cmd_blacklist},
    {"LOG_LEVEL", Match::Prefix, cmd_log_level},
    {"LIST_NETWORKS ", Match::Blank, cmd_list_networks},
    {"LIST_NETWORKS", Match::Exact, cmd_list_networks},
    {"DISCONNECT", Match::Exact, cmd_disconnect},
    {"SCAN", Match::Exact, ctrl_scan},
    {"SCAN ", Match::Blank, ctrl_scan},
    {"SCAN_RESULTS", Match::Exact, ctrl_scan_results},
    {"ABORT_SCAN", Match::Exact, ctrl_abort_scan},
    {"SELECT_NETWORK ", Match::Blank, cmd_select_network},
    {"ENABLE_NETWORK ", Match::Blank, cmd_enable_network},
    {"DISABLE_NETWORK ", Match::Blank, cmd_disable_network},
    {"ADD_NETWORK", Match::Exact, cmd_add_network},
    {"REMOVE_NETWORK ", Match::Blank, cmd_remove_network},
    {"SET_NETWORK ", Match::Blank, cmd_set_network},
    {"GET_NETWORK ", Match::Blank, cmd_get_network},
    {"DUP_NETWORK ", Match::Blank, cmd_dup_network},
    {"LIST_CREDS", Match::Exact, ctrl_list_creds},
    {"ADD_CRED", Match::Exact, ctrl_add_cred},
    {"REMOVE_CRED ", Match::Blank, ctrl_remove_cred},
    {"SET_CRED ", Match::Blank, ctrl_set_cred},
    {"GET_CRED ", Match::Blank, ctrl_get_cred},
    {"GET_CAPABILITY ", Match::Blank, ctrl_get_capability},
    {"AP_SCAN ", Match::Blank, cmd_ap_scan},
    {"SCAN_INTERVAL ", Match::Blank, ctrl_scan_interval},
    {"INTERFACE_LIST", Match::Exact, ctrl_interface_list},
    {"INTERFACES", Match::Prefix, ctrl_interfaces},
    {"BSS ", Match::Blank, ctrl_bss},
    {"STA-FIRST", Match::Exact, cmd_sta_first},
    {"STA ", Match::Blank, cmd_sta},
    {"STA-NEXT ", Match::Blank, cmd_sta_next},
    {"DEAUTHENTICATE ", Match::Blank, cmd_deauthenticate},
    {"DISASSOCIATE ", Match::Blank, cmd_disassociate},
    {"CHAN_SWITCH ", Match::Blank, cmd_chan_switch},
    {"STOP_AP", Match::Exact, cmd_stop_ap},
    {"SUSPEND", Match::Exact, cmd_suspend},
    {"RESUME", Match::Exact, cmd_resume},
    {"ROAM ", Match::Blank, cmd_roam},
    {"STA_AUTOCONNECT ", Match::Blank, cmd_sta_autoconnect},
    {"BSS_EXPIRE_AGE ", Match::Blank, ctrl_bss_expire_age},
    {"BSS_EXPIRE_COUNT ", Match::Blank, ctrl_bss_expire_count},
    {"BSS_FLUSH ", Match::Blank, ctrl_bss_flush},
    {"WMM_AC_STATUS", Match::Exact, ctrl_wmm_ac_status},
    {"WMM_AC_ADDTS ", Match::Blank, ctrl_wmm_ac_addts},
    {"WMM_AC_DELTS ", Match::Blank, ctrl_wmm_ac_delts},
    {"SIGNAL_POLL", Match::Prefix, ctrl_signal_poll},
    {"SIGNAL_MONITOR", Match::Prefix, ctrl_signal_monitor},
    {"PKTCNT_POLL", Match::Prefix, ctrl_pktcnt_poll},
    {"DRIVER_FLAGS", Match::Exact, ctrl_driver_flags},
    {"DRIVER ", Match::Blank, cmd_driver},
    {"VENDOR ", Match::Blank, ctrl_vendor},
    {"REAUTHENTICATE", Match::Exact, cmd_reauthenticate},
    {"FLUSH", Match::Exact, cmd_flush},
    {"RADIO_WORK ", Match::Blank, ctrl_radio_work},
    {"VENDOR_ELEM_ADD ", Match::Blank, ctrl_vendor_elem_add},
    {"VENDOR_ELEM_GET ", Match::Blank, ctrl_vendor_elem_get},
    {"VENDOR_ELEM_REMOVE ", Match::Blank, ctrl_vendor_elem_remove},
    {"NEIGHBOR_REP_REQUEST", Match::Prefix, ctrl_neighbor_rep_request},
    {"ERP_FLUSH", Match::Exact, ok_reply},
    {"MAC_RAND_SCAN ", Match::Blank, ctrl_mac_rand_scan},
    {"GET_PREF_FREQ_LIST ", Match::Blank, ctrl_get_pref_freq_list},
};

// Tries the table in order. Because of Exact entries, "PMKSA_FLUSH" is not taken by "PMKSA".
// Prefix entries also take longer words, so "STATUS-VERBOSE" runs STATUS with args "-VERBOSE".
// args points into mutable_buf at the offset found in buf, so both must hold the same text.
const Command *match_command(const char *buf, char **args, char *mutable_buf) {
    for (const Command &c : commands) {
        size_t len = strlen(c.word);
        bool hit = c.match == Match::Exact ? strcmp(buf, c.word) == 0 : strncmp(buf, c.word, len) == 0;
        if (hit) {
            *args = mutable_buf + (c.match == Match::Exact ? strlen(buf) : len);
            return &c;
        }
    }
    return nullptr;
}

} // namespace

int wpa_ctrl_update_network(wpa_iface *iface, wpa_network *ssid, const char *name, const char *value) {
    // Turns the handler result into 0 or -1 for callers outside the command path.
    return update_network(iface, ssid, name, value) == ReplyOk ? 0 : -1;
}

// The word that a command text matches, for tests: null when none does.
const char *wpa_ctrl_iface_match_word(const char *cmd) {
    // The copy gives match_command a writable buffer for args; it is discarded with the word's
    // match.
    std::string copy = cmd;
    char *args;
    const Command *c = match_command(copy.c_str(), &args, copy.data());
    return c ? c->word : nullptr;
}

char *wpa_ctrl_iface_process(wpa_iface *iface, char *buf, size_t *resp_len) {
    // A fresh buffer on each call, returned to the caller as the reply.
    char *reply = static_cast<char *>(malloc(ReplySize));
    if (reply == nullptr) {
        *resp_len = 1;
        return nullptr;
    }
    memcpy(reply, "OK\n", 3);
    int len = 3;
    char *args = nullptr;
    const Command *c = match_command(buf, &args, buf);
    // An unmatched word or an entry without a handler answers with the 16 bytes of "UNKNOWN
    // COMMAND\n".
    if (c == nullptr || c->handler == nullptr) {
        memcpy(reply, "UNKNOWN COMMAND\n", 16);
        len = 16;
    } else {
        len = c->handler(iface, args, reply, ReplySize);
        // ReplyOk is tested first, so its value is never read as a length or as a failure.
        if (len == ReplyOk) {
            memcpy(reply, "OK\n", 3);
            len = 3;
        } else if (len < 0 || static_cast<size_t>(len) >= ReplySize) {
            memcpy(reply, "FAIL\n", 5);
            len = 5;
        }
    }
    *resp_len = static_cast<size_t>(len);
    return reply;
}
