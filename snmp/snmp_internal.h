// Shared between the files of the SNMP agent; not for use elsewhere. Free of the
// library's headers, so that tests can include it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The running firmware's version number (0 when unknown).
int firmwareVersionNumber();

// Words of the configuration file. A usable text has no control character; a plain
// word has no blank, quote, backslash or '#' either and stands unquoted.
bool confTextUsable(const std::string &text);
bool confWordPlain(const std::string &text);
// The text between the quotes, its quotes and backslashes escaped with a backslash.
std::string confQuoted(const std::string &text, char quote);
// A plain word as it is, any other text double-quoted.
std::string confWord(const std::string &text);

// The SNMPv3 users the configuration file creates; the agent takes their keys from the
// file alone, never from its persistent state. Among them the users created only for
// notifications (trapUsers): to requests they are unknown users (see stowTrapUsers).
void setConfiguredUsers(const std::vector<std::string> &users, const std::vector<std::string> &trapUsers);
std::vector<std::string> configuredUsers();
bool isTrapOnlyUser(const std::string &user);

// The users created only for notifications stay out of the library's user list while
// the agent takes requests, so that a request naming one meets an unknown user in every
// way: its password cannot be tried, and the USM tables neither list it nor clone it.
// They are lent back to the list only while notifications are sent. On the agent's
// thread only.
// After the configuration is read: the trap users are taken out of the list.
void stowTrapUsers();
// Around the sending of notifications: back into the list, and out again.
void lendTrapUsers();
void takeBackTrapUsers();
// Frees the users taken out (before the configuration is read again, at the end).
void forgetTrapUsers();

// Rewrites the library's persistent file without the "usmUser" lines of the named
// users, keeping every other line (engine boots, engine ID, other users). Lines longer
// than the library writes are kept as they are. False when the file could not be
// rewritten (a missing file is no error).
bool dropPersistentUsers(const std::string &path, const std::vector<std::string> &names);
// The user name of one persistent "usmUser" line (quoted or hexadecimal, as the library
// writes it); false when the line is no such line or cannot be read.
bool persistentUserName(const std::string &line, std::string &name);

// What a datagram to the agent is, read as the library will read it: a message of
// SNMPv1 or SNMPv2c (or of a version the library refuses), an SNMPv3 message with the
// user-based security model whose user name and auth flag were read, or bytes that are
// neither (the library would refuse them too, or take them through a security model the
// agent does not serve).
enum class UsmHeader { NotSnmpv3, User, Unreadable };
// What tells one SNMPv3 request from another that is not its copy: the engine boots and
// time it claims, its message ID and its authentication parameters (the digest, empty
// when they could not be read).
struct UsmStamp {
    long boots = 0, time = 0, msgId = 0;
    std::string digest;
};
// The user name is the name the library looks up: up to a NUL, if the name has one. For
// a message with a user, the stamp is filled when one is asked for.
UsmHeader usmMessageUser(const uint8_t *packet, size_t length, std::string &user, bool &authenticated,
                         UsmStamp *stamp = nullptr);

// The authenticated requests counted as logins, for as long as the library would still
// take a copy of one (while its time lies within the engine's time window, RFC 3414
// 3.2 step 7): USM keeps no other record of them, so a copy sent again, from anywhere,
// is answered, and it must not count as a new login. Bounded: when it is full the
// request of the earliest time is forgotten, and every request not later than a
// forgotten one counts as a copy until the library takes no such request any more.
class UsmLogins {
public:
    static constexpr size_t Capacity = 256;
    static constexpr long TimeWindow = 150; // seconds either side of the engine's time

    // Given the engine's own boots and time (seconds): whether the request that the
    // library took is a login not counted before, which is remembered from then on.
    bool firstCopy(const UsmStamp &request, long engineBoots, long engineTime);

private:
    std::vector<UsmStamp> counted_;
    long boots_ = -1;        // the engine boots the records belong to
    bool forgot_ = false;    // a request was forgotten while still in the window
    long forgottenUpTo_ = 0; // then the latest time of those forgotten
};

// Whether an authenticated SNMPv3 request proves its user's key, checked before the
// library takes it with the key the library holds for that user, as the library checks it
// (RFC 3414 6.3.2 and 7.3.2: the HMAC of the whole message with its authentication
// parameters as zeros). Unchecked when the library checks no digest of it (a message
// that is no authenticated request the reader could read, a user the library does not
// have at that engine, a level the user has no protocol for), when the user's protocol
// is none of HMAC-MD5-96 and HMAC-SHA-96, or when the HMAC cannot be computed here at the
// moment (the library then checks it). On the agent's thread only (it reads the
// library's user list).
enum class UsmProof { Proven, Wrong, Unchecked };
UsmProof usmMessageProof(const uint8_t *packet, size_t length);

// Password guessing over SNMPv3 (snmpd_guard.cpp): has the agent's listening transports
// receive through the login throttle (after the transports are opened; again after the
// configuration is read, for transports opened then), and counts the outcome of the
// request the library took last (after each read of the agent's sockets).
void guardAgentTransports();
void settleAgentGuard();

// Column lookup of the device tables: the parameter prefix of a table's column and its
// ASN.1 type, null when the column has no parameter family.
const char *lookupColumn(const char *table, unsigned column, uint8_t &type);

// Sends the trap requests waiting in the queue; on the agent's thread only.
void sendQueuedTraps();
// Has the trap receivers of the configuration file opened as sessions of this agent, so
// that each gets the notifications of its own version only; before the file is read.
void takeOverTrapTargets();
// Closes the receivers' sessions: before the file is read again and at the agent's end.
void closeTrapTargets();
// Whether an agent runs and takes trap requests (set by the agent's thread).
void setTrapAgentRunning(int taskNumber);

// The agent's set-up up to its first wait: the library's settings, the MIB modules, the
// configuration file (then the persistent state), the transports. False when the agent
// cannot run (the reason is logged).
bool snmpdStart(const std::string &confPath);

// The MIB modules of the device.
int init_kvxAutoMib();
int init_deviceTables();
void init_kvx_mib();

// Starts the stop of the daemon (a ShutDown task with a delay of 1 s); the start result.
int requestShutDown();
