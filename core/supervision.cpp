// The runtime of the main thread: signal handlers and the supervision loop.

#include "core/supervision.h"

#include "core/master.h"
#include "core/monilog.h"
#include "core/task.h"
#include "core/ticks.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int64_t BlockTicks = 100; // one supervision block, about 1 s
constexpr int64_t StatusReportTicks = 3000;
constexpr int64_t StopGraceTicks = 500; // the loop leaves this long after the last stop signal

// Signal handlers only do what is safe there: counters, a tick, and write(2).

void writeText(const char *text) {
    (void)!::write(STDOUT_FILENO, text, std::strlen(text));
}

// Formats a signed decimal into buf (at least 12 bytes); async-signal-safe.
const char *decimal(long value, char *buf) {
    char tmp[24];
    int n = 0;
    bool negative = value < 0;
    unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < 22);
    int i = 0;
    if (negative) buf[i++] = '-';
    while (n > 0)
        buf[i++] = tmp[--n];
    buf[i] = '\0';
    return buf;
}

// Formats value as at least eight lower-case hex digits into buf (at least 17 bytes);
// async-signal-safe.
const char *hex8(unsigned long value, char *buf) {
    char tmp[17];
    int n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value && n < 16);
    while (n < 8)
        tmp[n++] = '0';
    int i = 0;
    while (n > 0)
        buf[i++] = tmp[--n];
    buf[i] = '\0';
    return buf;
}

[[noreturn]] void endOnFault(int sig) {
    // A crash ends the process with 128 + the signal number, never as a plain stop;
    // "/var/alive" stays behind, so the next start counts it.
    _exit(128 + sig);
}

// SIGINT and SIGTERM received. The handler only counts them: reading the tick clock
// takes the board's locks, which the interrupted thread may hold (the main loop reads
// the clock all the time), so the main thread stamps shutdownRequestTick instead when
// it sees a new count (noteStopSignals).
std::atomic<int> stopSignals{0};
int stopSignalsSeen = 0;

void noteStopSignals() {
    int n = stopSignals.load();
    if (n != stopSignalsSeen) {
        stopSignalsSeen = n;
        shutdownRequestTick = sysTicks();
    }
}

void onSignal(int sig) {
    int savedErrno = errno;
    if (sig == SIGINT) ++sigIntCount;
    if (sig == SIGINT || sig == SIGTERM) {
        ++stopSignals;
        ++shutdownCount;
    }
    char a[24], b[24], c[24];
    writeText("sigXXX(");
    writeText(decimal(sig, a));
    writeText(") <");
    writeText(Task::currentName());
    writeText("> shutdowns:");
    writeText(decimal(shutdownCount.load(), b));
    writeText(" sigInts:");
    writeText(decimal(sigIntCount.load(), c));
    writeText("\n");
    if (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE) endOnFault(sig);
    errno = savedErrno;
}

void onFatalSignal(int sig, siginfo_t *info, void *) {
    char a[24], b[24], c[24], d[24];
    writeText("Signal ");
    writeText(decimal(sig, a));
    writeText(", errno ");
    writeText(decimal(info ? info->si_errno : 0, b));
    writeText(", code ");
    writeText(decimal(info ? info->si_code : 0, c));
    writeText(", addr ");
    writeText(hex8(info ? static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info->si_addr)) : 0, d));
    writeText("\n");
    endOnFault(sig);
}

} // namespace

void installFatalHandlers() {
    struct Entry {
        int sig;
        const char *failure;
    } entries[] = {
        {SIGSEGV, "SIGSEGV fail to install"}, {SIGILL, "SIGILL fail to install"},
        {SIGABRT, "SIGABRT fail to install"}, {SIGFPE, "SIGFPE fail to install"},
        {SIGSEGV, "SIGSEGV fail to install"}, {SIGBUS, "SIGBUS fail to install"},
        {SIGSYS, "SIGSYS fail to install"},   {SIGXCPU, "SIGXCPU fail to install"},
        {SIGIOT, "SIGIOT fail to install"},   {SIGXFSZ, "SIGXFSZ fail to install"},
    };
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sa.sa_sigaction = onFatalSignal;
    for (const auto &e : entries) {
        if (sigaction(e.sig, &sa, nullptr) < 0) {
            std::perror(e.failure);
            return;
        }
    }
    struct sigaction term {};
    sigemptyset(&term.sa_mask);
    term.sa_flags = SA_RESTART;
    term.sa_handler = onSignal;
    if (sigaction(SIGTERM, &term, nullptr) < 0) std::perror("SIGTERM fail to install");
}

bool installStopHandler(int sig) {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onSignal;
    return sigaction(sig, &sa, nullptr) == 0;
}

int stopSignalsReceived() {
    return stopSignals.load();
}

void superviseTasks(const SupervisionWork &work) {
    int64_t blockStart = sysTicks();
    int64_t lastReport = blockStart;
    bool stopStarted = false;
    // A task that has left the registry may still be tearing down on its thread: the
    // loop also waits for that, within the same grace time.
    while (countTasks() > 0 || runningTaskThreads() > 0) {
        noteStopSignals();
        int64_t now = sysTicks();
        int64_t stopTick = shutdownRequestTick.load();
        if (stopTick != 0 && now - stopTick >= StopGraceTicks) break;
        if (now - lastReport > StatusReportTicks) {
            if (moniEnabled(MoniSta))
                mprintf(MoniSta, __FILE__, __LINE__,
                        "System status: %d threads are alive. Loop: %d. Shutdowns: %d (%d,%d,%d) %d.",
                        countTasks(), loopCount.load(), shutdownCount.load(), static_cast<int>(lastReport),
                        static_cast<int>(now - lastReport), 100, static_cast<int>(now));
            lastReport = now;
        }
        ++loopCount;
        if (now - blockStart > BlockTicks) {
            if (work.block) work.block();
            blockStart = sysTicks();
        }
        if (shutdownCount > 0 && !stopStarted) {
            stopStarted = true;
            requestStop(1);
        }
        if (work.pass) work.pass();
        usleep(100);
    }
}
