// ListenSlot: one listening socket of a server task (the web server, the USB server) and
// the description it was made from. When the configuration changes, the server asks each
// slot for the listener the settings now describe: a slot whose description is the same
// keeps its socket, so the clients the kernel has queued on it are never reset and a
// connect never meets a moment without a listener. A slot whose listener must be made
// again takes the clients queued on the old socket first and hands them to the server,
// and opens the new socket before it closes the old one wherever the two can exist side
// by side (another port, device or address).
//
// A listener that cannot be made (its port held by another listener of the same server
// until later in the same pass, or by another program) stays wanted: the server tries it
// again after its pass over the slots and then every ListenRetry::Interval, and tells in
// the monitoring log once that it could not be made and once that it was.
#pragma once

#include "core/tcp.h"

#include <chrono>
#include <functional>
#include <optional>

class ListenSlot {
public:
    ListenSlot() = default;
    ListenSlot(const ListenSlot &) = delete;
    ListenSlot &operator=(const ListenSlot &) = delete;
    ~ListenSlot() { delete conn_; }

    // Hands over a client accepted from a listener that is being closed.
    using Take = std::function<void(TcpConnection *client)>;
    // Called just before the listener's socket is closed (to take it out of a wait).
    using Retire = std::function<void(TcpConnection *listener)>;

    // Brings the slot to the description: keeps the listener when it was made from the
    // same one (unless force), else makes the new one (none for a description that wants
    // none) and closes the old after taking its queued clients, accepted with tls. A
    // description whose listener could not be made stays wanted (missing): retry makes
    // it, and so does the next update. True when the listener changed.
    bool update(Task *owner, const ListenSpec &wanted, bool tls, const Take &take, const Retire &retire = {},
                bool force = false);
    // Makes the listener of a description that wants one and has none. True when it was
    // made now.
    bool retry(Task *owner);
    // Closes the listener; clients still queued on it are reset. Nothing is wanted any more.
    void close();
    // Closes a listener the server cannot watch (error: why) after taking the clients
    // queued on it: it stays wanted and is made again by the next retry.
    void drop(int error, bool tls, const Take &take);

    // What report told.
    enum class Told { Nothing, CannotListen, Listening };
    // Tells in the monitoring log, once, that the wanted listener could not be made
    // (server: which server, then the port, the device and the reason), and once more
    // when it has been made. A listener no longer wanted ends the tale silently.
    Told report(const char *server);

    TcpConnection *get() const { return conn_; }
    int socket() const { return conn_ != nullptr ? conn_->socket : -1; }
    // True when the description wants a listener that could not be made.
    bool missing() const { return conn_ == nullptr && spec_.wanted(); }

private:
    // Accepts every client queued on the listener and hands each to take.
    static void drain(TcpConnection *listener, bool tls, const Take &take);
    void retire(const Retire &retire);

    TcpConnection *conn_ = nullptr;
    ListenSpec spec_;
    int error_ = 0; // errno of the last making that failed
    // The port and device of the failure that was told; port 0: none told.
    int toldPort_ = 0;
    char toldDevice_[sizeof ListenSpec::device] = {};
};

// When a server tries again the listeners it could not make.
class ListenRetry {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds Interval{2};

    // After a pass over the listeners: the next try an interval from now while one is
    // missing, none when all are made.
    void after(bool missing, Clock::time_point now = Clock::now());
    bool due(Clock::time_point now = Clock::now()) const { return at_ && now >= *at_; }
    // Milliseconds to the next try (0 when due), or -1 when none is planned.
    int msLeft(Clock::time_point now = Clock::now()) const;

private:
    std::optional<Clock::time_point> at_;
};
