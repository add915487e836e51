// Connection: sockets, binding, TCP options and the waits that keep a task responsive.
#include "core/connection.h"

#include "core/param.h"
#include "core/ptable.h"
#include "core/sysroot.h"
#include "core/task.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The running number of the unix client paths of this process.
std::atomic<int> unixPathCounter{0};

// Milliseconds from a clock that wall-clock changes do not move, so the deadlines of connect and
// waitReady hold across time adjustments; 3 s and 250,000,000 ns give 3250.
int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Descriptors above this are reported by the TCP option calls (a sign of a leak).
constexpr int HighDescriptor = 256;

// Only descriptors above 256 print; for fd 300 the line reads "connection get_maxseg <line>
// fd:300!!".
void warnHighDescriptor(const char *operation, int line, int fd) {
    if (fd > HighDescriptor) std::printf("%s %s %d fd:%d!!\n", "connection", operation, line, fd);
}

// The name is copied into a zeroed IFNAMSIZ buffer, so a longer name is cut and the option always
// receives a terminated name of the full buffer length.
int bindDescriptorToDevice(int fd, const char *device) {
    char name[IFNAMSIZ] = {};
    std::snprintf(name, sizeof name, "%s", device);
    return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof name);
}

} // namespace

// Name "eth0" with vlan 5 gives "eth0.5"; a negative vlan gives "eth0". A formatting error leaves
// an empty name, and the result is cut again to fit buffer.
void formatDeviceName(char *buffer, size_t size, const char *name, int vlan) {
    char device[IFNAMSIZ];
    // A longer name is cut to the 15 characters an interface name has.
    int n = vlan < 0 ? std::snprintf(device, sizeof device, "%s", name)
                     : std::snprintf(device, sizeof device, "%s.%d", name, vlan);
    if (n < 0) device[0] = '\0';
    std::snprintf(buffer, size, "%s", device);
}

// One hook set for the process, made on first use; its members stay null until set, so every
// caller checks the member it calls.
InterfaceHooks &interfaceHooks() {
    static InterfaceHooks hooks;
    return hooks;
}

// Null when there is no interface or no name hook is installed.
const char *interfaceName(const NetInterface *iface) {
    if (iface == nullptr || interfaceHooks().name == nullptr) return nullptr;
    return interfaceHooks().name(iface);
}

// Both addresses start as zeroed IPv4 addresses (family set), not as "no address".
Connection::Connection(Task *ownerTask, NetInterface *iface, int vlanId)
    : vlan(vlanId), interface(iface), owner(ownerTask) {
    local.reset(false);
    peer.reset(false);
}

Connection::~Connection() {
    closeSocket();
}

void deleteConnection(Connection *connection) {
    delete connection;
}

// Any earlier socket is closed first. When IPv6 sockets cannot be made, an IPv4 socket is tried
// and family records the one obtained; type keeps the socket type without the SOCK_NONBLOCK and
// SOCK_CLOEXEC flags.
bool Connection::open(int fam, int typ, int protocol) {
    closeSocket();
    int fd = ::socket(fam, typ, protocol);
    if (fd < 0 && fam == AF_INET6) {
        fam = AF_INET;
        fd = ::socket(fam, typ, protocol);
    }
    if (fd < 0) return false;
    socket = fd;
    family = static_cast<uint32_t>(fam);
    type = static_cast<uint32_t>(typ & ~(SOCK_NONBLOCK | SOCK_CLOEXEC));
    return true;
}

// Returns close's result, or 0 when no socket was open; in every case the socket becomes -1 and
// the state idle, and any bound unix path file is removed.
int Connection::closeSocket() {
    int rc = 0;
    if (socket >= 0) rc = ::close(socket);
    // A unix path nobody can reach any more: every client connection would otherwise
    // leave one more file in /var.
    if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
    unixPath_.clear();
    socket = -1;
    state = StateIdle;
    return rc;
}

// False when no socket was open, otherwise whether close succeeded.
bool Connection::close() {
    if (socket < 0) {
        state = StateIdle;
        return false;
    }
    return closeSocket() == 0;
}

