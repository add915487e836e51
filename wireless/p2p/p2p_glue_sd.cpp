// P2P service discovery in the supplicant: the module's hooks for requests and answers
// with their event lines, the registry of local services that answers requests (or a
// control-interface client does, when answering is external), and the queries users
// queue.
#include "wireless/p2p/p2p_glue_sd.h"

#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_sd.h"
#include "wireless/p2p/p2p_sd_services.h"

#include <cstdlib>
#include <cstring>

namespace {

#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// Answers longer than this are reported by their length only.
constexpr size_t SD_RESP_EVENT_MAX = 1500;

// Yields null when the interface has no global state, no configuration, or has P2P disabled in its
// own configuration, so every entry point below fails early through this one check.
p2p_module *module(wpa_iface *iface) {
    if (iface == nullptr || iface->global == nullptr || iface->conf == nullptr || iface->conf->p2p_disabled)
        return nullptr;
    return static_cast<p2p_module *>(iface->global->p2p);
}

// The registry is created lazily and only when make is true; calloc zeroes it, so a new registry
// starts with answering internal and long answers not forced.
supp_p2p_services *services(wpa_global *global, bool make) {
    if (global->p2p_services == nullptr && make)
        global->p2p_services = static_cast<supp_p2p_services *>(calloc(1, sizeof(supp_p2p_services)));
    return global->p2p_services;
}

// The module's ASP advertisements as service discovery reports them, in a new array
// (null with none, or when out of memory: ASP queries are then answered as protocol not
// available); the entries point into the advertisements.
p2p_srv_asp *collect_asp(p2p_module *p2p, size_t *num) {
    *num = 0;
    for (const p2ps_advertisement *a = p2p->p2ps_adv_list; a; a = a->next)
        (*num)++;
    if (*num == 0) return nullptr;
    // Counting first and then filling with the same walk keeps i below *num, as long as the
    // advertisement list does not change between the two loops.
    auto *asp = static_cast<p2p_srv_asp *>(calloc(*num, sizeof(p2p_srv_asp)));
    if (asp == nullptr) {
        *num = 0;
        return nullptr;
    }
    size_t i = 0;
    // The copied names and info are not duplicated, so the array is only valid while the
    // advertisements live unchanged; callers free it right after use.
    for (const p2ps_advertisement *a = p2p->p2ps_adv_list; a; a = a->next, i++)
        asp[i] = {a->id, a->svc_name, a->state, a->config_methods, a->svc_info};
    return asp;
}

// The TLVs as hexadecimal text (empty when out of memory); freed by the caller.
char *hex_text(const uint8_t *data, size_t len) {
    // Two hexadecimal digits per byte plus the terminator, so 3 bytes need 7 characters.
    char *hex = static_cast<char *>(malloc(2 * len + 1));
    if (hex == nullptr) return nullptr;
    wpa_snprintf_hex(hex, 2 * len + 1, data, len);
    return hex;
}

// Text of a peer's bytes for an event line: a backslash before "'" and "\", control
// characters as "\x" and two hexadecimal digits, so that nothing a peer sends can end or
// forge a line.
char *event_text(const uint8_t *data, size_t len) {
    // Four characters per byte covers the longest escape; for example, byte 0x0a becomes the four
    // characters backslash, x, 0, a.
    char *out = static_cast<char *>(malloc(4 * len + 1));
    if (out == nullptr) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        const uint8_t c = data[i];
        // Escaping the quote matters because the info text is wrapped in single quotes in the
        // event line.
        if (c == '\'' || c == '\\') {
            out[o++] = '\\';
            out[o++] = static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            static const char digits[] = "0123456789abcdef";
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = digits[c >> 4];
            out[o++] = digits[c & 0xf];
        } else {
            out[o++] = static_cast<char>(c);
        }
    }
    out[o] = '\0';
    return out;
}

struct asp_event_ctx {
    wpa_iface *iface;
    const uint8_t *sa;
};

