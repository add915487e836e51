// Starting a P2P connection: the request of "P2P_CONNECT" kept on the P2P device
// interface, the frequencies it may use, a negotiation (started or pre-authorised) or a
// join of a running group, provision discovery on its own or before a join, the
// fall-back from a join to a negotiation, and "P2P_CANCEL".
#include "wireless/core/config.h"
#include "wireless/core/eloop.h"
#include "wireless/core/offchannel.h"
#include "wireless/core/os.h"
#include "wireless/core/radio_work.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/p2p/p2p.h"
#include "wireless/p2p/p2p_conn_i.h"
#include "wireless/p2p/p2p_glue.h"
#include "wireless/p2p/p2p_glue_i.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/p2p/p2p_group_iface.h"
#include "wireless/p2p/p2p_supplicant.h"
#include "wireless/wps/wps_defs.h"
#include "wireless/wps/wps_pin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int MaxSharedFreqs = 16;
// The WPS default PIN of P2P services.
constexpr const char *P2psDefaultPin = "52904714";

bool radar_freq(int freq) {
    return (freq >= 5260 && freq <= 5320) || (freq >= 5500 && freq <= 5700);
}

// The frequency the other users of the radio prefer for P2P: the first one usable for
// P2P, replaced by a later usable one of a station (which ends the search) or of a P2P
// client (which does not).
int best_shared_freq(p2p_module *p2p, const wpa_used_freq_data *freqs, int num) {
    int best = 0;
    for (int i = 0; i < num; i++) {
        if (freqs[i].freq <= 0 || !p2p_supported_freq(p2p, static_cast<unsigned int>(freqs[i].freq)))
            continue;
        if (best == 0) best = freqs[i].freq;
        if (freqs[i].flags & 1) return freqs[i].freq;
        if (freqs[i].flags & 2) best = freqs[i].freq;
    }
    return best;
}

int unused_channels(wpa_iface *iface, int num_used) {
    const int channels =
        iface->num_multichan_concurrent > 0 ? static_cast<int>(iface->num_multichan_concurrent) : 1;
    return channels > num_used ? channels - num_used : 0;
}

} // namespace

int supp_p2p_setup_freqs(wpa_iface *iface, int freq, int *force_freq, int *pref_freq, int go,
                         unsigned int *pref_freq_list, unsigned int *num_pref_freq) {
    p2p_module *p2p = supp_p2p_conn_module(iface);
    *force_freq = 0;
    if (num_pref_freq != nullptr) *num_pref_freq = 0;
    (void)pref_freq_list; // no driver back end offers a preferred-frequency list
    if (p2p == nullptr) return -1;

    wpa_used_freq_data shared[MaxSharedFreqs];
    int num = wpa_get_shared_radio_freqs_data(iface, shared, MaxSharedFreqs);
    if (num < 0) num = 0;
    const int unused = unused_channels(iface, num);

    if (freq > 0) {
        const auto f = static_cast<unsigned int>(freq);
        const bool usable = go ? p2p_supported_freq_go(p2p, f) : p2p_supported_freq_cli(p2p, f);
        if (!usable && !((iface->drv_flags & WPA_DRIVER_FLAGS_DFS_OFFLOAD) && radar_freq(freq))) return -3;
        bool in_use = false;
        for (int i = 0; i < num; i++)
            if (shared[i].freq == freq) in_use = true;
        if (!in_use && unused == 0) return -2;
        *force_freq = freq;
        return 0;
    }

    const int best = best_shared_freq(p2p, shared, num);
    if (best > 0) {
        // A frequency another user of the radio holds: preferred while a channel is free,
        // the only one otherwise.
        if (*pref_freq == 0 && unused > 0)
            *pref_freq = best;
        else
            *force_freq = best;
        return 0;
    }
    return unused > 0 ? 0 : -2;
}

