// Group formation: the negotiation result turned into a group on this interface (a
// group owner in formation mode, or a client's WPS enrollment), the formation timeout,
// the WPS outcomes that end it, the client's report once it is associated, the client's
// idle timeout, and the notices that end a client group.
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_supplicant.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/bss.h"
#include "wireless/core/config.h"
#include "wireless/core/connect.h"
#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/core/wps_station.h"
#include "wireless/p2p/p2p.h"
#include "wireless/p2p/p2p_attr.h"
#include "wireless/p2p/p2p_conn_i.h"
#include "wireless/p2p/p2p_glue_i.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_group_iface.h"
#include "wireless/p2p/p2p_rx.h"
#include "wireless/rsn/wpa.h"
#include "wireless/rsn/wpa_common.h"
#include "wireless/wps/wps_defs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned int AfterWpsSuccessTimeout = 10; // seconds to associate or be joined
constexpr unsigned int AfterWpsFailureUsec = 50000;
constexpr int GoWaitForClient = 10; // seconds a new owner keeps the radio for its client

void pbc_overlap_timeout(void *eloop_ctx, void *) {
    auto *iface = static_cast<wpa_iface *>(eloop_ctx);
    // A group on an interface of its own tells its P2P device interface as well, whose
    // control socket the user watches.
    if (iface->p2p_group_interface && iface->p2pdev != nullptr && iface->p2pdev != iface)
        wpa_msg_iface(iface->p2pdev, MSG_INFO, "WPS-OVERLAP-DETECTED ");
    supp_p2p_group_formation_failed(iface, 0);
}

// The formation timeout fires from a zero-delay timer: never inside the code that
// noticed the end (a WPS exchange, a network removal, an AP start).
void fire_formation_timeout_now(wpa_iface *dev) {
    eloop_cancel_timeout(supp_p2p_formation_timeout, dev, nullptr);
    eloop_register_timeout(0, 0, supp_p2p_formation_timeout, dev, nullptr);
}

bool formation_pending(wpa_iface *dev) {
    return eloop_is_timeout_registered(supp_p2p_formation_timeout, dev, nullptr) != 0;
}

bool is_client_group(const wpa_network *ssid) {
    return ssid != nullptr && ssid->p2p_group && ssid->mode == SUPP_MODE_INFRA;
}

// The owner's device address and persistent-group offer from its P2P element in the BSS
// table; false when the table has none.
bool go_info_from_bss(wpa_iface *iface, const uint8_t *bssid, uint8_t *go_dev_addr, int *persistent) {
    const wpa_bss *bss = iface->current_bss;
    if (bss == nullptr || memcmp(bss->bssid, bssid, 6) != 0) bss = wpa_bss_get_bssid_latest(iface, bssid);
    if (bss == nullptr) return false;
    wpa_buf *ie = wpa_bss_get_vendor_ie_multi(bss, P2P_IE_VENDOR_TYPE);
    if (ie == nullptr) ie = wpa_bss_get_vendor_ie_multi_beacon(bss, P2P_IE_VENDOR_TYPE);
    if (ie == nullptr) return false;
    uint8_t dev[6];
    const bool found = p2p_ie_find_device_addr(ie, dev) != nullptr;
    if (found) memcpy(go_dev_addr, dev, 6);
    *persistent = (p2p_ie_group_capability(ie) & P2P_GROUP_CAPAB_PERSISTENT_GROUP) != 0;
    wpa_buf_free(ie);
    return found;
}

// The enrollment block of a client run: the temporary WPS block of a P2P group.
wpa_network *client_wps_block(wpa_iface *iface) {
    for (wpa_network *s = iface->conf->ssid; s; s = s->next)
        if ((s->key_mgmt & WPA_KEY_MGMT_WPS) && s->p2p_group && s->disabled == 0) return s;
    return nullptr;
}

} // namespace

void supp_p2p_set_formation_timeout(wpa_iface *p2pdev, unsigned int sec, unsigned int usec) {
    eloop_cancel_timeout(supp_p2p_formation_timeout, p2pdev, nullptr);
    eloop_register_timeout(sec, usec, supp_p2p_formation_timeout, p2pdev, nullptr);
}

void supp_p2p_cancel_formation_timeout(wpa_iface *p2pdev) {
    eloop_cancel_timeout(supp_p2p_formation_timeout, p2pdev, nullptr);
}

