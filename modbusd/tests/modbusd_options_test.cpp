// The program's command line: after the version banner, -h prints its four lines and ends
// with 0 before it opens any socket. And a program that cannot start says so and ends.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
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

// Fault: started with 100 or more descriptors open, modbusd made a dispatcher that could never
// wake up and hung without a word. It says why it cannot start and ends with 1 now.
TEST(ModbusdOptions, StartedWith120DescriptorsOpenItSaysSoAndEnds) {
    char root[] = "/tmp/zel-mbfd.XXXXXX";
    ASSERT_NE(::mkdtemp(root), nullptr);
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], 2);
        ::close(err[0]);
        ::close(err[1]);
        // Inherited across exec: 0 to 119 taken.
        for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0 && fd < 119;)
            fd = ::open("/dev/null", O_RDONLY);
        ::setenv("ZEL_SYSROOT", root, 1);
        ::execl(MODBUSD_PATH, MODBUSD_PATH, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(err[1]);
    std::string text;
    char buf[512];
    pollfd p{err[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::poll(&p, 1, 100) > 0) {
            const ssize_t n = ::read(err[0], buf, sizeof buf);
            if (n <= 0) {
                ended = true; // every copy of the write end is closed: the program is gone
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(err[0]);
    if (!ended)
        ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::rmdir(root);
    ASSERT_TRUE(ended) << "still running after 20 s: " << text;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(text.find("modbusd: cannot start: SocketDispatcher: wake-up descriptor "),
              std::string::npos)
        << text;
}
