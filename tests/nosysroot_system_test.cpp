// Every program of the instrument started on this machine, which is not the instrument board,
// without ZEL_SYSROOT: each refuses at once with one clear line and exit status 1, and none of
// the fixed platform files or sockets appears, nor anything in its working directory.

#include "SystemTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
        char dirTemplate[] = "/tmp/zelnoroot.XXXXXX";
        ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
        const std::string dir = dirTemplate;

        // A program that went on would run until it is killed at the deadline: status -1.
        // The deadline is generous because a sanitizer build on a loaded machine takes
        // seconds to load its libraries.
        // A fresh working directory, no sysroot, standard error into the output too.
        systest::RunOptions options;
        options.directory = dir;
        options.unset = {"ZEL_SYSROOT"};
        options.stderrToo = true;
        const systest::RunResult r = systest::runProgram({program.path}, 20000, options);

        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(r.output, std::string(program.name) +
                                ": ZEL_SYSROOT is not set and this is not the instrument board "
                                "(no /dev/ttymxc1, no /sys/class/gpio): refusing to start\n");
        EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the program wrote into " << dir;
        std::filesystem::remove_all(dir);
        for (const char* path : absentBefore)
            EXPECT_FALSE(pathExists(path)) << path << " appeared";
    }
}
