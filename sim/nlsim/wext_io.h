// The sockets of the wireless-extensions personality: the request socket of the
// simulated platform and the rtnetlink messages that carry wireless events.
#pragma once

#include "sim/nlsim/wext.h"

#include <string>

namespace nlsim {

// The listening sequenced-packet socket at path; -1 on failure.
int wextListen(const std::string &path);
// Accepts one client on the listener and answers its request.
void wextServe(int listenFd, Wext &wext);
// A NETLINK_ROUTE socket bound to port (the port of nlsim's nl80211 socket, which the
// daemon's listener accepts on the simulated platform); -1 on failure.
int rtnlOpen(uint32_t port);
// Sends RTM_NEWLINK with the interface's name, flags and the events as IFLA_WIRELESS to
// every rtnetlink socket of the namespace that listens to link messages, as the kernel's
// multicast to that group would reach them.
void rtnlWireless(int fd, uint32_t ownPort, const Iface &i, const std::vector<uint8_t> &events);

} // namespace nlsim
