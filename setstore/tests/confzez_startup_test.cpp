// Start-up of the configuration database: the settings files with their fallbacks (backup,
// then the defaults or a copy of the active set), the status refresh, the upgrade through the
// host's hook with its log, and the task it leaves running.

#include "ServedConfZez.h"

#include "basis/Log.h"
#include "records/VersionInfo.h"

#include <sys/stat.h>

namespace {

using testing::HasSubstr;
using testing::Not;

// The positions of the texts in `log`, each searched after the one before; npos once missing.
std::vector<size_t> inOrder(const std::string& log, const std::vector<std::string>& texts) {
    std::vector<size_t> at;
    size_t from = 0;
    for (const std::string& text : texts) {
        const size_t found = from == std::string::npos ? from : log.find(text, from);
        at.push_back(found);
        from = found == std::string::npos ? found : found + text.size();
    }
    return at;
}

class StartupTest : public ServedConfZezTest {};

TEST_F(StartupTest, EmptyDirectoriesFallBackToTheDefaultsAndACopyOfThem) {
    testing::internal::CaptureStderr();
    start();
    const std::string log = testing::internal::GetCapturedStderr();

    for (size_t at : inOrder(log, {"No current.txt file. Checking backup data partition.\n",
                                   "No current.txt file. Copying from factory defaults.\n",
                                   "No user.txt file. Checking backup data partition.\n",
                                   "No user.txt file. Copying from current active settings.\n"}))
        EXPECT_NE(at, std::string::npos) << log;

    // Defaults, with the device-status parameters refreshed from the device.
    EXPECT_EQ(db->Current->getValue(ConfDb::SamplingTime),
              db->Factory->getValue(ConfDb::SamplingTime));
    EXPECT_EQ(db->Current->getValue(ConfDb::SensorHostname), Var("ZEL2204001"));
    EXPECT_EQ(db->Current->getValue(ConfDb::SensorDHCPEnabled), Var("0"));
    EXPECT_EQ(db->Current->getValue(ConfDb::InfoSensorOSVersion),
              Var("Zel Embedded Linux 5.15 (simulated)"));
    EXPECT_EQ(db->Current->getValue(ConfDb::InfoSoftwareRev),
              Var(VersionInfo::CurrentVersion.asText()));
    for (int i = 0; i < db->Current->descCount(); ++i) {
        const short id = db->Current->desc(i).id;
        EXPECT_EQ(db->User->getValue(id), db->Current->getValue(id)) << id;
    }

    // Both files written, and the network unit rewritten from the active set.
    EXPECT_EQ(storedValue(settingsPath("current.txt"), "SensorHostname"), Var("ZEL2204001"));
    EXPECT_EQ(storedValue(settingsPath("current.txt"), "ConfigurationVersion"), Var(13));
    EXPECT_EQ(storedValue(settingsPath("user.txt"), "SensorHostname"), Var("ZEL2204001"));
    EXPECT_THAT(device().readFile("/etc/systemd/network/eth0.network"),
                HasSubstr("Address=192.168.1.10/24\n"));

    EXPECT_EQ(hooks.calls(), (std::vector<std::string>{
                                 "LoadExternalParams",
                                 "Upgrade(" + settingsPath("current.txt") + ")",
                                 "DbsLoaded",
                                 "LoadExternalParams",
                                 "Upgrade(" + settingsPath("user.txt") + ")",
                             }));
    EXPECT_EQ(db->task->name(), "Configuration");
    EXPECT_TRUE(db->task->isStarted());

    char buffer[200];
    db->GetStorageFile(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), settingsPath("current.txt").substr(0, 199));
}

