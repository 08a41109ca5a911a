// A calibration of the turbidity sensor as a user runs it at the local panel: the panel's keys
// ("zelsim ctl key") walk the main menu to the turbidity calibration and through its steps, the
// screen ("zelsim ctl screen") tells where the dialogue stands, the world's water is the
// reference solution. The calibration leaves its line in the calibration report, and the
// instrument measures with the new scale from then on. The pH calibration is walked the same
// way, through both buffers to its save.
#include "PanelScreenText.h"
#include "SystemTestSupport.h"

#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "records/MeasuredValue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using systest::Clock;
using systest::Shown;

// The turbidity of the water in the calibration chamber, and the reference the user enters:
// the scale the calibration finds is their ratio.
constexpr float kWaterFNU = 0.4f;
constexpr float kReferenceFNU = 0.5f;
constexpr float kScale = kReferenceFNU / kWaterFNU;
// The water measured after the calibration.
constexpr float kOtherWaterFNU = 0.8f;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    return all;
}

// Now as the report writes it: local time, "%Y-%m-%d %H:%M:%S".
std::string localTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

class CalibrationSystemTest : public systest::LaunchedInstrumentTest {
protected:
    void SetUp() override {
        // The ModBus server is not needed here.
        ASSERT_NO_FATAL_FAILURE(launch({"modbusd"}));
    }
    void TearDown() override {
        reportPanelOnFailure("calibration_system_screen.png", {"controld", "sigprocd", "paneld"});
        systest::LaunchedInstrumentTest::TearDown();
    }

    void press(const std::string& key) {
        ASSERT_EQ("ok: key " + key + "\n", ctl("key " + key)) << "key " << key;
    }

    // Polls the screen until every text is shown (framed when asked: a selected menu line);
    // false at the deadline.
    // A tenth of a second between two looks: each starts the control command and searches the
    // whole screen in four fonts, which kept a core busy while the dialogue waited.
    bool waitForTexts(const std::vector<std::string>& texts, int seconds, Shown how = Shown::No) {
        return systest::retryUntil(
            [&] {
                // The service tool's link is read meanwhile, as a tool reads it: a link that
                // takes nothing for the server's stall time is closed, and a slow run spends
                // that long in the menus.
                if (tool != nullptr)
                    tool->drain();
                const systest::PanelPixels screen = systest::decodePanelBlocks(ctl("screen"));
                for (const std::string& text : texts) {
                    const Shown shown = systest::findPanelText(screen, text);
                    if (shown == Shown::No || (how != Shown::No && shown != how))
                        return false;
                }
                return true;
            },
            seconds * 1000);
    }
    bool waitForText(const std::string& text, int seconds) { return waitForTexts({text}, seconds); }
    bool waitForSelected(const std::string& text, int seconds) {
        return waitForTexts({text}, seconds, Shown::Framed);
    }

    // Moves down a menu, one line at a time, until the line named last is selected.
    void selectDown(const std::vector<std::string>& names) {
        ASSERT_TRUE(waitForSelected(names.front(), 30)) << names.front();
        for (size_t i = 1; i < names.size(); ++i) {
            ASSERT_NO_FATAL_FAILURE(press("down"));
            ASSERT_TRUE(waitForSelected(names[i], 10)) << names[i];
        }
    }

    // The logged-in service tool of the test, read while the panel is driven.
    systest::SstPeer* tool = nullptr;

    std::string report() { return sim::readWholeFile(root + "/settings/Calibration_Report.csv"); }
};

