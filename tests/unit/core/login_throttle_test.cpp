// Failed logins per address and per account: the delay before an address's next attempt,
// one attempt of an address at a time, the account's budget against guessing from many
// addresses, and the monitoring lines guessers get.

#include "core/address.h"
#include "core/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t Start = 100000;
const std::string Admin = AccountAdmin;
constexpr LoginThrottle::Via Datagram = LoginThrottle::Via::Datagram;

TEST(LoginThrottle, DelayGrowsWithFailuresUpToItsCap) {
    LoginThrottle t;
    int64_t now = Start;
    std::vector<int64_t> delays;
    for (int i = 0; i < 8; i++) {
        bool turn = false;
        int64_t wait = t.begin("", "198.18.0.2", now, turn);
        ASSERT_GE(wait, 0);
        delays.push_back(wait);
        now += wait;
        t.end("", "198.18.0.2", now, turn, true);
    }
    EXPECT_EQ(delays, (std::vector<int64_t>{0, 25, 50, 100, 200, 400, 400, 400}));
    // Another address is not slowed; time that passed counts against the delay.
    bool turn = false;
    EXPECT_EQ(t.begin("", "198.18.0.3", now, turn), 0);
    EXPECT_EQ(t.begin("", "198.18.0.2", now + 300, turn), 100);
    t.end("", "198.18.0.2", now + 400, turn, false);
    EXPECT_EQ(t.begin("", "198.18.0.2", now + 1000, turn), 0);
    t.end("", "198.18.0.2", now + 1000, turn, false);
    // Failures long ago are forgotten: the next failure starts from the first delay.
    int64_t later = now + LoginThrottle::ForgetTicks + 1000;
    EXPECT_EQ(t.begin("", "198.18.0.2", later, turn), 0);
    t.end("", "198.18.0.2", later, turn, true);
    EXPECT_EQ(t.begin("", "198.18.0.2", later, turn), 25);
}

TEST(LoginThrottle, OneAttemptOfAnAddressAtATime) {
    LoginThrottle t;
    bool turn = false;
    t.begin(Admin, "a", Start, turn);
    t.end(Admin, "a", Start, turn, true);
    bool first = false, second = false;
    EXPECT_EQ(t.begin(Admin, "a", Start, first), 25);
    EXPECT_TRUE(first);
    // While the first waits, a parallel attempt of the same address is refused unchecked.
    EXPECT_EQ(t.begin(Admin, "a", Start + 10, second), -1);
    EXPECT_EQ(t.begin(Admin, "b", Start + 10, second), 0);
    t.end(Admin, "a", Start + 25, first, false);
    EXPECT_EQ(t.begin(Admin, "a", Start + 30, second), 0);
    EXPECT_TRUE(second);
}

TEST(LoginThrottle, AnAgentThatCannotWaitIsRefusedWhileTheAddressIsDelayed) {
    LoginThrottle t;
    bool turn = false;
    ASSERT_EQ(t.begin(Admin, "a", Start, turn, Datagram), 0);
    t.end(Admin, "a", Start, turn, true);
    EXPECT_TRUE(t.holds("a", Start + 10));
    EXPECT_FALSE(t.holds("b", Start + 10));
    EXPECT_EQ(t.begin(Admin, "a", Start + 10, turn, Datagram), -1);
    EXPECT_FALSE(turn);
    EXPECT_FALSE(t.holds("a", Start + 25));
    EXPECT_EQ(t.begin(Admin, "a", Start + 25, turn, Datagram), 0);
    EXPECT_TRUE(turn);
}

