// Failed logins per client address and per account (see login_throttle.h).

#include "core/login_throttle.h"

#include "core/address.h"
#include "core/monilog.h"
#include "core/param.h"
#include "core/ticks.h"
#include "param_catalogue.h"

#include <algorithm>

const char *const AccountAdmin = "admin";
const char *const AccountUsbManager = "usbMg";
const char *const AccountUser = "any";

namespace {
// Accounts are the three users and the names that are none; more keys share the last.
constexpr size_t MaxAccounts = 8;
} // namespace

std::string LoginThrottle::addressKey(const InetAddress &peer) {
    char text[64];
    ClientAddress(peer).print(text, sizeof text);
    return text;
}

int64_t LoginThrottle::delayAfter(int failures) {
    if (failures <= 0) return 0;
    int64_t delay = FirstDelay;
    for (int i = 1; i < failures && delay < MaxDelay; i++)
        delay *= 2;
    return std::min(delay, MaxDelay);
}

namespace {
// The index of the record of the way an attempt came (Entry::way).
int wayOf(LoginThrottle::Via via) {
    return via == LoginThrottle::Via::Datagram ? 1 : 0;
}
} // namespace

LoginThrottle::Tally LoginThrottle::tally(const Entry *e, bool datagrams) {
    Tally t;
    if (e == nullptr) return t;
    for (int w = 0; w < (datagrams ? 2 : 1); w++) {
        const Record &r = e->way[w];
        if (r.failures > 0) {
            t.failures = std::min(t.failures + r.failures, 1000);
            t.lastFailure = std::max(t.lastFailure, r.lastFailure);
        }
        t.refused = t.refused || r.refused;
    }
    return t;
}

LoginThrottle::Entry *LoginThrottle::find(const std::string &who, int64_t now) {
    for (Entry &e : entries_) {
        if (e.who != who) continue;
        for (Record &r : e.way) {
            if (r.failures > 0 && now - r.lastFailure > ForgetTicks) r.failures = 0;
            if (r.refused && now - r.lastRefused > ForgetTicks) r.refused = false;
        }
        return &e;
    }
    return nullptr;
}

LoginThrottle::Entry *LoginThrottle::slotFor(const std::string &who, int64_t now) {
    if (Entry *e = find(who, now)) return e;
    // A slot: one whose record is forgotten, a new one, else the one seen longest ago
    // (never one with an attempt in progress). An address pushed out this way still
    // meets its accounts' budgets.
    Entry *slot = nullptr, *oldest = nullptr;
    int64_t oldestSeen = 0;
    for (Entry &x : entries_) {
        bool busy = false, remembered = false;
        int64_t seen = 0;
        for (const Record &r : x.way) {
            busy = busy || r.busy;
            bool failing = r.failures > 0 && now - r.lastFailure <= ForgetTicks;
            bool refused = r.refused && now - r.lastRefused <= ForgetTicks;
            remembered = remembered || failing || refused;
            seen = std::max({seen, r.lastFailure, r.lastRefused});
        }
        if (busy) continue;
        if (!remembered) {
            slot = &x;
            break;
        }
        if (oldest == nullptr || seen < oldestSeen) {
            oldest = &x;
            oldestSeen = seen;
        }
    }
    if (slot == nullptr && static_cast<int>(entries_.size()) < Slots) slot = &entries_.emplace_back();
    if (slot == nullptr) slot = oldest;
    if (slot == nullptr) return nullptr;
    *slot = Entry();
    slot->who = who;
    return slot;
}

LoginThrottle::Account &LoginThrottle::account(const std::string &name, int64_t now) {
    Account *a = nullptr;
    for (Account &x : accounts_)
        if (x.name == name) a = &x;
    if (a == nullptr) {
        if (accounts_.size() >= MaxAccounts) {
            a = &accounts_.back();
        } else {
            a = &accounts_.emplace_back();
            a->name = name;
            a->refilled = now;
        }
    }
    // The budget gets one failure back for each refill period that has passed.
    if (a->spent == 0 || now < a->refilled) {
        a->refilled = now;
    } else {
        int64_t periods = (now - a->refilled) / RefillTicks;
        if (periods >= a->spent) {
            a->spent = 0;
            a->refilled = now;
        } else {
            a->spent -= static_cast<int>(periods);
            a->refilled += periods * RefillTicks;
        }
    }
    return *a;
}

