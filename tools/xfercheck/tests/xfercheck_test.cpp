// xfercheck run as a program against a modbusd inside the test process, whose fake controller
// answers as the measurement-log service does: its exact output and exit status, the bounded
// wait, and the command-line errors. Every run is killed after a deadline.

#include "download_test_util.h"
#include "modbus_test_util.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <sys/wait.h>

#ifndef XFERCHECK_PATH
#error "XFERCHECK_PATH names the xfercheck program"
#endif

using namespace mbtest;
using namespace dltest;
using namespace Signal;

namespace {

// A started xfercheck; finish() collects its standard error and exit status.
class ToolRun {
public:
    explicit ToolRun(const std::vector<std::string>& args) {
        int err[2];
        if (::pipe(err) != 0)
            return;
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(XFERCHECK_PATH));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(err[1], 2);
            ::close(err[0]);
            ::close(err[1]);
            ::execv(XFERCHECK_PATH, argv.data());
            ::_exit(127);
        }
        ::close(err[1]);
        mFd = err[0];
    }
    ~ToolRun() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        if (mFd >= 0)
            ::close(mFd);
    }

    // The exit status (-1 when killed at the deadline) and everything written to standard error.
    std::pair<int, std::string> finish(int timeoutMs = 20000) {
        std::string text;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                break;
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char buf[512];
            const ssize_t n = ::read(mFd, buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        int status = 0;
        const bool ended = std::chrono::steady_clock::now() < deadline; // its stderr closed
        if (!ended)
            ::kill(mPid, SIGKILL);
        ::waitpid(mPid, &status, 0);
        mPid = -1;
        if (!ended)
            return {-1, text};
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
    }

private:
    pid_t mPid = -1;
    int mFd = -1;
};

// The output without its blank lines.
std::string withoutBlankLines(const std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (!line.empty())
            out += line + "\n";
    return out;
}

std::string timeLine(std::time_t now) {
    const long start = now - now % 86400;
    return "Time set to " + std::to_string(start) + " -> " + std::to_string(start + 86399) + "\n";
}

class XfercheckTest : public KnownValuesTest {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        KnownValuesTest::SetUp();
    }
    std::vector<std::string> args(std::vector<std::string> more) {
        std::vector<std::string> a = {"-p", std::to_string(mb->boundPort2())};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    static constexpr const char* Coils = "COILS: ON OFF OFF OFF ON OFF ON OFF \n";
};

TEST_F(XfercheckTest, ReadsTheCoilsAndTheMiddleOfTodaysExtract) {
    controller->clear();
    const std::time_t before = std::time(nullptr);
    ToolRun run(args({"localhost"}));
    const int range = controller->waitFor(USER_ZEZ_GET_MEASUREMENT_LOG_RANGE_DATES);
    ASSERT_GE(range, 0);
    const std::vector<unsigned char> asked = bytesOf(controller->received()[range].value);
    ASSERT_EQ(asked.size(), 8u);
    const std::uint32_t start =
        asked[0] | asked[1] << 8 | asked[2] << 16 | std::uint32_t(asked[3]) << 24;
    EXPECT_EQ(start % 86400, 0u);
    controller->send(ZEZ_USER_GET_MEASUREMENT_LOG_RANGE_ACK, rangeReply(0, 10));
    ASSERT_GE(controller->waitFor(USER_ZEZ_GET_MEASUREMENT_LOG_RECORDS), 0);
    controller->send(ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK, recordsReply(0, 10));
    auto [status, text] = run.finish();
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(status, 0) << text;
    const std::string extractText = extract(0, 10);
    const std::size_t size = extractText.size();
    const std::string tail = "File size is " + std::to_string(size) + "\nRead " +
                             extractText.substr(size / 2, 38) + "\n";
    // No line for the busy answers of the size reads while the extract is written.
    const std::string got = withoutBlankLines(text);
    // The day may turn while the program runs.
    EXPECT_TRUE(got == Coils + timeLine(before) + tail || got == Coils + timeLine(after) + tail)
        << text;
}

TEST_F(XfercheckTest, WaitForTheSizeIsBoundedByItsOption) {
    ToolRun run(args({"-w", "1", "127.0.0.1"}));
    ASSERT_GE(controller->waitFor(USER_ZEZ_GET_MEASUREMENT_LOG_RANGE_DATES), 0);
    const std::time_t before = std::time(nullptr);
    auto [status, text] = run.finish(); // the range is never answered
    EXPECT_EQ(status, 1) << text;
    // Busy answers all along, and not one line for them.
    const std::string got = withoutBlankLines(text);
    EXPECT_TRUE(got == Coils + timeLine(before) + "No file size after 1 s\n" ||
                got == Coils + timeLine(std::time(nullptr)) + "No file size after 1 s\n")
        << text;
}

TEST_F(XfercheckTest, CommandLineErrorsAndARefusedConnection) {
    // A port nothing listens on: taken from the system, then closed.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string closedPort = std::to_string(ntohs(a.sin_port));
    ::close(fd);

    const std::string usage =
        std::string("Usage: ") + XFERCHECK_PATH + " [-p PORT] [-w SECONDS] <SensorName>\n";
    const struct {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{}, usage},
        {{"-w", "0", "localhost"}, usage},
        {{"-p", "70000", "localhost"}, usage},
        {{"-p", closedPort, "127.0.0.1"}, "Cannot connect on socket " + closedPort + "\n"},
    };
    for (const auto& c : cases) {
        ToolRun run(c.args);
        auto [status, text] = run.finish();
        EXPECT_EQ(status, 255) << c.output;
        EXPECT_EQ(text, c.output);
    }
}

} // namespace
