// The main of every unit test binary: GoogleTest's own, but for the exit status of a run in
// which a test was skipped. CTest runs many tests in one process (a shard of a binary) and
// sees only the status; a skip that ended in 0 would be a shard "Passed". Such a run ends
// with SkippedStatus instead, which the registration names as the tests' SKIP_RETURN_CODE:
// CTest then lists it as not run, skipped, without failing. A run with a failure still
// ends with 1, whatever was skipped beside it.
//
// Where nothing may skip (scripts/test run as root sets QMR_TEST_NO_SKIP: every test can
// run there), a skip is a failure: the run lists the skipped tests and ends with 1, so a
// test that turns a fault into a skip cannot pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {
constexpr int SkippedStatus = 77;

bool skipsRefused() {
    const char *v = std::getenv("QMR_TEST_NO_SKIP");
    return v != nullptr && *v != '\0' && *v != '0';
}

void listSkipped() {
    const ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); i++) {
        const ::testing::TestSuite &suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); j++) {
            const ::testing::TestInfo &test = *suite.GetTestInfo(j);
            if (test.result() != nullptr && test.result()->Skipped())
                std::fprintf(stderr, "SKIPPED WHERE NOTHING MAY SKIP: %s.%s\n", suite.name(), test.name());
        }
    }
}
} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (status == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) {
        if (!skipsRefused()) return SkippedStatus;
        listSkipped();
        return 1;
    }
    return status;
}
