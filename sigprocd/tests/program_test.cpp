// The program's command line, run as a process in an empty sysroot of its own: -h and an
// unknown option must leave without touching any device, socket or file (a running instance's
// valves and pumps stay as they are).

#include "SigprocTestKit.h"
#include "SpeOptions.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kHelp = "Tolvane ZEL HRV Signal Processor .... sigprocd\n"
                          "-h     : Gives this help\n"
                          "-T     : Test Trios ModBus RTU devices and exit \n"
                          "         (after the full start-up: takes the controller link and "
                          "sets every valve and pump off)\n";

struct ProgramRun {
    int status = -1;
    std::string out;
};

ProgramRun runProgram(const std::vector<std::string>& args, const std::string& sysroot) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        setenv("ZEL_SYSROOT", sysroot.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(SIGPROCD_PROGRAM)};
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(SIGPROCD_PROGRAM, argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    ProgramRun run;
    char buf[256];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0)
        run.out.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

int entriesIn(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    closedir(d);
    return n;
}

} // namespace

TEST(SigprocdProgram, HelpAndUnknownOptionsExitWithZeroTouchingNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } const cases[] = {
        {{"-h"}, kHelp},
        {{"-i", "-h"}, kHelp},
        {{"-x"}, ""},
        {{"-h", "-T"}, kHelp},
    };
    for (const auto& c : cases) {
        char tmpl[] = "/tmp/zsp-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const ProgramRun run = runProgram(c.args, tmpl);
        EXPECT_EQ(run.status, 0) << c.args[0];
        EXPECT_EQ(run.out, c.out) << c.args[0];
        // No device node, GPIO file or socket was created below the sysroot.
        EXPECT_EQ(entriesIn(tmpl), 0) << c.args[0];
        rmdir(tmpl);
    }
}

TEST(SigprocdOptions, FlagsAreReadWithoutActing) {
    struct Case {
        std::vector<const char*> args;
        sigprocd::SpeOptions::Action action;
        bool simulation;
        bool test;
    } const cases[] = {
        {{}, sigprocd::SpeOptions::Action::Run, false, false},
        {{"-i"}, sigprocd::SpeOptions::Action::Run, true, false},
        {{"-T"}, sigprocd::SpeOptions::Action::Run, false, true},
        {{"-i", "-T"}, sigprocd::SpeOptions::Action::Run, true, true},
        {{"-q"}, sigprocd::SpeOptions::Action::Exit, false, false},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("sigprocd")};
        for (auto* a : c.args)
            argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        std::ostringstream out;
        const auto o =
            sigprocd::parseSpeOptions(static_cast<int>(argv.size()) - 1, argv.data(), out);
        EXPECT_EQ(o.action, c.action);
        EXPECT_EQ(o.simulation, c.simulation);
        EXPECT_EQ(o.testTrios, c.test);
        EXPECT_EQ(out.str(), "");
    }
}

namespace {

// sigprocd as a process on the simulated instrument of this test's sysroot, its controller a
// stand-in on the default socket.
class SigprocdProcess : public ::testing::Test {
protected:
    ~SigprocdProcess() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }
    // closeStandard: starts it with descriptors 0-2 closed; otherwise its standard output is
    // read through `out`.
    void launch(const std::vector<const char*>& args, bool closeStandard) {
        int fds[2] = {-1, -1};
        ASSERT_EQ(pipe(fds), 0);
        const std::string sysroot = sptest::root().path();
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("ZEL_SYSROOT", sysroot.c_str(), 1);
            close(fds[0]);
            if (closeStandard) {
                close(fds[1]);
                close(0);
                close(1);
                close(2);
            } else {
                dup2(fds[1], 1);
                close(fds[1]);
            }
            std::vector<char*> argv{const_cast<char*>(SIGPROCD_PROGRAM)};
            for (const char* a : args)
                argv.push_back(const_cast<char*>(a));
            argv.push_back(nullptr);
            execv(SIGPROCD_PROGRAM, argv.data());
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
    }
    std::string heldBy(int fd) const {
        char target[256] = {};
        const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, static_cast<size_t>(n)) : "(closed)";
    }

    sptest::Instrument instrument;
    sptest::FakeController controller{"/tmp/cnt_spe_sock"};
    pid_t pid = -1;
    int out = -1;
};

} // namespace

// Started with its standard descriptors closed, the program's standard output became an ADC
// node: they hold /dev/null now.
TEST_F(SigprocdProcess, StartedWithClosedStandardDescriptorsKeepsThemOnDevNull) {
    launch({"-i"}, true);
    // Connected: the ADC nodes and the link have descriptors of their own by now.
    ASSERT_TRUE(
        sptest::eventually([&] { return controller.connected(); }, std::chrono::seconds(60)));
    for (int fd = 0; fd < 3; ++fd)
        EXPECT_EQ(heldBy(fd), "/dev/null") << "descriptor " << fd;
}

// -T runs the whole start-up before the sensor report: it takes the controller link (a
// running sigprocd loses it) and sets every valve and pump off, then ends with status 0.
TEST_F(SigprocdProcess, TestModeConnectsSetsValvesAndPumpsOffPrintsTheReportAndEnds) {
    for (int g : sigprocd::speApp::kValveGpios)
        sptest::root().writeFile("/sys/class/gpio/gpio" + std::to_string(g) + "/value", "1");
    for (int g : sigprocd::speApp::kPumpGpios)
        sptest::root().writeFile("/sys/class/gpio/gpio" + std::to_string(g) + "/value", "1");
    launch({"-T"}, false);
    bool connected = false;
    int status = -1;
    // The start-up waits for the first ADC samples in pauses of 2 s; the report takes one
    // sensor-bus transaction after the other.
    const bool ended = sptest::eventually(
        [&] {
            connected = connected || controller.connected();
            return waitpid(pid, &status, WNOHANG) == pid;
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(ended);
    pid = -1;
    std::string report;
    char buf[512];
    for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<size_t>(n));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(connected);
    EXPECT_NE(report.find("pH                                 : "), std::string::npos) << report;
    for (int g : sigprocd::speApp::kValveGpios)
        EXPECT_EQ(instrument.gpio.output(g), 0) << "valve " << g;
    for (int g : sigprocd::speApp::kPumpGpios)
        EXPECT_EQ(instrument.gpio.output(g), 0) << "pump " << g;
}
