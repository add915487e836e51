// The user name and auth flag read from an SNMPv3 message before the library takes it:
// messages as managers send them, in every encoding BER allows for the header's fields
// (wide INTEGERs, long-form lengths of many octets, a NUL inside the name), and
// everything that is no such message, cut at every length; with the user, the fields
// that tell a request from another. Where the library itself reads a user name from a
// message (its own SNMPv3 parser, run here on the same bytes), the reader must read the
// same name: that is the one the library looks up. And the proof of the user's key in a
// message: the keys of RFC 3414's example, and a verdict that is the library's own on
// the same bytes.
#include "snmp/snmp_internal.h"
#include "snmp/snmp_lib.h"
#include "tests/unit/refusals.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A BER length: the short form where it fits, else the long form; width > 0 forces the
// long form with that many octets (leading zeros).
Bytes berLength(size_t n, int width = 0) {
    if (width == 0 && n < 0x80) return {static_cast<uint8_t>(n)};
    Bytes digits;
    for (size_t v = n; v != 0; v >>= 8)
        digits.insert(digits.begin(), static_cast<uint8_t>(v));
    while (static_cast<int>(digits.size()) < width)
        digits.insert(digits.begin(), 0);
    Bytes out{static_cast<uint8_t>(0x80 | digits.size())};
    out.insert(out.end(), digits.begin(), digits.end());
    return out;
}

