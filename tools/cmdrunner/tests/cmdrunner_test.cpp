// cmdrunner against a fake controller on the system-request socket and a recording hwclock
// stand-in in the sysroot's bin.

#include <gtest/gtest.h>

#include "SystemCaller.h"

#include "basis/Signal.h"
#include "basis/SignalFrame.h"
#include "simcommon/SysRoot.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Records each call as "begin <args>" / "end <args>" and exits with the status in
// sim/hwclock.status (0 without it). A second call while one runs records "overlap".
const char* const kHwclockStandIn = R"SH(#!/bin/sh
log="$ZEL_SYSROOT/sim/hwclock.log"
mkdir "$ZEL_SYSROOT/sim/hwclock.running" 2>/dev/null || echo overlap >> "$log"
echo "begin $*" >> "$log"
echo "end $*" >> "$log"
rmdir "$ZEL_SYSROOT/sim/hwclock.running"
exit "$(cat "$ZEL_SYSROOT/sim/hwclock.status" 2>/dev/null || echo 0)"
)SH";

template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The controller's side of /tmp/sys_rq_sock, with plain socket calls: it listens before the
// runner starts, so the runner's first attempt connects.
class FakeController {
public:
    FakeController() {
        const std::string path = sim::SysRoot::get()("/tmp/sys_rq_sock");
        listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        unlink(path.c_str());
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listenFd, 4) != 0)
            ADD_FAILURE() << "fake controller cannot listen: " << std::strerror(errno);
    }
    ~FakeController() {
        if (peer >= 0)
            close(peer);
        close(listenFd);
    }

    bool accept() {
        pollfd entry{listenFd, POLLIN, 0};
        if (poll(&entry, 1, 10000) != 1)
            return false;
        peer = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        return peer >= 0;
    }

    void send(unsigned short id, const Var& value) {
        SignalFrameBuffer frame;
        ASSERT_TRUE(frame.build(id, value));
        ASSERT_EQ(::send(peer, frame.data(), frame.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame.size()));
    }

    // Bytes the runner has written so far and nobody read yet.
    int pending() const {
        int n = 0;
        ioctl(peer, FIONREAD, &n);
        return n;
    }

    // Reads one whole frame; false when none arrives within 10 s.
    bool receive(SignalFrame::Header& header, Var& value) {
        unsigned char head[SignalFrame::HeaderSize];
        if (!readExact(head, sizeof head))
            return false;
        header = SignalFrame::getHeader(head);
        std::string payload(header.length, '\0');
        if (!readExact(payload.data(), payload.size()))
            return false;
        value = SignalFrame::decodeValue(
            header.type, reinterpret_cast<const unsigned char*>(payload.data()), header.length);
        return true;
    }

private:
    bool readExact(void* out, size_t n) {
        auto* p = static_cast<char*>(out);
        while (n > 0) {
            pollfd entry{peer, POLLIN, 0};
            if (poll(&entry, 1, 10000) != 1)
                return false;
            const ssize_t got = recv(peer, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }

    int listenFd = -1;
    int peer = -1;
};

class CmdRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.makeDir("/sim");
        const std::string tool = root.writeFile("/bin/hwclock", kHwclockStandIn);
        chmod(tool.c_str(), 0755);
        root.writeFile("/sim/hwclock.log", "");
        unlink(root("/sim/hwclock.status").c_str());
        unsetenv("ZEL_RESTART");
    }

    void TearDown() override {
        unsetenv("ZEL_RESTART");
        if (caller) {
            caller->disconnect();
            caller->quit();
        }
    }

    // Starts the runner as main() does, with a hand-driven reconnect timer.
    void startRunner() {
        caller = std::make_shared<systemCaller>(systemCaller::kSocketPath, &pool);
        caller->setName("SystemCallerThread");
        caller->init();
        caller->start();
        ASSERT_TRUE(controller.accept());
    }

    std::string hwclockLog() const { return root.readFile("/sim/hwclock.log"); }

    sim::SysRoot& root = sim::SysRoot::get();
    TimerPool pool; // never started: no retry fires by itself
    FakeController controller;
    std::shared_ptr<systemCaller> caller;
};