// A unix datagram socket bound to path, or with a null path to "/var/unixsock_<pid>-<n>" under the
// system root, unique per process and call. The bound path is remembered, so closing the
// connection later removes its file, a given path included.
bool Connection::bindUnix(const char *path) {
    closeSocket();
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    socket = fd;
    family = FamilyUnix;
    type = TypeDatagram;

    int number = ++unixPathCounter;
    std::string own;
    if (path == nullptr) {
        char name[64];
        std::snprintf(name, sizeof name, "/var/unixsock_%d-%d", static_cast<int>(::getpid()), number);
        own = sysPath(name);
        path = own.c_str();
    }
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // sun_path must keep room for its terminating zero.
    if (std::strlen(path) > sizeof sun.sun_path - 1) {
        closeSocket();
        return false;
    }
    std::strcpy(sun.sun_path, path);
    bool bound = ::bind(socket, reinterpret_cast<sockaddr *>(&sun), sizeof sun) == 0;
    if (!bound && errno == EADDRINUSE) {
        // A socket file of an earlier run is in the way.
        ::unlink(path);
        bound = ::bind(socket, reinterpret_cast<sockaddr *>(&sun), sizeof sun) == 0;
    }
    if (bound) {
        unixPath_ = path;
        return true;
    }
    closeSocket();
    return false;
}

// Needs the socket made by bindUnix; a null path or one longer than 105 characters is refused
// without trying.
bool Connection::connectPath(const char *path) {
    constexpr size_t MaxPath = 105;
    if (socket < 0 || path == nullptr || std::strlen(path) > MaxPath) return false;
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strcpy(sun.sun_path, path);
    if (::connect(socket, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) {
        // Only a refused connection proves that nobody serves the path: a stale file of
        // an ended server. Any other failure (no file yet, a full queue, no permission)
        // leaves the path alone, so a live server never loses its socket.
        if (errno == ECONNREFUSED) ::unlink(path);
        return false;
    }
    state = StateConnected;
    return true;
}

// Tries 15 times with a wait of 50 between attempts (14 waits). The caller owns the returned
// connection; on failure it is destroyed here, which removes its own socket file.
Connection *Connection::connectUnix(const char *path) {
    Task *task = Task::current();
    if (task == nullptr) return nullptr;
    // Owned while it waits: an exit request ends the thread inside the wait, and the
    // unwinding then closes the socket and removes its file.
    auto c = std::make_unique<Connection>(task, nullptr, -1);
    if (!c->bindUnix(nullptr)) return nullptr;
    constexpr int Attempts = 15;
    for (int i = 0; i < Attempts; i++) {
        if (c->connectPath(path)) return c.release();
        if (i + 1 < Attempts) task->wait(50);
    }
    return nullptr;
}

// A stored local address of the connection's family is used when set; otherwise the interface hook
// is asked, with address first reset to that family so a false result leaves a zeroed address of
// it.
bool Connection::localAddress(InetAddress &address) {
    if (local.family() == family && local.isSet()) {
        address = local;
        return true;
    }
    address.reset(family == FamilyIpv6);
    if (interface == nullptr || interfaceHooks().getAddress == nullptr) return false;
    return interfaceHooks().getAddress(interface, address, vlan);
}

bool Connection::setReuseAddr() {
    int on = 1;
    return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

// -1 when the option cannot be read.
int Connection::get_maxseg() {
    warnHighDescriptor("get_maxseg", __LINE__, socket);
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &value, &len) != 0) return -1;
    return value;
}

bool Connection::set_maxseg(int value) {
    warnHighDescriptor("set_maxseg", __LINE__, socket);
    return ::setsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &value, sizeof value) == 0;
}

