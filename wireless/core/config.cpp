/*
 * Reads, writes and frees the supplicant's configuration: per-network fields and global options.
 * Two tables map option names to a member offset and a kind, and the setter, writer and free
 * routines switch on the kind and reach the member through the offset. Network setters return 0
 * when the value changed, 1 when the field already held it and -1 when refused, leaving the field
 * as it was. Networks form a singly linked list with ids and a priority grouping rebuilt after
 * each add or remove; named blobs form their own list. Secret values are wiped before their memory
 * is freed.
 */
#include "wireless/core/config.h"

#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/config_cred.h"
#include "wireless/core/wpabuf.h"
#include "wireless/crypto/crypto.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// ---------------------------------------------------------------- shared helpers

// Decimal, 0x hexadecimal or leading-0 octal; false on trailing characters or overflow.
bool parse_int(const char *value, int *out) {
    if (*value == '\0') return false;
    char *end;
    errno = 0;
    // Base 0 lets strtol pick the base: "010" gives 8, "0x10" gives 16, and "12a" is refused for
    // its trailing character; the explicit range check catches values that fit a long but not an
    // int.
    long v = strtol(value, &end, 0);
    if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

void text_clear(wpa_text *t) {
    // Wipes the bytes before freeing; on an unset field it only resets the length.
    if (t->data != nullptr) explicit_bzero(t->data, t->len);
    free(t->data);
    t->data = nullptr;
    t->len = 0;
}

bool text_equal(const wpa_text *t, const char *data, size_t len) {
    // An unset field never equals anything, not even a zero-length value, so setting an empty
    // value on it counts as a change.
    return t->data != nullptr && t->len == len && memcmp(t->data, data, len) == 0;
}

// The written form of bytes: quoted when all printable, else lower-case hexadecimal.
char *text_write(const uint8_t *data, size_t len) {
    if (!has_non_printable_char(data, len)) {
        // len + 3 covers the two quotes and the terminator: bytes abc are written as "abc" with
        // its quotes in 6 bytes.
        char *buf = static_cast<char *>(malloc(len + 3));
        if (buf == nullptr) return nullptr;
        buf[0] = '"';
        memcpy(buf + 1, data, len);
        buf[len + 1] = '"';
        buf[len + 2] = '\0';
        return buf;
    }
    // Two hex digits per byte plus the terminator: bytes 01 ff give "01ff".
    char *buf = static_cast<char *>(malloc(2 * len + 1));
    if (buf != nullptr) wpa_snprintf_hex(buf, 2 * len + 1, data, len);
    return buf;
}

// The format attribute lets the compiler check each call's arguments against its format string.
char *str_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *str_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *out = nullptr;
    // The pointer is undefined after a failed vasprintf, so it is reset to null.
    if (vasprintf(&out, fmt, ap) < 0) out = nullptr;
    va_end(ap);
    return out;
}

