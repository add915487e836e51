// The SNMPv3 requests counted as logins: a copy of one is no new login while the library
// would take it, whichever field of another request differs, and however many requests
// come the record stays bounded without letting a copy of a forgotten one count again.
#include "snmp/snmp_internal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr long Boots = 3;
constexpr long Now = 5000; // the engine's time, in seconds

UsmStamp request(long time, long msgId, const std::string &digest = "digest-of-12") {
    return UsmStamp{Boots, time, msgId, digest};
}

TEST(UsmLogins, ACopyIsNoNewLoginAndAnyOtherRequestIs) {
    UsmLogins logins;
    const UsmStamp first = request(Now, 1001);
    ASSERT_TRUE(logins.firstCopy(first, Boots, Now));
    struct Case {
        const char *what;
        UsmStamp stamp;
        bool login;
    } cases[] = {
        {"the same request again", first, false},
        {"another digest", request(Now, 1001, "other-digest"), true},
        {"another message ID", request(Now, 1002), true},
        {"another time", request(Now + 1, 1001), true},
        {"other boots", UsmStamp{Boots + 1, Now, 1001, "digest-of-12"}, true},
        {"no digest read", request(Now, 1003, ""), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(logins.firstCopy(c.stamp, Boots, Now), c.login) << c.what;
    // Each of those that counted is itself a login once only.
    for (const Case &c : cases)
        EXPECT_FALSE(logins.firstCopy(c.stamp, Boots, Now)) << c.what;
    // As long as the library takes it: the request's time within the window of the
    // engine's, later or earlier.
    EXPECT_FALSE(logins.firstCopy(first, Boots, Now + UsmLogins::TimeWindow));
    const UsmStamp ahead = request(Now + UsmLogins::TimeWindow, 1004);
    ASSERT_TRUE(logins.firstCopy(ahead, Boots, Now));
    EXPECT_FALSE(logins.firstCopy(ahead, Boots, Now + 2 * UsmLogins::TimeWindow));
}

TEST(UsmLogins, AFullRecordCountsNoCopyOfWhatItForgot) {
    UsmLogins logins;
    // More requests within the window than the record holds, two a second, in the order
    // of their times.
    constexpr long Count = static_cast<long>(UsmLogins::Capacity) + 40;
    auto timeOf = [](long n) { return Now - (Count - n) / 2; };
    for (long n = 0; n < Count; n++)
        ASSERT_TRUE(logins.firstCopy(request(timeOf(n), 2000 + n), Boots, Now)) << n;
    // Copies of every one of them, the forgotten earliest too, are no logins.
    for (long n = 0; n < Count; n++)
        EXPECT_FALSE(logins.firstCopy(request(timeOf(n), 2000 + n), Boots, Now)) << n;
    // A new request later than what was forgotten is a login; one not later cannot be
    // told from a copy.
    EXPECT_TRUE(logins.firstCopy(request(Now, 9001), Boots, Now));
    EXPECT_FALSE(logins.firstCopy(request(timeOf(0), 9002), Boots, Now));
    // New boots: the engine takes nothing of the old ones.
    EXPECT_TRUE(logins.firstCopy(UsmStamp{Boots + 1, 10, 2000, "digest-of-12"}, Boots + 1, 10));
}

} // namespace
