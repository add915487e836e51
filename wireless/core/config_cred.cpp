// Credentials: each field has a text form for SET_CRED, GET_CRED and configuration files.
// Secrets (password, private-key password, milenage data) are wiped before their memory
// goes back, and GET_CRED shows them only as "*".
#include "wireless/core/config_cred.h"

#include "wireless/core/config.h"
#include "wireless/core/connect.h"
#include "wireless/core/ctrl_scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/eap/eap_methods.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The integer fields, in the order GET_CRED knows them.
struct IntField {
    // The field's name as SET_CRED, GET_CRED and the files spell it; matched with strcmp, so case
    // and spelling must be exact.
    const char *name;
    // Pointer to the int member, so one loop in wpa_config_set_cred and wpa_config_get_cred serves
    // all the integer fields without a case per name.
    int wpa_cred::*member;
};
// Each name here is parsed as a whole decimal in the int range; sp_priority is handled apart
// because it is unsigned and limited to 0..255.
const IntField int_fields[] = {
    {"temporary", &wpa_cred::temporary},
    {"priority", &wpa_cred::priority},
    {"pcsc", &wpa_cred::pcsc},
    {"update_identifier", &wpa_cred::update_identifier},
    {"min_dl_bandwidth_home", &wpa_cred::min_dl_bandwidth_home},
    {"min_ul_bandwidth_home", &wpa_cred::min_ul_bandwidth_home},
    {"min_dl_bandwidth_roaming", &wpa_cred::min_dl_bandwidth_roaming},
    {"min_ul_bandwidth_roaming", &wpa_cred::min_ul_bandwidth_roaming},
    {"max_bss_load", &wpa_cred::max_bss_load},
    {"ocsp", &wpa_cred::ocsp},
    {"sim_num", &wpa_cred::sim_num},
};

// The string fields; secrets are shown as "*".
struct StrField {
    const char *name;
    char *wpa_cred::*member;
    // Secret fields are wiped with str_clear_free instead of plain free, and GET_CRED returns "*"
    // for them when set.
    bool secret;
};
const StrField str_fields[] = {
    {"realm", &wpa_cred::realm, false},
    {"username", &wpa_cred::username, false},
    {"password", &wpa_cred::password, true},
    {"ca_cert", &wpa_cred::ca_cert, false},
    {"client_cert", &wpa_cred::client_cert, false},
    {"private_key", &wpa_cred::private_key, false},
    {"private_key_passwd", &wpa_cred::private_key_passwd, true},
    {"imsi", &wpa_cred::imsi, false},
    {"milenage", &wpa_cred::milenage, true},
    {"domain_suffix_match", &wpa_cred::domain_suffix_match, false},
    {"phase1", &wpa_cred::phase1, false},
    {"phase2", &wpa_cred::phase2, false},
    {"provisioning_sp", &wpa_cred::provisioning_sp, false},
};

// A whole decimal integer (the files' and SET_CRED's numbers). Text that is not one is
// refused rather than read as far as it goes: garbage would silently become 0 and a value
// past the integer range is undefined for a plain conversion.
bool parse_decimal(const char *value, long lo, long hi, long &out) {
    // An empty value would make strtol consume nothing and return 0 with *end at the terminator,
    // so it is refused explicitly.
    if (*value == '\0') return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(value, &end, 10);
    // *end must be the terminator, so "12abc" fails at 'a'. strtol still skips leading blanks and
    // takes a sign, so " -5" passes when lo allows it. ERANGE catches values past long, and lo/hi
    // then narrow to the caller's range.
    if (*end != '\0' || errno == ERANGE || v < lo || v > hi) return false;
    out = v;
    return true;
}

// "PROTO[:PORT,PORT...]", decimal numbers.
bool parse_conn_capab(const char *value, int &proto, std::vector<int> &ports) {
    std::string text = value;
    size_t colon = text.find(':');
    long v;
    // With no colon, substr(0, npos) is the whole text. For "6:80,443" the protocol is "6", which
    // must lie in 0..255.
    if (!parse_decimal(text.substr(0, colon).c_str(), 0, 255, v)) return false;
    proto = static_cast<int>(v);
    if (colon == std::string::npos) return true;
    size_t pos = colon + 1;
    for (;;) {
        size_t comma = text.find(',', pos);
        // Each port lies between the cursor and the next comma, or runs to the end. "6:80,443"
        // yields ports 80 and 443; "6:" and "6:80," fail because parse_decimal refuses the empty
        // piece.
        if (!parse_decimal(
                text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos).c_str(), 0,
                65535, v))
            return false;
        ports.push_back(static_cast<int>(v));
        if (comma == std::string::npos) return true;
        pos = comma + 1;
    }
}

