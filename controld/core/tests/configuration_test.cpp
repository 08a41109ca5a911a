// The configuration hooks: the setup filter and the upgrade of settings from older software.
#include "Configuration.h"
#include "PeerTestUtil.h"

#include "basis/ParameterValueRecord.h"
#include "basis/Timer.h"
#include "setstore/ConfDb.h"
#include "simsysroot/FakeDevice.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace configuration_test {

using namespace ZEZ_KAR2204;

namespace {

// A fresh Configuration and an empty temporary log serve each test, while the fake device belongs
// to the whole process. Tests that count tool calls therefore clear the recorded ones first.
class ConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        device().populate();
        log = std::tmpfile();
    }
    void TearDown() override { std::fclose(log); }

    static const sim::FakeDevice& device() { return sim::FakeDevice::process(); }

    // A set as an older software left it.
    std::shared_ptr<ConfDb> oldSet(int version, const std::string& serial) {
        auto set = std::make_shared<ConfDb>("Current", true);
        set->setValue(ConfDb::InfoSerialNumber, Var(serial));
        // The qualified name reaches Dictionary's own set, even if ConfDb declares one of that
        // name. Versions 6 and 7 make the upgrade run; at 13 it declines the set.
        set->Dictionary::set(Dictionary::VersionKey, Var(version));
        return set;
    }

    // Reads back what was written to the same stream. A stream that was written needs a
    // repositioning call before it is read, and the rewind supplies that besides moving to the
    // start.
    std::string logText() {
        std::string text;
        std::rewind(log);
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, log)) > 0)
            text.append(buf, n);
        return text;
    }

    // Element 0 of a recorded call is the program name, so one write shows as three strings: tool,
    // variable and value.
    std::vector<std::vector<std::string>> setenvCalls() {
        std::vector<std::vector<std::string>> out;
        for (const sim::ToolCall& call : device().toolCalls("fw_setenv"))
            out.push_back(call.argv);
        return out;
    }

    Configuration configuration;
    FILE* log = nullptr;
};

TEST_F(ConfigurationTest, SetupFilterKeepsTheInstrumentsOwnSettings) {
    for (short id : {5200, 5201, 5231, 5300, 5310, 5330, 5340, 5350, 5360, 5361, 5364}) {
        EXPECT_FALSE(configuration.WhenSaveSetupSetting(id)) << id;
        EXPECT_FALSE(configuration.WhenRestoreSetupSetting(id)) << id;
    }
    // 5202 and 5365 directly follow the refused 5201 and 5364, and 5240 and 5250 lie between the
    // refused 5231 and 5300. A filter that refused the whole span from 5200 to 5364 would fail
    // here.
    for (short id : {5240, 5250, 1100, 610, 5202, 5365}) {
        EXPECT_TRUE(configuration.WhenSaveSetupSetting(id)) << id;
        EXPECT_TRUE(configuration.WhenRestoreSetupSetting(id)) << id;
    }
}

struct SerialCase {
    const char* serial;
    const char* expected; // nullptr: unchanged, no boot-environment write
};

