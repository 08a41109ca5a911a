// The program's command line, run as a process in an empty sysroot of its own: -h and an
// unknown option must leave without touching any device, socket or file (a running instance's
// valves and pumps stay as they are).

#include "SpeOptions.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kHelp = "Tolvane ZEL HRV Signal Processor .... sigprocd\n"
                          "-h     : Gives this help\n"
                          "-T     : Test Trios ModBus RTU devices and exit \n";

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
