// UUIDs of WPS devices: text form and the name-based UUID of a MAC address.
#include "wireless/wps/wps_pin.h"

#include "wireless/crypto/crypto.h"
#include "wireless/wps/wps_defs.h"

#include <cstdio>
#include <cstring>

namespace {

// Gives the value of one hex digit in either case, or -1 for any other character, including the
// terminating NUL.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The name space of WPS device UUIDs derived from a MAC address.
constexpr uint8_t kMacNameSpace[WPS_UUID_LEN] = {0x52, 0x64, 0x80, 0xf8, 0xc9, 0x9b, 0x4b, 0xe5,
                                                 0xa6, 0x55, 0x58, 0xed, 0x5f, 0x5d, 0x60, 0x84};

} // namespace

int uuid_to_text(const uint8_t *uuid, char *buf, size_t buf_len) {
    // 37 bytes hold the 36 characters of the text form and its terminator.
    if (uuid == nullptr || buf == nullptr || buf_len < 37) return -1;
    snprintf(buf, buf_len, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid[0],
             uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10],
             uuid[11], uuid[12], uuid[13], uuid[14], uuid[15]);
    return 0;
}

int uuid_from_text(const char *text, uint8_t *uuid) {
    if (text == nullptr || uuid == nullptr) return -1;
    // Hex digit pairs per group: 4-2-2-2-6.
    static const int groups[] = {4, 2, 2, 2, 6};
    // The output is filled in a local array, so uuid is written only when the whole text parses.
    const char *pos = text;
    uint8_t out[WPS_UUID_LEN];
    size_t n = 0;
    for (size_t g = 0; g < 5; g++) {
        if (g > 0 && *pos++ != '-') return -1;
        for (int i = 0; i < groups[g]; i++) {
            const int hi = hex_digit(pos[0]);
            // The second digit is read only after the first one is valid, so parsing stops at a
            // NUL and never reads past the end of the text.
            const int lo = hi < 0 ? -1 : hex_digit(pos[1]);
            if (lo < 0) return -1;
            out[n++] = static_cast<uint8_t>(hi << 4 | lo);
            pos += 2;
        }
    }
    // Text after the last group makes the parse fail. For example,
    // "00112233-4455-6677-8899-aabbccddeeff" parses, and the same text with a trailing space does
    // not.
    if (*pos != '\0') return -1;
    memcpy(uuid, out, sizeof(out));
    return 0;
}

// Tests whether all WPS_UUID_LEN bytes are zero.
bool uuid_is_nil(const uint8_t *uuid) {
    for (size_t i = 0; i < WPS_UUID_LEN; i++)
        if (uuid[i] != 0) return false;
    return true;
}

int uuid_from_mac(const uint8_t *mac, uint8_t *uuid) {
    const uint8_t *addr[2] = {kMacNameSpace, mac};
    const size_t len[2] = {sizeof(kMacNameSpace), 6};
    uint8_t hash[20];
    // The UUID is SHA-1 over the name space followed by the six MAC bytes, keeping only the first
    // WPS_UUID_LEN bytes of the hash.
    if (crypto_sha1_vector(2, addr, len, hash) != 0) return -1;
    memcpy(uuid, hash, WPS_UUID_LEN);
    // For example, a byte 6 of 0xab becomes 0x5b, and a byte 8 of 0xff becomes 0xbf.
    uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0f) | 0x50); // version 5: name-based with SHA-1
    uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3f) | 0x80); // variant of RFC 4122
    return 0;
}
