// The connection command words: P2P_CONNECT, P2P_PROV_DISC, P2P_CANCEL, P2P_REJECT and
// P2P_UNAUTHORIZE. The argument parsers take the text as the control socket hands it
// over and read only within it; every value is checked before anything starts.
#include "wireless/core/config.h"
#include "wireless/core/ctrl_scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/p2p/p2p.h"
#include "wireless/p2p/p2p_conn_i.h"
#include "wireless/p2p/p2p_glue.h"
#include "wireless/p2p/p2p_glue_i.h"
#include "wireless/p2p/p2p_peer.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Argument texts of this many characters or more are refused before any parsing, and the lengths
// checked below stay inside this bound.
constexpr size_t MaxArgs = 512;
// The "xx:xx:xx:xx:xx:xx" form of a peer address, without a terminator.
constexpr size_t AddrTextLen = 17;

// A view into the caller's argument text, not terminated: p points inside that string and len
// counts the characters that belong to the word.
struct word {
    const char *p;
    size_t len;
};

// Exact match only; a word that merely starts with text fails on the length test.
bool is(const word &w, const char *text) {
    return strlen(text) == w.len && memcmp(w.p, text, w.len) == 0;
}

// The value after "key=" when the word starts with it.
bool value_of(const word &w, const char *key, word *value) {
    // The value may be empty: "freq=" yields a zero-length value, which the number parsers of the
    // callers then refuse.
    const size_t n = strlen(key);
    if (w.len < n || memcmp(w.p, key, n) != 0) return false;
    *value = {w.p + n, w.len - n};
    return true;
}

// A decimal of at most ten digits, optionally negative; false on anything else.
bool decimal(const word &w, long *out) {
    size_t i = 0;
    bool negative = false;
    if (w.len > 0 && w.p[0] == '-') {
        negative = true;
        i = 1;
    }
    // An empty number, a lone "-" and more than ten digits after the sign are all refused.
    if (w.len == i || w.len - i > 10) return false;
    long v = 0;
    for (; i < w.len; i++) {
        if (w.p[i] < '0' || w.p[i] > '9') return false;
        v = v * 10 + (w.p[i] - '0');
    }
    // The bound lets callers cast to int; a sign is allowed, so "-5" gives -5 and callers that
    // need a non-negative value check that themselves.
    if (v > INT_MAX) return false;
    *out = negative ? -v : v;
    return true;
}

// True for an empty word as well.
bool all_digits(const word &w) {
    for (size_t i = 0; i < w.len; i++)
        if (w.p[i] < '0' || w.p[i] > '9') return false;
    return true;
}

// The words of a text separated by blanks.
size_t split(const char *text, word *words, size_t max) {
    size_t n = 0;
    const char *p = text;
    // At most max words are taken; any words after that are dropped without an error.
    while (*p != '\0' && n < max) {
        while (*p == ' ')
            p++;
        // Trailing blanks end the text without producing an empty word.
        if (*p == '\0') break;
        const char *start = p;
        while (*p != '\0' && *p != ' ')
            p++;
        words[n++] = {start, static_cast<size_t>(p - start)};
    }
    return n;
}

// The leading peer address: exactly 17 characters, then a blank.
bool peer_address(const char *args, uint8_t *addr) {
    // At least 18 characters must exist, with a blank at position 17; strnlen bounds the scan so a
    // short string is never read past its terminator.
    if (strnlen(args, AddrTextLen + 1) < AddrTextLen + 1 || args[AddrTextLen] != ' ') return false;
    char text[AddrTextLen + 1];
    // hwaddr_parse needs a terminated string, so the address is copied out and the rest of the
    // arguments is kept away from it.
    memcpy(text, args, AddrTextLen);
    text[AddrTextLen] = '\0';
    return hwaddr_parse(text, addr) == 0;
}

