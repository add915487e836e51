#include "core/utils_text.h"

// DES_fcrypt is deprecated in OpenSSL 3 but still exported; the hashed form of the
// password parameters depends on it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

namespace {

// OpenSSL's block coder takes an int length: longer texts go through in pieces of this
// many groups.
constexpr size_t GroupsPerCall = 1 << 20;

constexpr char passwordSalt[] = "qz";

// Fills buf from the OS random source; OpenSSL's generator when getrandom fails.
bool randomBytes(uint8_t *buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = getrandom(buf + done, n - done, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    if (done == n) return true;
    return RAND_bytes(buf, static_cast<int>(n)) == 1;
}

// The 11 characters that DES crypt of the chunk gives after the salt. DES_fcrypt
// writes into our buffer, so concurrent callers do not share crypt's static result.
bool hashChunk(const char *password, size_t len, char out[11]) {
    char chunk[9];
    std::memcpy(chunk, password, len);
    chunk[len] = '\0';
    char result[14];
    if (DES_fcrypt(chunk, passwordSalt, result) == nullptr || std::strlen(result) != 13) return false;
    std::memcpy(out, result + 2, 11);
    return true;
}

} // namespace

char currentTan[17] = "NoTAN";

size_t base64EncodeLines(const void *data, size_t len, char *out, size_t size, long firstLength,
                         size_t lineLength, const char *eol) {
    if (out == nullptr || size == 0) return 0;
    const auto *in = static_cast<const uint8_t *>(data);
    if (in == nullptr) len = 0;
    if (eol == nullptr) eol = "";
    const size_t eolLength = std::strlen(eol);
    const size_t room = size - 1; // one byte stays for the end mark
    size_t o = 0;
    size_t i = 0;
    long lineChars = 0;
    long limit = firstLength;
    while (i < len && room - o >= 4) {
        size_t groups = std::min({(len - i + 2) / 3, (room - o) / 4, GroupsPerCall});
        if (lineLength > 0) {
            // Up to the group that reaches the end of the line.
            const long toEnd = limit - lineChars;
            groups = std::min(groups, toEnd <= 0 ? size_t{1} : static_cast<size_t>((toEnd + 3) / 4));
        }
        const size_t bytes = std::min(3 * groups, len - i);
        // Writes 4 * groups characters and a zero byte, which still falls inside the room.
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out + o), in + i, static_cast<int>(bytes));
        o += 4 * groups;
        i += bytes;
        lineChars += static_cast<long>(4 * groups);
        if (lineLength > 0 && lineChars >= limit && room - o >= eolLength) {
            std::memcpy(out + o, eol, eolLength);
            o += eolLength;
            lineChars = 0;
            limit = static_cast<long>(lineLength);
        }
    }
    out[o] = '\0';
    return o;
}

size_t base64Encode(const void *data, size_t len, char *out, size_t size, int startColumn) {
    return base64EncodeLines(data, len, out, size, 80L - startColumn, 80, "\r\n");
}

size_t base64EncodeLine(const void *data, size_t len, char *out, size_t size) {
    return base64EncodeLines(data, len, out, size, 0, 0, nullptr);
}

bool base64Digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

size_t base64DecodeDigits(const char *digits, size_t n, uint8_t *out) {
    const auto *in = reinterpret_cast<const unsigned char *>(digits);
    size_t o = 0;
    size_t whole = n / 4 * 4;
    for (size_t i = 0; i < whole;) {
        const size_t chars = std::min(whole - i, 4 * GroupsPerCall);
        if (EVP_DecodeBlock(out + o, in + i, static_cast<int>(chars)) < 0) return o;
        o += chars / 4 * 3;
        i += chars;
    }
    // A short last group: filled up with zero bits ('A'), of which only the bytes that
    // its own characters complete are kept.
    const size_t tail = n - whole;
    if (tail >= 2) {
        unsigned char group[4] = {'A', 'A', 'A', 'A'};
        std::memcpy(group, in + whole, tail);
        uint8_t bytes[3];
        if (EVP_DecodeBlock(bytes, group, 4) < 0) return o;
        std::memcpy(out + o, bytes, tail - 1);
        o += tail - 1;
    }
    return o;
}

long base64DecodePadded(const char *text, size_t n, uint8_t *out) {
    if (text == nullptr || n == 0 || n % 4 != 0) return -1;
    size_t digits = n;
    // "=" only at the end of the last group, at most two of them.
    while (digits > n - 2 && text[digits - 1] == '=')
        --digits;
    for (size_t i = 0; i < digits; ++i)
        if (!base64Digit(text[i])) return -1;
    return static_cast<long>(base64DecodeDigits(text, digits, out));
}

size_t base64Decode(const char *text, uint8_t *out, size_t size) {
    if (out == nullptr || size == 0) return 0;
    // No more characters than the room takes: n characters make n * 3 / 4 bytes.
    const size_t room = size - 1;
    const size_t most = room > (SIZE_MAX - 3) / 4 ? SIZE_MAX : (4 * room + 3) / 3;
    size_t n = 0;
    while (text != nullptr && n < most && base64Digit(text[n]))
        ++n;
    const size_t o = base64DecodeDigits(text, n, out);
    // The byte after the last complete one is always the end mark, also when the text
    // ends inside a group: its leftover bits make no byte. Kept there, they would read as
    // one more character to whoever takes the output as text (the decoded credentials).
    out[o] = 0;
    return o;
}

