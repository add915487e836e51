// Virtual interfaces the nl80211 back end creates beside the radio's first one: extra AP
// BSSes, AP VLANs, P2P group and device interfaces. Each new network interface gets an
// address no other interface of the process uses; a P2P device, which has no network
// interface, has the address the kernel gave it.
#include "wireless/drivers/driver_nl80211_internal.h"
#include "wireless/drivers/linux_ioctl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

namespace {

bool addr_in_use(nl80211_global *global, const uint8_t *addr, const char *except) {
    for (nl80211_drv *d = global->radios; d != nullptr; d = d->next)
        for (nl80211_iface *b = d->first_bss; b != nullptr; b = b->next)
            if (strcmp(b->ifname, except) != 0 && memcmp(b->addr, addr, 6) == 0) return true;
    return false;
}

// Types whose address must differ from every other interface of the process.
bool needs_own_addr(wpa_driver_if_type type) {
    return type == WPA_IF_STATION || type == WPA_IF_P2P_GO || type == WPA_IF_P2P_CLIENT ||
           type == WPA_IF_P2P_GROUP || type == WPA_IF_MESH;
}

int del_interface(nl80211_drv *drv, int ifindex) {
    nl_msg *msg = nl80211_ifindex_msg(drv, ifindex, 0, NL80211_CMD_DEL_INTERFACE);
    if (msg == nullptr) return -ENOBUFS;
    nl80211_del_ifidx(drv, ifindex, -1);
    return send_and_recv_msgs(drv, msg, nullptr, nullptr);
}

int new_interface(nl80211_drv *drv, const char *ifname, int iftype, bool use4addr = false) {
    nl_msg *msg = nl80211_drv_msg(drv, 0, NL80211_CMD_NEW_INTERFACE);
    if (msg == nullptr) return -ENOBUFS;
    if (nla_put_string(msg, NL80211_ATTR_IFNAME, ifname) < 0 ||
        nla_put_u32(msg, NL80211_ATTR_IFTYPE, iftype) < 0 ||
        (use4addr && nla_put_u8(msg, NL80211_ATTR_4ADDR, 1) < 0) ||
        nla_put_flag(msg, NL80211_ATTR_SOCKET_OWNER) < 0) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    return send_and_recv_msgs(drv, msg, nullptr, nullptr);
}

// What the kernel says of a new P2P device: its wdev id and its address.
struct wdev_info {
    uint64_t wdev_id;
    bool wdev_id_set;
    uint8_t addr[6];
};

int wdev_handler(nlmsghdr *nlh, void *arg) {
    auto *info = static_cast<wdev_info *>(arg);
    nlattr *tb[NL80211_ATTR_MAX + 1];
    if (nl80211_parse(nlh, tb) < 0) return NL_SKIP;
    if (tb[NL80211_ATTR_WDEV] && nla_len(tb[NL80211_ATTR_WDEV]) >= 8) {
        info->wdev_id = nla_u64_or(tb[NL80211_ATTR_WDEV], 0);
        info->wdev_id_set = true;
    }
    if (const uint8_t *a = nla_addr(tb[NL80211_ATTR_MAC])) memcpy(info->addr, a, 6);
    return NL_SKIP;
}

// A P2P device has no network interface: the kernel answers with its wdev id, which waits
// in the process-wide context for the init2 of the interface that runs it.
int add_p2p_device(nl80211_drv *drv, const char *ifname, uint8_t *if_addr) {
    nl_msg *msg = nl80211_drv_msg(drv, 0, NL80211_CMD_NEW_INTERFACE);
    if (msg == nullptr) return -1;
    if (nla_put_string(msg, NL80211_ATTR_IFNAME, ifname) < 0 ||
        nla_put_u32(msg, NL80211_ATTR_IFTYPE, NL80211_IFTYPE_P2P_DEVICE) < 0 ||
        nla_put_flag(msg, NL80211_ATTR_SOCKET_OWNER) < 0) {
        nlmsg_free(msg);
        return -1;
    }
    wdev_info info{};
    if (send_and_recv_msgs(drv, msg, wdev_handler, &info) < 0 || !info.wdev_id_set) return -1;
    drv->global->if_add_wdevid = info.wdev_id;
    drv->global->if_add_wdevid_set = 1;
    static const uint8_t zero[6] = {};
    if (if_addr) memcpy(if_addr, memcmp(info.addr, zero, 6) != 0 ? info.addr : drv->first_bss->addr, 6);
    return 0;
}

int del_wdev(nl80211_drv *drv, uint64_t wdev_id) {
    nl80211_iface dev{};
    dev.drv = drv;
    dev.wdev_id = wdev_id;
    dev.wdev_id_set = 1;
    nl_msg *msg = nl80211_cmd_msg(&dev, 0, NL80211_CMD_DEL_INTERFACE);
    if (msg == nullptr) return -ENOBUFS;
    return send_and_recv_msgs(drv, msg, nullptr, nullptr);
}

// A P2P device of that name: the one an interface runs, else the one if_add made that
// no interface took yet. It is stopped and deleted.
int remove_p2p_device(nl80211_drv *drv, const char *ifname) {
    nl80211_global *global = drv->global;
    for (nl80211_drv *d = global->radios; d != nullptr; d = d->next) {
        nl80211_iface *b = d->first_bss;
        if (b == nullptr || !nl80211_is_p2p_device(b) || strcmp(b->ifname, ifname) != 0) continue;
        nl_msg *msg = nl80211_cmd_msg(b, 0, NL80211_CMD_STOP_P2P_DEVICE);
        if (msg) send_and_recv_msgs(d, msg, nullptr, nullptr);
        return del_wdev(d, b->wdev_id) < 0 ? -1 : 0;
    }
    if (!global->if_add_wdevid_set) return -1;
    global->if_add_wdevid_set = 0;
    return del_wdev(drv, global->if_add_wdevid) < 0 ? -1 : 0;
}

} // namespace

