// Password guessing over SNMPv3. The keys of the agent's users come from the passwords
// of the login page ("admin_pwd", "any_pwd"), so a request with a wrong digest is a
// failed login, and it meets the same throttle (core/login_throttle.h). The agent's
// listening transports receive through a wrapper that reads each datagram's user before
// the library does, as the library reads it (usm_header.cpp): a datagram it cannot read
// is dropped; a request from an address that the throttle holds back, or one whose
// account is not due for a check, is dropped unanswered; after the library has taken a
// request that claimed to be authenticated, a rise of its wrong-digest counter
// (usmStatsWrongDigests) counts a failure of that address and account, and a request
// the library handed on to the agent as that user's is a login, unless it is a copy of
// one counted before (USM answers copies within the engine's time window, and anyone who
// saw a request can send it again from any address).
//
// A datagram's source address can be forged, so an address the account logged in from
// grants nothing here by itself (unlike on the login page): a request from it passes
// without a turn only when its digest proves the user's key, which the guard checks
// before the library sees the datagram. One whose digest does not is dropped unanswered
// and recorded nowhere: wrong guesses sent with the owner's address cost that address
// nothing and get no answer. Failures that datagrams record at such an address (wrong
// guesses for another user) do not hold it back (see LoginThrottle::holds). Everything
// here runs on the agent's thread.

#include "core/address.h"
#include "core/login_throttle.h"
#include "core/monilog.h"
#include "core/param.h"
#include "core/ticks.h"
#include "param_catalogue.h"
#include "snmp/snmp_internal.h"
#include "snmp/snmp_lib.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

extern "C" {
// The library's list of open sessions (net-snmp's snmp_api.c; not in its headers).
extern struct session_list *Sessions;
}

namespace {

using Receive = int (*)(netsnmp_transport *, void *, int, void **, int *);

struct Wrapped {
    netsnmp_transport *transport;
    Receive original;
};
std::vector<Wrapped> wrapped;

// The request the library is taking: whose it is and the counter before it.
struct Pending {
    bool active = false;
    std::string account, who, user;
    bool turn = false;
    u_int wrongDigests = 0;
    bool verified = false; // the library handed it on as the user's
    UsmStamp stamp;
} pending;

// The requests counted as logins, so that their copies are not.
UsmLogins counted;

// The throttle's key of the sender of a datagram: the transports' address data begins
// with the sender's socket address.
std::string senderKey(void *opaque, int length) {
    if (opaque == nullptr || length < static_cast<int>(sizeof(sa_family_t))) return "";
    const auto *sa = static_cast<const sockaddr *>(opaque);
    InetAddress a;
    if (sa->sa_family == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in)))
        a.setSockAddr(sa, sizeof(sockaddr_in));
    else if (sa->sa_family == AF_INET6 && length >= static_cast<int>(sizeof(sockaddr_in6)))
        a.setSockAddr(sa, sizeof(sockaddr_in6));
    else
        return "";
    return LoginThrottle::addressKey(a);
}

// The login account whose password keys the SNMPv3 user; "" for any other user. A user
// created for notifications alone is out of the library's reach while it takes requests
// (see stowTrapUsers), so a request naming it is one for an unknown user in every way.
std::string accountOf(const std::string &user) {
    if (user.empty() || isTrapOnlyUser(user)) return "";
    if (p_admin_name->getText() == user) return AccountAdmin;
    if (p_any_name->getText() == user) return AccountUser;
    return "";
}

// A user name from the wire as the log shows it: printable characters only.
std::string printable(const std::string &text) {
    std::string out = text;
    for (char &ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) ch = '?';
    return out;
}

int dropped() {
    errno = EAGAIN;
    return -1;
}

// A datagram the guard cannot read: the library would have refused it too, and the
// agent's counters still count it so.
int droppedUnread() {
    snmp_increment_statistic(STAT_SNMPINPKTS);
    snmp_increment_statistic(STAT_SNMPINASNPARSEERRS);
    return dropped();
}

