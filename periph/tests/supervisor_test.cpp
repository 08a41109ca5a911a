/*
 * Checks the cooler control and the DAC's text dumps and limits without hardware. For the cooler,
 * a plain file in the test sysroot stands in for the device node: CheckValue writes one character
 * per command, so the file's content is the full history of what was sent. The fixture creates
 * that file before a supervisor is built, as the constructor opens it, and removes it afterwards.
 * The DAC tests compare whole dumps, so any change of spacing or wording in them shows up here.
 */
#include "TestSysroot.h"

#include "periph/DACOutput.h"
#include "periph/Supervisor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace Periph;
using periphtest::TestSysroot;

namespace {

const std::string& kSupervisorSysroot = TestSysroot::path();

std::string cooler() {
    return TestSysroot::at("/dev/zelcooler_0_1");
}

Temperature degrees(float c) {
    Temperature t;
    t = c;
    return t;
}

// Gives an empty string for a missing file as well, so an empty result alone does not prove that
// the file exists.
std::string contentOf(const std::string& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The cooler node as a plain file, empty, written by the supervisor at its own offset.
class CoolerTest : public testing::Test {
protected:
    // The stream is a temporary that closes at once. What remains is an empty file for the
    // supervisor to open.
    void SetUp() override { std::ofstream(cooler(), std::ios::trunc); }
    void TearDown() override { ::unlink(cooler().c_str()); }
};

} // namespace

TEST_F(CoolerTest, SwitchesAtItsTwoThresholds) {
    testing::internal::CaptureStderr();
    SimpleBoardSuperVisor supervisor;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "opened driver...!\n");

    // fileAfter is the whole content so far, not just the character added by this step.
    struct Step {
        float temperatureC;
        const char* fileAfter;
    };
    // Both comparisons are strict: below 30 writes 0, above 40 writes 1, and readings from 30 to
    // 40 leave the cooler as it was. The step at 100 degrees writes a second 1, so a command is
    // repeated even when the state does not change.
    const Step steps[] = {
        {29.9f, "0"},  // below the off threshold: off
        {30.0f, "0"},  // at it: nothing written
        {35.0f, "0"},  // between: nothing
        {40.0f, "0"},  // at the on threshold: nothing
        {40.1f, "01"}, // above it: on
        {100.0f, "011"}, {-20.0f, "0110"},
    };
    // One supervisor goes through all steps, so their order matters: moving a row changes the
    // expected text of those after it.
    for (const Step& s : steps) {
        // The return value is 0 whether or not a command was written.
        EXPECT_EQ(supervisor.CheckValue(degrees(s.temperatureC)), 0);
        EXPECT_EQ(contentOf(cooler()), s.fileAfter) << "after " << s.temperatureC;
    }
}

TEST_F(CoolerTest, ConstructorVariantsAndMissingNode) {
    {
        // Each variant has its own block, so its supervisor is destroyed before the next one is
        // built.
        testing::internal::CaptureStdout();
        SimpleBoardSuperVisor real(false);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), " ********* Real Thing ***********\n");
        EXPECT_EQ(real.CheckValue(degrees(45.0f)), 0);
        EXPECT_EQ(contentOf(cooler()), "1");
    }
    {
        // Deferred: the null device of the sysroot takes the commands, the cooler gets none.
        std::ofstream(TestSysroot::at("/dev/null"), std::ios::trunc);
        testing::internal::CaptureStdout();
        SimpleBoardSuperVisor deferred(true);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), " ********* defering ***********\n");
        EXPECT_EQ(deferred.CheckValue(degrees(10.0f)), 0);
        // Still the single 1 written by the first block, so neither its destruction nor the
        // deferred supervisor has added anything.
        EXPECT_EQ(contentOf(cooler()), "1");
        EXPECT_EQ(contentOf(TestSysroot::at("/dev/null")), "0");
        ::unlink(TestSysroot::at("/dev/null").c_str());
    }
    ::unlink(cooler().c_str());
    testing::internal::CaptureStderr();
    SimpleBoardSuperVisor missing;
    // Construction succeeds without a node; the failure shows up as -127 when a value is checked.
    EXPECT_EQ(missing.CheckValue(degrees(50.0f)), -127);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "no fileid\n");
}

