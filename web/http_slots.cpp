// The web server's connection slots (see http_slots.h).

#include "web/http_slots.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

ConnectionSlots::~ConnectionSlots() {
    for (const Slot &s : slots_)
        ::close(s.socket);
}

// Bytes the client sent that the server has not read yet: a request on its way in, not
// an idle or trickling one (whose few bytes the server reads as they come).
static bool unreadBytes(int socket) {
    int n = 0;
    return ::ioctl(socket, FIONREAD, &n) == 0 && n > 0;
}

// Whether the peer reset the connection (or it failed otherwise), closed its side, or is
// there.
static ConnectionSlots::Peer peerOf(int socket) {
    pollfd p{socket, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 1) return ConnectionSlots::Peer::Present;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return ConnectionSlots::Peer::Reset;
    if (p.revents & POLLRDHUP) return ConnectionSlots::Peer::Closed;
    return ConnectionSlots::Peer::Present;
}

int ConnectionSlots::held(const ClientAddress &address) const {
    return static_cast<int>(
        std::count_if(slots_.begin(), slots_.end(), [&](const Slot &s) { return s.address == address; }));
}

std::optional<ConnectionSlots::Rank> ConnectionSlots::rank(const Standing &c, int64_t now) {
    const int crowd = -c.places;
    if (c.peer == Peer::Reset) return Rank{false, crowd, Gone, c.since};
    // A request of a peer that closed its side can never grow: what it left unread may be
    // a whole request whose answer it still waits for (a client may end its sending so),
    // else nothing is left to answer.
    if (c.incomplete && c.peer == Peer::Closed && !c.unread) return Rank{false, crowd, Gone, c.since};
    if (c.fewer) return std::nullopt;
    if (c.incomplete) {
        if (c.peer == Peer::Closed) return Rank{true, crowd, Closed, -c.since};
        // Requests waiting to be read keep their order: the newest goes first.
        if (c.unread) return Rank{true, crowd, Unread, -c.since};
        if (c.received == 0) return Rank{true, crowd, Idle, c.since};
        // Bytes a second since the request began.
        return Rank{true, crowd, Progressing, c.received * 100 / std::max<int64_t>(now - c.since, 1)};
    }
    if (c.stalledSince != 0 && now - c.stalledSince >= StallTicks)
        return Rank{true, crowd, Idle, c.stalledSince};
    if (c.over) return Rank{true, crowd, OverShare, c.since};
    return std::nullopt;
}

ConnectionSlots::Slots::iterator ConnectionSlots::choose(const ClientAddress &address, int64_t now) {
    const int own = held(address);
    auto victim = slots_.end();
    Rank victimRank{};
    for (auto s = slots_.begin(); s != slots_.end(); ++s) {
        const bool mine = s->address == address;
        const int places = mine ? own : held(s->address);
        Standing c{s->incomplete,
                   peerOf(s->socket),
                   s->incomplete && (s->reading || unreadBytes(s->socket)),
                   !mine && places > addressShare_,
                   places,
                   !mine && places <= own,
                   s->since,
                   s->received,
                   s->stalledSince};
        std::optional<Rank> r = rank(c, now);
        if (r && (victim == slots_.end() || *r < victimRank)) {
            victim = s;
            victimRank = *r;
        }
    }
    return victim;
}

void ConnectionSlots::end(Slots::iterator slot) {
    if (!slot->incomplete) {
        // An answer's unsent bytes are dropped when its task closes the socket, rather
        // than left to a peer that does not take them.
        linger reset{1, 0};
        ::setsockopt(slot->socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::shutdown(slot->socket, SHUT_RDWR);
    forget(slot);
}

void ConnectionSlots::forget(Slots::iterator slot) {
    ::close(slot->socket);
    slots_.erase(slot);
}

ConnectionSlots::Slots::iterator ConnectionSlots::locate(const void *id) {
    return std::find_if(slots_.begin(), slots_.end(), [id](const Slot &slot) { return slot.id == id; });
}

ConnectionSlots::Slot *ConnectionSlots::find(const void *id) {
    auto s = locate(id);
    return s == slots_.end() ? nullptr : &*s;
}

void ConnectionSlots::add(const void *id, int copy, const ClientAddress &address, int64_t now) {
    slots_.push_back({id, copy, address, true, now, 0, 0, false});
}

static int copyOf(int socket) {
    return socket >= 0 ? ::fcntl(socket, F_DUPFD_CLOEXEC, 0) : -1;
}

bool ConnectionSlots::admit(const void *id, int socket, const InetAddress &peer, int64_t now,
                            const std::function<bool()> &start) {
    std::unique_lock<std::mutex> lock(mutex_);
    const ClientAddress address(peer);
    // Everything the new client needs is made before anyone makes room for it: its
    // slot's descriptor here, its task by start.
    const int copy = copyOf(socket);
    if (copy < 0) return false;
    // Below the cap every client gets a slot (one client may open many connections at
    // once); at the cap the places each address holds count.
    const void *makesRoom = nullptr;
    if (static_cast<int>(slots_.size()) >= capacity_) {
        auto victim = choose(address, now);
        if (victim == slots_.end()) {
            ::close(copy);
            return false;
        }
        makesRoom = victim->id;
    }
    // The slot is the new client's from now on (one over the cap until the chosen
    // connection is ended), so that its task finds it once started.
    add(id, copy, address, now);
    // With nobody to end, the task is started without the lock, which every connection
    // task takes as it reads (making a thread may take a while on a loaded machine).
    // Otherwise the lock is held throughout, so that the connection chosen is still the
    // one to go when it is ended: its task cannot take or finish its request meanwhile.
    if (makesRoom == nullptr) lock.unlock();
    const bool started = !start || start();
    if (!lock.owns_lock()) lock.lock();
    if (!started) {
        if (auto mine = locate(id); mine != slots_.end()) forget(mine);
        return false;
    }
    if (makesRoom != nullptr) end(locate(makesRoom));
    return true;
}

void ConnectionSlots::enter(const void *id, int socket, const InetAddress &peer, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (find(id) != nullptr) return;
    const int copy = copyOf(socket);
    if (copy >= 0) add(id, copy, ClientAddress(peer), now);
}

void ConnectionSlots::reading(const void *id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Slot *s = find(id)) s->reading = true;
}

void ConnectionSlots::waiting(const void *id, int64_t since, int64_t received) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot *s = find(id);
    if (s == nullptr) return;
    if (!s->incomplete) {
        s->incomplete = true;
        s->since = since;
        s->stalledSince = 0;
    }
    s->received = received;
    s->reading = false;
}

bool ConnectionSlots::complete(const void *id) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot *s = find(id);
    if (s == nullptr) return false;
    s->incomplete = false;
    s->stalledSince = 0;
    s->reading = false;
    return true;
}

void ConnectionSlots::stalled(const void *id, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot *s = find(id);
    if (s == nullptr) return;
    // The task waits for the peer to take its answer, not on the bytes it took.
    s->reading = false;
    if (!s->incomplete && s->stalledSince == 0) s->stalledSince = now;
}

void ConnectionSlots::flowing(const void *id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Slot *s = find(id)) s->stalledSince = 0;
}

bool ConnectionSlots::holds(const void *id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return find(id) != nullptr;
}

void ConnectionSlots::release(const void *id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto s = locate(id); s != slots_.end()) forget(s);
}

int ConnectionSlots::live() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(slots_.size());
}
