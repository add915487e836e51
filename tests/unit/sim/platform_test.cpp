#include "core/sysroot.h"
#include "sim/sim_platform.h"
#include "sim/standins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// A stand-in that fails to start while the test asks for it.
std::atomic<bool> failStart{false};
sim::StandIn failing(
    "failing", [] { return failStart ? -1 : 0; }, [] {});

// The checks of a failed start in a process of their own, with a sandbox root of their own;
// the number of checks that did not hold.
int checkAFailedStartLeavesNothingBehind() {
    int failures = 0;
    auto expect = [&](bool ok, const char *what) {
        if (!ok) {
            std::fprintf(stderr, "not so: %s\n", what);
            failures++;
        }
    };
    char dir[] = "/tmp/qmr-plat-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("QMR_ROOT", dir, 1);
    if (sysRoot() != std::string(dir)) {
        std::fprintf(stderr, "not so: the sandbox root was read before the test set it (%s)\n",
                     sysRoot().c_str());
        rmdir(dir);
        return 1;
    }
    const std::string socket = sysPath("/run/sim.sock");

    failStart = true;
    expect(simPlatform().start() != 0, "a start with a stand-in that fails fails");
    failStart = false;
    expect(!std::filesystem::exists(socket), "the failed start left no control socket");
    // Only one control thread may serve: a second start works only if the first is gone.
    const bool started = simPlatform().start() == 0;
    expect(started, "a second start works");
    expect(std::filesystem::exists(socket), "the second start serves the control socket");
    if (started) simPlatform().stop();

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return failures;
}

// The daemon returns from main when the platform does not start; nothing the failed start
// began may still run then (a joinable thread destroyed at exit aborts the process). The
// sandbox root is read once per process, and other tests of this binary have read it before
// this one runs: the checks run in a fresh run of the binary (the threadsafe death test
// style starts one), which sets the root before anything reads it.
using SimPlatformDeathTest = ::testing::Test;

TEST_F(SimPlatformDeathTest, AFailedStartLeavesNoControlSocketOrThreadBehind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(checkAFailedStartLeavesNothingBehind()), ::testing::ExitedWithCode(0), "");
}

} // namespace
