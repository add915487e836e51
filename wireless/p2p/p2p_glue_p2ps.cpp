// P2P services in the supplicant: the ASP service and provisioning commands with their
// parsers, and the module's P2PS hooks: the choice of the connection capability, the start
// of a group owner after a provisioning, and the provisioning results with their events
// "P2PS-PROV-START" and "P2PS-PROV-DONE".
#include "wireless/p2p/p2p_p2ps.h"

#include "wireless/ap/ap_iface.h"
#include "wireless/core/config.h"
#include "wireless/core/connect.h"
#include "wireless/core/ctrl_scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_group_iface.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/wps/wps.h"
#include "wireless/wps/wps_registrar.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Expands to the six bytes of an address, in order, to fill the six "%02x" of an address in the
// event formats below; the argument must point to at least six bytes.
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// The PIN that add_default_pin registers with a group owner's WPS registrar; its length is taken
// from the array less the terminator.
constexpr char P2psDefaultPin[] = "52904714";
// The password id that makes hook_pd_completed record the peer's group address as the join address
// and arrange the default PIN.
constexpr int DevPwP2psDefault = 8;
// The status of the failure event sent when no interface name is known for the group owner about
// to start.
constexpr int StatusUnknownGroup = 8;
// The timeout handed to supp_p2p_start_persistent_group when a stored owner group is started
// again.
constexpr int ReinvokeTimeoutGo = 15;
// The address that or_zero puts in place of a missing one, so the events print zeros instead of
// reading through null.
const uint8_t ZeroAddr[6] = {};

// Callers check the result for null before they use it.
p2p_module *module(const wpa_iface *iface) {
    return static_cast<p2p_module *>(iface->global->p2p);
}

wpa_iface *owner(void *ctx) {
    return static_cast<wpa_iface *>(ctx);
}

// The interface that holds the stored persistent networks and the P2PS join state: the dedicated
// P2P device interface when there is one, else the interface itself.
wpa_iface *p2pdev_of(wpa_iface *iface) {
    return iface->p2pdev != nullptr ? iface->p2pdev : iface;
}

const uint8_t *or_zero(const uint8_t *addr) {
    return addr != nullptr ? addr : ZeroAddr;
}

// ---- text parsing ----

// The blank-separated words of a writable text, terminated in place; at most max.
size_t split_words(char *text, char **words, size_t max) {
    // Example: "  ab cd" has its two leading blanks and the middle blank overwritten with '\0' and
    // gives n 2, with words pointing into the text. Because blanks are overwritten, the words stay
    // valid only as long as the text does.
    size_t n = 0;
    for (char *p = text; *p != '\0';) {
        while (*p == ' ')
            *p++ = '\0';
        if (*p == '\0') break;
        // One word too many ends the scan without storing that word, and the count max + 1 tells
        // the caller that there were too many words.
        if (n == max) return max + 1;
        words[n++] = p;
        while (*p != '\0' && *p != ' ')
            p++;
    }
    return n;
}

