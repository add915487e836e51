// The wired back end's start and stop on a stand-in port. The calls it makes on the port
// (the packet socket, its membership option, the multicast and flag ioctls) are wrapped at
// link time, so that each way of receiving the PAE group address can be made to fail, as
// no kernel does on demand; everything else goes to the real calls.
#include "wireless/drivers/driver_wired.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

constexpr char PortName[] = "qx0";
constexpr unsigned int PortIndex = 7;

struct Port {
    int flags = 0;
    bool membership_fails = false, multi_fails = false, allmulti_fails = false;
    bool member = false, multi = false;
} port;

// The port's own requests; any other goes to the kernel.
bool is_port(unsigned long request, const void *arg) {
    const bool ours = request == SIOCGIFFLAGS || request == SIOCSIFFLAGS || request == SIOCADDMULTI ||
                      request == SIOCDELMULTI;
    return ours && arg != nullptr &&
           strncmp(static_cast<const ifreq *>(arg)->ifr_name, PortName, IFNAMSIZ) == 0;
}

int fail(int err) {
    errno = err;
    return -1;
}

} // namespace

extern "C" {

int __real_socket(int domain, int type, int protocol);
int __real_setsockopt(int fd, int level, int name, const void *value, socklen_t len);
int __real_ioctl(int fd, unsigned long request, ...);
unsigned int __real_if_nametoindex(const char *name);

// A packet socket needs privileges the tests may not have: any datagram socket stands in.
int __wrap_socket(int domain, int type, int protocol) {
    if (domain == PF_PACKET) return __real_socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return __real_socket(domain, type, protocol);
}

unsigned int __wrap_if_nametoindex(const char *name) {
    return strcmp(name, PortName) == 0 ? PortIndex : __real_if_nametoindex(name);
}

int __wrap_setsockopt(int fd, int level, int name, const void *value, socklen_t len) {
    const auto *mreq = static_cast<const packet_mreq *>(value);
    if (level != SOL_PACKET || len != sizeof(packet_mreq) || mreq->mr_ifindex != static_cast<int>(PortIndex))
        return __real_setsockopt(fd, level, name, value, len);
    if (name == PACKET_ADD_MEMBERSHIP) {
        if (port.membership_fails) return fail(EINVAL);
        port.member = true;
    } else if (name == PACKET_DROP_MEMBERSHIP) {
        port.member = false;
    }
    return 0;
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (!is_port(request, arg)) return __real_ioctl(fd, request, arg);
    auto *ifr = static_cast<ifreq *>(arg);
    if (request == SIOCGIFFLAGS) {
        ifr->ifr_flags = static_cast<short>(port.flags);
    } else if (request == SIOCSIFFLAGS) {
        if ((ifr->ifr_flags & ~port.flags & IFF_ALLMULTI) && port.allmulti_fails) return fail(EPERM);
        port.flags = ifr->ifr_flags & 0xffff;
    } else if (request == SIOCADDMULTI) {
        if (port.multi_fails) return fail(EINVAL);
        port.multi = true;
    } else {
        port.multi = false;
    }
    return 0;
}

} // extern "C"

namespace {

// Each way of receiving the group address, with the port found down or up, and what start
// and stop leave of the port: a start that fails leaves it up when it brought it up (the
// port carries the device's own traffic), and a stop undoes only what the start did.
TEST(WiredPort, StartJoinsThePaeGroupTheFirstWayThatWorksAndStopUndoesOnlyThat) {
    struct Case {
        const char *name;
        int flags; // as found
        bool membership_fails, multi_fails, allmulti_fails;
        bool started;
        bool member, multi; // after start
        int flags_started;  // after start
        int flags_stopped;  // after stop (a failed start has none)
    } cases[] = {
        {"membership", 0, false, false, false, true, true, false, IFF_UP, 0},
        {"multicast list", 0, true, false, false, true, false, true, IFF_UP, 0},
        {"all-multicast", 0, true, true, false, true, false, false, IFF_UP | IFF_ALLMULTI, 0},
        {"already all-multicast", IFF_UP | IFF_ALLMULTI, true, true, true, true, false, false,
         IFF_UP | IFF_ALLMULTI, IFF_UP | IFF_ALLMULTI},
        {"up, membership", IFF_UP, false, false, false, true, true, false, IFF_UP, IFF_UP},
        {"nothing works, found down", 0, true, true, true, false, false, false, IFF_UP, IFF_UP},
        {"nothing works, found up", IFF_UP, true, true, true, false, false, false, IFF_UP, IFF_UP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        port = Port{};
        port.flags = c.flags;
        port.membership_fails = c.membership_fails;
        port.multi_fails = c.multi_fails;
        port.allmulti_fails = c.allmulti_fails;
        void *priv = wpa_driver_wired_ops.init(nullptr, PortName);
        EXPECT_EQ(priv != nullptr, c.started);
        EXPECT_EQ(port.member, c.member);
        EXPECT_EQ(port.multi, c.multi);
        EXPECT_EQ(port.flags, c.flags_started);
        if (priv == nullptr) continue;
        wpa_driver_wired_ops.deinit(priv);
        EXPECT_FALSE(port.member);
        EXPECT_FALSE(port.multi);
        EXPECT_EQ(port.flags, c.flags_stopped);
    }
}

} // namespace
