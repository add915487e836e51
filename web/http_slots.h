// The connections the web server serves at once, and which one makes room for a new
// client. Every admitted connection holds a slot until its task gives it back. A slot
// knows its client's address (an IPv6 client by its /64: one host may hold a whole
// one) and, while the connection's request (header or body) is not complete, since
// when it has waited for it. A new client is given a slot when one is free; at the cap
// it is given one only at the cost of an incomplete request:
//  - a client whose address holds its share of the slots already takes the place of
//    that address's own longest incomplete request;
//  - any other client takes the place of the longest incomplete request of an address
//    holding more than its share, else of anyone's.
// A request whose bytes wait in its socket, not yet read by its task, goes after every
// other incomplete one. A connection that is served (its request complete) never makes
// room. The one that does has its socket shut down: its task sees the end of the stream
// at once and finds its slot gone. Thread-safe: the listener admits, the connection
// tasks mark and give back.
#pragma once

#include "core/address.h"

#include <cstdint>
#include <mutex>
#include <vector>

class ConnectionSlots {
public:
    ConnectionSlots(int capacity, int addressShare) : capacity_(capacity), addressShare_(addressShare) {}
    ~ConnectionSlots();
    ConnectionSlots(const ConnectionSlots &) = delete;
    ConnectionSlots &operator=(const ConnectionSlots &) = delete;

    // Gives the connection id (on socket, from peer) a slot, its request incomplete
    // since now, making room as above when needed. False when no room can be made.
    bool admit(const void *id, int socket, const InetAddress &peer, int64_t now);
    // A slot for a connection that did not come through admit (no cap applies); nothing
    // when it holds one already.
    void enter(const void *id, int socket, const InetAddress &peer, int64_t now);
    // The connection waits for (more of) a request that began at since; an incomplete
    // request keeps the time it was first marked.
    void waiting(const void *id, int64_t since);
    // The connection's request is complete: the connection is served and no longer
    // makes room. False when its slot was taken (the connection must end).
    bool complete(const void *id);
    // Gives the slot back; nothing when it was taken.
    void release(const void *id);
    int live();

private:
    // A client address: an IPv4 address (also IPv4-mapped), or an IPv6 /64.
    struct Address {
        uint16_t family = 0;
        uint64_t bits = 0;
        bool operator==(const Address &) const = default;
    };
    static Address addressOf(const InetAddress &peer);
    struct Slot {
        const void *id;
        // A duplicate of the connection's socket: shutting it down ends the connection
        // even when its task has closed its own descriptor (whose number may be in use
        // elsewhere by then).
        int socket;
        Address address;
        bool incomplete;
        int64_t since;
    };
    // Ends the longest incomplete request (of the address when given); false when there
    // is none. Under the lock.
    bool makeRoom(const Address *address);
    int held(const Address &address) const;
    bool add(const void *id, int socket, const InetAddress &peer, int64_t now);

    const int capacity_, addressShare_;
    std::mutex mutex_;
    std::vector<Slot> slots_;
};
