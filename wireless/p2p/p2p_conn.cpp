// The connection state of an interface and the module's connection hooks: a negotiation
// a peer asks for, the negotiation result, and provision discovery (a peer's request,
// the answer to ours, and its failure) with their event lines.
#include "wireless/p2p/p2p_conn.h"

#include "wireless/core/supplicant.h"
#include "wireless/core/text.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/p2p/p2p.h"
#include "wireless/p2p/p2p_conn_i.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/wps/wps_attr.h"
#include "wireless/wps/wps_defs.h"
#include "wireless/wps/wps_pin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ctx must point to the wpa_iface the hooks were registered for; every hook below relies on this
// cast.
wpa_iface *owner(void *ctx) {
    return static_cast<wpa_iface *>(ctx);
}

// The text " group=<ifname>" when the Group ID names a group this device owns.
void own_group_text(wpa_iface *iface, const uint8_t *group_id, size_t group_id_len, char *out, size_t size) {
    // The empty string is the answer for every case that returns early.
    out[0] = '\0';
    // A Group ID is a 6-byte device address followed by an SSID of up to 32 bytes, so only lengths
    // 6 to 38 are read. A 6-byte ID carries an empty SSID, which matches only a group whose SSID
    // length is 0.
    if (group_id == nullptr || group_id_len < 6 || group_id_len > 6 + 32) return;
    // The address part must be this device's own P2P device address, or the group cannot be one it
    // owns.
    if (memcmp(group_id, iface->global->p2p_dev_addr, 6) != 0) return;
    const uint8_t *ssid = group_id + 6;
    const size_t ssid_len = group_id_len - 6;
    // Walks every interface of the process.
    for (wpa_iface *w = iface->global->ifaces; w; w = w->next) {
        const wpa_network *s = w->current_ssid;
        // Only interfaces running an AP for a P2P group, as group owner or still forming, can own
        // the group.
        if (s == nullptr || w->ap_iface == nullptr || !s->p2p_group ||
            (s->mode != SUPP_MODE_P2P_GO && s->mode != SUPP_MODE_P2P_GROUP_FORMATION))
            continue;
        // The first interface whose SSID matches in both length and bytes wins.
        if (s->ssid.len == ssid_len && memcmp(s->ssid.data, ssid, ssid_len) == 0) {
            snprintf(out, size, " group=%s", w->ifname);
            return;
        }
    }
}

void hook_go_neg_request(void *ctx, const uint8_t *src, uint16_t dev_passwd_id, uint8_t go_intent) {
    wpa_msg_global(owner(ctx), MSG_INFO, "P2P-GO-NEG-REQUEST " P2P_MAC_FMT " dev_passwd_id=%u go_intent=%u",
                   P2P_MAC_ARGS(src), dev_passwd_id, go_intent);
}

void hook_go_neg_completed(void *ctx, const p2p_group_params *res) {
    supp_p2p_go_neg_completed(owner(ctx), res);
}

void hook_pd_request(void *ctx, const uint8_t *peer, uint16_t config_methods, const uint8_t *dev_addr,
                     const uint8_t *pri_dev_type, const char *dev_name, uint16_t supp_config_methods,
                     uint8_t dev_capab, uint8_t group_capab, const uint8_t *group_id, size_t group_id_len) {
    wpa_iface *iface = owner(ctx);
    // " group=" takes 7 characters and the terminator 1 more, so 8 plus the size of ifname always
    // holds the full interface name.
    char group[8 + sizeof(iface->ifname)];
    own_group_text(iface, group_id, group_id_len, group, sizeof(group));
    // The type stays empty when the request carries no primary device type.
    char type[32] = "";
    if (pri_dev_type != nullptr) wps_dev_type_bin2str(pri_dev_type, type, sizeof(type));
    static const uint8_t zero[6] = {};
    // A request without a device address prints the all-zero address.
    const uint8_t *dev = dev_addr != nullptr ? dev_addr : zero;
    // The parameter text is built once and appended to whichever event follows; snprintf cuts it
    // at 640 bytes, for example when the escaped name is long.
    char params[640];
    snprintf(params, sizeof(params),
             " p2p_dev_addr=" P2P_MAC_FMT " pri_dev_type=%s name='%s' config_methods=0x%x dev_capab=0x%x "
             "group_capab=0x%x%s",
             P2P_MAC_ARGS(dev), type, air_text_escape(dev_name).t, supp_config_methods, dev_capab,
             group_capab, group);
    // DISPLAY is tested first, so a request that sets both DISPLAY and KEYPAD yields SHOW-PIN. A
    // request with none of the three bits sends no event.
    if (config_methods & WPS_CONFIG_DISPLAY) {
        // The peer asks us to show a PIN: one is drawn for this exchange.
        const int pin = wps_pin_generate();
        if (pin < 0) return; // information unavailable
        // %08d pads the PIN to 8 digits; for example, 1234567 prints as 01234567.
        wpa_msg_global(iface, MSG_INFO, "P2P-PROV-DISC-SHOW-PIN " P2P_MAC_FMT " %08d%s", P2P_MAC_ARGS(peer),
                       pin, params);
    } else if (config_methods & WPS_CONFIG_KEYPAD) {
        wpa_msg_global(iface, MSG_INFO, "P2P-PROV-DISC-ENTER-PIN " P2P_MAC_FMT "%s", P2P_MAC_ARGS(peer),
                       params);
    } else if (config_methods & WPS_CONFIG_PUSHBUTTON) {
        wpa_msg_global(iface, MSG_INFO, "P2P-PROV-DISC-PBC-REQ " P2P_MAC_FMT "%s", P2P_MAC_ARGS(peer),
                       params);
    }
}

