#include "core/ticks.h"

#include <atomic>
#include <ctime>

static std::atomic<TickSource> tickSource{nullptr};

static int64_t rawMonotonicTicks() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 100 + ts.tv_nsec / 10000000;
}

// The clock counts from the daemon's start, as the board's counter does from power-on:
// the first value read is its zero point (the host's monotonic clock counts from the
// host's boot, which would make every uptime shown the host's). It reads 1 there, not 0:
// many places keep 0 for "never" (no lease, no link loss, no stop asked), and an event
// of the first ten milliseconds must not read as one.
static int64_t monotonicTicks() {
    static const int64_t zero = rawMonotonicTicks() - 1;
    return rawMonotonicTicks() - zero;
}

int64_t sysTicks() {
    TickSource source = tickSource.load(std::memory_order_acquire);
    return source ? source() : monotonicTicks();
}

void setTickSource(TickSource source) {
    tickSource.store(source, std::memory_order_release);
}