// The step drops one zero from a serial number of 15 characters. In KAR2204-12-0345 the last '-'
// is at index 10 and index 11 holds '0'; removing it leaves KAR2204-12-345. Without a '-', index 0
// is examined instead. A nonzero character there, or nothing after the '-', leaves the number as
// it is.
TEST_F(ConfigurationTest, SerialNumberStepToVersion7) {
    const SerialCase cases[] = {
        {"KAR2204-12-0345", "KAR2204-12-345"}, // zero after the last '-'
        {"KAR2204-1-03456", "KAR2204-1-3456"},
        {"012345678901234", "12345678901234"}, // no '-': the first character
        {"KAR2204-12-345", nullptr},           // 14 characters
        {"KAR2204-12-1345", nullptr},          // no zero there
        {"KAR2204-123456-", nullptr},          // '-' last
    };
    for (const SerialCase& c : cases) {
        // Cleared per case, so that the count of one below cannot include the write of an earlier
        // case.
        device().clearToolCalls();
        auto set = oldSet(6, c.serial);
        EXPECT_TRUE(configuration.WhenConfigurationUpgrade(set, log, "/s/current.txt"));
        const std::string now = set->getValue(ConfDb::InfoSerialNumber).toStringType();
        EXPECT_EQ(c.expected ? c.expected : c.serial, now) << c.serial;
        // The later steps run whether or not the serial number changed, so the version reaches 13
        // in both situations.
        EXPECT_EQ(13, set->getVersion()) << c.serial;
        if (c.expected) {
            ASSERT_EQ(1u, setenvCalls().size()) << c.serial;
            EXPECT_EQ((std::vector<std::string>{"fw_setenv", "sensorSerialNumber", c.expected}),
                      setenvCalls()[0]);
        } else {
            EXPECT_TRUE(setenvCalls().empty()) << c.serial;
        }
    }
}

TEST_F(ConfigurationTest, Version6IsUpgradedThroughAllSteps) {
    auto set = oldSet(6, "KAR2204-12-0345");
    // Both values differ from their targets, so the 0 and the 10000 expected below have to come
    // from the upgrade.
    set->setValue(ConfDb::InfoSamplePoint2Type, Var(2));
    set->setValue(ConfDb::SamplingTime, Var(5500));
    EXPECT_TRUE(configuration.WhenConfigurationUpgrade(set, log, "/s/current.txt"));

    EXPECT_EQ(30, set->getValue(ConfDb::FlowSwitchSignalTime).toInt32Type());
    EXPECT_EQ(90, set->getValue(ConfDb::HightTemperatureLimitDelaySP).toInt32Type());
    EXPECT_EQ(50, set->getValue(ConfDb::LowPressureLimitSP).toInt32Type());
    EXPECT_EQ(10000, set->getValue(ConfDb::SamplingTime).toInt32Type());
    EXPECT_EQ(80000, set->getValue(ConfDb::SettlingTime).toInt32Type());
    EXPECT_EQ(5000, set->getValue(ConfDb::PeakEliminationTime).toInt32Type());
    for (short id : {5361, 5362, 5363, 5364})
        EXPECT_EQ(0, set->getValue(id).toInt32Type()) << id;
    EXPECT_EQ(13, set->getVersion());

    const std::string text = logText();
    EXPECT_NE(std::string::npos, text.find("Needs to upgrade DB /s/current.txt to version 7\n"));
    EXPECT_NE(
        std::string::npos,
        text.find("Changing ConfDb::InfoSerialNumber from KAR2204-12-0345 to KAR2204-12-345"));
    EXPECT_NE(std::string::npos, text.find("Changing ConfDb::SamplingTime from 5500 to 10000\n"));
    // The test does not set SettlingTime: 90000 is what the set held without it.
    EXPECT_NE(std::string::npos, text.find("Changing ConfDb::SettlingTimefrom 90000 to 80000\n"));
    // The four sample-point lines carry no newline.
    EXPECT_NE(std::string::npos, text.find("Changing ConfDb::InfoSamplePoint1Type to 0 (TPA)"
                                           "Changing ConfDb::InfoSamplePoint2Type to 0 (TPA)"));
}

TEST_F(ConfigurationTest, Version7WithTargetsInPlaceStillRunsStep13) {
    auto set = oldSet(7, "");
    // These are the values that the run from version 6 ends with, already in place, so the steps
    // find nothing to replace.
    for (auto [id, value] : std::vector<std::pair<short, int>>{
             {5240, 30}, {5251, 90}, {5245, 50}, {5100, 10000}, {5110, 80000}, {5120, 5000}})
        set->setValue(id, Var(value));
    std::rewind(log);
    EXPECT_TRUE(configuration.WhenConfigurationUpgrade(set, log, "u.txt"));
    const std::string text = logText();
    EXPECT_EQ(std::string::npos, text.find("version 7"));
    EXPECT_NE(std::string::npos, text.find("Needs to upgrade DB u.txt to version 8\n"));
    // A replaced value is logged with the old one after the word "from". The sample-point lines
    // have no such word, so they may appear without failing this check.
    EXPECT_EQ(std::string::npos, text.find(" from "));
    EXPECT_EQ(13, set->getVersion());
}

