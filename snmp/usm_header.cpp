// The user name of an SNMPv3 message, read before the library takes it, and the proof
// of its user's key (see snmp_internal.h). The guard in front of the agent must see the
// name the library will look up, so the header is read here as the library reads it:
// with the library's own BER readers (which take INTEGERs of up to eight content octets,
// padded or not, and long-form lengths of up to eight octets), field by field in the
// library's order, with its type checks and buffers at least as large as its own, so
// that nothing the library takes is refused here. Only the outer header is read: the
// version, the global data (for the flags and the security model) and the user-based
// security parameters up to the authentication parameters. Every reader is bounded by
// what is left of the datagram.

#include "snmp/snmp_internal.h"
#include "snmp/snmp_lib.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

constexpr u_char Sequence = ASN_SEQUENCE | ASN_CONSTRUCTOR;
constexpr size_t MaxUserName = 32; // RFC 3414: msgUserName is 0..32 octets

// What the outer header holds, as far as it could be read.
struct Header {
    std::string user;
    u_char flags = 0;
    u_char engine[USM_MAX_ID_LENGTH];
    size_t engineLength = 0;
    long msgId = 0, boots = 0, engineTime = 0;
    // The authentication parameters' octets within the message; null when they could
    // not be read.
    const u_char *digest = nullptr;
    size_t digestLength = 0;
};

UsmHeader readHeader(const uint8_t *packet, size_t length, Header &h) {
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
    long maxSize = 0, model = 0;
    p = asn_parse_int(p, &left, &type, &h.msgId, sizeof h.msgId);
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
    h.engineLength = sizeof h.engine;
    p = asn_parse_string(p, &fields, &type, h.engine, &h.engineLength);
    if (p == nullptr || type != ASN_OCTET_STR) return UsmHeader::Unreadable;
    p = asn_parse_int(p, &fields, &type, &h.boots, sizeof h.boots);
    if (p == nullptr || type != ASN_INTEGER) return UsmHeader::Unreadable;
    p = asn_parse_int(p, &fields, &type, &h.engineTime, sizeof h.engineTime);
    if (p == nullptr || type != ASN_INTEGER) return UsmHeader::Unreadable;
    u_char name[SNMP_MAX_SEC_NAME_SIZE];
    size_t nameLength = sizeof name;
    p = asn_parse_string(p, &fields, &type, name, &nameLength);
    if (p == nullptr || nameLength > MaxUserName || type != ASN_OCTET_STR) return UsmHeader::Unreadable;
    // The library looks the user up by the name as a C string: it ends at a NUL.
    h.user.assign(reinterpret_cast<const char *>(name),
                  strnlen(reinterpret_cast<const char *>(name), nameLength));
    h.flags = flags[0];
    // The authentication parameters: an octet string, which the library blanks where it
    // stands in the message before it computes the digest over the whole message.
    u_char digest[USM_MAX_AUTHSIZE];
    size_t digestLength = sizeof digest;
    p = asn_parse_string(p, &fields, &type, digest, &digestLength);
    if (p != nullptr && type == ASN_OCTET_STR) {
        h.digest = p - digestLength;
        h.digestLength = digestLength;
    }
    return UsmHeader::User;
}

struct MacContextFree {
    void operator()(EVP_MAC_CTX *c) const { EVP_MAC_CTX_free(c); }
};

// The HMAC implementation of the default library context, fetched at the first use and
// kept. A fetch that failed (out of memory, or no provider yet) is made again at the next
// use instead of leaving every later message unchecked. Null when it cannot be had now.
std::mutex hmacMutex;
std::atomic<EVP_MAC *> hmacKept{nullptr};

EVP_MAC *hmacImplementation() {
    EVP_MAC *hmac = hmacKept.load(std::memory_order_acquire);
    if (hmac != nullptr) return hmac;
    std::lock_guard<std::mutex> lock(hmacMutex);
    hmac = hmacKept.load(std::memory_order_relaxed);
    if (hmac != nullptr) return hmac;
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (hmac != nullptr) hmacKept.store(hmac, std::memory_order_release);
    return hmac;
}

enum class Digest { Matches, Differs, NotComputed };

