// The update hand-off and the settings backup partition, tried on the launched instrument as a
// service engineer would: nothing listened on tmp/swus, so Update Software ended in "Cannot
// connect on socket /tmp/swus"; the sysroot had no backup partition, so a restore from it
// could not be tried.
#include "PanelScreenText.h"
#include "SystemTestSupport.h"

#include "simcommon/Files.h"
#include "simsysroot/FakeDevice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using systest::Shown;

class UpdateBackupSystemTest : public systest::LaunchedInstrumentTest {
protected:
    void TearDown() override {
        reportPanelOnFailure("update_backup_system_screen.png", {"controld", "paneld"});
        systest::LaunchedInstrumentTest::TearDown();
        if (!kept.empty())
            sim::removeTree(kept);
    }

    void press(const std::string& key) {
        ASSERT_EQ("ok: key " + key + "\n", ctl("key " + key)) << "key " << key;
    }
    bool see(const std::string& text, int seconds, Shown how = Shown::No) {
        return systest::retryUntil(
            [&] {
                const Shown s =
                    systest::findPanelText(systest::decodePanelBlocks(ctl("screen")), text);
                return how == Shown::No ? s != Shown::No : s == how;
            },
            seconds * 1000);
    }

    std::string kept; // a sysroot made before the launch
};

TEST_F(UpdateBackupSystemTest, UpdateSoftwareHandsTheBundleToTheUpdateService) {
    // The ModBus server is not needed here.
    ASSERT_NO_FATAL_FAILURE(launch({"modbusd"}));
    ASSERT_EQ(0u, ctl("usb insert").rfind("ok: stick inserted at ", 0));
    const std::string bundle = "zel-bundle-zel-var-dart-1.raucb";
    sim::makeDirs(root + "/media/usbhd-sda1/update");
    sim::FakeDevice(root).writeFile("/media/usbhd-sda1/update/" + bundle, "bundle bytes");

    // Main menu, Maintenance, Update Software.
    ASSERT_TRUE(see("Standby", 60)) << "the status screen did not appear";
    ASSERT_NO_FATAL_FAILURE(press("extended"));
    ASSERT_TRUE(see("Event log", 30, Shown::Framed)) << logs({"controld", "paneld"});
    for (int i = 0; i < 4; ++i)
        ASSERT_NO_FATAL_FAILURE(press("down"));
    ASSERT_TRUE(see("Maintenance", 10, Shown::Framed));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_TRUE(see("Local Control", 10, Shown::Framed));
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_FATAL_FAILURE(press("down"));
    ASSERT_TRUE(see("Update Software", 10, Shown::Framed));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_TRUE(see("Please ensure a valid", 10));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_TRUE(see("Press OK to begin", 10));
    ASSERT_NO_FATAL_FAILURE(press("ok"));

    // The bundle is copied into tmp/ and the service gets its request, as on the device.
    const sim::FakeDevice device(root);
    std::vector<sim::ToolCall> calls;
    EXPECT_TRUE(systest::retryUntil(
        [&] {
            calls = device.toolCalls("swus");
            return !calls.empty();
        },
        20000))
        << logs({"paneld"});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"swus", "raucbundle", "/tmp/" + bundle}));
    EXPECT_EQ(sim::readWholeFile(root + "/tmp/" + bundle), "bundle bytes");
    EXPECT_TRUE(systest::retryUntil(
        [&] {
            return logs({"paneld"}).find("Disconnected from SoftwareUpdater at /tmp/swus") !=
                   std::string::npos;
        },
        10000))
        << logs({"paneld"});
    EXPECT_EQ(logs({"paneld"}).find("Cannot connect on socket"), std::string::npos);
    expectProgramsAlive({"controld", "paneld"});
}

TEST_F(UpdateBackupSystemTest, AMissingEditSetIsRestoredFromTheBackupPartition) {
    char dir[] = "/tmp/zelbXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    kept = dir;
    const sim::FakeDevice before(kept);
    before.writeFile("/mnt/sysdata/zelsettings/user.txt",
                     "{\n    \"SamplingTime\": 4321,\n    \"ConfigurationVersion\": 13\n}\n");
    ASSERT_NO_FATAL_FAILURE(launch({"modbusd", "paneld"}, false, {"--root", kept}));
    ASSERT_EQ(root, kept);
    // Both folders of the partition are there, as the programs expect them.
    for (const char* folder : {"/mnt/sysdata/zelsettings", "/mnt/sysdata/zellogs"})
        EXPECT_EQ(::access((root + folder).c_str(), F_OK), 0) << folder;

    const std::string log = logs({"controld"});
    EXPECT_NE(log.find("No user.txt file. Checking backup data partition."), std::string::npos)
        << log;
    EXPECT_EQ(log.find("No user.txt file. Copying from current active settings."),
              std::string::npos)
        << log;
    EXPECT_NE(sim::readWholeFile(root + "/settings/user.txt").find("4321"), std::string::npos);
    // A fresh measurement log starts without a failure line.
    EXPECT_EQ(log.find("Failed to read file number"), std::string::npos) << log;
}

} // namespace