int guardedReceive(netsnmp_transport *t, void *buffer, int size, void **opaque, int *olength) {
    settleAgentGuard();
    Receive original = nullptr;
    for (const Wrapped &w : wrapped)
        if (w.transport == t) original = w.original;
    if (original == nullptr) return dropped();
    int n = original(t, buffer, size, opaque, olength);
    if (n <= 0) return n;
    std::string who = senderKey(opaque ? *opaque : nullptr, olength ? *olength : 0);
    std::string user;
    bool authenticated = false;
    int64_t now = sysTicks();
    UsmStamp stamp;
    UsmHeader kind = usmMessageUser(static_cast<const uint8_t *>(buffer), static_cast<size_t>(n), user,
                                    authenticated, &stamp);
    if (kind == UsmHeader::Unreadable) return droppedUnread();
    if (kind == UsmHeader::NotSnmpv3 || !authenticated || user.empty())
        return loginThrottle().holds(who, now) ? dropped() : n;
    // A request that claims a user's key is a login attempt: checked only when the
    // throttle lets it through at once (the agent cannot wait), or from an address the
    // account logged in from when it proves the key.
    bool turn = false;
    std::string account = accountOf(user);
    UsmProof proof = UsmProof::Unchecked;
    if (loginThrottle().loggedInFrom(account, who))
        proof = usmMessageProof(static_cast<const uint8_t *>(buffer), static_cast<size_t>(n));
    if (proof == UsmProof::Wrong) return dropped();
    if (proof == UsmProof::Unchecked &&
        loginThrottle().begin(account, who, now, turn, LoginThrottle::Via::Datagram) < 0)
        return dropped();
    pending.active = true;
    pending.account = account;
    pending.who = who;
    pending.user = user;
    pending.turn = turn;
    pending.wrongDigests = snmp_get_statistic(STAT_USMSTATSWRONGDIGESTS);
    pending.verified = false;
    pending.stamp = std::move(stamp);
    return n;
}

// The agent's packet handler, through which the library hands on every request it has
// taken: one of the pending request's user at an authenticated level got past the
// digest check and the time window.
int guardedHandler(int op, netsnmp_session *session, int reqid, netsnmp_pdu *pdu, void *magic) {
    if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pending.active && pdu != nullptr &&
        pdu->version == SNMP_VERSION_3 && pdu->securityModel == SNMP_SEC_MODEL_USM &&
        pdu->securityLevel != SNMP_SEC_LEVEL_NOAUTH && pdu->securityName != nullptr &&
        pending.user == pdu->securityName)
        pending.verified = true;
    return handle_snmp_packet(op, session, reqid, pdu, magic);
}

} // namespace

void settleAgentGuard() {
    int64_t now = sysTicks();
    if (pending.active) {
        pending.active = false;
        bool failed = snmp_get_statistic(STAT_USMSTATSWRONGDIGESTS) != pending.wrongDigests;
        int count = 0;
        LoginThrottle::Log log = loginThrottle().end(pending.account, pending.who, now, pending.turn, failed,
                                                     &count, LoginThrottle::Via::Datagram);
        if (pending.verified && !failed &&
            counted.firstCopy(pending.stamp, static_cast<long>(snmpv3_local_snmpEngineBoots()),
                              static_cast<long>(snmpv3_local_snmpEngineTime())))
            loginThrottle().succeeded(pending.account, pending.who, now, LoginThrottle::Via::Datagram);
        if (log == LoginThrottle::LogSummary) {
            writeLoginSummary(pending.account, count);
        } else if (failed && log == LoginThrottle::LogLine && moniEnabled(MoniAcc)) {
            mprintf(MoniAcc, "snmp", 0, "Failed login: incorrect password for SNMPv3 user %s from %s.",
                    printable(pending.user).c_str(), pending.who.c_str());
        }
    }
    writeDueLoginSummaries(now);
}

void guardAgentTransports() {
    for (struct session_list *s = Sessions; s != nullptr; s = s->next) {
        // The agent's own sessions are those whose requests its packet handler takes;
        // the trap receivers' sessions are left as they are.
        netsnmp_transport *t = s->transport;
        if (s->session == nullptr || t == nullptr || (t->flags & NETSNMP_TRANSPORT_FLAG_STREAM) ||
            t->f_recv == nullptr)
            continue;
        if (s->session->callback != handle_snmp_packet && s->session->callback != guardedHandler) continue;
        s->session->callback = guardedHandler;
        if (t->f_recv == guardedReceive) continue;
        std::erase_if(wrapped, [t](const Wrapped &w) { return w.transport == t; });
        wrapped.push_back({t, t->f_recv});
        t->f_recv = guardedReceive;
    }
}