void supp_p2p_formation_timeout(void *eloop_ctx, void *) {
    supp_p2p_group_formation_failed(static_cast<wpa_iface *>(eloop_ctx), 0);
}

void supp_p2p_group_formation_failed(wpa_iface *iface, int already_removed) {
    supp_p2p_cancel_formation_timeout(supp_p2p_conn_dev(iface));
    if (p2p_module *p2p = supp_p2p_conn_module(iface)) p2p_group_formation_failed_notify(p2p);
    supp_p2p_group_formation_done(iface, 0, already_removed);
}

void supp_p2p_group_formation_done(wpa_iface *iface, int success, int already_removed) {
    wpa_global *global = iface->global;
    wpa_iface *g = global->p2p_group_formation != nullptr ? global->p2p_group_formation : iface;
    supp_p2p_conn *c = supp_p2p_conn_of(g, true);
    if (c == nullptr) return;
    if (c->formation_finished) {
        if (global->p2p_group_formation == g) global->p2p_group_formation = nullptr;
        c->in_provisioning = 0;
    }
    c->formation_reported = 1;
    wpa_iface *dev = supp_p2p_conn_dev(g);
    if (supp_p2p_conn *gc = supp_p2p_conn_global(g)) gc->wps_failed = 0;

    if (!success) {
        wpa_msg_iface(dev, MSG_INFO, "P2P-GROUP-FORMATION-FAILURE ");
        if (!already_removed && supp_p2p_group_delete(g, P2P_GROUP_REMOVAL_FORMATION_FAILED) == 0) return;
        // No group block is left to remove (its removal ended the formation): the
        // formation's own state must not outlive it, or the interface stays "forming".
        supp_p2p_formation_group_removed(g);
        if (global->p2p_group_formation == g) global->p2p_group_formation = nullptr;
        return;
    }
    wpa_msg_iface(dev, MSG_INFO, "P2P-GROUP-FORMATION-SUCCESS ");

    wpa_network *ssid = g->current_ssid;
    if (ssid != nullptr && ssid->mode == SUPP_MODE_P2P_GROUP_FORMATION) {
        // The owner's group is complete: any client may come now.
        ssid->mode = SUPP_MODE_P2P_GO;
        if (g->p2p_go != nullptr) p2p_group_formation_done(g->p2p_go->group);
        supp_ap_refresh_beacon(g);
        supp_ap_restrict_to_station(g, nullptr);
    }
    const bool go = ssid != nullptr && ssid->mode == SUPP_MODE_P2P_GO;
    uint8_t go_dev_addr[6] = {};
    int persistent = 0;
    if (go) {
        memcpy(go_dev_addr, global->p2p_dev_addr, 6);
        persistent = ssid->p2p_persistent_group;
        supp_p2p_go_formed(g);
    } else {
        memcpy(go_dev_addr, c->peer_dev_addr, 6);
        if (!supp_p2p_zero_addr(g->bssid)) go_info_from_bss(g, g->bssid, go_dev_addr, &persistent);
        c->waiting_for_connection = 1;
    }
    // A persistent group is stored with the PSK its client got while it formed; any other
    // group has no entry for such a PSK to join.
    if (persistent && ssid != nullptr)
        supp_p2p_store_persistent_group(dev, ssid, go_dev_addr);
    else
        supp_p2p_drop_pending_client_psk(global);
}