// Called once per ASP entry found in an answer. If the name cannot be converted, the entry is
// skipped without an event. If info is present but cannot be converted, no event is sent either.
void asp_answer_event(void *ctx, const p2p_sd_asp_entry *e) {
    const auto *c = static_cast<const asp_event_ctx *>(ctx);
    char *name = event_text(e->name, e->name_len);
    if (name == nullptr) return;
    if (e->info_len == 0) {
        wpa_msg_global(c->iface, MSG_INFO, "P2P-SERV-ASP-RESP %02x:%02x:%02x:%02x:%02x:%02x %x %x %x %x %s",
                       MAC_ARGS(c->sa), e->trans_id, e->adv_id, e->state, e->config_methods, name);
    } else {
        char *info = event_text(e->info, e->info_len);
        if (info != nullptr)
            wpa_msg_global(c->iface, MSG_INFO,
                           "P2P-SERV-ASP-RESP %02x:%02x:%02x:%02x:%02x:%02x %x %x %x %x %s '%s'",
                           MAC_ARGS(c->sa), e->trans_id, e->adv_id, e->state, e->config_methods, name, info);
        free(info);
    }
    free(name);
}

// A peer asks: the request is reported, then answered from the registry unless a
// control-interface client answers.
void hook_sd_request(void *ctx, int freq, const uint8_t *sa, uint8_t dialog_token, uint16_t update_indic,
                     const uint8_t *tlvs, size_t tlvs_len) {
    wpa_iface *iface = static_cast<wpa_iface *>(ctx);
    // The request is reported even when P2P is disabled or answering is external; a failed hex
    // conversion reports an empty TLV field.
    char *hex = hex_text(tlvs, tlvs_len);
    wpa_msg_iface_ctrl(iface, MSG_INFO, "P2P-SERV-DISC-REQ %d %02x:%02x:%02x:%02x:%02x:%02x %u %u %s", freq,
                       MAC_ARGS(sa), dialog_token, update_indic, hex != nullptr ? hex : "");
    free(hex);
    p2p_module *p2p = module(iface);
    if (p2p == nullptr) return;
    const supp_p2p_services none{};
    const supp_p2p_services *srv = services(iface->global, false);
    if (srv == nullptr) srv = &none;
    // External answering leaves the reply to a control-interface client, which calls
    // supp_p2p_sd_send_response with this dialog token.
    if (srv->sd_external) return;
    wpa_buf *resp = wpa_buf_alloc(P2P_SD_ANSWER_MAX);
    if (resp == nullptr) return;
    size_t num_asp = 0;
    p2p_srv_asp *asp = collect_asp(p2p, &num_asp);
    // A reply is sent only when building succeeds; the ASP array is freed either way.
    if (p2p_sd_build_answer(srv, asp, num_asp, tlvs, tlvs_len, resp) == 0)
        p2p_sd_send_response(p2p, freq, sa, dialog_token, resp);
    free(asp);
    wpa_buf_free(resp);
}

void hook_sd_response(void *ctx, const uint8_t *sa, uint16_t update_indic, const uint8_t *tlvs,
                      size_t tlvs_len) {
    wpa_iface *iface = static_cast<wpa_iface *>(ctx);
    // For example, a 2000-byte answer produces only the length line, but its ASP entries below are
    // still reported one by one.
    if (tlvs_len > SD_RESP_EVENT_MAX) {
        wpa_msg_iface_ctrl(iface, MSG_INFO,
                           "P2P-SERV-DISC-RESP %02x:%02x:%02x:%02x:%02x:%02x %u <long response: %u bytes>",
                           MAC_ARGS(sa), update_indic, static_cast<unsigned int>(tlvs_len));
    } else {
        char *hex = hex_text(tlvs, tlvs_len);
        wpa_msg_iface_ctrl(iface, MSG_INFO, "P2P-SERV-DISC-RESP %02x:%02x:%02x:%02x:%02x:%02x %u %s",
                           MAC_ARGS(sa), update_indic, hex != nullptr ? hex : "");
        free(hex);
    }
    // The peer address and interface travel to asp_answer_event through this stack context, which
    // only lives for the walk.
    asp_event_ctx c{iface, sa};
    p2p_sd_walk_asp_answers(tlvs, tlvs_len, asp_answer_event, &c);
}