char *addr_text(const uint8_t *a) {
    return str_printf("%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Blank-separated words of a table into a bit set; -1 on an unknown word or an empty list.
struct Word {
    const char *word;
    int bit;
};

// Every table row whose word matches sets its bit, so aliases such as "WPA2" and "RSN" give the
// same bit. Example: "WPA RSN" gives WPA_PROTO_WPA | WPA_PROTO_RSN, while "WPA FOO" and an
// all-blank value give -1.
int parse_words(const char *value, const Word *words, size_t n) {
    int val = 0;
    bool any = false;
    const char *pos = value;
    while (*pos) {
        while (*pos == ' ' || *pos == '\t')
            pos++;
        if (*pos == '\0') break;
        const char *end = pos;
        while (*end && *end != ' ' && *end != '\t')
            end++;
        size_t len = static_cast<size_t>(end - pos);
        bool known = false;
        for (size_t i = 0; i < n; i++)
            if (strlen(words[i].word) == len && strncmp(pos, words[i].word, len) == 0) {
                val |= words[i].bit;
                known = true;
            }
        if (!known) return -1;
        any = true;
        pos = end;
    }
    return any ? val : -1;
}

// Words are written in table order, one per set bit; bits without a row are dropped, and a value
// with none of the table's bits gives null.
char *write_words(int val, const Word *words, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++)
        if (val & words[i].bit) {
            if (!out.empty()) out += ' ';
            out += words[i].word;
        }
    return out.empty() ? nullptr : strdup(out.c_str());
}

// The parse table takes "WPA2" as another name for RSN.
const Word proto_parse[] = {
    {"WPA", WPA_PROTO_WPA}, {"RSN", WPA_PROTO_RSN}, {"WPA2", WPA_PROTO_RSN}, {"OSEN", WPA_PROTO_OSEN}};
// The print table leaves "WPA2" out, so the RSN bit is always written as "RSN" and reads back to
// the same bits.
const Word proto_print[] = {{"WPA", WPA_PROTO_WPA}, {"RSN", WPA_PROTO_RSN}, {"OSEN", WPA_PROTO_OSEN}};
const Word key_mgmt_words[] = {{"WPA-PSK", WPA_KEY_MGMT_PSK},
                               {"WPA-EAP", WPA_KEY_MGMT_IEEE8021X},
                               {"IEEE8021X", WPA_KEY_MGMT_IEEE8021X_NO_WPA},
                               {"NONE", WPA_KEY_MGMT_NONE},
                               {"WPA-NONE", WPA_KEY_MGMT_WPA_NONE},
                               {"WPS", WPA_KEY_MGMT_WPS}};
const Word auth_alg_words[] = {
    {"OPEN", WPA_AUTH_ALG_OPEN}, {"SHARED", WPA_AUTH_ALG_SHARED}, {"LEAP", WPA_AUTH_ALG_LEAP}};

// Ciphers a pairwise setting may name.
constexpr int PairwiseAllowed = WPA_CIPHER_NONE | WPA_CIPHER_TKIP | WPA_CIPHER_CCMP | WPA_CIPHER_GCMP |
                                WPA_CIPHER_GCMP_256 | WPA_CIPHER_CCMP_256;
// A group setting also accepts WEP and GTK_NOT_USED, though set_field strips the WEP bits before
// storing.
constexpr int GroupAllowed = WPA_CIPHER_WEP40 | WPA_CIPHER_WEP104 | WPA_CIPHER_TKIP | WPA_CIPHER_CCMP |
                             WPA_CIPHER_GCMP | WPA_CIPHER_GCMP_256 | WPA_CIPHER_CCMP_256 |
                             WPA_CIPHER_GTK_NOT_USED;

// Blank-separated decimal numbers ended by the first 0; an empty list gives null.
bool parse_int_list(const char *value, int **out) {
    int *list = nullptr;
    size_t n = 0;
    const char *pos = value;
    while (*pos) {
        while (*pos == ' ')
            pos++;
        if (*pos == '\0') break;
        char *end;
        errno = 0;
        long v = strtol(pos, &end, 10);
        if (end == pos || (*end != '\0' && *end != ' ') || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
            free(list);
            return false;
        }
        pos = end;
        // Numbers after the first 0 are not read: "2412 2437 0 5180" stores 2412 and 2437.
        if (v == 0) break;
        // Room for the new number and the 0 terminator, which is rewritten after every append.
        int *nl = static_cast<int *>(realloc(list, (n + 2) * sizeof(int)));
        if (nl == nullptr) {
            free(list);
            return false;
        }
        list = nl;
        list[n++] = static_cast<int>(v);
        list[n] = 0;
    }
    *out = list;
    // A value with no numbers leaves the list null and still succeeds.
    return true;
}

char *write_int_list(const int *list) {
    // A null or empty list has no text form.
    if (list == nullptr || list[0] == 0) return nullptr;
    std::string out;
    for (size_t i = 0; list[i]; i++) {
        if (i) out += ' ';
        out += std::to_string(list[i]);
    }
    return strdup(out.c_str());
}

// ---------------------------------------------------------------- network fields

enum class NK {
    Int,
    Text,
    Psk,
    Password,
    WepKey,
    Proto,
    KeyMgmt,
    AuthAlg,
    Pairwise,
    Group,
    Eap,
    Bssid,
    P2pDevAddr,
    AddrList,
    P2pClientList,
    IntList,
    PskList,
};

// One network option: its name, kind and offset in wpa_network.
struct NetField {
    const char *name;
    NK kind;
    size_t off;
    bool limited; // integer range or text length applies
    // Bounds used only when limited is set: the value for Int rows, the byte length for Text rows.
    int min, max;
    // Marks a secret that wpa_config_get_network_field masks.
    bool key;
};

// offsetof ties each row to the named wpa_network member; the kind must fit that member's type,
// since member<T> casts through the offset.
#define NF(name, kind, member, limited, min, max, key)                                                       \
    { name, NK::kind, offsetof(wpa_network, member), limited, min, max, key }
#define NINT(name) NF(#name, Int, name, false, 0, 0, false)
#define NRANGE(name, lo, hi) NF(#name, Int, name, true, lo, hi, false)
#define NTEXT(name) NF(#name, Text, name, false, 0, 0, false)
#define NKEYTEXT(name) NF(#name, Text, name, false, 0, 0, true)

// Rows are searched in order by exact name, and wpa_config_network_field_name hands them out by
// index in this order.
const NetField net_fields[] = {
    NF("ssid", Text, ssid, true, 0, 32, false),
    NRANGE(scan_ssid, 0, 1),
    NF("bssid", Bssid, bssid, false, 0, 0, false),
    NF("bssid_blacklist", AddrList, bssid_blacklist, false, 0, 0, false),
    NF("bssid_whitelist", AddrList, bssid_whitelist, false, 0, 0, false),
    NF("psk", Psk, psk, false, 0, 0, true),
    NINT(mem_only_psk),
    NF("proto", Proto, proto, false, 0, 0, false),
    NF("key_mgmt", KeyMgmt, key_mgmt, false, 0, 0, false),
    NINT(bg_scan_period),
    NF("pairwise", Pairwise, pairwise_cipher, false, 0, 0, false),
    NF("group", Group, group_cipher, false, 0, 0, false),
    NF("auth_alg", AuthAlg, auth_alg, false, 0, 0, false),
    NF("scan_freq", IntList, scan_freq, false, 0, 0, false),
    NF("freq_list", IntList, freq_list, false, 0, 0, false),
    NRANGE(max_oper_chwidth, 0, 3),
    NF("eap", Eap, eap_methods, false, 0, 0, false),
    NTEXT(identity),
    NTEXT(anonymous_identity),
    NF("password", Password, password, false, 0, 0, true),
    NTEXT(ca_cert),
    NTEXT(ca_path),
    NTEXT(client_cert),
    NTEXT(private_key),
    NKEYTEXT(private_key_passwd),
    NTEXT(dh_file),
    NTEXT(subject_match),
    NTEXT(altsubject_match),
    NTEXT(domain_suffix_match),
    NTEXT(domain_match),
    NTEXT(ca_cert2),
    NTEXT(ca_path2),
    NTEXT(client_cert2),
    NTEXT(private_key2),
    NKEYTEXT(private_key2_passwd),
    NTEXT(dh_file2),
    NTEXT(subject_match2),
    NTEXT(altsubject_match2),
    NTEXT(domain_suffix_match2),
    NTEXT(domain_match2),
    NTEXT(phase1),
    NTEXT(phase2),
    NTEXT(pcsc),
    NKEYTEXT(pin),
    NTEXT(engine_id),
    NTEXT(key_id),
    NTEXT(cert_id),
    NTEXT(ca_cert_id),
    NKEYTEXT(pin2),
    NTEXT(engine2_id),
    NTEXT(key2_id),
    NTEXT(cert2_id),
    NTEXT(ca_cert2_id),
    NINT(engine),
    NINT(engine2),
    NINT(eapol_flags),
    NINT(sim_num),
    NTEXT(openssl_ciphers),
    NINT(erp),
    NF("wep_key0", WepKey, wep_key[0], false, 0, 0, true),
    NF("wep_key1", WepKey, wep_key[1], false, 0, 0, true),
    NF("wep_key2", WepKey, wep_key[2], false, 0, 0, true),
    NF("wep_key3", WepKey, wep_key[3], false, 0, 0, true),
    NINT(wep_tx_keyidx),
    NINT(priority),
    NINT(eap_workaround),
    NTEXT(pac_file),
    NINT(fragment_size),
    NINT(ocsp),
    NRANGE(mode, 0, 4),
    NRANGE(proactive_key_caching, 0, 1),
    NRANGE(disabled, 0, 2),
    NTEXT(id_str),
    NRANGE(peerkey, 0, 1),
    NRANGE(mixed_cell, 0, 1),
    NRANGE(frequency, 0, 65000),
    NRANGE(fixed_freq, 0, 1),
    NINT(wpa_ptk_rekey),
    NINT(group_rekey),
    NTEXT(bgscan),
    NRANGE(ignore_broadcast_ssid, 0, 2),
    NF("go_p2p_dev_addr", P2pDevAddr, go_p2p_dev_addr, false, 0, 0, false),
    NF("p2p_client_list", P2pClientList, p2p_client_list, false, 0, 0, false),
    NF("psk_list", PskList, psk_list, false, 0, 0, false),
    NINT(ap_max_inactivity),
    NINT(dtim_period),
    NINT(beacon_int),
    NRANGE(mac_addr, 0, 2),
    NRANGE(pbss, 0, 2),
    NRANGE(wps_disabled, 0, 1),
};
// Adding or removing a row stops compilation until this count is updated.
static_assert(sizeof(net_fields) / sizeof(net_fields[0]) == 90, "the network field table has 90 entries");

// The caller picks T from the row's kind; nothing here checks that they agree.
template <typename T> T *member(wpa_network *ssid, const NetField &f) {
    return reinterpret_cast<T *>(reinterpret_cast<char *>(ssid) + f.off);
}

// Exact, case-sensitive match; an unknown name gives null.
const NetField *find_net_field(const char *name) {
    for (const NetField &f : net_fields)
        if (strcmp(f.name, name) == 0) return &f;
    return nullptr;
}

int set_int(int *field, const NetField &f, const char *value) {
    int v;
    if (!parse_int(value, &v)) return -1;
    // A stated range is kept exactly, a bound of 0 included; only the defaults of -1 stay
    // valid below a minimum of 0 (proactive_key_caching and mac_addr).
    if (f.limited && (v < f.min || v > f.max)) {
        bool default_minus_one =
            v == -1 && (strcmp(f.name, "proactive_key_caching") == 0 || strcmp(f.name, "mac_addr") == 0);
        if (!default_minus_one) return -1;
    }
    // The same value returns 1 without writing.
    if (*field == v) return 1;
    *field = v;
    return 0;
}

// Stores a parsed value in the field, which takes it over: 1 when the field held the
// same bytes already (the copy is wiped and freed), else 0.
int take_text(wpa_text *field, char *parsed, size_t len) {
    if (text_equal(field, parsed, len)) {
        bin_clear_free(parsed, len);
        return 1;
    }
    // The old bytes are wiped and freed before the parsed copy takes their place.
    text_clear(field);
    field->data = reinterpret_cast<uint8_t *>(parsed);
    field->len = len;
    return 0;
}

int set_text(wpa_text *field, const NetField &f, const char *value) {
    // The literal NULL unsets the field and returns 1 when it was already unset.
    if (strcmp(value, "NULL") == 0) {
        if (field->data == nullptr) return 1;
        text_clear(field);
        return 0;
    }
    size_t len = 0;
    char *parsed = wpa_config_parse_string(value, &len);
    if (parsed == nullptr) return -1;
    // For the ssid row this refuses values over 32 bytes; an empty SSID passes the minimum of 0.
    if (f.limited && (static_cast<long>(len) < f.min || len > static_cast<size_t>(f.max))) {
        str_clear_free(parsed);
        return -1;
    }
    return take_text(field, parsed, len);
}

int set_psk(wpa_network *ssid, const char *value) {
    // A quoted value is a passphrase of 8 to 63 characters without control characters; the closing
    // quote is the last '"' and may be absent. Example: "password" in quotes gives 8 characters
    // and is accepted.
    if (*value == '"') {
        value++;
        const char *pos = strrchr(value, '"');
        size_t len = pos ? static_cast<size_t>(pos - value) : strlen(value);
        if (len < 8 || len > 63 || has_ctrl_char(reinterpret_cast<const uint8_t *>(value), len)) return -1;
        // The same passphrase returns 1 and keeps psk_set.
        if (ssid->passphrase != nullptr && strlen(ssid->passphrase) == len &&
            memcmp(ssid->passphrase, value, len) == 0)
            return 1;
        char *copy = dup_binstr(value, len);
        if (copy == nullptr) return -1;
        str_clear_free(ssid->passphrase);
        ssid->passphrase = copy;
        // The stored PSK no longer matches the new passphrase; wpa_config_update_psk derives a new
        // one.
        ssid->psk_set = 0;
        return 0;
    }
    uint8_t psk[32];
    // Otherwise exactly 64 hex digits give the 32-byte PSK directly, and any passphrase is
    // dropped.
    if (strlen(value) != 64 || hex_to_bin(value, psk, 32) != 0) return -1;
    str_clear_free(ssid->passphrase);
    ssid->passphrase = nullptr;
    memcpy(ssid->psk, psk, 32);
    explicit_bzero(psk, sizeof(psk));
    ssid->psk_set = 1;
    return 0;
}

int set_password(wpa_network *ssid, const NetField &f, const char *value) {
    // "hash:" followed by 32 hex digits stores a 16-byte hash and marks the password hashed.
    if (strncmp(value, "hash:", 5) == 0) {
        const char *hex = value + 5;
        uint8_t hash[16];
        if (strlen(hex) != 32 || hex_to_bin(hex, hash, 16) != 0) return -1;
        if (ssid->password_hashed && text_equal(&ssid->password, reinterpret_cast<char *>(hash), 16))
            return 1;
        uint8_t *copy = static_cast<uint8_t *>(malloc(16));
        if (copy == nullptr) return -1;
        memcpy(copy, hash, 16);
        text_clear(&ssid->password);
        ssid->password.data = copy;
        ssid->password.len = 16;
        ssid->password_hashed = 1;
        return 0;
    }
    // NULL returns 0 only when there was a password to clear.
    if (strcmp(value, "NULL") == 0) {
        int was_set = ssid->password.data != nullptr;
        text_clear(&ssid->password);
        ssid->password_hashed = 0;
        return was_set ? 0 : 1;
    }
    if (ssid->password_hashed) {
        // A plain value replaces a hash even when the bytes happen to match.
        size_t len = 0;
        char *parsed = wpa_config_parse_string(value, &len);
        if (parsed == nullptr) return -1;
        text_clear(&ssid->password);
        ssid->password.data = reinterpret_cast<uint8_t *>(parsed);
        ssid->password.len = len;
        ssid->password_hashed = 0;
        return 0;
    }
    // Plain text replacing plain text keeps set_text's same-value check.
    return set_text(&ssid->password, f, value);
}

int set_wep_key(wpa_text *key, const char *value) {
    size_t len = 0;
    char *parsed = wpa_config_parse_string(value, &len);
    if (parsed == nullptr) return -1;
    // Keys of up to 16 bytes pass, an empty one too; write_field treats an empty key as unset.
    if (len > 16) {
        bin_clear_free(parsed, len);
        return -1;
    }
    return take_text(key, parsed, len);
}

// Blank-separated method names; one unknown name refuses the whole value. The list ends with the
// IETF/NONE pair, and an empty value gives a null list.
int set_eap(wpa_network *ssid, const char *value) {
    eap_method_type *methods = nullptr;
    size_t n = 0;
    const char *pos = value;
    while (*pos) {
        while (*pos == ' ' || *pos == '\t')
            pos++;
        if (*pos == '\0') break;
        const char *end = pos;
        while (*end && *end != ' ' && *end != '\t')
            end++;
        std::string name(pos, static_cast<size_t>(end - pos));
        int vendor;
        unsigned int type = eap_peer_method_type_by_name(name.c_str(), &vendor);
        // Only the IETF NONE answer counts as unknown, so names resolving to vendor methods are
        // taken.
        if (vendor == EAP_VENDOR_IETF && type == EAP_TYPE_NONE) {
            free(methods);
            return -1;
        }
        auto *nm = static_cast<eap_method_type *>(realloc(methods, (n + 2) * sizeof(eap_method_type)));
        if (nm == nullptr) {
            free(methods);
            return -1;
        }
        methods = nm;
        methods[n++] = {vendor, type};
        methods[n] = {EAP_VENDOR_IETF, EAP_TYPE_NONE};
        pos = end;
    }
    // Counts entries up to the terminator; a null list counts 0.
    auto count = [](const eap_method_type *m) {
        size_t c = 0;
        while (m && !(m[c].vendor == EAP_VENDOR_IETF && m[c].method == EAP_TYPE_NONE))
            c++;
        return c;
    };
    // Equal counts with equal entries, or both lists empty, return 1 and keep the old list.
    if (count(methods) == count(ssid->eap_methods) &&
        (n == 0 || memcmp(methods, ssid->eap_methods, n * sizeof(eap_method_type)) == 0)) {
        free(methods);
        return 1;
    }
    free(ssid->eap_methods);
    ssid->eap_methods = methods;
    return 0;
}

int set_addr(uint8_t *addr, int *set_flag, const char *value) {
    // An empty value, a pair of quotes or "any" clears the address and, for bssid, bssid_set;
    // go_p2p_dev_addr has no flag. This setter returns 0 even when nothing changed.
    if (*value == '\0' || strcmp(value, "\"\"") == 0 || strcmp(value, "any") == 0) {
        memset(addr, 0, 6);
        if (set_flag) *set_flag = 0;
        return 0;
    }
    uint8_t a[6];
    if (hwaddr_parse(value, a) != 0) return -1;
    memcpy(addr, a, 6);
    if (set_flag) *set_flag = 1;
    return 0;
}

// The old list is replaced only after the whole value parses, so a refusal leaves it intact.
int set_addr_list(wpa_addr_list *list, const char *value, bool skip_bad) {
    wpa_addr_list n{nullptr, 0};
    const char *pos = value;
    while (*pos) {
        while (*pos == ' ')
            pos++;
        if (*pos == '\0') break;
        wpa_addr_mask e;
        if (hwaddr_masked_parse(pos, e.addr, e.mask, 1) != 0) {
            // With skip_bad (p2p_client_list) a malformed entry is skipped once a good one has
            // been read; a malformed first entry still refuses the value.
            if (!(skip_bad && n.count > 0)) {
                free(n.entries);
                return -1;
            }
        } else {
            auto *ne = static_cast<wpa_addr_mask *>(realloc(n.entries, (n.count + 1) * sizeof(e)));
            if (ne == nullptr) {
                free(n.entries);
                return -1;
            }
            n.entries = ne;
            n.entries[n.count++] = e;
        }
        // Skips the rest of the token, whether it parsed or not.
        while (*pos && *pos != ' ')
            pos++;
    }
    free(list->entries);
    *list = n;
    return 0;
}

char *write_addr_list(const wpa_addr_list *list) {
    if (list->count == 0) return nullptr;
    std::string out;
    for (size_t i = 0; i < list->count; i++) {
        char buf[40];
        // An entry that fails to print makes the whole list print as null.
        if (hwaddr_mask_txt(buf, sizeof(buf), list->entries[i].addr, list->entries[i].mask) < 0)
            return nullptr;
        if (i) out += ' ';
        out += buf;
    }
    return strdup(out.c_str());
}

// Reads "[P2P-]<address>-<64 hex digits>", e.g. "P2P-02:00:00:00:00:01-" followed by 64 hex
// digits. Each call prepends one entry; nothing checks for an earlier entry with the same address.
int set_psk_list(wpa_network *ssid, const char *value) {
    int p2p = 0;
    if (strncmp(value, "P2P-", 4) == 0) {
        p2p = 1;
        value += 4;
    }
    wpa_psk_entry e{};
    // value[17] is the character after the 17-character colon form of the address, read only once
    // hwaddr_parse has succeeded.
    if (hwaddr_parse(value, e.addr) != 0 || value[17] != '-' || strlen(value + 18) != 64 ||
        hex_to_bin(value + 18, e.psk, 32) != 0)
        return -1;
    auto *n = static_cast<wpa_psk_entry *>(calloc(1, sizeof(wpa_psk_entry)));
    if (n == nullptr) return -1;
    *n = e;
    n->p2p = p2p;
    n->next = ssid->psk_list;
    ssid->psk_list = n;
    // The local copy holding the PSK is wiped once it is in the list.
    explicit_bzero(&e, sizeof(e));
    return 0;
}

int set_field(wpa_network *ssid, const NetField &f, const char *value) {
    switch (f.kind) {
    case NK::Int:
        return set_int(member<int>(ssid, f), f, value);
    case NK::Text:
        return set_text(member<wpa_text>(ssid, f), f, value);
    case NK::Psk:
        return set_psk(ssid, value);
    case NK::Password:
        return set_password(ssid, f, value);
    case NK::WepKey:
        return set_wep_key(member<wpa_text>(ssid, f), value);
    case NK::Proto:
    case NK::KeyMgmt:
    case NK::AuthAlg: {
        // Each kind picks its word table; an unknown word or an empty list refuses.
        int v = f.kind == NK::Proto     ? parse_words(value, proto_parse, std::size(proto_parse))
                : f.kind == NK::KeyMgmt ? parse_words(value, key_mgmt_words, std::size(key_mgmt_words))
                                        : parse_words(value, auth_alg_words, std::size(auth_alg_words));
        if (v < 0) return -1;
        int *field = member<int>(ssid, f);
        if (*field == v) return 1;
        *field = v;
        return 0;
    }
    case NK::Pairwise:
    case NK::Group: {
        int v = wpa_cipher_list_from_text(value);
        int allowed = f.kind == NK::Pairwise ? PairwiseAllowed : GroupAllowed;
        // An unparsable list, an empty one or a cipher outside the kind's set is refused.
        if (v < 0 || (v & ~allowed)) return -1;
        if (v == 0) return -1;
        // WEP bits pass the group check but are not stored: "CCMP WEP104" is stored as CCMP.
        if (f.kind == NK::Group) v &= ~(WPA_CIPHER_WEP40 | WPA_CIPHER_WEP104);
        int *field = member<int>(ssid, f);
        if (*field == v) return 1;
        *field = v;
        return 0;
    }
    case NK::Eap:
        return set_eap(ssid, value);
    case NK::Bssid:
        return set_addr(ssid->bssid, &ssid->bssid_set, value);
    case NK::P2pDevAddr:
        return set_addr(ssid->go_p2p_dev_addr, nullptr, value);
    case NK::AddrList:
        return set_addr_list(member<wpa_addr_list>(ssid, f), value, false);
    case NK::P2pClientList:
        return set_addr_list(member<wpa_addr_list>(ssid, f), value, true);
    // An int list is replaced whenever it parses and returns 0 even for the same numbers.
    case NK::IntList: {
        int *list;
        if (!parse_int_list(value, &list)) return -1;
        int **field = member<int *>(ssid, f);
        free(*field);
        *field = list;
        return 0;
    }
    case NK::PskList:
        return set_psk_list(ssid, value);
    }
    return -1;
}

// Returns a heap string in the form set_field reads back, or null when the field has no value;
// integers always print.
char *write_field(wpa_network *ssid, const NetField &f) {
    switch (f.kind) {
    case NK::Int:
        return str_printf("%d", *member<int>(ssid, f));
    case NK::Text:
    case NK::WepKey: {
        const wpa_text *t = member<wpa_text>(ssid, f);
        // An empty WEP key counts as unset.
        if (t->data == nullptr || (f.kind == NK::WepKey && t->len == 0)) return nullptr;
        return text_write(t->data, t->len);
    }
    case NK::Psk:
        // A passphrase is written quoted, else a set PSK as 64 hex digits; with neither the field
        // reads as null.
        if (ssid->passphrase != nullptr) return str_printf("\"%s\"", ssid->passphrase);
        if (ssid->psk_set) {
            char *buf = static_cast<char *>(malloc(65));
            if (buf != nullptr) wpa_snprintf_hex(buf, 65, ssid->psk, 32);
            return buf;
        }
        return nullptr;
    case NK::Password:
        if (ssid->password.data == nullptr) return nullptr;
        if (ssid->password_hashed) {
            char hex[33];
            // A hash is 16 bytes, so 32 hex digits and the terminator fill hex exactly.
            wpa_snprintf_hex(hex, sizeof(hex), ssid->password.data, ssid->password.len);
            return str_printf("hash:%s", hex);
        }
        return text_write(ssid->password.data, ssid->password.len);
    case NK::Proto:
        return write_words(ssid->proto, proto_print, std::size(proto_print));
    case NK::KeyMgmt:
        return write_words(ssid->key_mgmt, key_mgmt_words, std::size(key_mgmt_words));
    case NK::AuthAlg:
        return write_words(ssid->auth_alg, auth_alg_words, std::size(auth_alg_words));
    case NK::Pairwise:
    case NK::Group: {
        char buf[100];
        // The ciphers are joined by blanks; nothing written gives null.
        int len = wpa_cipher_list_to_text(buf, buf + sizeof(buf), *member<int>(ssid, f), " ");
        if (len <= 0) return nullptr;
        return strdup(buf);
    }
    case NK::Eap: {
        if (ssid->eap_methods == nullptr) return nullptr;
        std::string out;
        for (const eap_method_type *m = ssid->eap_methods;
             !(m->vendor == EAP_VENDOR_IETF && m->method == EAP_TYPE_NONE); m++) {
            const char *name = eap_peer_method_name_by_type(m->vendor, m->method);
            // Methods without a known name are left out; if none remain the field reads as null.
            if (name == nullptr) continue;
            if (!out.empty()) out += ' ';
            out += name;
        }
        return out.empty() ? nullptr : strdup(out.c_str());
    }
    case NK::Bssid:
        return ssid->bssid_set ? addr_text(ssid->bssid) : nullptr;
    case NK::P2pDevAddr:
        return is_zero_ether_addr(ssid->go_p2p_dev_addr) ? nullptr : addr_text(ssid->go_p2p_dev_addr);
    case NK::AddrList:
    case NK::P2pClientList:
        return write_addr_list(member<wpa_addr_list>(ssid, f));
    case NK::IntList:
        return write_int_list(*member<int *>(ssid, f));
    case NK::PskList:
        // psk_list entries are never written back.
        return nullptr;
    }
    return nullptr;
}

void free_addr_list(wpa_addr_list *l) {
    free(l->entries);
    l->entries = nullptr;
    l->count = 0;
}

// The PSK from a passphrase and an SSID: PBKDF2-HMAC-SHA1, 4096 iterations, 32 bytes.
bool derive_psk(const char *passphrase, const uint8_t *ssid, size_t ssid_len, uint8_t *psk) {
    return crypto_pbkdf2_sha1(passphrase, ssid, ssid_len, 4096, psk, 32) == 0;
}

// ---------------------------------------------------------------- global options

enum class GK {
    Int,
    Str,
    NoCtrlIface,
    Bgscan,
    Ignore,
    Uuid,
    DevType,
    OsVersion,
    Bytes,
    BytesNonEmpty,
    SecDevType,
    PrefChan,
    NoGoFreq,
    Ipv4,
    Country,
    Hessid,
    IntList0,
    IntList,
};

// One global option: its name, kind and offset in wpa_config.
struct GlobalField {
    const char *name;
    GK kind;
    size_t off;
    bool limited;
    // Bounds used only when limited is set: the value for Int rows, the maximum length for Str
    // rows.
    int min, max;
    // Bits ORed into changed_parameters once the option is accepted.
    unsigned int changed;
};

#define G(name, kind, member, limited, min, max, changed)                                                    \
    { name, GK::kind, offsetof(wpa_config, member), limited, min, max, changed }
#define GINT(name) G(#name, Int, name, false, 0, 0, 0)
#define GRANGE(name, lo, hi) G(#name, Int, name, true, lo, hi, 0)
#define GSTR(name) G(#name, Str, name, false, 0, 0, 0)

// wpa_config_process_global takes the first row whose name, followed by '=', starts the line. The
// no_ctrl_interface and load_dynamic_eap rows carry ctrl_interface's offset, but their kinds are
// skipped by wpa_config_free, so ctrl_interface is freed once, through its own row.
const GlobalField global_fields[] = {
    GSTR(ctrl_interface),
    G("no_ctrl_interface", NoCtrlIface, ctrl_interface, false, 0, 0, 0),
    GSTR(ctrl_interface_group),
    GRANGE(eapol_version, 1, 2),
    GINT(ap_scan),
    G("bgscan", Bgscan, bgscan, false, 0, 0, 0),
    GINT(disable_scan_offload),
    GINT(fast_reauth),
    GSTR(opensc_engine_path),
    GSTR(pkcs11_engine_path),
    GSTR(pkcs11_module_path),
    GSTR(openssl_ciphers),
    GSTR(pcsc_reader),
    GSTR(pcsc_pin),
    GINT(external_sim),
    GSTR(driver_param),
    GINT(dot11RSNAConfigPMKLifetime),
    GINT(dot11RSNAConfigPMKReauthThreshold),
    GINT(dot11RSNAConfigSATimeout),
    G("load_dynamic_eap", Ignore, ctrl_interface, false, 0, 0, 0),
    G("uuid", Uuid, uuid, false, 0, 0, CFG_CHANGED_UUID),
    G("device_name", Str, device_name, true, 0, 32, CFG_CHANGED_DEVICE_NAME),
    G("manufacturer", Str, manufacturer, true, 0, 64, CFG_CHANGED_WPS_STRING),
    G("model_name", Str, model_name, true, 0, 32, CFG_CHANGED_WPS_STRING),
    G("model_number", Str, model_number, true, 0, 32, CFG_CHANGED_WPS_STRING),
    G("serial_number", Str, serial_number, true, 0, 32, CFG_CHANGED_WPS_STRING),
    G("device_type", DevType, device_type, false, 0, 0, CFG_CHANGED_DEVICE_TYPE),
    G("os_version", OsVersion, os_version, false, 0, 0, CFG_CHANGED_OS_VERSION),
    G("config_methods", Str, config_methods, false, 0, 0, CFG_CHANGED_CONFIG_METHODS),
    GRANGE(wps_cred_processing, 0, 2),
    G("wps_vendor_ext_m1", BytesNonEmpty, wps_vendor_ext_m1, false, 0, 0, CFG_CHANGED_VENDOR_EXTENSION),
    G("sec_device_type", SecDevType, sec_device_type, false, 0, 0, CFG_CHANGED_SEC_DEVICE_TYPE),
    G("p2p_listen_reg_class", Int, p2p_listen_reg_class, false, 0, 0, CFG_CHANGED_P2P_LISTEN_CHANNEL),
    G("p2p_listen_channel", Int, p2p_listen_channel, false, 0, 0, CFG_CHANGED_P2P_LISTEN_CHANNEL),
    G("p2p_oper_reg_class", Int, p2p_oper_reg_class, false, 0, 0, CFG_CHANGED_P2P_OPER_CHANNEL),
    G("p2p_oper_channel", Int, p2p_oper_channel, false, 0, 0, CFG_CHANGED_P2P_OPER_CHANNEL),
    GRANGE(p2p_go_intent, 0, 15),
    G("p2p_ssid_postfix", Str, p2p_ssid_postfix, false, 0, 0, CFG_CHANGED_P2P_SSID_POSTFIX),
    GRANGE(persistent_reconnect, 0, 1),
    G("p2p_intra_bss", Int, p2p_intra_bss, true, 0, 1, CFG_CHANGED_P2P_INTRA_BSS),
    GINT(p2p_group_idle),
    GRANGE(p2p_go_freq_change_policy, 0, 3),
    G("p2p_passphrase_len", Int, p2p_passphrase_len, true, 8, 63, CFG_CHANGED_P2P_PASSPHRASE_LEN),
    G("p2p_pref_chan", PrefChan, p2p_pref_chan, false, 0, 0, CFG_CHANGED_P2P_PREF_CHAN),
    G("p2p_no_go_freq", NoGoFreq, p2p_no_go_freq, false, 0, 0, CFG_CHANGED_P2P_PREF_CHAN),
    GRANGE(p2p_add_cli_chan, 0, 1),
    GRANGE(p2p_optimize_listen_chan, 0, 1),
    GINT(p2p_go_ht40),
    GINT(p2p_go_vht),
    GINT(p2p_disabled),
    GRANGE(p2p_go_ctwindow, 0, 127),
    GINT(p2p_no_group_iface),
    GRANGE(p2p_ignore_shared_freq, 0, 1),
    G("ip_addr_go", Ipv4, ip_addr_go, false, 0, 0, 0),
    G("ip_addr_mask", Ipv4, ip_addr_mask, false, 0, 0, 0),
    G("ip_addr_start", Ipv4, ip_addr_start, false, 0, 0, 0),
    G("ip_addr_end", Ipv4, ip_addr_end, false, 0, 0, 0),
    GRANGE(p2p_cli_probe, 0, 1),
    G("country", Country, country, false, 0, 0, CFG_CHANGED_COUNTRY),
    GINT(bss_max_count),
    GINT(bss_expiration_age),
    GINT(bss_expiration_scan_count),
    GRANGE(filter_ssids, 0, 1),
    G("filter_rssi", Int, filter_rssi, true, -100, INT_MAX, 0),
    GINT(max_num_sta),
    GRANGE(disassoc_low_ack, 0, 1),
    GRANGE(interworking, 0, 1),
    G("hessid", Hessid, hessid, false, 0, 0, 0),
    GRANGE(access_network_type, 0, 15),
    GRANGE(pbc_in_m1, 0, 1),
    GSTR(autoscan),
    G("wps_nfc_dev_pw_id", Int, wps_nfc_dev_pw_id, true, 16, 65535, CFG_CHANGED_NFC_PASSWORD_TOKEN),
    G("wps_nfc_dh_pubkey", Bytes, wps_nfc_dh_pubkey, false, 0, 0, CFG_CHANGED_NFC_PASSWORD_TOKEN),
    G("wps_nfc_dh_privkey", Bytes, wps_nfc_dh_privkey, false, 0, 0, CFG_CHANGED_NFC_PASSWORD_TOKEN),
    G("wps_nfc_dev_pw", Bytes, wps_nfc_dev_pw, false, 0, 0, CFG_CHANGED_NFC_PASSWORD_TOKEN),
    G("ext_password_backend", Str, ext_password_backend, false, 0, 0, CFG_CHANGED_EXT_PW_BACKEND),
    GINT(p2p_go_max_inactivity),
    GRANGE(auto_interworking, 0, 1),
    GINT(okc),
    GINT(pmf),
    G("sae_groups", IntList0, sae_groups, false, 0, 0, 0),
    GINT(dtim_period),
    GINT(beacon_int),
    G("ap_vendor_elements", BytesNonEmpty, ap_vendor_elements, false, 0, 0, 0),
    GRANGE(ignore_old_scan_res, 0, 1),
    G("freq_list", IntList, freq_list, false, 0, 0, 0),
    GINT(scan_cur_freq),
    GINT(sched_scan_interval),
    GINT(tdls_external_control),
    GSTR(osu_dir),
    GSTR(wowlan_triggers),
    GINT(p2p_search_delay),
    GINT(mac_addr),
    GINT(rand_addr_lifetime),
    GINT(preassoc_mac_addr),
    GINT(key_mgmt_offload),
    GINT(passive_scan),
    GINT(reassoc_same_bss_optim),
    GINT(wps_priority),
    GRANGE(wpa_rsc_relaxation, 0, 1),
    G("sched_scan_plans", Str, sched_scan_plans, false, 0, 0, CFG_CHANGED_SCHED_SCAN_PLANS),
    GINT(gas_address3),
    GRANGE(ftm_responder, 0, 1),
    GRANGE(ftm_initiator, 0, 1),
};
// Keeps the row count in step with the table; wpa_config_global_field_count reports the same
// number.
static_assert(sizeof(global_fields) / sizeof(global_fields[0]) == 104,
              "the global option table has 104 entries");

// Global counterpart of member<T>.
template <typename T> T *gmember(wpa_config *c, const GlobalField &f) {
    return reinterpret_cast<T *>(reinterpret_cast<char *>(c) + f.off);
}

// WPS device type: category (decimal), OUI (8 hexadecimal digits), subcategory (decimal).
bool parse_dev_type(const char *value, uint8_t *out) {
    char *end;
    errno = 0;
    unsigned long cat = strtoul(value, &end, 10);
    // The category must be at most 0xffff and followed by '-'. Example: "10-00112233-5" gives 00
    // 0a, then 00 11 22 33, then 00 05.
    if (end == value || *end != '-' || cat > 0xffff || errno) return false;
    const char *oui = end + 1;
    uint8_t ouib[4];
    if (strlen(oui) < 9 || oui[8] != '-' || hex_to_bin(oui, ouib, 4) != 0) return false;
    const char *sub = oui + 9;
    unsigned long subc = strtoul(sub, &end, 10);
    if (end == sub || *end != '\0' || subc > 0xffff || errno) return false;
    wpa_put_be16(out, static_cast<uint16_t>(cat));
    memcpy(out + 2, ouib, 4);
    wpa_put_be16(out + 6, static_cast<uint16_t>(subc));
    return true;
}

// Groups of 4, 2, 2, 2 and 6 bytes, that is 8-4-4-4-12 hex digits joined by '-'; anything after
// the last group refuses the value and leaves out untouched.
bool parse_uuid(const char *value, uint8_t *out) {
    static const int groups[] = {4, 2, 2, 2, 6};
    const char *pos = value;
    uint8_t bin[16];
    size_t o = 0;
    for (size_t g = 0; g < std::size(groups); g++) {
        if (hex_to_bin(pos, bin + o, static_cast<size_t>(groups[g])) != 0) return false;
        pos += 2 * groups[g];
        o += static_cast<size_t>(groups[g]);
        if (g + 1 < std::size(groups)) {
            if (*pos != '-') return false;
            pos++;
        }
    }
    if (*pos != '\0') return false;
    memcpy(out, bin, 16);
    return true;
}

// Global setters return only 0 or -1; unlike network fields there is no same-value answer.
int set_global(wpa_config *config, const GlobalField &f, const char *value) {
    switch (f.kind) {
    // Integers are stored without a same-value check; a value out of a limited row's range is
    // refused.
    case GK::Int: {
        int v;
        if (!parse_int(value, &v) || (f.limited && (v < f.min || v > f.max))) return -1;
        *gmember<int>(config, f) = v;
        return 0;
    }
    case GK::Str: {
        size_t len = strlen(value);
        // A newline is refused since it would break the one-line name=value form; limited rows
        // also cap the length, e.g. 32 bytes for device_name.
        if (has_newline(value) || (f.limited && len > static_cast<size_t>(f.max))) return -1;
        char *copy = strdup(value);
        if (copy == nullptr) return -1;
        char **field = gmember<char *>(config, f);
        free(*field);
        *field = copy;
        return 0;
    }
    case GK::NoCtrlIface:
        // Clears ctrl_interface whatever value follows.
        free(config->ctrl_interface);
        config->ctrl_interface = nullptr;
        return 0;
    case GK::Bgscan: {
        size_t len;
        // bgscan goes through the same string parser as network text, so it may be quoted.
        char *parsed = wpa_config_parse_string(value, &len);
        if (parsed == nullptr) return -1;
        free(config->bgscan);
        config->bgscan = parsed;
        return 0;
    }
    case GK::Ignore:
        // Accepted and dropped.
        return 0;
    case GK::Uuid:
        return parse_uuid(value, config->uuid) ? 0 : -1;
    case GK::DevType:
        return parse_dev_type(value, config->device_type) ? 0 : -1;
    case GK::OsVersion: {
        uint8_t v[4];
        if (strlen(value) != 8 || hex_to_bin(value, v, 4) != 0) return -1;
        memcpy(config->os_version, v, 4);
        return 0;
    }
    case GK::Bytes:
    case GK::BytesNonEmpty: {
        wpa_buf *b = wpa_buf_parse_hex(value);
        // A parse failure, or an empty buffer on a BytesNonEmpty row, refuses and keeps the old
        // buffer.
        if (b == nullptr || (f.kind == GK::BytesNonEmpty && wpa_buf_len(b) == 0)) {
            wpa_buf_free(b);
            return -1;
        }
        wpa_buf **field = gmember<wpa_buf *>(config, f);
        // The old buffer is wiped before it is freed.
        wpa_buf_clear_free(*field);
        *field = b;
        return 0;
    }
    case GK::SecDevType: {
        // Each sec_device_type line adds one type, up to MAX_SEC_DEVICE_TYPES.
        if (config->num_sec_device_types >= MAX_SEC_DEVICE_TYPES) return -1;
        uint8_t t[8];
        if (!parse_dev_type(value, t)) return -1;
        memcpy(config->sec_device_type[config->num_sec_device_types++], t, 8);
        return 0;
    }
    // "class:channel" pairs split by commas, each number at most 255: "81:1,115:36" gives two
    // entries. Any bad pair refuses the value and keeps the old list; an empty value stores an
    // empty list.
    case GK::PrefChan: {
        p2p_channel_pref *list = nullptr;
        unsigned int n = 0;
        const char *pos = value;
        while (pos && *pos) {
            char *end;
            unsigned long cls = strtoul(pos, &end, 10);
            if (end == pos || *end != ':') {
                free(list);
                return -1;
            }
            const char *c = end + 1;
            unsigned long chan = strtoul(c, &end, 10);
            if (end == c || (*end != '\0' && *end != ',') || cls > 255 || chan > 255) {
                free(list);
                return -1;
            }
            auto *nl = static_cast<p2p_channel_pref *>(realloc(list, (n + 1) * sizeof(p2p_channel_pref)));
            if (nl == nullptr) {
                free(list);
                return -1;
            }
            list = nl;
            list[n++] = {static_cast<unsigned>(cls), static_cast<unsigned>(chan)};
            pos = *end == ',' ? end + 1 : nullptr;
        }
        free(config->p2p_pref_chan);
        config->p2p_pref_chan = list;
        config->num_p2p_pref_chan = n;
        return 0;
    }
    case GK::NoGoFreq:
        return freq_range_list_parse(&config->p2p_no_go_freq, value);
    case GK::Ipv4: {
        in_addr a;
        // Dotted IPv4 text; the four bytes are stored in network order.
        if (inet_pton(AF_INET, value, &a) != 1) return -1;
        memcpy(gmember<uint8_t>(config, f), &a, 4);
        return 0;
    }
    case GK::Country:
        // Takes the first two characters and ignores the rest, so "US" and "USA" both store US.
        if (value[0] == '\0' || value[1] == '\0') return -1;
        config->country[0] = value[0];
        config->country[1] = value[1];
        return 0;
    case GK::Hessid: {
        uint8_t a[6];
        // The compact address form must use the whole value.
        int used = hwaddr_compact_parse(value, a);
        if (used < 0 || value[used] != '\0') return -1;
        memcpy(config->hessid, a, 6);
        return 0;
    }
    case GK::IntList0:
    case GK::IntList: {
        int *list;
        if (!parse_int_list(value, &list)) return -1;
        int **field = gmember<int *>(config, f);
        free(*field);
        *field = list;
        return 0;
    }
    }
    return -1;
}

// The option's value text; -1 for options without a text form or when it does not fit.
int get_global(wpa_config *config, const GlobalField &f, char *buf, size_t buflen) {
    int res;
    switch (f.kind) {
    case GK::Int:
        res = snprintf(buf, buflen, "%d", *gmember<int>(config, f));
        break;
    case GK::Str:
    case GK::Bgscan: {
        const char *s = *gmember<char *>(config, f);
        // An unset string prints as "null".
        res = snprintf(buf, buflen, "%s", s ? s : "null");
        break;
    }
    case GK::Ipv4: {
        char txt[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, gmember<uint8_t>(config, f), txt, sizeof(txt)) == nullptr) return -1;
        res = snprintf(buf, buflen, "%s", txt);
        break;
    }
    default:
        return -1;
    }
    // Truncated output counts as failure.
    if (res < 0 || static_cast<size_t>(res) >= buflen) return -1;
    return res;
}

} // namespace