// Guessers at 80 addresses, each trying again as soon as it may (after a refused
// attempt, 200 ms later), for five minutes; every 2 s the owner tries from an address
// that has not failed.
TEST(LoginThrottle, ManyAddressesGuessNoFasterThanTheAccountAllowsAndTheOwnerGetsIn) {
    LoginThrottle t;
    constexpr int Guessers = 80;
    constexpr int64_t Minutes = 5;
    std::vector<int64_t> readyAt(Guessers, Start);
    int checked = 0;
    int64_t longestOwnerWait = 0;
    for (int64_t now = Start; now < Start + Minutes * 6000; now++) {
        for (int g = 0; g < Guessers; g++) {
            if (readyAt[g] > now) continue;
            std::string who = "198.18.1." + std::to_string(g + 2);
            bool turn = false;
            int64_t wait = t.begin(Admin, who, now, turn);
            if (wait < 0) {
                readyAt[g] = now + 20;
                continue;
            }
            checked++;
            t.end(Admin, who, now + wait, turn, true);
            readyAt[g] = now + wait + 1;
        }
        if ((now - Start) % 200 == 199) {
            bool turn = false;
            std::string owner = "198.18.2." + std::to_string((now - Start) / 200 % 200 + 2);
            int64_t wait = t.begin(Admin, owner, now, turn);
            ASSERT_GE(wait, 0) << "the owner was refused at tick " << now - Start;
            longestOwnerWait = std::max(longestOwnerWait, wait);
            t.end(Admin, owner, now + wait, turn, false);
        }
    }
    // The budget, then one check a second for the guessers' addresses; before the
    // account's budget the guessers reached several hundred a second.
    EXPECT_LE(checked, LoginThrottle::AccountBudget + Guessers + Minutes * 60 + 10);
    EXPECT_LE(longestOwnerWait, LoginThrottle::MaxTurnWait);
}

// The account's budget is spent and guessers keep it busy from 80 addresses, with one
// guess from a new address every 0.8 s besides. The administrator logged in before from
// his own address (an IPv6 /64 in one case): from it he gets in at once, or after one
// typo within its short delay, every 2 s for five minutes; the guessers are checked no
// faster than before. His address takes no turn, so it cannot be made to wait for theirs.
TEST(LoginThrottle, TheOwnersAddressGetsInWhileManyAddressesGuess) {
    for (const char *owner : {"198.18.3.2", "2001:db8:3:4::/64"}) {
        LoginThrottle t;
        bool turn = false;
        ASSERT_EQ(t.begin(Admin, owner, Start - 1000, turn), 0);
        t.end(Admin, owner, Start - 1000, turn, false);
        t.succeeded(Admin, owner, Start - 1000);
        constexpr int Guessers = 80;
        constexpr int64_t Minutes = 5;
        std::vector<int64_t> readyAt(Guessers, Start);
        int checked = 0, fresh = 0;
        int64_t longestOwnerWait = 0;
        auto guess = [&](const std::string &who, int64_t now) {
            bool turn = false;
            int64_t wait = t.begin(Admin, who, now, turn);
            if (wait < 0) return wait;
            checked++;
            t.end(Admin, who, now + wait, turn, true);
            return wait;
        };
        for (int64_t now = Start; now < Start + Minutes * 6000; now++) {
            for (int g = 0; g < Guessers; g++) {
                if (readyAt[g] > now) continue;
                int64_t wait = guess("198.18.1." + std::to_string(g + 2), now);
                readyAt[g] = wait < 0 ? now + 20 : now + wait + 1;
            }
            if ((now - Start) % 80 == 0) {
                fresh++;
                guess("198.18." + std::to_string(100 + fresh / 200) + "." + std::to_string(fresh % 200 + 2),
                      now);
            }
            if ((now - Start) % 200 == 199) {
                // Every other time a typo first, then the right password.
                bool typo = (now - Start) / 200 % 2 == 1;
                int64_t at = now;
                for (int attempt = typo ? 0 : 1; attempt < 2; attempt++) {
                    bool turn = false;
                    int64_t wait = t.begin(Admin, owner, at, turn);
                    ASSERT_GE(wait, 0) << owner << ": refused at tick " << at - Start;
                    longestOwnerWait = std::max(longestOwnerWait, wait);
                    at += wait;
                    t.end(Admin, owner, at, turn, attempt == 0);
                    if (attempt == 1) t.succeeded(Admin, owner, at);
                }
            }
        }
        EXPECT_LE(longestOwnerWait, LoginThrottle::FirstDelay) << owner;
        // The budget, then a check a second for each kind of address.
        EXPECT_LE(checked, LoginThrottle::AccountBudget + 2 * Minutes * 60 + 10) << owner;
    }
}

