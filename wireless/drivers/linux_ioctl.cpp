/*
 * Wraps the Linux calls the driver back ends use to manage network interfaces. Ioctls on a
 * caller's socket read and change interface flags and MAC addresses and create, delete and
 * populate bridges. Symlinks and directories under /sys answer bridge and master lookups, and
 * single-value files under /proc and /sys set per-interface knobs. An rtnetlink listener is
 * created by netlink_init, which binds a route socket to the link group and registers it with
 * eloop. Each readable event feeds datagrams through netlink_sender_trusted and then
 * netlink_receive_buffer, which hands new-link and del-link messages to the callbacks in the
 * copied config; netlink_deinit must run before the data is dropped so eloop stops polling the
 * socket.
 */
#include "wireless/drivers/linux_ioctl.h"

#include "core/platform.h"

#include "wireless/core/eloop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Must be called straight after the failing call, before anything else can overwrite errno.
int neg_errno() {
    return errno ? -errno : -999;
}

// Zeroes the whole ifreq so that union fields an ioctl does not set start at zero; snprintf cuts
// the name to IFNAMSIZ-1 bytes and always terminates it.
void set_name(ifreq &ifr, const char *ifname) {
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", ifname);
}

// Writes the value in decimal followed by a newline. The fclose result is checked because stdio
// buffers the text, so a value the kernel rejects may only show up as an error when the buffer is
// flushed on close.
int write_knob(const char *path, unsigned int val) {
    FILE *f = fopen(path, "w");
    if (f == nullptr) return -1;
    int ok = fprintf(f, "%u\n", val) > 0;
    if (fclose(f) != 0) ok = 0;
    return ok ? 0 : -1;
}

// fmt must contain exactly one %s for the interface name. The result is the last path component of
// the symlink target; for example, "../../devices/virtual/net/br0" gives "br0". It is cut to
// IFNAMSIZ-1 bytes, so out needs IFNAMSIZ bytes. A missing link, which is what an interface
// without a bridge or master has, gives -1.
int link_name(const char *fmt, const char *ifname, char *out) {
    char path[128], target[128];
    int n = snprintf(path, sizeof(path), fmt, ifname);
    if (n < 0 || n >= static_cast<int>(sizeof(path))) return -1;
    // One byte is kept free so the target can be terminated, because readlink does not add a
    // terminator.
    ssize_t len = readlink(path, target, sizeof(target) - 1);
    if (len < 0) return -1;
    target[len] = '\0';
    const char *base = strrchr(target, '/');
    base = base ? base + 1 : target;
    size_t blen = strnlen(base, IFNAMSIZ - 1);
    memcpy(out, base, blen);
    out[blen] = '\0';
    return 0;
}

} // namespace

// Reads the flags first so only IFF_UP changes and every other flag is written back as it was.
int linux_set_iface_flags(int sock, const char *ifname, int dev_up) {
    ifreq ifr;
    set_name(ifr, ifname);
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return neg_errno();
    // Skips the set ioctl when the state already matches; this can only match when dev_up is 0 or
    // 1, because it is compared with a 0/1 value.
    if (dev_up == !!(ifr.ifr_flags & IFF_UP)) return 0;
    if (dev_up)
        ifr.ifr_flags |= IFF_UP;
    else
        ifr.ifr_flags &= ~IFF_UP;
    if (ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) return neg_errno();
    return 0;
}

int linux_iface_up(int sock, const char *ifname) {
    ifreq ifr;
    set_name(ifr, ifname);
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return neg_errno();
    return !!(ifr.ifr_flags & IFF_UP);
}

