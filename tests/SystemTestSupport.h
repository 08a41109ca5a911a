#pragma once

// What the system tests share: the launcher started in a sysroot of its own with short
// timings, its control commands, programs run to their end under a deadline, and a
// service-tool peer on the controller's local socket.

#include "basis/Signal.h"
#include "basis/SignalFrame.h"
#include "basis/Var.h"
#include "simcommon/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace systest {

using Clock = std::chrono::steady_clock;

inline int msLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

struct RunResult {
    int status = -1; // the exit status; -1 when it did not exit by itself in time
    std::string output;
};

// Runs argv[0] (no shell, no path search) and collects its standard output until it ends.
// A program still running after timeoutMs is killed, so none outlives a failing test.
// inChild, when given, runs in the child just before the program is started (its standard
// output is the pipe by then): to change its directory, environment or descriptors.
inline RunResult runProgram(const std::vector<std::string>& argv, int timeoutMs,
                            const std::function<void()>& inChild = {}) {
    RunResult result;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        if (inChild)
            inChild();
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return result;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, msLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            timedOut = true;
            break;
        }
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        result.output.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (timedOut)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!timedOut && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

// A service-tool peer over the controller's local socket: plain frames on a plain socket.
class SstPeer {
public:
    SstPeer() = default;
    SstPeer(const SstPeer&) = delete;
    SstPeer& operator=(const SstPeer&) = delete;
    ~SstPeer() {
        if (fd >= 0)
            ::close(fd);
    }
    bool connect(const std::string& path, int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path)
            return false;
        std::copy(path.begin(), path.end(), addr.sun_path);
        while (Clock::now() < deadline) {
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                return true;
            ::close(fd);
            fd = -1;
            ::usleep(20000); // the server is not listening yet: nothing to wait on but the clock
        }
        return false;
    }
    bool send(unsigned short id, const Var& value) {
        SignalFrameBuffer frame;
        return frame.build(id, value) &&
               ::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    }
    // Reads frames until one satisfies done; false after milliseconds.
    template <class Done> bool waitFor(Done done, int ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            SignalFrame::Header h{};
            const unsigned char* payload = nullptr;
            while (reader.next(h, payload) == SignalFrameReader::Complete) {
                Var v;
                try {
                    v = SignalFrame::decodeValue(h.type, payload, h.length);
                } catch (const std::exception&) {
                    continue;
                }
                if (done(h.id, v))
                    return true;
            }
            const int left = msLeft(deadline);
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0)
                return false;
            std::size_t room = 0;
            unsigned char* at = reader.space(room);
            const ssize_t n = ::read(fd, at, room);
            if (n <= 0)
                return false;
            reader.commit(static_cast<std::size_t>(n));
        }
    }
    // Waits for a reported mode among the given ones.
    bool waitForMode(std::initializer_list<int> modes, int ms) {
        return waitFor(
            [&](unsigned short id, const Var& v) {
                return id == Signal::ZEZ_USER_STATE_CHANGED &&
                       std::find(modes.begin(), modes.end(), v.toInt32Type()) != modes.end();
            },
            ms);
    }
    int fd = -1;
    SignalFrameReader reader;
};

// The instrument started by the launcher (ZELSIM_PROGRAM) in a sysroot of its own, with short
// timings and without autostart, so that each test starts measuring itself.
class LaunchedInstrumentTest : public ::testing::Test {
protected:
    // Starts the launcher without the named programs and waits until it is ready; parses the
    // sysroot and the programs' pids from what it prints. With autoStart the controller
    // starts measuring by itself once the signal processor is linked, as the device does when
    // its setting says so. Call under ASSERT_NO_FATAL_FAILURE.
    void launch(const std::vector<std::string>& without, bool autoStart = false) {
        int out[2];
        ASSERT_EQ(0, ::pipe2(out, O_CLOEXEC));
        std::vector<std::string> args{"zelsim", "--sampling-ms", "1500", "--settling-ms",
                                      "300",    "--step-ms",     "50"};
        if (!autoStart)
            args.push_back("--no-autostart");
        for (const auto& name : without) {
            args.push_back("--without");
            args.push_back(name);
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        launcher = ::fork();
        ASSERT_GE(launcher, 0);
        if (launcher == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::execv(ZELSIM_PROGRAM, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        output = out[0];
        ASSERT_TRUE(readUntil("\nready\n", 60)) << header;
        std::istringstream lines(header);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string first, second;
            int pid = 0;
            words >> first >> second;
            if (first == "sysroot")
                root = second;
            if (second == "pid" && (words >> pid))
                children.push_back(pid);
        }
        ASSERT_FALSE(root.empty()) << header;
        ASSERT_GE(children.size(), 2u) << header; // controld and sigprocd at least
    }

    void TearDown() override {
        if (launcher > 0) {
            // The children end with the launcher, even when it is killed.
            ::kill(launcher, SIGKILL);
            ::waitpid(launcher, nullptr, 0);
            sim::removeTree(root);
        }
        if (output >= 0)
            ::close(output);
    }

    // Reads the launcher's output until it holds text; false after seconds.
    bool readUntil(const std::string& text, int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (header.find(text) == std::string::npos) {
            const int left = msLeft(deadline);
            pollfd p{output, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0)
                return false;
            char buf[512];
            const ssize_t n = ::read(output, buf, sizeof buf);
            if (n <= 0)
                return false;
            header.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // Takes in whatever the launcher has printed by now.
    void drainOutput() {
        pollfd p{output, POLLIN, 0};
        char buf[512];
        while (::poll(&p, 1, 0) > 0) {
            const ssize_t n = ::read(output, buf, sizeof buf);
            if (n <= 0)
                return;
            header.append(buf, static_cast<size_t>(n));
        }
    }

    // No program the launcher started has ended (the launcher reports each end), and none
    // logged a sanitizer report.
    void expectProgramsAlive(const std::vector<std::string>& names) {
        drainOutput();
        EXPECT_EQ(header.find(" ended: "), std::string::npos) << header;
        const std::string all = logs(names);
        EXPECT_EQ(all.find("Sanitizer"), std::string::npos) << all;
        EXPECT_EQ(all.find("runtime error:"), std::string::npos) << all;
    }

    // One "zelsim ctl" command; its reply.
    std::string ctl(const std::string& command) {
        std::vector<std::string> args{ZELSIM_PROGRAM, "ctl", "--root", root};
        std::istringstream words(command);
        for (std::string w; words >> w;)
            args.push_back(w);
        return runProgram(args, 20000).output;
    }

    std::string logs(const std::vector<std::string>& names = {"controld", "sigprocd"}) {
        std::string all;
        for (const auto& name : names)
            all += "--- " + name + "\n" + sim::readWholeFile(root + "/log/" + name + ".log");
        return all;
    }

    pid_t launcher = -1;
    int output = -1;
    std::string header;
    std::string root;
    std::vector<int> children;
};

} // namespace systest
