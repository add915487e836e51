// What the two halves of TcpConnection (core/tcp.cpp, core/tcp_tls.cpp) share: the
// seam through which it takes its TLS sessions (tlsNewSession of core/tls.h, unless a
// test installs a maker that builds them from its own certificate directory), and the
// clock its time limits are measured on.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

// The monotonic clock in milliseconds: the waits of Connection run on it too.
int64_t tcpClockMs();
// Ticks left of a limit of limitTicks that started at startMs (0 or less: the time is up).
int64_t tcpTicksLeft(int64_t startMs, int64_t limitTicks);

using TlsSessionMaker = SSL *(*)(bool server);

// The maker in use (tlsNewSession by default).
TlsSessionMaker tlsSessionMaker();
// Installs a maker; null restores tlsNewSession.
void setTlsSessionMaker(TlsSessionMaker maker);
