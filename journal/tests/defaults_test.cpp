// The default stores of the three log kinds: directories from the environment (read once per
// process, so they are set before any use), the backup partition through the sysroot, and the
// real geometry.

#include <cstdlib>
#include <gtest/gtest.h>

#include "JournalTestUtil.h"
#include "journal/BasicEventLog.h"
#include "journal/BasicLightSourceLog.h"
#include "journal/BasicMeasurementLog.h"

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace defaults_test {

namespace {

using namespace jtest;

// Both are filled once by SetUp below and then only read, by tests that build their expected paths
// from them.
std::string dataDir;
std::string settingsDir;

// GoogleTest runs this SetUp once, before the first test of the program, so no test body can
// create a default store before the variables are in place.
class Directories : public ::testing::Environment {
public:
    void SetUp() override {
        dataDir = sim::SysRoot::get().makeDir("/data");
        settingsDir = sim::SysRoot::get().makeDir("/settings");
        // The last argument 1 replaces a value inherited from the calling shell.
        setenv("ZEL_DATA_DIR", dataDir.c_str(), 1);
        setenv("ZEL_SETTINGS_DIR", settingsDir.c_str(), 1);
        // With no backup variables set, the tests below find the backups at the fixed places under
        // the sysroot, /mnt/sysdata/zellogs and /mnt/sysdata/zelsettings.
        unsetenv("ZEL_DATA_BACKUP_DIR");
        unsetenv("ZEL_SETTINGS_BACKUP_DIR");
    }
};
// The variable exists only so that the call runs during static initialisation, before main starts
// the tests. GoogleTest takes ownership of the object and deletes it.
const auto* const registered = ::testing::AddGlobalTestEnvironment(new Directories);

// The first group of checks holds only while nothing in the process has set up an event store, so
// this test must come before any other that opens event files.
TEST(DefaultStores, EventLogUsesTheDataDirectoryAndTheRealGeometry) {
    // The statics before the first event file exists.
    EXPECT_STREQ("", JRN::EventFile::getFileLocation());
    EXPECT_EQ(1396, JRN::EventFile::getRecordCount());
    EXPECT_EQ(-1, JRN::EventFile::getFileSize());
    EXPECT_EQ(4096, JRN::EventFile::GetBlkSize());
    EXPECT_FALSE(JRN::EventFile::hasLargeStorage());
    EXPECT_EQ(9, JRN::BasicEventLog::getFileCount());

    // Constructing the log is enough to change the static answers and to create file 0 at full
    // size; no record is written here.
    JRN::BasicEventLog log;
    EXPECT_EQ(dataDir + "/", JRN::EventFile::getFileLocation());
    EXPECT_EQ(dataDir + "/event_log-%d-%d-%d#%d.zel", JRN::EventFile::getFileNameFormat());
    EXPECT_EQ(65000, JRN::EventFile::getRecordCount());
    // 18 header bytes plus 65000 records of 62 bytes.
    EXPECT_EQ(4030018, JRN::EventFile::getFileSize());
    EXPECT_EQ(200, JRN::BasicEventLog::getFileCount());
    // 200 files of 65000 records.
    EXPECT_EQ(13000000u, JRN::BasicEventLog::getRecordCount());
    EXPECT_EQ(200u, log.ringFileCount());
    EXPECT_TRUE(JRN::EventFile::FileExist(0));
    EXPECT_FALSE(JRN::EventFile::FileExist(1));
    EXPECT_FALSE(JRN::EventFile::BackupFileExist(0));
    EXPECT_EQ(4030018, fileSize(dataDir + "/event_log-1-2-7#0.zel"));
}

TEST(DefaultStores, MeasurementLogRestoresFromTheBackupPartition) {
    const std::string backup = sim::SysRoot::get().makeDir("/mnt/sysdata/zellogs");
    {
        // This log uses the backup directory as its data directory, which puts its files where the
        // default log will look for a backup. The zeros leave the default geometry, so the
        // restored file has the size expected below.
        JRN::BasicMeasurementLog saved(JRN::MeasurementFile::makeStore(
            {backup, sim::SysRoot::get().makeDir("/unused"), 0, 0}));
        saved.SetEnabled(true);
        // Record 31 is cleared away and 32 follows, so a count of 1 with 32 in slot 0 shows that
        // the state after the clear was restored.
        saved.writeRecord(measurement(BaseTime, 31));
        saved.Clear(); // writes the index "0"
        saved.writeRecord(measurement(BaseTime, 32));
    }
    ASSERT_EQ("0", readText(backup + "/currentMeasurementLog"));

    JRN::BasicMeasurementLog log;
    log.init();
    EXPECT_EQ(dataDir + "/", JRN::MeasurementFile::getFileLocation());
    EXPECT_EQ(400, JRN::BasicMeasurementLog::getFileCount());
    EXPECT_EQ(26000000u, JRN::BasicMeasurementLog::getRecordCount());
    // 18 header bytes plus 65000 records of 110 bytes.
    EXPECT_EQ(7150018, JRN::MeasurementFile::getFileSize());
    EXPECT_EQ(1, log.GetCount());
    EXPECT_EQ(32, seqOf(JRN::MeasurementFile(0).readRecord(0)));
    // The index file has to arrive in the data directory along with the records.
    EXPECT_EQ("0", readText(dataDir + "/currentMeasurementLog"));
}

TEST(DefaultStores, LightSourceFileComesFromTheSettingsBackup) {
    const std::string backup = sim::SysRoot::get().makeDir("/mnt/sysdata/zelsettings");
    {
        // The inner scope closes the backup file before the default log reads it.
        JRN::LightSourceFile saved(JRN::LightSourceFile::makeStore({backup, "", 0, 0}), 0);
        ASSERT_TRUE(saved.writeRecord(lamp(BaseTime, 12), 0));
    }
    const std::string stats = sim::SysRoot::get().makeDir("/data/LampStats");
    writeText(stats + "/old.txt", "x");

    JRN::BasicLightSourceLog log;
    EXPECT_EQ(settingsDir + "/lightsource_log.zel", JRN::LightSourceFile::getFileNameFormat());
    EXPECT_EQ(1000, JRN::LightSourceFile::getRecordCount());
    // 18 header bytes plus 1000 records of 36 bytes.
    EXPECT_EQ(36018, JRN::LightSourceFile::getFileSize());
    EXPECT_EQ(12, log.getRecord(0).getOperatingTime());
    // The restored record fills slot 0, so the next position is 1.
    EXPECT_EQ(1u, log.position());
    log.clearSDCardLog();
    // Clearing empties the directory but keeps the directory itself.
    EXPECT_FALSE(exists(stats + "/old.txt"));
    EXPECT_TRUE(exists(stats));
}

// A successful SetUpReading changes the static location, name format and version of the event
// files, and file objects made without a store follow it.
TEST(DefaultStores, SetUpReadingSwitchesToAnotherSetOfEventFiles) {
    const std::string other = sim::SysRoot::get().makeDir("/other");
    {
        auto store = JRN::EventFile::makeStore({other, other + "/none", 0, 0});
        // The version numbers become part of the file name, here event_log-3-0-1#4.zel.
        store->setNames(other, 3, 0, 1);
        JRN::EventFile file(store, 4);
        ASSERT_TRUE(file.writeRecord(event(BaseTime, 1), 0));
    }
    // Ten bytes, too short for the 18-byte header.
    writeText(other + "/short.zel", "ZEL DIZ EL");
    // The explicit length 18 keeps the zero bytes, at which a plain C string would end. Record
    // size 62 (0x3E) and record count 65000 (0xFDE8) match an event file; the letters ML in place
    // of EL do not.
    writeText(other + "/junk.zel", std::string("ZEL DIZ ML\0\0\1\0\x3e\0\xe8\xfd", 18));
    EXPECT_EQ(0, JRN::EventFile::SetUpReading((other + "/missing.zel").c_str(), 3, 0, 1));
    EXPECT_EQ(0, JRN::EventFile::SetUpReading((other + "/short.zel").c_str(), 3, 0, 1));
    EXPECT_EQ(0, JRN::EventFile::SetUpReading((other + "/junk.zel").c_str(), 3, 0, 1));
    // Only this call is accepted, and the checks after it see the new directory and version.
    EXPECT_EQ(1, JRN::EventFile::SetUpReading((other + "/event_log-3-0-1#4.zel").c_str(), 3, 0, 1));
    EXPECT_EQ(other + "/", JRN::EventFile::getFileLocation());
    EXPECT_EQ(other + "/event_log-%d-%d-%d#%d.zel", JRN::EventFile::getFileNameFormat());
    EXPECT_EQ(3, JRN::EventFile::getVersionMajor());
    EXPECT_TRUE(JRN::EventFile::FileExist(4));
    EXPECT_EQ(1, seqOf(JRN::EventFile(4).readRecord(0)));
}

} // namespace

} // namespace defaults_test