// ---------------------------------------------------------------- configuration

wpa_config *wpa_config_alloc_empty(const char *ctrl_interface, const char *driver_param) {
    // calloc zeroes every member; only non-zero defaults are set below.
    auto *config = static_cast<wpa_config *>(calloc(1, sizeof(wpa_config)));
    if (config == nullptr) return nullptr;
    // Each row holds cwmin, cwmax, aifs, txop_limit and admission_control_mandatory, the order
    // config_wmm_ac copies them in.
    config->wmm_ac_params[0] = {4, 10, 3, 0, 0};
    config->wmm_ac_params[1] = {4, 10, 7, 0, 0};
    config->wmm_ac_params[2] = {3, 4, 2, 3000 / 32, 0};
    config->wmm_ac_params[3] = {2, 3, 2, 1500 / 32, 0};
    config->eapol_version = 1;
    config->ap_scan = 1;
    config->fast_reauth = 1;
    config->p2p_go_intent = 7;
    config->p2p_intra_bss = 1;
    config->p2p_go_freq_change_policy = 2;
    config->p2p_go_max_inactivity = 300;
    config->bss_max_count = 200;
    config->bss_expiration_age = 180;
    config->bss_expiration_scan_count = 2;
    config->max_num_sta = 128;
    config->access_network_type = 15;
    config->p2p_search_delay = 500;
    config->rand_addr_lifetime = 60;
    config->key_mgmt_offload = 1;
    config->wpa_rsc_relaxation = 1;
    config->ctrl_interface = os_strdup(ctrl_interface);
    config->driver_param = os_strdup(driver_param);
    // A failed copy of a given string frees the whole configuration; a null argument leaves its
    // member null.
    if ((ctrl_interface && !config->ctrl_interface) || (driver_param && !config->driver_param)) {
        wpa_config_free(config);
        return nullptr;
    }
    return config;
}

