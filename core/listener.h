// ListenSlot: one listening socket of a server task (the web server, the USB server) and
// the description it was made from. When the configuration changes, the server asks each
// slot for the listener the settings now describe: a slot whose description is the same
// keeps its socket, so the clients the kernel has queued on it are never reset and a
// connect never meets a moment without a listener. A slot whose listener must be made
// again takes the clients queued on the old socket first and hands them to the server,
// and opens the new socket before it closes the old one wherever the two can exist side
// by side (another port, device or address).
#pragma once

#include "core/tcp.h"

#include <functional>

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
    // description whose listener could not be made is tried again at the next update.
    // True when the listener changed.
    bool update(Task *owner, const ListenSpec &wanted, bool tls, const Take &take, const Retire &retire = {},
                bool force = false);
    // Closes the listener; clients still queued on it are reset.
    void close();

    TcpConnection *get() const { return conn_; }
    int socket() const { return conn_ != nullptr ? conn_->socket : -1; }

private:
    // Accepts every client queued on the listener and hands each to take.
    static void drain(TcpConnection *listener, bool tls, const Take &take);
    void retire(const Retire &retire);

    TcpConnection *conn_ = nullptr;
    ListenSpec spec_;
};