// A registry change: 0 after raising the indicator, or the failure.
int changed(wpa_iface *iface, int res) {
    // The service update indicator is raised only on success, so peers are told of a change only
    // when the registry really changed.
    if (res == 0) supp_p2p_services_changed(iface);
    return res;
}

} // namespace

// Both hooks take the interface as their context.
void supp_p2p_sd_set_hooks(p2p_module_config *cfg) {
    cfg->hooks.sd_request = hook_sd_request;
    cfg->hooks.sd_response = hook_sd_response;
}

void supp_p2p_sd_deinit(wpa_global *global) {
    supp_p2p_services *srv = global->p2p_services;
    if (srv == nullptr) return;
    // The pointer is cleared after freeing, so a later registry change creates a new, empty
    // registry.
    p2p_srv_flush(srv);
    free(srv);
    global->p2p_services = nullptr;
}

// A return of 0 means no query was queued; callers below use the same value for their own
// failures.
uint64_t supp_p2p_sd_send_request(wpa_iface *iface, const uint8_t *dst, const wpa_buf *tlvs) {
    p2p_module *p2p = module(iface);
    if (p2p == nullptr) return 0;
    return p2p_sd_add_query(p2p, dst, tlvs);
}

uint64_t supp_p2p_sd_send_upnp_request(wpa_iface *iface, const uint8_t *dst, uint8_t version,
                                       const char *query) {
    // The cap keeps len + 3 within the 16-bit little-endian length field written next.
    const size_t len = strlen(query);
    if (len > 0xffff - 3) return 0;
    wpa_buf *tlvs = wpa_buf_alloc(2 + 3 + len);
    if (tlvs == nullptr) return 0;
    // The length counts type, transaction id and version plus the query; for example, an
    // 8-character query gives 11, written as 0x0b then 0x00.
    wpa_buf_put_u8(tlvs, static_cast<uint8_t>(len + 3));
    wpa_buf_put_u8(tlvs, static_cast<uint8_t>((len + 3) >> 8));
    wpa_buf_put_u8(tlvs, P2P_SERV_UPNP);
    wpa_buf_put_u8(tlvs, 1); // transaction id
    wpa_buf_put_u8(tlvs, version);
    wpa_buf_put_data(tlvs, query, len);
    const uint64_t ref = supp_p2p_sd_send_request(iface, dst, tlvs);
    wpa_buf_free(tlvs);
    return ref;
}

// Name and info each carry a one-byte length, hence the 0xff limit; a null info is sent as a zero
// length.
uint64_t supp_p2p_sd_send_asp_request(wpa_iface *iface, const uint8_t *dst, uint8_t trans_id,
                                      const char *name, const char *info) {
    const size_t name_len = strlen(name);
    const size_t info_len = info != nullptr ? strlen(info) : 0;
    if (name_len > 0xff || info_len > 0xff) return 0;
    wpa_buf *tlvs = wpa_buf_alloc(2 + 4 + name_len + info_len);
    if (tlvs == nullptr) return 0;
    // Four bytes for type, transaction id and the two length bytes; for example, name "a" with no
    // info gives 5, in a 7-byte buffer with the length prefix.
    const size_t len = name_len + info_len + 4;
    wpa_buf_put_u8(tlvs, static_cast<uint8_t>(len));
    wpa_buf_put_u8(tlvs, static_cast<uint8_t>(len >> 8));
    wpa_buf_put_u8(tlvs, P2P_SERV_P2PS);
    wpa_buf_put_u8(tlvs, trans_id);
    wpa_buf_put_u8(tlvs, static_cast<uint8_t>(name_len));
    wpa_buf_put_data(tlvs, name, name_len);
    wpa_buf_put_u8(tlvs, static_cast<uint8_t>(info_len));
    if (info_len > 0) wpa_buf_put_data(tlvs, info, info_len);
    const uint64_t ref = supp_p2p_sd_send_request(iface, dst, tlvs);
    wpa_buf_free(tlvs);
    return ref;
}

