#pragma once

// A test that cannot run for want of something outside the build (a peer program that does
// not start, a fixed port another process holds) skips with its reason in a developer's own
// build. Where ZEL_TEST_STRICT is set to anything but 0 (.ci/run sets it: it installs every
// peer itself and gives the tests their own network) the same reason fails the test instead.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace zeltest {

inline bool strictRun() {
    const char* value = std::getenv("ZEL_TEST_STRICT");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// The last non-empty line of a program's output: the error of a failed Python import.
inline std::string lastLine(const std::string& output) {
    std::string::size_type end = output.find_last_not_of("\r\n");
    if (end == std::string::npos)
        return "(no output)";
    const std::string::size_type begin = output.rfind('\n', end);
    return output.substr(begin == std::string::npos ? 0 : begin + 1,
                         end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

} // namespace zeltest

// Use as a statement in a test body or SetUp: ZEL_TEST_UNAVAILABLE("mbpoll: " << why);
#define ZEL_TEST_UNAVAILABLE(message)                                                              \
    do {                                                                                           \
        if (::zeltest::strictRun())                                                                \
            FAIL() << message << " (ZEL_TEST_STRICT is set: this run must not skip it)";           \
        else                                                                                       \
            GTEST_SKIP() << message;                                                               \
    } while (0)