TEST_F(CmdRunnerTest, SetHwclockRunsHwclockWriteAndReportsNothingOnSuccess) {
    startRunner();
    testing::internal::CaptureStderr();
    controller.send(Signal::SYS_SET_HWCLOCK, Var());
    ASSERT_TRUE(eventually([&] { return hwclockLog() == "begin -w\nend -w\n"; })) << hwclockLog();
    caller->quit(); // the request has been handled once the loop ends
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Failed to set hwclock"),
              std::string::npos);
    EXPECT_EQ(controller.pending(), 0); // nothing goes back to the controller
}

TEST_F(CmdRunnerTest, FailingHwclockWritesTheFailureLine) {
    root.writeFile("/sim/hwclock.status", "1\n");
    startRunner();
    testing::internal::CaptureStderr();
    controller.send(Signal::SYS_SET_HWCLOCK, Var());
    ASSERT_TRUE(eventually([&] { return hwclockLog() == "begin -w\nend -w\n"; }));
    caller->quit();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to set hwclock\n"), std::string::npos) << err;
    EXPECT_EQ(controller.pending(), 0);
}

TEST_F(CmdRunnerTest, RequestsInQuickSuccessionRunOneAfterTheOther) {
    startRunner();
    controller.send(Signal::SYS_SET_HWCLOCK, Var());
    controller.send(Signal::SYS_SET_HWCLOCK, Var(1)); // the value is not used
    ASSERT_TRUE(eventually([&] { return hwclockLog() == "begin -w\nend -w\nbegin -w\nend -w\n"; }))
        << hwclockLog();
}

TEST_F(CmdRunnerTest, RestartSendsTheNotificationWithProcessNumberFour) {
    setenv("ZEL_RESTART", "1", 1);
    startRunner();
    SignalFrame::Header header{};
    Var value;
    ASSERT_TRUE(controller.receive(header, value));
    EXPECT_EQ(header.id, Signal::USER_ZEZ_RESTART_NOTIFICATION_EVENT);
    EXPECT_EQ(value.type, Var::Int32Type);
    EXPECT_EQ(value.toInt32Type(), 4);
    EXPECT_EQ(controller.pending(), 0); // exactly once
}

TEST_F(CmdRunnerTest, NoNotificationWithoutRestart) {
    for (const char* restart : {static_cast<const char*>(nullptr), "0"}) {
        SCOPED_TRACE(restart ? restart : "unset");
        if (restart)
            setenv("ZEL_RESTART", restart, 1);
        FakeController fresh;
        auto runner = std::make_shared<systemCaller>(systemCaller::kSocketPath, &pool);
        runner->init(); // the notification would be written before init returns
        ASSERT_TRUE(fresh.accept());
        EXPECT_EQ(fresh.pending(), 0);
        runner->disconnect();
    }
}

// Started with its standard descriptors closed, the program put its controller link on
// descriptor 2 and wrote the hwclock tool's failure lines into it: they hold /dev/null now.
TEST_F(CmdRunnerTest, ProgramStartedWithClosedStandardDescriptorsKeepsThemOnDevNull) {
    const std::string sysroot = root.path();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("ZEL_SYSROOT", sysroot.c_str(), 1);
        close(0);
        close(1);
        close(2);
        execl(CMDRUNNER_PROGRAM, "cmdrunner", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Once it has connected, its link has a descriptor of its own.
    const bool connected = controller.accept();
    std::string held[3];
    for (int fd = 0; fd < 3; ++fd) {
        char target[256] = {};
        const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        held[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "(closed)";
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(connected);
    for (int fd = 0; fd < 3; ++fd)
        EXPECT_EQ(held[fd], "/dev/null") << "descriptor " << fd;
}

} // namespace
