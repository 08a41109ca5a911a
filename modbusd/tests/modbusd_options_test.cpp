// The program's command line: after the version banner, -h prints its four lines and ends
// with 0 before it opens any socket.

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>

#ifndef MODBUSD_PATH
#error "MODBUSD_PATH names the modbusd program"
#endif

TEST(ModbusdOptions, HelpPrintsFourLinesAndEnds) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        // A sysroot that does not exist: had the program touched a socket or file, it would
        // not have got far; -h must not need it.
        ::setenv("ZEL_SYSROOT", "/nonexistent-modbusd-test-root", 1);
        ::execl(MODBUSD_PATH, MODBUSD_PATH, "-x", "-h", "-d", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The version banner comes first, as the program has always written it before reading
    // its options; -h once answered before it.
    const std::size_t firstEnd = text.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    EXPECT_NE(text.substr(0, firstEnd).find("D: "), std::string::npos) << text;
    EXPECT_NE(text.substr(0, firstEnd).find(" \tmodbusd Version: "), std::string::npos) << text;
    EXPECT_EQ(text.substr(firstEnd + 1),
              "Tolvane ZEL HVR ModBus Server .... modbusd\n"
              "-h     : Gives this help\n"
              "-d     : Print received/sent packets in hexadecimal (bytes) \n"
              "-i IP  : Connect to ZEZ running on IP address\n");
}