void wpa_config_free(wpa_config *config) {
    // Null is accepted.
    if (config == nullptr) return;
    for (wpa_network *s = config->ssid, *next; s != nullptr; s = next) {
        next = s->next;
        wpa_config_free_network(s);
    }
    for (wpa_cred *c = config->cred, *next; c != nullptr; c = next) {
        next = c->next;
        wpa_config_free_cred(c);
    }
    wpa_config_flush_blobs(config);
    free(config->pssid);
    // Strings, byte buffers and int lists are found through the option table and freed once each,
    // strings and buffers wiped first.
    for (const GlobalField &f : global_fields) {
        switch (f.kind) {
        case GK::Str:
        case GK::Bgscan: {
            char **s = gmember<char *>(config, f);
            str_clear_free(*s);
            *s = nullptr;
            break;
        }
        case GK::Bytes:
        case GK::BytesNonEmpty: {
            wpa_buf **b = gmember<wpa_buf *>(config, f);
            wpa_buf_clear_free(*b);
            *b = nullptr;
            break;
        }
        case GK::IntList0:
        case GK::IntList: {
            int **l = gmember<int *>(config, f);
            free(*l);
            *l = nullptr;
            break;
        }
        default:
            break;
        }
    }
    // The preferred-channel array and the no-GO range list are freed outside the table loop.
    free(config->p2p_pref_chan);
    free(config->p2p_no_go_freq.range);
    free(config);
}

