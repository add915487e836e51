// The commands of the global control socket: routing a command to one interface
// ("IFNAME="), handing the P2P words to the interface that runs P2P device management,
// adding and removing interfaces, and the supplicant-wide words (PING, INTERFACES,
// TERMINATE, SUSPEND, RESUME, SET, DUP_NETWORK, STATUS, RELOG).
#include "wireless/core/config.h"
#include "wireless/core/ctrl_iface.h"
#include "wireless/core/driver.h"
#include "wireless/core/os.h"
#include "wireless/core/scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/p2p/p2p.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The fixed size of every buffer text_reply allocates, and the limit put_line keeps built replies
// within.
constexpr size_t ReplySize = 2048;

// The P2P words: exact commands, then prefixes (with their blank).
const char *const p2p_exact[] = {"LIST_NETWORKS",      "P2P_FIND",          "P2P_STOP_FIND",
                                 "P2P_LISTEN",         "P2P_GROUP_ADD",     "P2P_GET_PASSPHRASE",
                                 "P2P_SERVICE_UPDATE", "P2P_SERVICE_FLUSH", "P2P_FLUSH",
                                 "P2P_CANCEL",         "P2P_PRESENCE_REQ",  "P2P_EXT_LISTEN"};
const char *const p2p_prefix[] = {"GET_NETWORK ",
                                  "REMOVE_NETWORK ",
                                  "P2P_FIND ",
                                  "P2P_CONNECT ",
                                  "P2P_LISTEN ",
                                  "P2P_GROUP_REMOVE ",
                                  "P2P_GROUP_ADD ",
                                  "P2P_GROUP_MEMBER ",
                                  "P2P_PROV_DISC ",
                                  "P2P_SERV_DISC_REQ ",
                                  "P2P_SERV_DISC_CANCEL_REQ ",
                                  "P2P_SERV_DISC_RESP ",
                                  "P2P_SERV_DISC_EXTERNAL ",
                                  "P2P_SERVICE_ADD ",
                                  "P2P_SERVICE_DEL ",
                                  "P2P_SERVICE_REP ",
                                  "P2P_REJECT ",
                                  "P2P_INVITE ",
                                  "P2P_PEER ",
                                  "P2P_SET ",
                                  "P2P_UNAUTHORIZE ",
                                  "P2P_PRESENCE_REQ ",
                                  "P2P_EXT_LISTEN ",
                                  "P2P_REMOVE_CLIENT ",
                                  "WPS_NFC_TOKEN ",
                                  "WPS_NFC_TAG_READ ",
                                  "NFC_GET_HANDOVER_SEL ",
                                  "NFC_GET_HANDOVER_REQ ",
                                  "NFC_REPORT_HANDOVER ",
                                  "P2P_ASP_PROVISION ",
                                  "P2P_ASP_PROVISION_RESP "};

// Exact entries must match the whole command, and prefix entries include their trailing blank. So
// "P2P_FIND" and "P2P_FIND 5" match but "P2P_FINDX" does not. The network and NFC words listed
// also count as P2P words.
bool is_p2p_word(const char *cmd) {
    for (const char *w : p2p_exact)
        if (strcmp(cmd, w) == 0) return true;
    for (const char *w : p2p_prefix)
        if (strncmp(cmd, w, strlen(w)) == 0) return true;
    return false;
}

// The interface that runs P2P device management, when P2P is set up.
wpa_iface *p2p_iface(wpa_global *global) {
    // Null whenever global->p2p is unset, even if p2p_init_iface is set.
    return global->p2p ? global->p2p_init_iface : nullptr;
}

// Returns the first interface whose name matches exactly, or null.
wpa_iface *find_iface(wpa_global *global, const char *name) {
    for (wpa_iface *w = global->ifaces; w; w = w->next)
        if (strcmp(w->ifname, name) == 0) return w;
    return nullptr;
}