// The owner's address stays his through one typo, not through two; a login clears its
// failures (no delay after it); and it is his for that account only.
TEST(LoginThrottle, ALoginClearsItsAddressAndMarksItTheAccounts) {
    LoginThrottle t;
    bool turn = false;
    for (int i = 0; i < LoginThrottle::AccountBudget; i++) {
        std::string who = "198.18.1." + std::to_string(i + 2);
        ASSERT_EQ(t.begin(Admin, who, Start, turn), 0);
        t.end(Admin, who, Start, turn, true);
    }
    // Others wait for the account's turns: the owner's address does not.
    ASSERT_EQ(t.begin(Admin, "198.18.2.2", Start, turn), 0);
    t.end(Admin, "198.18.2.2", Start, turn, false);
    t.succeeded(Admin, "198.18.2.2", Start);
    EXPECT_EQ(t.begin(Admin, "198.18.2.3", Start, turn), LoginThrottle::AccountSpacing);
    t.end(Admin, "198.18.2.3", Start + 100, turn, true);
    EXPECT_EQ(t.begin(Admin, "198.18.2.2", Start, turn), 0);
    t.end(Admin, "198.18.2.2", Start, turn, true);
    // One typo: its own short delay, not the turns of the guessers.
    EXPECT_EQ(t.begin(Admin, "198.18.2.2", Start + 5, turn), LoginThrottle::FirstDelay - 5);
    t.end(Admin, "198.18.2.2", Start + 25, turn, false);
    t.succeeded(Admin, "198.18.2.2", Start + 25);
    // The login cleared it: no delay, and still the owner's.
    EXPECT_EQ(t.begin(Admin, "198.18.2.2", Start + 26, turn), 0);
    t.end(Admin, "198.18.2.2", Start + 26, turn, true);
    EXPECT_EQ(t.begin(Admin, "198.18.2.2", Start + 51, turn), 0);
    t.end(Admin, "198.18.2.2", Start + 51, turn, true);
    // A second failure in a row: it waits for the guessers' turns like any address.
    bool guesser = false;
    EXPECT_EQ(t.begin(Admin, "198.18.2.3", Start + 101, guesser), 24);
    t.end(Admin, "198.18.2.3", Start + 125, guesser, true);
    EXPECT_EQ(t.begin(Admin, "198.18.2.2", Start + 101, turn), 124);
    t.end(Admin, "198.18.2.2", Start + 400, turn, false);
    t.succeeded(Admin, "198.18.2.2", Start + 400);
    // The user account's budget is spent too: the administrator's address is not its.
    for (int i = 0; i < LoginThrottle::AccountBudget; i++) {
        std::string who = "198.18.4." + std::to_string(i + 2);
        ASSERT_EQ(t.begin(AccountUser, who, Start + 500, turn), 0);
        t.end(AccountUser, who, Start + 500, turn, true);
    }
    ASSERT_EQ(t.begin(AccountUser, "198.18.4.99", Start + 500, turn), 0);
    t.end(AccountUser, "198.18.4.99", Start + 500, turn, true);
    EXPECT_EQ(t.begin(AccountUser, "198.18.2.2", Start + 500, turn), LoginThrottle::AccountSpacing);
    t.end(AccountUser, "198.18.2.2", Start + 600, turn, false);
    EXPECT_EQ(t.begin(Admin, "198.18.2.2", Start + 600, turn), 0);
    t.end(Admin, "198.18.2.2", Start + 600, turn, false);
}

