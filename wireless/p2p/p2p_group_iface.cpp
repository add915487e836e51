// P2P group interfaces: the decision, the interface the driver makes for a group, the
// supplicant interface that runs it, and their removal.
#include "wireless/p2p/p2p_group_iface.h"

#include "wireless/core/config.h"
#include "wireless/core/driver.h"
#include "wireless/core/eloop.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/p2p/p2p_go.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t MaxNetdevName = 15; // IFNAMSIZ less its NUL

// The interface whose driver makes and deletes group interfaces: the radio's interface,
// also for its dedicated P2P device interface.
wpa_iface *main_iface(wpa_iface *iface) {
    return iface->p2p_mgmt && iface->parent != nullptr ? iface->parent : iface;
}

bool zero_addr(const uint8_t *a) {
    static const uint8_t zero[6] = {};
    return memcmp(a, zero, 6) == 0;
}

void copy_text_if_none(char *&to, const char *from) {
    if (to != nullptr || from == nullptr) return;
    to = strdup(from);
}

// An interface of the process has the name, or holds it for a group it is making.
bool name_in_use(const wpa_global *global, const char *name) {
    for (const wpa_iface *w = global->ifaces; w; w = w->next)
        if (strcmp(w->ifname, name) == 0 || strcmp(w->pending_group_ifname, name) == 0) return true;
    return false;
}

void remove_group_iface_now(void *eloop_ctx, void *) {
    auto *group = static_cast<wpa_iface *>(eloop_ctx);
    supplicant_remove_iface(group->global, group, 0);
}

} // namespace

void supp_p2p_take_group_config(wpa_config *to, const wpa_config *from) {
    copy_text_if_none(to->device_name, from->device_name);
    copy_text_if_none(to->manufacturer, from->manufacturer);
    copy_text_if_none(to->model_name, from->model_name);
    copy_text_if_none(to->model_number, from->model_number);
    copy_text_if_none(to->serial_number, from->serial_number);
    copy_text_if_none(to->config_methods, from->config_methods);
    memcpy(to->device_type, from->device_type, sizeof(to->device_type));
    memcpy(to->sec_device_type, from->sec_device_type, sizeof(to->sec_device_type));
    to->num_sec_device_types = from->num_sec_device_types;
    to->p2p_group_idle = from->p2p_group_idle;
    to->p2p_go_freq_change_policy = from->p2p_go_freq_change_policy;
    to->p2p_intra_bss = from->p2p_intra_bss;
    to->persistent_reconnect = from->persistent_reconnect;
    to->max_num_sta = from->max_num_sta;
    to->dtim_period = from->dtim_period;
    to->beacon_int = from->beacon_int;
    to->p2p_go_ctwindow = from->p2p_go_ctwindow;
    to->disassoc_low_ack = from->disassoc_low_ack;
    to->pbc_in_m1 = from->pbc_in_m1;
    // A client group scans for its owner as its P2P device would.
    to->scan_cur_freq = from->scan_cur_freq;
    to->passive_scan = from->passive_scan;
    to->filter_ssids = from->filter_ssids;
    copy_text_if_none(to->autoscan, from->autoscan);
    copy_text_if_none(to->sched_scan_plans, from->sched_scan_plans);
}

int supp_p2p_use_group_iface(wpa_iface *iface) {
    if (iface->conf->p2p_no_group_iface) return 0;
    const uint64_t flags = iface->drv_flags;
    if (flags & (WPA_DRIVER_FLAGS_P2P_DEDICATED_INTERFACE | WPA_DRIVER_FLAGS_P2P_MGMT_AND_NON_P2P)) return 1;
    if (!(flags & WPA_DRIVER_FLAGS_P2P_CONCURRENT)) return 0;
    // A concurrent radio needs its own interface for the group only while something else
    // uses it: another interface, or a connection of this one.
    const wpa_global *global = iface->global;
    if (global->ifaces != nullptr && global->ifaces->next != nullptr) return 1;
    return iface->wpa_state > WPA_SCANNING ? 1 : 0;
}

