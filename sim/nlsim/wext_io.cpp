// The sockets of the wireless-extensions personality (see wext_io.h).
#include "sim/nlsim/wext_io.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace nlsim {

int wextListen(const std::string &path) {
    sockaddr_un addr{};
    // The path and its terminating NUL must fit sun_path: with Linux's 108-byte sun_path, paths of
    // up to 107 characters are accepted.
    if (path.size() >= sizeof addr.sun_path) return -1;
    // Non-blocking, so the accept in wextServe returns at once instead of waiting when no client
    // is queued.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    // The unlink just before removes a socket file left at path, which would otherwise make bind
    // fail with EADDRINUSE.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || ::listen(fd, 16) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One connection carries exactly one request and one answer, then it is closed.
void wextServe(int listenFd, Wext &wext) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The client sends its request right after connecting; one that does not is dropped.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(48 + 65536);
    ssize_t n;
    do {
        // MSG_TRUNC makes recv report the packet's full length even when it exceeded buf, which is
        // how an oversize request is recognised below.
        n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        // A request larger than any the platform sends is answered as garbage.
        size_t len = static_cast<size_t>(n) > buf.size() ? 0 : static_cast<size_t>(n);
        // An oversize request reaches request with length 0.
        std::vector<uint8_t> answer = wext.request(buf.data(), len);
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
}

// port becomes nl_pid, so messages unicast to that port arrive here; bind fails if another socket
// already holds it.
int rtnlOpen(uint32_t port) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl me{};
    me.nl_family = AF_NETLINK;
    me.nl_pid = port;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// Appends one attribute with zero padding to alignment: for n = 6, rta_len is 10 and 12 bytes are
// added.
void attr(std::vector<uint8_t> &m, uint16_t type, const void *p, size_t n) {
    size_t at = m.size();
    m.resize(at + RTA_SPACE(n));
    rtattr a{};
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(n));
    a.rta_type = type;
    std::memcpy(&m[at], &a, sizeof a);
    if (n) std::memcpy(&m[at + RTA_LENGTH(0)], p, n);
}

} // namespace

void rtnlWireless(int fd, uint32_t ownPort, const Iface &i, const std::vector<uint8_t> &events) {
    if (fd < 0) return;
    // Zero-filled room for nlmsghdr and ifinfomsg; the header is written last, once the attributes
    // fix the length.
    std::vector<uint8_t> m(NLMSG_SPACE(sizeof(ifinfomsg)));
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_type = 1; // ARPHRD_ETHER
    ifi.ifi_index = static_cast<int>(i.ifindex);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, i.name.c_str(), IFNAMSIZ - 1);
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        // The flags come from the host's interface of that name and stay 0 when the lookup fails.
        if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) ifi.ifi_flags = static_cast<unsigned short>(ifr.ifr_flags);
        ::close(s);
    }
    std::memcpy(&m[NLMSG_HDRLEN], &ifi, sizeof ifi);
    attr(m, IFLA_IFNAME, i.name.c_str(), i.name.size() + 1);
    attr(m, IFLA_WIRELESS, events.data(), events.size());
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(m.size());
    h.nlmsg_type = RTM_NEWLINK;
    std::memcpy(m.data(), &h, sizeof h);
    // Every link listener of the namespace (the kernel's own socket, port 0, excepted).
    std::ifstream in("/proc/net/netlink");
    std::string line;
    // Skips the column-heading line.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string sk, groups;
        int proto = -1;
        unsigned long pid = 0;
        // Reads the columns sk, protocol, port and groups; lines that do not parse are skipped.
        if (!(w >> sk >> proto >> pid >> groups)) continue;
        // The groups column is a hexadecimal bitmask of the multicast groups joined.
        unsigned long mask = std::strtoul(groups.c_str(), nullptr, 16);
        // ownPort is excluded, so the sender never receives its own event.
        if (proto != NETLINK_ROUTE || pid == 0 || pid == ownPort || !(mask & RTMGRP_LINK)) continue;
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_pid = static_cast<uint32_t>(pid);
        ::sendto(fd, m.data(), m.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
}

} // namespace nlsim
