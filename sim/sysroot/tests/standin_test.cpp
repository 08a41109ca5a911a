// The recording stand-ins: what they record and how they act on the simulated device.

#include "simsysroot/FakeDevice.h"
#include "toolbox/ExternalTool.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// All tests share the process-wide device, populated again before each one; expected values such
// as the host name ZEL2204001 come from that state.
class StandInTest : public ::testing::Test {
protected:
    void SetUp() override { sim::FakeDevice::process().populate(); }

    const sim::FakeDevice& device() { return sim::FakeDevice::process(); }

    static ZELToolResult run(const std::string& tool, const std::vector<std::string>& args,
                             std::string* output = nullptr) {
        ZELToolIo io;
        io.output = output;
        return ZELRunTool(tool, args, io);
    }
};

TEST_F(StandInTest, RecordsEveryArgumentExactlyAndItsInput) {
    // Blank, tab, quotes, semicolon, newline, backslash and a control byte: each would be split or
    // altered if the arguments passed through a shell or an unescaped line record. The empty last
    // argument must survive as well.
    const std::string odd = "a b\t\"c\";\nd\\e\x01";
    const std::string input = "line 1\nline 2\n";
    ZELToolIo io;
    io.input = &input;
    ASSERT_TRUE(ZELRunTool("route", {"add", odd, ""}, io).ok());
    ASSERT_TRUE(run("hostname", {}).ok());

    const auto calls = device().toolCalls();
    // Fatal on a wrong count, since calls[0] and calls[1] are indexed below.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"route", "add", odd, ""}));
    EXPECT_EQ(calls[0].input, input);
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"hostname"}));
    // A call without input records an empty one, not the input left from the call before.
    EXPECT_EQ(calls[1].input, "");
}

TEST_F(StandInTest, BootEnvironmentIsSetRemovedAndPrinted) {
    device().setBootEnvironment({{"bootdelay", "3"}, {"hostname", "old"}});

    ASSERT_TRUE(run("fw_setenv", {"hostname", "sensor-7"}).ok());
    ASSERT_TRUE(run("fw_setenv", {"sensorRevision", "C 2", "x=y"}).ok()); // values joined
    ASSERT_TRUE(run("fw_setenv", {"bootdelay"}).ok());                    // removed
    // The whole map is compared, so a bootdelay left behind would fail too. The '=' inside "x=y"
    // stays part of the value.
    EXPECT_EQ(device().bootEnvironment(),
              (std::map<std::string, std::string>{{"hostname", "sensor-7"},
                                                  {"sensorRevision", "C 2 x=y"}}));

    std::string out;
    ASSERT_TRUE(run("fw_printenv", {}, &out).ok());
    EXPECT_EQ(out, "hostname=sensor-7\nsensorRevision=C 2 x=y\n");
    // With -n only the value is printed, without "hostname=" before it.
    ASSERT_TRUE(run("fw_printenv", {"-n", "hostname"}, &out).ok());
    EXPECT_EQ(out, "sensor-7\n");
    EXPECT_EQ(run("fw_printenv", {"nothere"}, &out).exitStatus, 1);
}

TEST_F(StandInTest, OptionsAndMissingStateFailLikeTheTools) {
    // A value that begins with '-' is read as an option, which is why activation refuses one.
    EXPECT_EQ(run("fw_setenv", {"hostname", "-f"}).exitStatus, 1);
    EXPECT_EQ(run("hostname", {"-F"}).exitStatus, 1);
    // A refused call must also change nothing: the boot entry is still there and the kernel's host
    // name is still the populated one.
    EXPECT_EQ(device().bootEnvironment().count("hostname"), 1u);
    EXPECT_EQ(device().readFile("/proc/sys/kernel/hostname"), "ZEL2204001\n");

    // Without a boot environment even a well-formed fw_setenv fails; it does not create a new one.
    // The ifconfig failure below has another cause, an interface the device lacks.
    device().removeBootEnvironment();
    EXPECT_EQ(run("fw_printenv", {}).exitStatus, 1);
    EXPECT_EQ(run("fw_setenv", {"a", "b"}).exitStatus, 1);
    EXPECT_EQ(run("ifconfig", {"eth9"}).exitStatus, 1);
}

TEST_F(StandInTest, HostNameRebootAndNetworkOutputs) {
    std::string out;
    ASSERT_TRUE(run("hostname", {"sensor-7"}).ok());
    // Called without arguments, the tool prints the name the call before has set.
    ASSERT_TRUE(run("hostname", {}, &out).ok());
    EXPECT_EQ(out, "sensor-7\n");

    ASSERT_TRUE(run("reboot", {}).ok());
    // The request only leaves a line in a file, and exactly one line shows that it was recorded
    // once.
    EXPECT_EQ(device().readFile("/sim/reboot-requests"), "reboot\n");

    ASSERT_TRUE(run("route", {}, &out).ok());
    // The expected texts come from the device's own formatters, so these checks cover the
    // addresses and the output path, not the layout.
    EXPECT_EQ(out, sim::FakeDevice::routeText("192.168.1.1"));
    ASSERT_TRUE(run("ifconfig", {"eth0"}, &out).ok());
    EXPECT_EQ(out,
              sim::FakeDevice::ifconfigText("00:1f:7b:b2:04:01", "192.168.1.10", "255.255.255.0"));
}

TEST_F(StandInTest, DoesNothingWithoutASysroot) {
    // Taken before the variable is unset, to put it back afterwards.
    const std::string root = device().root();
    unsetenv("ZEL_SYSROOT"); // the runner keeps its resolved root; the stand-in sees none
    const ZELToolResult r = run("fw_setenv", {"hostname", "x"});
    // Restored before the checks, so that the variable is back for later tests whatever they find.
    setenv("ZEL_SYSROOT", root.c_str(), 1);
    // Status 2 tells a missing sysroot from the tools' own failures, which give 1 in the tests
    // above.
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_TRUE(device().toolCalls().empty());
    EXPECT_EQ(device().bootEnvironment().at("hostname"), "ZEL2204001");
}

} // namespace