int supp_p2p_add_group_iface(wpa_iface *iface, int type) {
    if (iface->pending_group_ifname[0] != '\0') return zero_addr(iface->pending_group_iface_addr) ? -1 : 0;
    // The group names follow the radio's interface: the one after "p2p-dev-" for its
    // dedicated P2P device interface.
    const char *base = iface->ifname;
    if (strncmp(base, "p2p-dev-", 8) == 0) base = strrchr(base, '-') + 1;
    char name[sizeof(iface->pending_group_ifname)];
    // Each interface counts its own groups, so a radio's interface and its P2P device
    // interface (or two radios past 15 characters) come to the same name; the driver
    // would delete the interface of that name to make the new one, ending the group it
    // runs. A name this process uses is skipped. Each step takes a new number and only
    // finitely many names are in use, so this ends.
    do {
        // A name longer than a netdev's (or than the buffer) gives way to the short form.
        const int len = snprintf(name, sizeof(name), "p2p-%s-%d", base, iface->p2p_group_idx);
        if ((len < 0 || static_cast<size_t>(len) > MaxNetdevName) && strlen(iface->ifname) <= MaxNetdevName)
            snprintf(name, sizeof(name), "p2p-%d", iface->p2p_group_idx);
        iface->p2p_group_idx++;
    } while (name_in_use(iface->global, name));

    wpa_iface *main = main_iface(iface);
    const wpa_driver_ops *drv = main->driver;
    if (drv == nullptr || drv->if_add == nullptr) return -1;
    char force_name[sizeof(name)] = "";
    uint8_t addr[6] = {};
    if (drv->if_add(main->drv_priv, static_cast<wpa_driver_if_type>(type), name, nullptr, nullptr, nullptr,
                    force_name, addr, nullptr, 0, 0) < 0)
        return -1;
    if (force_name[0] != '\0') snprintf(name, sizeof(name), "%s", force_name);
    snprintf(iface->pending_group_ifname, sizeof(iface->pending_group_ifname), "%s", name);
    memcpy(iface->pending_group_iface_addr, addr, 6);
    iface->pending_group_iftype = type;
    return 0;
}

void supp_p2p_remove_pending_group_iface(wpa_iface *iface) {
    if (iface->pending_group_ifname[0] == '\0' || zero_addr(iface->pending_group_iface_addr)) return;
    wpa_iface *main = main_iface(iface);
    if (main->driver != nullptr && main->driver->if_remove != nullptr)
        main->driver->if_remove(main->drv_priv, static_cast<wpa_driver_if_type>(iface->pending_group_iftype),
                                iface->pending_group_ifname);
    iface->pending_group_ifname[0] = '\0';
    memset(iface->pending_group_iface_addr, 0, 6);
    iface->pending_group_iface_for_pd = 0;
}

wpa_iface *supp_p2p_init_group_iface(wpa_iface *iface, int go) {
    if (iface->pending_group_ifname[0] == '\0') {
        if (!supp_p2p_use_group_iface(iface)) return nullptr;
        if (supp_p2p_add_group_iface(iface, go ? WPA_IF_P2P_GO : WPA_IF_P2P_CLIENT) < 0) return nullptr;
    }
    wpa_iface *main = main_iface(iface);
    wpa_iface_params params{};
    params.ifname = iface->pending_group_ifname;
    params.driver = main->driver != nullptr ? main->driver->name : nullptr;
    params.ctrl_interface = main->conf->ctrl_interface;
    params.driver_param = main->conf->driver_param;
    wpa_iface *group = supplicant_add_iface(iface->global, &params, main);
    if (group == nullptr) return nullptr;
    iface->pending_group_ifname[0] = '\0';
    memset(iface->pending_group_iface_addr, 0, 6);
    group->p2p_group_interface = go ? SUPP_P2P_GROUP_IFACE_GO : SUPP_P2P_GROUP_IFACE_CLIENT;
    group->p2pdev = iface;
    iface->global->p2p_group_formation = group;
    iface->pending_group_iface_for_pd = 0;
    supp_p2p_take_group_config(group->conf, iface->conf);
    return group;
}