// "FQDN,EXACT,PRIORITY,COUNTRY".
bool parse_roaming_partner(const char *value, wpa_cred_roaming_partner &p) {
    std::string text = value;
    // c2 and c3 stay npos once an earlier comma is missing. For "example.com,1,128,US" the commas
    // sit at 11, 13 and 17.
    size_t c1 = text.find(','), c2 = c1 == std::string::npos ? c1 : text.find(',', c1 + 1),
           c3 = c2 == std::string::npos ? c2 : text.find(',', c2 + 1);
    // Fewer than three commas is malformed. Anything after the third comma, commas included, is
    // taken as the country.
    if (c3 == std::string::npos) return false;
    const std::string fqdn = text.substr(0, c1), country = text.substr(c3 + 1);
    long exact, prio;
    // The fqdn may be at most 127 bytes and the country at most 2, leaving room for the terminator
    // in fqdn[128] and country[3]. In the example, exact is substr(12, 1) = "1" and priority is
    // substr(14, 3) = "128".
    if (fqdn.empty() || fqdn.size() > 127 || country.size() > 2 ||
        !parse_decimal(text.substr(c1 + 1, c2 - c1 - 1).c_str(), 0, 1, exact) ||
        !parse_decimal(text.substr(c2 + 1, c3 - c2 - 1).c_str(), 0, 255, prio))
        return false;
    // Zeroing first supplies the terminators after the copied fqdn and country, since memcpy
    // copies no NUL.
    p = {};
    memcpy(p.fqdn, fqdn.data(), fqdn.size());
    p.exact_match = static_cast<int>(exact);
    p.priority = static_cast<uint8_t>(prio);
    memcpy(p.country, country.data(), country.size());
    return true;
}

template <typename T> bool append(T *&array, size_t &count, const T &item) {
    // count is taken by reference and advanced only on success, so the caller's count always
    // matches the filled slots.
    if (count >= 1000) return false; // a bound on what a file or client can pile up
    // If realloc fails it returns null and the old block stays valid and unchanged in array.
    auto *grown = static_cast<T *>(realloc(array, (count + 1) * sizeof(T)));
    if (grown == nullptr) return false;
    array = grown;
    array[count++] = item;
    return true;
}

char *dup_text(const std::string &s) {
    // strdup copies only up to the first NUL byte in the string.
    return strdup(s.c_str());
}

} // namespace

wpa_cred *wpa_config_new_cred(int id) {
    // calloc leaves every pointer null and every count zero, and wpa_config_free_cred relies on
    // this for fields that were never set.
    auto *cred = static_cast<wpa_cred *>(calloc(1, sizeof(wpa_cred)));
    if (cred == nullptr) return nullptr;
    cred->id = id;
    // Defaults that differ from zero: SIM slot 1 and no EAP method, which GET_CRED reports as
    // unset.
    cred->sim_num = 1;
    cred->eap_method = {EAP_VENDOR_IETF, EAP_TYPE_NONE};
    return cred;
}

wpa_cred *wpa_config_add_cred(wpa_config *config) {
    // The new id is one past the highest existing id, so an empty list starts at 0. The loop also
    // finds the tail, so credentials stay in creation order.
    int id = -1;
    wpa_cred **tail = &config->cred;
    for (wpa_cred *c = config->cred; c != nullptr; c = c->next) {
        if (c->id > id) id = c->id;
        tail = &c->next;
    }
    // Refusing at INT_MAX avoids overflowing id + 1.
    if (id == INT_MAX) return nullptr;
    wpa_cred *cred = wpa_config_new_cred(id + 1);
    if (cred != nullptr) *tail = cred;
    return cred;
}

