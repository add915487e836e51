// ListenSlot: a listening socket kept across configuration changes that leave it as it
// is, and made again without resetting the clients queued on it.
#include "core/listener.h"

#include "core/monilog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <net/if.h>

namespace {

// At most the backlog's worth of queued clients, with room for those that arrive while
// they are taken; a listener that keeps yielding clients is closed after that many.
constexpr int DrainLimit = 256;

} // namespace

void ListenSlot::drain(TcpConnection *listener, bool tls, const Take &take) {
    for (int n = 0; n < DrainLimit; n++) {
        TcpConnection *client = listener->acceptPending(tls);
        if (client != nullptr) {
            if (take)
                take(client);
            else
                delete client;
            continue;
        }
        // An empty queue, or a process out of descriptors or memory, ends the drain; an
        // accept that failed for one client alone (it went, or no TLS session could be
        // made for it) leaves the others to be taken.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EMFILE || errno == ENFILE ||
            errno == ENOBUFS || errno == ENOMEM || errno == EBADF || errno == EINVAL)
            return;
    }
}

void ListenSlot::retire(const Retire &retire) {
    if (conn_ == nullptr) return;
    if (retire) retire(conn_);
    delete conn_;
    conn_ = nullptr;
}

bool ListenSlot::update(Task *owner, const ListenSpec &wanted, bool tls, const Take &take,
                        const Retire &retireHook, bool force) {
    if (!force && conn_ != nullptr && spec_.sameAs(wanted)) return false;
    TcpConnection *old = conn_;
    spec_ = wanted;
    error_ = 0;
    if (!wanted.wanted()) {
        if (old == nullptr) return false;
        drain(old, tls, take);
        retire(retireHook);
        return true;
    }
    // The new socket first, so that the port never goes without a listener; it cannot be
    // bound beside the old one on the same port, device and address, and then comes
    // right after the old one is closed. When the port is held by another socket, the
    // old listener, no longer wanted, is closed all the same: another listener of the
    // server may want its port in the same pass.
    TcpConnection *fresh = TcpConnection::listen(owner, wanted);
    if (fresh == nullptr && old != nullptr && errno == EADDRINUSE) {
        drain(old, tls, take);
        retire(retireHook);
        fresh = TcpConnection::listen(owner, wanted);
    } else if (old != nullptr) {
        const int e = errno;
        drain(old, tls, take);
        retire(retireHook);
        errno = e;
    }
    if (fresh == nullptr) error_ = errno;
    conn_ = fresh;
    return true;
}

bool ListenSlot::retry(Task *owner) {
    if (!missing()) return false;
    // The device may have been made anew meanwhile (an IP VLAN set up again): the
    // description names the one the socket is bound to now.
    spec_.deviceIndex = if_nametoindex(spec_.device);
    conn_ = TcpConnection::listen(owner, spec_);
    error_ = conn_ == nullptr ? errno : 0;
    return conn_ != nullptr;
}

void ListenSlot::close() {
    delete conn_;
    conn_ = nullptr;
    spec_ = ListenSpec();
    error_ = 0;
}

void ListenSlot::drop(int error, bool tls, const Take &take) {
    if (conn_ != nullptr) drain(conn_, tls, take);
    delete conn_;
    conn_ = nullptr;
    error_ = error;
}

ListenSlot::Told ListenSlot::report(const char *server) {
    if (missing()) {
        // One line for a failure, however often it is tried again; a failure on another
        // port or device (the settings changed meanwhile) is another one.
        if (toldPort_ == spec_.port && std::strcmp(toldDevice_, spec_.device) == 0) return Told::Nothing;
        toldPort_ = spec_.port;
        std::memcpy(toldDevice_, spec_.device, sizeof toldDevice_);
        if (moniEnabled(MoniErr | MoniSta))
            mprintf(MoniErr | MoniSta, __FILE__, __LINE__,
                    "%s: can not listen on port %d of %s (%s). Trying again every %d s.", server, spec_.port,
                    spec_.device, std::strerror(error_ != 0 ? error_ : EINVAL),
                    static_cast<int>(ListenRetry::Interval.count()));
        return Told::CannotListen;
    }
    if (toldPort_ == 0) return Told::Nothing;
    toldPort_ = 0;
    toldDevice_[0] = '\0';
    if (conn_ == nullptr) return Told::Nothing;
    if (moniEnabled(MoniSta))
        mprintf(MoniSta, __FILE__, __LINE__, "%s: listening on port %d of %s.", server, spec_.port,
                spec_.device);
    return Told::Listening;
}

void ListenRetry::after(bool missing, Clock::time_point now) {
    if (missing)
        at_ = now + Interval;
    else
        at_.reset();
}

int ListenRetry::msLeft(Clock::time_point now) const {
    if (!at_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - now).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max()));
}