TEST_F(ConfigurationTest, CurrentVersionIsLeftAlone) {
    // The serial number has the form that the upgrade from version 6 shortens, and the
    // sample-point type is not the 0 it sets. Both surviving shows that no step ran.
    auto set = oldSet(13, "KAR2204-12-0345");
    set->setValue(ConfDb::InfoSamplePoint1Type, Var(1));
    EXPECT_FALSE(configuration.WhenConfigurationUpgrade(set, log, "c.txt"));
    EXPECT_EQ("", logText());
    EXPECT_EQ(1, set->getValue(ConfDb::InfoSamplePoint1Type).toInt32Type());
    EXPECT_EQ("KAR2204-12-0345", set->getValue(ConfDb::InfoSerialNumber).toStringType());
}

// A serial number that would read as an option never reaches the tool.
TEST_F(ConfigurationTest, ASerialNumberLikeAnOptionIsNotPassedToTheTool) {
    device().clearToolCalls();
    auto set = oldSet(6, "-KAR2204120345-");
    // Takes the place of the number given to oldSet. It has 15 characters and a '0' after the last
    // '-', so the set still gets the shortened number while the write to the boot environment is
    // withheld.
    set->setValue(ConfDb::InfoSerialNumber, Var(std::string("--foo=bar-0x1yz")));
    EXPECT_TRUE(configuration.WhenConfigurationUpgrade(set, log, "c.txt"));
    EXPECT_EQ("--foo=bar-x1yz", set->getValue(ConfDb::InfoSerialNumber).toStringType());
    EXPECT_TRUE(setenvCalls().empty());
}

// The save at stop takes a write that the pace still held, the newest of its parameter.
TEST(ConfigurationSaveTest, TheSaveAtStopHoldsTheWritesThePaceStillHeld) {
    const sim::FakeDevice& device = sim::FakeDevice::process();
    device.populate();
    device.writeFile("/settings/.keep", "");
    // The paths are the process's: given back as they were at the end.
    const std::string userBefore = ConfZez::USER_TXT, currentBefore = ConfZez::CURRENT_TXT;
    // Both paths are redirected before the Configuration is built, so its construction and the
    // save work on the fake device's files.
    snprintf(ConfZez::USER_TXT, ConfZez::PathSize, "%s", device.path("/settings/user.txt").c_str());
    snprintf(ConfZez::CURRENT_TXT, ConfZez::PathSize, "%s",
             device.path("/settings/current.txt").c_str());
    TimerPool pool; // never ticked: the second write stays held
    // Declared after the pool and so destroyed before it, which keeps the pointer passed here
    // valid for the object's whole life.
    Configuration configuration(&pool);
    for (int value : {41, 42})
        configuration.SetParameterEditedAndActiveMessage(
            ParameterValueRecord(ConfDb::FlowSwitchSignalTime, Var(value)).toVar());
    // The first write went through at once and the second waits for a tick, so Current still holds
    // 41. Saving Current as it stands would put 41 in the files, and the check for 42 would fail.
    ASSERT_EQ(configuration.Current->getValue(ConfDb::FlowSwitchSignalTime), Var(41));

    configuration.saveNow();
    for (const char* file : {"/settings/current.txt", "/settings/user.txt"})
        EXPECT_NE(std::string::npos, device.readFile(file).find("\"FlowSwitchSignalTime\": 42"))
            << file;
    snprintf(ConfZez::USER_TXT, ConfZez::PathSize, "%s", userBefore.c_str());
    snprintf(ConfZez::CURRENT_TXT, ConfZez::PathSize, "%s", currentBefore.c_str());
}

} // namespace

} // namespace configuration_test
