// NetInterface: the two interface objects, flags, IPv4 address and netmask, hardware
// address, multicast memberships, routes and the restart of the wired interface.
#include "net/netif.h"

#include "core/ptable_hooks.h"
#include "core/sysroot.h"
#include "core/task.h"
#include "net/netif_internal.h"
#include "param_catalogue.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

// Wraps the kernel's socket ioctls and the /proc ARP setting for a network interface, with two
// instances that live for the whole process and a switchable main one. Each get or set fills an
// ifreq or rtentry with the base name or a given sub-interface name, then passes it to
// lockedIoctl. lockedIoctl holds the object's mutex and takes the control socket from
// socketLocked. That socket is reopened lazily only after openSocket has been called once, so an
// interface never opened fails every query with EBADF and reads as down. restart cycles the flags,
// then reapplies routes, IPv6 and VLANs from the parameter table. setAddress also refreshes the
// status LED and posts an address-changed message to all tasks.
std::atomic<NetInterface *> mainIface{nullptr};

// Sets the top prefix bits in network order: prefix 24 gives ~(0xffffffff >> 24) = 0xffffff00
// before htonl. The 32-or-more branch avoids shifting a 32-bit value by 32, and zero or less gives
// 0.
uint32_t maskOfPrefix(int prefix) {
    return prefix <= 0 ? 0 : htonl(prefix >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefix));
}

// Zeroes the whole sockaddr_in so that port and padding are 0; address must already be in network
// order.
void setInet4(sockaddr *sa, uint32_t address) {
    auto *in = reinterpret_cast<sockaddr_in *>(sa);
    std::memset(in, 0, sizeof *in);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = address;
}

// "<base>.<vlan>" into a name field; false when it does not fit.
bool vlanName(char *field, const char *base, int vlan) {
    // snprintf returns the full length even when it truncates, so the check below refuses any name
    // needing more than 15 characters. For example, "eth0" and 100 give "eth0.100", n = 8, and 9
    // bytes are copied with the terminator.
    char text[IfNameSize + 16];
    int n = std::snprintf(text, sizeof text, "%s.%d", base, vlan);
    if (n < 0 || n >= static_cast<int>(IfNameSize)) return false;
    std::memcpy(field, text, n + 1);
    return true;
}

// Assumes an AF_INET sockaddr and returns the address in network order.
uint32_t inet4Of(const sockaddr *sa) {
    return reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr;
}

} // namespace

// A function-local static is built on first use and destroyed at exit, when its destructor closes
// the control socket.
NetInterface &wiredInterface() {
    static NetInterface wired;
    return wired;
}

NetInterface &wirelessInterface() {
    static NetInterface wireless;
    return wireless;
}

NetInterface &mainInterface() {
    // The acquire load pairs with the release store in setMainInterface. Until a store is made,
    // the wired interface is the main one.
    NetInterface *m = mainIface.load(std::memory_order_acquire);
    return m ? *m : wiredInterface();
}

void setMainInterface(NetInterface &iface) {
    mainIface.store(&iface, std::memory_order_release);
}

NetifHooks &netifHooks() {
    static NetifHooks hooks;
    return hooks;
}

NetInterface::~NetInterface() {
    if (controlSocket_ >= 0) netKernel().close(controlSocket_);
    controlSocket_ = -1;
}

void NetInterface::setName(const char *name) {
    copyIfName(name_, name);
}

bool NetInterface::openSocket() {
    // The socket is created before the lock is taken. socketWanted_ is set even when creation
    // fails, so the next ioctl retries through socketLocked; an earlier socket is closed and
    // replaced.
    int fd = netKernel().socket(AF_INET, SOCK_DGRAM, 0);
    std::lock_guard<std::mutex> guard(lock_);
    socketWanted_ = true;
    if (fd < 0) return false;
    if (controlSocket_ >= 0) netKernel().close(controlSocket_);
    controlSocket_ = fd;
    return true;
}

int NetInterface::socketLocked() {
    if (controlSocket_ >= 0) return controlSocket_;
    // An interface whose socket was never opened is not in use: it reads as down.
    if (!socketWanted_) {
        errno = EBADF;
        return -1;
    }
    // Retries an open that failed earlier. A failed retry stores and returns -1, and the next call
    // tries again.
    controlSocket_ = netKernel().socket(AF_INET, SOCK_DGRAM, 0);
    return controlSocket_;
}

int NetInterface::lockedIoctl(unsigned long request, void *arg) {
    std::lock_guard<std::mutex> guard(lock_);
    const int fd = socketLocked();
    return fd < 0 ? -1 : netKernel().ioctl(fd, request, arg);
}

bool NetInterface::getFlags(uint16_t &flags, const char *ifname) {
    ifreq ifr{};
    copyIfName(ifr.ifr_name, nameOr(ifname));
    if (lockedIoctl(SIOCGIFFLAGS, &ifr) < 0) return false;
    // ifr_flags is a short, so the flag word fits in 16 bits.
    flags = static_cast<uint16_t>(ifr.ifr_flags);
    return true;
}

