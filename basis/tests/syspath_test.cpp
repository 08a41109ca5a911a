#include "basis/SysPath.h"

#include <gtest/gtest.h>

#include <cstdlib>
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

} // namespace syspath_test