TEST_F(CalibrationSystemTest, TurbidityCalibrationFromThePanelIsReportedAndInForce) {
    systest::SstPeer sst;
    ASSERT_TRUE(sst.connect(root + "/tmp/sst_sock", 30)) << logs();
    tool = &sst;
    ASSERT_TRUE(sst.waitForMode({0}, 30000)) << logs();
    const size_t reportLines = lines(report()).size();

    // The reference solution: the same water at every sample point, whichever the sensors see.
    for (int point = 1; point <= 4; ++point) {
        const std::string p = std::to_string(point);
        ASSERT_EQ("ok: water " + p + " turbidity 0.4\n", ctl("water " + p + " turbidity 0.4"));
    }

    // The main menu, its calibration menu, the turbidity calibration.
    ASSERT_TRUE(waitForText("Standby", 60)) << "the status screen did not appear";
    ASSERT_NO_FATAL_FAILURE(press("extended"));
    ASSERT_NO_FATAL_FAILURE(selectDown(
        {"Event log", "Settings", "Interfaces", "Sensor info", "Maintenance", "Calibration"}));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_NO_FATAL_FAILURE(selectDown({"Verification", "pH Calibration", "Turb Calibration"}));
    ASSERT_NO_FATAL_FAILURE(press("ok"));

    // Into calibration mode: the signal processor reports it to the controller.
    ASSERT_TRUE(waitForText("Press OK", 20));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_TRUE(sst.waitForMode({5}, 60000)) << logs();

    // The sensor on its reference: the panel shows the uncalibrated turbidity.
    ASSERT_TRUE(waitForText("Place the turbidity", 30));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_TRUE(waitForTexts({"Enter reference", "0.4 FNU"}, 30));

    // The reference entered digit by digit: 0.1 up to 0.5 FNU.
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    for (int i = 0; i < 4; ++i)
        ASSERT_NO_FATAL_FAILURE(press("up"));
    ASSERT_TRUE(waitForText("0000.5", 10));
    ASSERT_NO_FATAL_FAILURE(press("ok"));

    // The signal processor finds the stable reading and proposes its scale; with it the
    // panel shows the reference.
    ASSERT_TRUE(waitForTexts({"Calibrated value:", "0.5 FNU"}, 120)) << logs();
    const std::string accepted = localTime();
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_TRUE(waitForText("Calibration saved", 30)) << logs();
    ASSERT_TRUE(sst.waitForMode({0}, 30000)) << logs();
    const std::string ended = localTime();

    // The report's new line: the sensor, the local time of the acceptance, the result as
    // spelt there.
    const std::vector<std::string> after = lines(report());
    ASSERT_EQ(reportLines + 1, after.size()) << report();
    std::smatch line;
    ASSERT_TRUE(std::regex_match(after.back(), line,
                                 std::regex("Turbidity Sensor\t(\\d{4}-\\d\\d-\\d\\d "
                                            "\\d\\d:\\d\\d:\\d\\d)\tsucceded")))
        << after.back();
    EXPECT_LE(accepted, line[1].str());
    EXPECT_GE(ended, line[1].str());

    // Back to the calibration menu, and from there to the status screen.
    ASSERT_TRUE(waitForText("Press OK to return to", 10));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_TRUE(waitForSelected("Turb Calibration", 10));

    // The new scale is in force: measuring other water, the instrument reports its turbidity
    // through it (a value that neither the old scale nor the calibration's last reading
    // gives).
    for (int point = 1; point <= 4; ++point) {
        const std::string p = std::to_string(point);
        ASSERT_EQ("ok: water " + p + " turbidity 0.8\n", ctl("water " + p + " turbidity 0.8"));
    }
    ASSERT_NO_FATAL_FAILURE(press("status"));
    ASSERT_TRUE(waitForText("Standby", 30));
    ASSERT_NO_FATAL_FAILURE(press("hand"));
    float reported = -1.0f;
    EXPECT_TRUE(sst.waitFor(
        [&](unsigned short id, const Var& v) {
            if (id != Signal::SPE_ZEZ_CONCENTRATION)
                return false;
            ByteBuf bytes = v.toByteBufType();
            ByteStream in(&bytes);
            Concentration c;
            in >> c;
            if (c.getKind() != Signal::MeasuredType::CONC_TURBIDITY)
                return false;
            reported = c.getConcentrationPPM();
            return std::fabs(reported - kOtherWaterFNU * kScale) < 0.01f;
        },
        30000))
        << "last turbidity reported: " << reported << "\n"
        << logs();
    expectProgramsAlive({"controld", "sigprocd", "paneld"});
    EXPECT_EQ(header.find("Sanitizer"), std::string::npos) << header;
}

// For a reported fault: after a pH calibration was saved the panel stayed on "Saving.." and
// took no key.
// The pH calibration as a user runs it at the panel, through both buffers to the save: the
// save ends on its result, the report has its line, and the panel takes keys again.
TEST_F(CalibrationSystemTest, PhCalibrationFromThePanelEndsOnItsResultAndFreesThePanel) {
    systest::SstPeer sst;
    ASSERT_TRUE(sst.connect(root + "/tmp/sst_sock", 30)) << logs();
    tool = &sst;
    ASSERT_TRUE(sst.waitForMode({0}, 30000)) << logs();
    const size_t reportLines = lines(report()).size();

    ASSERT_TRUE(waitForText("Standby", 60)) << "the status screen did not appear";
    ASSERT_NO_FATAL_FAILURE(press("extended"));
    ASSERT_NO_FATAL_FAILURE(selectDown(
        {"Event log", "Settings", "Interfaces", "Sensor info", "Maintenance", "Calibration"}));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_NO_FATAL_FAILURE(selectDown({"Verification", "pH Calibration"}));
    ASSERT_NO_FATAL_FAILURE(press("ok"));

    ASSERT_TRUE(waitForText("Press OK to activate", 20));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_TRUE(sst.waitForMode({5}, 60000)) << logs();

    // Clean, pH 7, its result, clean, pH 4, its result, clean: each step waits for its text
    // (the buffer steps for the sensor side's answer) before OK moves on.
    const std::vector<std::string> steps = {
        "Please clean the",   "Immerse the sensor",  "Calibration of pH 7", "Please clean the",
        "Immerse the sensor", "Calibration of pH 4", "Please clean the"};
    for (size_t i = 0; i < steps.size(); ++i) {
        ASSERT_TRUE(waitForText(steps[i], 30)) << "step " << i << ": " << steps[i] << "\n"
                                               << logs();
        ASSERT_NO_FATAL_FAILURE(press("ok"));
    }

    // Save.
    ASSERT_TRUE(waitForText("Save calibration?", 30)) << logs();
    const std::string accepted = localTime();
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_TRUE(waitForText("Calibration saved", 30)) << logs();
    ASSERT_TRUE(sst.waitForMode({0}, 30000)) << logs();
    const std::string ended = localTime();

    const std::vector<std::string> after = lines(report());
    ASSERT_EQ(reportLines + 1, after.size()) << report();
    std::smatch line;
    ASSERT_TRUE(std::regex_match(after.back(), line,
                                 std::regex("pH Sensor\t(\\d{4}-\\d\\d-\\d\\d "
                                            "\\d\\d:\\d\\d:\\d\\d)\tsucceded")))
        << after.back();
    EXPECT_LE(accepted, line[1].str());
    EXPECT_GE(ended, line[1].str());

    // The panel is free again: back to the calibration menu, and on to the status screen.
    ASSERT_TRUE(waitForText("Press OK to return to", 10));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_TRUE(waitForSelected("pH Calibration", 10));
    ASSERT_NO_FATAL_FAILURE(press("status"));
    ASSERT_TRUE(waitForText("Standby", 30));
    expectProgramsAlive({"controld", "sigprocd", "paneld"});
    EXPECT_EQ(header.find("Sanitizer"), std::string::npos) << header;
}

} // namespace