TEST_F(StartupTest, DamagedFilesFallBackToTheirBackupsThenToTheActiveSet) {
    writeFile(settingsPath("current.txt"), "{ \"SamplingTime\": ");
    writeFile(backupPath("current.txt"), "{\"ConfigurationVersion\": 13, \"SamplingTime\": 6100}");
    writeFile(settingsPath("user.txt"), "not json at all");
    writeFile(backupPath("user.txt"), "[1, 2]");

    testing::internal::CaptureStderr();
    start();
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_THAT(log, HasSubstr("current.txt is unreadable ("));
    EXPECT_THAT(log, Not(HasSubstr("current.txt is unreadable. Copying from factory defaults.")));
    EXPECT_EQ(db->Current->getValue(ConfDb::SamplingTime), Var(6100));
    EXPECT_EQ(storedValue(settingsPath("current.txt"), "SamplingTime"), Var(6100));

    // The user backup is no settings object either: the edit set is a copy of the active one.
    EXPECT_THAT(log, HasSubstr("user.txt is unreadable. Copying from current active settings.\n"));
    EXPECT_EQ(db->User->getValue(ConfDb::SamplingTime), Var(6100));
    EXPECT_EQ(storedValue(settingsPath("user.txt"), "SamplingTime"), Var(6100));
    // The backups are only read.
    EXPECT_EQ(readFile(backupPath("user.txt")), "[1, 2]");
}

// An unreadable settings file was reported as missing and replaced by the defaults with no
// copy kept: the user's settings were gone.
TEST_F(StartupTest, AnUnreadableFileIsKeptAndReportedWithItsReason) {
    const char* const bad[] = {
        "{\"SamplingTime\": 3000, \"SensorCanId\": 10", // cut short
        "",
        "{",
        "[3000]",
        "{\"SamplingTime\": 3000, \"SensorCanId\": null}",
        "{\"SamplingTime\": 3000, \"SensorCanId\": {\"value\": 1008}}",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        TearDown();
        SetUp();
        writeFile(settingsPath("current.txt"), text);
        writeFile(settingsPath("user.txt"), text);

        testing::internal::CaptureStderr();
        start();
        const std::string log = testing::internal::GetCapturedStderr();

        for (const char* name : {"current.txt", "user.txt"}) {
            EXPECT_THAT(log, HasSubstr(std::string(name) + " is unreadable (")) << log;
            EXPECT_THAT(log, Not(HasSubstr(std::string("No ") + name))) << log;
            EXPECT_EQ(readFile(settingsPath(name) + ".unreadable"), text);
        }
        EXPECT_THAT(log, HasSubstr("current.txt is unreadable. Copying from factory defaults.\n"));
        EXPECT_THAT(log,
                    HasSubstr("user.txt is unreadable. Copying from current active settings.\n"));
        // Nothing of the bad file was taken.
        EXPECT_EQ(db->Current->getValue(ConfDb::SamplingTime), Var(5500));
        EXPECT_EQ(storedValue(settingsPath("current.txt"), "SamplingTime"), Var(5500));
    }
}

// Values that broke their parameter's rules were loaded and served as active.
TEST_F(StartupTest, ARefusedValueKeepsItsDefaultAndTheOtherKeysLoad) {
    writeFile(settingsPath("current.txt"),
              "{\"ConfigurationVersion\": 13, \"SensorMaxLatency\": 100000, \"PAHrange\": "
              "\"0-9999\", \"SamplingTime\": \"fast\", \"SensorCanId\": 1008}");
    // A refused value in the backup keeps the default as well.
    writeFile(backupPath("user.txt"),
              "{\"ConfigurationVersion\": 13, \"SensorMaxLatency\": 0, \"SamplingTime\": 3000}");

    testing::internal::CaptureStderr();
    start();
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(db->Current->getValue(ConfDb::SensorMaxLatency), Var(5));
    EXPECT_EQ(db->Current->getValue(ConfDb::PAHrange), Var("0-500"));
    EXPECT_EQ(db->Current->getValue(ConfDb::SamplingTime), Var(5500));
    EXPECT_EQ(db->Current->getValue(ConfDb::SensorCanId), Var(1008));
    for (const char* line : {"current.txt: SensorMaxLatency 100000 refused",
                             "current.txt: PAHrange \"0-9999\" refused",
                             "current.txt: SamplingTime \"fast\" refused (wrong type), 5500 kept",
                             "backup user.txt: SensorMaxLatency 0 refused"})
        EXPECT_THAT(log, HasSubstr(line)) << log;
    EXPECT_THAT(log, Not(HasSubstr("current.txt is unreadable")));

    EXPECT_EQ(db->User->getValue(ConfDb::SensorMaxLatency), Var(5));
    EXPECT_EQ(db->User->getValue(ConfDb::SamplingTime), Var(3000));
}