void wpa_config_free_cred(wpa_cred *cred) {
    if (cred == nullptr) return;
    // Every string field is released and nulled. Secret ones are wiped first.
    for (const StrField &f : str_fields) {
        char *&s = cred->*f.member;
        if (f.secret)
            str_clear_free(s);
        else
            free(s);
        s = nullptr;
    }
    for (size_t i = 0; i < cred->num_domain; i++)
        free(cred->domain[i]);
    free(cred->domain);
    free(cred->excluded_ssid);
    free(cred->roaming_partner);
    // Each entry in the port list may be null (a protocol without ports), and free(nullptr) is a
    // no-op.
    for (size_t i = 0; i < cred->num_req_conn_capab; i++)
        free(cred->req_conn_capab_port[i]);
    free(cred->req_conn_capab_port);
    free(cred->req_conn_capab_proto);
    free(cred);
}

wpa_cred *wpa_config_get_cred_by_id(wpa_config *config, int id) {
    for (wpa_cred *c = config->cred; c != nullptr; c = c->next)
        if (c->id == id) return c;
    return nullptr;
}

// Returns 0 when the field is stored and -1 for an unknown name, a bad value or a failed
// allocation. The line argument is unused.
int wpa_config_set_cred(wpa_cred *cred, const char *var, const char *value, int) {
    long v;
    for (const IntField &f : int_fields) {
        if (strcmp(var, f.name) != 0) continue;
        if (!parse_decimal(value, INT_MIN, INT_MAX, v)) return -1;
        cred->*f.member = static_cast<int>(v);
        return 0;
    }
    if (strcmp(var, "sp_priority") == 0) {
        if (!parse_decimal(value, 0, 255, v)) return -1;
        cred->sp_priority = static_cast<unsigned int>(v);
        return 0;
    }
    if (strcmp(var, "eap") == 0) {
        int vendor = EAP_VENDOR_IETF;
        // eap_peer_method_type_by_name fills in the vendor. EAP_TYPE_NONE means the name is
        // unknown, and the stored method is then left as it was.
        unsigned int type = eap_peer_method_type_by_name(value, &vendor);
        if (type == EAP_TYPE_NONE) return -1;
        cred->eap_method = {vendor, type};
        return 0;
    }
    // A password beginning with "ext:" is stored verbatim, bypassing the value decoding below, and
    // is flagged as naming an external store.
    if (strcmp(var, "password") == 0 && strncmp(value, "ext:", 4) == 0) {
        if (has_newline(value)) return -1;
        char *copy = strdup(value);
        if (copy == nullptr) return -1;
        str_clear_free(cred->password);
        cred->password = copy;
        cred->ext_password = 1;
        return 0;
    }
    if (strcmp(var, "req_conn_capab") == 0) {
        int proto;
        std::vector<int> ports;
        if (!parse_conn_capab(value, proto, ports)) return -1;
        int *list = nullptr;
        // The ports are copied into a -1-terminated array. A protocol given without ports gets a
        // null list, which wpa_config_get_cred prints as the bare number.
        if (!ports.empty()) {
            list = static_cast<int *>(malloc((ports.size() + 1) * sizeof(int)));
            if (list == nullptr) return -1;
            memcpy(list, ports.data(), ports.size() * sizeof(int));
            list[ports.size()] = -1;
        }
        // Both appends start from the stored count, and num_req_conn_capab is written only after
        // both succeed.
        size_t n = cred->num_req_conn_capab;
        if (!append(cred->req_conn_capab_port, n, list)) {
            free(list);
            return -1;
        }
        n = cred->num_req_conn_capab;
        if (!append(cred->req_conn_capab_proto, n, proto)) {
            // Keep the two lists of equal length.
            free(list);
            return -1;
        }
        cred->num_req_conn_capab = n;
        return 0;
    }
    // Each call adds one partner. Existing entries are never replaced.
    if (strcmp(var, "roaming_partner") == 0) {
        wpa_cred_roaming_partner p;
        if (!parse_roaming_partner(value, p)) return -1;
        return append(cred->roaming_partner, cred->num_roaming_partner, p) ? 0 : -1;
    }

    // Every other field takes the configuration's value syntax.
    size_t len = 0;
    // wpa_config_parse_string decodes the value in the configuration's string syntax. The decoded
    // copy is wiped once it has been copied into text, since it may hold a secret.
    char *decoded = wpa_config_parse_string(value, &len);
    if (decoded == nullptr) return -1;
    const std::string text(decoded, len);
    str_clear_free(decoded);
    // These three fields hold raw bytes, so CR and LF are allowed in them. Every other field
    // refuses them, because GET_CRED and saved files are line based.
    const bool binary = strcmp(var, "excluded_ssid") == 0 || strcmp(var, "roaming_consortium") == 0 ||
                        strcmp(var, "required_roaming_consortium") == 0;
    if (!binary && text.find_first_of("\r\n") != std::string::npos) return -1;

    for (const StrField &f : str_fields) {
        if (strcmp(var, f.name) != 0) continue;
        char *copy = dup_text(text);
        if (copy == nullptr) return -1;
        char *&s = cred->*f.member;
        if (f.secret)
            str_clear_free(s);
        else
            free(s);
        s = copy;
        // A plain password assignment clears the external flag set by an earlier "ext:" value.
        if (f.member == &wpa_cred::password) cred->ext_password = 0;
        return 0;
    }
    // domain, like excluded_ssid, roaming_partner and req_conn_capab, appends one entry per call,
    // up to 1000.
    if (strcmp(var, "domain") == 0) {
        char *copy = dup_text(text);
        if (copy == nullptr) return -1;
        if (!append(cred->domain, cred->num_domain, copy)) {
            free(copy);
            return -1;
        }
        return 0;
    }
    if (strcmp(var, "roaming_consortium") == 0 || strcmp(var, "required_roaming_consortium") == 0) {
        // An identifier must be 3 to 15 bytes, which fits the 15-byte arrays. A new value replaces
        // the old one.
        if (text.size() < 3 || text.size() > 15) return -1;
        // The two names differ at their second letter: "required_roaming_consortium" starts with
        // "re", "roaming_consortium" with "ro".
        const bool required = var[0] == 'r' && var[1] == 'e';
        memcpy(required ? cred->required_roaming_consortium : cred->roaming_consortium, text.data(),
               text.size());
        (required ? cred->required_roaming_consortium_len : cred->roaming_consortium_len) = text.size();
        return 0;
    }
    if (strcmp(var, "excluded_ssid") == 0) {
        if (text.size() > 32) return -1;
        wpa_cred_excluded_ssid e{};
        memcpy(e.ssid, text.data(), text.size());
        e.ssid_len = text.size();
        return append(cred->excluded_ssid, cred->num_excluded_ssid, e) ? 0 : -1;
    }
    // Any name not handled above is refused.
    return -1;
}

