// The client's end of a client task's socket pair, as the USB tests read it.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <vector>

// Reads whatever arrived on the client's end without waiting.
inline std::vector<uint8_t> drain(int fd) {
    std::vector<uint8_t> got;
    uint8_t buffer[512];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// The big-endian word at that offset.
inline uint32_t be32(const std::vector<uint8_t> &b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
