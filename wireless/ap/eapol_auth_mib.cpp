// The 802.1X MIB text of one port for the station listings. States print one above their
// internal numbers, as the IEEE 802.1X MIB counts them. Each block is written whole or
// not at all: the text ends at the first block that does not fit.
#include "wireless/ap/eapol_auth_sm.h"

#include "wireless/eap/eap_server_i.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Appends one block; false (nothing appended) when it does not fit.
bool block(char *buf, size_t size, size_t *len, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// Writes at buf+*len. When vsnprintf cuts the text, the terminator goes back at the old end, which
// erases the partial block. For example, with size 100, *len 90 and a 20-character block, n=20 is
// at least 10, so buf[90] becomes '\0' and *len stays 90.
bool block(char *buf, size_t size, size_t *len, const char *fmt, ...) {
    if (*len >= size) return false;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf + *len, size - *len, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= size - *len) {
        buf[*len] = '\0';
        return false;
    }
    *len += static_cast<size_t>(n);
    return true;
}

const char *tf(bool b) {
    return b ? "TRUE" : "FALSE";
}

const char *type_name(int type) {
    // Negative types print "none"; all others are named by eap_server_method_name.
    return type < 0 ? "none" : eap_server_method_name(0, static_cast<unsigned>(type));
}

} // namespace

