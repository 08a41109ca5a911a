// Running external tools: only from the sysroot's bin/, never through a shell.

#include "simcommon/SysRoot.h"
#include "toolbox/ExternalTool.h"
#include "toolbox/Utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"cat", "echo", "true", "false"})
            ASSERT_TRUE(sim::SysRoot::get().linkTool(tool)) << tool;
    }
};

TEST_F(ToolTest, FeedsInputAndCapturesOutput) {
    const std::string input = "line one\nline two\n";
    std::string output = "stale";
    ZELToolIo io;
    io.input = &input;
    io.output = &output;
    const ZELToolResult r = ZELRunTool("cat", {}, io);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(output, input);
}

TEST_F(ToolTest, LargeInputAndOutputDoNotDeadlock) {
    const std::string input(1 << 20, 'z'); // more than a pipe holds either way
    std::string output;
    ZELToolIo io;
    io.input = &input;
    io.output = &output;
    EXPECT_TRUE(ZELRunTool("cat", {}, io).ok());
    EXPECT_EQ(output.size(), input.size());
}

TEST_F(ToolTest, ArgumentsReachTheToolUntouched) {
    std::string output;
    ZELToolIo io;
    io.output = &output;
    ASSERT_TRUE(ZELRunTool("echo", {"a  b", "$(id)", ";", "reboot", "*"}, io).ok());
    EXPECT_EQ(output, "a  b $(id) ; reboot *\n");
}

TEST_F(ToolTest, FailuresAreFailures) {
    ZELToolResult r = ZELRunTool("false", {});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_FALSE(r.ok());

    // Tools exist on this machine's PATH but not in the sysroot: they are not found.
    for (const char* tool : {"ls", "sh", "reboot", "hwclock"}) {
        r = ZELRunTool(tool, {});
        EXPECT_FALSE(r.started) << tool;
        EXPECT_FALSE(r.ok()) << tool;
    }
    // A tool is named, never given as a path.
    EXPECT_FALSE(ZELRunTool("/bin/true", {}).started);
    EXPECT_FALSE(ZELRunTool("../bin/true", {}).started);
    EXPECT_FALSE(ZELRunTool("", {}).started);
}

// A probe whose non-zero exit is its answer ("not set") used to be logged as a failed tool.
TEST_F(ToolTest, AnExitThatIsAnAnswerLogsNothingAFailureIsLogged) {
    ZELToolIo probe;
    probe.exitIsAnswer = true;
    testing::internal::CaptureStderr();
    const ZELToolResult answered = ZELRunTool("false", {}, probe);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(answered.started);
    EXPECT_EQ(answered.exitStatus, 1);
    EXPECT_FALSE(answered.ok());

    testing::internal::CaptureStderr();
    EXPECT_FALSE(ZELRunTool("false", {}).ok());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("false exited with status 1"),
              std::string::npos);
    // A probe that cannot run at all is still a failure worth a line.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ZELRunTool("hwclock", {}, probe).started);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot run hwclock"),
              std::string::npos);
}

// The search on the device, without a sysroot: execvp's rules over a PATH value.
TEST_F(ToolTest, TheSearchPathIsReadAsExecvpReadsIt) {
    const std::string bin = sim::SysRoot::get().path() + "/bin";
    // An empty entry is the working directory: the sysroot's bin for this test.
    struct InDirectory {
        char before[4096] = {};
        explicit InDirectory(const std::string& dir) {
            EXPECT_NE(::getcwd(before, sizeof before), nullptr);
            EXPECT_EQ(::chdir(dir.c_str()), 0);
        }
        ~InDirectory() { EXPECT_EQ(::chdir(before), 0); }
    } inBin(bin);
    const struct Case {
        std::string path;
        bool found;
    } cases[] = {
        {bin, true},
        {"/nonexistent:" + bin, true},
        {bin + ":/nonexistent", true},
        {"/nonexistent", false},
        {"/nonexistent:", true}, // a trailing empty entry: the working directory
        {":/nonexistent", true}, // a leading one
        {"/nonexistent::/none", true},
        {"", true},
        {"/none:/nonexistent", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZELToolInSearchPath("cat", c.path.c_str()), c.found) << c.path;
    EXPECT_FALSE(ZELToolInSearchPath("nosuchtool", bin.c_str()));
    EXPECT_FALSE(ZELToolInSearchPath("../bin/cat", bin.c_str()));
}

TEST_F(ToolTest, SystemHelperSplitsWordsWithoutAShell) {
    EXPECT_EQ(ZELsystem("true"), 0);
    EXPECT_EQ(ZELsystem("  false  "), 1);
    EXPECT_EQ(ZELsystem(""), -1);
    // The whole line is not a shell command: "true; reboot" runs true with two arguments.
    EXPECT_EQ(ZELsystem("true; reboot"), -1); // no tool named "true;"
    EXPECT_EQ(ZELsystem("true ; reboot"), 0);
}

} // namespace
