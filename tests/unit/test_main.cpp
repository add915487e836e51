// The main of every unit test binary: GoogleTest's own, but for the exit status of a run in
// which a test was skipped. CTest runs many tests in one process (a shard of a binary) and
// sees only the status; a skip that ended in 0 would be a shard "Passed". Such a run ends
// with SkippedStatus instead, which the registration names as the tests' SKIP_RETURN_CODE:
// CTest then lists it as not run, skipped, without failing. A run with a failure still
// ends with 1, whatever was skipped beside it.
#include <gtest/gtest.h>

namespace {
constexpr int SkippedStatus = 77;
}

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (status == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) return SkippedStatus;
    return status;
}