bool NetInterface::setFlags(uint16_t flags, const char *ifname) {
    ifreq ifr{};
    copyIfName(ifr.ifr_name, nameOr(ifname));
    ifr.ifr_flags = static_cast<short>(flags);
    return lockedIoctl(SIOCSIFFLAGS, &ifr) == 0;
}

bool NetInterface::isUp(const char *ifname, bool alsoRunning) {
    uint16_t flags = 0;
    // A flag read that fails counts as down.
    if (!getFlags(flags, ifname)) return false;
    if (!(flags & IFF_UP)) return false;
    return !alsoRunning || (flags & IFF_RUNNING);
}

bool NetInterface::isRunning() {
    uint16_t flags = 0;
    return getFlags(flags) && (flags & IFF_RUNNING);
}

int NetInterface::setArpIgnore(const char *confName) {
    // The name becomes one path component: refuse what would leave the directory.
    if (confName == nullptr || *confName == '\0' || std::strchr(confName, '/') ||
        std::strcmp(confName, "..") == 0) {
        errno = EINVAL;
        return -1;
    }
    char path[64];
    int n = std::snprintf(path, sizeof path, "/proc/sys/net/ipv4/conf/%s/arp_ignore", confName);
    if (n < 0 || n >= static_cast<int>(sizeof path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return netKernel().writeFile(sysPath(path).c_str(), "1");
}

// The flags are set even when either arp_ignore write fails.
bool NetInterface::up(const char *ifname) {
    // Every interface, also sub-interfaces made later, then answers ARP only for its
    // own addresses.
    setArpIgnore("all");
    setArpIgnore("default");
    // Replaces the whole flag word instead of adding to the current flags.
    return setFlags(IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST, ifname);
}

bool NetInterface::down(const char *ifname) {
    uint16_t flags = 0;
    if (!getFlags(flags, ifname)) return false;
    // Clears only UP and keeps every other flag.
    return setFlags(static_cast<uint16_t>(flags & ~IFF_UP), ifname);
}

bool NetInterface::restart() {
    uint16_t flags = 0;
    // Only the first flag read can make restart return false; both setFlags results are ignored.
    if (!getFlags(flags)) return false;
    setFlags(static_cast<uint16_t>(flags & ~IFF_UP));
    setFlags(static_cast<uint16_t>(flags | IFF_UP));

    InetAddress address = p_ip_addr->address();
    InetAddress router = p_ip_router->address();
    // A link-local address gets the gateway-less default route; otherwise a default route is added
    // only when the router parameter is set.
    if (address.isLinkLocal()) {
        setLinkLocalRoute();
        std::printf("### ZeroConf IP:%s setup linklocal configuration ###\n", address.toText());
    } else if (router.isSet()) {
        router.setAsGateway(*this, true);
        std::printf("### Non Zeronf IP:%s setup default Gate:%s ###\n", address.toText(), router.toText());
    }
    std::fflush(stdout);
    if (p_ipv6->isOn()) enableIpv6(true);
    if (p_sw_features->value() & 0x2000) setupIpVlans();
    return true;
}

bool NetInterface::getAddress(InetAddress &address, int vlan) {
    char sub[IfNameSize];
    const char *ifname = name_;
    // A VLAN name that is too long returns false and leaves address untouched.
    if (vlan >= 0) {
        if (!vlanName(sub, name_, vlan)) return false;
        ifname = sub;
    }
    // The family preset by the caller chooses the IPv6 path.
    if (address.family() == AF_INET6) {
        InetAddress found;
        found.reset(true);
        if (!getIpv6Address(found, ifname)) return false;
        address = found;
        return address.isSet();
    }
    ifreq ifr{};
    copyIfName(ifr.ifr_name, ifname);
    ifr.ifr_addr.sa_family = AF_INET;
    if (lockedIoctl(SIOCGIFADDR, &ifr) < 0) return false;
    address = InetAddress::fromIpv4(inet4Of(&ifr.ifr_addr));
    return address.isSet();
}

bool NetInterface::setAddress(const InetAddress &address, const char *ifname) {
    if (address.family() != AF_INET) return false;
    const char *target = nameOr(ifname);

    // The address already there: nothing to touch, nobody to tell.
    ifreq current{};
    copyIfName(current.ifr_name, target);
    current.ifr_addr.sa_family = AF_INET;
    uint32_t before = 0;
    // When the current address cannot be read, before stays 0 and no change message is posted.
    if (lockedIoctl(SIOCGIFADDR, &current) == 0) {
        before = inet4Of(&current.ifr_addr);
        if (before == address.ipv4()) return true;
    }

    // The set and the read-back share one lock hold, so no other ioctl of this object runs between
    // them. The read-back never changes done; it only reports.
    bool done;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ifreq ifr{};
        copyIfName(ifr.ifr_name, target);
        setInet4(&ifr.ifr_addr, address.ipv4());
        const int fd = socketLocked();
        done = fd >= 0 && netKernel().ioctl(fd, SIOCSIFADDR, &ifr) == 0;
        if (!done) std::perror("ioctl(SIOCSIFADDR)");
        ifreq back{};
        copyIfName(back.ifr_name, target);
        back.ifr_addr.sa_family = AF_INET;
        // After clearing the address (0.0.0.0, as at shutdown) the interface has none to
        // read back: that is the expected outcome, not an error to print.
        if (fd < 0 || netKernel().ioctl(fd, SIOCGIFADDR, &back) < 0) {
            if (!(done && address.ipv4() == 0 && errno == EADDRNOTAVAIL)) std::perror("ioctl(SIOCGIFADDR)");
        }
        // The LED hook runs after every attempt, whether it succeeded or not.
        if (ptableHooks().updateStatusLed) ptableHooks().updateStatusLed();
    }
    // Sockets bound to the old address must be reopened; an interface that had none
    // had nothing bound to it.
    if (done && before != 0) Task::postAll(TaskMsg{0, MsgAddressChanged, 0, 0});
    return done;
}

bool NetInterface::setNetmask(int prefix, const char *ifname) {
    if (prefix < 0 || prefix >= 32) return false;
    uint32_t mask = maskOfPrefix(prefix);
    // "ip_mask" shows the base interface's mask: a sub-interface leaves it alone.
    if (ifname == nullptr || std::strcmp(ifname, name_) == 0) p_ip_mask->set(InetAddress::fromIpv4(mask));
    ifreq ifr{};
    copyIfName(ifr.ifr_name, nameOr(ifname));
    setInet4(&ifr.ifr_netmask, mask);
    if (lockedIoctl(SIOCSIFNETMASK, &ifr) < 0) {
        std::perror("ioctl(SIOCSIFNETMASK)");
        return false;
    }
    return true;
}

bool NetInterface::getMacAddress(uint8_t mac[6]) {
    ifreq ifr{};
    copyIfName(ifr.ifr_name, name_);
    if (lockedIoctl(SIOCGIFHWADDR, &ifr) < 0) return false;
    // Copies the first 6 bytes of the hardware address.
    std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return true;
}

bool NetInterface::addMulticast(const InetAddress &group, int vlan) {
    if (group.family() != AF_INET) return false;
    ifreq ifr{};
    if (vlan >= 0) {
        if (!vlanName(ifr.ifr_name, name_, vlan)) return false;
    } else {
        copyIfName(ifr.ifr_name, name_);
    }
    MacAddress mac = MacAddress::fromMulticast(group.ipv4());
    // The kernel takes the group's link-layer multicast address, with family AF_UNSPEC.
    ifr.ifr_hwaddr.sa_family = AF_UNSPEC;
    std::memcpy(ifr.ifr_hwaddr.sa_data, mac.bytes, 6);
    return lockedIoctl(SIOCADDMULTI, &ifr) == 0;
}

bool NetInterface::addRoute(uint32_t destination, uint32_t gateway, uint32_t netmask, const char *device) {
    // rt_dev is a pointer, so the name lives in this local buffer for the duration of the ioctl.
    char dev[IfNameSize];
    copyIfName(dev, nameOr(device));
    rtentry rt{};
    setInet4(&rt.rt_dst, destination);
    setInet4(&rt.rt_gateway, gateway);
    setInet4(&rt.rt_genmask, netmask);
    // RTF_GATEWAY is set only for a non-zero gateway; a zero gateway makes a direct route on the
    // device. "eth0.10" gets rt_metric 6, and "eth0" gets 0.
    rt.rt_flags = RTF_UP | (gateway != 0 ? RTF_GATEWAY : 0);
    rt.rt_dev = dev;
    // Routes on a sub-interface (a VLAN "<if>.<id>" or an alias "<if>:<n>") get metric
    // 5 so that those of the base interface win. The field holds the metric plus one
    // (0 asks for the default).
    rt.rt_metric = (std::strchr(dev, '.') || std::strchr(dev, ':')) ? 5 + 1 : 0;
    return lockedIoctl(SIOCADDRT, &rt) == 0;
}

bool NetInterface::deleteDefaultRoute(uint32_t gateway) {
    char dev[IfNameSize];
    copyIfName(dev, name_);
    rtentry rt{};
    // A zero destination and zero mask select the default route. The flags are built as in
    // addRoute, so they match a route added there.
    setInet4(&rt.rt_dst, 0);
    setInet4(&rt.rt_gateway, gateway);
    setInet4(&rt.rt_genmask, 0);
    rt.rt_flags = RTF_UP | (gateway != 0 ? RTF_GATEWAY : 0);
    rt.rt_dev = dev;
    return lockedIoctl(SIOCDELRT, &rt) == 0;
}

bool NetInterface::setLinkLocalRoute() {
    // Presetting an IPv4 zero makes getAddress read the IPv4 address. The zero address then acts
    // as the gateway, so the route carries no RTF_GATEWAY.
    InetAddress address = InetAddress::fromIpv4(0);
    if (!getAddress(address) || !address.isLinkLocal()) return false;
    return InetAddress::fromIpv4(0).setAsGateway(*this, true);
}