// Written for two real faults: a number beyond Int32 was cut to its low 32 bits before its
// range was checked (4294968296 loaded as SensorCanId 1000), and negative or zero times that
// the sampling sequence cannot use loaded without a check.
TEST_F(StartupTest, ValuesAreCheckedAsWrittenAndUnusableTimesRefused) {
    writeFile(settingsPath("current.txt"),
              "{\"ConfigurationVersion\": 13, \"SensorCanId\": 4294968296, "
              "\"SensorMaxLatency\": 1000000000000, \"WarningValue\": -4294967295, "
              "\"SamplingTime\": -5, \"SettlingTime\": -1, \"FlowSwitchSignalTime\": -3, "
              "\"LowPressureLimitDelaySP\": 7}");
    writeFile(settingsPath("user.txt"),
              "{\"ConfigurationVersion\": 13, \"SamplingTime\": 0, \"SettlingTime\": 0}");

    testing::internal::CaptureStderr();
    start();
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(db->Current->getValue(ConfDb::SensorCanId), Var(291));
    EXPECT_EQ(db->Current->getValue(ConfDb::SensorMaxLatency), Var(5));
    EXPECT_EQ(db->Current->getValue(ConfDb::WarningValue), Var(-1));
    EXPECT_EQ(db->Current->getValue(ConfDb::SamplingTime), Var(5500));
    EXPECT_EQ(db->Current->getValue(ConfDb::SettlingTime), Var(90000));
    EXPECT_EQ(db->Current->getValue(ConfDb::FlowSwitchSignalTime), Var(5));
    EXPECT_EQ(db->Current->getValue(ConfDb::LowPressureLimitDelaySP), Var(7));
    EXPECT_EQ(db->User->getValue(ConfDb::SamplingTime), Var(5500));
    EXPECT_EQ(db->User->getValue(ConfDb::SettlingTime), Var(0)); // no settling: usable
    for (const char* line :
         {"current.txt: SensorCanId 4294968296 refused (outside its range or choices), 291 kept",
          "current.txt: SensorMaxLatency 1000000000000 refused (outside its range or choices)",
          "current.txt: WarningValue -4294967295 refused (outside its range or choices)",
          "current.txt: SamplingTime -5 refused (outside its range or choices), 5500 kept",
          "current.txt: SettlingTime -1 refused (outside its range or choices), 90000 kept",
          "current.txt: FlowSwitchSignalTime -3 refused (outside its range or choices)",
          "user.txt: SamplingTime 0 refused (outside its range or choices)"})
        EXPECT_THAT(log, HasSubstr(line)) << log;
}

TEST_F(StartupTest, GoodFilesAreLoadedWithoutFallback) {
    writeFile(settingsPath("current.txt"),
              "{\"ConfigurationVersion\": 13, \"SamplingTime\": 6100}");
    writeFile(settingsPath("user.txt"), "{\"ConfigurationVersion\": 13, \"SamplingTime\": 7200}");

    testing::internal::CaptureStderr();
    start();
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_THAT(log, Not(HasSubstr("No current.txt file.")));
    EXPECT_THAT(log, Not(HasSubstr("No user.txt file.")));
    EXPECT_EQ(db->Current->getValue(ConfDb::SamplingTime), Var(6100));
    EXPECT_EQ(db->User->getValue(ConfDb::SamplingTime), Var(7200));
    // Settings at the table's version need no upgrade: the log is opened, nothing is written.
    EXPECT_EQ(readFile(settingsPath("upgrade-1-2-7.txt")), "");
}