int nl80211_bss_join_bridge(nl80211_iface *bss, const char *brname) {
    nl80211_drv *drv = bss->drv;
    const int sock = drv->global->ioctl_sock;
    char in_bridge[IFNAMSIZ] = "";
    if (linux_br_get(in_bridge, bss->ifname) == 0 && strcmp(in_bridge, brname) == 0) {
        snprintf(bss->brname, sizeof(bss->brname), "%s", in_bridge);
        return 0;
    }
    if (if_nametoindex(brname) == 0) {
        if (linux_br_add(sock, brname) < 0) return -1;
        bss->added_bridge = 1;
    }
    // The name is kept before the port is added, so that a failure below deletes the
    // bridge made here and not the one the interface was in.
    snprintf(bss->brname, sizeof(bss->brname), "%.15s", brname);
    const unsigned int idx = if_nametoindex(brname);
    if (idx) nl80211_add_ifidx(drv, static_cast<int>(idx), 0);
    if (in_bridge[0]) linux_br_del_if(sock, in_bridge, bss->ifname);
    if (linux_br_add_if(sock, brname, bss->ifname) < 0) return -1;
    bss->added_if_into_bridge = 1;
    return 0;
}

void nl80211_bss_leave_bridge(nl80211_iface *bss) {
    nl80211_drv *drv = bss->drv;
    const int sock = drv->global->ioctl_sock;
    if (bss->added_if_into_bridge) linux_br_del_if(sock, bss->brname, bss->ifname);
    if (bss->added_bridge) {
        if (linux_br_has_ports(bss->brname) > 0) {
            // Another interface still uses the bridge: it stays, and a BSS of the radio
            // that is in it deletes it when it leaves last.
            for (nl80211_iface *b = drv->first_bss; b != nullptr; b = b->next) {
                if (b != bss && b->added_if_into_bridge && strcmp(b->brname, bss->brname) == 0) {
                    b->added_bridge = 1;
                    break;
                }
            }
        } else {
            const unsigned int idx = if_nametoindex(bss->brname);
            linux_set_iface_flags(sock, bss->brname, 0);
            linux_br_del(sock, bss->brname);
            if (idx) nl80211_del_ifidx(drv, static_cast<int>(idx), 0);
        }
    }
    bss->added_if_into_bridge = bss->added_bridge = 0;
}

