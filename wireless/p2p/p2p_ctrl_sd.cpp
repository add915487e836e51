// Service-discovery control words: queries in hexadecimal TLVs or in their UPnP and ASP
// forms, cancel, answers given by a client, external answering, the local service
// registry (Bonjour and UPnP here, ASP through the P2P services glue), P2P_FLUSH, and the
// P2P part of the interface's FLUSH. Every argument is checked whole before anything
// changes.
#include "wireless/core/ctrl_scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_glue.h"
#include "wireless/p2p/p2p_glue_sd.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_p2ps.h"

#include <cstdio>
#include <cstring>

namespace {

p2p_module *module(wpa_iface *iface) {
    if (iface->conf == nullptr || iface->conf->p2p_disabled) return nullptr;
    return static_cast<p2p_module *>(iface->global->p2p);
}

// An unsigned number of 1 to max_digits digits in the base, the whole text: true and the
// value, else false.
bool parse_number(const char *text, int base, size_t max_digits, unsigned long long *out) {
    const size_t len = strlen(text);
    if (len == 0 || len > max_digits) return false;
    unsigned long long v = 0;
    for (size_t i = 0; i < len; i++) {
        const int d = base == 16 ? hex2num(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (d < 0) return false;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    *out = v;
    return true;
}

// Cuts text at its first blank: the rest after it, or none when there is no blank.
char *split(char *text) {
    char *blank = strchr(text, ' ');
    if (blank == nullptr) return nullptr;
    *blank = '\0';
    return blank + 1;
}

// A peer address of 17 characters followed by a blank; the rest after it, or none.
char *parse_addr(char *text, uint8_t *addr) {
    if (strlen(text) < 18 || text[17] != ' ') return nullptr;
    text[17] = '\0';
    if (hwaddr_parse(text, addr) < 0) return nullptr;
    return text + 18;
}

// A one-byte UPnP version in hexadecimal (one or two digits).
bool parse_version(const char *text, uint8_t *version) {
    unsigned long long v;
    if (!parse_number(text, 16, 2, &v)) return false;
    *version = static_cast<uint8_t>(v);
    return true;
}

// "'text'" or plain text, with backslash escapes, unescaped in place: true when it is
// well formed.
bool unescape_in_place(char *text, size_t *len) {
    const size_t in = strlen(text);
    // An empty result is right only for an empty text, quoted or not.
    const bool empty = in == 0 || (text[0] == '\'' && (in == 1 || text[1] == '\''));
    *len = utf8_unescape(text, in, text, in + 1);
    if (*len == 0 && !empty) return false;
    text[*len] = '\0';
    return true;
}

uint64_t serv_disc_asp(wpa_iface *iface, const uint8_t *dst, char *pos) {
    // transaction id, blank, service name, then optionally a blank and the information
    char *name = split(pos);
    unsigned long long id;
    if (name == nullptr || !parse_number(pos, 16, 2, &id) || name[0] == '\0' || name[0] == ' ') return 0;
    char *info = split(name);
    if (info != nullptr && (info[0] == '\0' || info[0] == ' ')) info = nullptr;
    if (info != nullptr) {
        size_t len;
        if (!unescape_in_place(info, &len) || len > 0xff) return 0;
    }
    return supp_p2p_sd_send_asp_request(iface, dst, static_cast<uint8_t>(id), name, info);
}

} // namespace

int ctrl_p2p_serv_disc_req(wpa_iface *iface, char *args, char *reply, size_t size) {
    if (module(iface) == nullptr || args == nullptr) return -1;
    uint8_t addr[6];
    char *pos = parse_addr(args, addr);
    if (pos == nullptr) return -1;
    static const uint8_t zero[6] = {};
    const uint8_t *dst = memcmp(addr, zero, 6) == 0 ? nullptr : addr;
    uint64_t ref;
    if (strncmp(pos, "upnp ", 5) == 0) {
        pos += 5;
        uint8_t version;
        char *service = split(pos);
        if (service == nullptr || strlen(pos) != 2 || !parse_version(pos, &version)) return -1;
        ref = supp_p2p_sd_send_upnp_request(iface, dst, version, service);
    } else if (strncmp(pos, "asp ", 4) == 0) {
        ref = serv_disc_asp(iface, dst, pos + 4);
    } else {
        wpa_buf *tlvs = wpa_buf_parse_hex(pos);
        if (tlvs == nullptr) return -1;
        ref = supp_p2p_sd_send_request(iface, dst, tlvs);
        wpa_buf_free(tlvs);
    }
    if (ref == 0) return -1;
    const int n = snprintf(reply, size, "%llx", static_cast<unsigned long long>(ref));
    return n > 0 && static_cast<size_t>(n) < size ? n : -1;
}

int ctrl_p2p_serv_disc_cancel_req(wpa_iface *iface, char *args, char *, size_t) {
    unsigned long long ref;
    if (module(iface) == nullptr || args == nullptr || !parse_number(args, 16, 16, &ref)) return -1;
    return supp_p2p_sd_cancel_request(iface, ref) == 0 ? CTRL_REPLY_OK : -1;
}

int ctrl_p2p_serv_disc_resp(wpa_iface *iface, char *args, char *, size_t) {
    if (module(iface) == nullptr || args == nullptr) return -1;
    // frequency, address, dialog token, TLVs
    char *pos = split(args);
    unsigned long long freq, token;
    if (pos == nullptr || !parse_number(args, 10, 6, &freq) || freq == 0) return -1;
    uint8_t dst[6];
    pos = parse_addr(pos, dst);
    if (pos == nullptr) return -1;
    char *hex = split(pos);
    if (hex == nullptr || !parse_number(pos, 10, 3, &token) || token > 0xff) return -1;
    wpa_buf *tlvs = wpa_buf_parse_hex(hex);
    if (tlvs == nullptr) return -1;
    const int res =
        supp_p2p_sd_send_response(iface, static_cast<int>(freq), dst, static_cast<uint8_t>(token), tlvs);
    wpa_buf_free(tlvs);
    return res == 0 ? CTRL_REPLY_OK : -1;
}

int ctrl_p2p_service_update(wpa_iface *iface, char *, char *, size_t) {
    if (module(iface) == nullptr) return -1;
    supp_p2p_services_changed(iface);
    return CTRL_REPLY_OK;
}

int ctrl_p2p_serv_disc_external(wpa_iface *iface, char *args, char *, size_t) {
    if (args == nullptr || (strcmp(args, "0") != 0 && strcmp(args, "1") != 0)) return -1;
    return supp_p2p_sd_set_external(iface, args[0] == '1') == 0 ? CTRL_REPLY_OK : -1;
}

int ctrl_p2p_service_flush(wpa_iface *iface, char *, char *, size_t) {
    return supp_p2p_service_flush(iface) == 0 ? CTRL_REPLY_OK : -1;
}

int ctrl_p2p_service_add(wpa_iface *iface, char *args, char *, size_t) {
    if (module(iface) == nullptr || args == nullptr) return -1;
    char *pos = split(args);
    if (pos == nullptr) return -1;
    int res = -1;
    if (strcmp(args, "bonjour") == 0) {
        // query hex, blank, response hex
        char *resp_hex = split(pos);
        if (resp_hex == nullptr || pos[0] == '\0') return -1;
        wpa_buf *query = wpa_buf_parse_hex(pos);
        wpa_buf *resp = wpa_buf_parse_hex(resp_hex);
        if (query == nullptr || resp == nullptr) {
            wpa_buf_free(query);
            wpa_buf_free(resp);
            return -1;
        }
        res = supp_p2p_bonjour_service_add(iface, query, resp);
    } else if (strcmp(args, "upnp") == 0) {
        // version hex, blank, service
        uint8_t version;
        char *service = split(pos);
        if (service == nullptr || service[0] == '\0' || !parse_version(pos, &version)) return -1;
        res = supp_p2p_upnp_service_add(iface, version, service);
    } else if (strcmp(args, "asp") == 0) {
        res = supp_p2p_asp_service(iface, pos, 0);
        if (res == 0) supp_p2p_services_changed(iface);
    }
    return res == 0 ? CTRL_REPLY_OK : -1;
}

int ctrl_p2p_service_del(wpa_iface *iface, char *args, char *, size_t) {
    if (module(iface) == nullptr || args == nullptr) return -1;
    char *pos = split(args);
    if (pos == nullptr) return -1;
    int res = -1;
    if (strcmp(args, "bonjour") == 0) {
        wpa_buf *query = pos[0] != '\0' ? wpa_buf_parse_hex(pos) : nullptr;
        if (query == nullptr) return -1;
        res = supp_p2p_bonjour_service_del(iface, query);
        wpa_buf_free(query);
    } else if (strcmp(args, "upnp") == 0) {
        uint8_t version;
        char *service = split(pos);
        if (service == nullptr || service[0] == '\0' || !parse_version(pos, &version)) return -1;
        res = supp_p2p_upnp_service_del(iface, version, service);
    } else if (strcmp(args, "asp") == 0) {
        res = supp_p2p_asp_service_del(iface, pos);
        if (res == 0) supp_p2p_services_changed(iface);
    }
    return res == 0 ? CTRL_REPLY_OK : -1;
}

int ctrl_p2p_service_rep(wpa_iface *iface, char *args, char *, size_t) {
    if (module(iface) == nullptr || args == nullptr || strncmp(args, "asp ", 4) != 0) return -1;
    const int res = supp_p2p_asp_service(iface, args + 4, 1);
    if (res == 0) supp_p2p_services_changed(iface);
    return res == 0 ? CTRL_REPLY_OK : -1;
}

int ctrl_p2p_flush(wpa_iface *iface, char *, char *, size_t) {
    p2p_module *p2p = module(iface);
    if (p2p == nullptr) return -1;
    supp_p2p_sd_set_force_long(iface, 0);
    supp_p2p_halt_find(iface);
    p2p_flush_all(p2p);
    return CTRL_REPLY_OK;
}

void supp_p2p_flush_for_reset(wpa_iface *p2pdev) {
    wpa_global *global = p2pdev->global;
    if (global->p2p == nullptr) return;
    // Switched on first, so that what follows also reaches the state a "P2P_SET disabled"
    // left behind.
    p2pdev->conf->p2p_disabled = 0;
    supp_p2p_remove_group_by_name(p2pdev, "*");
    supp_p2p_cancel_operation(p2pdev);
    ctrl_p2p_flush(p2pdev, nullptr, nullptr, 0);
    supp_p2p_service_flush(p2pdev);
    // The run-time options of P2P_SET that live beside the module.
    global->p2p_per_sta_psk = 0;
    p2pdev->p2p_disable_ip_addr_req = 0;
    global->p2ps_group_pending = 0;
    global->p2ps_group_pending_freq = 0;
}
