// Arbitrary datagrams into the reader of an SNMPv3 message's user name, auth flag and
// the fields that tell it from another request, and into the check of its digest, which
// run on every datagram the agent receives before the library parses it. The library
// parses each input too: whenever the reader passes a datagram on (it drops what it
// cannot read) and the library reads a user name from it, the reader must have read the
// same name, or the guard in front of the agent would charge a request to another user
// than the one the library checks. The library has two users with keys (MD5 and SHA) at
// its own engine ID besides the nameless one it keeps for discovery: a digest it finds
// right the check must find proven, and one it finds wrong the check must not. (The
// library also takes security parameters that claim more octets than the datagram
// holds, reading past its end; the reader drops those.)
#include "snmp/snmp_internal.h"
#include "snmp/snmp_lib.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
char persistentDir[] = "/tmp/qmr-usmfuzz-XXXXXX";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("MIBS", "", 1);
    if (mkdtemp(persistentDir) == nullptr) abort();
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, persistentDir);
    snmp_disable_log();
    init_snmp("usm_header_fuzz");
    // The engine ID and users of the corpus's signed requests.
    static const char engine[] = "KVX123456789";
    if (set_exact_engineID(reinterpret_cast<const u_char *>(engine), sizeof engine - 1) != SNMPERR_SUCCESS)
        abort();
    for (const char *line : {"Admin MD5 fuzzpass1", "Shauser SHA fuzzpass1"}) {
        std::string copy = line;
        usm_parse_create_usmUser("createUser", copy.data());
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string user;
    bool authenticated = false;
    UsmStamp stamp;
    UsmHeader kind = usmMessageUser(data, size, user, authenticated, &stamp);
    if (kind == UsmHeader::User && (user.size() > 32 || stamp.digest.size() > size)) __builtin_trap();
    UsmProof proof = usmMessageProof(data, size);
    if (proof != UsmProof::Unchecked && (kind != UsmHeader::User || !authenticated)) __builtin_trap();

    // The library's whole parse of a copy (it blanks the digest in place), in a buffer
    // as large as the agent's receive buffer, which the library may read past the
    // datagram.
    std::vector<u_char> copy(data, data + size);
    copy.resize(size + 65536);
    netsnmp_session session;
    snmp_sess_init(&session);
    netsnmp_pdu *pdu = snmp_pdu_create(0);
    u_int wrongDigests = snmp_get_statistic(STAT_USMSTATSWRONGDIGESTS);
    int rc = snmp_parse(nullptr, &session, pdu, copy.data(), size);
    if (rc != 0) rc = session.s_snmp_errno;
    // The outcomes of a message whose user name was read: taken, or refused at the user.
    bool read = rc == SNMPERR_SUCCESS || rc == SNMPERR_USM_UNKNOWNSECURITYNAME ||
                rc == SNMPERR_USM_UNSUPPORTEDSECURITYLEVEL || rc == SNMPERR_USM_AUTHENTICATIONFAILURE ||
                rc == SNMPERR_USM_UNKNOWNENGINEID || rc == SNMPERR_USM_NOTINTIMEWINDOW ||
                rc == SNMPERR_USM_DECRYPTIONERROR;
    if (kind != UsmHeader::Unreadable && pdu->version == SNMP_VERSION_3 && read &&
        pdu->securityName != nullptr && (kind != UsmHeader::User || user != pdu->securityName))
        __builtin_trap();
    // The outcomes that only a right digest reaches: taken, or out of the time window.
    // (A decryption error can also come before the digest is checked.)
    bool digestRight = pdu->version == SNMP_VERSION_3 && pdu->securityLevel >= SNMP_SEC_LEVEL_AUTHNOPRIV &&
                       (rc == SNMPERR_SUCCESS || rc == SNMPERR_USM_NOTINTIMEWINDOW);
    bool digestWrong = snmp_get_statistic(STAT_USMSTATSWRONGDIGESTS) != wrongDigests;
    // The guard checks the digests of requests that name a user (a nameless one is no
    // login, whatever the library makes of it).
    if (kind == UsmHeader::User && !user.empty() &&
        ((digestRight && proof != UsmProof::Proven) || (digestWrong && proof != UsmProof::Wrong)))
        __builtin_trap();
    snmp_free_pdu(pdu);
    return 0;
}