// Returns the bytes written, or 0 for a null port, a null buffer or a zero size. Otherwise buf is
// always terminated, even when the text stops early.
int eapol_auth_port_mib_text(const eapol_auth_port *p, const eapol_mib_info *info, char *buf, size_t size) {
    if (p == nullptr || buf == nullptr || size == 0) return 0;
    buf[0] = '\0';
    size_t len = 0;
    const eapol_auth_counters &c = p->c;
    // Each early return keeps the blocks already written. Later blocks are not tried, so the text
    // never skips a block.
    if (!block(buf, size, &len,
               "dot1xPaePortNumber=%d\ndot1xPaePortProtocolVersion=%d\ndot1xPaePortCapabilities=1\n"
               "dot1xPaePortInitialize=%d\ndot1xPaePortReauthenticate=FALSE\n",
               info->aid, 2, p->initialize ? 1 : 0))
        return static_cast<int>(len);
    if (!block(buf, size, &len,
               "dot1xAuthPaeState=%d\ndot1xAuthBackendAuthState=%d\ndot1xAuthAdminControlledDirections=%d\n"
               "dot1xAuthOperControlledDirections=%d\ndot1xAuthAuthControlledPortStatus=%d\n"
               "dot1xAuthAuthControlledPortControl=%d\ndot1xAuthQuietPeriod=%u\ndot1xAuthServerTimeout=%u\n"
               "dot1xAuthReAuthPeriod=%u\ndot1xAuthReAuthEnabled=%s\ndot1xAuthKeyTxEnabled=%s\n",
               p->auth_pae_state + 1, p->be_auth_state + 1, p->adminControlledDirections,
               p->operControlledDirections, p->authPortStatus, p->portControl, p->quietPeriod,
               p->serverTimeout, p->reAuthPeriod, tf(p->reAuthEnabled), tf(p->keyTxEnabled)))
        return static_cast<int>(len);
    const uint8_t *a = p->addr;
    if (!block(
            buf, size, &len,
            "dot1xAuthEapolFramesRx=%u\ndot1xAuthEapolFramesTx=%u\ndot1xAuthEapolStartFramesRx=%u\n"
            "dot1xAuthEapolLogoffFramesRx=%u\ndot1xAuthEapolRespIdFramesRx=%u\ndot1xAuthEapolRespFramesRx=%"
            "u\n"
            "dot1xAuthEapolReqIdFramesTx=%u\ndot1xAuthEapolReqFramesTx=%u\ndot1xAuthInvalidEapolFramesRx=%u\n"
            "dot1xAuthEapLengthErrorFramesRx=%u\ndot1xAuthLastEapolFrameVersion=%u\n"
            "dot1xAuthLastEapolFrameSource=%02x:%02x:%02x:%02x:%02x:%02x\n",
            c.dot1xAuthEapolFramesRx, c.dot1xAuthEapolFramesTx, c.dot1xAuthEapolStartFramesRx,
            c.dot1xAuthEapolLogoffFramesRx, c.dot1xAuthEapolRespIdFramesRx, c.dot1xAuthEapolRespFramesRx,
            c.dot1xAuthEapolReqIdFramesTx, c.dot1xAuthEapolReqFramesTx, c.dot1xAuthInvalidEapolFramesRx,
            c.dot1xAuthEapLengthErrorFramesRx, c.dot1xAuthLastEapolFrameVersion, a[0], a[1], a[2], a[3], a[4],
            a[5]))
        return static_cast<int>(len);
    if (!block(buf, size, &len,
               "dot1xAuthEntersConnecting=%u\ndot1xAuthEapLogoffsWhileConnecting=%u\n"
               "dot1xAuthEntersAuthenticating=%u\ndot1xAuthAuthSuccessesWhileAuthenticating=%u\n"
               "dot1xAuthAuthTimeoutsWhileAuthenticating=%u\ndot1xAuthAuthFailWhileAuthenticating=%u\n"
               "dot1xAuthAuthEapStartsWhileAuthenticating=%u\ndot1xAuthAuthEapLogoffWhileAuthenticating=%u\n"
               "dot1xAuthAuthReauthsWhileAuthenticated=%u\ndot1xAuthAuthEapStartsWhileAuthenticated=%u\n"
               "dot1xAuthAuthEapLogoffWhileAuthenticated=%u\ndot1xAuthBackendResponses=%u\n"
               "dot1xAuthBackendAccessChallenges=%u\ndot1xAuthBackendOtherRequestsToSupplicant=%u\n"
               "dot1xAuthBackendAuthSuccesses=%u\ndot1xAuthBackendAuthFails=%u\n",
               c.authEntersConnecting, c.authEapLogoffsWhileConnecting, c.authEntersAuthenticating,
               c.authAuthSuccessesWhileAuthenticating, c.authAuthTimeoutsWhileAuthenticating,
               c.authAuthFailWhileAuthenticating, c.authAuthEapStartsWhileAuthenticating,
               c.authAuthEapLogoffWhileAuthenticating, c.authAuthReauthsWhileAuthenticated,
               c.authAuthEapStartsWhileAuthenticated, c.authAuthEapLogoffWhileAuthenticated,
               c.backendResponses, c.backendAccessChallenges, c.backendOtherRequestsToSupplicant,
               c.backendAuthSuccesses, c.backendAuthFails))
        return static_cast<int>(len);
    // The identity as text: bytes that would break the line format are left out.
    size_t id_len = 0;
    // The EAP server's identity is preferred. The port's own identity is used when there is no EAP
    // session or the session returns none.
    const uint8_t *id = p->eap != nullptr ? eap_server_get_identity(p->eap, &id_len) : nullptr;
    if (id == nullptr) {
        id = p->identity;
        id_len = p->identity_len;
    }
    std::string name;
    // Only printable ASCII (0x20-0x7e) from the first 256 bytes is kept, so "user\nname" prints as
    // "username".
    for (size_t i = 0; id != nullptr && i < id_len && i < 256; i++)
        if (id[i] >= 0x20 && id[i] < 0x7f) name += static_cast<char>(id[i]);
    if (!block(buf, size, &len,
               "dot1xAuthSessionId=%016llX\ndot1xAuthSessionAuthenticMethod=%d\ndot1xAuthSessionTime=%u\n"
               "dot1xAuthSessionTerminateCause=999\ndot1xAuthSessionUserName=%s\n",
               info->acct_session_id, info->key_mgmt_8021x ? 1 : 2, info->session_time, name.c_str()))
        return static_cast<int>(len);
    // The multi-session line is written only when its ID is nonzero.
    if (info->acct_multi_session_id != 0 &&
        !block(buf, size, &len, "authMultiSessionId=%016llX\n", info->acct_multi_session_id))
        return static_cast<int>(len);
    // The result of the last block is not checked. If it does not fit, it is left out and the
    // length so far is returned.
    block(buf, size, &len, "last_eap_type_as=%d (%s)\nlast_eap_type_sta=%d (%s)\n", p->eap_type_authsrv,
          type_name(p->eap_type_authsrv), p->eap_type_supp, type_name(p->eap_type_supp));
    return static_cast<int>(len);
}
