// Setups for the service tool and the panel, the calibration report and the diagnostics export.
#include "Configuration.h"
#include "ControllerSetups.h"
#include "FilePutter.h"
#include "MeasurementLog.h"
#include "PeerTestUtil.h"

#include "setstore/ConfDb.h"
#include "simcommon/Files.h"
#include "simsysroot/FakeDevice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace controller_setups_test {

using namespace ctltest;
using namespace ZEZ_KAR2204;

namespace {

// One fake device serves the whole process, so the environment variables set below and the paths
// the tests use point into the same tree, and files left by one test can be met by the next.
const sim::FakeDevice& device() {
    return sim::FakeDevice::process();
}

// The settings directories are read once per process: set them before anything asks.
const bool settingsDirsReady = [] {
    ::setenv("ZEL_SETTINGS_DIR", device().path("/settings").c_str(), 1);
    ::setenv("ZEL_SETTINGS_BACKUP_DIR", device().path("/backup").c_str(), 1);
    // The value only gives the lambda a reason to run during static initialisation, ahead of the
    // first fixture and its Configuration.
    return true;
}();

// Member order matters here: measurementLog is built from configuration, and setups takes all the
// members above it, so setups is declared last and destroyed first. The tests call its handlers
// directly and judge them by the signals in emitted, the codes in events and the files on the fake
// device.
class ControllerSetupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        device().populate();
        for (const char* dir : {"/settings", "/backup", "/events", "/media/usbhd-sda1"})
            sim::makeDirs(device().path(dir));
        // These are shared buffers, not members of the fixture, so they are filled again for each
        // test. The bound makes snprintf cut an overlong path instead of writing past the end.
        snprintf(ConfZez::USER_TXT, ConfZez::PathSize, "%s",
                 device().path("/settings/user.txt").c_str());
        snprintf(ConfZez::CURRENT_TXT, ConfZez::PathSize, "%s",
                 device().path("/settings/current.txt").c_str());
        putter.init(nullptr, nullptr, configuration.Current, nullptr,
                    device().path("/settings/current.txt").c_str(),
                    device().path("/events").c_str());
        // Without this connection emitted would stay empty, and the checks that nothing was sent
        // would pass whatever setups did.
        out.bind(emitted.connection());
    }

    int sampling() { return configuration.Current->getValue(ConfDb::SamplingTime).toInt32Type(); }
    // Counts one code only, so other events raised through the callback do not disturb the
    // expected numbers.
    std::size_t restoredNotices() {
        std::size_t n = 0;
        for (EventMsg::Code code : events)
            n += code == ControllerSetups::ConfigurationRestored ? 1 : 0;
        return n;
    }

    Configuration configuration;
    FilePutter putter;
    MeasurementLog measurementLog{configuration.Current};
    Signaller out;
    Recorder emitted;
    std::vector<EventMsg::Code> events;
    ControllerSetups setups{
        out,    configuration,  configuration.Current,
        putter, measurementLog, [this](EventMsg::Code code) { events.push_back(code); }};
};

TEST_F(ControllerSetupsTest, ServiceToolSetupRoundTrip) {
    ASSERT_TRUE(configuration.Current->setValue(ConfDb::SamplingTime, Var(12345)));
    setups.onUserSaveSetup();
    const std::string text = emitted.values(Signal::ZEZ_USER_SAVEDSETUP).at(0).toStringType();
    EXPECT_NE(std::string::npos, text.find("\"SamplingTime\": 12345")) << text;

    // Moves the setting away from 12345, so that reading 12345 afterwards can only come from the
    // restored text.
    configuration.Current->setValue(ConfDb::SamplingTime, Var(5500));
    setups.onUserRestoreSetup(text);
    EXPECT_EQ(12345, sampling());
    EXPECT_EQ(text + "\n", device().readFile("/tmp/RestoreSetup.txt"));
    EXPECT_EQ(1u, restoredNotices());
}

TEST_F(ControllerSetupsTest, PanelSetupOnTheStickAndTwoRestores) {
    ASSERT_TRUE(configuration.Current->setValue(ConfDb::SamplingTime, Var(7000)));
    setups.onLcpSaveSetup();
    ASSERT_TRUE(device().exists("/media/usbhd-sda1/Customized.txt"));
    configuration.Current->setValue(ConfDb::SamplingTime, Var(5500));
    setups.onLcpRestoreSetup();
    // The second restore reads the same file again: the first must leave it usable, and each one
    // raises its own notice, hence 2 below.
    setups.onLcpRestoreSetup();
    EXPECT_EQ(7000, sampling());
    EXPECT_EQ(2u, restoredNotices());
    EXPECT_TRUE(emitted.ids().empty()); // the panel's setup requests have no answer
}

// A setup that does not load used to be announced as restored (or to end controld).
TEST_F(ControllerSetupsTest, ASetupThatDoesNotLoadIsNotAnnouncedAsRestored) {
    ASSERT_TRUE(configuration.Current->setValue(ConfDb::SamplingTime, Var(6000)));
    setups.onUserRestoreSetup("this is not a settings file");
    // An earlier test may have left a loadable setup on the stick, which would make the panel's
    // restore succeed.
    device().removeFile("/media/usbhd-sda1/Customized.txt");
    setups.onLcpRestoreSetup();
    EXPECT_EQ(0u, restoredNotices());
    EXPECT_EQ(6000, sampling());
}