// Written for a real fault: the start ran every tool of the device refresh once per set, twice
// in all, and those runs were about half of controld's start.
TEST_F(StartupTest, TheDeviceToolsRunOnceForBothSets) {
    writeFile(settingsPath("current.txt"),
              "{\"ConfigurationVersion\": 13, \"SensorHostname\": \"old-active\"}");
    writeFile(settingsPath("user.txt"),
              "{\"ConfigurationVersion\": 13, \"SensorHostname\": \"old-edit\"}");
    testing::internal::CaptureStderr();
    start();
    testing::internal::GetCapturedStderr();

    for (const char* tool : {"fw_printenv", "route", "ifconfig"})
        EXPECT_EQ(device().toolCalls(tool).size(), 1u) << tool;
    for (ConfDb* set : {db->Current.get(), db->User.get()}) {
        EXPECT_EQ(set->getValue(ConfDb::SensorHostname), Var("ZEL2204001"));
        EXPECT_EQ(set->getValue(ConfDb::InfoSensorOSVersion),
                  Var("Zel Embedded Linux 5.15 (simulated)"));
        EXPECT_EQ(set->getValue(ConfDb::DHCPIpAddress), Var("192.168.1.10"));
    }
    EXPECT_EQ(storedValue(settingsPath("user.txt"), "SensorHostname"), Var("ZEL2204001"));
}

TEST_F(StartupTest, OlderFilesAreUpgradedSavedAndLoggedToTheUpgradeLog) {
    // Files without "ConfigurationVersion" are version 0.
    writeFile(settingsPath("current.txt"), "{\"InfoSamplePoint1Type\": 2}");
    writeFile(settingsPath("user.txt"), "{\"InfoSamplePoint2Type\": 1}");
    writeFile(settingsPath("upgrade-1-2-7.txt"), "an earlier start\n");

    start();

    const std::string upgradeLog = readFile(settingsPath("upgrade-1-2-7.txt"));
    EXPECT_EQ(upgradeLog.rfind("an earlier start\n", 0), 0u) << upgradeLog;
    for (size_t at : inOrder(
             upgradeLog, {"Needs to upgrade DB " + settingsPath("current.txt") + " to version 13\n",
                          "Changing ConfDb::InfoSamplePoint1Type to 0 (TPA)",
                          "Needs to upgrade DB " + settingsPath("user.txt") + " to version 13\n"}))
        EXPECT_NE(at, std::string::npos) << upgradeLog;

    EXPECT_EQ(db->Current->getVersion(), 13);
    EXPECT_EQ(db->User->getVersion(), 13);
    EXPECT_EQ(storedValue(settingsPath("current.txt"), "InfoSamplePoint1Type"), Var(0));
    EXPECT_EQ(storedValue(settingsPath("user.txt"), "InfoSamplePoint2Type"), Var(0));
    EXPECT_EQ(storedValue(settingsPath("user.txt"), "ConfigurationVersion"), Var(13));
}

TEST_F(StartupTest, AnUpgradeReportedAsNoChangeIsNotSaved) {
    writeFile(settingsPath("current.txt"), "{\"InfoSamplePoint1Type\": 2}");
    hooks.reportsUpgrade = false;

    start();

    // Changed in memory, but the file stays as the status refresh wrote it.
    EXPECT_EQ(db->Current->getValue(ConfDb::InfoSamplePoint1Type), Var(0));
    EXPECT_EQ(storedValue(settingsPath("current.txt"), "InfoSamplePoint1Type"), Var(2));
}

TEST_F(StartupTest, AnUpgradeLogThatCannotBeOpenedGoesToStandardError) {
    ASSERT_EQ(mkdir(settingsPath("upgrade-1-2-7.txt").c_str(), 0777), 0);
    writeFile(settingsPath("current.txt"), "{\"InfoSamplePoint1Type\": 2}");

    testing::internal::CaptureStderr();
    start();
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_THAT(log, HasSubstr("Failed to open upgrade logfile " +
                               settingsPath("upgrade-1-2-7.txt") + "\n"));
    EXPECT_THAT(log, HasSubstr("Needs to upgrade DB " + settingsPath("current.txt")));
    EXPECT_EQ(storedValue(settingsPath("current.txt"), "InfoSamplePoint1Type"), Var(0));
}

} // namespace
