// Path resolvers and the directory and file helpers, below a per-process sysroot.

#include "simcommon/SysRoot.h"
#include "toolbox/FilePath.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the path resolvers and the directory, restore and MD5 helpers on real files below the
// sysroot. A global environment fixes the directory variables before the tests, because the
// resolvers keep the values they read first. Calling root() with a path gives its full name below
// the sysroot, for comparing results, while writeFile and readFile take the path as seen from
// inside. DirTest gives each of its tests a directory of its own.
const sim::SysRoot& root() {
    return sim::SysRoot::get();
}

// The directory variables are read once per process, so they are fixed here, before any
// resolver runs: settings and data below the sysroot, the software and factory directories and
// the backup directories left to their defaults.
class Directories : public ::testing::Environment {
public:
    // Set to "" and unset are different cases: the empty ZEL_DATA_DIR is used as it is, while the
    // unset variables fall back to their defaults. The last argument 1 replaces values inherited
    // from the caller's environment.
    void SetUp() override {
        setenv("ZEL_SETTINGS_DIR", root()("/settings").c_str(), 1);
        setenv("ZEL_DATA_DIR", "", 1);
        unsetenv("ZEL_SW_DIR");
        unsetenv("ZEL_FACTORY_DIR");
        unsetenv("ZEL_SETTINGS_BACKUP_DIR");
        unsetenv("ZEL_DATA_BACKUP_DIR");
        root().makeDir("/settings");
        root().makeDir("/mnt/sysdata/zelsettings");
    }
};
// The initializer registers the environment before main runs the tests; the variable exists only
// to make that call happen. GoogleTest takes ownership of the object, so it must not be deleted
// here.
const auto* const directories = ::testing::AddGlobalTestEnvironment(new Directories);