// TCP_NODELAY on turns Nagle's algorithm off: small writes go out at once.
bool Connection::set_nagleon() {
    warnHighDescriptor("set_nagleon", __LINE__, socket);
    int on = 1;
    return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

void Connection::deviceName(char *buffer, size_t size) const {
    const char *name = interfaceName(interface);
    formatDeviceName(buffer, size, interface != nullptr && name != nullptr ? name : "NoIFace", vlan);
}

// Descriptor 0 counts as no socket here. Without an interface or name the device is "NoIFace".
bool Connection::bindToDevice() {
    if (socket <= 0) return false;
    char device[IFNAMSIZ];
    deviceName(device, sizeof device);
    return bindDescriptorToDevice(socket, device) == 0;
}

// Binds a bare descriptor to the main interface, or to its management VLAN device when the hook
// gives a VLAN. Returns 0 untouched for descriptors <= 0, -1 with ENODEV when the main interface
// has no name, else setsockopt's result.
int bindToMgmtInterface(int fd) {
    if (fd <= 0) return 0;
    InterfaceHooks &hooks = interfaceHooks();
    NetInterface *main = hooks.mainInterface ? hooks.mainInterface() : nullptr;
    const char *name = interfaceName(main);
    if (name == nullptr || *name == '\0') {
        errno = ENODEV;
        return -1;
    }
    int vlan = hooks.mgmtVlanId ? hooks.mgmtVlanId() : -1;
    char device[IFNAMSIZ];
    formatDeviceName(device, sizeof device, name, vlan);
    return bindDescriptorToDevice(fd, device);
}

// IPv6 binds to the any-address unless clear is false and an IPv6 local address is kept. IPv4
// takes the address of the VLAN parameter for vlanIndex above 0, else (without clear) the
// interface's own IPv4 address, else the any-address. SO_REUSEADDR is set before binding.
bool Connection::bind(int bindPort, bool clear, int vlanIndex) {
    port = static_cast<uint32_t>(bindPort);
    if (clear) local = InetAddress();
    if (family == FamilyIpv6) {
        InetAddress address;
        address.reset(true);
        if (!clear && local.family() == AF_INET6) address = local;
        local = address;
    } else {
        InetAddress address;
        address.reset(false);
        if (vlanIndex > 0) {
            auto *p = dynamic_cast<IpParam *>(ptable().find("ipvlan_addr_", 12, vlanIndex));
            if (p != nullptr) address = InetAddress::fromIpv4(p->address().ipv4());
        } else if (!clear && interface != nullptr && interfaceHooks().getAddress != nullptr) {
            InetAddress own;
            own.reset(false);
            interfaceHooks().getAddress(interface, own, vlan);
            if (own.family() == AF_INET) address = own;
        }
        local = address;
    }
    local.setPort(static_cast<uint16_t>(bindPort));
    setReuseAddr();
    if (::bind(socket, local.sockAddr(), local.sockLen()) != 0) return false;
    // Reading the bound address back stores the port the kernel chose when bindPort was 0.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
        local.setSockAddr(reinterpret_cast<sockaddr *>(&ss), len);
    return true;
}

// Only IPv4 or IPv6 stream sockets can listen.
bool Connection::startListening(int backlog) {
    if ((family != FamilyIpv4 && family != FamilyIpv6) || type != TypeStream) return false;
    if (::listen(socket, backlog) != 0) return false;
    state = StateListening;
    return true;
}

// listenFd is a listening socket of another connection; this one takes the accepted descriptor,
// the peer's and its own address, and the peer's family.
bool Connection::acceptFrom(int listenFd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept(listenFd, reinterpret_cast<sockaddr *>(&ss), &len);
    if (fd < 0) {
        socket = -1;
        return false;
    }
    socket = fd;
    // accept has told the peer's address already.
    if (len > 0 && len <= sizeof ss) peer.setSockAddr(reinterpret_cast<sockaddr *>(&ss), len);
    sockaddr_storage own{};
    socklen_t ownLen = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&own), &ownLen) == 0)
        local.setSockAddr(reinterpret_cast<sockaddr *>(&own), ownLen);
    if (peer.family() != 0) family = peer.family();
    return true;
}