int linux_get_ifhwaddr(int sock, const char *ifname, uint8_t *addr) {
    ifreq ifr;
    set_name(ifr, ifname);
    // Only an Ethernet-type hardware address is accepted; exactly 6 bytes are copied, so addr must
    // hold at least 6.
    if (ioctl(sock, SIOCGIFHWADDR, &ifr) != 0 || ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) return -1;
    memcpy(addr, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

int linux_set_ifhwaddr(int sock, const char *ifname, const uint8_t *addr) {
    ifreq ifr;
    set_name(ifr, ifname);
    // The family must be set as well as the bytes, because SIOCSIFHWADDR takes the hardware type
    // from sa_family.
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    memcpy(ifr.ifr_hwaddr.sa_data, addr, 6);
    return ioctl(sock, SIOCSIFHWADDR, &ifr) != 0 ? -1 : 0;
}

int linux_br_add(int sock, const char *brname) {
    return ioctl(sock, SIOCBRADDBR, brname) < 0 ? -1 : 0;
}

int linux_br_del(int sock, const char *brname) {
    return ioctl(sock, SIOCBRDELBR, brname) < 0 ? -1 : 0;
}

int linux_br_add_if(int sock, const char *brname, const char *ifname) {
    // The bridge ioctl takes the port as an index in ifr_ifindex, so an unknown port name returns
    // -1 before any ioctl is made.
    int ifindex = static_cast<int>(if_nametoindex(ifname));
    if (ifindex == 0) return -1;
    ifreq ifr;
    set_name(ifr, brname);
    ifr.ifr_ifindex = ifindex;
    return ioctl(sock, SIOCBRADDIF, &ifr) < 0 ? -1 : 0;
}

int linux_br_del_if(int sock, const char *brname, const char *ifname) {
    int ifindex = static_cast<int>(if_nametoindex(ifname));
    if (ifindex == 0) return -1;
    ifreq ifr;
    set_name(ifr, brname);
    ifr.ifr_ifindex = ifindex;
    return ioctl(sock, SIOCBRDELIF, &ifr) < 0 ? -1 : 0;
}

int linux_br_get(char *brname, const char *ifname) {
    return link_name("/sys/class/net/%s/brport/bridge", ifname, brname);
}

int linux_master_get(char *master_ifname, const char *ifname) {
    return link_name("/sys/class/net/%s/master", ifname, master_ifname);
}

// The first entry that is neither "." nor ".." is enough to return 1. A bridge name that makes the
// path longer than 63 bytes, or a bridge with no brif directory, gives -1.
int linux_br_has_ports(const char *brname) {
    char path[64];
    const int n = snprintf(path, sizeof(path), "/sys/class/net/%s/brif", brname);
    if (n < 0 || n >= static_cast<int>(sizeof(path))) return -1;
    DIR *dir = opendir(path);
    if (dir == nullptr) return -1;
    int ports = 0;
    while (dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            ports = 1;
            break;
        }
    }
    closedir(dir);
    return ports;
}

int linux_get_iface_flags(const char *ifname, int *flags) {
    // Opens a short-lived socket per call, so this works without any socket held by the caller.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    ifreq ifr;
    set_name(ifr, ifname);
    int ret = ioctl(s, SIOCGIFFLAGS, &ifr);
    close(s);
    if (ret < 0) return -1;
    *flags = ifr.ifr_flags & 0xffff;
    return 0;
}

int linux_set_iface_flag_bits(const char *ifname, int set, int clear) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    ifreq ifr;
    set_name(ifr, ifname);
    int ret = ioctl(s, SIOCGIFFLAGS, &ifr);
    if (ret == 0) {
        // The set bits are applied before the clear bits, so a bit named in both ends up cleared;
        // for example, set=IFF_UP with clear=IFF_UP leaves the interface down.
        ifr.ifr_flags = static_cast<short>((ifr.ifr_flags | set) & ~clear);
        ret = ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
    return ret < 0 ? -1 : 0;
}

int linux_configure_data_frame_filters(const char *ifname, uint32_t filter_flags) {
    struct Knob {
        const char *fmt;
        uint32_t bit;
    } knobs[] = {
        {"/proc/sys/net/ipv4/conf/%s/drop_unicast_in_l2_multicast", 0x4},
        {"/proc/sys/net/ipv6/conf/%s/drop_unicast_in_l2_multicast", 0x4},
        {"/proc/sys/net/ipv4/conf/%s/drop_gratuitous_arp", 0x1},
        {"/proc/sys/net/ipv6/conf/%s/drop_unsolicited_na", 0x2},
    };
    // Each knob is written as 1 when its bit is set in filter_flags and 0 otherwise. For example,
    // 0x5 writes 1 to both drop_unicast_in_l2_multicast files and to drop_gratuitous_arp, and 0 to
    // drop_unsolicited_na. The first failure returns -1, and knobs written before it keep their
    // new values.
    for (const Knob &k : knobs) {
        char path[128];
        int n = snprintf(path, sizeof(path), k.fmt, ifname);
        if (n < 0 || n >= static_cast<int>(sizeof(path))) return -1;
        if (write_knob(path, (filter_flags & k.bit) ? 1 : 0) < 0) return -1;
    }
    return 0;
}

int linux_br_set_net_param(const char *brname, int param, unsigned int val) {
    char path[128];
    int n;
    // param 1 selects the bridge's multicast_snooping file under /sys, param 0 selects the IPv4
    // arp_accept file under /proc, and any other value returns -22 without touching anything.
    if (param == 1)
        n = snprintf(path, sizeof(path), "/sys/devices/virtual/net/%s/bridge/multicast_snooping", brname);
    else if (param == 0)
        n = snprintf(path, sizeof(path), "/proc/sys/net/ipv%d/conf/%s/%s", 4, brname, "arp_accept");
    else
        return -22;
    if (n < 0 || n >= static_cast<int>(sizeof(path))) return -1;
    return write_knob(path, val);
}

int linux_br_port_set_attr(const char *ifname, int attr, unsigned int val) {
    // attr 1 selects hairpin_mode and attr 0 selects proxyarp_wifi in the port's brport directory;
    // any other value returns -22.
    const char *name = attr == 1 ? "hairpin_mode" : attr == 0 ? "proxyarp_wifi" : nullptr;
    if (name == nullptr) return -22;
    char path[128];
    int n = snprintf(path, sizeof(path), "/sys/class/net/%s/brport/%s", ifname, name);
    if (n < 0 || n >= static_cast<int>(sizeof(path))) return -1;
    return write_knob(path, val);
}

// ------------------------------------------------------------------ rtnetlink

struct netlink_data {
    // A copy of the caller's config, taken once setup has succeeded; its callbacks and ctx are
    // what netlink_receive_buffer dispatches to.
    netlink_config cfg;
    // The route socket bound to the link multicast group and registered with eloop; it is also the
    // socket netlink_send_oper_ifla sends on.
    int sock;
};

namespace {
// Shared by every listener in the process and pre-incremented, so the first request goes out with
// sequence number 1.
unsigned int oper_seq = 0;

// Reads at most 10 datagrams per readiness callback, using MSG_DONTWAIT so an empty queue ends the
// loop instead of blocking. Anything left over is read on the next eloop callback. A datagram from
// an untrusted sender is dropped but still counts toward the 10.
void netlink_receive(int sock, void *eloop_ctx, void *) {
    auto *netlink = static_cast<netlink_data *>(eloop_ctx);
    uint8_t buf[8192];
    for (int i = 0; i < 10; i++) {
        sockaddr_nl from{};
        socklen_t fromlen = sizeof(from);
        ssize_t res =
            recvfrom(sock, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromlen);
        if (res <= 0) return;
        if (!netlink_sender_trusted(from.nl_pid)) continue;
        netlink_receive_buffer(&netlink->cfg, buf, static_cast<size_t>(res));
    }
}
} // namespace

// Checked once per datagram in netlink_receive, before any message in that datagram is parsed.
bool netlink_sender_trusted(uint32_t port) {
    // Link messages come from the kernel; any process may send to our port, but only the
    // platform's radio stand-in speaks for the kernel (0 when there is none).
    if (port == 0) return true;
    uint32_t standin = platform().nl80211Port();
    return standin != 0 && port == standin;
}

// Walks the netlink messages packed into one datagram and stops at the first header that is short,
// has a length below the header size, or runs past the end. Only RTM_NEWLINK and RTM_DELLINK
// messages long enough for an ifinfomsg are passed on, with a null callback skipped. The
// attributes start after the aligned ifinfomsg: with 16-byte nlmsghdr and ifinfomsg, NLMSG_LENGTH
// gives 32, so a plen of 52 leaves alen 20.
void netlink_receive_buffer(const netlink_config *cfg, uint8_t *buf, size_t len) {
    size_t pos = 0;
    while (len - pos >= sizeof(nlmsghdr)) {
        auto *h = reinterpret_cast<nlmsghdr *>(buf + pos);
        size_t plen = h->nlmsg_len;
        if (plen < sizeof(nlmsghdr) || plen > len - pos) break;
        if ((h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) &&
            plen >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
            auto *ifi = static_cast<ifinfomsg *>(NLMSG_DATA(h));
            uint8_t *attrs = reinterpret_cast<uint8_t *>(ifi) + NLMSG_ALIGN(sizeof(ifinfomsg));
            size_t alen = plen - NLMSG_LENGTH(sizeof(ifinfomsg));
            auto cb = h->nlmsg_type == RTM_NEWLINK ? cfg->newlink_cb : cfg->dellink_cb;
            if (cb) cb(cfg->ctx, ifi, attrs, alen);
        }
        // Messages are padded to 4-byte alignment, so a plen of 50 advances 52 bytes. If that
        // padding would run past the buffer, as with an unpadded last message, the loop ends
        // instead.
        size_t step = NLMSG_ALIGN(plen);
        if (step > len - pos) break;
        pos += step;
    }
}

netlink_data *netlink_init(const netlink_config *cfg) {
    // calloc leaves nl_pid at 0 in the later bind, so the kernel assigns the socket's port.
    auto *netlink = static_cast<netlink_data *>(calloc(1, sizeof(netlink_data)));
    if (netlink == nullptr) return nullptr;
    netlink->sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    // On any failure in socket creation, bind or eloop registration, everything acquired so far is
    // released and nullptr is returned. The config is only copied once setup has succeeded, so the
    // caller's struct need not outlive this call.
    if (netlink->sock < 0 || bind(netlink->sock, reinterpret_cast<sockaddr *>(&local), sizeof(local)) < 0 ||
        eloop_register_read_sock(netlink->sock, netlink_receive, netlink, nullptr) < 0) {
        if (netlink->sock >= 0) close(netlink->sock);
        free(netlink);
        return nullptr;
    }
    netlink->cfg = *cfg;
    return netlink;
}

// Reports the port the kernel assigned at bind, or 0 when getsockname fails.
uint32_t netlink_port(const netlink_data *netlink) {
    sockaddr_nl local{};
    socklen_t len = sizeof(local);
    if (getsockname(netlink->sock, reinterpret_cast<sockaddr *>(&local), &len) < 0) return 0;
    return local.nl_pid;
}

// Accepts nullptr. Unregistering from eloop comes before close so the loop never polls a closed
// descriptor.
void netlink_deinit(netlink_data *netlink) {
    if (netlink == nullptr) return;
    eloop_unregister_read_sock(netlink->sock);
    close(netlink->sock);
    free(netlink);
}

// Builds one RTM_SETLINK request in a zeroed stack struct. opts holds at most two one-byte
// attributes, each taking RTA_SPACE(1) = 8 bytes. nlmsg_len starts at 32, becomes 40 after the
// link mode and 48 after the operational state. The return value reflects only send(). Any reply
// arrives on the listener socket, where netlink_receive_buffer passes on only link messages.
int netlink_send_oper_ifla(netlink_data *netlink, int ifindex, int linkmode, int operstate) {
    struct {
        nlmsghdr hdr;
        ifinfomsg ifinfo;
        char opts[16];
    } req{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    req.hdr.nlmsg_type = RTM_SETLINK;
    req.hdr.nlmsg_flags = NLM_F_REQUEST;
    req.hdr.nlmsg_seq = ++oper_seq;
    req.ifinfo.ifi_family = AF_UNSPEC;
    req.ifinfo.ifi_index = ifindex;
    // Each attribute is placed at the aligned end of the message so far, and its value is
    // truncated to one byte.
    auto add = [&req](unsigned short type, int value) {
        auto *rta =
            reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&req) + NLMSG_ALIGN(req.hdr.nlmsg_len));
        rta->rta_type = type;
        rta->rta_len = RTA_LENGTH(sizeof(uint8_t));
        *static_cast<uint8_t *>(RTA_DATA(rta)) = static_cast<uint8_t>(value);
        req.hdr.nlmsg_len = NLMSG_ALIGN(req.hdr.nlmsg_len) + RTA_SPACE(sizeof(uint8_t));
    };
    if (linkmode != -1) add(IFLA_LINKMODE, linkmode);
    if (operstate != -1) add(IFLA_OPERSTATE, operstate);
    return send(netlink->sock, &req, req.hdr.nlmsg_len, 0) < 0 ? -1 : 0;
}
