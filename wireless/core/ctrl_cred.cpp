// LIST_CREDS, ADD_CRED, SET_CRED, GET_CRED and REMOVE_CRED: the credential list of the
// interface's configuration, with the events "CRED-ADDED", "CRED-MODIFIED" and
// "CRED-REMOVED".
#include "wireless/core/ctrl_cred.h"

#include "wireless/core/config.h"
#include "wireless/core/connect.h"
#include "wireless/core/cred.h"
#include "wireless/core/ctrl_scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Replies longer than this are refused rather than cut.
constexpr size_t kGetMax = 4096;

// Copies the text into the reply only when it fits with at least one byte to spare and returns its
// length. Otherwise it returns -1, so the handler answers "FAIL\n" rather than a partial reply.
int reply_text(char *reply, size_t size, const std::string &text) {
    if (text.size() >= size) return -1;
    memcpy(reply, text.data(), text.size());
    return static_cast<int>(text.size());
}

// A whole decimal id, nothing after it.
bool parse_id(const char *text, int *id) {
    // strtol reads an empty string as 0 and leaves end at text, where *end is already '\0', so the
    // empty string has to be refused first.
    if (*text == '\0') return false;
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    // Out-of-range input (ERANGE), trailing characters such as "12a" and values outside int all
    // fail. A leading sign is accepted, so "-3" parses.
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    *id = static_cast<int>(v);
    return true;
}

// Unlinks the credential, removes the network blocks made from it and frees it.
void remove_cred(wpa_iface *iface, wpa_cred *cred) {
    // Walks the address of each next pointer, so the head and inner nodes are unlinked the same
    // way. A credential not found in the list is neither unlinked nor freed.
    wpa_cred **link = &iface->conf->cred;
    while (*link != nullptr && *link != cred)
        link = &(*link)->next;
    if (*link == nullptr) return;
    *link = cred->next;
    wpa_msg_iface(iface, MSG_INFO, "CRED-REMOVED %d", cred->id);
    // next is saved first because removing s takes it out of the list being walked. Only networks
    // whose parent_cred is this credential are removed.
    for (wpa_network *s = iface->conf->ssid, *next; s != nullptr; s = next) {
        next = s->next;
        if (s->parent_cred == cred) supplicant_remove_network(iface, s->id);
    }
    wpa_cred_free(cred);
}

// Exact, case-sensitive match against every domain entry of the credential.
bool has_domain(const wpa_cred *cred, const char *domain) {
    for (const std::string &d : cred->domain)
        if (d == domain) return true;
    return false;
}

} // namespace

int ctrl_list_creds(wpa_iface *iface, char *, char *reply, size_t size) {
    // The header is 43 bytes. Each line after it holds the id, realm, username, only the first
    // domain (empty when there is none) and imsi, separated by tabs.
    std::string out = "cred id / realm / username / domain / imsi\n";
    for (const wpa_cred *c = iface->conf->cred; c != nullptr; c = c->next) {
        char line[64];
        snprintf(line, sizeof(line), "%d\t", c->id);
        std::string entry = line;
        entry += c->realm.value + "\t" + c->username.value + "\t" + (c->domain.empty() ? "" : c->domain[0]) +
                 "\t" + c->imsi.value + "\n";
        // What does not fit whole is left out.
        if (out.size() + entry.size() >= size) break;
        out += entry;
    }
    // The loop stops at the first entry that does not fit, so later entries are dropped even if
    // they are shorter. The kept text is always under size, so only a size of 43 or less, too
    // small for the header alone, yields -1.
    return reply_text(reply, size, out);
}

int ctrl_add_cred(wpa_iface *iface, char *, char *reply, size_t size) {
    wpa_cred *cred = wpa_config_add_cred(iface->conf);
    if (cred == nullptr) return -1;
    // The event carries the new id and goes out before the id is written as the reply.
    wpa_msg_iface(iface, MSG_INFO, "CRED-ADDED %d", cred->id);
    return reply_text(reply, size, std::to_string(cred->id) + "\n");
}

// "<id> <field> <value>", the value being the rest of the line.
int ctrl_set_cred(wpa_iface *iface, char *args, char *, size_t) {
    // args is split in place: the first blank ends the id and the second ends the field name. The
    // value keeps any further blanks, so "3 realm a b" sets realm to "a b", while fewer than two
    // blanks fails.
    char *name = strchr(args, ' ');
    if (name == nullptr) return -1;
    *name++ = '\0';
    char *value = strchr(name, ' ');
    if (value == nullptr) return -1;
    *value++ = '\0';
    int id;
    if (!parse_id(args, &id)) return -1;
    wpa_cred *cred = wpa_config_get_cred(iface->conf, id);
    if (cred == nullptr || wpa_config_set_cred(cred, name, value) < 0) return -1;
    // The event is sent only after the field was accepted, and it names the field.
    wpa_msg_iface(iface, MSG_INFO, "CRED-MODIFIED %d %s", id, name);
    return CTRL_REPLY_OK;
}

// "<id> <field>": the field's text without newline.
int ctrl_get_cred(wpa_iface *iface, char *args, char *reply, size_t size) {
    // Everything after the first blank, blanks included, is taken as the field name.
    char *name = strchr(args, ' ');
    if (name == nullptr) return -1;
    *name++ = '\0';
    int id;
    if (!parse_id(args, &id)) return -1;
    const wpa_cred *cred = wpa_config_get_cred(iface->conf, id);
    std::string text;
    // Texts of kGetMax bytes or more fail even when the reply buffer could hold them.
    if (cred == nullptr || !wpa_config_get_cred(cred, name, text) || text.size() >= kGetMax) return -1;
    return reply_text(reply, size, text);
}

// "all", "sp_fqdn=<domain>", "provisioning_sp=<name>" or an id.
int ctrl_remove_cred(wpa_iface *iface, char *args, char *, size_t) {
    const bool all = strcmp(args, "all") == 0;
    // The text after the prefix is used as given, with no trimming.
    const char *fqdn = strncmp(args, "sp_fqdn=", 8) == 0 ? args + 8 : nullptr;
    const char *sp = strncmp(args, "provisioning_sp=", 16) == 0 ? args + 16 : nullptr;
    if (all || fqdn != nullptr || sp != nullptr) {
        // next is saved because remove_cred frees c. A selector that matches no credential still
        // answers OK.
        for (wpa_cred *c = iface->conf->cred, *next; c != nullptr; c = next) {
            next = c->next;
            if (all || (fqdn != nullptr && has_domain(c, fqdn)) ||
                (sp != nullptr && c->provisioning_sp.set && c->provisioning_sp.value == sp))
                remove_cred(iface, c);
        }
        return CTRL_REPLY_OK;
    }
    int id;
    // Any other argument must be an id. An unparsable or unknown id fails.
    if (!parse_id(args, &id)) return -1;
    wpa_cred *cred = wpa_config_get_cred(iface->conf, id);
    if (cred == nullptr) return -1;
    remove_cred(iface, cred);
    return CTRL_REPLY_OK;
}
