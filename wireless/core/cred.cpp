// The credential list of the configuration and the syntax of its fields.
#include "wireless/core/cred.h"

#include "wireless/core/config.h"
#include "wireless/core/text.h"
#include "wireless/eap/eap_methods.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using Text = wpa_cred::Text;

// Pairs a field name with an int member through a pointer to member, so one table loop serves both
// wpa_config_set_cred and wpa_config_get_cred.
struct IntField {
    const char *name;
    int wpa_cred::*member;
};
// Set reads each value with to_int and get prints it back in decimal. Only sp_priority has a range
// check; the others take any int.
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
    {"sp_priority", &wpa_cred::sp_priority},
};

// The text counterpart of IntField. A field marked secret is stored in full but reads back only as
// "*".
struct TextField {
    const char *name;
    Text wpa_cred::*member;
    bool secret; // read back as "*"
};
const TextField text_fields[] = {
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

// Overwrites the bytes in place before clearing, so the old secret is not left behind in the
// string's buffer.
void wipe(std::string &s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

// A decimal integer as atoi reads it, bounded to int.
int to_int(const char *value) {
    // Trailing text is ignored and nothing is an error: "12abc" gives 12, "abc" gives 0, and
    // "9999999999" gives INT_MAX.
    const long v = strtol(value, nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

bool has_cr_lf(const std::string &s) {
    return s.find_first_of("\r\n") != std::string::npos;
}

// "proto[:port,port...]"
bool parse_conn_capab(const char *value, wpa_conn_capab &out) {
    // "6:80,443" gives proto 6 and ports {80, 443}, and "6" gives a proto with no ports. "6:",
    // "6:80," and "-1" fail, the last because strtoul wraps it above 255. On false, out may be
    // partly filled and the caller discards it.
    char *end = nullptr;
    const unsigned long proto = strtoul(value, &end, 10);
    if (end == value || proto > 255) return false;
    out.proto = static_cast<unsigned int>(proto);
    if (*end == '\0') return true;
    if (*end != ':') return false;
    const char *p = end + 1;
    while (true) {
        const long port = strtol(p, &end, 10);
        // The 64-port cap is checked before each push, so a 65th port refuses the whole value.
        if (end == p || port < 0 || port > 65535 || out.ports.size() >= 64) return false;
        out.ports.push_back(static_cast<int>(port));
        if (*end == '\0') return true;
        if (*end != ',') return false;
        p = end + 1;
    }
}

// "fqdn,exact_match,priority,country"
bool parse_partner(const std::string &text, wpa_roaming_partner &out) {
    // "example.com,1,128,US" splits at the first three commas. Everything after the third comma is
    // the country, so "US,x" is 4 characters long and is refused.
    const size_t a = text.find(',');
    if (a == std::string::npos) return false;
    const size_t b = text.find(',', a + 1);
    if (b == std::string::npos) return false;
    const size_t c = text.find(',', b + 1);
    if (c == std::string::npos) return false;
    out.fqdn = text.substr(0, a);
    out.country = text.substr(c + 1);
    if (out.fqdn.size() > 127 || out.country.size() > 2) return false;
    out.exact_match = to_int(text.c_str() + a + 1);
    // Priority is clamped rather than refused: "300" gives 255 and "-5" gives 0. An empty fqdn or
    // country passes.
    const long prio = strtol(text.c_str() + b + 1, nullptr, 10);
    out.priority = prio < 0 ? 0 : prio > 255 ? 255 : static_cast<unsigned int>(prio);
    return true;
}

// Two lowercase digits per byte with no separators, so {0x00, 0x1b, 0xc5} becomes "001bc5".
std::string hex(const std::vector<uint8_t> &b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace

wpa_cred *wpa_cred_new() {
    // Value-initialisation zeroes every member, leaves every Text unset and leaves every list
    // empty. Null is returned when allocation fails.
    auto *cred = new (std::nothrow) wpa_cred{};
    if (cred != nullptr) cred->sim_num = 1;
    return cred;
}

void wpa_cred_free(wpa_cred *cred) {
    if (cred == nullptr) return;
    // These three are the fields that text_fields marks secret.
    wipe(cred->password.value);
    wipe(cred->private_key_passwd.value);
    wipe(cred->milenage.value);
    delete cred;
}

wpa_cred *wpa_config_add_cred(wpa_config *config) {
    int id = -1;
    wpa_cred *last = nullptr;
    // Finds the largest id, not the count. With ids {0, 4, 2} the new id is 5, and with an empty
    // list id stays -1, so the new id is 0.
    for (wpa_cred *c = config->cred; c != nullptr; c = c->next) {
        if (c->id > id) id = c->id;
        last = c;
    }
    // Refused here so that id + 1 cannot overflow.
    if (id == INT_MAX) return nullptr;
    wpa_cred *cred = wpa_cred_new();
    if (cred == nullptr) return nullptr;
    cred->id = id + 1;
    (last ? last->next : config->cred) = cred;
    return cred;
}

wpa_cred *wpa_config_get_cred(wpa_config *config, int id) {
    for (wpa_cred *c = config->cred; c != nullptr; c = c->next)
        if (c->id == id) return c;
    return nullptr;
}

// Int fields, "eap", an "ext:" password and "req_conn_capab" take the raw value. Every other field
// is first decoded by wpa_config_parse_string.
int wpa_config_set_cred(wpa_cred *cred, const char *var, const char *value) {
    for (const IntField &f : int_fields) {
        if (strcmp(var, f.name) != 0) continue;
        const int v = to_int(value);
        // sp_priority must fit 0..255. Any other int field accepts any value to_int yields.
        if (f.member == &wpa_cred::sp_priority && (v < 0 || v > 255)) return -1;
        cred->*f.member = v;
        return 0;
    }
    if (strcmp(var, "eap") == 0) {
        int vendor = 0;
        const unsigned int method = eap_peer_method_type_by_name(value, &vendor);
        // Method 0 means the name is unknown. The credential is untouched on refusal.
        if (method == 0) return -1;
        cred->eap_vendor = vendor;
        cred->eap_method = method;
        return 0;
    }
    // An "ext:" password is stored undecoded and sets ext_password. Setting an ordinary password
    // later clears the flag again.
    if (strcmp(var, "password") == 0 && strncmp(value, "ext:", 4) == 0) {
        if (has_newline(value)) return -1;
        wipe(cred->password.value);
        cred->password.value = value;
        cred->password.set = true;
        cred->ext_password = true;
        return 0;
    }
    if (strcmp(var, "req_conn_capab") == 0) {
        wpa_conn_capab capab;
        // A parse failure or a full list of 64 leaves the existing list unchanged.
        if (!parse_conn_capab(value, capab) || cred->req_conn_capab.size() >= 64) return -1;
        cred->req_conn_capab.push_back(std::move(capab));
        return 0;
    }

    size_t len = 0;
    // The decoded copy is moved into a std::string, then the buffer is wiped and freed because it
    // may hold a secret.
    char *decoded = wpa_config_parse_string(value, &len);
    if (decoded == nullptr) return -1;
    std::string v(decoded, len);
    explicit_bzero(decoded, len);
    free(decoded);
    const bool bytes_field = strcmp(var, "excluded_ssid") == 0 || strcmp(var, "roaming_consortium") == 0 ||
                             strcmp(var, "required_roaming_consortium") == 0;
    // CR and LF are accepted only in the three byte fields. A refused text is wiped before
    // returning.
    if (!bytes_field && has_cr_lf(v)) {
        wipe(v);
        return -1;
    }
    for (const TextField &f : text_fields) {
        if (strcmp(var, f.name) != 0) continue;
        Text &t = cred->*f.member;
        // The previous value is wiped before the new one replaces it.
        wipe(t.value);
        t.value = std::move(v);
        t.set = true;
        if (f.member == &wpa_cred::password) cred->ext_password = false;
        return 0;
    }
    if (strcmp(var, "domain") == 0) {
        // Each SET appends another domain, up to 64. There is no way to remove a single entry
        // here.
        if (cred->domain.size() >= 64) return -1;
        cred->domain.push_back(std::move(v));
        return 0;
    }
    if (strcmp(var, "roaming_consortium") == 0 || strcmp(var, "required_roaming_consortium") == 0) {
        if (v.size() < 3 || v.size() > 15) return -1;
        // The first two letters "ro" tell "roaming_consortium" apart from
        // "required_roaming_consortium". Both replace their bytes rather than append, and must be
        // 3 to 15 bytes.
        auto &dst =
            var[0] == 'r' && var[1] == 'o' ? cred->roaming_consortium : cred->required_roaming_consortium;
        dst.assign(v.begin(), v.end());
        return 0;
    }
    if (strcmp(var, "excluded_ssid") == 0) {
        // Appends one SSID of at most 32 bytes, up to 64 entries.
        if (v.size() > 32 || cred->excluded_ssid.size() >= 64) return -1;
        cred->excluded_ssid.emplace_back(v.begin(), v.end());
        return 0;
    }
    if (strcmp(var, "roaming_partner") == 0) {
        wpa_roaming_partner p;
        if (!parse_partner(v, p) || cred->roaming_partner.size() >= 64) return -1;
        cred->roaming_partner.push_back(std::move(p));
        return 0;
    }
    // Unknown field names end here; the decoded value is wiped first.
    wipe(v);
    return -1;
}

bool wpa_config_get_cred(const wpa_cred *cred, const char *var, std::string &out) {
    // Clearing first means every false result leaves out empty.
    out.clear();
    for (const IntField &f : int_fields) {
        if (strcmp(var, f.name) != 0) continue;
        out = std::to_string(cred->*f.member);
        return true;
    }
    for (const TextField &f : text_fields) {
        if (strcmp(var, f.name) != 0) continue;
        const Text &t = cred->*f.member;
        if (!t.set) return false;
        out = f.secret ? "*" : t.value;
        return true;
    }
    // Items are joined with "\n" and no trailing newline. An empty list returns false, so it reads
    // like an unset field.
    auto join = [&](const std::vector<std::string> &items) {
        for (size_t i = 0; i < items.size(); i++)
            out += (i ? "\n" : "") + items[i];
        return !items.empty();
    };
    if (strcmp(var, "eap") == 0) {
        const char *name =
            cred->eap_method ? eap_peer_method_name_by_type(cred->eap_vendor, cred->eap_method) : nullptr;
        if (name == nullptr) return false;
        out = name;
        return true;
    }
    if (strcmp(var, "domain") == 0) return join(cred->domain);
    if (strcmp(var, "excluded_ssid") == 0) {
        std::vector<std::string> items;
        for (const auto &s : cred->excluded_ssid)
            items.emplace_back(wpa_ssid_txt(s.data(), s.size()));
        return join(items);
    }
    if (strcmp(var, "roaming_consortium") == 0 || strcmp(var, "required_roaming_consortium") == 0) {
        const auto &b =
            var[0] == 'r' && var[1] == 'o' ? cred->roaming_consortium : cred->required_roaming_consortium;
        if (b.empty()) return false;
        out = hex(b);
        return true;
    }
    if (strcmp(var, "roaming_partner") == 0) {
        std::vector<std::string> items;
        for (const auto &p : cred->roaming_partner) {
            char line[200];
            // Writes the same format parse_partner reads. The 127-character fqdn limit, an
            // 11-character int, a priority of at most 3 digits and a 2-character country add up to
            // 146 characters, which fits the 200-byte line.
            snprintf(line, sizeof(line), "%s,%d,%u,%s", p.fqdn.c_str(), p.exact_match, p.priority,
                     p.country.c_str());
            items.emplace_back(line);
        }
        return join(items);
    }
    if (strcmp(var, "req_conn_capab") == 0) {
        std::vector<std::string> items;
        for (const auto &c : cred->req_conn_capab) {
            // Rebuilds the "proto:port,port" form parse_conn_capab accepts, for example
            // "6:80,443", or just "6" with no ports.
            std::string line = std::to_string(c.proto);
            for (size_t i = 0; i < c.ports.size(); i++)
                line += (i ? "," : ":") + std::to_string(c.ports[i]);
            items.push_back(std::move(line));
        }
        return join(items);
    }
    return false;
}