// Always allocates ReplySize bytes and copies at most that many, so longer text is cut. The length
// goes back through resp_len. On allocation failure it returns null with a length of 1.
char *text_reply(const std::string &text, size_t *resp_len) {
    size_t n = text.size() < ReplySize ? text.size() : ReplySize;
    char *reply = static_cast<char *>(malloc(ReplySize));
    if (reply == nullptr) {
        *resp_len = 1;
        return nullptr;
    }
    memcpy(reply, text.data(), n);
    *resp_len = n;
    return reply;
}

// Appends a line when it fits in the reply; false once one does not.
bool put_line(std::string &out, const std::string &line) {
    // A line that would take the text past ReplySize is refused whole, so the built text never
    // exceeds what text_reply copies.
    if (out.size() + line.size() > ReplySize) return false;
    out += line;
    return true;
}

// Splits on every tab and keeps empty fields. "a\t\tb" gives three fields with an empty middle
// one, and an empty string gives one empty field.
std::vector<std::string> split_tabs(const char *args) {
    std::vector<std::string> fields;
    std::string cur;
    for (const char *p = args; *p; p++) {
        if (*p == '\t') {
            fields.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    fields.push_back(cur);
    return fields;
}

// A missing field and an empty field both give null, so an empty tab-separated field leaves that
// parameter unset.
const char *field(const std::vector<std::string> &f, size_t i) {
    return i < f.size() && !f[i].empty() ? f[i].c_str() : nullptr;
}

int interface_add(wpa_global *global, const char *args) {
    // Fields in order: name, configuration file, driver, control interface, driver parameter,
    // bridge, then an optional "create" followed by "sta" or "ap".
    std::vector<std::string> f = split_tabs(args);
    const char *ifname = field(f, 0);
    if (ifname == nullptr) return -1;
    bool create = false;
    wpa_driver_if_type type = WPA_IF_STATION;
    // A seventh field other than "create" fails. An absent or empty eighth field means a station
    // interface.
    if (const char *word = field(f, 6)) {
        if (strcmp(word, "create") != 0) return -1;
        create = true;
        const char *kind = field(f, 7);
        if (kind == nullptr || strcmp(kind, "sta") == 0)
            type = WPA_IF_STATION;
        else if (strcmp(kind, "ap") == 0)
            type = WPA_IF_AP_BSS;
        else
            return -1;
    }
    // A name already run fails before anything is made: a virtual interface "created"
    // under that name and removed again would take the running interface with it.
    if (find_iface(global, ifname)) return -1;
    // The first running interface's driver makes the virtual interface, so "create" fails when no
    // interface runs or its driver has no if_add.
    wpa_iface *creator = global->ifaces;
    if (create) {
        if (creator == nullptr || creator->driver == nullptr || creator->driver->if_add == nullptr) return -1;
        uint8_t addr[6] = {};
        if (creator->driver->if_add(creator->drv_priv, type, ifname, nullptr, nullptr, nullptr, nullptr, addr,
                                    nullptr, 0, 0) < 0)
            return -1;
    }
    // When create is false the lambda only returns -1. Otherwise it asks the same driver to delete
    // what it just made.
    auto undo = [&]() {
        // No virtual interface made here outlives a failed INTERFACE_ADD.
        if (create && creator->driver->if_remove) creator->driver->if_remove(creator->drv_priv, type, ifname);
        return -1;
    };
    wpa_iface_params params{};
    params.ifname = ifname;
    params.confname = field(f, 1);
    params.driver = field(f, 2);
    params.ctrl_interface = field(f, 3);
    params.driver_param = field(f, 4);
    params.bridge_ifname = field(f, 5);
    wpa_iface *iface = supplicant_add_iface(global, &params, nullptr);
    if (iface == nullptr) return undo();
    // Recorded so that interface_remove later asks a driver to delete the virtual interface again.
    iface->added_vif = create;
    return 0;
}

int interface_remove(wpa_global *global, const char *name) {
    wpa_iface *iface = find_iface(global, name);
    if (iface == nullptr) return -1;
    // The flag and the name are copied before removal, because iface is not used after
    // supplicant_remove_iface.
    bool created = iface->added_vif;
    std::string ifname = iface->ifname;
    if (supplicant_remove_iface(global, iface, 0) < 0) return -1;
    if (!created) return 0;
    // The driver deletes it through an interface still run; with none left there is
    // nothing to ask, and the virtual interface stays.
    wpa_iface *other = global->ifaces;
    if (other == nullptr || other->driver == nullptr || other->driver->if_remove == nullptr) return 0;
    // Deletion is requested by the saved name with the station type, whatever type the interface
    // was created with.
    return other->driver->if_remove(other->drv_priv, WPA_IF_STATION, ifname.c_str()) < 0 ? -1 : 0;
}

int dup_network(wpa_global *global, char *args) {
    char *words[5];
    char *save = nullptr;
    // Five blank-separated words are required: source interface, destination interface, source id,
    // destination id and field name. Words after the fifth are ignored.
    char *p = strtok_r(args, " ", &save);
    for (int i = 0; i < 5; i++) {
        if (p == nullptr) return -1;
        words[i] = p;
        p = strtok_r(nullptr, " ", &save);
    }
    wpa_iface *src = find_iface(global, words[0]);
    wpa_iface *dst = find_iface(global, words[1]);
    if (src == nullptr || dst == nullptr) return -1;
    char *end;
    long sid = strtol(words[2], &end, 10);
    // Ids must be whole non-negative decimals that fit in int, so "5x" or "-1" fail.
    if (*end || sid < 0 || sid > 0x7fffffff) return -1;
    long did = strtol(words[3], &end, 10);
    if (*end || did < 0 || did > 0x7fffffff) return -1;
    wpa_network *from = wpa_config_get_network(src->conf, static_cast<int>(sid));
    wpa_network *to = wpa_config_get_network(dst->conf, static_cast<int>(did));
    if (from == nullptr || to == nullptr) return -1;
    // The source network's raw field text is written into the destination network through the
    // update path, and that result becomes the command's result.
    char *value = wpa_config_get_network_field_raw(from, words[4]);
    if (value == nullptr) return -1;
    int ret = wpa_ctrl_update_network(dst, to, words[4], value);
    // The copy is zeroed before free, so the raw field text does not remain in freed memory.
    explicit_bzero(value, strlen(value));
    free(value);
    return ret;
}

std::string status(wpa_global *global) {
    std::string out;
    // P2P first, when it is set up: switched off, or its device address and state.
    if (global->p2p != nullptr) {
        const wpa_iface *p2pdev = global->p2p_init_iface;
        char line[160];
        const uint8_t *a = global->p2p_dev_addr;
        // With P2P switched off in the configuration only the state is shown. Otherwise the device
        // address and the P2P module's current state are shown.
        if (p2pdev != nullptr && p2pdev->conf != nullptr && p2pdev->conf->p2p_disabled)
            snprintf(line, sizeof(line), "p2p_state=DISABLED\n");
        else
            snprintf(line, sizeof(line), "p2p_device_address=%02x:%02x:%02x:%02x:%02x:%02x\np2p_state=%s\n",
                     a[0], a[1], a[2], a[3], a[4], a[5],
                     p2p_current_state_text(static_cast<const p2p_module *>(global->p2p)));
        // If even the P2P part does not fit, nothing else is added.
        if (!put_line(out, line)) return out;
    }
    // Adds one ifname/address pair per interface until the reply is full, so the text is cut only
    // between interfaces.
    for (wpa_iface *w = global->ifaces; w; w = w->next) {
        char line[160];
        snprintf(line, sizeof(line), "ifname=%s\naddress=%02x:%02x:%02x:%02x:%02x:%02x\n", w->ifname,
                 w->own_addr[0], w->own_addr[1], w->own_addr[2], w->own_addr[3], w->own_addr[4],
                 w->own_addr[5]);
        if (!put_line(out, line)) break;
    }
    return out;
}

std::string interfaces(wpa_global *global, const char *args) {
    // "ctrl" anywhere after INTERFACES adds ctrl_iface= with the configured path, or "N/A" when
    // none is set.
    bool ctrl = strstr(args, "ctrl") != nullptr;
    std::string out;
    for (wpa_iface *w = global->ifaces; w; w = w->next) {
        std::string line = w->ifname;
        if (ctrl) {
            line += " ctrl_iface=";
            line += w->conf && w->conf->ctrl_interface ? w->conf->ctrl_interface : "N/A";
        }
        if (!put_line(out, line + "\n")) break;
    }
    return out;
}

} // namespace

char *wpa_ctrl_iface_global_process(wpa_global *global, char *buf, size_t *resp_len) {
    // A command for one interface, answered by its own processor.
    if (strncmp(buf, "IFNAME=", 7) == 0) {
        char *blank = strchr(buf + 7, ' ');
        if (blank) {
            *blank = '\0';
            wpa_iface *iface = find_iface(global, buf + 7);
            if (iface == nullptr) return text_reply("FAIL-NO-IFNAME-MATCH\n", resp_len);
            return wpa_ctrl_iface_process(iface, blank + 1, resp_len);
        }
    }
    // P2P words are checked before the global ones and are passed unchanged to the P2P interface.
    // Without P2P they fall through, and since none are global words, they get "UNKNOWN COMMAND".
    if (wpa_iface *p2p = p2p_iface(global); p2p && is_p2p_word(buf))
        return wpa_ctrl_iface_process(p2p, buf, resp_len);

    static const std::string ok = "OK\n", fail = "FAIL\n";
    if (strcmp(buf, "PING") == 0) return text_reply("PONG\n", resp_len);
    if (strncmp(buf, "INTERFACE_ADD ", 14) == 0)
        return text_reply(interface_add(global, buf + 14) < 0 ? fail : ok, resp_len);
    if (strncmp(buf, "INTERFACE_REMOVE ", 17) == 0)
        return text_reply(interface_remove(global, buf + 17) < 0 ? fail : ok, resp_len);
    if (strcmp(buf, "INTERFACE_LIST") == 0) {
        // No back end of this build enumerates the interfaces it could offer.
        return text_reply("", resp_len);
    }
    // A prefix match, so "INTERFACES ctrl" passes " ctrl" as arguments. "INTERFACE_ADD" and
    // "INTERFACE_LIST" are handled earlier and do not start with "INTERFACES" anyway.
    if (strncmp(buf, "INTERFACES", 10) == 0) return text_reply(interfaces(global, buf + 10), resp_len);
    if (strcmp(buf, "TERMINATE") == 0) {
        supplicant_request_terminate(global);
        return text_reply(ok, resp_len);
    }
    if (strcmp(buf, "SUSPEND") == 0) {
        // The suspend time is recorded before the drivers are told. Drivers without a suspend hook
        // are skipped.
        os_get_reltime(&global->suspend_time);
        for (wpa_iface *w = global->ifaces; w; w = w->next)
            if (w->driver && w->driver->suspend) w->driver->suspend(w->drv_priv);
        return text_reply(ok, resp_len);
    }
    if (strcmp(buf, "RESUME") == 0) {
        for (wpa_iface *w = global->ifaces; w; w = w->next) {
            if (w->driver && w->driver->resume) w->driver->resume(w->drv_priv);
            // After its driver resumes, each interface left disconnected gets a scan request.
            if (w->wpa_state == WPA_DISCONNECTED) supplicant_req_scan(w, 0, 100000);
        }
        return text_reply(ok, resp_len);
    }
    if (strncmp(buf, "SET ", 4) == 0) {
        // SET is handed whole to the P2P interface's processor and fails when P2P is not set up.
        wpa_iface *p2p = p2p_iface(global);
        if (p2p == nullptr) return text_reply(fail, resp_len);
        return wpa_ctrl_iface_process(p2p, buf, resp_len);
    }
    if (strncmp(buf, "DUP_NETWORK ", 12) == 0)
        return text_reply(dup_network(global, buf + 12) < 0 ? fail : ok, resp_len);
    if (strcmp(buf, "STATUS") == 0) return text_reply(status(global), resp_len);
    // Any command starting with RELOG is answered OK, and nothing else is done.
    if (strncmp(buf, "RELOG", 5) == 0) return text_reply(ok, resp_len);
    return text_reply("UNKNOWN COMMAND\n", resp_len);
}
