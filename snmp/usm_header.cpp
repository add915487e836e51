// The user name of an SNMPv3 message, read before the library takes it (see
// snmp_internal.h). The guard in front of the agent must see the name the library will
// look up, so the header is read here as the library reads it: with the library's own
// BER readers (which take INTEGERs of up to eight content octets, padded or not, and
// long-form lengths of up to eight octets), field by field in the library's order, with
// its type checks and buffers at least as large as its own, so that nothing the library
// takes is refused here. Only the outer header is read: the version, the global data
// (for the flags and the security model) and the user-based security parameters up to
// the user name. Every reader is bounded by what is left of the datagram.

#include "snmp/snmp_internal.h"
#include "snmp/snmp_lib.h"

#include <cstring>

namespace {

constexpr u_char Sequence = ASN_SEQUENCE | ASN_CONSTRUCTOR;
constexpr size_t MaxUserName = 32; // RFC 3414: msgUserName is 0..32 octets

} // namespace

UsmHeader usmMessageUser(const uint8_t *packet, size_t length, std::string &user, bool &authenticated) {
    if (packet == nullptr || length == 0) return UsmHeader::Unreadable;
    // The library's readers take a writable pointer but only read through it.
    auto *whole = const_cast<u_char *>(packet);
    u_char type = 0;
    long value = 0;

    // The version, as the library reads it before it picks the message model.
    size_t left = length;
    u_char *p = asn_parse_sequence(whole, &left, &type, Sequence, "version");
    if (p == nullptr) return UsmHeader::Unreadable;
    p = asn_parse_int(p, &left, &type, &value, sizeof value);
    if (p == nullptr || type != ASN_INTEGER) return UsmHeader::Unreadable;
    if (value != SNMP_VERSION_3) return UsmHeader::NotSnmpv3;

    // The SNMPv3 message (RFC 3412 6): the fields of the global data are bounded by the
    // message, not by the length their sequence claims, as in the library.
    left = length;
    p = asn_parse_sequence(whole, &left, &type, Sequence, "message");
    if (p == nullptr) return UsmHeader::Unreadable;
    p = asn_parse_int(p, &left, &type, &value, sizeof value);
    if (p == nullptr) return UsmHeader::Unreadable;
    size_t globalLength = left;
    u_char *global = p;
    p = asn_parse_sequence(p, &globalLength, &type, Sequence, "msgGlobalData");
    if (p == nullptr) return UsmHeader::Unreadable;
    left -= static_cast<size_t>(p - global);
    long msgId = 0, maxSize = 0, model = 0;
    p = asn_parse_int(p, &left, &type, &msgId, sizeof msgId);
    if (p == nullptr) return UsmHeader::Unreadable;
    p = asn_parse_int(p, &left, &type, &maxSize, sizeof maxSize);
    if (p == nullptr) return UsmHeader::Unreadable;
    u_char flags[SNMP_MAX_MSG_SIZE];
    size_t flagsLength = sizeof flags;
    p = asn_parse_string(p, &left, &type, flags, &flagsLength);
    if (p == nullptr || type != ASN_OCTET_STR || flagsLength != 1) return UsmHeader::Unreadable;
    p = asn_parse_int(p, &left, &type, &model, sizeof model);
    if (p == nullptr) return UsmHeader::Unreadable;
    // The agent serves SNMPv3 through the user-based security model alone.
    if (model != SNMP_SEC_MODEL_USM) return UsmHeader::Unreadable;

    // The user-based security parameters (RFC 3414 2.4): an octet string that holds a
    // sequence, read from the rest of the datagram.
    size_t octets = length - static_cast<size_t>(p - whole);
    p = asn_parse_sequence(p, &octets, &type, ASN_OCTET_STR, "usm first octet");
    if (p == nullptr) return UsmHeader::Unreadable;
    size_t fields = octets;
    p = asn_parse_sequence(p, &fields, &type, Sequence, "usm sequence");
    if (p == nullptr) return UsmHeader::Unreadable;
    u_char engine[USM_MAX_ID_LENGTH];
    size_t engineLength = sizeof engine;
    p = asn_parse_string(p, &fields, &type, engine, &engineLength);
    if (p == nullptr || type != ASN_OCTET_STR) return UsmHeader::Unreadable;
    long boots = 0, engineTime = 0;
    p = asn_parse_int(p, &fields, &type, &boots, sizeof boots);
    if (p == nullptr || type != ASN_INTEGER) return UsmHeader::Unreadable;
    p = asn_parse_int(p, &fields, &type, &engineTime, sizeof engineTime);
    if (p == nullptr || type != ASN_INTEGER) return UsmHeader::Unreadable;
    u_char name[SNMP_MAX_SEC_NAME_SIZE];
    size_t nameLength = sizeof name;
    p = asn_parse_string(p, &fields, &type, name, &nameLength);
    if (p == nullptr || nameLength > MaxUserName || type != ASN_OCTET_STR) return UsmHeader::Unreadable;
    // The library looks the user up by the name as a C string: it ends at a NUL.
    user.assign(reinterpret_cast<const char *>(name),
                strnlen(reinterpret_cast<const char *>(name), nameLength));
    authenticated = (flags[0] & SNMP_MSG_FLAG_AUTH_BIT) != 0;
    return UsmHeader::User;
}