Bytes tlv(uint8_t tag, const Bytes &body, int width = 0) {
    Bytes out{tag};
    Bytes length = berLength(body.size(), width);
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// An INTEGER's content octets: the fewest, or width octets padded with the sign.
Bytes intBody(int64_t value, int width = 0) {
    Bytes out;
    int n = 1;
    while (n < 8 && (value < -(int64_t(1) << (8 * n - 1)) || value >= (int64_t(1) << (8 * n - 1))))
        n++;
    if (width > n) n = width;
    for (int i = n - 1; i >= 0; i--)
        out.push_back(i >= 8 ? (value < 0 ? 0xff : 0) : static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// An SNMPv3 GET with the user-based security model, each field of the header in the
// encoding the case asks for.
struct Message {
    int64_t version = 3;
    int64_t msgId = 0x12345678;
    int64_t maxSize = 65507;
    Bytes flags = {0x05}; // authenticated, reportable
    int64_t model = 3;
    std::string engine = "KVX123456";
    int64_t boots = 1;
    int64_t time = 0x800001;
    std::string user = "Admin";
    int intWidth = 0;      // content octets of every INTEGER of the header (0: the fewest)
    int lengthWidth = 0;   // octets of every long-form length of the header (0: short form)
    int globalLength = -1; // the length the global data's sequence claims (-1: its own)
    int messageCut = 0;    // octets the message's sequence claims less than it holds
    uint8_t usmTag = 0x04, userTag = 0x04;
    int usmExtra = 0;         // octets the security parameters claim more than they hold
    Bytes trailer = {};       // octets after the message
    Bytes digest = Bytes(12); // the authentication parameters
    Bytes salt = {};          // the privacy parameters; with them the scoped data is
                              // sent as an encrypted octet string (of 32 octets)
};

Bytes encode(const Message &m) {
    auto integer = [&](int64_t v) { return tlv(0x02, intBody(v, m.intWidth), m.lengthWidth); };
    int w = m.lengthWidth;
    Bytes fields = cat({integer(m.msgId), integer(m.maxSize), tlv(0x04, m.flags, w), integer(m.model)});
    Bytes global = tlv(0x30, fields, w);
    if (m.globalLength >= 0) global = cat({{0x30, static_cast<uint8_t>(m.globalLength)}, fields});
    Bytes usm = tlv(0x30,
                    cat({tlv(0x04, text(m.engine), w), integer(m.boots), integer(m.time),
                         tlv(m.userTag, text(m.user), w), tlv(0x04, m.digest, w), tlv(0x04, m.salt, w)}),
                    w);
    Bytes pdu = tlv(0xa0, cat({tlv(0x02, {1}), tlv(0x02, {0}), tlv(0x02, {0}), tlv(0x30, {})}));
    Bytes scoped = tlv(0x30, cat({tlv(0x04, text(m.engine)), tlv(0x04, {}), pdu}));
    if (!m.salt.empty()) scoped = tlv(0x04, Bytes(32, 0xa5));
    Bytes security = cat({{m.usmTag}, berLength(usm.size() + m.usmExtra, w), usm});
    Bytes body = cat({integer(m.version), global, security, scoped});
    Bytes out = cat({{0x30}, berLength(body.size() - m.messageCut, w), body, m.trailer});
    return out;
}

// The library, set up once for its SNMPv3 parser: no configuration files, no MIB files,
// no persistent state.
void setUpLibrary() {
    static bool done = false;
    if (done) return;
    done = true;
    setenv("MIBS", "", 1);
    static char dir[] = "/tmp/qmr-usmtest-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, dir);
    snmp_disable_log();
    init_snmp("usm_header_test");
}

// The library's whole parse of a datagram into the PDU (version, message header,
// security parameters, scoped data): its error, or 0.
int libraryParse(Bytes bytes, netsnmp_pdu *pdu) {
    netsnmp_session session;
    snmp_sess_init(&session);
    // The library may read past the datagram, as far as its receive buffer goes.
    size_t length = bytes.size();
    bytes.resize(length + 65536);
    int rc = snmp_parse(nullptr, &session, pdu, bytes.data(), length);
    return rc != 0 ? session.s_snmp_errno : 0;
}

// The user name the library looks up for a datagram, or nothing when it refuses the
// datagram before it has read a name.
std::optional<std::string> libraryUser(const Bytes &bytes) {
    setUpLibrary();
    netsnmp_pdu *pdu = snmp_pdu_create(0);
    int rc = libraryParse(bytes, pdu);
    std::optional<std::string> user;
    // The outcomes of a message whose user name was read: taken, or refused at the user.
    bool read = rc == SNMPERR_SUCCESS || rc == SNMPERR_USM_UNKNOWNSECURITYNAME ||
                rc == SNMPERR_USM_UNSUPPORTEDSECURITYLEVEL || rc == SNMPERR_USM_AUTHENTICATIONFAILURE ||
                rc == SNMPERR_USM_UNKNOWNENGINEID || rc == SNMPERR_USM_NOTINTIMEWINDOW ||
                rc == SNMPERR_USM_DECRYPTIONERROR;
    if (pdu->version == SNMP_VERSION_3 && read && pdu->securityName != nullptr)
        user = std::string(pdu->securityName); // the library's lookup takes it as a C string
    snmp_free_pdu(pdu);
    return user;
}

TEST(UsmHeader, EveryEncodingTheLibraryReadsGivesTheUserItLooksUp) {
    struct Case {
        const char *what;
        Message message;
        UsmHeader kind;
        std::string user;
    } cases[] = {
        {"plain", {}, UsmHeader::User, "Admin"},
        {"empty user", {.user = ""}, UsmHeader::User, ""},
        {"user of 32 octets", {.user = std::string(32, 'u')}, UsmHeader::User, std::string(32, 'u')},
        {"INTEGERs of 5 octets", {.intWidth = 5}, UsmHeader::User, "Admin"},
        {"INTEGERs of 6 octets", {.intWidth = 6}, UsmHeader::User, "Admin"},
        {"INTEGERs of 8 octets", {.intWidth = 8}, UsmHeader::User, "Admin"},
        {"version 3 in 32 bits of 64", {.version = 0x0100000003, .intWidth = 8}, UsmHeader::User, "Admin"},
        {"msgID padded with 0xff", {.msgId = -2, .intWidth = 8}, UsmHeader::User, "Admin"},
        {"lengths in the long form of 1 octet", {.lengthWidth = 1}, UsmHeader::User, "Admin"},
        {"lengths in the long form of 4 octets", {.lengthWidth = 4}, UsmHeader::User, "Admin"},
        {"lengths in the long form of 5 octets", {.lengthWidth = 5}, UsmHeader::User, "Admin"},
        {"lengths in the long form of 8 octets", {.lengthWidth = 8}, UsmHeader::User, "Admin"},
        {"wide INTEGERs and wide lengths", {.intWidth = 8, .lengthWidth = 8}, UsmHeader::User, "Admin"},
        {"a NUL in the name", {.user = std::string("Admin\0x", 7)}, UsmHeader::User, "Admin"},
        {"a name that is a NUL", {.user = std::string("\0Admin", 6)}, UsmHeader::User, ""},
        {"global data claiming no length", {.globalLength = 0}, UsmHeader::User, "Admin"},
        {"global data claiming 2 octets", {.globalLength = 2}, UsmHeader::User, "Admin"},
        {"message claiming less than it holds", {.messageCut = 40}, UsmHeader::User, "Admin"},
        {"octets after the message", {.trailer = {0xde, 0xad}}, UsmHeader::User, "Admin"},
        {"not authenticated", {.flags = {0x04}}, UsmHeader::User, "Admin"},
        {"authenticated and encrypted", {.flags = {0x07}}, UsmHeader::User, "Admin"},
        {"SNMPv1", {.version = 0}, UsmHeader::NotSnmpv3, ""},
        {"SNMPv2c", {.version = 1}, UsmHeader::NotSnmpv3, ""},
        {"INTEGERs of 9 octets", {.intWidth = 9}, UsmHeader::Unreadable, ""},
        {"lengths in the long form of 9 octets", {.lengthWidth = 9}, UsmHeader::Unreadable, ""},
        {"user of 33 octets", {.user = std::string(33, 'u')}, UsmHeader::Unreadable, ""},
        {"engine ID of 64 octets", {.engine = std::string(64, 'e')}, UsmHeader::User, "Admin"},
        {"engine ID of 1025 octets", {.engine = std::string(1025, 'e')}, UsmHeader::Unreadable, ""},
        {"flags of 2 octets", {.flags = {0x05, 0x00}}, UsmHeader::Unreadable, ""},
        {"SNMPv1 model", {.model = 1}, UsmHeader::Unreadable, ""},
        {"community-based model", {.model = 2}, UsmHeader::Unreadable, ""},
        {"transport security model", {.model = 4}, UsmHeader::Unreadable, ""},
        {"security parameters not an octet string", {.usmTag = 0x40}, UsmHeader::Unreadable, ""},
        // The library takes these and reads on past the datagram's end.
        {"security parameters claiming more than there is", {.usmExtra = 200}, UsmHeader::Unreadable, ""},
        {"user name not an octet string", {.userTag = 0x40}, UsmHeader::Unreadable, ""},
    };
    for (const Case &c : cases) {
        Bytes b = encode(c.message);
        std::string user = "unset";
        bool authenticated = false;
        UsmStamp stamp;
        EXPECT_EQ(usmMessageUser(b.data(), b.size(), user, authenticated, &stamp), c.kind) << c.what;
        if (c.kind == UsmHeader::User) {
            EXPECT_EQ(user, c.user) << c.what;
            EXPECT_EQ(authenticated, (c.message.flags[0] & 0x01) != 0) << c.what;
            // What tells the request from another: the fields as the message gives them.
            EXPECT_EQ(stamp.msgId, c.message.msgId) << c.what;
            EXPECT_EQ(stamp.boots, c.message.boots) << c.what;
            EXPECT_EQ(stamp.time, c.message.time) << c.what;
            EXPECT_EQ(Bytes(stamp.digest.begin(), stamp.digest.end()), c.message.digest) << c.what;
        }
        // Whatever name the library reads from a message that holds what it claims,
        // the reader reads too.
        std::optional<std::string> library = libraryUser(b);
        if (library && c.message.usmExtra == 0) {
            EXPECT_EQ(usmMessageUser(b.data(), b.size(), user, authenticated), UsmHeader::User) << c.what;
            EXPECT_EQ(user, *library) << c.what;
        }
    }
}

TEST(UsmHeader, CutOrBrokenMessagesAreNoMessages) {
    Bytes whole = encode({});
    std::string user;
    bool authenticated = false;
    // Cut anywhere inside the security parameters (the scoped data is not read).
    size_t userEnd = 0;
    for (size_t i = 0; i + 5 <= whole.size(); i++)
        if (std::string(whole.begin() + i, whole.begin() + i + 5) == "Admin") userEnd = i + 5;
    ASSERT_GT(userEnd, 0u);
    for (size_t n = 0; n < userEnd; n++) {
        EXPECT_EQ(usmMessageUser(whole.data(), n, user, authenticated), UsmHeader::Unreadable) << n;
        EXPECT_FALSE(libraryUser(Bytes(whole.begin(), whole.begin() + n))) << n;
    }
    // Lengths that claim more than there is, an indefinite length, or a length of more
    // octets than the library takes.
    Bytes longer = whole;
    longer[1] = static_cast<uint8_t>(longer[1] + 1);
    EXPECT_EQ(usmMessageUser(longer.data(), longer.size(), user, authenticated), UsmHeader::Unreadable);
    Bytes indefinite = whole;
    indefinite[1] = 0x80;
    EXPECT_EQ(usmMessageUser(indefinite.data(), indefinite.size(), user, authenticated),
              UsmHeader::Unreadable);
    Bytes huge = {0x30, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x02, 0x01, 0x03};
    EXPECT_EQ(usmMessageUser(huge.data(), huge.size(), user, authenticated), UsmHeader::Unreadable);
    Bytes community = tlv(0x30, cat({tlv(0x02, {0x01}), tlv(0x04, text("velmor")), tlv(0xa0, {})}));
    EXPECT_EQ(usmMessageUser(community.data(), community.size(), user, authenticated), UsmHeader::NotSnmpv3);
    EXPECT_EQ(usmMessageUser(nullptr, 10, user, authenticated), UsmHeader::Unreadable);
    EXPECT_EQ(usmMessageUser(whole.data(), 0, user, authenticated), UsmHeader::Unreadable);
}

// The engine ID of RFC 3414's example (A.3) and the keys it localises from the password
// "maplesyrup" for it: HMAC-MD5-96 (A.3.1) and HMAC-SHA-96 (A.3.2).
const std::string ExampleEngine("\0\0\0\0\0\0\0\0\0\0\0\x02", 12);
const Bytes ExampleMd5Key = {0x52, 0x6f, 0x5e, 0xed, 0x9f, 0xcc, 0xe2, 0x6f,
                             0x89, 0x64, 0xc2, 0x93, 0x07, 0x87, 0xd8, 0x2b};
const Bytes ExampleShaKey = {0x66, 0x95, 0xfe, 0xbc, 0x92, 0x88, 0xe3, 0x62, 0x82, 0x23,
                             0x5f, 0xc7, 0x15, 0x1f, 0x12, 0x84, 0x97, 0xb3, 0x8f, 0x3f};

// The library as the agent's: the example's engine ID is its own, and it has users as
// the configuration file creates them, from the example's password.
void setUpExampleUsers() {
    setUpLibrary();
    static bool done = false;
    if (done) return;
    done = true;
    ASSERT_EQ(
        set_exact_engineID(reinterpret_cast<const u_char *>(ExampleEngine.data()), ExampleEngine.size()),
        SNMPERR_SUCCESS);
    for (const char *line : {"md5user MD5 maplesyrup", "shauser SHA maplesyrup",
                             "privuser SHA maplesyrup AES maplesyrup", "plainuser"}) {
        std::string copy = line;
        usm_parse_create_usmUser("createUser", copy.data());
    }
}

// A datagram and where the first octet of its authentication parameters stands in it
// (none when they are empty).
struct Signed {
    Bytes bytes;
    size_t digestAt = std::string::npos;
};

// A message signed as a manager signs it (RFC 3414 6.3.1, 7.3.1): the HMAC of the whole
// datagram with the authentication parameters as zeros, its first 12 octets (or as many
// as asked, in a field of that size) put in their place.
Signed sign(Message m, const Bytes &key, const EVP_MD *hash, size_t octets = 12) {
    m.digest = Bytes(octets);
    Bytes zeroed = encode(m);
    u_char mac[EVP_MAX_MD_SIZE] = {};
    unsigned macLength = 0;
    HMAC(hash, key.data(), static_cast<int>(key.size()), zeroed.data(), zeroed.size(), mac, &macLength);
    m.digest.assign(mac, mac + octets);
    Signed out{encode(m)};
    if (octets > 0) {
        m.digest[0] ^= 0xff;
        Bytes other = encode(m);
        out.digestAt = static_cast<size_t>(
            std::mismatch(other.begin(), other.end(), out.bytes.begin()).first - other.begin());
    }
    return out;
}

// Whether the library's wrong-digest counter (usmStatsWrongDigests) rises as it takes
// the datagram.
bool libraryFindsTheDigestWrong(const Bytes &bytes) {
    setUpExampleUsers();
    netsnmp_pdu *pdu = snmp_pdu_create(0);
    u_int wrong = snmp_get_statistic(STAT_USMSTATSWRONGDIGESTS);
    libraryParse(bytes, pdu);
    snmp_free_pdu(pdu);
    return snmp_get_statistic(STAT_USMSTATSWRONGDIGESTS) != wrong;
}

// The library's own verdict on the datagram: a wrong digest; a right one, when the same
// datagram with one octet of its digest changed has a wrong one; or no digest checked.
UsmProof libraryVerdict(const Signed &s) {
    if (libraryFindsTheDigestWrong(s.bytes)) return UsmProof::Wrong;
    if (s.digestAt == std::string::npos) return UsmProof::Unchecked;
    Bytes changed = s.bytes;
    changed[s.digestAt] ^= 0x01;
    return libraryFindsTheDigestWrong(changed) ? UsmProof::Proven : UsmProof::Unchecked;
}

TEST(UsmProof, TheKeysCheckedAreThoseRfc3414LocalisesForTheEngine) {
    setUpExampleUsers();
    const u_char *engine = reinterpret_cast<const u_char *>(ExampleEngine.data());
    for (const auto &[name, key] :
         {std::pair{"md5user", ExampleMd5Key}, std::pair{"shauser", ExampleShaKey}}) {
        const usmUser *u = usm_get_user(engine, ExampleEngine.size(), name);
        ASSERT_NE(u, nullptr) << name;
        EXPECT_EQ(Bytes(u->authKey, u->authKey + u->authKeyLen), key) << name;
    }
}

TEST(UsmProof, TheVerdictIsTheLibrarysOnTheSameBytes) {
    setUpExampleUsers();
    const EVP_MD *md5 = EVP_md5(), *sha = EVP_sha1();
    // A request of the user at the engine's own boots and time, changed as a case asks.
    auto request = [](const char *user, auto change) {
        Message m;
        m.engine = ExampleEngine;
        m.boots = static_cast<int64_t>(snmpv3_local_snmpEngineBoots());
        m.time = static_cast<int64_t>(snmpv3_local_snmpEngineTime());
        m.user = user;
        change(m);
        return m;
    };
    auto plain = [](Message &) {};
    auto privacy = [](Message &m) {
        m.flags = {0x07};
        m.salt = Bytes(8, 0x01);
    };
    Message md5user = request("md5user", plain);
    Signed changed = sign(md5user, ExampleMd5Key, md5);
    changed.bytes.back() ^= 0x01; // the requested object's name
    Signed appended = sign(md5user, ExampleMd5Key, md5);
    appended.bytes.push_back(0x00);
    struct Case {
        const char *what;
        Signed message;
        UsmProof verdict;
    } cases[] = {
        {"MD5, the right key", sign(md5user, ExampleMd5Key, md5), UsmProof::Proven},
        {"SHA, the right key", sign(request("shauser", plain), ExampleShaKey, sha), UsmProof::Proven},
        {"SHA and privacy, the right key", sign(request("privuser", privacy), ExampleShaKey, sha),
         UsmProof::Proven},
        {"a user with privacy, without it", sign(request("privuser", plain), ExampleShaKey, sha),
         UsmProof::Proven},
        {"outside the time window",
         sign(request("md5user", [](Message &m) { m.time += 1000; }), ExampleMd5Key, md5), UsmProof::Proven},
        {"wide INTEGERs and lengths",
         sign(request("md5user",
                      [](Message &m) {
                          m.intWidth = 8;
                          m.lengthWidth = 5;
                      }),
              ExampleMd5Key, md5),
         UsmProof::Proven},
        {"a NUL in the name",
         sign(request("", [](Message &m) { m.user = std::string("md5user\0x", 9); }), ExampleMd5Key, md5),
         UsmProof::Proven},
        {"octets after the message, signed with them",
         sign(request("md5user",
                      [](Message &m) {
                          m.trailer = {0xde, 0xad};
                      }),
              ExampleMd5Key, md5),
         UsmProof::Proven},
        {"message claiming less than it holds",
         sign(request("md5user", [](Message &m) { m.messageCut = 40; }), ExampleMd5Key, md5),
         UsmProof::Proven},
        {"another key", sign(md5user, Bytes(16, 0x5a), md5), UsmProof::Wrong},
        {"the other user's key and hash", sign(md5user, ExampleShaKey, sha), UsmProof::Wrong},
        {"privacy, another key", sign(request("privuser", privacy), ExampleMd5Key, sha), UsmProof::Wrong},
        {"changed after signing", changed, UsmProof::Wrong},
        {"an octet appended after signing", appended, UsmProof::Wrong},
        {"a digest of 11 octets", sign(md5user, ExampleMd5Key, md5, 11), UsmProof::Wrong},
        {"a digest of 13 octets", sign(md5user, ExampleMd5Key, md5, 13), UsmProof::Wrong},
        {"a digest of 1 octet", sign(md5user, ExampleMd5Key, md5, 1), UsmProof::Wrong},
        {"no digest", sign(md5user, ExampleMd5Key, md5, 0), UsmProof::Wrong},
        {"a user the library does not have", sign(request("nobody", plain), ExampleMd5Key, md5),
         UsmProof::Unchecked},
        {"another engine",
         sign(request("md5user", [](Message &m) { m.engine = "KVX123456"; }), ExampleMd5Key, md5),
         UsmProof::Unchecked},
        {"a user without a key", sign(request("plainuser", plain), ExampleMd5Key, md5), UsmProof::Unchecked},
        {"privacy for a user without it", sign(request("md5user", privacy), ExampleMd5Key, md5),
         UsmProof::Unchecked},
        {"not authenticated",
         {encode(request("md5user", [](Message &m) { m.flags = {0x04}; }))},
         UsmProof::Unchecked},
        {"SNMPv2c", {encode(request("md5user", [](Message &m) { m.version = 1; }))}, UsmProof::Unchecked},
    };
    for (const Case &c : cases) {
        const Bytes &b = c.message.bytes;
        EXPECT_EQ(usmMessageProof(b.data(), b.size()), c.verdict) << c.what;
        EXPECT_EQ(libraryVerdict(c.message), c.verdict) << c.what;
    }
    // Cut anywhere, the right request proves nothing.
    Bytes whole = sign(md5user, ExampleMd5Key, md5).bytes;
    for (size_t n = 0; n < whole.size(); n++)
        EXPECT_NE(usmMessageProof(whole.data(), n), UsmProof::Proven) << n;
}

[[noreturn]] void proofsAfterARefusedFetch() {
    if (!openssl_allocations::install()) std::_Exit(2);
    setUpExampleUsers();
    Message m;
    m.engine = ExampleEngine;
    m.user = "md5user";
    const Bytes unsignedRequest = encode(m);
    UsmProof refusedProof;
    {
        RefusedOpenSslAllocations refused;
        refusedProof = usmMessageProof(unsignedRequest.data(), unsignedRequest.size());
        if (refused.count() == 0) std::_Exit(3); // the refusal met nothing
    }
    const Bytes signedRequest = sign(m, ExampleMd5Key, EVP_md5()).bytes;
    if (usmMessageProof(signedRequest.data(), signedRequest.size()) != UsmProof::Proven) std::_Exit(1);
    std::_Exit(refusedProof == UsmProof::Unchecked ? 0 : 4);
}

// The HMAC of the proof, its first fetch refused (out of memory): that request proves
// nothing either way and is left to the library's own check; the next one, signed with
// the key RFC 3414 localises for the engine, is proven. In a fresh process, whose first
// proof is the one refused.
TEST(UsmProofDeathTest, AProofWhoseHmacCouldNotBeFetchedIsMadeAtTheNext) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(proofsAfterARefusedFetch(), ::testing::ExitedWithCode(0), "");
}

} // namespace