int64_t LoginThrottle::begin(const std::string &account, const std::string &who, int64_t now, bool &turn,
                             Via via) {
    std::lock_guard<std::mutex> lock(mutex_);
    turn = false;
    bool canWait = via == Via::Connection;
    Entry *e = find(who, now);
    Record *mine = e != nullptr ? &e->way[wayOf(via)] : nullptr;
    if (mine != nullptr && mine->busy) return -1;
    // An address with failures, or one that was refused (it asked again while it had
    // to wait), is a guesser's until it has kept quiet long enough. What datagrams did
    // counts on a connection only where no account logged in from the address.
    Tally t = tally(e, !canWait || !trusted("", who));
    bool failing = t.failures > 0 || t.refused;
    int64_t at = std::max(now, t.until());
    bool refuse = !canWait && at > now;
    // The owner's address, on a connection: what the guessers do costs it nothing, one
    // typo its delay.
    bool owner =
        canWait && !account.empty() && (mine == nullptr || mine->failures < 2) && trusted(account, who);
    if (!refuse && !owner && !account.empty()) {
        Account &a = this->account(account, now);
        if (a.spent >= AccountBudget) {
            // The account is being guessed: the attempt takes the next turn of its kind
            // of address, or is refused when that is too far away.
            int64_t &next = a.nextTurn[failing ? 1 : 0];
            int64_t turnAt = std::max(at, next);
            if (turnAt - at > (canWait ? MaxTurnWait : 0)) {
                refuse = true;
            } else {
                at = turnAt;
                next = at + AccountSpacing;
            }
        }
    }
    if (refuse && !owner) {
        if (e == nullptr) e = slotFor(who, now);
        if (e != nullptr) {
            e->way[wayOf(via)].refused = true;
            e->way[wayOf(via)].lastRefused = now;
        }
    }
    if (refuse) return -1;
    if (e != nullptr) e->way[wayOf(via)].busy = turn = true;
    return at - now;
}

bool LoginThrottle::trusted(const std::string &account, const std::string &who) const {
    return std::any_of(logins_.begin(), logins_.end(), [&](const Login &l) {
        return (account.empty() || l.account == account) && l.who == who;
    });
}

bool LoginThrottle::loggedInFrom(const std::string &account, const std::string &who) {
    std::lock_guard<std::mutex> lock(mutex_);
    return !account.empty() && trusted(account, who);
}

void LoginThrottle::succeeded(const std::string &account, const std::string &who, int64_t now, Via via) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry *e = via == Via::Connection ? find(who, now) : nullptr;
    if (e != nullptr) {
        for (Record &r : e->way) {
            r.failures = 0;
            r.refused = false;
        }
    }
    if (account.empty() || who.empty()) return;
    // The address of this login, else a new record while the account has fewer than
    // its share, else the account's own record whose login is oldest.
    Login *slot = nullptr, *oldest = nullptr;
    int held = 0;
    for (Login &l : logins_) {
        if (l.account != account) continue;
        if (l.who == who) {
            slot = &l;
            break;
        }
        held++;
        if (oldest == nullptr || l.at < oldest->at) oldest = &l;
    }
    if (slot == nullptr && held >= Trusted) slot = oldest;
    if (slot == nullptr) slot = &logins_.emplace_back();
    *slot = Login{account, who, now};
}

bool LoginThrottle::holds(const std::string &who, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    return now < tally(find(who, now), !trusted("", who)).until();
}

LoginThrottle::Log LoginThrottle::end(const std::string &account, const std::string &who, int64_t now,
                                      bool turn, bool failed, int *count, Via via) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry *e = find(who, now);
    if (e != nullptr && turn) e->way[wayOf(via)].busy = false;
    if (!failed) return LogNothing;
    if (e == nullptr) e = slotFor(who, now);
    if (e != nullptr) {
        Record &r = e->way[wayOf(via)];
        r.failures = std::min(r.failures + 1, 1000);
        r.lastFailure = now;
    }
    Account &a = this->account(account, now);
    if (!account.empty()) {
        if (a.spent == 0) a.refilled = now;
        a.spent = std::min(a.spent + 1, 2 * AccountBudget);
    }
    if (!a.windowOpen || now - a.windowStart >= SummaryTicks) {
        // A new minute; what the last one left untold goes out with this failure.
        int untold = a.untold;
        a.windowOpen = true;
        a.windowStart = now;
        a.told = 0;
        a.untold = 0;
        if (untold > 0) {
            a.told = ToldPerMinute;
            if (count) *count = untold + 1;
            return LogSummary;
        }
    }
    if (a.told < ToldPerMinute) {
        a.told++;
        return LogLine;
    }
    a.untold++;
    return LogNothing;
}

std::vector<LoginThrottle::Summary> LoginThrottle::due(int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Summary> out;
    for (Account &a : accounts_) {
        if (a.untold > 0 && now - a.windowStart >= SummaryTicks) {
            out.push_back({a.name, a.untold});
            a.untold = 0;
            a.told = ToldPerMinute;
            a.windowStart = now;
        }
    }
    return out;
}

LoginThrottle &loginThrottle() {
    static LoginThrottle *throttle = new LoginThrottle();
    return *throttle;
}

std::string accountLabel(const std::string &account) {
    if (account == AccountAdmin) return "administrator " + p_admin_name->getText();
    if (account == AccountUsbManager) return "USB Manager " + p_usbMg_name->getText();
    if (account == AccountUser) return "user " + p_any_name->getText();
    return "unknown users";
}

void writeLoginSummary(const std::string &account, int count) {
    if (moniEnabled(MoniErr | MoniAcc))
        mprintf(MoniErr | MoniAcc, "custom", 405, "Failed login: %d more failed attempts for %s.", count,
                accountLabel(account).c_str());
}

void writeDueLoginSummaries(int64_t now) {
    for (const LoginThrottle::Summary &s : loginThrottle().due(now))
        writeLoginSummary(s.account, s.count);
}
