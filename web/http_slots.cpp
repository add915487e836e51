// The web server's connection slots (see http_slots.h).

#include "web/http_slots.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

ConnectionSlots::~ConnectionSlots() {
    for (const Slot &s : slots_)
        ::close(s.socket);
}

ConnectionSlots::Address ConnectionSlots::addressOf(const InetAddress &peer) {
    Address a;
    uint32_t v4 = peer.ipv4();
    if (peer.family() == AF_INET || v4 != 0) {
        a.family = AF_INET;
        a.bits = v4;
    } else if (peer.family() == AF_INET6) {
        a.family = AF_INET6;
        std::memcpy(&a.bits, peer.ipv6Bytes(), sizeof a.bits);
    }
    return a;
}

// Bytes the client sent that the server has not read yet: a request on its way in, not
// an idle or trickling one (whose few bytes the server reads as they come).
static bool unreadBytes(int socket) {
    int n = 0;
    return ::ioctl(socket, FIONREAD, &n) == 0 && n > 0;
}

int ConnectionSlots::held(const Address &address) const {
    return static_cast<int>(
        std::count_if(slots_.begin(), slots_.end(), [&](const Slot &s) { return s.address == address; }));
}

bool ConnectionSlots::makeRoom(const Address *address) {
    // Of the incomplete requests (of the address, when one is given), the one to go is,
    // in this order: of an address holding more than its share, without bytes waiting
    // unread, the oldest. A fresh client has sent its whole request at once, and a flood
    // that reconnects at once (from its own address too) must not push it out before its
    // task has read it.
    auto victim = slots_.end();
    bool victimOver = false, victimUnread = false;
    for (auto s = slots_.begin(); s != slots_.end(); ++s) {
        if (!s->incomplete || (address != nullptr && !(s->address == *address))) continue;
        const bool over = address == nullptr && held(s->address) > addressShare_;
        const bool unread = unreadBytes(s->socket);
        const bool better = victim == slots_.end() || (over != victimOver       ? over
                                                       : unread != victimUnread ? !unread
                                                                                : s->since < victim->since);
        if (better) {
            victim = s;
            victimOver = over;
            victimUnread = unread;
        }
    }
    if (victim == slots_.end()) return false;
    ::shutdown(victim->socket, SHUT_RDWR);
    ::close(victim->socket);
    slots_.erase(victim);
    return true;
}

bool ConnectionSlots::add(const void *id, int socket, const InetAddress &peer, int64_t now) {
    int copy = socket >= 0 ? ::fcntl(socket, F_DUPFD_CLOEXEC, 0) : -1;
    if (copy < 0) return false;
    slots_.push_back({id, copy, addressOf(peer), true, now});
    return true;
}

bool ConnectionSlots::admit(const void *id, int socket, const InetAddress &peer, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Address address = addressOf(peer);
    // Below the cap every client gets a slot (one client may open many connections at
    // once); at the cap the shares count.
    if (static_cast<int>(slots_.size()) >= capacity_ &&
        !makeRoom(held(address) >= addressShare_ ? &address : nullptr))
        return false;
    return add(id, socket, peer, now);
}

void ConnectionSlots::enter(const void *id, int socket, const InetAddress &peer, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::none_of(slots_.begin(), slots_.end(), [id](const Slot &s) { return s.id == id; }))
        add(id, socket, peer, now);
}

void ConnectionSlots::waiting(const void *id, int64_t since) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Slot &s : slots_) {
        if (s.id != id || s.incomplete) continue;
        s.incomplete = true;
        s.since = since;
    }
}

bool ConnectionSlots::complete(const void *id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Slot &s : slots_) {
        if (s.id != id) continue;
        s.incomplete = false;
        return true;
    }
    return false;
}

void ConnectionSlots::release(const void *id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = std::find_if(slots_.begin(), slots_.end(), [id](const Slot &slot) { return slot.id == id; });
    if (s == slots_.end()) return;
    ::close(s->socket);
    slots_.erase(s);
}

int ConnectionSlots::live() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(slots_.size());
}