int supp_p2p_initiate_connect(wpa_iface *iface, const uint8_t *peer_addr, const char *pin, int wps_method,
                              int persistent_group, int auto_join, int join, int auth, int go_intent,
                              int freq, int vht_center_freq2, int persistent_id, int pd, int ht40, int vht,
                              int max_oper_chwidth, const uint8_t *group_ssid, size_t group_ssid_len) {
    p2p_module *p2p = supp_p2p_conn_module(iface);
    supp_p2p_conn *c = supp_p2p_conn_of(iface, true);
    if (p2p == nullptr || c == nullptr) return -1;
    wpa_network *persistent = nullptr;
    if (persistent_id >= 0) {
        persistent = wpa_config_get_network(iface->conf, persistent_id);
        if (persistent == nullptr || persistent->disabled != 2 || persistent->mode != SUPP_MODE_P2P_GO)
            return -1;
    }
    if (group_ssid_len > sizeof(c->join_ssid)) return -1;

    // A new connection: nothing of an earlier formation or service provisioning stays, not
    // even a client PSK that formation learnt for a group it never stored.
    supp_p2p_drop_pending_client_psk(iface->global);
    supp_p2p_conn *g = supp_p2p_conn_global(iface);
    if (g != nullptr) g->wps_failed = 0;
    iface->global->p2ps_group_pending = 0;
    iface->global->p2ps_group_pending_freq = 0;
    supp_p2p_conn_dev(iface)->p2ps_method_config_any = 0;
    if (go_intent < 0) go_intent = iface->conf->p2p_go_intent;
    if (!auth && iface->p2p_disc != nullptr) iface->p2p_disc->pending_long_listen_ms = 0;

    c->req_freq = freq;
    c->wps_method = wps_method;
    c->persistent_id = persistent_id;
    c->go_intent = go_intent;
    c->vht_center_freq2 = vht_center_freq2;
    c->max_oper_chwidth = max_oper_chwidth;
    c->flags = 0;
    if (persistent_group) c->flags |= SUPP_P2P_PERSISTENT;
    if (pd) c->flags |= SUPP_P2P_PD_BEFORE_GO_NEG;
    if (ht40) c->flags |= SUPP_P2P_HT40;
    if (vht) c->flags |= SUPP_P2P_VHT;
    memcpy(c->peer_dev_addr, peer_addr, 6);

    int ret = 0;
    explicit_bzero(c->pin, sizeof(c->pin));
    if (pin != nullptr) {
        snprintf(c->pin, sizeof(c->pin), "%s", pin);
    } else if (wps_method == SUPP_P2P_WPS_DISPLAY) {
        ret = wps_pin_generate();
        if (ret < 0) return -1;
        snprintf(c->pin, sizeof(c->pin), "%08u", static_cast<unsigned int>(ret) % 100000000u);
    } else if (wps_method == SUPP_P2P_WPS_P2PS) {
        snprintf(c->pin, sizeof(c->pin), "%s", P2psDefaultPin);
    }

    if (join || auto_join) {
        if (auth) {
            // A later join by this peer is expected; nothing is sent.
            memcpy(c->auth_join, peer_addr, 6);
            return ret;
        }
        uint8_t iface_addr[6], dev_addr[6];
        if (p2p_get_interface_addr(p2p, peer_addr, iface_addr) == 0) {
            memcpy(dev_addr, peer_addr, 6);
        } else {
            memcpy(iface_addr, peer_addr, 6);
            if (p2p_get_dev_addr(p2p, peer_addr, dev_addr) != 0) memcpy(dev_addr, peer_addr, 6);
        }
        if (auto_join) os_get_reltime(&c->join_start);
        memcpy(c->join_dev_addr, dev_addr, 6);
        memcpy(c->join_iface_addr, iface_addr, 6);
        c->flags &= ~(SUPP_P2P_AUTO_JOIN | SUPP_P2P_JOIN_SCAN_FOR_PD | SUPP_P2P_FALLBACK_ALLOWED);
        c->flags |= SUPP_P2P_JOIN;
        if (auto_join) c->flags |= SUPP_P2P_AUTO_JOIN;
        c->pending_join_pd = 0;
        if (group_ssid == nullptr) group_ssid_len = 0;
        if (group_ssid_len > 0) memcpy(c->join_ssid, group_ssid, group_ssid_len);
        c->join_ssid_len = group_ssid_len;
        supp_p2p_halt_find(iface);
        c->join_scan_count = 0;
        supp_p2p_join_scan(iface, freq, group_ssid, group_ssid_len);
        return ret;
    }
    c->flags &= ~SUPP_P2P_JOIN;

    int force_freq = 0, pref_freq = 0;
    unsigned int pref_list[P2P_MAX_PREF_FREQS];
    unsigned int num_pref = 0;
    const int res =
        supp_p2p_setup_freqs(iface, freq, &force_freq, &pref_freq, go_intent == 15, pref_list, &num_pref);
    if (res < 0) return res;
    p2p_set_own_freq_preference(p2p, force_freq ? force_freq : pref_freq);
    p2p_set_own_pref_freq_list(p2p, pref_list, num_pref);

    // The group runs on a group interface made now (a client one until the role is
    // known), else on this interface, on its parent for a dedicated P2P device: that
    // interface's address is the one the peer will see.
    c->use_group_iface = supp_p2p_use_group_iface(iface);
    bool made_group_iface = false;
    const uint8_t *intended = iface->p2p_mgmt && iface->parent != nullptr && iface->parent != iface
                                  ? iface->parent->own_addr
                                  : iface->own_addr;
    if (c->use_group_iface) {
        made_group_iface = iface->pending_group_ifname[0] == '\0';
        if (supp_p2p_add_group_iface(iface, go_intent == 15 ? WPA_IF_P2P_GO : WPA_IF_P2P_GROUP) < 0)
            return -1;
        intended = iface->pending_group_iface_addr;
    }
    if (persistent_group && iface->conf->persistent_reconnect) persistent_group = 2;
    const uint8_t *force_ssid = persistent != nullptr ? persistent->ssid.data : nullptr;
    const size_t force_ssid_len = persistent != nullptr ? persistent->ssid.len : 0;

    if (auth) {
        if (p2p_authorize(p2p, peer_addr, wps_method, go_intent, intended,
                          static_cast<unsigned int>(force_freq), persistent_group, force_ssid, force_ssid_len,
                          static_cast<unsigned int>(pref_freq), 0) < 0)
            return -1;
        return ret;
    }
    p2p_set_config_timeout(p2p, ht40 ? 255 : 100, 20);
    if (p2p_connect(p2p, peer_addr, wps_method, go_intent, intended, static_cast<unsigned int>(force_freq),
                    persistent_group, force_ssid, force_ssid_len, pd, static_cast<unsigned int>(pref_freq),
                    0) < 0) {
        if (made_group_iface) supp_p2p_remove_pending_group_iface(iface);
        return -1;
    }
    return ret;
}