void supp_p2p_go_neg_completed(wpa_iface *iface, const p2p_group_params *result) {
    if (result == nullptr) return;
    supp_p2p_conn *c = supp_p2p_conn_of(iface, true);
    if (c == nullptr) return;
    if (supp_p2p_disc *d = iface->p2p_disc) {
        // A listen the glue asked for ends: the group needs the radio (a long listen ends
        // with this stay, as the group is being formed).
        if (d->off_channel_freq != 0 || d->pending_listen_freq != 0) {
            if (iface->driver != nullptr && iface->driver->cancel_remain_on_channel != nullptr)
                iface->driver->cancel_remain_on_channel(iface->drv_priv);
            d->off_channel_freq = 0;
            d->pending_listen_freq = 0;
        }
    }
    if (result->status != 0) {
        wpa_msg_iface(iface, MSG_INFO, "P2P-GO-NEG-FAILURE status=%d", result->status);
        supp_p2p_remove_pending_group_iface(iface);
        return;
    }
    // A client: the radio learns where the group will operate.
    if (!result->role_go && iface->driver != nullptr && iface->driver->set_prob_oper_freq != nullptr)
        iface->driver->set_prob_oper_freq(iface->drv_priv, static_cast<unsigned int>(result->freq));
    p2p_group_params res = *result;
    if (c->flags & SUPP_P2P_HT40) res.ht40 = 1;
    if (c->flags & SUPP_P2P_VHT) res.vht = 1;
    res.max_oper_chwidth = c->max_oper_chwidth;
    res.vht_center_freq2 = c->vht_center_freq2;
    const uint8_t *pd = res.peer_device_addr;
    const uint8_t *pi = res.peer_interface_addr;
    wpa_msg_iface(iface, MSG_INFO,
                  "P2P-GO-NEG-SUCCESS role=%s freq=%d ht40=%d peer_dev=" P2P_MAC_FMT
                  " peer_iface=" P2P_MAC_FMT " wps_method=%s",
                  res.role_go ? "GO" : "client", res.freq, res.ht40, P2P_MAC_ARGS(pd), P2P_MAC_ARGS(pi),
                  p2p_wps_method_text(res.wps_method));
    if (res.role_go && c->persistent_id >= 0) {
        // Re-forming a stored group: its passphrase, not a new one.
        const wpa_network *entry = wpa_config_get_network(iface->conf, c->persistent_id);
        if (entry != nullptr && entry->passphrase != nullptr &&
            strlen(entry->passphrase) < sizeof(res.passphrase))
            snprintf(res.passphrase, sizeof(res.passphrase), "%s", entry->passphrase);
    }

    // The group runs on the group interface made for it when the connection started, else
    // on this interface (on its parent for a dedicated P2P device); it forms it now.
    wpa_iface *group =
        c->use_group_iface ? supp_p2p_init_group_iface(iface, res.role_go) : supp_p2p_group_on_iface(iface);
    if (group == nullptr) {
        supp_p2p_remove_pending_group_iface(iface);
        supp_p2p_long_listen_teardown(iface);
        supp_p2p_group_formation_failed(iface, 1);
        return;
    }
    iface->global->p2p_group_formation = group;
    supp_p2p_conn *g = supp_p2p_conn_of(group, true);
    if (g == nullptr) {
        supp_p2p_abandon_group_iface(group);
        supp_p2p_group_formation_failed(iface, 1);
        return;
    }
    g->in_provisioning = 1;
    g->formation_finished = 0;
    g->formation_reported = 0;
    // A negotiated group never falls back to a negotiation: a join's permission left on
    // this interface (the parent of a dedicated P2P device) is not this formation's.
    g->flags &= ~SUPP_P2P_FALLBACK_ALLOWED;
    group->p2pdev = iface;
    memcpy(g->peer_dev_addr, res.peer_device_addr, 6);
    memcpy(g->peer_iface_addr, res.peer_interface_addr, 6);
    g->wps_method = res.wps_method;

    if (res.role_go) {
        // The group goes with the failed formation, as a client's does when its
        // enrollment cannot start: a group interface made for it with it.
        if (supp_p2p_start_go(group, &res, 1) < 0) {
            supp_p2p_group_formation_failed(iface, 0);
            return;
        }
    } else {
        os_get_reltime(&g->client_start);
        if (supp_p2p_start_client_wps(group, &res) < 0) {
            supp_p2p_group_formation_failed(iface, 0);
            return;
        }
    }
    const unsigned int t = res.peer_config_timeout; // units of 10 ms
    supp_p2p_set_formation_timeout(iface, 15 + t / 100, (t % 100) * 10000);
}