void hook_pd_response(void *ctx, const uint8_t *peer, uint16_t config_methods) {
    wpa_iface *iface = owner(ctx);
    // Only looks up the state: a response never creates it.
    supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    // A response from either the device address or the interface address of the pending join
    // counts.
    if (c != nullptr && c->pending_join_pd &&
        (memcmp(peer, c->join_dev_addr, 6) == 0 || memcmp(peer, c->join_iface_addr, 6) == 0)) {
        // The answer to the provision discovery before a join: the join goes on.
        c->pending_join_pd = 0;
        supp_p2p_join_start(iface, c->join_ssid, c->join_ssid_len);
        return;
    }
    // 16 bytes hold " peer_go=1" (10 characters) with room to spare.
    char extra[16] = "";
    // pd_peer_go 0 adds nothing; 1 adds " peer_go=0", and 2 adds " peer_go=1".
    if (c != nullptr && c->pd_peer_go != 0) snprintf(extra, sizeof(extra), " peer_go=%d", c->pd_peer_go == 2);
    // This is the mirror of the request handler: in a response, DISPLAY leads to ENTER-PIN and
    // KEYPAD leads to SHOW-PIN.
    if (config_methods & WPS_CONFIG_DISPLAY) {
        wpa_msg_global(iface, MSG_INFO, "P2P-PROV-DISC-ENTER-PIN " P2P_MAC_FMT "%s", P2P_MAC_ARGS(peer),
                       extra);
    } else if (config_methods & WPS_CONFIG_KEYPAD) {
        // The peer will type what we show.
        const int pin = wps_pin_generate();
        // A failed PIN draw sends no event at all.
        if (pin < 0) return;
        wpa_msg_global(iface, MSG_INFO, "P2P-PROV-DISC-SHOW-PIN " P2P_MAC_FMT " %08d%s", P2P_MAC_ARGS(peer),
                       pin, extra);
    } else if (config_methods & WPS_CONFIG_PUSHBUTTON) {
        wpa_msg_global(iface, MSG_INFO, "P2P-PROV-DISC-PBC-RESP " P2P_MAC_FMT "%s", P2P_MAC_ARGS(peer),
                       extra);
    }
}

void hook_pd_failure(void *ctx, const uint8_t *peer, int status, uint32_t adv_id, int deferred,
                     const char *deferred_session_resp) {
    wpa_iface *iface = owner(ctx);
    supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    // An allowed fallback takes precedence over every other case. The event goes to the P2P device
    // interface, and no failure event is sent.
    if (c != nullptr && (c->flags & SUPP_P2P_FALLBACK_ALLOWED)) {
        wpa_msg_iface(supp_p2p_conn_dev(iface), MSG_INFO, "P2P-FALLBACK-TO-GO-NEG reason=PD-failed");
        // 0: there is no forming client group to remove before the negotiation.
        supp_p2p_fallback_to_go_neg(iface, 0);
        return;
    }
    // This case applies only while a join waits for its provision discovery.
    if (status == 3 && c != nullptr && c->pending_join_pd) {
        // The provision discovery of a join timed out: the group owner may still take
        // us by WPS, so the join goes on.
        c->pending_join_pd = 0;
        supp_p2p_join_start(iface, c->join_ssid, c->join_ssid_len);
        return;
    }
    // The deferred session response is printed only with a non-zero adv_id, a set deferred flag
    // and a present string. adv_id prints in hex in both forms that carry it.
    if (adv_id != 0 && deferred && deferred_session_resp != nullptr)
        wpa_msg_global(iface, MSG_INFO,
                       "P2P-PROV-DISC-FAILURE p2p_dev_addr=" P2P_MAC_FMT
                       " status=%d adv_id=%x deferred_session_resp='%s'",
                       P2P_MAC_ARGS(peer), status, adv_id, deferred_session_resp);
    else if (adv_id != 0)
        wpa_msg_global(iface, MSG_INFO,
                       "P2P-PROV-DISC-FAILURE p2p_dev_addr=" P2P_MAC_FMT " status=%d adv_id=%x",
                       P2P_MAC_ARGS(peer), status, adv_id);
    else
        wpa_msg_global(iface, MSG_INFO, "P2P-PROV-DISC-FAILURE p2p_dev_addr=" P2P_MAC_FMT " status=%d",
                       P2P_MAC_ARGS(peer), status);
}

} // namespace