int nl80211_if_type(wpa_driver_if_type type) {
    switch (type) {
    case WPA_IF_STATION:
        return NL80211_IFTYPE_STATION;
    case WPA_IF_AP_VLAN:
        return NL80211_IFTYPE_AP_VLAN;
    case WPA_IF_AP_BSS:
        return NL80211_IFTYPE_AP;
    case WPA_IF_P2P_GO:
        return NL80211_IFTYPE_P2P_GO;
    case WPA_IF_P2P_CLIENT:
    case WPA_IF_P2P_GROUP:
        return NL80211_IFTYPE_P2P_CLIENT;
    case WPA_IF_P2P_DEVICE:
        return NL80211_IFTYPE_P2P_DEVICE;
    case WPA_IF_MESH:
        return NL80211_IFTYPE_MESH_POINT;
    }
    return -1;
}

int nl80211_if_add(void *priv, wpa_driver_if_type type, const char *ifname, const uint8_t *addr,
                   void *bss_ctx, void **drv_priv, char *, uint8_t *if_addr, const char *bridge,
                   int use_existing, int setup_ap) {
    auto *first = static_cast<nl80211_iface *>(priv);
    nl80211_drv *drv = first->drv;
    const nl80211_io_ops *io = nl80211_io();
    const int iftype = nl80211_if_type(type);
    if (iftype < 0 || ifname == nullptr || strlen(ifname) >= IFNAMSIZ) return -1;
    if (type == WPA_IF_P2P_DEVICE) {
        if (add_p2p_device(drv, ifname, if_addr) < 0) return -1;
        if (drv_priv) *drv_priv = first;
        return 0;
    }

    bool created = true;
    int ret = new_interface(drv, ifname, iftype);
    if (ret == -ENFILE) { // the name is taken
        if (use_existing) {
            created = false;
            ret = 0;
        } else {
            const unsigned int old = io->if_index(ifname);
            if (old) del_interface(drv, static_cast<int>(old));
            ret = new_interface(drv, ifname, iftype);
        }
    }
    if (ret < 0) return -1;
    const int ifidx = static_cast<int>(io->if_index(ifname));
    if (ifidx <= 0) return -1;
    auto fail = [&]() {
        if (created) del_interface(drv, ifidx);
        return -1;
    };
    if (drv->apd || type == WPA_IF_AP_VLAN) nl80211_add_ifidx(drv, ifidx, -1);
    if (addr != nullptr && io->if_set_mac(ifname, addr) < 0) return fail();
    if (type == WPA_IF_P2P_CLIENT || type == WPA_IF_P2P_GO) nl80211_disable_11b_rates(drv, ifidx, 1);

    uint8_t new_addr[6];
    if (addr != nullptr) {
        memcpy(new_addr, addr, 6);
    } else {
        if (io->if_get_mac(ifname, new_addr) < 0) return fail();
        if (needs_own_addr(type) && addr_in_use(drv->global, new_addr, ifname)) {
            // Derive a free address from the first interface's, locally administered.
            uint8_t base[6];
            memcpy(base, drv->first_bss->addr, 6);
            base[0] |= 0x02;
            int i = 0;
            for (; i < 64; i++) {
                memcpy(new_addr, base, 6);
                new_addr[0] = static_cast<uint8_t>(base[0] ^ (i * 4));
                if (!addr_in_use(drv->global, new_addr, ifname)) break;
            }
            if (i == 64 || io->if_set_mac(ifname, new_addr) < 0) return fail();
        }
    }
    if (if_addr) memcpy(if_addr, new_addr, 6);

    if (type == WPA_IF_AP_BSS && setup_ap) {
        auto *bss = static_cast<nl80211_iface *>(calloc(1, sizeof(nl80211_iface)));
        if (bss == nullptr) return fail();
        bss->drv = drv;
        bss->ifindex = ifidx;
        snprintf(bss->ifname, sizeof(bss->ifname), "%s", ifname);
        memcpy(bss->addr, new_addr, 6);
        bss->nl_mgmt = -1;
        bss->nl_preq = -1;
        bss->ctx = bss_ctx;
        bss->if_dynamic = created;
        bss->freq = first->freq;
        bss->next = drv->first_bss->next;
        drv->first_bss->next = bss;
        auto drop = [&]() {
            nl80211_bss_leave_bridge(bss);
            drv->first_bss->next = bss->next;
            free(bss);
            return fail();
        };
        if (bridge != nullptr && nl80211_bss_join_bridge(bss, bridge) < 0) return drop();
        io->if_set_up(ifname, 1);
        if (nl80211_setup_ap_frames(bss) < 0) return drop();
        if (drv_priv) *drv_priv = bss;
    } else if (drv_priv) {
        *drv_priv = first;
    }
    drv->global->if_add_ifindex = ifidx;
    return 0;
}

