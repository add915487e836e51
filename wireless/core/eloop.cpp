/*
 * Runs a single-threaded event loop: sockets registered for read, write or exception readiness sit
 * in three tables, and one-shot timeouts sit in a doubly linked list kept in expiry order, all in
 * the one file-scope eloop record. eloop_run rebuilds a pollfd array from the tables on every
 * pass. It sleeps in poll() until the earliest timeout is due, runs at most one due timeout, and
 * then calls the handlers of ready sockets. Handlers may add or remove sockets and timeouts at any
 * time; the changed flags make the loop drop poll results that such a change could have made
 * stale. eloop_run_due moves every timeout earlier and runs those now due, without polling.
 */
#include "wireless/core/eloop.h"

#include "wireless/core/os.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <vector>

namespace {

// One registration; the same socket may appear more than once in a table, since registration never
// looks for an existing entry.
struct eloop_sock {
    int sock;
    void *eloop_data;
    void *user_data;
    eloop_sock_handler handler;
};

struct eloop_sock_table {
    std::vector<eloop_sock> table;
    // Set whenever the table gains or loses an entry; an erase shifts indices and can leave poll
    // results describing sockets no longer registered, so dispatch and eloop_run check it after
    // handlers run.
    int changed = 0;
};

// Allocated by eloop_register_timeout and freed when it runs, is cancelled, or on eloop_destroy;
// time is an absolute expiry on the relative clock.
struct eloop_timeout {
    eloop_timeout *prev;
    eloop_timeout *next;
    os_reltime time;
    void *eloop_data;
    void *user_data;
    eloop_timeout_handler handler;
};

struct eloop_data {
    // Total socket entries over the three tables; with no timeouts left, eloop_run stops once this
    // reaches zero.
    int count = 0;
    eloop_sock_table readers, writers, exceptions;
    eloop_timeout *first = nullptr; // sorted by expiry, earliest first
    eloop_timeout *last = nullptr;
    int terminate = 0;
};

eloop_data eloop;

// A table can hold at most this many entries (as the registration counts go).
constexpr size_t MaxTableEntries = (1u << 28) - 1;

// Null for a type outside the three, which makes registration fail and removal do nothing.
eloop_sock_table *table_of(eloop_event_type type) {
    switch (type) {
    case EVENT_TYPE_READ:
        return &eloop.readers;
    case EVENT_TYPE_WRITE:
        return &eloop.writers;
    case EVENT_TYPE_EXCEPTION:
        return &eloop.exceptions;
    }
    return nullptr;
}

// Points the neighbour, or the list head or tail when there is none, past t; t itself is not
// freed.
void unlink_timeout(eloop_timeout *t) {
    (t->prev ? t->prev->next : eloop.first) = t->next;
    (t->next ? t->next->prev : eloop.last) = t->prev;
    t->prev = t->next = nullptr;
}

void insert_timeout(eloop_timeout *t) {
    eloop_timeout *after = eloop.first;
    // Skips every entry whose expiry is not later than t's, so timeouts with equal expiry run in
    // the order they were registered.
    while (after != nullptr && !os_reltime_before(&t->time, &after->time))
        after = after->next;
    if (after == nullptr) {
        t->prev = eloop.last;
        t->next = nullptr;
        (eloop.last ? eloop.last->next : eloop.first) = t;
        eloop.last = t;
    } else {
        t->next = after;
        t->prev = after->prev;
        (after->prev ? after->prev->next : eloop.first) = t;
        after->prev = t;
    }
}

// Zero once the expiry has passed, so callers never see a negative remainder.
void remaining_of(const eloop_timeout *t, const os_reltime *now, os_reltime *rem) {
    if (os_reltime_before(now, &t->time))
        os_reltime_sub(&t->time, now, rem);
    else
        rem->sec = rem->usec = 0;
}

// Milliseconds until the first timeout, capped for poll(); -1 without one.
int wait_ms() {
    if (eloop.first == nullptr) return -1;
    os_reltime now, rem;
    // With the clock unreadable, poll returns at once instead of sleeping an unknown time.
    if (os_get_reltime(&now) != 0) return 0;
    remaining_of(eloop.first, &now, &rem);
    // Keeps the multiplication below from overflowing int by clamping long waits to INT_MAX ms;
    // otherwise, for example, 1 s 1 µs remaining gives 1000 + (1 + 999) / 1000 = 1001 ms.
    if (rem.sec >= INT_MAX / 1000 - 1) return INT_MAX;
    // Round up so a wake-up never comes before the expiry (that would spin).
    return static_cast<int>(rem.sec * 1000 + (rem.usec + 999) / 1000);
}

void dispatch(eloop_sock_table *table, const std::vector<pollfd> &fds, short mask) {
    table->changed = 0;
    for (size_t i = 0; i < table->table.size(); i++) {
        int sock = table->table[i].sock;
        bool ready = false;
        for (const pollfd &p : fds)
            if (p.fd == sock && (p.revents & mask)) {
                ready = true;
                break;
            }
        if (!ready) continue;
        // Calls through a copy, so a handler that unregisters itself does not read erased storage.
        eloop_sock e = table->table[i];
        e.handler(e.sock, e.eloop_data, e.user_data);
        // After a change the indices and the poll results may no longer match; the remaining ready
        // sockets are served on a later pass.
        if (table->changed) break;
    }
}

} // namespace