// Applied to a zeroed network; the -1 defaults of proactive_key_caching and mac_addr are the ones
// set_int accepts back below their range.
void wpa_config_set_network_defaults(wpa_network *ssid) {
    ssid->proto = WPA_PROTO_WPA | WPA_PROTO_RSN;
    ssid->pairwise_cipher = WPA_CIPHER_CCMP | WPA_CIPHER_TKIP;
    ssid->group_cipher = WPA_CIPHER_CCMP | WPA_CIPHER_TKIP;
    ssid->key_mgmt = WPA_KEY_MGMT_PSK | WPA_KEY_MGMT_IEEE8021X;
    ssid->eapol_flags = 3;
    ssid->fragment_size = 1398;
    ssid->sim_num = 1;
    ssid->bg_scan_period = -1;
    ssid->eap_workaround = -1;
    ssid->proactive_key_caching = -1;
    ssid->mac_addr = -1;
}

wpa_network *wpa_config_add_network(wpa_config *config) {
    // The new id is one above the highest in use: ids 0 and 3 give 4, an empty list gives 0, and a
    // removed top id is handed out again. At INT_MAX no network is added.
    int id = -1;
    wpa_network *last = nullptr;
    for (wpa_network *s = config->ssid; s != nullptr; s = s->next) {
        if (s->id > id) id = s->id;
        last = s;
    }
    if (id == INT_MAX) return nullptr;
    // The network is zeroed; wpa_config_set_network_defaults is a separate call.
    auto *ssid = static_cast<wpa_network *>(calloc(1, sizeof(wpa_network)));
    if (ssid == nullptr) return nullptr;
    ssid->id = id + 1;
    (last ? last->next : config->ssid) = ssid;
    // If the priority list cannot be rebuilt, the network is unlinked again and nothing changes.
    if (wpa_config_update_prio_list(config) < 0) {
        (last ? last->next : config->ssid) = nullptr;
        free(ssid);
        return nullptr;
    }
    return ssid;
}