int supp_p2p_start_client_wps(wpa_iface *iface, const p2p_group_params *params) {
    supp_p2p_conn *c = supp_p2p_conn_of(iface, true);
    if (c == nullptr) return -1;
    c->client_started_reported = 0;
    c->waiting_for_connection = 0;
    memset(c->go_dev_addr, 0, 6);
    if (iface->ap_iface != nullptr) supp_ap_stop(iface);
    if (c->client_params == nullptr)
        c->client_params = static_cast<p2p_group_params *>(malloc(sizeof(p2p_group_params)));
    if (c->client_params == nullptr) return -1;
    *c->client_params = *params;

    const supp_p2p_conn *dev = supp_p2p_conn_of(supp_p2p_conn_dev(iface), false);
    int res;
    if (params->wps_method == SUPP_P2P_WPS_PBC) {
        res = supp_wps_start_push_button(iface, params->peer_interface_addr, 1);
    } else {
        uint16_t dev_pw_id = DEV_PW_DEFAULT;
        if (params->wps_method == SUPP_P2P_WPS_P2PS)
            dev_pw_id = DEV_PW_P2PS_DEFAULT;
        else if (params->wps_method == SUPP_P2P_WPS_KEYPAD)
            dev_pw_id = DEV_PW_REGISTRAR_SPECIFIED;
        const char *pin = dev != nullptr && dev->pin[0] != '\0' ? dev->pin : nullptr;
        res = supp_wps_start_pin_method(iface, params->peer_interface_addr, pin, 1, dev_pw_id);
    }
    if (res < 0) return -1;
    // The run looks for the owner's group by its name as well as its address.
    wpa_network *block = client_wps_block(iface);
    if (block != nullptr && params->ssid_len > 0 && params->ssid_len <= sizeof(params->ssid)) {
        auto *data = static_cast<uint8_t *>(malloc(params->ssid_len));
        if (data != nullptr) {
            memcpy(data, params->ssid, params->ssid_len);
            free(block->ssid.data);
            block->ssid.data = data;
            block->ssid.len = params->ssid_len;
        }
    }
    return 0;
}

void supp_p2p_client_group_completed(wpa_iface *iface) {
    wpa_network *ssid = iface->current_ssid;
    supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    if (!is_client_group(ssid) || c == nullptr) return;
    wpa_iface *dev = supp_p2p_conn_dev(iface);
    supp_p2p_cancel_formation_timeout(dev);
    if (!c->waiting_for_connection) return;
    c->waiting_for_connection = 0;
    if (!c->formation_finished && iface->global->p2p_group_formation == iface) {
        c->formation_finished = 1;
        iface->global->p2p_group_formation = nullptr;
        c->in_provisioning = 0;
    }
    uint8_t go_dev_addr[6];
    memcpy(go_dev_addr, c->peer_dev_addr, 6);
    int persistent = 0;
    go_info_from_bss(iface, iface->bssid, go_dev_addr, &persistent);
    memcpy(c->go_dev_addr, go_dev_addr, 6);
    memcpy(ssid->go_p2p_dev_addr, go_dev_addr, 6);
    const int freq = iface->current_bss != nullptr ? iface->current_bss->freq : iface->assoc_freq;

    char ip[120] = "";
    if (iface->wpa != nullptr && iface->wpa->p2p_ip_addr_set) {
        const uint8_t *a = iface->wpa->p2p_ip_addr;
        snprintf(ip, sizeof(ip), " ip_addr=%u.%u.%u.%u ip_mask=%u.%u.%u.%u go_ip_addr=%u.%u.%u.%u", a[0],
                 a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]);
    }
    supp_p2p_group_started_event(iface, 0, ssid, freq, go_dev_addr, persistent, ip);
    c->client_started_reported = 1;
    if (persistent) supp_p2p_store_persistent_group(dev, ssid, go_dev_addr);
}

void supp_p2p_on_wps_success(wpa_iface *iface, const uint8_t *peer_addr, int registrar) {
    supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    if (c == nullptr || !c->in_provisioning) return;
    p2p_module *p2p = supp_p2p_conn_module(iface);
    if (!registrar && p2p != nullptr) {
        uint8_t go_dev[6];
        if (peer_addr != nullptr && p2p_get_dev_addr(p2p, peer_addr, go_dev) == 0)
            p2p_clear_provisioning_info(p2p, go_dev);
        else if (!supp_p2p_zero_addr(c->peer_dev_addr))
            p2p_clear_provisioning_info(p2p, c->peer_dev_addr);
    }
    wpa_iface *dev = supp_p2p_conn_dev(iface);
    supp_p2p_cancel_formation_timeout(dev);
    if (iface->current_ssid != nullptr)
        supp_p2p_set_formation_timeout(dev, AfterWpsSuccessTimeout, 0);
    else
        c->formation_finished = 1;
    if (p2p != nullptr && peer_addr != nullptr) p2p_wps_success_notify(p2p, peer_addr);
    supp_p2p_group_formation_done(iface, 1, 0);
}

void supp_p2p_on_wps_failure(wpa_iface *iface) {
    supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    if (c == nullptr || !c->in_provisioning) return;
    p2p_module *p2p = supp_p2p_conn_module(iface);
    if (p2p != nullptr && !supp_p2p_zero_addr(c->peer_dev_addr))
        p2p_clear_provisioning_info(p2p, c->peer_dev_addr);
    if (iface->global->p2p_group_formation != iface) return;
    if (supp_p2p_conn *g = supp_p2p_conn_global(iface)) g->wps_failed = 1;
    supp_p2p_set_formation_timeout(supp_p2p_conn_dev(iface), 0, AfterWpsFailureUsec);
}