// An unsigned hexadecimal of 1 to `digits` digits that is the whole text.
bool parse_hex(const char *s, size_t digits, uint32_t *out) {
    // Example: "1a" with digits 2 gives 0x1a, while "123" with digits 2 fails on its length. With
    // digits at most 8, the length check keeps the value within 32 bits.
    const size_t len = strlen(s);
    if (len == 0 || len > digits) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < len; i++) {
        const int d = hex2num(s[i]);
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

// Up to three decimal digits, with no sign and no blanks, and a value not above max. Example:
// "007" gives 7, and "256" with max 255 fails.
bool parse_dec(const char *s, uint32_t max, uint32_t *out) {
    const size_t len = strlen(s);
    if (len == 0 || len > 3) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < len; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

// The text must be exactly 17 characters, the colon form of an address, so trailing text after an
// address is refused.
bool parse_addr(const char *s, uint8_t *addr) {
    return strlen(s) == 17 && hwaddr_parse(s, addr) == 0;
}

// A capability priority list: "UDP" and "MAC" separated by ":", at most two.
bool parse_cpt(const char *s, uint8_t *cpt) {
    // The list is one entry longer than P2PS_MAX_CPT and zeroed, so the copied list always ends in
    // a 0. Readers stop at that 0. The caller's cpt is left as it was when parsing fails.
    uint8_t list[P2PS_MAX_CPT + 1] = {};
    size_t n = 0;
    for (const char *p = s;;) {
        const char *end = strchr(p, ':');
        const size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        // An empty entry, as in "UDP:", has length 0 and fails, just as an entry past P2PS_MAX_CPT
        // does.
        if (n == P2PS_MAX_CPT || len != 3) return false;
        if (strncmp(p, "UDP", 3) == 0)
            list[n++] = P2PS_FEATURE_CAPAB_UDP_TRANSPORT;
        else if (strncmp(p, "MAC", 3) == 0)
            list[n++] = P2PS_FEATURE_CAPAB_MAC_TRANSPORT;
        else
            return false;
        if (end == nullptr) break;
        p = end + 1;
    }
    memcpy(cpt, list, sizeof(list));
    return true;
}

// Where a word that starts with `name` begins in the text (the first one), or null.
char *find_word(char *text, const char *name) {
    // A match counts only at the start of the text or after a blank, so "xinfo=" is not taken for
    // "info=". The search resumes one character after each rejected match.
    for (char *p = strstr(text, name); p != nullptr; p = strstr(p + 1, name))
        if (p == text || p[-1] == ' ') return p;
    return nullptr;
}

// The unescaped form of a quoted text: a new allocation, or null when the text is
// malformed (it ends in a lone backslash) or longer than max once unescaped.
char *unescape(const char *raw, size_t max) {
    const size_t len = strlen(raw);
    char *out = static_cast<char *>(calloc(1, len + 1));
    if (out == nullptr) return nullptr;
    // An empty text skips the unescaper and yields an empty allocation, not null.
    const size_t n = len > 0 ? utf8_unescape(raw, len, out, len + 1) : 0;
    if ((n == 0 && out[0] != '\0') || n > max) {
        free(out);
        return nullptr;
    }
    // Cuts the result at the length the unescaper reported.
    out[n] = '\0';
    return out;
}

// The fields of an advertisement command. name points into the caller's argument text, so it lives
// only as long as that text does.
struct asp_fields {
    uint32_t auto_accept;
    uint32_t adv_id;
    uint32_t state;
    uint32_t methods;
    const char *name;
    // A zero-terminated list of transport capabilities in priority order.
    uint8_t cpt[P2PS_MAX_CPT + 1];
    char *info; // owned; null without one
};

// "<auto-accept> <adv id> <state> <config methods> <name> [cpt=<list>] [svc_info='<text>']"
bool parse_asp_fields(char *args, asp_fields *f) {
    // Without "cpt=" the advertisement offers UDP transport alone.
    memset(f, 0, sizeof(*f));
    f->cpt[0] = P2PS_FEATURE_CAPAB_UDP_TRANSPORT;
    // svc_info is taken out first and cut off at its start, so that its text, which may contain
    // blanks, is never split into words. The offset 9 skips "svc_info=".
    if (char *info = find_word(args, "svc_info=")) {
        f->info = unescape(info + 9, SIZE_MAX);
        if (f->info == nullptr) return false;
        *info = '\0';
    }
    char *words[7];
    // With a maximum of 6, a seventh word makes n 7, which the range check refuses.
    const size_t n = split_words(args, words, 6);
    bool ok = n >= 5 && n <= 6;
    // The accepted values are 0, 1, 2 and 4.
    ok = ok && parse_dec(words[0], 4, &f->auto_accept) && f->auto_accept != 3;
    ok = ok && parse_hex(words[1], 8, &f->adv_id) && f->adv_id != 0;
    ok = ok && parse_hex(words[2], 2, &f->state);
    // The configuration methods must include at least one of display, keypad and P2PS.
    ok = ok && parse_hex(words[3], 4, &f->methods) &&
         (f->methods & (P2P_WPS_CONFIG_DISPLAY | P2P_WPS_CONFIG_KEYPAD | P2P_WPS_CONFIG_P2PS)) != 0;
    if (ok) f->name = words[4];
    // A sixth word is accepted only as a "cpt=" list.
    if (ok && n == 6) ok = strncmp(words[5], "cpt=", 4) == 0 && parse_cpt(words[5] + 4, f->cpt);
    // On failure nothing is left for the caller to free.
    if (!ok) {
        free(f->info);
        f->info = nullptr;
    }
    return ok;
}

// ---- the groups of the process ----

// The first interface that runs a persistent group as owner, one with clients preferred.
wpa_iface *running_persistent_go(wpa_global *global) {
    wpa_iface *found = nullptr;
    for (wpa_iface *w = global->ifaces; w != nullptr; w = w->next) {
        const wpa_network *s = w->current_ssid;
        if (s == nullptr || !s->p2p_group || !s->p2p_persistent_group || s->mode != SUPP_MODE_P2P_GO)
            continue;
        if (w->p2p_go != nullptr && w->p2p_go->group != nullptr &&
            p2p_group_member_count(w->p2p_go->group) > 0)
            return w;
        if (found == nullptr) found = w;
    }
    return found;
}

// The first interface that is a client of a persistent group.
wpa_iface *running_persistent_client(wpa_global *global) {
    // A client is an interface whose current persistent P2P group network is in infrastructure
    // mode.
    for (wpa_iface *w = global->ifaces; w != nullptr; w = w->next) {
        const wpa_network *s = w->current_ssid;
        if (s != nullptr && s->p2p_group && s->p2p_persistent_group && s->mode == SUPP_MODE_INFRA) return w;
    }
    return nullptr;
}

// This counts an owner of any group with members, persistent or not.
bool any_go_has_client(wpa_global *global) {
    for (wpa_iface *w = global->ifaces; w != nullptr; w = w->next)
        if (w->p2p_go != nullptr && w->p2p_go->group != nullptr &&
            p2p_group_member_count(w->p2p_go->group) > 0)
            return true;
    return false;
}

// Null-safe, so the result of running_persistent_go can be passed directly.
bool go_has_client(const wpa_iface *go) {
    return go != nullptr && go->p2p_go != nullptr && go->p2p_go->group != nullptr &&
           p2p_group_member_count(go->p2p_go->group) > 0;
}

// Also false for null, so the result of running_persistent_go can be passed directly.
bool go_full(const wpa_iface *go) {
    return go != nullptr && go->p2p_go != nullptr && go->p2p_go->group != nullptr &&
           p2p_group_is_full(go->p2p_go->group);
}

// The persistent group this device stored as owner.
wpa_network *stored_go_entry(wpa_iface *iface) {
    // The lookup goes by this device's own address with no SSID. The mode check keeps only an
    // entry in which this device is the owner.
    wpa_network *s =
        supp_p2p_find_persistent_network(p2pdev_of(iface), iface->global->p2p_dev_addr, nullptr, 0);
    return s != nullptr && s->mode == SUPP_MODE_P2P_GO ? s : nullptr;
}

// Whether a group of the interface would run on an interface of its own, so that it can
// run beside another group.
bool separate_group_ifaces(wpa_iface *iface) {
    return supp_p2p_use_group_iface(iface) != 0;
}

// 2 or 4 by a random bit; 2 when the random source fails.
uint8_t random_client_or_go() {
    // Both a failed random source and an odd byte give P2PS_SETUP_CLIENT.
    uint8_t r = 0;
    if (os_get_random(&r, 1) != 0 || (r & 1)) return P2PS_SETUP_CLIENT;
    return P2PS_SETUP_GROUP_OWNER;
}

// A persistent group owner for a provisioning: the stored group again, else a new one.
int start_persistent_go(wpa_iface *iface, int freq) {
    // A stored owner group is started on the interface that holds the networks; otherwise an
    // autonomous persistent owner is started on this interface. 0 means started, as
    // hook_group_start expects.
    if (wpa_network *stored = stored_go_entry(iface))
        return supp_p2p_start_persistent_group(p2pdev_of(iface), stored, 1, freq, 0, 0, 0, 0, 0, nullptr,
                                               ReinvokeTimeoutGo, 0);
    return supp_p2p_start_autonomous_go(iface, 1, freq, 0, 0, 0, 0);
}

int add_default_pin(wpa_iface *go, const uint8_t *addr) {
    // The PIN goes to the registrar of the owner's first BSS. A zero address is passed on as null.
    // The result is -1 without an AP interface, a BSS, a WPS context or a registrar.
    ap_interface *ap = go->ap_iface;
    if (ap == nullptr || ap->num_bss == 0) return -1;
    auto *wps = static_cast<wps_device_context *>(ap->bss[0]->wps);
    if (wps == nullptr || wps->registrar == nullptr) return -1;
    return wps_registrar_add_pin_entry(wps->registrar, is_zero_ether_addr(addr) ? nullptr : addr, nullptr,
                                       reinterpret_cast<const uint8_t *>(P2psDefaultPin),
                                       sizeof(P2psDefaultPin) - 1, 0);
}

// ---- hooks ----

uint8_t result_check(wpa_iface *iface, uint8_t incoming, uint8_t conncap, const wpa_iface *go,
                     const wpa_network *stored) {
    // Only a result that makes this device an owner, or a new group offered when the peer stated
    // nothing, needs the checks below; any other result is returned unchanged.
    if (!(conncap & P2PS_SETUP_GROUP_OWNER) && !(incoming == P2PS_SETUP_NONE && (conncap & P2PS_SETUP_NEW)))
        return conncap;
    // A running owner that has no room left cannot take a new client, so the owner bit is dropped.
    if (go_full(go)) conncap &= static_cast<uint8_t>(~P2PS_SETUP_GROUP_OWNER);
    // A running or stored group already has its address, so no intended address is set for it.
    if (stored != nullptr || go != nullptr) return conncap;
    // A new group owner: on a group interface made now, else on this interface (its
    // parent for a dedicated P2P device interface); its clients will meet that address.
    const bool made = separate_group_ifaces(iface) && iface->pending_group_ifname[0] == '\0';
    uint8_t addr[6];
    // Without an address for the new owner, no connection capability is offered.
    if (supp_p2p_intended_go_addr(iface, addr) < 0) return P2PS_SETUP_NONE;
    if (made) iface->pending_group_iface_for_pd = 1;
    if (p2p_module *p2p = module(iface)) p2p_set_intended_addr(p2p, addr);
    return conncap;
}

// role is the role the advertisement names; a value up to P2PS_SETUP_NEW leaves the role open. The
// result is the connection capability offered to the peer, with P2PS_SETUP_NONE meaning none can
// be offered.
uint8_t hook_group_capability(void *ctx, uint8_t incoming, uint8_t role, unsigned int *force_freq,
                              unsigned int *pref_freq) {
    wpa_iface *iface = owner(ctx);
    // Both frequencies read 0 unless the frequency setup below succeeds.
    if (force_freq != nullptr) *force_freq = 0;
    if (pref_freq != nullptr) *pref_freq = 0;
    if (force_freq != nullptr && pref_freq != nullptr) {
        // The frequencies of a connection as client, as a connect would choose them.
        int forced = 0, preferred = 0;
        unsigned int list[P2P_MAX_PREF_FREQS];
        // An in-out count: the list's room goes in, and the number of frequencies filled comes
        // back.
        unsigned int count = P2P_MAX_PREF_FREQS;
        if (supp_p2p_setup_freqs(iface, 0, &forced, &preferred, 0, list, &count) == 0) {
            *force_freq = forced > 0 ? static_cast<unsigned int>(forced) : 0;
            *pref_freq = preferred > 0 ? static_cast<unsigned int>(preferred) : 0;
            // The module learns the forced frequency, or the preferred one when none is forced.
            if (p2p_module *p2p = module(iface))
                p2p_set_own_freq_preference(p2p, forced ? forced : preferred);
        }
    }

    wpa_global *global = iface->global;
    wpa_iface *go = running_persistent_go(global);
    wpa_network *stored = stored_go_entry(iface);
    wpa_iface *cli = running_persistent_client(global);
    // These four facts drive both the one-group rules and the role switches below.
    const bool separate = separate_group_ifaces(iface);

    // One group at a time: a client group leaves no room, a running owner offers itself.
    if (!separate) {
        if (cli != nullptr) return P2PS_SETUP_NONE;
        if (go != nullptr) {
            if (role == P2PS_SETUP_CLIENT || incoming == P2PS_SETUP_GROUP_OWNER || go_full(go))
                return P2PS_SETUP_NONE;
            return P2PS_SETUP_GROUP_OWNER;
        }
        // A stored owner group with an open role. Example: a peer that offers P2PS_SETUP_CLIENT
        // makes this device owner, and a peer offering owner or client gets a random choice.
        if (stored != nullptr && role <= P2PS_SETUP_NEW) {
            switch (incoming) {
            case P2PS_SETUP_NONE:
                return P2PS_SETUP_GROUP_OWNER | P2PS_SETUP_CLIENT;
            case P2PS_SETUP_NEW:
            case P2PS_SETUP_GROUP_OWNER | P2PS_SETUP_NEW:
            case P2PS_SETUP_GROUP_OWNER | P2PS_SETUP_CLIENT:
                return random_client_or_go();
            case P2PS_SETUP_CLIENT:
                return P2PS_SETUP_GROUP_OWNER;
            case P2PS_SETUP_GROUP_OWNER:
                return P2PS_SETUP_CLIENT;
            default:
                return P2PS_SETUP_NONE;
            }
        }
    }

    uint8_t conncap;
    // Example: role P2PS_SETUP_CLIENT with the peer offering owner or new gives client when no
    // persistent group runs here; with role P2PS_SETUP_GROUP_OWNER the role stands.
    if (role > P2PS_SETUP_NEW) {
        // The advertisement names the role this device takes.
        switch (incoming) {
        case P2PS_SETUP_NONE:
        case P2PS_SETUP_NEW:
            conncap = role;
            break;
        case P2PS_SETUP_CLIENT:
            if (role == P2PS_SETUP_CLIENT) return P2PS_SETUP_NONE;
            conncap = P2PS_SETUP_GROUP_OWNER;
            break;
        case P2PS_SETUP_GROUP_OWNER:
            if (role == P2PS_SETUP_GROUP_OWNER || cli != nullptr) return P2PS_SETUP_NONE;
            conncap = P2PS_SETUP_CLIENT;
            break;
        case P2PS_SETUP_GROUP_OWNER | P2PS_SETUP_NEW:
        case P2PS_SETUP_GROUP_OWNER | P2PS_SETUP_CLIENT:
            conncap = (role & P2PS_SETUP_CLIENT) && go == nullptr && cli == nullptr
                          ? static_cast<uint8_t>(P2PS_SETUP_CLIENT)
                          : role;
            break;
        default:
            return P2PS_SETUP_NONE;
        }
    } else {
        // Example: the peer offers nothing, no client group runs and a running owner has clients,
        // so owner or client is offered; had the peer offered P2PS_SETUP_NEW, client would be
        // offered, and without such an owner a new group is offered.
        switch (incoming) {
        case P2PS_SETUP_NONE:
        case P2PS_SETUP_NEW:
            if (cli == nullptr) {
                if (go_has_client(go))
                    conncap = incoming == P2PS_SETUP_NEW ? P2PS_SETUP_CLIENT
                                                         : P2PS_SETUP_GROUP_OWNER | P2PS_SETUP_CLIENT;
                else
                    conncap = P2PS_SETUP_NEW;
                break;
            }
            // Already a client of a persistent group, this device offers only the owner role.
            conncap = P2PS_SETUP_GROUP_OWNER;
            break;
        case P2PS_SETUP_GROUP_OWNER | P2PS_SETUP_NEW:
        case P2PS_SETUP_GROUP_OWNER | P2PS_SETUP_CLIENT:
            conncap = cli != nullptr ? static_cast<uint8_t>(P2PS_SETUP_GROUP_OWNER) : random_client_or_go();
            break;
        case P2PS_SETUP_CLIENT:
            conncap = P2PS_SETUP_GROUP_OWNER;
            break;
        case P2PS_SETUP_GROUP_OWNER:
            if (cli != nullptr) return P2PS_SETUP_NONE;
            conncap = P2PS_SETUP_CLIENT;
            break;
        default:
            return P2PS_SETUP_NONE;
        }
    }
    return result_check(iface, incoming, conncap, go, stored);
}

// The module's arguments are not used. Only a start that hook_pd_completed left pending is acted
// on.
int hook_group_start(void *ctx, const uint8_t *, size_t, const uint8_t *, int) {
    wpa_iface *iface = owner(ctx);
    wpa_global *global = iface->global;
    if (!global->p2ps_group_pending) return 0;
    const int freq = global->p2ps_group_pending_freq;
    // The pending mark is cleared before anything else, so a later call starts nothing again.
    global->p2ps_group_pending = 0;
    global->p2ps_group_pending_freq = 0;
    // A persistent owner already running makes a new start unneeded, and 0 is returned.
    if (running_persistent_go(global) != nullptr) return 0;
    // 1 only for a group that did start: on 1 the module leaves its other operations to
    // the group's formation, so a start that failed would leave the find stalled.
    return start_persistent_go(iface, freq) == 0 ? 1 : 0;
}

// After a provisioning: a persistent owner without any client in the process is given up,
// and, when asked, a stored owner entry without clients other than `keep`.
void cleanup(wpa_iface *iface, const wpa_network *keep, bool stored_too) {
    wpa_global *global = iface->global;
    if (stored_too) {
        wpa_network *stored = stored_go_entry(iface);
        // The entry is kept when it is keep or when its client list is not empty.
        if (stored != nullptr && stored != keep && stored->p2p_client_list.count == 0)
            supplicant_remove_network(p2pdev_of(iface), stored->id);
    }
    wpa_iface *go = running_persistent_go(global);
    // The running owner is deleted only when no group owner in the process has a client.
    if (go != nullptr && !any_go_has_client(global)) supp_p2p_group_delete(go, P2P_GROUP_REMOVAL_REQUESTED);
}

void hook_pd_completed(void *ctx, int status, const uint8_t *dev, const uint8_t *adv_mac,
                       const uint8_t *ses_mac, const uint8_t *grp_mac, uint32_t adv_id, uint32_t ses_id,
                       uint8_t conncap, int passwd_id, const uint8_t *persist_ssid, size_t persist_ssid_size,
                       int response_done, int prov_start, const char *session_info, const uint8_t *feat_cap,
                       size_t feat_cap_len, unsigned int freq, const uint8_t *group_ssid,
                       size_t group_ssid_len) {
    // Without the peer's address no event is sent.
    if (dev == nullptr) return;
    wpa_iface *iface = owner(ctx);
    wpa_iface *p2pdev = p2pdev_of(iface);
    wpa_global *global = iface->global;
    adv_mac = or_zero(adv_mac);
    ses_mac = or_zero(ses_mac);
    // This stays empty without feature capability bytes, so the final %s of each event adds
    // nothing.
    char feat[121] = "";
    if (feat_cap != nullptr && feat_cap_len > 0) {
        const int n = snprintf(feat, sizeof(feat), " feature_cap=");
        wpa_snprintf_hex(feat + n, sizeof(feat) - static_cast<size_t>(n), feat_cap, feat_cap_len);
    }

    // A started provisioning only reports the start event, with the session info when there is
    // one; no group state changes.
    if (prov_start) {
        if (session_info != nullptr)
            wpa_msg_iface(
                iface, MSG_INFO,
                "P2PS-PROV-START %02x:%02x:%02x:%02x:%02x:%02x adv_id=%x conncap=%x "
                "adv_mac=%02x:%02x:%02x:%02x:%02x:%02x session=%x mac=%02x:%02x:%02x:%02x:%02x:%02x "
                "dev_passwd_id=%d info='%s'%s",
                MAC_ARGS(dev), adv_id, conncap, MAC_ARGS(adv_mac), ses_id, MAC_ARGS(ses_mac), passwd_id,
                session_info, feat);
        else
            wpa_msg_iface(
                iface, MSG_INFO,
                "P2PS-PROV-START %02x:%02x:%02x:%02x:%02x:%02x adv_id=%x conncap=%x "
                "adv_mac=%02x:%02x:%02x:%02x:%02x:%02x session=%x mac=%02x:%02x:%02x:%02x:%02x:%02x "
                "dev_passwd_id=%d%s",
                MAC_ARGS(dev), adv_id, conncap, MAC_ARGS(adv_mac), ses_id, MAC_ARGS(ses_mac), passwd_id,
                feat);
        return;
    }

    // The done event for a failure, which carries no conncap.
    auto failure = [&](int st) {
        wpa_msg_iface(iface, MSG_INFO,
                      "P2PS-PROV-DONE %02x:%02x:%02x:%02x:%02x:%02x status=%d adv_id=%x "
                      "adv_mac=%02x:%02x:%02x:%02x:%02x:%02x session=%x mac=%02x:%02x:%02x:%02x:%02x:%02x%s",
                      MAC_ARGS(dev), st, adv_id, MAC_ARGS(adv_mac), ses_id, MAC_ARGS(ses_mac), feat);
    };
    // Every status other than 0 and 12 is reported as a failure, after a persistent owner without
    // clients is given up.
    if (status != 0 && status != 12) {
        cleanup(iface, nullptr, false);
        failure(status);
        return;
    }

    wpa_network *entry = nullptr;
    if (persist_ssid != nullptr && persist_ssid_size > 0) {
        // Only a group the peer owns or is listed in: a stored group of ours that never had
        // the peer is not re-invoked for it.
        entry = supp_p2p_find_persistent_network(p2pdev, dev, persist_ssid, persist_ssid_size);
        if (entry != nullptr && entry->mode != SUPP_MODE_P2P_GO &&
            (grp_mac == nullptr || is_zero_ether_addr(grp_mac)))
            return;
    }
    // Other stored groups with the peer are stale now.
    if (p2p_module *p2p = module(iface)) {
        const p2p_hooks &h = p2p_get_config(p2p)->hooks;
        if (h.remove_stale_group != nullptr)
            h.remove_stale_group(p2p_get_config(p2p)->cb_ctx, dev, entry != nullptr ? entry->bssid : nullptr,
                                 entry != nullptr ? entry->ssid.data : nullptr,
                                 entry != nullptr ? entry->ssid.len : 0);
    }
    // The found group is invoked again: cleanup spares it, and the event gives its network id as
    // persist.
    if (entry != nullptr) {
        cleanup(iface, entry, true);
        wpa_msg_iface(iface, MSG_INFO,
                      "P2PS-PROV-DONE %02x:%02x:%02x:%02x:%02x:%02x status=%d adv_id=%x "
                      "adv_mac=%02x:%02x:%02x:%02x:%02x:%02x session=%x mac=%02x:%02x:%02x:%02x:%02x:%02x "
                      "persist=%d%s",
                      MAC_ARGS(dev), status, adv_id, MAC_ARGS(adv_mac), ses_id, MAC_ARGS(ses_mac), entry->id,
                      feat);
        return;
    }

    if (conncap == P2PS_SETUP_GROUP_OWNER) {
        wpa_iface *go = running_persistent_go(global);
        const char *go_ifname;
        // No owner runs yet: the start is marked pending with its frequency, for hook_group_start
        // to pick up.
        if (go == nullptr) {
            global->p2ps_group_pending = 1;
            global->p2ps_group_pending_freq = static_cast<int>(freq);
            // The group will run on the group interface made for it, else here.
            go_ifname = separate_group_ifaces(iface) ? iface->pending_group_ifname : iface->ifname;
            if (go_ifname[0] == '\0') {
                failure(StatusUnknownGroup);
                return;
            }
            // supp_p2p_p2ps_go_configured later adds the default PIN for this join address, once
            // the new owner is configured.
            if (passwd_id == DevPwP2psDefault) {
                memcpy(p2pdev->p2ps_join_addr, or_zero(grp_mac), 6);
                p2pdev->p2ps_method_config_any = 1;
            }
            // The global pending mark is cleared here, so hook_group_start will not start the
            // group a second time.
            if (response_done) {
                // No answer of ours is left to go out: the group starts now.
                global->p2ps_group_pending = 0;
                global->p2ps_group_pending_freq = 0;
                start_persistent_go(iface, static_cast<int>(freq));
            }
        } else {
            // An owner that is already running gets the default PIN at once.
            go_ifname = go->ifname;
            if (passwd_id == DevPwP2psDefault) {
                memcpy(p2pdev->p2ps_join_addr, or_zero(grp_mac), 6);
                add_default_pin(go, p2pdev->p2ps_join_addr);
            }
        }
        // The event names the owner's interface as go.
        wpa_msg_iface(iface, MSG_INFO,
                      "P2PS-PROV-DONE %02x:%02x:%02x:%02x:%02x:%02x status=%d conncap=%x adv_id=%x "
                      "adv_mac=%02x:%02x:%02x:%02x:%02x:%02x session=%x mac=%02x:%02x:%02x:%02x:%02x:%02x "
                      "dev_passwd_id=%d go=%s%s",
                      MAC_ARGS(dev), status, P2PS_SETUP_GROUP_OWNER, adv_id, MAC_ARGS(adv_mac), ses_id,
                      MAC_ARGS(ses_mac), passwd_id, go_ifname, feat);
        return;
    }

    // Any result other than owner gives up a persistent owner that has no clients.
    cleanup(iface, nullptr, false);
    if (conncap == P2PS_SETUP_CLIENT) {
        // Room for 32 SSID bytes as hex plus the terminator; a longer SSID is cut to 32 bytes.
        // Example: a 9-byte SSID gives 18 hex characters.
        char ssid_hex[2 * 32 + 1] = "";
        if (group_ssid != nullptr && group_ssid_len > 0)
            wpa_snprintf_hex(ssid_hex, sizeof(ssid_hex), group_ssid,
                             group_ssid_len > 32 ? 32 : group_ssid_len);
        const uint8_t *join = or_zero(grp_mac);
        // group_ssid is added only when there is an SSID to show.
        wpa_msg_iface(iface, MSG_INFO,
                      "P2PS-PROV-DONE %02x:%02x:%02x:%02x:%02x:%02x status=%d conncap=%x adv_id=%x "
                      "adv_mac=%02x:%02x:%02x:%02x:%02x:%02x session=%x mac=%02x:%02x:%02x:%02x:%02x:%02x "
                      "dev_passwd_id=%d join=%02x:%02x:%02x:%02x:%02x:%02x%s%s%s",
                      MAC_ARGS(dev), status, P2PS_SETUP_CLIENT, adv_id, MAC_ARGS(adv_mac), ses_id,
                      MAC_ARGS(ses_mac), passwd_id, MAC_ARGS(join), feat, ssid_hex[0] ? " group_ssid=" : "",
                      ssid_hex);
        return;
    }
    // Any other conncap is reported with its value and no group fields.
    wpa_msg_iface(iface, MSG_INFO,
                  "P2PS-PROV-DONE %02x:%02x:%02x:%02x:%02x:%02x status=%d conncap=%x adv_id=%x "
                  "adv_mac=%02x:%02x:%02x:%02x:%02x:%02x session=%x mac=%02x:%02x:%02x:%02x:%02x:%02x "
                  "dev_passwd_id=%d%s",
                  MAC_ARGS(dev), status, conncap, adv_id, MAC_ARGS(adv_mac), ses_id, MAC_ARGS(ses_mac),
                  passwd_id, feat);
}

// "<peer address> <P2PS parameters>": the record of the provisioning, or null.
p2ps_provision *provision_args(const char *args, uint8_t *addr) {
    // The address must be exactly 17 characters followed by one blank, as in "aa:bb:cc:dd:ee:ff
    // adv_id=1 ..."; the rest goes to the parameter parser.
    if (strlen(args) < 18 || args[17] != ' ') return nullptr;
    char text[18];
    memcpy(text, args, 17);
    text[17] = '\0';
    if (hwaddr_parse(text, addr) != 0) return nullptr;
    return supp_p2ps_parse_provision(args + 18);
}

} // namespace

// Sets only the three P2PS hooks; the config's other hooks are left as they are.
void supp_p2p_p2ps_set_hooks(p2p_module_config *cfg) {
    cfg->hooks.p2ps_pd_completed = hook_pd_completed;
    cfg->hooks.p2ps_group_start = hook_group_start;
    cfg->hooks.p2ps_group_capability = hook_group_capability;
}

p2ps_provision *supp_p2ps_parse_provision(const char *text) {
    if (text == nullptr) return nullptr;
    const size_t total = strlen(text);
    // A copy of the text, because split_words writes into the text it splits.
    char *head = static_cast<char *>(malloc(total + 1));
    if (head == nullptr) return nullptr;
    memcpy(head, text, total + 1);
    // "info=" takes the rest of the text: its words are not parameters.
    char *info = nullptr;
    if (char *w = find_word(head, "info=")) {
        // The unescaped info may be at most P2PS_MAX_SESSION_INFO long; an info text that fails to
        // unescape fails the whole parse.
        info = unescape(w + 5, P2PS_MAX_SESSION_INFO);
        *w = '\0';
        if (info == nullptr) {
            free(head);
            return nullptr;
        }
    }

    uint32_t adv_id = 0, session = 0, status = 0, method = 0, tst_cap = 0, role = 0;
    // The transport list defaults to UDP alone, as for advertisements.
    uint8_t adv_mac[6], session_mac[6], cpt[P2PS_MAX_CPT + 1] = {P2PS_FEATURE_CAPAB_UDP_TRANSPORT};
    bool have_adv_id = false, have_session = false, have_adv_mac = false, have_session_mac = false;
    bool have_status = false, have_tst = false, ok = true;
    char *words[64];
    // More than 63 words fail the parse.
    const size_t n = split_words(head, words, 63);
    if (n > 63) ok = false;
    for (size_t i = 0; ok && i < n; i++) {
        const char *w = words[i];
        const char *eq = strchr(w, '=');
        // Words without '=' are skipped, and so are unknown names.
        if (eq == nullptr) continue;
        const char *v = eq + 1;
        const size_t name_len = static_cast<size_t>(eq - w);
        auto is = [&](const char *name) {
            return strlen(name) == name_len && strncmp(w, name, name_len) == 0;
        };
        // A repeated name keeps its last value, but any bad value fails the whole parse.
        if (is("adv_id"))
            ok = have_adv_id = parse_hex(v, 8, &adv_id);
        else if (is("session"))
            ok = have_session = parse_hex(v, 8, &session);
        else if (is("adv_mac"))
            ok = have_adv_mac = parse_addr(v, adv_mac);
        else if (is("session_mac"))
            ok = have_session_mac = parse_addr(v, session_mac);
        else if (is("status"))
            ok = have_status = parse_dec(v, 255, &status);
        else if (is("method"))
            ok = parse_hex(v, 4, &method);
        else if (is("cpt"))
            ok = parse_cpt(v, cpt);
        else if (is("tstCap"))
            ok = have_tst = parse_hex(v, 2, &tst_cap);
        else if (is("role")) {
            uint32_t r = 0;
            // A role that is not client or owner becomes 0 without failing the parse.
            role = parse_hex(v, 2, &r) && (r == P2PS_SETUP_CLIENT || r == P2PS_SETUP_GROUP_OWNER) ? r : 0;
        }
    }
    free(head);
    // Four fields are required: adv_id, session, adv_mac and session_mac. All other parameters are
    // optional.
    if (!ok || !have_adv_id || !have_session || !have_adv_mac || !have_session_mac) {
        free(info);
        return nullptr;
    }
    const size_t info_len = info != nullptr ? strlen(info) : 0;
    // The info text is stored right after the record; the zeroed allocation terminates it. The
    // caller frees the record with free().
    auto *prov = static_cast<p2ps_provision *>(calloc(1, sizeof(p2ps_provision) + info_len + 1));
    if (prov == nullptr) {
        free(info);
        return nullptr;
    }
    if (info_len > 0) memcpy(prov->info, info, info_len);
    free(info);
    // -1 marks an absent status, which ctrl_p2p_asp_provision_resp refuses.
    prov->status = have_status ? static_cast<int>(status) : -1;
    prov->adv_id = adv_id;
    prov->session_id = session;
    prov->method = static_cast<uint16_t>(method);
    memcpy(prov->adv_mac, adv_mac, 6);
    memcpy(prov->session_mac, session_mac, 6);
    // tstCap, when given, takes the place of role.
    prov->role = static_cast<uint8_t>(have_tst ? tst_cap : role);
    // Example: "cpt=MAC:UDP" gives the priorities MAC then UDP, and a mask with both bits set.
    for (size_t i = 0; i < P2PS_MAX_CPT && cpt[i] != 0; i++) {
        prov->cpt_priority[i] = cpt[i];
        prov->cpt_mask |= cpt[i];
    }
    return prov;
}

int supp_p2p_asp_service(wpa_iface *iface, char *args, int replace) {
    p2p_module *p2p = module(iface);
    if (p2p == nullptr || args == nullptr) return -1;
    asp_fields f;
    if (!parse_asp_fields(args, &f)) return -1;
    // An add names a new advertisement, a replacement a known one.
    const bool known = p2p_asp_find(p2p, f.adv_id) != nullptr;
    int res = -1;
    // Adding an adv_id that already exists, or replacing one that does not, returns -1 without a
    // change.
    if (known == (replace != 0))
        res = p2p_asp_add(p2p, static_cast<int>(f.auto_accept), f.adv_id, f.name,
                          static_cast<uint8_t>(f.state), static_cast<uint16_t>(f.methods), f.info, f.cpt);
    // The parsed info text is freed on every path once parsing has succeeded.
    free(f.info);
    return res;
}

int supp_p2p_asp_service_del(wpa_iface *iface, const char *args) {
    p2p_module *p2p = module(iface);
    if (p2p == nullptr || args == nullptr) return -1;
    // "all" removes every advertisement; anything else must be a hex adv_id of up to eight digits.
    if (strcmp(args, "all") == 0) {
        p2p_asp_flush(p2p);
        return 0;
    }
    uint32_t adv_id = 0;
    if (!parse_hex(args, 8, &adv_id)) return -1;
    return p2p_asp_delete(p2p, adv_id);
}

void supp_p2p_p2ps_go_configured(wpa_iface *iface) {
    wpa_iface *p2pdev = p2pdev_of(iface);
    // The PIN is added at most once per provisioning, because the flag is cleared before the PIN
    // is added.
    if (!p2pdev->p2ps_method_config_any) return;
    p2pdev->p2ps_method_config_any = 0;
    add_default_pin(iface, p2pdev->p2ps_join_addr);
}

int ctrl_p2p_asp_provision(wpa_iface *iface, char *args, char *, size_t) {
    uint8_t addr[6];
    p2ps_provision *prov = provision_args(args, addr);
    if (prov == nullptr) return -1;
    // This device is the seeker of this provisioning.
    prov->pd_seeker = 1;
    return supp_p2p_request_provision_discovery(iface, addr, "", 3, prov) < 0 ? -1 : CTRL_REPLY_OK;
}

int ctrl_p2p_asp_provision_resp(wpa_iface *iface, char *args, char *, size_t) {
    uint8_t addr[6];
    p2ps_provision *prov = provision_args(args, addr);
    if (prov == nullptr) return -1;
    // The advertiser's answer to a deferred provisioning carries the user's decision.
    if (prov->status < 0) {
        free(prov);
        return -1;
    }
    return supp_p2p_request_provision_discovery(iface, addr, "", 3, prov) < 0 ? -1 : CTRL_REPLY_OK;
}