wpa_network *wpa_config_get_network(wpa_config *config, int id) {
    for (wpa_network *s = config->ssid; s != nullptr; s = s->next)
        if (s->id == id) return s;
    return nullptr;
}

int wpa_config_remove_network(wpa_config *config, int id) {
    wpa_network *prev = nullptr;
    for (wpa_network *s = config->ssid; s != nullptr; prev = s, s = s->next) {
        if (s->id != id) continue;
        (prev ? prev->next : config->ssid) = s->next;
        // Rebuilt after unlinking and before freeing, so pssid never points at the freed network.
        wpa_config_update_prio_list(config);
        wpa_config_free_network(s);
        return 0;
    }
    return -1;
}

// Groups networks by priority: pssid holds one head per priority, highest first, and each group
// chains through pnext in list order. Example: priorities 1, 5, 1 give heads [5, first 1], the
// first 1 chained to the second, and num_prio 2.
int wpa_config_update_prio_list(wpa_config *config) {
    size_t count = 0;
    for (wpa_network *s = config->ssid; s != nullptr; s = s->next)
        count++;
    // count + 1 slots always suffice since there are at most count groups, and the allocation
    // stays non-zero for an empty list.
    auto **heads = static_cast<wpa_network **>(calloc(count + 1, sizeof(wpa_network *)));
    if (heads == nullptr) return -1;
    size_t groups = 0;
    for (wpa_network *s = config->ssid; s != nullptr; s = s->next) {
        s->pnext = nullptr;
        size_t g = 0;
        while (g < groups && heads[g]->priority > s->priority)
            g++;
        if (g < groups && heads[g]->priority == s->priority) {
            wpa_network *tail = heads[g];
            while (tail->pnext != nullptr)
                tail = tail->pnext;
            tail->pnext = s;
        } else {
            // Shifts the lower-priority heads right to insert a new group in descending order.
            memmove(heads + g + 1, heads + g, (groups - g) * sizeof(wpa_network *));
            heads[g] = s;
            groups++;
        }
    }
    // The old array is replaced only here; an allocation failure above keeps pssid as it was.
    free(config->pssid);
    config->pssid = heads;
    config->num_prio = groups;
    return 0;
}