// Also serves as a reset: any sockets and timeouts left from an earlier run are dropped.
int eloop_init() {
    eloop_destroy();
    return 0;
}

int eloop_register_sock(int sock, eloop_event_type type, eloop_sock_handler handler, void *eloop_data,
                        void *user_data) {
    eloop_sock_table *table = table_of(type);
    // A negative socket is the caller's fault, but the supplicant runs inside the daemon:
    // it is refused like any other registration that cannot be made instead of stopping
    // the whole process, and every caller already handles the refusal.
    if (table == nullptr || sock < 0 || handler == nullptr) return -1;
    // Past MaxTableEntries, registration fails like any other refused registration.
    if (table->table.size() >= MaxTableEntries) return -1;
    table->table.push_back({sock, eloop_data, user_data, handler});
    // A socket registered twice is called twice per readiness and needs two removals.
    eloop.count++;
    table->changed = 1;
    return 0;
}

int eloop_register_read_sock(int sock, eloop_sock_handler handler, void *eloop_data, void *user_data) {
    return eloop_register_sock(sock, EVENT_TYPE_READ, handler, eloop_data, user_data);
}

// Removes only the first entry with this socket in the given type's table; an unknown socket is
// ignored.
void eloop_unregister_sock(int sock, eloop_event_type type) {
    eloop_sock_table *table = table_of(type);
    if (table == nullptr) return;
    for (size_t i = 0; i < table->table.size(); i++) {
        if (table->table[i].sock == sock) {
            table->table.erase(table->table.begin() + static_cast<long>(i));
            eloop.count--;
            table->changed = 1;
            return;
        }
    }
}

void eloop_unregister_read_sock(int sock) {
    eloop_unregister_sock(sock, EVENT_TYPE_READ);
}

int eloop_register_timeout(int64_t secs, int64_t usecs, eloop_timeout_handler handler, void *eloop_data,
                           void *user_data) {
    os_reltime now;
    if (handler == nullptr || os_get_reltime(&now) != 0) return -1;
    auto *t = static_cast<eloop_timeout *>(calloc(1, sizeof(eloop_timeout)));
    if (t == nullptr) return -1;
    os_reltime_add_sat(&now, secs, usecs, &t->time);
    t->eloop_data = eloop_data;
    t->user_data = user_data;
    t->handler = handler;
    insert_timeout(t);
    return 0;
}