supp_p2p_conn *supp_p2p_conn_of(wpa_iface *iface, bool make) {
    if (iface->p2p_conn == nullptr && make) {
        // calloc zeroes every field, so the flags, counters and pending states all start at 0.
        iface->p2p_conn = static_cast<supp_p2p_conn *>(calloc(1, sizeof(supp_p2p_conn)));
        // -1 marks "no persistent group", which zero would not. If the allocation fails, null is
        // returned even with make set, so callers must check.
        if (iface->p2p_conn != nullptr) iface->p2p_conn->persistent_id = -1;
    }
    return iface->p2p_conn;
}

void supp_p2p_conn_teardown(wpa_iface *iface) {
    // The join and formation teardowns run before the state is freed, and they also run when the
    // interface has no state.
    supp_p2p_join_teardown(iface);
    supp_p2p_formation_teardown(iface);
    if (iface->p2p_conn == nullptr) return;
    // The PIN is wiped so that it does not remain in freed heap memory.
    explicit_bzero(iface->p2p_conn->pin, sizeof(iface->p2p_conn->pin));
    // client_params belongs to the state and is freed with it.
    free(iface->p2p_conn->client_params);
    free(iface->p2p_conn);
    // Resetting the pointer makes a second teardown a no-op, and lets a later supp_p2p_conn_of
    // with make set allocate fresh state.
    iface->p2p_conn = nullptr;
}

// Only these five hooks are set; the other entries of cfg->hooks are left as they are.
void supp_p2p_conn_set_hooks(p2p_module_config *cfg) {
    p2p_hooks &h = cfg->hooks;
    h.go_neg_request = hook_go_neg_request;
    h.go_neg_completed = hook_go_neg_completed;
    h.pd_request = hook_pd_request;
    h.pd_response = hook_pd_response;
    h.pd_failure = hook_pd_failure;
}

p2p_module *supp_p2p_conn_module(wpa_iface *iface) {
    // Null when any link is missing or the interface's configuration disables P2P.
    if (iface == nullptr || iface->global == nullptr || iface->conf == nullptr || iface->conf->p2p_disabled)
        return nullptr;
    return static_cast<p2p_module *>(iface->global->p2p);
}

wpa_iface *supp_p2p_conn_dev(wpa_iface *iface) {
    // Requests from a group interface are routed to its P2P device interface when it has one.
    return iface->p2pdev != nullptr ? iface->p2pdev : iface;
}

supp_p2p_conn *supp_p2p_conn_global(wpa_iface *iface) {
    // State shared by the process lives on the P2P init interface when one is set, else on iface
    // itself; it is created on demand and can still be null if the allocation fails.
    wpa_iface *dev = iface->global != nullptr ? iface->global->p2p_init_iface : nullptr;
    return supp_p2p_conn_of(dev != nullptr ? dev : iface, true);
}

// addr must point to 6 readable bytes.
bool supp_p2p_zero_addr(const uint8_t *addr) {
    static const uint8_t zero[6] = {};
    return memcmp(addr, zero, 6) == 0;
}

uint16_t supp_p2p_wps_method_to_config_methods(int wps_method) {
    switch (wps_method) {
    case SUPP_P2P_WPS_DISPLAY:
        return WPS_CONFIG_KEYPAD; // we show, the peer types
    case SUPP_P2P_WPS_KEYPAD:
        return WPS_CONFIG_DISPLAY; // the peer shows, we type
    case SUPP_P2P_WPS_PBC:
        return WPS_CONFIG_PUSHBUTTON;
    case SUPP_P2P_WPS_P2PS:
        return WPS_CONFIG_P2PS;
    // NFC, along with any unlisted method, maps to no config method.
    default:
        return 0;
    }
}