int supp_p2p_request_provision_discovery(wpa_iface *iface, const uint8_t *peer_addr,
                                         const char *config_method, int type, p2ps_provision *p2ps) {
    p2p_module *p2p = supp_p2p_conn_module(iface);
    supp_p2p_conn *c = supp_p2p_conn_of(iface, true);
    if (p2p == nullptr || c == nullptr) {
        free(p2ps);
        return -1;
    }
    iface->global->p2ps_group_pending = 0;
    iface->global->p2ps_group_pending_freq = 0;
    c->pd_peer_go = 0;
    c->flags &= ~SUPP_P2P_FALLBACK_ALLOWED;

    uint16_t methods = 0;
    if (type == 3 && p2ps != nullptr) {
        // A service session: the connection capability decides, no WPS method is asked.
        const p2p_module_config *cfg = p2p_get_config(p2p);
        if (cfg->hooks.p2ps_group_capability != nullptr)
            p2ps->conncap = cfg->hooks.p2ps_group_capability(cfg->cb_ctx, P2PS_SETUP_NONE, p2ps->role,
                                                             &p2ps->force_freq, &p2ps->pref_freq);
    } else if (config_method != nullptr && strcmp(config_method, "display") == 0) {
        methods = WPS_CONFIG_DISPLAY;
    } else if (config_method != nullptr && strcmp(config_method, "keypad") == 0) {
        methods = WPS_CONFIG_KEYPAD;
    } else if (config_method != nullptr &&
               (strcmp(config_method, "pbc") == 0 || strcmp(config_method, "pushbutton") == 0)) {
        methods = WPS_CONFIG_PUSHBUTTON;
    } else {
        free(p2ps);
        return -1;
    }

    if (type == 2) {
        // The peer is asked only once it is seen running a group: a join scan first.
        free(p2ps);
        uint8_t iface_addr[6];
        memcpy(c->join_dev_addr, peer_addr, 6);
        if (p2p_get_interface_addr(p2p, peer_addr, iface_addr) == 0)
            memcpy(c->join_iface_addr, iface_addr, 6);
        else
            memcpy(c->join_iface_addr, peer_addr, 6);
        c->pd_join_config_methods = methods;
        c->flags &= ~SUPP_P2P_AUTO_JOIN;
        c->flags |= SUPP_P2P_JOIN_SCAN_FOR_PD;
        c->join_ssid_len = 0;
        supp_p2p_halt_find(iface);
        os_get_reltime(&c->join_start);
        c->join_scan_count = 0;
        supp_p2p_join_scan(iface, 0, nullptr, 0);
        return 0;
    }
    return p2p_prov_disc_request(p2p, peer_addr, p2ps, methods, type == 1, 0, 1) < 0 ? -1 : 0;
}