// The HMAC of the message with its authentication parameters as zeros, truncated to the
// length of those parameters (RFC 3414 6.3.1 and 7.3.1), compared with them.
Digest compareDigest(const char *hash, const u_char *key, size_t keyLength, const uint8_t *packet,
                     size_t length, const u_char *digest, size_t digestLength) {
    EVP_MAC *hmac = hmacImplementation();
    if (hmac == nullptr) return Digest::NotComputed;
    std::unique_ptr<EVP_MAC_CTX, MacContextFree> ctx(EVP_MAC_CTX_new(hmac));
    if (!ctx) return Digest::NotComputed;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(hash), 0),
        OSSL_PARAM_construct_end()};
    static const u_char zeros[USM_MAX_AUTHSIZE] = {};
    size_t before = static_cast<size_t>(digest - packet);
    u_char mac[EVP_MAX_MD_SIZE];
    size_t macLength = 0;
    if (EVP_MAC_init(ctx.get(), key, keyLength, params) != 1 ||
        EVP_MAC_update(ctx.get(), packet, before) != 1 ||
        EVP_MAC_update(ctx.get(), zeros, digestLength) != 1 ||
        EVP_MAC_update(ctx.get(), digest + digestLength, length - before - digestLength) != 1 ||
        EVP_MAC_final(ctx.get(), mac, &macLength, sizeof mac) != 1)
        return Digest::NotComputed;
    return macLength >= digestLength && CRYPTO_memcmp(mac, digest, digestLength) == 0 ? Digest::Matches
                                                                                      : Digest::Differs;
}

} // namespace

UsmHeader usmMessageUser(const uint8_t *packet, size_t length, std::string &user, bool &authenticated,
                         UsmStamp *stamp) {
    Header h;
    UsmHeader kind = readHeader(packet, length, h);
    if (kind == UsmHeader::User) {
        user = h.user;
        authenticated = (h.flags & SNMP_MSG_FLAG_AUTH_BIT) != 0;
        if (stamp != nullptr) {
            stamp->boots = h.boots;
            stamp->time = h.engineTime;
            stamp->msgId = h.msgId;
            stamp->digest.clear();
            if (h.digest != nullptr)
                stamp->digest.assign(reinterpret_cast<const char *>(h.digest), h.digestLength);
        }
    }
    return kind;
}

UsmProof usmMessageProof(const uint8_t *packet, size_t length) {
    Header h;
    if (readHeader(packet, length, h) != UsmHeader::User || !(h.flags & SNMP_MSG_FLAG_AUTH_BIT) ||
        h.user.empty())
        return UsmProof::Unchecked;
    // The user as the library finds it: by the engine ID and the name the message gives.
    // The library checks no digest of a user it does not have, of one that is not active,
    // or at a level the user has no protocol for.
    const usmUser *u = usm_get_user(h.engine, h.engineLength, h.user.c_str());
    if (u == nullptr || u->userStatus != RS_ACTIVE || u->authKey == nullptr) return UsmProof::Unchecked;
    if ((h.flags & SNMP_MSG_FLAG_PRIV_BIT) &&
        (u->privProtocol == nullptr || snmp_oid_compare(u->privProtocol, u->privProtocolLen,
                                                        usmNoPrivProtocol, USM_PRIV_PROTO_NOPRIV_LEN) == 0))
        return UsmProof::Unchecked;
    // The protocols users are created with here: HMAC-MD5-96 and HMAC-SHA-96 (RFC 3414
    // 6 and 7), whose digest is the first 12 octets of the HMAC.
    const char *hash = nullptr;
    if (snmp_oid_compare(u->authProtocol, u->authProtocolLen, usmHMACMD5AuthProtocol,
                         USM_AUTH_PROTO_MD5_LEN) == 0)
        hash = "MD5";
    else if (snmp_oid_compare(u->authProtocol, u->authProtocolLen, usmHMACSHA1AuthProtocol,
                              USM_AUTH_PROTO_SHA_LEN) == 0)
        hash = "SHA1";
    else
        return UsmProof::Unchecked;
    if (h.digest == nullptr || h.digestLength != USM_MD5_AND_SHA_AUTH_LEN) return UsmProof::Wrong;
    // A digest that could not be computed here proves nothing either way: the library
    // checks it as it checks any unchecked request.
    switch (compareDigest(hash, u->authKey, u->authKeyLen, packet, length, h.digest, h.digestLength)) {
    case Digest::Matches:
        return UsmProof::Proven;
    case Digest::Differs:
        return UsmProof::Wrong;
    case Digest::NotComputed:
        break;
    }
    return UsmProof::Unchecked;
}
