/*
 * Checks LogLimiter's interval rule with times passed in by hand, so no test waits, and then the
 * held-back count as it appears in a captured stderr line.
 */
#include "basis/LogLimiter.h"
#include "basis/Log.h"

#include <gtest/gtest.h>

namespace basis_log_limiter_test {

TEST(LogLimiter, OneLineAnIntervalWithTheCountHeldBack) {
    LogLimiter limiter(1000);
    unsigned held = 99;
    EXPECT_TRUE(limiter.allowAt(5000, &held));
    EXPECT_EQ(held, 0u);
    EXPECT_FALSE(limiter.allowAt(5001));
    EXPECT_FALSE(limiter.allowAt(5999));
    // Exactly 1000 after the last allowed line is enough. The count covers the refusals at 5001
    // and 5999, and reporting it starts it again at zero.
    EXPECT_TRUE(limiter.allowAt(6000, &held));
    EXPECT_EQ(held, 2u);
    EXPECT_TRUE(limiter.allowAt(9000, &held));
    EXPECT_EQ(held, 0u);
}

TEST(LogLimiter, ResetAllowsTheNextLineAtOnceAndKeepsTheCount) {
    LogLimiter limiter(60000);
    EXPECT_TRUE(limiter.allowAt(0));
    EXPECT_FALSE(limiter.allowAt(10));
    limiter.reset();
    unsigned held = 0;
    // Only 20 of 60000 have passed, so reset() alone opens the gate.
    EXPECT_TRUE(limiter.allowAt(20, &held));
    EXPECT_EQ(held, 1u);
}

TEST(LogLimiter, WritesTheHeldBackCountOnTheNextLine) {
    LogLimiter limiter(60000);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ZELLogLimited(limiter, ::LogToStderr, "bind failed: %d", 1));
    EXPECT_FALSE(ZELLogLimited(limiter, ::LogToStderr, "bind failed: %d", 2));
    limiter.reset();
    EXPECT_TRUE(ZELLogLimited(limiter, ::LogToStderr, "bind failed: %d", 3));
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "bind failed: 1\nbind failed: 3 (1 more since the last)\n");
}

} // namespace basis_log_limiter_test