void wpa_config_free_network(wpa_network *ssid) {
    if (ssid == nullptr) return;
    // Frees table members by kind; the passphrase, PSK list, EAP methods and members outside the
    // table are freed after the loop.
    for (const NetField &f : net_fields) {
        switch (f.kind) {
        case NK::Text:
        case NK::WepKey:
        case NK::Password:
            text_clear(member<wpa_text>(ssid, f));
            break;
        case NK::AddrList:
        case NK::P2pClientList:
            free_addr_list(member<wpa_addr_list>(ssid, f));
            break;
        case NK::IntList:
            free(*member<int *>(ssid, f));
            break;
        default:
            break;
        }
    }
    str_clear_free(ssid->passphrase);
    for (wpa_psk_entry *p = ssid->psk_list, *next; p != nullptr; p = next) {
        next = p->next;
        bin_clear_free(p, sizeof(*p));
    }
    free(ssid->eap_methods);
    text_clear(&ssid->new_password);
    text_clear(&ssid->otp);
    text_clear(&ssid->sim_answer);
    free(ssid->pending_req_otp);
    // The whole struct is wiped before it is freed.
    bin_clear_free(ssid, sizeof(*ssid));
}

int wpa_config_set_network_field(wpa_network *ssid, const char *var, const char *value, int line) {
    (void)line;
    // Null arguments and unknown names return -1; otherwise the result follows set_field: 0
    // changed, 1 same, -1 refused.
    if (ssid == nullptr || var == nullptr || value == nullptr) return -1;
    const NetField *f = find_net_field(var);
    if (f == nullptr) return -1;
    return set_field(ssid, *f, value);
}