// Returns a newly allocated string, or null when the field is unset, the name is unknown or an
// allocation fails.
char *wpa_config_get_cred(const wpa_cred *cred, const char *var) {
    for (const IntField &f : int_fields)
        if (strcmp(var, f.name) == 0) return dup_text(std::to_string(cred->*f.member));
    if (strcmp(var, "sp_priority") == 0) return dup_text(std::to_string(cred->sp_priority));
    if (strcmp(var, "eap") == 0) {
        if (cred->eap_method.method == EAP_TYPE_NONE) return nullptr;
        const char *name = eap_peer_method_name_by_type(cred->eap_method.vendor, cred->eap_method.method);
        // A method number that eap_peer_method_name_by_type cannot name yields null, as if unset.
        return name ? strdup(name) : nullptr;
    }
    for (const StrField &f : str_fields) {
        if (strcmp(var, f.name) != 0) continue;
        const char *s = cred->*f.member;
        if (s == nullptr) return nullptr;
        return strdup(f.secret ? "*" : s);
    }
    std::string out;
    // Multi-valued fields return one entry per line, in the syntax SET_CRED accepts for that
    // field, and null when there are no entries.
    if (strcmp(var, "domain") == 0) {
        for (size_t i = 0; i < cred->num_domain; i++)
            out += (i ? "\n" : "") + std::string(cred->domain[i]);
        return cred->num_domain ? dup_text(out) : nullptr;
    }
    if (strcmp(var, "excluded_ssid") == 0) {
        for (size_t i = 0; i < cred->num_excluded_ssid; i++) {
            // The buffer holds four characters per SSID byte, up to 32 bytes, plus the terminator.
            char txt[32 * 4 + 1];
            printf_encode(txt, sizeof txt, cred->excluded_ssid[i].ssid, cred->excluded_ssid[i].ssid_len);
            out += (i ? "\n" : "") + std::string(txt);
        }
        return cred->num_excluded_ssid ? dup_text(out) : nullptr;
    }
    if (strcmp(var, "roaming_consortium") == 0 || strcmp(var, "required_roaming_consortium") == 0) {
        const bool required = var[0] == 'r' && var[1] == 'e';
        const uint8_t *b = required ? cred->required_roaming_consortium : cred->roaming_consortium;
        const size_t n = required ? cred->required_roaming_consortium_len : cred->roaming_consortium_len;
        if (n == 0) return nullptr;
        // 15 bytes at two hex digits each, plus the terminator, is 31.
        char hex[31];
        wpa_snprintf_hex(hex, sizeof hex, b, n);
        return strdup(hex);
    }
    if (strcmp(var, "roaming_partner") == 0) {
        for (size_t i = 0; i < cred->num_roaming_partner; i++) {
            const wpa_cred_roaming_partner &p = cred->roaming_partner[i];
            char line[160];
            snprintf(line, sizeof line, "%s,%d,%u,%s", p.fqdn, p.exact_match, p.priority, p.country);
            out += (i ? "\n" : "") + std::string(line);
        }
        return cred->num_roaming_partner ? dup_text(out) : nullptr;
    }
    if (strcmp(var, "req_conn_capab") == 0) {
        for (size_t i = 0; i < cred->num_req_conn_capab; i++) {
            // A protocol with ports prints as "6:80,443". One without ports prints just "6",
            // because its list is null.
            out += (i ? "\n" : "") + std::to_string(cred->req_conn_capab_proto[i]);
            const int *ports = cred->req_conn_capab_port[i];
            for (size_t k = 0; ports && ports[k] != -1; k++)
                out += (k ? "," : ":") + std::to_string(ports[k]);
        }
        return cred->num_req_conn_capab ? dup_text(out) : nullptr;
    }
    return nullptr;
}

