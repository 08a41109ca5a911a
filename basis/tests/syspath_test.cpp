#include "basis/SysPath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace syspath_test {

// The sysroot is read once per process, so each case runs in a child process of its own.
namespace {

std::string resolveIn(const char* root, const char* path) {
    if (root)
        setenv("ZEL_SYSROOT", root, 1);
    else
        unsetenv("ZEL_SYSROOT");
    return ZELSystemPath(path);
}

} // namespace

TEST(SysPathDeathTest, ResolvesUnderTheSysRootOnly) {
    struct Case {
        const char* root;
        const char* path;
        const char* expected;
    } cases[] = {
        {nullptr, "/tmp/cnt_spe_sock", "/tmp/cnt_spe_sock"},
        {"/tmp/sr", "/tmp/cnt_spe_sock", "/tmp/sr/tmp/cnt_spe_sock"},
        {"/tmp/sr/", "/dev/watchdog", "/tmp/sr/dev/watchdog"},
        {"/tmp/sr", "relative/file", "relative/file"},
        {"not-absolute", "/etc/hostname", "/etc/hostname"},
        {"", "/etc/hostname", "/etc/hostname"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                std::string got = resolveIn(c.root, c.path);
                std::exit(got == c.expected ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << (c.root ? c.root : "(unset)") << " " << c.path;
    }
}

namespace {

struct PlatformCase {
    const char* sysroot;           // ZEL_SYSROOT, null when unset
    std::set<std::string> present; // what the probe finds ("dir/": a directory)
    bool allowed;
    const char* why; // the reason given when refused
};

} // namespace

TEST(PlatformCheck, StartsOnTheBoardOrInASysRootOnly) {
    const std::set<std::string> board = {"/dev/ttymxc1", "/sys/class/gpio"};
    const PlatformCase cases[] = {
        {nullptr, board, true, ""},
        {nullptr,
         {},
         false,
         "ZEL_SYSROOT is not set and this is not the instrument board (no /dev/ttymxc1, no "
         "/sys/class/gpio)"},
        // GPIO alone is any small Linux board, a pty named like the line is no board either.
        {nullptr,
         {"/sys/class/gpio"},
         false,
         "ZEL_SYSROOT is not set and this is not the instrument board (no /dev/ttymxc1)"},
        {nullptr,
         {"/dev/ttymxc1"},
         false,
         "ZEL_SYSROOT is not set and this is not the instrument board (no /sys/class/gpio)"},
        // A sysroot needs no board, and the board does not excuse a sysroot that would
        // resolve to the machine's own paths.
        {"/tmp/sr", {"/tmp/sr/"}, true, ""},
        {"/tmp/sr//", {"/tmp/sr/"}, true, ""},
        {"/tmp/sr", board, false, "ZEL_SYSROOT \"/tmp/sr\" is not a directory"},
        {"", board, false, "ZEL_SYSROOT is set but empty"},
        {"tmp/sr", board, false, "ZEL_SYSROOT \"tmp/sr\" is not an absolute path"},
        {"/", board, false, "ZEL_SYSROOT \"/\" names this machine's own root"},
        {"//", board, false, "ZEL_SYSROOT \"//\" names this machine's own root"},
    };
    for (const PlatformCase& c : cases) {
        const auto exists = [&c](const std::string& path) { return c.present.count(path) > 0; };
        std::string why;
        EXPECT_EQ(ZELPlatformPresentOrSimulated(c.sysroot, exists, why), c.allowed)
            << (c.sysroot ? c.sysroot : "(unset)");
        EXPECT_EQ(why, c.why) << (c.sysroot ? c.sysroot : "(unset)");
    }
}

// The refusal as a program prints it, and its exit status; a usable sysroot says nothing.
TEST(PlatformCheckDeathTest, RefusalLineAndStatus) {
    EXPECT_EXIT(
        {
            setenv("ZEL_SYSROOT", "relative", 1);
            std::exit(ZELRefuseOffPlatform("sigprocd"));
        },
        testing::ExitedWithCode(1),
        "^sigprocd: ZEL_SYSROOT \"relative\" is not an absolute path: refusing to start\n$");
    EXPECT_EXIT(
        {
            setenv("ZEL_SYSROOT", testing::TempDir().c_str(), 1);
            std::exit(ZELRefuseOffPlatform("sigprocd"));
        },
        testing::ExitedWithCode(0), "^$");
}

} // namespace syspath_test