// A datagram's address may be forged, so there the account's logins from an address
// grant it nothing: its attempts wait for the account's turns and its own delay as any
// address's do, and its failures count as theirs, in datagrams. (The agent lets a request
// from it past the turns when the request proves the key; the logins stay on record for
// that.)
TEST(LoginThrottle, InDatagramsAnAddressTheAccountLoggedInFromIsAsAnyOther) {
    LoginThrottle t;
    bool turn = false;
    const std::string owner = "198.18.2.2";
    t.succeeded(Admin, owner, Start);
    EXPECT_TRUE(t.loggedInFrom(Admin, owner));
    EXPECT_FALSE(t.loggedInFrom(AccountUser, owner));
    EXPECT_FALSE(t.loggedInFrom("", owner));
    EXPECT_FALSE(t.loggedInFrom(Admin, "198.18.2.3"));
    for (int i = 0; i < LoginThrottle::AccountBudget; i++) {
        std::string who = "198.18.1." + std::to_string(i + 2);
        ASSERT_EQ(t.begin(Admin, who, Start, turn, Datagram), 0);
        t.end(Admin, who, Start, turn, true);
    }
    // Spent: another address takes the turn that is due; the owner's address has none.
    ASSERT_EQ(t.begin(Admin, "198.18.2.3", Start, turn, Datagram), 0);
    t.end(Admin, "198.18.2.3", Start, turn, true);
    EXPECT_EQ(t.begin(Admin, owner, Start, turn, Datagram), -1);
    // Its next turn: a failure, then its delay refuses its attempts as any address's.
    int64_t next = Start + 2 * LoginThrottle::AccountSpacing;
    ASSERT_EQ(t.begin(Admin, owner, next, turn, Datagram), 0);
    t.end(Admin, owner, next, turn, true, nullptr, Datagram);
    EXPECT_EQ(t.begin(Admin, owner, next + 1, turn, Datagram), -1);
    // On a connection the same address is still the owner's, and that failure was not
    // his: no delay.
    EXPECT_EQ(t.begin(Admin, owner, next + 1, turn), 0);
    t.end(Admin, owner, next + 1, turn, false);
    EXPECT_TRUE(t.loggedInFrom(Admin, owner));
}

// Failures recorded in datagrams (wrong guesses for any user, with the address as their
// source) count against the address in datagrams. At an address no account logged in
// from they also hold it back and delay it on a connection, as before; at the owner's
// they cost nothing else: it is not held back (the agent answers its discovery), and on
// a connection it keeps its place against the guessers' turns, without a delay. A login
// in a datagram clears none of them; one on a connection clears them all.
TEST(LoginThrottle, FailuresInDatagramsTakeNothingFromTheOwnersAddress) {
    struct Case {
        const char *what;
        bool owner;
        bool held;
        int64_t connectionWait;
    } cases[] = {
        {"the administrator's address", true, false, 0},
        {"an address no account logged in from", false, true, LoginThrottle::delayAfter(3) - 1},
    };
    for (const Case &c : cases) {
        LoginThrottle t;
        bool turn = false;
        const std::string who = "198.18.2.2";
        if (c.owner) t.succeeded(Admin, who, Start - 1000);
        // Guessers spend the administrator's budget.
        for (int i = 0; i < LoginThrottle::AccountBudget + 1; i++) {
            std::string guesser = "198.18.1." + std::to_string(i + 2);
            ASSERT_EQ(t.begin(Admin, guesser, Start, turn), 0) << c.what;
            t.end(Admin, guesser, Start, turn, true);
        }
        // Wrong guesses for the other user from the address, each when its delay allows.
        int64_t now = Start;
        for (int i = 0; i < 3; i++) {
            int64_t wait = t.begin(AccountUser, who, now, turn, Datagram);
            for (; wait < 0; wait = t.begin(AccountUser, who, now, turn, Datagram))
                now++;
            t.end(AccountUser, who, now, turn, true, nullptr, Datagram);
        }
        now++;
        EXPECT_EQ(t.begin(AccountUser, who, now, turn, Datagram), -1) << c.what;
        EXPECT_EQ(t.holds(who, now), c.held) << c.what;
        EXPECT_EQ(t.begin(Admin, who, now, turn), c.connectionWait) << c.what;
        t.end(Admin, who, now, turn, false);
        // Logins of the other user: in a datagram it leaves the failures, on a connection
        // it clears them.
        t.succeeded(AccountUser, who, now, Datagram);
        EXPECT_EQ(t.begin(AccountUser, who, now, turn, Datagram), -1) << c.what;
        t.succeeded(AccountUser, who, now);
        EXPECT_FALSE(t.holds(who, now)) << c.what;
        EXPECT_EQ(t.begin(AccountUser, who, now, turn, Datagram), 0) << c.what;
        t.end(AccountUser, who, now, turn, false, nullptr, Datagram);
    }
}

