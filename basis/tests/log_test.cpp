/*
 * Checks the log functions and text helpers by capturing stderr or stdout and comparing whole
 * lines, colour codes included. Syslog output goes to the vsyslog defined here, which collects
 * lines in syslogLines; the test that reads them clears the list before each case. The DebugLines
 * tests share _threadPadding, the widest tag printed so far in the process, so their expected
 * blanks depend on what has run before.
 */
#include "basis/Log.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace log_test {

// Stand-in for the C library's vsyslog: this definition in the test program takes the place
// of the real one for the library too, so no test line reaches the machine's syslog.
namespace {
struct SyslogLine {
    int priority;
    std::string text;
};
// Has no lock, so lines may be sent to syslog from one thread only; the concurrent test below logs
// to stderr alone.
std::vector<SyslogLine> syslogLines;
} // namespace

// C linkage gives this the plain symbol name despite the enclosing namespace, which is what lets
// it replace the library function.
extern "C" void vsyslog(int priority, const char* format, va_list args) {
    char buf[512];
    vsnprintf(buf, sizeof buf, format, args);
    syslogLines.push_back({priority, buf});
}

namespace {

const std::string kEsc = "\x1b";

std::string logToStderr(int dest) {
    testing::internal::CaptureStderr();
    ZELLogMsg(dest, "x=%d", 5);
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(LogMsg, DestinationsChooseStderrAndSyslog) {
    struct Case {
        int dest;
        const char* stderrText;
        bool toSyslog;
    } cases[] = {
        {LogToBoth, "x=5\n", true},
        {LogToStderr, "x=5\n", false},
        {LogToSyslog, "", true},
        {0, "", false},
        {4, "", false},
        {-1, "", false},
    };
    // Values other than the three named destinations, such as 0, 4 and -1, write nothing at all.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dest);
        syslogLines.clear();
        EXPECT_EQ(logToStderr(c.dest), c.stderrText);
        if (c.toSyslog) {
            ASSERT_EQ(syslogLines.size(), 1u);
            EXPECT_EQ(syslogLines[0].priority, 8); // user facility, emergency level
            EXPECT_EQ(syslogLines[0].text, "x=5");
        } else {
            EXPECT_TRUE(syslogLines.empty());
        }
    }
}

TEST(LogMsg, ConcurrentLinesDoNotInterleave) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Each thread repeats its own letter 40 times, so a line mixed from two threads shows
            // as a wrong length or as two different letters.
            const std::string body(40, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                ZELLogMsg(LogToStderr, "%s", body.c_str());
        });
    for (auto& th : threads)
        th.join();
    const std::string out = testing::internal::GetCapturedStderr();

    int lines = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        const size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(pos, end - pos);
        ASSERT_EQ(line.size(), 40u) << line;
        EXPECT_EQ(line, std::string(40, line[0]));
        ++lines;
        pos = end + 1;
    }
    // 4 threads with 200 lines each make 800, so no line may be lost either.
    EXPECT_EQ(lines, kThreads * kLines);
}

TEST(DebugLines, TagsArePaddedToTheWidestSoFar) {
    // Wider than any tag printed before in this program, so the width is known.
    const std::string wide(40, 'W');
    testing::internal::CaptureStdout();
    __dbg(wide.c_str(), "first");
    __dbg("T", "second");
    // Null tag and text are printed as empty, and a null tag gets no padding.
    __dbg(nullptr, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string head = kEsc + "[32mD: " + kEsc + "[0m";
    // T takes one of the 40 columns, so 39 blanks follow it.
    EXPECT_EQ(out, head + wide + ": first\n" + head + "T" + std::string(39, ' ') + ": second\n" +
                       head + ": \n");
    EXPECT_EQ(_threadPadding.load(), 40u);
}

TEST(DebugLines, ErrorAndAssertionLines) {
    // Taken from the current width, so the test works alone or after others. Tsk fills 3 columns:
    // a width of 40 leaves 37 blanks, and a width of 3 or less leaves none.
    const std::string pad(
        static_cast<size_t>(_threadPadding.load()) > 3 ? _threadPadding.load() - 3 : 0, ' ');
    testing::internal::CaptureStderr();
    __err("Tsk", "a.cpp", 42, "onData", "bad frame");
    __assert__("Tsk", "b.cpp", 7, "check", "n > 0");
    __err(nullptr, nullptr, 1, nullptr, nullptr);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, kEsc + "[31mE: Tsk" + pad + " bad frame" + kEsc +
                       "[0m   (a.cpp:42  onData(...))\n" + kEsc + "[31mASSERT: Tsk" + pad +
                       " n > 0" + kEsc + "[0m   (b.cpp:7  check(...))\n" + kEsc +
                       "[31mE:  " + kEsc + "[0m   (:1  (...))\n");
}

TEST(DebugLines, LevelledLinesFollowTheEnvironment) {
    struct Case {
        const char* env; // null: unset
        int level;
        bool printed;
    } cases[] = {
        {nullptr, 0, false}, {"3", 3, true}, {"3", 4, false}, {"3", -1, true}, {"0", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.env ? c.env : "unset") << " level " << c.level);
        // Changed between calls in one process, so the level must be read anew at each call. A
        // line is printed if its level is not above the variable: with "3", levels 3 and -1 pass
        // and 4 does not. Unset, even level 0 is silent.
        if (c.env)
            setenv("ZELDBGLEVEL", c.env, 1);
        else
            unsetenv("ZELDBGLEVEL");
        testing::internal::CaptureStdout();
        __dbgLevelled("Tag", c.level, "text");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.printed ? kEsc + "[32mD: " + kEsc + "[0mTag text\n" : "");
    }
    unsetenv("ZELDBGLEVEL");
}

TEST(TextHelpers, HexForms) {
    const unsigned char bytes[] = {0x0A, 0xFF, 0x41, 0x00, 0x7E};
    // Each byte is followed by a blank, the last one too.
    EXPECT_EQ(toHex(bytes, 2), "0A FF ");
    EXPECT_EQ(toHex(bytes, 0), "");
    EXPECT_EQ(toHex(bytes, -3), "");
    EXPECT_EQ(toHexNonPrintable(bytes + 2, 2), "A(0x00)");
    // 0x7E is the last printable ASCII character and stays as it is.
    EXPECT_EQ(toHexNonPrintable(bytes, 5), "(0x0A)(0xFF)A(0x00)~");
    EXPECT_EQ(toHexNonPrintable(bytes, 0), "");
}

TEST(TextHelpers, TrimCutsInPlace) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  ab  ", "ab"}, {"   ", ""}, {"", ""}, {"a b\t\n", "a b"}, {"\tx", "x"}, {"y", "y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string buf(c.in);
        // Returns a pointer into the given buffer, not a copy. For "  ab  " it points at index 2,
        // and the text now ends at index 4, so the buffer must be writable and outlive the result.
        char* r = trim(buf.data());
        EXPECT_STREQ(r, c.out);
        // The trailing white space is cut in the caller's buffer.
        EXPECT_STREQ(buf.c_str() + (r - buf.data()), c.out);
    }
}

TEST(TextHelpers, SplitDropsEmptyFields) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split("a,,b"), (V{"a", "b"}));
    EXPECT_EQ(split(",a,,b,"), (V{"a", "b"}));
    EXPECT_EQ(split(""), V{});
    EXPECT_EQ(split(",,,"), V{});
    // Only empty fields are dropped; blanks around a field belong to it.
    EXPECT_EQ(split(" a , b"), (V{" a ", " b"}));
}

} // namespace log_test