int supp_p2p_handle_wps_eapol_end(wpa_iface *iface) {
    supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    const supp_p2p_conn *g = supp_p2p_conn_global(iface);
    if (c == nullptr || g == nullptr || !g->wps_failed || !c->in_provisioning) return 0;
    fire_formation_timeout_now(supp_p2p_conn_dev(iface));
    return 1;
}

int supp_p2p_pbc_overlap(wpa_iface *iface) {
    const supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    if (iface->p2p_group_interface != SUPP_P2P_GROUP_IFACE_CLIENT && (c == nullptr || !c->in_provisioning))
        return 0;
    eloop_cancel_timeout(pbc_overlap_timeout, iface, nullptr);
    eloop_register_timeout(0, 0, pbc_overlap_timeout, iface, nullptr);
    return 1;
}

void supp_p2p_formation_go_configured(wpa_iface *iface, const p2p_group_params *params) {
    if (params == nullptr || supp_ap_restrict_to_station(iface, params->peer_interface_addr) < 0) return;
    if (params->wps_method == SUPP_P2P_WPS_PBC) {
        // The registrar's sessions do not learn an enrollee's P2P device address (its
        // association request carries no P2P element to take it from), so a button
        // pressed for that address would refuse the peer as an overlap. The access list
        // above already admits the peer alone.
        supp_ap_wps_push_button(iface, nullptr);
        return;
    }
    const supp_p2p_conn *dev = supp_p2p_conn_of(supp_p2p_conn_dev(iface), false);
    if (dev != nullptr && dev->pin[0] != '\0') supp_ap_wps_add_pin(iface, dev->pin);
}

void supp_p2p_formation_group_removed(wpa_iface *iface) {
    wpa_iface *dev = supp_p2p_conn_dev(iface);
    supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    eloop_cancel_timeout(pbc_overlap_timeout, iface, nullptr);
    if (formation_pending(dev)) {
        supp_p2p_cancel_formation_timeout(dev);
        if (c != nullptr && !c->formation_reported)
            if (p2p_module *p2p = supp_p2p_conn_module(iface)) p2p_group_formation_failed_notify(p2p);
    }
    if (supp_p2p_conn *g = supp_p2p_conn_global(iface)) g->wps_failed = 0;
    iface->global->p2p_go_wait_client = {0, 0};
    if (c == nullptr) return;
    // Whatever the formation reached, nothing of it outlives the group: neither does a
    // join's permission to fall back to a negotiation, which a group formed later on this
    // interface (the parent of a dedicated P2P device) would otherwise find.
    c->flags &= ~SUPP_P2P_FALLBACK_ALLOWED;
    c->in_provisioning = 0;
    c->formation_finished = 0;
    c->waiting_for_connection = 0;
    c->client_started_reported = 0;
    memset(c->go_dev_addr, 0, 6);
    free(c->client_params);
    c->client_params = nullptr;
}

void supp_p2p_go_waits_for_client(wpa_iface *iface) {
    os_get_reltime(&iface->global->p2p_go_wait_client);
}

int supp_p2p_formation_pending(wpa_iface *iface) {
    wpa_iface *forming = iface->global->p2p_group_formation;
    if (forming != nullptr && forming != iface) return 1;
    os_reltime &wait = iface->global->p2p_go_wait_client;
    if (wait.sec == 0 && wait.usec == 0) return 0;
    os_reltime now, waited;
    os_get_reltime(&now);
    os_reltime_sub(&now, &wait, &waited);
    if (waited.sec < GoWaitForClient) return 1;
    iface->global->p2p_go_wait_client = {0, 0};
    return 0;
}

int supp_p2p_formation_group_idle(wpa_iface *iface) {
    const supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    const supp_p2p_conn *g = supp_p2p_conn_global(iface);
    if (c == nullptr || g == nullptr || !c->in_provisioning || !g->wps_failed) return 0;
    fire_formation_timeout_now(supp_p2p_conn_dev(iface));
    return 1;
}

