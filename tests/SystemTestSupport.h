#pragma once

// What the system tests share: the launcher started in a sysroot of its own with short
// timings, its control commands, programs run to their end under a deadline, and a
// service-tool peer on the controller's local socket.

#include "zeltest/OwnNetwork.h"
#include "zeltest/Unavailable.h"

#include "basis/Signal.h"
#include "basis/SignalFrame.h"
#include "basis/Var.h"
#include "simcommon/Files.h"
#include "simcommon/RunProgram.h"
#include "simlauncher/ServiceTool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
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

using sim::msLeft;
using sim::RunOptions;
using sim::runProgram;
using sim::RunResult;

// Repeats attempt, pollMs apart, until it returns true; false once ms have passed. For state
// that nothing announces: a server still coming up, a value a client polls for.
template <class Attempt> bool retryUntil(Attempt attempt, int ms, int pollMs = 100) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (attempt())
            return true;
        if (Clock::now() >= deadline)
            return false;
        ::usleep(static_cast<useconds_t>(pollMs) * 1000); // the next poll: only the clock
    }
}

// How often `what` stands in `all`, overlapping ones counted.
inline std::size_t occurrences(const std::string& all, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1))
        ++n;
    return n;
}

// The block-character screen back to 80 rows of '#' (lit) and '.' (dark); empty rows when
// a line holds anything but the four glyphs.
inline std::vector<std::string> decodeBlocks(const std::string& text) {
    static const std::pair<std::string, const char*> kGlyphs[] = {
        {" ", ".."}, {"\u2580", "#."}, {"\u2584", ".#"}, {"\u2588", "##"}};
    std::vector<std::string> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::string upper, lower;
        for (size_t at = 0; at < line.size();) {
            bool known = false;
            for (const auto& [glyph, pixels] : kGlyphs) {
                if (line.compare(at, glyph.size(), glyph) == 0) {
                    upper += pixels[0];
                    lower += pixels[1];
                    at += glyph.size();
                    known = true;
                    break;
                }
            }
            if (!known)
                return {};
        }
        rows.push_back(upper);
        rows.push_back(lower);
    }
    return rows;
}

// A service-tool peer over the controller's local socket: plain frames on a plain socket.
class SstPeer : public sim::ServiceToolPeer {
public:
    // Connects to the socket at path, trying again until it listens; false after seconds.
    bool connect(const std::string& path, int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < deadline) {
            if (connectPath(path))
                return true;
            ::usleep(20000); // the server is not listening yet: nothing to wait on but the clock
        }
        return false;
    }
    // Waits for a reported mode among the given ones. The controller broadcasts a mode only
    // when it changes, and the launcher is ready once the signal processor has linked, which
    // on a loaded machine can be after standby was broadcast: so the current mode is asked
    // for as well.
    bool waitForMode(std::initializer_list<int> modes, int ms) {
        if (!send(Signal::USER_ZEZ_GET_STATE, Var(Var::CharType)))
            return false;
        return waitFor(
            [&](unsigned short id, const Var& v) {
                return (id == Signal::ZEZ_USER_STATE_CHANGED || id == Signal::ZEZ_USER_STATE_ACK) &&
                       std::find(modes.begin(), modes.end(), v.toInt32Type()) != modes.end();
            },
            ms);
    }
};

// The instrument started by the launcher (ZELSIM_PROGRAM) in a sysroot of its own, with short
// timings and without autostart, so that each test starts measuring itself.
class LaunchedInstrumentTest : public ::testing::Test {
protected:
    // Starts the launcher without the named programs and waits until it is ready; parses the
    // sysroot and the programs' pids from what it prints. With autoStart the controller
    // starts measuring by itself once the signal processor is linked, as the device does when
    // its setting says so. Call under ASSERT_NO_FATAL_FAILURE.
    void launch(const std::vector<std::string>& without, bool autoStart = false,
                const std::vector<std::string>& extra = {}) {
#ifdef ZEL_TEST_OWN_NETWORK
        const std::string network = zeltest::enterOwnNetwork();
        ASSERT_EQ(network, "") << "no network namespace of its own for this test (run as root, "
                                  "or configure with -DZEL_TEST_OWN_NETWORK=OFF)";
#endif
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
        args.insert(args.end(), extra.begin(), extra.end());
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

    // The ModBus TCP port the launcher printed for modbusd; 0 when it printed none.
    int modbusPort() const {
        const std::string tag = "ModBus TCP    127.0.0.1:";
        const auto at = header.find(tag);
        return at == std::string::npos ? 0 : std::atoi(header.c_str() + at + tag.size());
    }

    // One "zelsim ctl" command; its reply.
    std::string ctl(const std::string& command) {
        std::vector<std::string> args{ZELSIM_PROGRAM, "ctl", "--root", root};
        std::istringstream words(command);
        for (std::string w; words >> w;)
            args.push_back(w);
        return runProgram(args, 20000).output;
    }

    // The state of one panel LED as "zelsim ctl leds" tells it ("lit (1)"), or the whole reply
    // when it names no such LED.
    std::string led(int id) {
        const std::string all = ctl("leds");
        const std::string tag = "led " + std::to_string(id) + " ";
        std::istringstream lines(all);
        for (std::string line; std::getline(lines, line);) {
            const auto colon = line.find(": ");
            if (line.rfind(tag, 0) == 0 && colon != std::string::npos)
                return line.substr(colon + 2);
        }
        return all;
    }

    std::string logs(const std::vector<std::string>& names = {"controld", "sigprocd"}) {
        std::string all;
        for (const auto& name : names)
            all += "--- " + name + "\n" + sim::readWholeFile(root + "/log/" + name + ".log");
        return all;
    }

    // After a failed test: the panel's screen as PNG (pngName in the test's temp dir) and as
    // text, then the logs of the programs named, on standard error.
    void reportPanelOnFailure(const std::string& pngName, const std::vector<std::string>& names) {
        if (!HasFailure() || root.empty())
            return;
        const std::string png = ::testing::TempDir() + pngName;
        std::fprintf(stderr, "%s\nscreen:\n%s\n%s\n", ctl("screen --png " + png).c_str(),
                     ctl("screen").c_str(), logs(names).c_str());
    }

    pid_t launcher = -1;
    int output = -1;
    std::string header;
    std::string root;
    std::vector<int> children;
};

} // namespace systest
