// Failed logins per client address (see login_throttle.h).

#include "web/login_throttle.h"

#include <algorithm>

// Starts at FirstDelay and doubles once per failure after the first, so 1 failure gives 25 ticks,
// 2 give 50, 3 give 100, 4 give 200 and 5 or more give MaxDelay (400); the loop stops as soon as
// the cap is reached, so large counts cannot overflow.
int64_t LoginThrottle::delayAfter(int failures) {
    if (failures <= 0) return 0;
    int64_t delay = FirstDelay;
    for (int i = 1; i < failures && delay < MaxDelay; i++)
        delay *= 2;
    return std::min(delay, MaxDelay);
}

LoginThrottle::Entry *LoginThrottle::find(const std::string &who) {
    for (Entry &e : entries_)
        if (e.who == who) return &e;
    return nullptr;
}

// An address without an entry waits nothing and gets no turn. Otherwise the wait is lastFailure
// plus the delay minus now, never negative: lastFailure 1000, 2 failures (50) and now 1020 give 30
// ticks.
int64_t LoginThrottle::begin(const std::string &who, int64_t now, bool &turn) {
    std::lock_guard<std::mutex> lock(mutex_);
    turn = false;
    Entry *e = find(who);
    if (e == nullptr) return 0;
    if (e->busy) return -1;
    e->busy = turn = true;
    return std::max<int64_t>(0, e->lastFailure + delayAfter(e->failures) - now);
}

LoginThrottle::Log LoginThrottle::end(const std::string &who, int64_t now, bool turn, bool failed,
                                      int *count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry *e = find(who);
    // Only the attempt that took the turn in begin gives it back, so an attempt refused with -1
    // cannot free another attempt's turn.
    if (e != nullptr && turn) e->busy = false;
    if (!failed) return LogNothing;
    if (e == nullptr) {
        // A slot: one whose failures are forgotten, a new one, else the one that failed
        // longest ago (never one with an attempt in progress).
        Entry *slot = nullptr, *oldest = nullptr;
        for (Entry &x : entries_) {
            if (x.busy) continue;
            // An entry with untold failures is not reused, or the count owed to its next summary
            // would be lost.
            if ((x.failures == 0 || now - x.lastFailure > ForgetTicks) && x.untold == 0) {
                slot = &x;
                break;
            }
            if (oldest == nullptr || x.lastFailure < oldest->lastFailure) oldest = &x;
        }
        if (slot == nullptr && static_cast<int>(entries_.size()) < Slots) slot = &entries_.emplace_back();
        if (slot == nullptr) slot = oldest;
        // Every entry is busy and the table is full, so the failure is not tracked and gets a line
        // of its own.
        if (slot == nullptr) return LogLine;
        *slot = Entry();
        slot->who = who;
        e = slot;
    }
    // Failures older than ForgetTicks no longer count, so the doubling starts again from
    // FirstDelay.
    if (e->failures > 0 && now - e->lastFailure > ForgetTicks) e->failures = 0;
    e->failures = std::min(e->failures + 1, 1000);
    e->lastFailure = now;
    if (!e->windowOpen || now - e->windowStart >= SummaryTicks) {
        // A new minute; what the last one left untold goes out with this failure.
        int untold = e->untold;
        e->windowOpen = true;
        e->windowStart = now;
        e->told = 0;
        e->untold = 0;
        // The summary counts the untold failures plus this one, and told is set to the limit, so
        // later failures of the new minute are only counted.
        if (untold > 0) {
            e->told = ToldPerMinute;
            if (count) *count = untold + 1;
            return LogSummary;
        }
    }
    if (e->told < ToldPerMinute) {
        e->told++;
        return LogLine;
    }
    e->untold++;
    return LogNothing;
}

std::vector<LoginThrottle::Summary> LoginThrottle::due(int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Summary> out;
    for (Entry &e : entries_) {
        if (e.untold > 0 && now - e.windowStart >= SummaryTicks) {
            out.push_back({e.who, e.untold});
            e.untold = 0;
            // The summary starts a new minute whose failures are all counted for the next summary,
            // a minute later at the earliest.
            e.told = ToldPerMinute;
            e.windowStart = now;
        }
    }
    return out;
}

LoginThrottle &loginThrottle() {
    // Allocated on the first call and never deleted, so it is never destroyed during static
    // destruction.
    static LoginThrottle *throttle = new LoginThrottle();
    return *throttle;
}