int nl80211_if_remove(void *priv, wpa_driver_if_type type, const char *ifname) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl80211_drv *drv = bss->drv;
    const nl80211_io_ops *io = nl80211_io();
    if (type == WPA_IF_P2P_DEVICE) return ifname ? remove_p2p_device(drv, ifname) : -1;
    // The bridge is left while the interface still exists: a deleted interface drops
    // out of it by itself, but a bridge made for it would stay behind.
    if (type == WPA_IF_AP_BSS) nl80211_bss_leave_bridge(bss);
    const int ifidx = static_cast<int>(io->if_index(ifname));
    if (ifidx > 0) {
        if (bss->if_dynamic || bss != drv->first_bss || type != WPA_IF_AP_BSS)
            del_interface(drv, ifidx);
        else
            nl80211_del_ifidx(drv, ifidx, -1);
    }
    if (type != WPA_IF_AP_BSS) return 0;
    nl80211_teardown_ap_frames(bss);
    // The last BSS of the radio also ends its beaconing.
    if (drv->first_bss == bss && bss->next == nullptr && bss->beacon_set) nl80211_stop_ap(bss);
    if (!bss->if_dynamic) io->if_set_up(bss->ifname, 0);
    if (bss == drv->first_bss) {
        // The radio's last interface stays its first until the radio is deinitialised.
        if (bss->next == nullptr) return 0;
        // The next BSS takes the first one's place: the radio's commands and events go
        // through it from now on.
        drv->first_bss = bss->next;
        drv->ifindex = drv->first_bss->ifindex;
        drv->ctx = drv->first_bss->ctx;
    } else {
        for (nl80211_iface *p = drv->first_bss; p != nullptr; p = p->next) {
            if (p->next == bss) {
                p->next = bss->next;
                break;
            }
        }
    }
    free(bss);
    return 0;
}

// A station that sends four-address frames gets an AP VLAN interface of its own,
// "<interface>.sta<AID>", in four-address mode with the AP's address, in the bridge when
// one is given; the station is moved to it. Removing it moves the station back first.
int nl80211_set_wds_sta(void *priv, const uint8_t *addr, int aid, int val, const char *bridge_ifname,
                        char *ifname_wds) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl80211_drv *drv = bss->drv;
    const nl80211_io_ops *io = nl80211_io();
    char name[IFNAMSIZ + 1];
    const int n = snprintf(name, sizeof(name), "%s.sta%d", bss->ifname, aid);
    // A cut name could be another station's interface: such a name is refused.
    if (addr == nullptr || n < 0 || n >= IFNAMSIZ) return -1;
    if (ifname_wds) memcpy(ifname_wds, name, static_cast<size_t>(n) + 1);
    if (val) {
        if (io->if_index(name) == 0) {
            if (new_interface(drv, name, NL80211_IFTYPE_AP_VLAN, true) < 0) return -1;
            const int ifidx = static_cast<int>(io->if_index(name));
            if (ifidx <= 0) return -1;
            nl80211_add_ifidx(drv, ifidx, -1);
            if (io->if_set_mac(name, bss->addr) < 0 ||
                (bridge_ifname && linux_br_add_if(drv->global->ioctl_sock, bridge_ifname, name) < 0)) {
                del_interface(drv, ifidx);
                return -1;
            }
        }
        // A station on an interface that is down would be cut off; the kernel refuses the
        // move then, which reports the failure.
        io->if_set_up(name, 1);
        return nl80211_set_sta_vlan(priv, addr, name, 0);
    }
    if (bridge_ifname) linux_br_del_if(drv->global->ioctl_sock, bridge_ifname, name);
    nl80211_set_sta_vlan(priv, addr, bss->ifname, 0);
    const unsigned int ifidx = io->if_index(name);
    if (ifidx) del_interface(drv, static_cast<int>(ifidx));
    return 0;
}

int nl80211_deinit_p2p_cli(void *priv) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    if (bss->drv->nlmode != NL80211_IFTYPE_P2P_CLIENT) return -1;
    // A group interface made for the group keeps its type until it is removed.
    if (bss->if_dynamic) return 0;
    return nl80211_set_mode(bss, NL80211_IFTYPE_STATION);
}