// timeoutTicks counts 10 ms ticks and 0 means no limit; other sockets or a negative value get one
// plain connect. With 300 ticks and 1200 ms gone, 300 - 120 = 180 ticks remain for the next wait.
bool Connection::connect(int timeoutTicks) {
    if ((family != FamilyIpv4 && family != FamilyIpv6) || type != TypeStream || timeoutTicks < 0) {
        if (::connect(socket, peer.sockAddr(), peer.sockLen()) != 0) return false;
        state = StateConnected;
        return true;
    }
    // A blocking socket would sit in the kernel beyond the time-out without taking any
    // task message: connect without blocking and wait for the result in poll.
    bool wasBlocking = isFdBlocking(socket);
    if (wasBlocking) setFdNonBlocking(socket, true);
    const int64_t start = monotonicMs();
    bool connected = false;
    for (;;) {
        // EISCONN means the attempt started by an earlier call has completed.
        if (::connect(socket, peer.sockAddr(), peer.sockLen()) == 0 || errno == EISCONN) {
            connected = true;
            break;
        }
        // EINPROGRESS and EALREADY mean the attempt is still running; any other error ends it as
        // failed.
        if (errno != EINPROGRESS && errno != EALREADY && errno != EINTR) break;
        int64_t ticks = -1;
        if (timeoutTicks > 0) {
            ticks = timeoutTicks - (monotonicMs() - start) / 10;
            if (ticks <= 0) break;
        }
        int err = 0;
        // Writable means the attempt ended (made or refused): the next connect tells
        // which. A configuration message just lets the loop look again.
        if (!wait4write(ticks, &err, true) && err != 0) break;
    }
    // The blocking mode is restored on every path, made or not.
    if (wasBlocking) setFdNonBlocking(socket, false);
    if (!connected) return false;
    state = StateConnected;
    return true;
}

// Ticks are 10 ms units: 0 polls once, negative waits without limit. err gets WaitNoSocket, a
// negative errno or WaitTimedOut on failure, and 0 when a configuration message ends the wait,
// which then returns whether the socket was ready.
bool Connection::waitReady(short events, int64_t ticks, int *errorOut, bool retry) {
    int scratch = 0;
    int &err = errorOut ? *errorOut : scratch;
    if (socket < 0) {
        err = WaitNoSocket;
        return false;
    }
    const bool forReading = events == POLLIN;
    // Only the calling thread's own task may read its pipe.
    Task *task = owner != nullptr ? Task::current() : nullptr;
    // 50 ticks make a deadline 500 ms ahead; the remaining time is recomputed each round so
    // messages do not extend it.
    const int64_t deadline = ticks > 0 ? monotonicMs() + ticks * 10 : 0;
    for (;;) {
        int timeoutMs = -1;
        if (ticks == 0) {
            timeoutMs = 0;
        } else if (ticks > 0) {
            int64_t left = deadline - monotonicMs();
            // The remaining time is clamped to the int range poll takes.
            timeoutMs = left <= 0 ? 0 : (left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
        }
        pollfd fds[2] = {{socket, events, 0}, {task ? task->pipeRead : -1, POLLIN, 0}};
        int rc = ::poll(fds, task ? 2 : 1, timeoutMs);
        if (rc < 0) {
            int e = errno;
            if (forReading) std::perror("wait4read");
            // EINTR is retried only when retry is set; other errors return at once.
            if (retry && e == EINTR) continue;
            err = -e;
            return false;
        }
        if (rc == 0) {
            err = WaitTimedOut;
            error = ErrorTimeout;
            // A zero time-out on a write wait means: do not wait, let the caller try.
            return !forReading && ticks == 0;
        }
        if (fds[0].revents & POLLNVAL) {
            err = -EBADF;
            return false;
        }
        // Hang-up and error count as ready, so the caller's next read or write reports them.
        const bool ready = (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
        if (task != nullptr && (fds[1].revents & (POLLIN | POLLHUP))) {
            uint32_t flags = task->readMessage();
            if (flags & MsgConfigChanged) {
                err = 0;
                return ready;
            }
            // A read wait returns a ready socket even after another message; otherwise the loop
            // polls again with the time left.
            if (forReading && ready) return true;
            // A write wait looks again after any other message.
            continue;
        }
        if (ready) return true;
    }
}

bool Connection::wait4read(int64_t ticks, int *err, bool retry) {
    return waitReady(POLLIN, ticks, err, retry);
}

bool Connection::wait4write(int64_t ticks, int *err, bool retry) {
    return waitReady(POLLOUT, ticks, err, retry);
}

bool Connection::setNonBlocking() {
    return setFdNonBlocking(socket, true);
}

bool Connection::setBlocking() {
    return setFdNonBlocking(socket, false);
}

// fcntl's F_SETFL is skipped when the flag already has the wanted state.
bool setFdNonBlocking(int fd, bool on) {
    if (fd < 0) return false;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    if (((flags & O_NONBLOCK) != 0) == on) return true;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// False also for a negative descriptor or a failing fcntl, so connect then neither switches nor
// restores the mode.
bool isFdBlocking(int fd) {
    if (fd < 0) return false;
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}