// ELOOP_ALL_CTX in either context matches any value there, but the handler must match exactly;
// next is read before the free so the walk continues past a removed entry. Returns how many were
// removed.
int eloop_cancel_timeout(eloop_timeout_handler handler, void *eloop_data, void *user_data) {
    int removed = 0;
    for (eloop_timeout *t = eloop.first, *next; t != nullptr; t = next) {
        next = t->next;
        if (t->handler == handler && (t->eloop_data == eloop_data || eloop_data == ELOOP_ALL_CTX) &&
            (t->user_data == user_data || user_data == ELOOP_ALL_CTX)) {
            unlink_timeout(t);
            free(t);
            removed++;
        }
    }
    return removed;
}

int eloop_cancel_timeout_one(eloop_timeout_handler handler, void *eloop_data, void *user_data,
                             os_time *remaining) {
    // Zeroed first, so the caller gets 0 s when nothing matched or the clock could not be read.
    remaining->sec = remaining->usec = 0;
    for (eloop_timeout *t = eloop.first; t != nullptr; t = t->next) {
        if (t->handler == handler && t->eloop_data == eloop_data && t->user_data == user_data) {
            os_reltime now;
            if (os_get_reltime(&now) == 0) remaining_of(t, &now, remaining);
            unlink_timeout(t);
            free(t);
            return 1;
        }
    }
    return 0;
}

int eloop_is_timeout_registered(eloop_timeout_handler handler, void *eloop_data, void *user_data) {
    for (eloop_timeout *t = eloop.first; t != nullptr; t = t->next)
        if (t->handler == handler && t->eloop_data == eloop_data && t->user_data == user_data) return 1;
    return 0;
}

// Returns -1 when no timeout matches or the clock fails, 0 when the pending one is not later than
// the request, and 1 when it was replaced. For example, 5 s remaining and a 2 s request
// re-registers it at 2 s, while a 7 s request leaves it as it is.
int eloop_shorten_timeout(int64_t req_secs, int64_t req_usecs, eloop_timeout_handler handler,
                          void *eloop_data, void *user_data) {
    os_reltime now, requested, remaining;
    for (eloop_timeout *t = eloop.first; t != nullptr; t = t->next) {
        if (t->handler != handler || t->eloop_data != eloop_data || t->user_data != user_data) continue;
        if (os_get_reltime(&now) != 0) return -1;
        remaining_of(t, &now, &remaining);
        os_reltime zero{0, 0};
        os_reltime_add_sat(&zero, req_secs, req_usecs, &requested);
        if (!os_reltime_before(&requested, &remaining)) return 0;
        // Removes every exactly matching copy, not only the one found, before registering a single
        // new timeout.
        eloop_cancel_timeout(handler, eloop_data, user_data);
        eloop_register_timeout(req_secs, req_usecs, handler, eloop_data, user_data);
        return 1;
    }
    return -1;
}

