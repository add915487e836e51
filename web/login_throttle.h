// Failed logins per client address: after failures, the next attempt from the same
// address is checked only after a delay that doubles with each failure (capped), one
// attempt of that address at a time, and the monitoring log gets a line for each of the
// first few failures of a minute and then one summary a minute instead of a line per
// guess. Other addresses
// are not slowed. Times are ticks of 10 ms, passed in by the caller.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class LoginThrottle {
public:
    static constexpr int Slots = 64;
    static constexpr int64_t FirstDelay = 25;     // after the first failure
    static constexpr int64_t MaxDelay = 400;      // the cap
    static constexpr int64_t SummaryTicks = 6000; // one summary line a minute
    static constexpr int ToldPerMinute = 3;       // failures told one by one before that
    static constexpr int64_t ForgetTicks = 60000; // failures older than this are forgotten

    // Before the password of an attempt from who is checked: the ticks the attempt waits
    // first, or -1 when an attempt of that address is waiting or being checked already
    // (this one is then refused unchecked). turn tells whether the attempt holds the
    // address's turn, which end gives back.
    int64_t begin(const std::string &who, int64_t now, bool &turn);

    // What the monitoring log gets for a failed attempt.
    enum Log { LogLine, LogNothing, LogSummary };
    // After an attempt that begin let through (failed or not). For a failure, whether
    // its own line is written, nothing (counted for the next summary), or a summary of
    // count failures (this one included) since the last line.
    Log end(const std::string &who, int64_t now, bool turn, bool failed, int *count = nullptr);

    struct Summary {
        std::string who;
        int count;
    };
    // The summaries of addresses whose minute has ended with failures not yet written.
    std::vector<Summary> due(int64_t now);

    // The delay after that many failures in a row.
    static int64_t delayAfter(int failures);

private:
    struct Entry {
        std::string who;
        int failures = 0;
        int64_t lastFailure = 0;
        bool windowOpen = false;
        int64_t windowStart = 0; // the minute whose failures are summarised
        int told = 0;            // failures of that minute with a line of their own
        int untold = 0;          // failures of that minute without a line yet
        bool busy = false;
    };
    Entry *find(const std::string &who);
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The throttle of the login page.
LoginThrottle &loginThrottle();