// The width code of "freq2=" and "max_oper_chwidth=": -1 for a bad value.
int chwidth_code(long freq2, long chwidth) {
    // A positive freq2 gives 3 whatever the width; without one the width picks the code, so
    // freq2=0 with max_oper_chwidth=80 gives 1, and a negative freq2 or an unknown width gives -1
    // and fails the parse.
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

bool p2p_ready(wpa_iface *iface) {
    return supp_p2p_conn_module(iface) != nullptr;
}

int reply_text(char *reply, size_t size, const char *text) {
    // Returns -1 rather than a shortened reply when the text does not fit.
    const int n = snprintf(reply, size, "%s", text);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

// A bare peer address as the whole argument.
bool only_address(const char *args, uint8_t *addr) {
    // The whole argument must be the address: exactly 17 characters, nothing before or after.
    return args != nullptr && strnlen(args, AddrTextLen + 1) == AddrTextLen && hwaddr_parse(args, addr) == 0;
}

} // namespace

int supp_p2p_parse_connect(const char *args, int default_ht40, int default_vht, supp_p2p_connect_args *out) {
    // Everything starts cleared; -1 in persistent_id and go_intent means "not given". The function
    // returns 0 on success, -2 for a malformed PIN and -1 for any other error.
    memset(out, 0, sizeof(*out));
    out->persistent_id = -1;
    out->go_intent = -1;
    // The peer address and one blank must come first.
    if (args == nullptr || strnlen(args, MaxArgs) >= MaxArgs || !peer_address(args, out->peer)) return -1;
    word words[32];
    const size_t n = split(args + AddrTextLen + 1, words, sizeof(words) / sizeof(words[0]));
    // A method word is required after the address.
    if (n == 0) return -1;

    // Index of the first option word; it becomes 2 when a "display" word after a PIN has been used
    // up.
    size_t next = 1;
    const word &method = words[0];
    // "pin" asks for a generated PIN; generate_pin makes ctrl_p2p_connect print it in the reply.
    if (is(method, "pin")) {
        out->generate_pin = 1;
        out->wps_method = SUPP_P2P_WPS_DISPLAY;
    } else if (is(method, "pbc")) {
        out->wps_method = SUPP_P2P_WPS_PBC;
    } else if (memmem(method.p, method.len, "p2ps", 4) != nullptr) {
        out->wps_method = SUPP_P2P_WPS_P2PS;
    } else {
        // A PIN to use: four or eight digits, entered here unless "display" follows.
        if ((method.len != 4 && method.len != 8) || !all_digits(method)) return -2;
        memcpy(out->pin, method.p, method.len);
        out->pin[method.len] = '\0';
        out->wps_method = SUPP_P2P_WPS_KEYPAD;
        // Any word that begins with "display" right after the PIN switches the method to display.
        if (n > 1 && words[1].len >= 7 && memcmp(words[1].p, "display", 7) == 0) {
            out->wps_method = SUPP_P2P_WPS_DISPLAY;
            next = 2;
        }
    }

    // The width options are only combined after the loop, so their order among the words does not
    // matter.
    long freq2 = 0, chwidth = 0;
    int ht40 = 0, vht = 0;
    for (size_t i = next; i < n; i++) {
        const word &w = words[i];
        word v;
        long num;
        if (is(w, "persistent")) {
            out->persistent = 1;
        } else if (value_of(w, "persistent=", &v)) {
            // "persistent=<id>" also sets persistent and needs a non-negative id.
            if (!decimal(v, &num) || num < 0) return -1;
            out->persistent = 1;
            out->persistent_id = static_cast<int>(num);
        } else if (is(w, "join")) {
            out->join = 1;
        } else if (is(w, "auth")) {
            out->auth = 1;
        } else if (is(w, "auto")) {
            out->auto_join = 1;
        } else if (is(w, "provdisc")) {
            out->provdisc = 1;
        } else if (value_of(w, "go_intent=", &v)) {
            // Group owner intent is accepted only from 0 to 15.
            if (!decimal(v, &num) || num < 0 || num > 15) return -1;
            out->go_intent = static_cast<int>(num);
        } else if (value_of(w, "freq=", &v)) {
            if (!decimal(v, &num) || num <= 0) return -1;
            out->freq = static_cast<int>(num);
        } else if (value_of(w, "freq2=", &v)) {
            if (!decimal(v, &freq2)) return -1;
        } else if (value_of(w, "max_oper_chwidth=", &v)) {
            if (!decimal(v, &chwidth)) return -1;
        } else if (is(w, "ht40")) {
            ht40 = 1;
        } else if (is(w, "vht")) {
            vht = 1;
        } else if (value_of(w, "ssid=", &v)) {
            // The hex text must have an even, non-zero length of at most twice the SSID capacity,
            // so it fits in hex with its terminator; "ssid=414243" gives three bytes.
            if (v.len == 0 || v.len % 2 != 0 || v.len / 2 > sizeof(out->ssid)) return -1;
            char hex[2 * sizeof(out->ssid) + 1];
            memcpy(hex, v.p, v.len);
            hex[v.len] = '\0';
            if (hex_to_bin(hex, out->ssid, v.len / 2) != 0) return -1;
            out->ssid_len = v.len / 2;
        }
        // Other words are for other features and are left alone.
    }
    const int code = chwidth_code(freq2, chwidth);
    if (code < 0) return -1;
    out->chwidth = code;
    out->freq2 = static_cast<int>(freq2);
    out->vht = vht || default_vht;
    // VHT comes from the word or the configured default, and it implies HT40.
    out->ht40 = ht40 || default_ht40 || out->vht;
    return 0;
}

int supp_p2p_parse_prov_disc(const char *args, supp_p2p_prov_disc_args *out) {
    memset(out, 0, sizeof(*out));
    if (args == nullptr || strnlen(args, MaxArgs) >= MaxArgs || !peer_address(args, out->peer)) return -1;
    word words[3];
    const char *rest = args + AddrTextLen + 1;
    // The method must follow the address after exactly one blank.
    if (*rest == ' ') return -1;
    const size_t n = split(rest, words, 3);
    // One or two words only, and the method must fit out->method with its terminator.
    if (n == 0 || n > 2 || words[0].len >= sizeof(out->method)) return -1;
    memcpy(out->method, words[0].p, words[0].len);
    out->method[words[0].len] = '\0';
    // A second word sets type 1 for "join" or 2 for "auto"; without it the type stays 0.
    if (n == 2) {
        if (is(words[1], "join"))
            out->type = 1;
        else if (is(words[1], "auto"))
            out->type = 2;
        else
            return -1;
    }
    return 0;
}

int ctrl_p2p_connect(wpa_iface *iface, char *args, char *reply, size_t size) {
    if (!p2p_ready(iface)) return -1;
    supp_p2p_connect_args a;
    const int parsed = supp_p2p_parse_connect(args, iface->conf->p2p_go_ht40, iface->conf->p2p_go_vht, &a);
    // Only a malformed PIN gets its own reply text; every other parse error is a plain failure.
    if (parsed == -2) return reply_text(reply, size, "FAIL-INVALID-PIN\n");
    if (parsed < 0) return -1;
    if (a.persistent_id >= 0) {
        const wpa_network *entry = wpa_config_get_network(iface->conf, a.persistent_id);
        // The id must name a stored persistent group in which this device was the owner: disabled
        // 2 and mode P2P GO.
        if (entry == nullptr || entry->disabled != 2 || entry->mode != SUPP_MODE_P2P_GO) return -1;
    }
    const int res = supp_p2p_initiate_connect(iface, a.peer, a.pin[0] != '\0' ? a.pin : nullptr, a.wps_method,
                                              a.persistent, a.auto_join, a.join, a.auth, a.go_intent, a.freq,
                                              a.freq2, a.persistent_id, a.provdisc, a.ht40, a.vht, a.chwidth,
                                              a.ssid_len > 0 ? a.ssid : nullptr, a.ssid_len);
    // The PIN is wiped from this stack copy once it has been handed on.
    explicit_bzero(a.pin, sizeof(a.pin));
    if (res == -2) return reply_text(reply, size, "FAIL-CHANNEL-UNAVAILABLE\n");
    if (res == -3) return reply_text(reply, size, "FAIL-CHANNEL-UNSUPPORTED\n");
    if (res < 0) return -1;
    // res carries the generated PIN, printed as eight digits, so 1234567 becomes "01234567".
    if (a.generate_pin) {
        const int n = snprintf(reply, size, "%08d", res);
        return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
    }
    return CTRL_REPLY_OK;
}

int ctrl_p2p_prov_disc(wpa_iface *iface, char *args, char *, size_t) {
    if (!p2p_ready(iface)) return -1;
    supp_p2p_prov_disc_args a;
    if (supp_p2p_parse_prov_disc(args, &a) < 0) return -1;
    return supp_p2p_request_provision_discovery(iface, a.peer, a.method, a.type, nullptr) < 0 ? -1
                                                                                              : CTRL_REPLY_OK;
}

int ctrl_p2p_cancel(wpa_iface *iface, char *, char *, size_t) {
    if (!p2p_ready(iface)) return -1;
    return supp_p2p_cancel_operation(iface) < 0 ? -1 : CTRL_REPLY_OK;
}

int ctrl_p2p_reject(wpa_iface *iface, char *args, char *, size_t) {
    p2p_module *p2p = supp_p2p_conn_module(iface);
    uint8_t addr[6];
    if (p2p == nullptr || !only_address(args, addr)) return -1;
    // Rejecting a peer also ends the further steps of a pending long listen.
    if (iface->p2p_disc != nullptr) iface->p2p_disc->pending_long_listen_ms = 0;
    return p2p_reject_peer(p2p, addr) < 0 ? -1 : CTRL_REPLY_OK;
}

int ctrl_p2p_unauthorize(wpa_iface *iface, char *args, char *, size_t) {
    p2p_module *p2p = supp_p2p_conn_module(iface);
    uint8_t addr[6];
    if (p2p == nullptr || !only_address(args, addr)) return -1;
    return p2p_unauthorize(p2p, addr) < 0 ? -1 : CTRL_REPLY_OK;
}