size_t htmlEscape(const char *text, char *out, size_t size) {
    if (out == nullptr || size == 0) return 0;
    size_t o = 0;
    // Every replacement is at most 6 characters: below size - 8 it always fits.
    for (const char *p = text; p != nullptr && *p != '\0' && o + 8 < size; ++p) {
        const char *entity = nullptr;
        switch (*p) {
        case ' ':
            entity = "&nbsp;";
            break;
        case '"':
            entity = "&quot;";
            break;
        case '&':
            if (p[1] != '#') entity = "&amp;";
            break;
        case '\'':
            entity = "&apos;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        default:
            break;
        }
        if (entity == nullptr) {
            out[o++] = *p;
        } else {
            const size_t n = std::strlen(entity);
            std::memcpy(out + o, entity, n);
            o += n;
        }
    }
    out[o] = '\0';
    return o;
}

size_t encodeSpaces(const char *text, char *out, size_t size) {
    if (out == nullptr || size == 0) return 0;
    size_t o = 0;
    for (const char *p = text; p != nullptr && *p != '\0' && o + 4 < size; ++p) {
        if (*p == ' ') {
            std::memcpy(out + o, "%20", 3);
            o += 3;
        } else {
            out[o++] = *p;
        }
    }
    out[o] = '\0';
    return o;
}

bool randomAlnum(char *out, size_t n) {
    if (out == nullptr) return false;
    // 248 = 4 * 62: bytes from 248 up are drawn again, so each character is equally likely.
    uint8_t pool[64];
    size_t used = sizeof pool, i = 0;
    while (i < n) {
        if (used == sizeof pool) {
            if (!randomBytes(pool, sizeof pool)) {
                std::memset(out, '0', n);
                return false;
            }
            used = 0;
        }
        const uint8_t b = pool[used++];
        if (b >= 248) continue;
        const int a = b % 62;
        out[i++] = static_cast<char>(a < 10 ? '0' + a : a < 36 ? 'A' + (a - 10) : 'a' + (a - 36));
    }
    return true;
}

bool newTan(char *buf) {
    char *target = buf ? buf : currentTan;
    const bool ok = randomAlnum(target, 16);
    target[16] = '\0';
    return ok;
}

bool passwordHashInto(const char *password, size_t len, char *out) {
    std::memcpy(out, passwordSalt, 3);
    if (len > PasswordMaxLength) return false;
    if (password == nullptr) return len == 0;
    char *end = out + 2;
    for (size_t s = 0; s < len; s += 8) {
        const size_t n = len - s < 8 ? len - s : 8;
        if (!hashChunk(password + s, n, end)) return false;
        end += 11;
        *end = '\0';
    }
    return true;
}

char *passwordHash(const char *password, int len) {
    if (len <= 0 || static_cast<size_t>(len) > PasswordMaxLength) return nullptr;
    const size_t chunks = (static_cast<size_t>(len) + 7) / 8;
    auto *out = static_cast<char *>(std::malloc(2 + 11 * chunks + 1));
    if (out == nullptr) return nullptr;
    if (!passwordHashInto(password, static_cast<size_t>(len), out)) {
        std::free(out);
        return nullptr;
    }
    return out;
}

bool passwordMatches(const char *password, int len, const char *hashed) {
    size_t plen = 0;
    if (password != nullptr) plen = len < 0 ? std::strlen(password) : static_cast<size_t>(len);
    const size_t hlen = hashed ? std::strlen(hashed) : 0;
    if (hlen == 0) return plen == 0;
    if (plen == 0 || hlen < 2) return false;
    // Chunk by chunk; the hashed form bounds the work for an over-long password.
    const char *h = hashed + 2;
    size_t left = hlen - 2;
    for (size_t s = 0; s < plen; s += 8) {
        if (left < 11) return false;
        char chunk[11];
        const size_t n = plen - s < 8 ? plen - s : 8;
        if (!hashChunk(password + s, n, chunk) || std::memcmp(chunk, h, 11) != 0) return false;
        h += 11;
        left -= 11;
    }
    return left == 0;
}

int strCaseCmpN(const char *a, const char *b, int n) {
    if (a == nullptr || b == nullptr || n > 128) return -1;
    if (n < 0) {
        const size_t la = std::strlen(a), lb = std::strlen(b);
        if (la != lb) return static_cast<int>(la) - static_cast<int>(lb);
        n = static_cast<int>(la);
    }
    auto fold = [](char c) {
        const int u = static_cast<unsigned char>(c);
        return u > 'Z' ? u - 32 : u;
    };
    for (int i = 0; i < n && a[i] != '\0'; ++i) {
        const int d = fold(a[i]) - fold(b[i]);
        if (d != 0) return d;
    }
    return 0;
}

int hexByte(char high, char low) {
    auto digit = [](char c) {
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return c - '0';
    };
    return digit(high) * 16 + digit(low);
}

uint32_t readU32(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