bool wpa_config_network_field_known(const char *var) {
    return find_net_field(var) != nullptr;
}

char *wpa_config_get_network_field(wpa_network *ssid, const char *var) {
    const NetField *f = find_net_field(var);
    if (f == nullptr) return nullptr;
    char *res = write_field(ssid, *f);
    if (res != nullptr && f->key) {
        // Keys never leave through GET_NETWORK: any value, an empty one too, shows as "*".
        str_clear_free(res);
        return strdup("*");
    }
    return res;
}

char *wpa_config_get_network_field_raw(wpa_network *ssid, const char *var) {
    const NetField *f = find_net_field(var);
    if (f == nullptr) return nullptr;
    char *res = write_field(ssid, *f);
    // Unmasked, keys included; a value holding a newline gives null.
    if (res != nullptr && has_newline(res)) {
        str_clear_free(res);
        return nullptr;
    }
    return res;
}

void wpa_config_update_psk(wpa_network *ssid) {
    // Needs both a passphrase and an SSID; psk_set is set only when derivation succeeds.
    if (ssid->passphrase == nullptr || ssid->ssid.data == nullptr) return;
    if (derive_psk(ssid->passphrase, ssid->ssid.data, ssid->ssid.len, ssid->psk)) ssid->psk_set = 1;
}

namespace {

// "wmm_ac_<category>_<parameter>=<value>": the access point's WMM parameters that the
// supplicant's configuration carries to every AP it starts. A refused value leaves the
// parameters as they were.
int config_wmm_ac(wpa_config *config, const char *text) {
    const char *eq = strchr(text, '=');
    if (eq == nullptr) return -1;
    // The name is the text before '=' and the value the text after it.
    const std::string name(text, static_cast<size_t>(eq - text));
    wmm_ac_params ac[4];
    // The parameters are copied into the AP-side layout, parsed there and copied back only on
    // success.
    for (int i = 0; i < 4; i++) {
        const wpa_wmm_ac &c = config->wmm_ac_params[i];
        ac[i] = {c.cwmin, c.cwmax, c.aifs, c.txop_limit, c.admission_control_mandatory};
    }
    if (apd_config_wmm_ac(ac, name.c_str(), eq + 1) < 0) return -1;
    for (int i = 0; i < 4; i++)
        config->wmm_ac_params[i] = {ac[i].cwmin, ac[i].cwmax, ac[i].aifs, ac[i].txop_limit,
                                    ac[i].admission_control_mandatory};
    return 0;
}

} // namespace

// Takes one "name=value" line and returns 0 when it was accepted, -1 otherwise.
int wpa_config_process_global(wpa_config *config, char *pos, int line) {
    (void)line;
    for (const GlobalField &f : global_fields) {
        size_t flen = strlen(f.name);
        // The '=' check keeps a row from taking a longer name it is a prefix of: the okc row
        // ignores "okcx=1".
        if (strncmp(pos, f.name, flen) != 0 || pos[flen] != '=') continue;
        if (set_global(config, f, pos + flen + 1) < 0) return -1;
        // Change bits are set only after the value was accepted.
        config->changed_parameters |= f.changed;
        // The password token comes from the configuration once its key or password is set;
        // the password id alone does not make one.
        if (strncmp(f.name, "wps_nfc_", 8) == 0 && strcmp(f.name, "wps_nfc_dev_pw_id") != 0)
            config->wps_nfc_pw_from_config = 1;
        return 0;
    }
    // A WMM parameter that was taken reports success: a configuration file holding one
    // would otherwise be refused whole by the reader, and SET would answer FAIL for a
    // setting that took effect.
    if (strncmp(pos, "wmm_ac_", 7) == 0) return config_wmm_ac(config, pos);
    return -1;
}

int wpa_config_get_global(const char *name, wpa_config *config, char *buf, size_t buflen) {
    // Exact name; -1 for an unknown name or an option with no text form.
    for (const GlobalField &f : global_fields)
        if (strcmp(f.name, name) == 0) return get_global(config, f, buf, buflen);
    return -1;
}

int wpa_config_dump_values(wpa_config *config, char *buf, size_t buflen) {
    char *pos = buf, *end = buf + buflen;
    // Each value is read into 4096 bytes; a longer one is left out.
    char value[4096];
    for (const GlobalField &f : global_fields) {
        // Rows without a stored value are skipped, as are options get_global cannot print.
        if (f.kind == GK::NoCtrlIface || f.kind == GK::Ignore) continue;
        if (get_global(config, f, value, sizeof(value)) < 0) continue;
        // Writes "name=value\n" per option and returns the bytes written, or -1 as soon as one
        // line does not fit.
        int res = snprintf(pos, static_cast<size_t>(end - pos), "%s=%s\n", f.name, value);
        if (res < 0 || res >= end - pos) return -1;
        pos += res;
    }
    return static_cast<int>(pos - buf);
}

const wpa_config_blob *wpa_config_get_blob(wpa_config *config, const char *name) {
    // First blob with the exact name, or null.
    for (wpa_config_blob *b = config->blobs; b != nullptr; b = b->next)
        if (strcmp(b->name, name) == 0) return b;
    return nullptr;
}

void wpa_config_set_blob(wpa_config *config, wpa_config_blob *blob) {
    // Takes over blob: any blob of the same name is freed first, then the new one goes to the
    // head.
    wpa_config_remove_blob(config, blob->name);
    blob->next = config->blobs;
    config->blobs = blob;
}

// Returns 0 when a blob was removed and -1 when none had the name.
int wpa_config_remove_blob(wpa_config *config, const char *name) {
    wpa_config_blob *prev = nullptr;
    for (wpa_config_blob *b = config->blobs; b != nullptr; prev = b, b = b->next) {
        if (strcmp(b->name, name) != 0) continue;
        (prev ? prev->next : config->blobs) = b->next;
        wpa_config_free_blob(b);
        return 0;
    }
    return -1;
}

void wpa_config_free_blob(wpa_config_blob *blob) {
    if (blob == nullptr) return;
    free(blob->name);
    // Blob data is wiped before it is freed.
    bin_clear_free(blob->data, blob->len);
    free(blob);
}

void wpa_config_flush_blobs(wpa_config *config) {
    for (wpa_config_blob *b = config->blobs, *next; b != nullptr; b = next) {
        next = b->next;
        wpa_config_free_blob(b);
    }
    config->blobs = nullptr;
}

size_t wpa_config_network_field_count() {
    return std::size(net_fields);
}

const char *wpa_config_network_field_name(size_t i) {
    // An index past the end gives null.
    return i < std::size(net_fields) ? net_fields[i].name : nullptr;
}

size_t wpa_config_global_field_count() {
    return std::size(global_fields);
}