void supp_p2p_go_sta_authorized(wpa_iface *iface, const uint8_t *addr, int authorized,
                                const uint8_t *p2p_dev_addr) {
    if (!authorized || addr == nullptr) return;
    const wpa_network *ssid = iface->current_ssid;
    if (ssid == nullptr || !ssid->p2p_group) return;
    wpa_iface *dev = supp_p2p_conn_dev(iface);
    supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    const bool pending = formation_pending(dev);
    supp_p2p_cancel_formation_timeout(dev);
    if (pending && c != nullptr && !c->formation_finished && !c->formation_reported) {
        // The client got in before its enrollment was reported: the formation is done.
        if (p2p_module *p2p = supp_p2p_conn_module(iface)) p2p_wps_success_notify(p2p, addr);
        supp_p2p_group_formation_done(iface, 1, 0);
    }
    if (c != nullptr) {
        c->formation_finished = 1;
        c->in_provisioning = 0;
        c->waiting_for_connection = 0;
    }
    if (iface->global->p2p_group_formation == iface) iface->global->p2p_group_formation = nullptr;
    iface->global->p2p_go_wait_client = {0, 0};
    // Only a P2P client has a device address to keep in the group's client list.
    supp_p2p_on_go_client_authorized(iface, p2p_dev_addr);
}

namespace {

// The elements of a deauthentication or disassociation carry a P2P element.
bool has_p2p_element(const uint8_t *ies, size_t ies_len) {
    if (ies == nullptr) return false;
    wpa_buf *p2p = ieee802_11_vendor_ie_concat(ies, ies_len, P2P_IE_VENDOR_OUI_TYPE);
    const bool found = p2p != nullptr;
    wpa_buf_free(p2p);
    return found;
}

} // namespace

int supp_p2p_handle_deauth_notice(wpa_iface *iface, const uint8_t *bssid, uint16_t reason_code,
                                  const uint8_t *ies, size_t ies_len, int locally_generated) {
    p2p_module *p2p = supp_p2p_conn_module(iface);
    // Our own deauthentication (reason 3 when we leave) is no word of the owner's: taken
    // as one, it would end the group as if the owner had ended the session.
    if (p2p == nullptr || locally_generated) return 0;
    if (has_p2p_element(ies, ies_len)) p2p_deauth_notif(p2p, bssid, reason_code, ies, ies_len);
    if (reason_code != 3 || !is_client_group(iface->current_ssid)) return 0;
    // The owner sends an enrollee away once it has its credential; the client then comes
    // back with it, so during the enrollment this ends nothing.
    if (iface->current_ssid->key_mgmt & WPA_KEY_MGMT_WPS) return 0;
    // The owner ended the session for all of its group.
    supp_p2p_group_delete(iface, P2P_GROUP_REMOVAL_GO_ENDING_SESSION);
    return 1;
}

void supp_p2p_handle_disassoc_notice(wpa_iface *iface, const uint8_t *bssid, uint16_t reason_code,
                                     const uint8_t *ies, size_t ies_len, int locally_generated) {
    p2p_module *p2p = supp_p2p_conn_module(iface);
    // Only the peer's notices carry its P2P element; our own have nothing to tell.
    if (p2p == nullptr || locally_generated) return;
    if (has_p2p_element(ies, ies_len)) p2p_disassoc_notif(p2p, bssid, reason_code, ies, ies_len);
}

int supp_p2p_disconnect_group(wpa_iface *iface) {
    if (iface == nullptr) return -1;
    return supp_p2p_group_delete(iface, P2P_GROUP_REMOVAL_REQUESTED);
}

void supp_p2p_on_interface_unavailable(wpa_iface *iface) {
    supp_p2p_group_delete(iface, P2P_GROUP_REMOVAL_UNAVAILABLE);
}

void supp_p2p_on_network_removed(wpa_iface *iface, wpa_network *ssid) {
    if (ssid == nullptr || !ssid->p2p_group || iface->global == nullptr) return;
    if (iface->global->p2p_group_formation != iface) return;
    wpa_iface *dev = supp_p2p_conn_dev(iface);
    if (formation_pending(dev)) fire_formation_timeout_now(dev);
}

void supp_p2p_on_ap_start_failure(wpa_iface *iface) {
    if (iface->global == nullptr || iface->global->p2p_group_formation != iface) return;
    fire_formation_timeout_now(supp_p2p_conn_dev(iface));
}

void supp_p2p_formation_teardown(wpa_iface *iface) {
    eloop_cancel_timeout(supp_p2p_formation_timeout, iface, nullptr);
    eloop_cancel_timeout(pbc_overlap_timeout, iface, nullptr);
}