// Returns -1 when P2P is unavailable, otherwise what the module reports for the handle.
int supp_p2p_sd_cancel_request(wpa_iface *iface, uint64_t handle) {
    p2p_module *p2p = module(iface);
    if (p2p == nullptr) return -1;
    return p2p_sd_cancel_query(p2p, handle);
}

// Used by an external answerer; the module's own result is not passed back, so this returns 0
// whenever P2P is available.
int supp_p2p_sd_send_response(wpa_iface *iface, int freq, const uint8_t *dst, uint8_t dialog_token,
                              const wpa_buf *resp_tlvs) {
    p2p_module *p2p = module(iface);
    if (p2p == nullptr) return -1;
    p2p_sd_send_response(p2p, freq, dst, dialog_token, resp_tlvs);
    return 0;
}

void supp_p2p_services_changed(wpa_iface *iface) {
    p2p_module *p2p = module(iface);
    if (p2p != nullptr) p2p_sd_service_update(p2p);
}

// When no registry can be had, both buffers are freed here, so on this path the caller must not
// free them again.
int supp_p2p_bonjour_service_add(wpa_iface *iface, wpa_buf *query, wpa_buf *resp) {
    supp_p2p_services *srv = module(iface) != nullptr ? services(iface->global, true) : nullptr;
    if (srv == nullptr) {
        wpa_buf_free(query);
        wpa_buf_free(resp);
        return -1;
    }
    return changed(iface, p2p_srv_bonjour_add(srv, query, resp));
}

int supp_p2p_bonjour_service_del(wpa_iface *iface, const wpa_buf *query) {
    // Deleting never creates a registry; with none there is nothing to delete, and this fails with
    // -1.
    supp_p2p_services *srv = module(iface) != nullptr ? services(iface->global, false) : nullptr;
    if (srv == nullptr) return -1;
    return changed(iface, p2p_srv_bonjour_del(srv, query));
}

int supp_p2p_upnp_service_add(wpa_iface *iface, uint8_t version, const char *service) {
    supp_p2p_services *srv = module(iface) != nullptr ? services(iface->global, true) : nullptr;
    if (srv == nullptr) return -1;
    const int res = p2p_srv_upnp_add(srv, version, service);
    // A positive result means the service was already registered, which counts as success but
    // raises no update.
    if (res > 0) return 0; // there already: nothing changed
    return changed(iface, res);
}

int supp_p2p_upnp_service_del(wpa_iface *iface, uint8_t version, const char *service) {
    supp_p2p_services *srv = module(iface) != nullptr ? services(iface->global, false) : nullptr;
    if (srv == nullptr) return -1;
    return changed(iface, p2p_srv_upnp_del(srv, version, service));
}

// Both local services and the module's ASP advertisements are dropped, and the update indicator is
// raised even if both were already empty.
int supp_p2p_service_flush(wpa_iface *iface) {
    p2p_module *p2p = module(iface);
    if (p2p == nullptr) return -1;
    if (supp_p2p_services *srv = services(iface->global, false)) p2p_srv_flush(srv);
    p2p_asp_flush(p2p);
    return changed(iface, 0);
}

int supp_p2p_sd_set_external(wpa_iface *iface, int external) {
    // The registry is created if needed, so the setting holds for later requests even before any
    // service is added.
    supp_p2p_services *srv = module(iface) != nullptr ? services(iface->global, true) : nullptr;
    if (srv == nullptr) return -1;
    srv->sd_external = external;
    return 0;
}

int supp_p2p_sd_set_force_long(wpa_iface *iface, int force) {
    // The registry is created here too, so the setting survives until deinit.
    supp_p2p_services *srv = module(iface) != nullptr ? services(iface->global, true) : nullptr;
    if (srv == nullptr) return -1;
    srv->force_long_sd = force;
    return 0;
}
