// Sleeps, line I/O and the small helpers.

#include "toolbox/FdDispatcher.h"
#include "toolbox/Utils.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Written in a signal handler and read by the tests, hence volatile sig_atomic_t. The count
// carries over from one test to the next unless a test clears it.
volatile sig_atomic_t alarms = 0;
void onAlarm(int) {
    alarms = alarms + 1;
}

TEST(Sleep, LastsTheWholeTimeThroughSignals) {
    // Installed without SA_RESTART, so every alarm interrupts the sleep.
    struct sigaction action {};
    action.sa_handler = onAlarm;
    sigemptyset(&action.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
    // First expiry after 20 ms, then one every 20 ms, so about 15 alarms fall within the 300 ms
    // sleep.
    itimerval every20ms{{0, 20000}, {0, 20000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every20ms, nullptr), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZELusleep(300000), 0);
    const auto slept = std::chrono::steady_clock::now() - start;
    // A zero it_value disarms the timer. This has to come before the old action is put back,
    // because the default action of a late SIGALRM would end the test process.
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(slept, std::chrono::milliseconds(300));
    EXPECT_GT(alarms, 0);
}

TEST(Sleep, TimerHelperInstallsAndRemovesTheAlarm) {
    // Drops the count left by the previous test, so the check below can pass only on an alarm of
    // this timer.
    alarms = 0;
    ASSERT_EQ(registerTimer(nullptr, 10, true, onAlarm), 0);
    EXPECT_EQ(ZELnanosleep(100000000UL), 0);
    unregisterTimer();
    EXPECT_GT(alarms, 0);
    EXPECT_EQ(registerSignal(40, onAlarm), 40); // outside 0..32: ignored
}

TEST(LineIo, ReadlineReportsPositionsAndEndOfFile) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(writen(p[1], "ab\nc", 4), 0);
    // With the write end closed, the reader meets end of file after "c" instead of blocking for
    // more.
    close(p[1]);
    char buf[16];
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(readline(p[0], buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "ab\n");
    // A last line without a newline gives one more than its length: 2 for the single byte "c",
    // while "ab\n" gave exactly 3. That keeps it apart from the 0 of a plain end of file.
    EXPECT_EQ(readline(p[0], buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "c");
    EXPECT_EQ(readline(p[0], buf, sizeof buf), 0);
    const std::string trace = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(trace.rfind("Return RC=1 n=1\n", 0), 0u) << trace;
    close(p[0]);

    // p[1] is already closed, so a real write would fail; 0 shows that the length is looked at
    // first.
    EXPECT_EQ(writen(p[1], "x", 0), 0); // nothing to write, no write made
    EXPECT_EQ(writen(-1, "x", 1), -1);
}

TEST(LineIo, LongLineIsCutToTheBuffer) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(writen(p[1], "abcdefgh\n", 9), 0);
    close(p[1]);
    char buf[5];
    ::testing::internal::CaptureStdout();
    // Four characters and the terminator fill the 5 bytes. The result is again one more than the
    // stored length, as no newline was reached.
    EXPECT_EQ(readline(p[0], buf, sizeof buf), 5);
    ::testing::internal::GetCapturedStdout();
    EXPECT_STREQ(buf, "abcd");
    close(p[0]);
}

TEST(Helpers, TextsAndBuffers) {
    // The text depends on the current errno, so it is set right before each call.
    errno = 0;
    EXPECT_STREQ(sys_err_str(), "");
    errno = ENOENT;
    EXPECT_STREQ(sys_err_str(), "(errno = No such file or directory)");

    char when[64];
    EXPECT_TRUE(std::regex_match(ZELLogTime(when, sizeof when),
                                 std::regex(R"(\d{4}/\d{2}/\d{2}-\d{2}:\d{2}:\d{2})")));
    char cut[5];
    EXPECT_EQ(strlen(ZELLogTime(cut, sizeof cut)), 4u);

    StackMem mem(64);
    ASSERT_NE(mem.Str(), nullptr);
    EXPECT_EQ(mem.Size(), 64u);
    for (size_t i = 0; i < mem.Size(); ++i)
        EXPECT_EQ(mem.Str()[i], 0);
    StackMem none(0);
    EXPECT_EQ(none.Str(), nullptr);

    EXPECT_EQ(DropCaches(7), 7);
    EXPECT_EQ(SimulateIntValue("x", 5u), 5u);
    EXPECT_TRUE(SimulateBoolValue("x", true));
    EXPECT_EQ(SimulateFloatValue("x", 1.5f), 1.5f);
}

TEST(Helpers, StopwatchPrintsItsName) {
    ZELTimer* timer = ZELTimerStartV("read %d", 7);
    char buf[64];
    const int n = ZELTimerTimeToBuf(timer, buf, sizeof buf);
    EXPECT_GT(n, 0);
    // regex_match has to cover the whole buffer, so without an end text nothing may follow the
    // dash and its space.
    EXPECT_TRUE(std::regex_match(buf, std::regex(R"(TIMING\(read 7\): +\d+\.\d{6} - )"))) << buf;
    EXPECT_GE(ZELTimerGetusecs(ZELTimerRestart(timer)), 0);
    ::testing::internal::CaptureStdout();
    ZELTimerEnd(timer, "done %s", "now");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(TIMING\(read 7\): +\d+\.\d{6} - done now\n)")))
        << out;
}

} // namespace
