// Every program of the instrument started on this machine, which is not the instrument board,
// without ZEL_SYSROOT: each refuses at once with one clear line and exit status 1, and none of
// the fixed platform files or sockets appears, nor anything in its working directory.

#include "SystemTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool pathExists(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

// What the programs create or bind at fixed paths when they run.
const char* const kFixedPaths[] = {
    "/tmp/startup_ready",      "/tmp/cnt_spe_sock",        "/tmp/cnt_lcp_sock",
    "/tmp/sst_sock",           "/tmp/sys_rq_sock",         "/tmp/wdtsock",
    "/tmp/ModBusMeasurements", "/mnt/sysdata/zelsettings", "/mnt/sysdata/zellogs",
};

struct Program {
    const char* name;
    const char* path;
};

const Program kPrograms[] = {
    {"controld", CONTROLD_PROGRAM},   {"sigprocd", SIGPROCD_PROGRAM},
    {"paneld", PANELD_PROGRAM},       {"modbusd", MODBUSD_PROGRAM},
    {"cmdrunner", CMDRUNNER_PROGRAM}, {"probecheck", PROBECHECK_PROGRAM},
};

// Runs a program in a fresh working directory without a sysroot, standard error into the
// output too, and expects the directory to stay empty. A program that went on would run until
// it is killed at the deadline: status -1. The deadline is generous because a sanitizer build
// on a loaded machine takes seconds to load its libraries.
systest::RunResult runWithoutSysroot(const std::vector<std::string>& args) {
    char dirTemplate[] = "/tmp/zelnoroot.XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return {};
    }
    const std::string dir = dirTemplate;
    systest::RunOptions options;
    options.directory = dir;
    options.unset = {"ZEL_SYSROOT"};
    options.stderrToo = true;
    const systest::RunResult r = systest::runProgram(args, 20000, options);
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the program wrote into " << dir;
    std::filesystem::remove_all(dir);
    return r;
}

} // namespace

TEST(NoSysRootSystem, EveryProgramRefusesOffTheBoard) {
    if (pathExists("/dev/ttymxc1") || pathExists("/sys/class/gpio"))
        GTEST_SKIP() << "this machine has the board's panel line or GPIO: a real board";
#ifdef ZEL_TEST_OWN_NETWORK
    // A program that did not refuse would bind its ports here, not on the machine.
    ASSERT_EQ(zeltest::enterOwnNetwork(), "");
#endif

    std::vector<const char*> absentBefore;
    for (const char* path : kFixedPaths)
        if (!pathExists(path))
            absentBefore.push_back(path);

    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.name);
        const systest::RunResult r = runWithoutSysroot({program.path});

        EXPECT_EQ(r.status, 1) << r.output;
        std::string output = r.output;
        // modbusd writes its version banner, a debug line, before it reads its options.
        const std::size_t firstEnd = output.find('\n');
        if (std::string(program.name) == "modbusd" && firstEnd != std::string::npos &&
            output.substr(0, firstEnd).find("modbusd Version: ") != std::string::npos)
            output.erase(0, firstEnd + 1);
        EXPECT_EQ(output, std::string(program.name) +
                              ": ZEL_SYSROOT is not set and this is not the instrument board "
                              "(no /dev/ttymxc1, no /sys/class/gpio): refusing to start\n");
        for (const char* path : absentBefore)
            EXPECT_FALSE(pathExists(path)) << path << " appeared";
    }
}

// Unknown options: controld, paneld and cmdrunner took -x silently and ran. Each program
// answers its command line before anything else: those that take no options print their
// usage and end with status 2; sigprocd ends with 0 and modbusd ignores the option, as they
// always have; probecheck prints its usage and ends with 255.
TEST(NoSysRootSystem, AnUnknownOptionIsAnsweredBeforeAnything) {
    if (pathExists("/dev/ttymxc1") || pathExists("/sys/class/gpio"))
        GTEST_SKIP() << "this machine has the board's panel line or GPIO: a real board";
#ifdef ZEL_TEST_OWN_NETWORK
    ASSERT_EQ(zeltest::enterOwnNetwork(), "");
#endif
    const std::string refusal =
        ": ZEL_SYSROOT is not set and this is not the instrument board (no /dev/ttymxc1, no "
        "/sys/class/gpio): refusing to start\n";
    struct Case {
        Program program;
        int status;
        std::string output; // the end of what it wrote to standard output and error
    } const cases[] = {
        {kPrograms[0], 2, "Usage: controld\n"},
        {kPrograms[2], 2, "Usage: paneld\n"},
        {kPrograms[4], 2, "Usage: cmdrunner\n"},
        {kPrograms[1], 0, "invalid option -- 'x'\n"},
        {kPrograms[3], 1, std::string("modbusd") + refusal},
        {kPrograms[5], 255, std::string("Usage: ") + PROBECHECK_PROGRAM + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.name);
        const systest::RunResult r = runWithoutSysroot({c.program.path, "-x"});
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_GE(r.output.size(), c.output.size()) << r.output;
        if (r.output.size() >= c.output.size()) {
            EXPECT_EQ(r.output.substr(r.output.size() - c.output.size()), c.output) << r.output;
        }
    }
}
