// The user name and security level of an SNMPv3 message, read before the library takes
// it (see snmp_internal.h). Only the outer header is read: the version, the global data
// (for the flags) and the user-based security parameters (for the user name); every
// length is checked against what is left of the datagram.

#include "snmp/snmp_internal.h"

namespace {

constexpr uint8_t TagSequence = 0x30, TagInteger = 0x02, TagOctets = 0x04;
constexpr size_t MaxUserName = 32; // RFC 3414: msgUserName is 0..32 octets

// A view of the bytes left to read.
struct Reader {
    const uint8_t *p;
    size_t left;

    // One element of the tag given: its contents become body. False when the tag
    // differs or a length runs past the end.
    bool element(uint8_t tag, Reader &body) {
        if (left < 2 || p[0] != tag) return false;
        size_t length = p[1], header = 2;
        if (length & 0x80) {
            size_t bytes = length & 0x7f;
            if (bytes == 0 || bytes > 4 || left < 2 + bytes) return false;
            length = 0;
            for (size_t i = 0; i < bytes; i++)
                length = (length << 8) | p[2 + i];
            header += bytes;
        }
        if (length > left - header) return false;
        body = {p + header, length};
        p += header + length;
        left -= header + length;
        return true;
    }
    bool integer(long &value) {
        Reader body{};
        if (!element(TagInteger, body) || body.left == 0 || body.left > 5) return false;
        value = (body.p[0] & 0x80) ? -1 : 0;
        for (size_t i = 0; i < body.left; i++)
            value = static_cast<long>((static_cast<unsigned long>(value) << 8) | body.p[i]);
        return true;
    }
};

} // namespace

bool usmMessageUser(const uint8_t *packet, size_t length, std::string &user, bool &authenticated) {
    Reader all{packet, length}, message{}, global{}, flags{}, security{}, usm{}, field{};
    long value = 0;
    if (packet == nullptr || !all.element(TagSequence, message)) return false;
    if (!message.integer(value) || value != 3) return false;
    if (!message.element(TagSequence, global)) return false;
    if (!global.integer(value) || !global.integer(value)) return false; // msgID, msgMaxSize
    if (!global.element(TagOctets, flags) || flags.left != 1) return false;
    if (!global.integer(value) || value != 3) return false; // the user-based security model
    if (!message.element(TagOctets, security) || !security.element(TagSequence, usm)) return false;
    if (!usm.element(TagOctets, field)) return false;             // engine ID
    if (!usm.integer(value) || !usm.integer(value)) return false; // boots, time
    if (!usm.element(TagOctets, field) || field.left > MaxUserName) return false;
    user.assign(reinterpret_cast<const char *>(field.p), field.left);
    authenticated = (flags.p[0] & 0x01) != 0;
    return true;
}
