#pragma once

// For test programs only (it needs GoogleTest).

#include <gtest/gtest.h>

#include <string>

namespace sim {

// A name of the test now running that no other test run of this process shares: suite and
// test name ('/' of parameterised names as '_') and the number of the run. A test that runs
// more than once in one process (--gtest_repeat) names fresh paths with it each time. The
// number counts the tests started since the first call, so it is unique, not ordinal.
inline std::string testRunName() {
    struct Counter : ::testing::EmptyTestEventListener {
        int runs = 0;
        void OnTestStart(const ::testing::TestInfo&) override { ++runs; }
    };
    static Counter* const counter = [] {
        auto* c = new Counter; // owned by the listener list
        ::testing::UnitTest::GetInstance()->listeners().Append(c);
        return c;
    }();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/')
            c = '_';
    return name + "." + std::to_string(counter->runs);
}

} // namespace sim