bool isDir(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat so that a symbolic link counts as itself: a dangling link still exists, which the
// DeleteDirectory test needs to see that its link was really removed.
bool exists(const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

TEST(FilePath, MapsOptPathsAndLeavesOthersAlone) {
    struct Case {
        const char* path;
        std::string expected; // empty: returned unchanged, as the same pointer
    };
    // "/opt/USB" is replaced as a bare prefix and the rest is appended after a slash, so
    // "/Diagnostics" yields a double slash and "X" becomes a name of its own. The other prefixes
    // end at a component boundary: "/optical" and "/media/usbhd-sda10" stay as they are.
    const Case cases[] = {
        {"/opt/USB/Diagnostics", root()("/media/usbhd-sda1//Diagnostics")},
        {"/opt/USBX", root()("/media/usbhd-sda1/X")},
        {"/opt/bin/x", "./root/zelsw/bin/x"},
        {"/optical", ""},
        {"relative/name", ""},
        {"/etc/hostname", ""}, // platform paths are ZELSystemPath's business
        // The stick's mount point itself lies below the sysroot.
        {"/media/usbhd-sda1/S1_Calibration_Report.csv",
         root()("/media/usbhd-sda1/S1_Calibration_Report.csv")},
        {"/media/usbhd-sda1", root()("/media/usbhd-sda1")},
        {"/media/usbhd-sda10", ""},
    };
    for (const Case& c : cases) {
        char buf[256] = "untouched";
        const char* out = ZELFilePath(c.path, buf, sizeof buf);
        if (c.expected.empty()) {
            // Compares addresses, not text: an unmapped path must come back as the caller's own
            // pointer, with the buffer unwritten.
            EXPECT_EQ(out, c.path) << c.path;
            EXPECT_STREQ(buf, "untouched") << c.path;
        } else {
            EXPECT_EQ(out, buf) << c.path;
            EXPECT_EQ(std::string(out), c.expected) << c.path;
        }
    }
}

TEST(FilePath, ResolversJoinTheirDirectoriesReadOnce) {
    char buf[256];
    EXPECT_EQ(std::string(ZELSettingsFile("user.txt", buf, sizeof buf)),
              root()("/settings/user.txt"));
    // A later change of the variable must have no effect, as the directory was kept from the first
    // read. The old value is put back below for whatever reads the environment afterwards.
    setenv("ZEL_SETTINGS_DIR", "/elsewhere", 1);
    EXPECT_EQ(std::string(ZELSettingsFile("user.txt", buf, sizeof buf)),
              root()("/settings/user.txt"));
    setenv("ZEL_SETTINGS_DIR", root()("/settings").c_str(), 1);

    EXPECT_EQ(std::string(ZELSettingsFile("", buf, sizeof buf)), root()("/settings/"));
    // The empty directory is still joined with a slash, which gives a path at the root, without
    // the sysroot in front.
    EXPECT_EQ(std::string(ZELDataFile("x.zel", buf, sizeof buf)), "/x.zel"); // set to ""
    EXPECT_EQ(std::string(ZELFactoryFile("factory.txt", buf, sizeof buf)),
              "./root/zelsw/etc/factory.txt");
    // The absolute defaults are platform paths.
    EXPECT_EQ(std::string(ZELBackupSettingsFile("current.txt", buf, sizeof buf)),
              root()("/mnt/sysdata/zelsettings/current.txt"));
    EXPECT_EQ(std::string(ZELBackupDataFile("a.zel", buf, sizeof buf)),
              root()("/mnt/sysdata/zellogs/a.zel"));
}

// controld started by hand with only ZEL_SYSROOT set wrote its logs into the working
// directory: the default "." is the sysroot when one is in force.
TEST(FilePath, DirectoryDefaultsLieBelowTheSysroot) {
    // Value, fallback and sysroot are passed in, so these rows do not depend on what the process
    // has already read. With a sysroot, "." turns into the sysroot itself and an absolute fallback
    // is put below it, but "./root/zelsw" stays relative.
    struct Case {
        const char* value;
        const char* fallback;
        const char* sysroot;
        const char* expected;
    } const cases[] = {
        {nullptr, ".", "/tmp/zr", "/tmp/zr"},
        {nullptr, ".", "", "."},
        {nullptr, "/mnt/sysdata/zellogs", "/tmp/zr", "/tmp/zr/mnt/sysdata/zellogs"},
        {nullptr, "/mnt/sysdata/zellogs", "", "/mnt/sysdata/zellogs"},
        {nullptr, "./root/zelsw", "/tmp/zr", "./root/zelsw"},
        {"/data", ".", "/tmp/zr", "/data"}, // a variable that is set is used as it is
        {"", ".", "/tmp/zr", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZELDirectoryFor(c.value, c.fallback, c.sysroot), c.expected)
            << (c.value ? c.value : "(unset)") << " " << c.fallback << " " << c.sysroot;
}

TEST(FilePath, ResultIsCutToTheBuffer) {
    char buf[10];
    // Ten bytes hold nine characters and the terminator, so "./root/zelsw/etc/factory.txt" ends
    // after "./root/ze".
    EXPECT_EQ(std::string(ZELFactoryFile("factory.txt", buf, sizeof buf)), "./root/ze");
    char small[10];
    EXPECT_EQ(std::string(ZELFilePath("/opt/bin/x", small, sizeof small)), "./root/ze");
}

class DirTest : public ::testing::Test {
protected:
    // The directory is named after the running test. Some tests below spell that name out in their
    // writeFile paths, so renaming such a test means changing those paths too.
    void SetUp() override {
        base = root().makeDir(
            "/work/" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    }
    std::string base;
};

TEST_F(DirTest, CreateDirectoriesMakesEveryComponent) {
    EXPECT_EQ(CreateDirectories((base + "/a/b/c").c_str()), 1);
    EXPECT_TRUE(isDir(base + "/a/b/c"));
    EXPECT_EQ(CreateDirectories((base + "/a/b/c").c_str()), 1); // already there

    // Relative paths, with a trailing slash, from the working directory.
    char cwd[4096];
    // The working directory belongs to the whole process, so it is saved and restored. The checks
    // in between are EXPECTs, which let the test go on to the second chdir even when one fails.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(base.c_str()), 0);
    EXPECT_EQ(CreateDirectories("x/y/"), 1);
    EXPECT_EQ(CreateDirectories("single"), 1);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(isDir(base + "/x/y"));
    EXPECT_TRUE(isDir(base + "/single"));
}

TEST_F(DirTest, CreateDirectoriesReportsWhatCannotBeMade) {
    // A regular file in the middle of the path cannot hold a subdirectory.
    root().writeFile("/work/CreateDirectoriesReportsWhatCannotBeMade/file", "x");
    EXPECT_EQ(CreateDirectories((base + "/file/sub").c_str()), 0);
    // 300 characters exceed the 255 bytes that common Linux file systems allow for one name.
    const std::string longPath = base + "/" + std::string(300, 'd');
    EXPECT_EQ(CreateDirectories(longPath.c_str()), 0);
    EXPECT_FALSE(exists(longPath));
}

TEST_F(DirTest, CreateFilePathMakesTheDirectoriesOnly) {
    EXPECT_EQ(CreateFilePath((base + "/p/q/file.txt").c_str()), 1);
    EXPECT_TRUE(isDir(base + "/p/q"));
    EXPECT_FALSE(exists(base + "/p/q/file.txt"));
    // Without a slash there is no directory to make, which counts as success.
    EXPECT_EQ(CreateFilePath("bare-file-name"), 1);
    EXPECT_FALSE(exists("bare-file-name"));
}

TEST_F(DirTest, DeleteDirectory) {
    const std::string tree = base + "/tree";
    ASSERT_EQ(CreateDirectories((tree + "/sub/deeper").c_str()), 1);
    root().writeFile("/work/DeleteDirectory/tree/f1", "1");
    root().writeFile("/work/DeleteDirectory/tree/sub/deeper/f2", "2");
    // The target does not exist, so the link can only be removed as a link, not by following it.
    ASSERT_EQ(symlink("/nonexistent-target", (tree + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((tree + "/sub/fifo").c_str(), 0600), 0);

    EXPECT_EQ(DeleteDirectory((base + "/missing").c_str(), 1), 0);
    EXPECT_EQ(DeleteDirectory(tree.c_str(), 0), 0); // holds files
    EXPECT_TRUE(isDir(tree));
    // A FIFO is left where it is, so its directory stays.
    EXPECT_EQ(DeleteDirectory(tree.c_str(), 1), 0);
    EXPECT_TRUE(exists(tree + "/sub/fifo"));
    EXPECT_FALSE(exists(tree + "/f1"));
    EXPECT_FALSE(exists(tree + "/link"));
    EXPECT_FALSE(exists(tree + "/sub/deeper"));
    ASSERT_EQ(unlink((tree + "/sub/fifo").c_str()), 0);
    // With the FIFO gone, a second call finishes what the first one left behind.
    EXPECT_EQ(DeleteDirectory(tree.c_str(), 1), 1);
    EXPECT_FALSE(exists(tree));
}

TEST(SettingsFiles, ExistAndRestoreFromBackup) {
    root().writeFile("/mnt/sysdata/zelsettings/report.csv", "backup copy\n");
    root().writeFile("/settings/report.csv", "broken");
    EXPECT_EQ(SettingsFileExist("report.csv"), 1);
    EXPECT_EQ(SettingsFileExist("nothing.csv"), 0);
    EXPECT_EQ(GetBackupSetting("report.csv"), 1);
    EXPECT_EQ(root().readFile("/settings/report.csv"), "backup copy\n");
    // Without a backup the restore fails and must not leave an empty settings file behind.
    EXPECT_EQ(GetBackupSetting("no-backup.csv"), 0);
    EXPECT_EQ(SettingsFileExist("no-backup.csv"), 0);
}

// Written for one real fault: a failed write during the restore was reported as success.
TEST(SettingsFiles, FailedWriteIsAFailureAndKeepsTheOldFile) {
    const std::string big(64 * 1024, 'b');
    root().writeFile("/mnt/sysdata/zelsettings/big.txt", big);
    root().writeFile("/settings/big.txt", "old");
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // A write beyond the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
    // lets the write fail with an error that the restore can report.
    const auto previous = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered, so the old one can be set again. The 64 KiB backup cannot
    // fit into 4096 bytes.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int result = GetBackupSetting("big.txt");
    // Limit and signal handling apply to the whole process, so both are put back before the result
    // is checked.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(root().readFile("/settings/big.txt"), "old");
}

TEST(Md5, ChecksAgainstTheDigestFile) {
    ASSERT_TRUE(root().linkTool("md5sum"));
    const std::string file = root().writeFile("/usb/DataImage-1.tar", "abc");
    const std::string digest = "900150983cd24fb0d6963f7d28e17f72"; // MD5("abc")
    struct Case {
        const char* name;
        const char* md5Content; // null: no digest file
        int expected;
    };
    const Case cases[] = {
        {"digest, two blanks and the name", "900150983cd24fb0d6963f7d28e17f72  DataImage-1.tar\n",
         1},
        {"upper-case digest", "900150983CD24FB0D6963F7D28E17F72  DataImage-1.tar\n", 0},
        {"other digest", "00000000000000000000000000000000\n", 0},
        {"empty digest file", "", 0},
        {"no digest file", nullptr, 0},
    };
    for (const Case& c : cases) {
        // Removes the digest file of the previous row; otherwise the row without one would find
        // the empty file written just before it.
        unlink((file + ".md5").c_str());
        if (c.md5Content != nullptr)
            root().writeFile("/usb/DataImage-1.tar.md5", c.md5Content);
        EXPECT_EQ(CheckMD5Sum(file.c_str()), c.expected) << c.name;
    }
    root().writeFile("/usb/DataImage-1.tar.md5", digest);
    EXPECT_EQ(CheckMD5Sum(root()("/usb/missing.tar").c_str()), 0);
}

} // namespace