// Returns 0 when the credential was in the list and has been removed, or -1 when it was not in the
// list.
int wpa_ctrl_iface_remove_cred(wpa_iface *iface, wpa_cred *cred) {
    wpa_config *conf = iface->conf;
    for (wpa_cred **p = &conf->cred; *p != nullptr; p = &(*p)->next) {
        if (*p != cred) continue;
        *p = cred->next;
        // The derived blocks are found before the credential's memory goes back.
        std::vector<int> derived;
        for (wpa_network *s = conf->ssid; s != nullptr; s = s->next)
            if (s->parent_cred == cred) derived.push_back(s->id);
        // The id is copied because the credential is freed before the CRED-REMOVED event is sent.
        const int id = cred->id;
        wpa_config_free_cred(cred);
        wpa_msg_iface(iface, MSG_INFO, "CRED-REMOVED %d", id);
        // Derived networks are removed by id after the credential is freed, using the ids gathered
        // while the credential was still in memory.
        for (int nid : derived)
            supplicant_remove_network(iface, nid);
        return 0;
    }
    return -1;
}

int ctrl_list_creds(wpa_iface *iface, char *, char *reply, size_t size) {
    // One header line, then one tab-separated row per credential. Only the first domain is shown,
    // and unset fields are empty.
    std::string out = "cred id / realm / username / domain / imsi\n";
    for (const wpa_cred *c = iface->conf->cred; c != nullptr; c = c->next) {
        char line[64];
        snprintf(line, sizeof line, "%d\t", c->id);
        out += line;
        out += std::string(c->realm ? c->realm : "") + "\t" + (c->username ? c->username : "") + "\t" +
               (c->num_domain ? c->domain[0] : "") + "\t" + (c->imsi ? c->imsi : "") + "\n";
    }
    // The whole listing must fit below size; otherwise nothing is written and -1 is returned.
    if (out.size() >= size) return -1;
    memcpy(reply, out.data(), out.size());
    return static_cast<int>(out.size());
}

