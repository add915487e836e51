#include "wireless/core/supplicant_hooks.h"

#include "wireless/ap/ap_supplicant.h"

#include "wireless/core/association.h"
#include "wireless/core/connection_state.h"
#include "wireless/core/eapol_glue.h"
#include "wireless/core/l2_packet.h"
#include "wireless/core/offchannel.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/eap/eapol_supp_sm.h"
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_glue.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/p2p/p2p_group_iface.h"
#include "wireless/p2p/p2p_supplicant.h"
#include "wireless/rsn/pmksa_cache.h"
#include "wireless/rsn/wpa.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Empty steps of modules not built yet; see the header.

int supp_rsn_sm_create(wpa_iface *iface) {
    return supplicant_init_wpa(iface);
}

int supp_eapol_sm_create(wpa_iface *iface) {
    return supplicant_init_eapol(iface);
}

void supp_rsn_sm_set_eapol(wpa_iface *iface) {
    supplicant_attach_eapol_to_wpa(iface);
}

int supp_gas_query_init(wpa_iface *) {
    return 0;
}

int supp_p2p_init(wpa_global *global, wpa_iface *iface) {
    return supp_p2p_module_init(global, iface);
}

// The wake-on-wireless triggers of the configuration, as far as the radio offers them, go
// to the driver; a driver without the operation, or one that refuses the set, fails the
// interface. A trigger list that names one the radio lacks yields no set at all, so
// nothing is handed over.
int supp_wowlan_apply(wpa_iface *iface) {
    wowlan_triggers *triggers = parse_wowlan_triggers(iface->conf->wowlan_triggers, &iface->drv_capa.wowlan);
    if (triggers == nullptr) return 0;
    const int ret = iface->driver->set_wowlan ? iface->driver->set_wowlan(iface->drv_priv, triggers) : -1;
    free(triggers);
    return ret < 0 ? -1 : 0;
}

namespace {

// The external password store this system knows: it holds no passwords, so a method that
// asks it gets none. Its context only tells the EAP peer that a backend is configured.
struct ext_password_store {
    int unused;
} configured_store;

} // namespace

void supp_ext_password_init(wpa_iface *iface) {
    const char *backend = iface->conf->ext_password_backend;
    iface->ext_pw = backend != nullptr && backend[0] != '\0' ? &configured_store : nullptr;
    eapol_supp_set_ext_password_ctx(iface->eapol, iface->ext_pw);
}

void supp_notify_iface_added(wpa_iface *) {}

void supp_notify_network_added(wpa_iface *, wpa_network *) {}

// The radio's dedicated P2P device runs as an interface of its own, "p2p-dev-" and the
// parent's name, with the parent's back end and control directory: it manages P2P (its
// own p2pdev) while groups run on the parent. The device made for it goes again when the
// interface cannot be added.
int supp_p2p_create_device_iface(wpa_iface *iface, const char *conf_p2p_dev) {
    char name[sizeof(iface->ifname)];
    const int n = snprintf(name, sizeof(name), "p2p-dev-%s", iface->ifname);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(name)) return -1;
    const wpa_driver_ops *drv = iface->driver;
    if (drv == nullptr || drv->if_add == nullptr) return -1;
    uint8_t addr[6] = {};
    if (drv->if_add(iface->drv_priv, WPA_IF_P2P_DEVICE, name, nullptr, nullptr, nullptr, nullptr, addr,
                    nullptr, 0, 0) < 0)
        return -1;
    wpa_iface_params params{};
    params.ifname = name;
    params.driver = drv->name;
    params.ctrl_interface = iface->conf->ctrl_interface;
    params.confname = conf_p2p_dev ? conf_p2p_dev : iface->confname;
    params.p2p_mgmt = 1;
    wpa_iface *dev = supplicant_add_iface(iface->global, &params, iface);
    if (dev == nullptr) {
        if (drv->if_remove) drv->if_remove(iface->drv_priv, WPA_IF_P2P_DEVICE, name);
        return -1;
    }
    dev->p2pdev = dev;
    return 0;
}

void supp_clear_keys(wpa_iface *iface) {
    wpa_clear_keys(iface, nullptr);
}

void supp_scard_deinit(wpa_iface *iface) {
    wpa_sm_set_smartcard_ctx(iface->wpa, nullptr);
    eapol_supp_set_smartcard_ctx(iface->eapol, nullptr);
    iface->scard = nullptr;
}

void supp_l2_close(wpa_iface *iface) {
    l2_packet_deinit(iface->l2);
    iface->l2 = nullptr;
    iface->eapol_ready = 0;
    l2_packet_deinit(iface->l2_br);
    iface->l2_br = nullptr;
}

// A removed block takes its cached PMKSA entries with it: they name it as their network,
// and the block's memory is about to be freed.
// The removal itself ends a connection to the block (reason 3), so the entry in use is let
// go first rather than ending the connection a second time as a lost PMKSA.
void supp_notify_network_removed(wpa_iface *iface, wpa_network *ssid) {
    supp_p2p_on_network_removed(iface, ssid);
    if (iface->wpa == nullptr) return;
    const pmksa_entry *cur = wpa_sm_get_current_pmksa(iface->wpa);
    if (cur != nullptr && cur->network_ctx == ssid) wpa_sm_clear_current_pmksa(iface->wpa);
    wpa_sm_flush_pmksa(iface->wpa, ssid);
}

void supp_eapol_rsn_free(wpa_iface *iface) {
    if (iface->wpa) wpa_sm_attach_eapol(iface->wpa, nullptr, nullptr);
    supplicant_deinit_eapol(iface);
    if (iface->wpa) rsn_preauth_clear_candidates(iface->wpa);
    supplicant_deinit_wpa(iface);
}

void supp_pending_eapol_free(wpa_iface *iface) {
    wpa_buf_free(iface->pending_eapol_rx);
    iface->pending_eapol_rx = nullptr;
}

void supp_sme_ap_offchannel_deinit(wpa_iface *iface) {
    sme_deinit(iface);
    supp_ap_stop(iface);
    offchannel_deinit(iface);
}

void supp_gas_query_deinit(wpa_iface *) {}

void supp_p2p_wmm_ac_deinit(wpa_iface *iface) {
    supp_p2p_iface_teardown(iface);
    supp_p2p_global_teardown(iface);
    supp_p2p_disc_teardown(iface);
}

void supp_notify_iface_removed(wpa_iface *) {}

int supp_wps_exit_must_wait(wpa_iface *) {
    return 0;
}

// The supplicant is told to end: a P2P group the interface runs goes now, with its
// "P2P-GROUP-REMOVED" line, while the event loop still carries its frames and events. A
// group interface goes whatever its connection: a client still looking for its owner
// has no current network yet.
void supp_p2p_group_remove_on_exit(wpa_iface *iface) {
    if (iface->p2p_group_interface != SUPP_P2P_NOT_GROUP_IFACE ||
        (iface->current_ssid != nullptr && iface->current_ssid->p2p_group))
        supp_p2p_disconnect_group(iface);
}