void eloop_run() {
    std::vector<pollfd> fds;
    // Ends on eloop_terminate, or when neither a timeout nor a socket is left to wait for.
    while (!eloop.terminate && (eloop.first != nullptr || eloop.count > 0)) {
        // One poll entry per distinct socket; poll() has no descriptor ceiling.
        fds.clear();
        auto add = [&fds](eloop_sock_table &table, short events) {
            for (const eloop_sock &e : table.table) {
                bool found = false;
                for (pollfd &p : fds)
                    if (p.fd == e.sock) {
                        p.events |= events;
                        found = true;
                        break;
                    }
                if (!found) fds.push_back({e.sock, events, 0});
            }
        };
        add(eloop.readers, POLLIN);
        add(eloop.writers, POLLOUT);
        add(eloop.exceptions, POLLPRI);

        // With no sockets, poll only sleeps until the first timeout; an interrupted call falls
        // through with res negative, so that pass looks only at timeouts.
        int res = poll(fds.data(), fds.size(), wait_ms());
        if (res < 0 && errno != EINTR) {
            perror("poll");
            return;
        }
        // Cleared here so the checks below see only changes made during this pass; dropping a
        // closed descriptor also sets them, which skips socket dispatch for the pass.
        eloop.readers.changed = eloop.writers.changed = eloop.exceptions.changed = 0;
        // A descriptor closed while still registered would be reported invalid on every
        // pass: drop its entries instead of spinning on it.
        for (const pollfd &p : fds) {
            if (!(p.revents & POLLNVAL)) continue;
            fprintf(stderr, "eloop: dropping closed descriptor %d\n", p.fd);
            for (eloop_event_type t : {EVENT_TYPE_READ, EVENT_TYPE_WRITE, EVENT_TYPE_EXCEPTION})
                eloop_unregister_sock(p.fd, t);
        }

        // At most one due timeout runs per pass, so sockets are served between timeouts that fall
        // due together; when more are due, the next poll waits zero milliseconds.
        if (eloop.first != nullptr) {
            os_reltime now;
            if (os_get_reltime(&now) == 0 && !os_reltime_before(&now, &eloop.first->time)) {
                eloop_timeout *t = eloop.first;
                unlink_timeout(t);
                eloop_timeout copy = *t;
                free(t);
                copy.handler(copy.eloop_data, copy.user_data);
            }
        }
        // Zero means poll timed out and a negative value means it was interrupted: in both cases
        // the socket results are not worth reading.
        if (res <= 0) continue;
        // A handler that ran above may have changed the tables: the poll results can be stale.
        if (eloop.readers.changed || eloop.writers.changed || eloop.exceptions.changed) continue;
        // A peer that hung up or a socket in error counts as readable: its handler sees why.
        dispatch(&eloop.readers, fds, POLLIN | POLLHUP | POLLERR);
        dispatch(&eloop.writers, fds, POLLOUT | POLLERR);
        dispatch(&eloop.exceptions, fds, POLLPRI);
    }
    // Cleared on the way out, so a later eloop_run starts afresh after a terminate.
    eloop.terminate = 0;
}

// Moves every expiry earlier by the given time, as if that much had passed, then runs what is now
// due and returns how many handlers ran. Shifting all entries by the same amount keeps the list
// sorted. For example, an expiry at 10 s 200000 µs moved by 0 s 500000 µs becomes 9 s 700000 µs
// once the usec loop borrows a second.
int eloop_run_due(int64_t secs, int64_t usecs) {
    for (eloop_timeout *t = eloop.first; t != nullptr; t = t->next) {
        os_reltime earlier = t->time;
        earlier.sec -= secs;
        earlier.usec -= usecs;
        while (earlier.usec < 0) {
            earlier.usec += 1000000;
            earlier.sec--;
        }
        while (earlier.usec >= 1000000) {
            earlier.usec -= 1000000;
            earlier.sec++;
        }
        t->time = earlier;
    }
    int ran = 0;
    // Bounded: a handler that re-arms itself at 0 s cannot keep this loop going forever.
    while (eloop.first != nullptr && ran < 100000) {
        os_reltime now;
        if (os_get_reltime(&now) != 0 || os_reltime_before(&now, &eloop.first->time)) break;
        eloop_timeout *t = eloop.first;
        unlink_timeout(t);
        eloop_timeout copy = *t;
        free(t);
        copy.handler(copy.eloop_data, copy.user_data);
        ran++;
    }
    return ran;
}

void eloop_terminate() {
    eloop.terminate = 1;
}

int eloop_terminated() {
    return eloop.terminate;
}

// Frees every pending timeout without calling its handler and forgets all socket registrations.
void eloop_destroy() {
    for (eloop_timeout *t = eloop.first, *next; t != nullptr; t = next) {
        next = t->next;
        free(t);
    }
    eloop.first = eloop.last = nullptr;
    eloop.readers.table.clear();
    eloop.writers.table.clear();
    eloop.exceptions.table.clear();
    eloop.readers.changed = eloop.writers.changed = eloop.exceptions.changed = 0;
    eloop.count = 0;
    eloop.terminate = 0;
}

// Blocks with no time limit until the socket is readable or poll fails for a reason other than
// interruption; registered handlers and timeouts do not run meanwhile.
void eloop_wait_for_read_sock(int sock) {
    if (sock < 0) return;
    pollfd p{sock, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}
