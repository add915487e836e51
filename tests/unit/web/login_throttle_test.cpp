// Failed logins per client address: the delay before the next attempt, one attempt of an
// address at a time, and the monitoring lines a guesser gets.

#include "web/login_throttle.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int64_t Start = 100000;

TEST(LoginThrottle, DelayGrowsWithFailuresUpToItsCap) {
    LoginThrottle t;
    int64_t now = Start;
    std::vector<int64_t> delays;
    for (int i = 0; i < 8; i++) {
        bool turn = false;
        int64_t wait = t.begin("198.18.0.2", now, turn);
        ASSERT_GE(wait, 0);
        delays.push_back(wait);
        now += wait;
        t.end("198.18.0.2", now, turn, true);
    }
    EXPECT_EQ(delays, (std::vector<int64_t>{0, 25, 50, 100, 200, 400, 400, 400}));
    // Another address is not slowed; time that passed counts against the delay.
    bool turn = false;
    EXPECT_EQ(t.begin("198.18.0.3", now, turn), 0);
    EXPECT_EQ(t.begin("198.18.0.2", now + 300, turn), 100);
    t.end("198.18.0.2", now + 400, turn, false);
    EXPECT_EQ(t.begin("198.18.0.2", now + 1000, turn), 0);
    t.end("198.18.0.2", now + 1000, turn, false);
    // Failures long ago are forgotten: the next failure starts from the first delay.
    int64_t later = now + LoginThrottle::ForgetTicks + 1000;
    EXPECT_EQ(t.begin("198.18.0.2", later, turn), 0);
    t.end("198.18.0.2", later, turn, true);
    EXPECT_EQ(t.begin("198.18.0.2", later, turn), 25);
}

TEST(LoginThrottle, OneAttemptOfAnAddressAtATime) {
    LoginThrottle t;
    bool turn = false;
    t.begin("a", Start, turn);
    t.end("a", Start, turn, true);
    bool first = false, second = false;
    EXPECT_EQ(t.begin("a", Start, first), 25);
    EXPECT_TRUE(first);
    // While the first waits, a parallel attempt of the same address is refused unchecked.
    EXPECT_EQ(t.begin("a", Start + 10, second), -1);
    EXPECT_EQ(t.begin("b", Start + 10, second), 0);
    t.end("a", Start + 25, first, false);
    EXPECT_EQ(t.begin("a", Start + 30, second), 0);
    EXPECT_TRUE(second);
}

TEST(LoginThrottle, GuessingGivesOneSummaryLineAMinute) {
    LoginThrottle t;
    int64_t now = Start;
    int lines = 0, summaries = 0, summarised = 0;
    // 600 guesses in ten minutes, one a second.
    for (int i = 0; i < 600; i++, now += 100) {
        bool turn = false;
        ASSERT_GE(t.begin("g", now, turn), 0);
        int count = 0;
        switch (t.end("g", now, turn, true, &count)) {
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
    EXPECT_EQ(due[0].who, "g");
    EXPECT_EQ(lines + summarised + due[0].count, 600);
    EXPECT_TRUE(t.due(now + LoginThrottle::SummaryTicks).empty());
}

} // namespace
