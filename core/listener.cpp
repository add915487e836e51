// ListenSlot: a listening socket kept across configuration changes that leave it as it
// is, and made again without resetting the clients queued on it.
#include "core/listener.h"

#include <cerrno>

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
    if (!wanted.wanted()) {
        if (old == nullptr) return false;
        drain(old, tls, take);
        retire(retireHook);
        return true;
    }
    // The new socket first, so that the port never goes without a listener; it cannot be
    // bound beside the old one on the same port, device and address, and then comes
    // right after the old one is closed.
    TcpConnection *fresh = TcpConnection::listen(owner, wanted);
    if (fresh == nullptr && old != nullptr && errno == EADDRINUSE) {
        drain(old, tls, take);
        retire(retireHook);
        fresh = TcpConnection::listen(owner, wanted);
    } else if (old != nullptr) {
        drain(old, tls, take);
        retire(retireHook);
    }
    conn_ = fresh;
    return true;
}

void ListenSlot::close() {
    delete conn_;
    conn_ = nullptr;
    spec_ = ListenSpec();
}