int ctrl_add_cred(wpa_iface *iface, char *, char *reply, size_t size) {
    wpa_cred *cred = wpa_config_add_cred(iface->conf);
    // Fails when an allocation fails or the highest id is already INT_MAX.
    if (cred == nullptr) return -1;
    wpa_msg_iface(iface, MSG_INFO, "CRED-ADDED %d", cred->id);
    int n = snprintf(reply, size, "%d\n", cred->id);
    // A reply that snprintf had to truncate counts as failure, although the credential has already
    // been added and announced.
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

int ctrl_remove_cred(wpa_iface *iface, char *args, char *, size_t) {
    wpa_config *conf = iface->conf;
    auto remove_where = [&](auto pred) {
        // next is read before pred runs because a match frees c.
        for (wpa_cred *c = conf->cred, *next; c != nullptr; c = next) {
            next = c->next;
            if (pred(c)) wpa_ctrl_iface_remove_cred(iface, c);
        }
    };
    // The "all", "sp_fqdn=" and "provisioning_sp=" forms reply OK even when nothing matched.
    // sp_fqdn matches a credential if any of its domain entries equals the text exactly.
    if (strcmp(args, "all") == 0) {
        remove_where([](const wpa_cred *) { return true; });
        return CTRL_REPLY_OK;
    }
    if (strncmp(args, "sp_fqdn=", 8) == 0) {
        const char *fqdn = args + 8;
        remove_where([fqdn](const wpa_cred *c) {
            for (size_t i = 0; i < c->num_domain; i++)
                if (strcmp(c->domain[i], fqdn) == 0) return true;
            return false;
        });
        return CTRL_REPLY_OK;
    }
    if (strncmp(args, "provisioning_sp=", 16) == 0) {
        const char *sp = args + 16;
        remove_where(
            [sp](const wpa_cred *c) { return c->provisioning_sp && strcmp(c->provisioning_sp, sp) == 0; });
        return CTRL_REPLY_OK;
    }
    long id;
    // Otherwise args must be a single decimal id, and an unknown id is an error.
    if (!parse_decimal(args, INT_MIN, INT_MAX, id)) return -1;
    wpa_cred *cred = wpa_config_get_cred_by_id(conf, static_cast<int>(id));
    return cred != nullptr && wpa_ctrl_iface_remove_cred(iface, cred) == 0 ? CTRL_REPLY_OK : -1;
}

int ctrl_set_cred(wpa_iface *iface, char *args, char *, size_t) {
    // ID FIELD VALUE (the value is the rest of the line)
    char *name = strchr(args, ' ');
    if (name == nullptr) return -1;
    *name++ = '\0';
    char *value = strchr(name, ' ');
    if (value == nullptr) return -1;
    *value++ = '\0';
    long id;
    if (!parse_decimal(args, INT_MIN, INT_MAX, id)) return -1;
    wpa_cred *cred = wpa_config_get_cred_by_id(iface->conf, static_cast<int>(id));
    // CRED-MODIFIED is sent only when the value was stored.
    if (cred == nullptr || wpa_config_set_cred(cred, name, value, 0) < 0) return -1;
    wpa_msg_iface(iface, MSG_INFO, "CRED-MODIFIED %d %s", cred->id, name);
    return CTRL_REPLY_OK;
}

int ctrl_get_cred(wpa_iface *iface, char *args, char *reply, size_t size) {
    char *name = strchr(args, ' ');
    if (name == nullptr) return -1;
    *name++ = '\0';
    long id;
    if (!parse_decimal(args, INT_MIN, INT_MAX, id)) return -1;
    wpa_cred *cred = wpa_config_get_cred_by_id(iface->conf, static_cast<int>(id));
    if (cred == nullptr) return -1;
    char *text = wpa_config_get_cred(cred, name);
    if (text == nullptr) return -1;
    const size_t len = strlen(text);
    // Texts of 4096 bytes or more, or any that do not fit the reply, return -1. The returned text
    // is wiped and released in either case.
    const bool fits = len < size && len < 4096;
    if (fits) memcpy(reply, text, len);
    str_clear_free(text);
    return fits ? static_cast<int>(len) : -1;
}