// Fault: a cooler node that opened as descriptor 0 was taken for a missing node.
TEST_F(CoolerTest, NodeOpenedAsDescriptorZeroIsUsed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The descriptor closed just before construction is the lowest free one, so the cooler node is
    // opened as 0. Exit code 0 requires both a successful return and the command in the file.
    EXPECT_EXIT(
        {
            ::close(0);
            SimpleBoardSuperVisor supervisor;
            int r = supervisor.CheckValue(degrees(45.0f));
            _exit(r == 0 && contentOf(cooler()) == "1" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "opened driver");
}

TEST(DACOutputTest, FreshControlRegisterDump) {
    DACOutput dac(0, false);
    std::stringstream ss;
    dac.dumpControlReg(ss);
    // The opening line is a plus sign and 67 dashes, the closing one 68 dashes, so both are 68
    // characters wide.
    EXPECT_EQ(ss.str(), "+" + std::string(67, '-') +
                            "\n"
                            "| WD ENABLED  : 5 sec \n"
                            "| NO AutoFault Readback  Spi fault ALARM    \n"
                            "| No min loop current     ADC inp is voltage \n"
                            "| Onchip ADC enabled Int Ref is up         \n"
                            "| Vloop fault alert\n"
                            "| FAULTS : \n"
                            "| VL/Temp 0\n" +
                            std::string(68, '-') + "\n");
    EXPECT_EQ(dac.readControlReg(), -1);
}

TEST(DACOutputTest, ControlByteOneDecodesEveryField) {
    struct Case {
        unsigned char b;
        const char* text;
    };
    // The top three bits select the watchdog time: 0x60 >> 5 = 3 gives 1 sec and 0xA4 >> 5 = 5
    // gives 3 sec. Lower bits are flags: 0xA4 also has 0x04 set, which turns the SPI fault alarm
    // off, and 0xC1 has 0x01 set, which selects the die as ADC input.
    const Case cases[] = {
        {0x00, "| WD ENABLED  : 50 msec \n| AutoFault Readback     Spi fault ALARM    \n"
               "| No min loop current     ADC inp is voltage \n"},
        {0x3F, "| WD DISABLED : 100 msec \n| NO AutoFault Readback  NO Spi fault ALARM \n"
               "| Min Loop current is set ADC inp is die!\n"},
        {0x40, "| WD ENABLED  : 500 msec \n| AutoFault Readback     Spi fault ALARM    \n"
               "| No min loop current     ADC inp is voltage \n"},
        {0x60, "| WD ENABLED  : 1 sec \n| AutoFault Readback     Spi fault ALARM    \n"
               "| No min loop current     ADC inp is voltage \n"},
        {0x80, "| WD ENABLED  : 2 sec \n| AutoFault Readback     Spi fault ALARM    \n"
               "| No min loop current     ADC inp is voltage \n"},
        {0xA4, "| WD ENABLED  : 3 sec \n| AutoFault Readback     NO Spi fault ALARM \n"
               "| No min loop current     ADC inp is voltage \n"},
        {0xC1, "| WD ENABLED  : 4 sec \n| AutoFault Readback     Spi fault ALARM    \n"
               "| No min loop current     ADC inp is die!\n"},
    };
    for (const Case& c : cases) {
        std::stringstream ss;
        DACOutput::parseControlByte1(c.b, ss);
        // The cast makes a failure print the byte as a number instead of a character.
        EXPECT_EQ(ss.str(), c.text) << "byte " << int(c.b);
    }
}

TEST(DACOutputTest, ControlByteTwoAndFaults) {
    std::stringstream two;
    DACOutput::parseControlByte2(0x00, two);
    EXPECT_EQ(two.str(), "| Onchip ADC disabled Int Ref is up         \n| Vloop no fault alert\n");

    struct Case {
        unsigned short f;
        const char* text;
    };
    // The high byte holds named flags, listed from bit 15 down, and the low byte is printed in
    // hexadecimal. 0x2A3C has bits 13, 11 and 9 set, giving ILOOP, T140 and VL>6V, and leaves 3c.
    const Case cases[] = {
        {0xFFFF, "| FAULTS : SPI PEC ILOOP T140 T100 VL>6V VL>12V \n| VL/Temp ff\n"},
        {0x8000, "| FAULTS : SPI \n| VL/Temp 0\n"},
        {0x1000, "| FAULTS : \n| VL/Temp 0\n"}, // bit 12 has no name
        {0x2A3C, "| FAULTS : ILOOP T140 VL>6V \n| VL/Temp 3c\n"},
    };
    for (const Case& c : cases) {
        std::stringstream ss;
        DACOutput::parseFault(c.f, ss);
        EXPECT_EQ(ss.str(), c.text) << "fault " << c.f;
        // The stream keeps its number base after the call, so 26 comes out as 1a. A caller that
        // prints decimal numbers next has to set std::dec itself.
        ss << 26;
        EXPECT_EQ(ss.str().substr(ss.str().size() - 2), "1a"); // left in hexadecimal
    }
}

TEST(DACOutputTest, LimitsKeepOnlyPositiveValues) {
    DACOutput dac(2, true);
    testing::internal::CaptureStdout();
    dac.setUpperLimit(20.0f);
    dac.setUpperLimit(-1.0f); // refused, still announced
    dac.setLowerLimit(4.0f);
    dac.setLowerLimit(0.0f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Setting range :\nSetting range :\nSetting range :\nSetting range :\n");
    // The refused -1 and 0 leave the last accepted limits in place. Zero counts as not positive,
    // so a limit cannot be set back to 0 this way.
    EXPECT_EQ(dac.getUpperLimit(), 20.0f);
    EXPECT_EQ(dac.getLowerLimit(), 4.0f);
    EXPECT_EQ(dac.getValue(7), 7);
}
