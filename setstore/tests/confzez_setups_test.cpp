// Saved setups: which parameters a setup carries, how a restore resets and applies them, and
// what a setup file that cannot be applied leaves behind.

#include "ServedConfZez.h"

#include "basis/Log.h"

namespace {

using testing::HasSubstr;

class SetupsTest : public ServedConfZezTest {
protected:
    void SetUp() override {
        ServedConfZezTest::SetUp();
        start();
        // A device at its factory settings, then customised.
        db->Current->copyFrom(*db->Factory);
        db->User->copyFrom(*db->Factory);
        broadcasts.taken();
        hooks.clearCalls();
        device().clearToolCalls();
    }

    // Sets a value in both sets.
    void customise(short id, const Var& value) {
        ASSERT_TRUE(db->Current->setValue(id, value)) << id;
        db->User->setValue(id, value);
    }

    static std::vector<std::string> keysOf(const std::string& path) {
        Dictionary file;
        file.load(path);
        return file.keys();
    }

    std::string snapshot() const { return db->User->toString() + db->Current->toString(); }

    const std::string stick = device().path("/media/usbhd-sda1/Customized.txt");
};

TEST_F(SetupsTest, SaveWritesOnlyCustomisedParametersThatTravel) {
    device().writeFile("/media/usbhd-sda1/.keep", "");
    db->saveSetup(stick.c_str());
    EXPECT_EQ(readFile(stick), "{}");

    customise(ConfDb::SamplingTime, Var(6100));
    customise(ConfDb::SensorHostname, Var("other")); // never in a setup
    customise(ConfDb::InfoTPA1Enable, Var(true));    // kept out by the host
    db->saveSetup(stick.c_str());

    EXPECT_EQ(keysOf(stick), std::vector<std::string>{"SamplingTime"});
    EXPECT_EQ(storedValue(stick, "SamplingTime"), Var(6100));
    EXPECT_TRUE(db->Customized->keys().empty());
}

TEST_F(SetupsTest, SavedSetupRestoresOnAFactoryResetDevice) {
    device().writeFile("/media/usbhd-sda1/.keep", "");
    customise(ConfDb::SamplingTime, Var(6100));
    customise(ConfDb::DisableBoost, Var(false));
    db->saveSetup(stick.c_str());

    db->Current->copyFrom(*db->Factory);
    db->User->copyFrom(*db->Factory);
    ASSERT_TRUE(db->restoreSetup(stick.c_str()));

    for (const auto& set : {db->User, db->Current}) {
        EXPECT_EQ(set->getValue(ConfDb::SamplingTime), Var(6100));
        EXPECT_EQ(set->getValue(ConfDb::DisableBoost), Var(false));
    }
}

TEST_F(SetupsTest, RestoreResetsCustomisedParametersThenAppliesTheFile) {
    customise(ConfDb::SamplingTime, Var(6100));
    customise(ConfDb::ProbeOrientation, Var(0));
    customise(ConfDb::DisableBoost, Var(false));
    customise(ConfDb::InfoTPA1Enable, Var(true));
    unlink(settingsPath("user.txt").c_str());
    unlink(settingsPath("current.txt").c_str());
    broadcasts.taken();

    const std::string file = device().path("/tmp/RestoreSetup.txt");
    writeFile(file, "{\"SamplingTime\": 7000, \"InfoTPA1Enable\": false, "
                    "\"ProbeOrientation\": 5, \"ExhPressureTransmitterType\": \"one\", "
                    "\"SensorHostname\": \"from-setup\", \"NoSuchKey\": 1, "
                    "\"SensorCanId\": 4294968296, \"SettlingTime\": -1, "
                    "\"ConfigurationVersion\": 5}");
    testing::internal::CaptureStderr();
    const bool restored = db->restoreSetup(file.c_str());
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(restored);

    for (const auto& set : {db->User, db->Current}) {
        EXPECT_EQ(set->getValue(ConfDb::SamplingTime), Var(7000));   // from the file
        EXPECT_EQ(set->getValue(ConfDb::DisableBoost), Var(true));   // back to factory
        EXPECT_EQ(set->getValue(ConfDb::ProbeOrientation), Var(1));  // reset; 5 is refused
        EXPECT_EQ(set->getValue(ConfDb::InfoTPA1Enable), Var(true)); // the host keeps it
        EXPECT_EQ(set->getValue(ConfDb::ExhPressureTransmitterType), Var(1));
        EXPECT_EQ(set->getValue(ConfDb::SensorHostname), Var("from-setup"));
        // Checked as written: 4294968296 is no CAN id, though its low 32 bits (1000) are.
        EXPECT_EQ(set->getValue(ConfDb::SensorCanId), Var(291));
        EXPECT_EQ(set->getValue(ConfDb::SettlingTime), Var(90000));
    }
    EXPECT_THAT(log, HasSubstr("SensorCanId skipped: value out of range")) << log;
    EXPECT_THAT(log, HasSubstr("SettlingTime skipped: value out of range")) << log;
    // An older format version would have the next start upgrade the restored values again.
    EXPECT_EQ(db->Current->getVersion(), 13);
    EXPECT_EQ(db->User->getVersion(), 13);
    for (const char* key : {"InfoTPA1Enable", "ProbeOrientation", "ExhPressureTransmitterType",
                            "ConfigurationVersion"})
        EXPECT_THAT(log, HasSubstr(std::string(key) + " skipped")) << log;

    // Both files written, both sets announced in full (edit set first) from the configuration
    // task, where the timed saves run too; nothing activated, so the system keeps its name.
    EXPECT_EQ(storedValue(settingsPath("user.txt"), "SensorHostname"), Var("from-setup"));
    EXPECT_EQ(storedValue(settingsPath("current.txt"), "SamplingTime"), Var(7000));
    const std::vector<Broadcast> seen = broadcasts.taken();
    ASSERT_EQ(seen.size(), 2u * ConfDb::ParameterCount);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].signal, i < ConfDb::ParameterCount ? Signal::ZEZ_USER_PAR_USER
                                                             : Signal::ZEZ_USER_PAR_CURRENT);
        EXPECT_EQ(seen[i].thread, "Configuration");
    }
    EXPECT_TRUE(hooks.calls().empty());
    EXPECT_TRUE(device().toolCalls().empty());
    EXPECT_EQ(device().readFile("/etc/hostname"), "ZEL2204001\n");
}

TEST_F(SetupsTest, AFileThatCannotBeLoadedChangesNothing) {
    customise(ConfDb::SamplingTime, Var(6100));
    advanceMs(1000); // the timed saves of the change above
    unlink(settingsPath("user.txt").c_str());
    unlink(settingsPath("current.txt").c_str());
    broadcasts.taken();
    const std::string before = snapshot();

    const std::string file = device().path("/tmp/RestoreSetup.txt");
    for (const char* text : {static_cast<const char*>(nullptr), "{ \"SamplingTime\": ", "[1, 2]",
                             "{\"ProbeOrientation\": 0, \"SamplingTime\": null}"}) {
        unlink(file.c_str());
        if (text != nullptr)
            writeFile(file, text);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(db->restoreSetup(file.c_str())) << (text ? text : "no file");
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_THAT(log, HasSubstr(file)) << (text ? text : "no file");
        EXPECT_EQ(snapshot(), before) << (text ? text : "no file");
    }
    advanceMs(1000);
    EXPECT_EQ(broadcasts.count(), 0u);
    EXPECT_FALSE(exists(settingsPath("user.txt")));
    EXPECT_FALSE(exists(settingsPath("current.txt")));
    EXPECT_TRUE(db->Customized->keys().empty());
}

} // namespace