// The addresses remembered are each account's last ones: the other account's logins,
// however many, leave the administrator's address his; his own newer ones push it out.
TEST(LoginThrottle, EachAccountKeepsItsShareOfTheAddressesItLoggedInFrom) {
    LoginThrottle t;
    const std::string owner = "198.18.2.2";
    t.succeeded(Admin, owner, Start);
    for (int i = 0; i < 2 * LoginThrottle::Trusted; i++)
        t.succeeded(AccountUser, "198.18.3." + std::to_string(i + 2), Start + 1 + i);
    EXPECT_TRUE(t.loggedInFrom(Admin, owner));
    EXPECT_FALSE(t.loggedInFrom(AccountUser, "198.18.3.2"));
    EXPECT_TRUE(t.loggedInFrom(AccountUser, "198.18.3." + std::to_string(LoginThrottle::Trusted + 2)));
    for (int i = 0; i < LoginThrottle::Trusted; i++)
        t.succeeded(Admin, "198.18.4." + std::to_string(i + 2), Start + 100 + i);
    EXPECT_FALSE(t.loggedInFrom(Admin, owner));
    EXPECT_TRUE(t.loggedInFrom(Admin, "198.18.4.2"));
}

TEST(LoginThrottle, TheBudgetComesBackWhenTheGuessingStops) {
    LoginThrottle t;
    bool turn = false;
    for (int i = 0; i < LoginThrottle::AccountBudget; i++) {
        std::string who = "198.18.1." + std::to_string(i + 2);
        ASSERT_EQ(t.begin(Admin, who, Start, turn), 0);
        t.end(Admin, who, Start, turn, true);
    }
    // Spent: a second attempt at once from a fresh address waits for its turn.
    EXPECT_EQ(t.begin(Admin, "198.18.2.2", Start, turn), 0);
    EXPECT_EQ(t.begin(Admin, "198.18.2.3", Start, turn), LoginThrottle::AccountSpacing);
    // Another account is not slowed.
    EXPECT_EQ(t.begin(AccountUser, "198.18.2.4", Start, turn), 0);
    EXPECT_EQ(t.begin(AccountUser, "198.18.2.5", Start, turn), 0);
    // One failure comes back a refill period later, and with it attempts without a turn.
    int64_t later = Start + LoginThrottle::RefillTicks;
    EXPECT_EQ(t.begin(Admin, "198.18.2.6", later, turn), 0);
    EXPECT_EQ(t.begin(Admin, "198.18.2.7", later, turn), 0);
}

TEST(LoginThrottle, AnIpv6Slash64CountsAsOneAddressButALinkLocalAddressAsItself) {
    // Every host on the link has its link-local addresses in fe80::/64.
    struct Case {
        const char *address;
        const char *key;
    } cases[] = {
        {"198.18.0.2", "198.18.0.2"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::1234", "fe80::1234"},
        {"fe80::1235", "fe80::1235"},
        {"fe80::2:aaaa:bbbb:cccc:dddd", "fe80::2:aaaa:bbbb:cccc:dddd"},
        {"febf::1", "febf::1"},
        {"fec0::1", "fec0::/64"},
        {"::ffff:198.18.0.9", "198.18.0.9"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LoginThrottle::addressKey(InetAddress::fromText(c.address)), c.key) << c.address;
}

TEST(LoginThrottle, GuessingGivesAnAccountOneSummaryLineAMinute) {
    LoginThrottle t;
    int64_t now = Start;
    int lines = 0, summaries = 0, summarised = 0;
    // 600 guesses in ten minutes, one a second, each from another address.
    for (int i = 0; i < 600; i++, now += 100) {
        std::string who = "198.18." + std::to_string(i / 200 + 1) + "." + std::to_string(i % 200 + 2);
        bool turn = false;
        ASSERT_GE(t.begin(Admin, who, now, turn), 0);
        int count = 0;
        switch (t.end(Admin, who, now, turn, true, &count)) {
        case LoginThrottle::LogLine:
            lines++;
            break;
        case LoginThrottle::LogSummary:
            summaries++;
            summarised += count;
            break;
        case LoginThrottle::LogNothing:
            break;
        }
    }
    EXPECT_EQ(lines, LoginThrottle::ToldPerMinute);
    EXPECT_EQ(summaries, 9);
    // What the last minute left untold comes out once the minute is over.
    EXPECT_TRUE(t.due(now - 100).empty());
    std::vector<LoginThrottle::Summary> due = t.due(now);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].account, Admin);
    EXPECT_EQ(lines + summarised + due[0].count, 600);
    EXPECT_TRUE(t.due(now + LoginThrottle::SummaryTicks).empty());
}

} // namespace