void supp_p2p_cancel_ops(wpa_iface *iface) {
    offchannel_send_action_done(iface);
    supp_p2p_end_send_action(iface);
    supp_p2p_long_listen_teardown(iface);
    supp_p2p_join_cancel(iface);
    if (p2p_module *p2p = supp_p2p_conn_module(iface)) p2p_return_to_idle(p2p);
    supp_p2p_drop_scan_results(iface);
}

int supp_p2p_fallback_to_go_neg(wpa_iface *iface, int remove_group) {
    wpa_iface *dev = iface->global->p2p_init_iface != nullptr ? iface->global->p2p_init_iface : iface;
    offchannel_send_action_done(dev);
    // The request is kept on the P2P device (the group of a dedicated P2P device runs on
    // its parent); the negotiation starts there.
    wpa_iface *req_iface = supp_p2p_conn_dev(iface);
    int res = 0;
    if (remove_group) {
        wpa_iface *group =
            iface->global->p2p_group_formation != nullptr ? iface->global->p2p_group_formation : iface;
        res = supp_p2p_group_delete(group, P2P_GROUP_REMOVAL_SILENT);
    }
    supp_p2p_conn *c = supp_p2p_conn_of(req_iface, false);
    if (c == nullptr) return res;
    // The stored request again, now as a negotiation with the device.
    char pin[sizeof(c->pin)];
    memcpy(pin, c->pin, sizeof(pin));
    const uint8_t *ssid = nullptr;
    const int persistent = (c->flags & SUPP_P2P_PERSISTENT) != 0;
    const int pd = (c->flags & SUPP_P2P_PD_BEFORE_GO_NEG) != 0;
    const int ht40 = (c->flags & SUPP_P2P_HT40) != 0;
    const int vht = (c->flags & SUPP_P2P_VHT) != 0;
    uint8_t peer[6];
    memcpy(peer, c->join_dev_addr, 6);
    c->flags &= ~(SUPP_P2P_JOIN | SUPP_P2P_AUTO_JOIN | SUPP_P2P_FALLBACK_ALLOWED);
    supp_p2p_initiate_connect(req_iface, peer, pin[0] ? pin : nullptr, c->wps_method, persistent, 0, 0, 0,
                              c->go_intent, c->req_freq, c->vht_center_freq2, c->persistent_id, pd, ht40, vht,
                              c->max_oper_chwidth, ssid, 0);
    explicit_bzero(pin, sizeof(pin));
    return res;
}

int supp_p2p_cancel_operation(wpa_iface *iface) {
    p2p_module *p2p = supp_p2p_conn_module(iface);
    if (p2p == nullptr) return -1;
    supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    bool found = false;
    if (c != nullptr && !supp_p2p_zero_addr(c->peer_dev_addr) && p2p_unauthorize(p2p, c->peer_dev_addr) == 0)
        found = true;
    const bool join_waiting = supp_p2p_join_pending(iface);
    supp_p2p_join_cancel(iface);
    if (c != nullptr && c->pending_join_pd) {
        c->pending_join_pd = 0;
        found = true;
    }
    supp_p2p_halt_find(iface);

    wpa_iface *forming = iface->global->p2p_group_formation;
    supp_p2p_conn *fc = forming != nullptr ? supp_p2p_conn_of(forming, false) : nullptr;
    // Cancelled is a formation that provisions, or a client group interface that has not
    // reached its owner yet; a group owner that is coming up, or waits for the client it
    // was re-invoked for, is a running group, which only P2P_GROUP_REMOVE ends.
    const bool cancel = forming != nullptr && ((fc != nullptr && fc->in_provisioning) ||
                                               forming->p2p_group_interface == SUPP_P2P_GROUP_IFACE_CLIENT);
    if (cancel) {
        found = true;
        supp_p2p_cancel_formation_timeout(supp_p2p_conn_dev(forming));
        if (fc != nullptr && fc->in_provisioning)
            supp_p2p_group_formation_done(forming, 0, 0);
        else
            supp_p2p_group_delete(forming, P2P_GROUP_REMOVAL_REQUESTED);
    } else if (join_waiting) {
        found = true;
        if (c != nullptr) c->flags &= ~(SUPP_P2P_JOIN | SUPP_P2P_AUTO_JOIN | SUPP_P2P_JOIN_SCAN_FOR_PD);
        wpa_msg_iface(supp_p2p_conn_dev(iface), MSG_INFO, "P2P-GROUP-FORMATION-FAILURE ");
    }
    return found ? 0 : -1;
}
