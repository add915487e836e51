// The connections the web server serves at once, and which one makes room for a new
// client. Every admitted connection holds a slot until its task gives it back. A slot
// knows its client's address (an IPv6 client by its /64, as one host may hold a whole
// one, but a link-local client by its own address: see ClientAddress); while the
// connection's request (header or body) is not complete, since when it has waited for
// it and how many of its bytes came; while its answer is served, since when a write of
// it has waited for the peer to take bytes. A new client is given a
// slot when one is free; at the cap it is given one at the cost of another connection,
// of the address that holds the most places: a connection whose peer is gone goes
// first, wherever it is; then one of the address holding the most places, of those
// holding more than the client's own address, else one of the client's own address.
// So a client whose address holds as many as any other takes the place of one of its
// own, and a flood from fewer addresses than there are slots churns through its own
// places, never those of a client at another address (whatever that client is doing:
// its TLS handshake, its request not sent yet, or sent in parts).
// Of the addresses that hold as many, the one to go is, in this order (rank): a
// connection whose peer is gone (it reset the connection, or closed its side leaving
// nothing to answer), the longest first; then an idle connection (a request of which
// nothing came, or an answer the peer has taken nothing of for StallTicks), the longest
// idle first; then a request whose peer closed its side after sending it (it may still
// wait for the answer); then an incomplete request that is making progress, the slowest
// first; then, for a client of another address, a connection of an address holding more
// than its share. A request that waits for its task goes last: its bytes wait in its
// socket, or its task has taken them and not yet waited for more or found the request
// complete (a task may be held up right after it took them, by the scheduler of a
// loaded machine). A fresh client sends its whole request at once, and one that waits
// for a task (all of them busy) keeps its place against those that came after it, the
// newest of them going first.
// The connection that makes room has its socket shut down (an answer's also reset, so
// its unsent bytes are dropped): its task sees the end of the stream at once and finds
// its slot gone. It is ended only once the new client is sure of its own task: a client
// whose descriptor or task cannot be made takes nobody's place. Thread-safe: the
// listener admits, the connection tasks mark and give back.
#pragma once

#include "core/address.h"

#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class ConnectionSlots {
public:
    // An answer counts as stalled once a write of it has waited this long (ticks).
    static constexpr int64_t StallTicks = 100;

    ConnectionSlots(int capacity, int addressShare) : capacity_(capacity), addressShare_(addressShare) {}
    ~ConnectionSlots();
    ConnectionSlots(const ConnectionSlots &) = delete;
    ConnectionSlots &operator=(const ConnectionSlots &) = delete;

    // Gives the connection id (on socket, from peer) a slot, its request incomplete
    // since now, making room as above when needed. The slot's own descriptor of the
    // socket is made, the connection to make room chosen and the slot given first; then
    // start gives the connection its task, which finds its slot there (start must not
    // call the slots: when a connection makes room, it runs under their lock). Only when
    // start succeeds is the chosen connection ended; when it fails, the slot is taken
    // back. False, with nobody's connection ended, when no room can be made, the
    // descriptor cannot be copied or start fails. One caller at a time (the listener).
    bool admit(const void *id, int socket, const InetAddress &peer, int64_t now,
               const std::function<bool()> &start = {});
    // A slot for a connection that did not come through admit (no cap applies); nothing
    // when it holds one already.
    void enter(const void *id, int socket, const InetAddress &peer, int64_t now);
    // The connection's task takes bytes from its socket: from now until it waits again
    // (waiting, stalled) or finds the request complete, an incomplete request counts as
    // waiting for its task, whatever its socket shows. Marked before the bytes are
    // taken: at no moment have they left the socket unseen.
    void reading(const void *id);
    // The connection waits for (more of) a request that began at since, of which
    // received bytes came so far; an incomplete request keeps the time it was first
    // marked.
    void waiting(const void *id, int64_t since, int64_t received);
    // The connection's request is complete: the connection is served. False when its
    // slot was taken (the connection must end).
    bool complete(const void *id);
    // A write of the connection's answer waits for the peer from now on (stalled), or
    // the peer took bytes again (flowing).
    void stalled(const void *id, int64_t now);
    void flowing(const void *id);
    // Whether the connection still holds its slot (false once it made room for another).
    bool holds(const void *id);
    // Gives the slot back; nothing when it was taken.
    void release(const void *id);
    int live();

    // What is known of a connection when room must be made.
    enum class Peer { Present, Closed, Reset }; // Closed: it shut down its side only
    struct Standing {
        bool incomplete;      // its request is not complete
        Peer peer;            // as its socket shows
        bool unread;          // it waits for its task: bytes of it in its socket, or taken
                              // by its task, which has not waited for more since
        bool over;            // its address holds more than its share (room for another's)
        int places;           // the places its address holds
        bool fewer;           // of another address that holds no more places than the
                              // client's own: it makes room only when its peer is gone
        int64_t since;        // incomplete: when the request began
        int64_t received;     // incomplete: its bytes so far
        int64_t stalledSince; // served: when a write began to wait for the peer (0: none)
    };
    // The order in which connections make room, lowest first: one whose peer is gone,
    // then the address holding the most places, then the tier, then the order within the
    // tier.
    enum Tier { Gone, Idle, Closed, Progressing, OverShare, Unread };
    struct Rank {
        bool present; // its peer is there (false: tier Gone)
        int crowd;    // minus the places of its address
        int tier;
        int64_t order;
        auto operator<=>(const Rank &) const = default;
    };
    // The rank of a connection at now, or nothing when it may not make room.
    static std::optional<Rank> rank(const Standing &c, int64_t now);

private:
    struct Slot {
        const void *id;
        // A duplicate of the connection's socket: shutting it down ends the connection
        // even when its task has closed its own descriptor (whose number may be in use
        // elsewhere by then).
        int socket;
        ClientAddress address;
        bool incomplete;
        int64_t since;        // incomplete: when the request began
        int64_t received;     // incomplete: its bytes so far
        int64_t stalledSince; // served: when a write began to wait for the peer (0: none)
        bool reading;         // its task takes bytes (see reading())
    };
    using Slots = std::vector<Slot>;
    // The connection that goes first as above for a client of the address, end() when
    // there is none. Under the lock.
    Slots::iterator choose(const ClientAddress &address, int64_t now);
    // Ends the slot's connection and frees the slot; forget only frees it. Under the
    // lock.
    void end(Slots::iterator slot);
    void forget(Slots::iterator slot);
    int held(const ClientAddress &address) const;
    Slots::iterator locate(const void *id);
    Slot *find(const void *id);
    void add(const void *id, int copy, const ClientAddress &address, int64_t now);

    const int capacity_, addressShare_;
    std::mutex mutex_;
    Slots slots_;
};
