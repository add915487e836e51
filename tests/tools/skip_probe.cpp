// A unit test binary whose one test skips itself, with the main every unit test binary
// has: CTest checks with it that such a run ends as skipped (77), and as failed (1) where
// nothing may skip.
#include <gtest/gtest.h>

TEST(SkipProbe, SkipsItself) {
    GTEST_SKIP() << "a planted skip";
}
