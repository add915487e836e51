// Helpers of the WPS unit tests: attribute streams written by hand, byte buffers with
// automatic release, hex.
#pragma once

#include "wireless/core/wpabuf.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Deleter that lets WpsBuf release its buffer through wpa_buf_free when the handle leaves scope.
struct WpsBufFree {
    void operator()(wpa_buf *b) const { wpa_buf_free(b); }
};
using WpsBuf = std::unique_ptr<wpa_buf, WpsBufFree>;

inline WpsBuf bufOf(const Bytes &b) {
    return WpsBuf(wpa_buf_alloc_copy(b.data(), b.size()));
}

// Copies the buffer's contents out, so the result stays valid after the buffer is freed.
inline Bytes bytesOf(const wpa_buf *b) {
    return Bytes(wpa_buf_head(b), wpa_buf_head(b) + wpa_buf_len(b));
}

// One attribute: type and length big-endian, then the value.
inline Bytes attr(uint16_t type, const Bytes &value) {
    // Type, then the value's length, each as high byte then low byte; type 0x1044 with value
    // {0x02} gives 10 44 00 01 02.
    Bytes out{static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
              static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

inline Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// Joins the parts in the order given; an empty list gives an empty vector.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Two lowercase digits per byte, high nibble first: 0xab becomes "ab".
inline std::string hexOf(const uint8_t *p, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

inline std::string hexOf(const Bytes &b) {
    return hexOf(b.data(), b.size());
}

inline Bytes unhexOf(const std::string &text) {
    Bytes out;
    // Pending high nibble, or -1 when none is waiting.
    int hi = -1;
    // Non-hex characters are skipped, so "10 0e" gives {0x10, 0x0e}; an odd last digit is dropped.
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}
