// Failed logins, against password guessing from one address and from many. The login
// page and the SNMPv3 agent (whose users' keys come from the same passwords) share one
// throttle, so a guess counts the same whichever way it comes.
//
// Per client address (an IPv6 /64 counts as one address, since a host holds many of
// them, but a link-local address as itself: see ClientAddress): after failures, the
// next attempt from that address is checked only after a delay that doubles with each
// failure (capped), and an address gets one attempt at a time.
//
// Per account (administrator, USB manager, user): a budget of failures across all
// addresses, refilled slowly. Once it is spent, every attempt for the account waits for
// its turn: the account's passwords are checked at most once a second for addresses
// with failures or refused attempts on record and once a second for the others, so
// that many addresses together guess no faster than that. An attempt whose turn is more
// than a few seconds away is refused unchecked.
//
// A guesser can always come from a new address, so a new address cannot be told from
// the owner's; an address the account logged in from can, where the address is proven:
// a connection's (TCP) cannot be forged from off the path. Such an address (the last
// Trusted addresses each account logged in from are remembered, so that one account's
// logins cannot push another's out) takes no turn on a connection: the owner gets in
// from it at once however many addresses guess, and after one typo only waits its own
// short delay. A second failure in a row on a connection makes it an address like any
// other. A datagram's address (UDP) proves nothing, as anyone can send with it, so there
// it grants nothing: a caller that takes datagrams lets a request from such an address
// past the turns only when the request itself proves the password (see
// snmp/snmpd_guard.cpp). For the same reason an address keeps what it did in datagrams
// apart from what it did on connections: failures recorded in datagrams, which anyone
// may have sent with the address, count against it in datagrams, and elsewhere only at
// an address no account logged in from. So they neither cost the owner's address its
// place on a connection nor hold it back (see holds). A login on a connection clears
// its address's failures. One in a datagram clears none: they may be anyone's who sent
// with the address (a guesser's delay would start again with each of the owner's
// requests), and the owner's requests that prove the key pass without that.
//
// The monitoring log gets a line for each of the first few failures of an account in a
// minute and then one summary of the account a minute, however many addresses guess.
// Times are ticks of 10 ms, passed in by the caller.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class InetAddress;

class LoginThrottle {
public:
    static constexpr int Slots = 256;              // client addresses remembered
    static constexpr int64_t FirstDelay = 25;      // after an address's first failure
    static constexpr int64_t MaxDelay = 400;       // the cap of an address's delay
    static constexpr int64_t ForgetTicks = 60000;  // an address's failures older than this are forgotten
    static constexpr int AccountBudget = 10;       // failures of an account before it is slowed
    static constexpr int64_t RefillTicks = 6000;   // one failure of the budget comes back a minute
    static constexpr int64_t AccountSpacing = 100; // then: one check a second for each kind of address
    static constexpr int64_t MaxTurnWait = 300;    // an attempt waits at most this long for its turn
    static constexpr int64_t SummaryTicks = 6000;  // one summary line of an account a minute
    static constexpr int ToldPerMinute = 3;        // failures of an account told one by one before that
    static constexpr int Trusted = 32;             // addresses remembered that each account logged in from

    // The key of a client address: the text of the client it stands for (ClientAddress).
    static std::string addressKey(const InetAddress &peer);

    // How an attempt came: on a connection, whose address is proven and whose client can
    // be held until its turn (the login page), or in a datagram, whose address may be
    // forged and whose sender cannot be held (the SNMP agent).
    enum class Via { Connection, Datagram };

    // Before a password for account ("" for a name that is no account) from the address
    // who is checked: the ticks the attempt waits first, or -1 when it is refused
    // unchecked: an attempt of that address is waiting or being checked already, or the
    // account's turn is more than MaxTurnWait past the address's own delay. In a
    // datagram any wait refuses the attempt, and the account's logins from the address
    // count for nothing. turn tells whether the attempt holds the address's turn, which
    // end gives back.
    int64_t begin(const std::string &account, const std::string &who, int64_t now, bool &turn,
                  Via via = Via::Connection);

    // Whether the account logged in from the address who.
    bool loggedInFrom(const std::string &account, const std::string &who);

    // Whether the address who is still within the delay of its failures: an agent that
    // cannot wait drops its requests meanwhile. At an address an account logged in from
    // only the failures on connections count, so that datagrams sent with the owner's
    // address cannot keep him from what he asks unauthenticated (an SNMP engine's
    // discovery before every request).
    bool holds(const std::string &who, int64_t now);

    // What the monitoring log gets for a failed attempt.
    enum Log { LogLine, LogNothing, LogSummary };
    // After an attempt that begin let through (failed or not), the way it came. For a
    // failure, whether its own line is written, nothing (counted for the account's next
    // summary), or a summary of count failures of the account (this one included) since
    // its last line.
    Log end(const std::string &account, const std::string &who, int64_t now, bool turn, bool failed,
            int *count = nullptr, Via via = Via::Connection);

    struct Summary {
        std::string account;
        int count;
    };
    // After a login of account from the address who, the way it came: on a connection
    // its failures are cleared (see above); the account takes no turns from it.
    void succeeded(const std::string &account, const std::string &who, int64_t now,
                   Via via = Via::Connection);

    // The summaries of accounts whose minute has ended with failures not yet written.
    std::vector<Summary> due(int64_t now);

    // The delay of an address after that many failures in a row.
    static int64_t delayAfter(int failures);

private:
    // What an address did one way (on connections or in datagrams).
    struct Record {
        int failures = 0;
        int64_t lastFailure = 0;
        bool refused = false; // an attempt was refused unchecked
        int64_t lastRefused = 0;
        bool busy = false; // an attempt is waiting or being checked
    };
    struct Entry {
        std::string who;
        Record way[2]; // on connections, in datagrams
    };
    // The failures of an entry's records that count, as if they were one record's.
    struct Tally {
        int failures = 0;
        int64_t lastFailure = 0;
        bool refused = false;
        // The tick before which the address waits after its failures.
        int64_t until() const { return failures > 0 ? lastFailure + delayAfter(failures) : 0; }
    };
    static Tally tally(const Entry *e, bool datagrams);
    struct Account {
        std::string name;
        int spent = 0;         // failures in the budget
        int64_t refilled = 0;  // when the budget last got a failure back
        int64_t nextTurn[2]{}; // once spent: the next turn for addresses without, with failures
        bool windowOpen = false;
        int64_t windowStart = 0; // the minute whose failures are summarised
        int told = 0;            // failures of that minute with a line of their own
        int untold = 0;          // failures of that minute without a line yet
    };
    struct Login {
        std::string account, who;
        int64_t at; // the last login
    };
    // Whether the account logged in from the address; with an empty account, whether any
    // account did.
    bool trusted(const std::string &account, const std::string &who) const;
    // The record of an address (what is too old forgotten), or null.
    Entry *find(const std::string &who, int64_t now);
    // The record of an address, made when there is none; null only when every slot
    // holds an attempt in progress.
    Entry *slotFor(const std::string &who, int64_t now);
    Account &account(const std::string &name, int64_t now);
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<Account> accounts_;
    std::vector<Login> logins_;
};

// The one throttle of the appliance's accounts.
LoginThrottle &loginThrottle();

// The account keys of the three users, and how the monitoring log names an account.
extern const char *const AccountAdmin;
extern const char *const AccountUsbManager;
extern const char *const AccountUser;
std::string accountLabel(const std::string &account);
// Writes the summary line of an account's failures.
void writeLoginSummary(const std::string &account, int count);
// Writes the summaries of the accounts whose minute has ended.
void writeDueLoginSummaries(int64_t now);