// The fixed /tmp files are opened without following links.
TEST_F(ControllerSetupsTest, PlantedLinksInTmpAreNotFollowed) {
    device().writeFile("/elsewhere/victim", "keep");
    // symlink fails when the name already exists, and an earlier restore may have left a regular
    // file here.
    device().removeFile("/tmp/RestoreSetup.txt");
    ASSERT_EQ(0, ::symlink(device().path("/elsewhere/victim").c_str(),
                           device().path("/tmp/RestoreSetup.txt").c_str()));
    setups.onUserRestoreSetup("{}");
    EXPECT_EQ("keep", device().readFile("/elsewhere/victim"));
    EXPECT_EQ(0u, restoredNotices());
    // The device outlives this test, so a link left behind would block later restores.
    device().removeFile("/tmp/RestoreSetup.txt");
}

TEST_F(ControllerSetupsTest, CalibrationReportIsNamedAfterAValidSerialNumber) {
    device().writeFile("/settings/Calibration_Report.csv", "TTurb\t2026-01-01\t0.1\n");
    configuration.Current->setValue(ConfDb::InfoSerialNumber, Var(std::string("AB12")));
    setups.onLcpSaveCalibrationReport();
    // The stored report has only data rows; the column line is added on the way to the stick.
    EXPECT_EQ("Sensor\tDate\tResolution\nTTurb\t2026-01-01\t0.1\n",
              device().readFile("/media/usbhd-sda1/AB12_Calibration_Report.csv"));

    // The serial number becomes the start of a file name. Unchecked, "../../etc/x" below
    // /media/usbhd-sda1 would climb two levels and end at /etc/x_Calibration_Report.csv, the path
    // tested after the loop.
    for (const char* serial : {"../../etc/x", "a/b", ".hidden", "", "A B", "x\n"}) {
        EXPECT_FALSE(ControllerSetups::validSerialNumber(serial)) << serial;
        configuration.Current->setValue(ConfDb::InfoSerialNumber, Var(std::string(serial)));
        // Goes through the handler as well, since the predicate alone would not show that saving
        // obeys it.
        setups.onLcpSaveCalibrationReport();
    }
    EXPECT_FALSE(device().exists("/etc/x_Calibration_Report.csv"));
    EXPECT_FALSE(device().exists("/media/usbhd-sda1/.hidden_Calibration_Report.csv"));
    for (const char* serial : {"KAR2204-12-345", "ZEL_2204"})
        EXPECT_TRUE(ControllerSetups::validSerialNumber(serial)) << serial;
}

TEST_F(ControllerSetupsTest, DiagnosticsHandOneFileAtATimeUntilDone) {
    device().writeFile("/events/event_log_0001", "");
    device().writeFile("/events/other", "");
    device().writeFile("/settings/upgrade.log", "");
    // Left over from a previous export; a new one must clear it.
    device().writeFile("/media/usbhd-sda1/Diagnostics/old", "x");

    setups.onDiagFileCopied("nothing running"); // no effect
    EXPECT_TRUE(emitted.ids().empty());

    setups.onLcpDiagnostics();
    EXPECT_FALSE(device().exists("/media/usbhd-sda1/Diagnostics/old"));
    ASSERT_EQ(1u, emitted.count(Signal::ZEZ_LCP_DIAGNOSTICS_COUNT));
    // Four files: the current settings, one event log, the upgrade log and the system messages.
    // The file named other is not counted.
    EXPECT_EQ(4, emitted.values(Signal::ZEZ_LCP_DIAGNOSTICS_COUNT).at(0).toInt32Type());
    setups.onDiagFileCopied("Cannot open for reading"); // a failed copy goes on
    setups.onDiagFileCopied("ok");
    setups.onDiagFileCopied("ok");
    EXPECT_EQ(0u, emitted.count(Signal::ZEZ_LCP_DIAGNOSTICS_DONE));
    // Each reply, good or bad, accounts for one file. Three replies leave the last of the four
    // outstanding, so only this fourth one brings the done signal.
    setups.onDiagFileCopied("ok");
    EXPECT_EQ(1u, emitted.count(Signal::ZEZ_LCP_DIAGNOSTICS_DONE));
    // A reply after the end must neither hand out another file nor repeat the done signal; both
    // are checked below.
    setups.onDiagFileCopied("ok");

    std::vector<std::string> copied;
    for (const Var& v : emitted.values(Signal::ZEZ_DIAG_COPY_USBFILE))
        copied.push_back(v.toStringType());
    EXPECT_EQ((std::vector<std::string>{
                  device().path("/settings/current.txt"), device().path("/events/event_log_0001"),
                  device().path("/settings/upgrade.log"), device().path("/var/log/messages")}),
              copied);
    EXPECT_EQ(1u, emitted.count(Signal::ZEZ_LCP_DIAGNOSTICS_DONE));
}

} // namespace

} // namespace controller_setups_test