int supp_p2p_intended_go_addr(wpa_iface *iface, uint8_t *addr) {
    if (supp_p2p_use_group_iface(iface)) {
        if (supp_p2p_add_group_iface(iface, WPA_IF_P2P_GO) < 0) return -1;
        memcpy(addr, iface->pending_group_iface_addr, 6);
        return 0;
    }
    memcpy(addr, main_iface(iface)->own_addr, 6);
    return 0;
}

wpa_iface *supp_p2p_get_group_iface(wpa_iface *iface, int go) {
    // A pending group interface was made for this group (its address already named to the
    // peer): the group runs on it.
    if (supp_p2p_use_group_iface(iface) || iface->pending_group_ifname[0] != '\0') {
        if (supp_p2p_add_group_iface(iface, go ? WPA_IF_P2P_GO : WPA_IF_P2P_CLIENT) < 0) {
            wpa_msg_iface(iface, MSG_ERROR, "P2P: Failed to add group interface");
            return nullptr;
        }
        wpa_iface *group = supp_p2p_init_group_iface(iface, go);
        if (group == nullptr) {
            wpa_msg_iface(iface, MSG_ERROR, "P2P: Failed to initialize group interface");
            supp_p2p_remove_pending_group_iface(iface);
            return nullptr;
        }
        if (group->p2p_go != nullptr) group->p2p_go->reinvoke_timeout = 0;
        return group;
    }
    return supp_p2p_group_on_iface(iface);
}

wpa_iface *supp_p2p_group_on_iface(wpa_iface *iface) {
    if (!iface->p2p_mgmt) {
        if (iface->p2p_go != nullptr) iface->p2p_go->reinvoke_timeout = 0;
        return iface;
    }
    // The dedicated P2P device never runs a group itself: its parent does, and reports
    // to it.
    wpa_iface *group = iface->parent;
    if (group == nullptr || group == iface) return nullptr;
    group->p2pdev = iface;
    if (group->p2p_go != nullptr) group->p2p_go->reinvoke_timeout = 0;
    supp_p2p_take_group_config(group->conf, iface->conf);
    return group;
}

void supp_p2p_abandon_group_iface(wpa_iface *group) {
    if (group->global->p2p_group_formation == group) group->global->p2p_group_formation = nullptr;
    if (group->p2p_group_interface != SUPP_P2P_NOT_GROUP_IFACE)
        supp_p2p_schedule_group_iface_removal(group);
    else
        group->p2pdev = group;
}

void supp_p2p_schedule_group_iface_removal(wpa_iface *group) {
    eloop_cancel_timeout(remove_group_iface_now, group, nullptr);
    eloop_register_timeout(0, 0, remove_group_iface_now, group, nullptr);
}

bool supp_p2p_group_iface_removal_pending(wpa_iface *group) {
    return eloop_is_timeout_registered(remove_group_iface_now, group, nullptr) != 0;
}

void supp_p2p_group_iface_deinit(wpa_iface *iface) {
    eloop_cancel_timeout(remove_group_iface_now, iface, nullptr);
    supp_p2p_remove_pending_group_iface(iface);
    if (iface->p2p_group_interface == SUPP_P2P_NOT_GROUP_IFACE) return;
    // The radio's interface outlives its group interfaces (they go before it): the driver
    // deletes the kernel interface through it.
    wpa_iface *main = iface->parent;
    if (main == nullptr || main == iface || main->driver == nullptr || main->driver->if_remove == nullptr)
        return;
    const wpa_driver_if_type type =
        iface->p2p_group_interface == SUPP_P2P_GROUP_IFACE_GO ? WPA_IF_P2P_GO : WPA_IF_P2P_CLIENT;
    main->driver->if_remove(main->drv_priv, type, iface->ifname);
}
