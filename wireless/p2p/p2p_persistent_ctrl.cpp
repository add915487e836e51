// The control commands of persistent groups and invitation: "P2P_INVITE" (re-form a
// stored group, or join a running one) and "P2P_REMOVE_CLIENT". Their words are parsed
// in full before anything happens: a word the command does not know, a bad value or a
// missing one answers FAIL.
#include "wireless/p2p/p2p_conn.h"

#include "wireless/core/config.h"
#include "wireless/core/ctrl_scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/p2p/p2p_go.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Longest argument text looked at; longer texts are refused.
constexpr size_t MaxArgs = 512;

bool p2p_ready(const wpa_iface *iface) {
    return iface->global->p2p != nullptr && !iface->conf->p2p_disabled;
}

// A decimal value of a whole word: false for garbage, a missing value or overflow.
bool parse_int(const char *text, int *out) {
    if (*text == '\0') return false;
    errno = 0;
    char *end = nullptr;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

// An address of exactly 17 characters.
bool parse_addr(const char *text, uint8_t *addr) {
    return strlen(text) == 17 && hwaddr_parse(text, addr) == 0;
}

struct InviteArgs {
    int persistent_id = -1; // the persistent form, else the running-group form
    char group[100] = "";
    uint8_t peer[6]{};
    bool peer_set = false;
    uint8_t go_dev_addr[6]{};
    bool go_dev_addr_set = false;
    int freq = 0, pref = 0, freq2 = 0, chwidth = 0;
    bool ht40 = false, vht = false;
};

// The words of P2P_INVITE: "persistent=<id>" with its peer, frequency and width words, or
// "group=<ifname>" with "peer=" and an optional "go_dev_addr=". false for anything else.
bool parse_invite(char *words, InviteArgs *a) {
    char *save = nullptr;
    char *w = strtok_r(words, " ", &save);
    if (w == nullptr) return false;
    bool persistent;
    if (strncmp(w, "persistent=", 11) == 0) {
        if (!parse_int(w + 11, &a->persistent_id) || a->persistent_id < 0) return false;
        persistent = true;
    } else if (strncmp(w, "group=", 6) == 0) {
        if (w[6] == '\0' || strlen(w + 6) >= sizeof(a->group)) return false;
        strcpy(a->group, w + 6);
        persistent = false;
    } else {
        return false;
    }
    while ((w = strtok_r(nullptr, " ", &save)) != nullptr) {
        if (strncmp(w, "peer=", 5) == 0) {
            if (a->peer_set || !parse_addr(w + 5, a->peer)) return false;
            a->peer_set = true;
        } else if (!persistent && strncmp(w, "go_dev_addr=", 12) == 0) {
            if (a->go_dev_addr_set || !parse_addr(w + 12, a->go_dev_addr)) return false;
            a->go_dev_addr_set = true;
        } else if (persistent && strncmp(w, "freq=", 5) == 0) {
            if (!parse_int(w + 5, &a->freq) || a->freq <= 0) return false;
        } else if (persistent && strncmp(w, "pref=", 5) == 0) {
            if (!parse_int(w + 5, &a->pref) || a->pref <= 0) return false;
        } else if (persistent && strncmp(w, "freq2=", 6) == 0) {
            if (!parse_int(w + 6, &a->freq2)) return false;
        } else if (persistent && strncmp(w, "max_oper_chwidth=", 17) == 0) {
            if (!parse_int(w + 17, &a->chwidth)) return false;
        } else if (persistent && strcmp(w, "ht40") == 0) {
            a->ht40 = true;
        } else if (persistent && strcmp(w, "vht") == 0) {
            a->vht = true;
        } else {
            return false;
        }
    }
    return persistent || a->peer_set;
}

} // namespace

int ctrl_p2p_invite(wpa_iface *iface, char *args, char *, size_t) {
    if (!p2p_ready(iface) || strlen(args) >= MaxArgs) return -1;
    char words[MaxArgs];
    strcpy(words, args);
    InviteArgs a;
    if (!parse_invite(words, &a)) return -1;
    if (a.persistent_id < 0)
        return supp_p2p_invite_to_group(iface, a.group, a.peer,
                                        a.go_dev_addr_set ? a.go_dev_addr : nullptr) == 0
                   ? CTRL_REPLY_OK
                   : -1;
    wpa_network *entry = wpa_config_get_network(iface->conf, a.persistent_id);
    if (entry == nullptr || entry->disabled != 2) return -1;
    const int width = supp_p2p_chwidth_code(a.freq2, a.chwidth);
    if (width < 0) return -1;
    const int vht = a.vht || iface->conf->p2p_go_vht;
    const int ht40 = a.ht40 || vht || iface->conf->p2p_go_ht40;
    return supp_p2p_invite_persistent(iface, a.peer_set ? a.peer : nullptr, entry, a.freq, a.freq2, ht40, vht,
                                      width, a.pref) == 0
               ? CTRL_REPLY_OK
               : -1;
}

int ctrl_p2p_remove_client(wpa_iface *iface, char *args, char *, size_t) {
    if (!p2p_ready(iface)) return -1;
    int iface_addr = 0;
    if (strncmp(args, "iface=", 6) == 0) {
        iface_addr = 1;
        args += 6;
    }
    uint8_t addr[6];
    if (!parse_addr(args, addr)) return -1;
    return supp_p2p_remove_client(iface, addr, iface_addr) == 0 ? CTRL_REPLY_OK : -1;
}
