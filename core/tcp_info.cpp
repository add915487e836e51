// What the kernel knows of a TCP connection that its reader may not have taken yet.
// Kept apart: the kernel's own TCP header is the one that carries the byte counts, and it
// cannot stand beside the C library's in one file.
#include "core/tcp.h"

#include <linux/tcp.h>
#include <sys/socket.h>

uint64_t tcpBytesReceived(int socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return 0;
    return info.tcpi_bytes_received;
}
