// Measuring that goes on measuring, under the launcher with short cycles: one sample point left
// in the cycle is logged period after period; a pH sensor that is silent when the signal
// processor starts raises its own alarm and not false "Low pressure" ones; and points put back
// by "Reset Alarms" while measuring pump again and rejoin instead of raising their alarms anew,
// while a point whose flow switch still drains stays out, its closed valve raising no low flow.
#include "LogCopies.h"
#include "SystemTestSupport.h"

#include "basis/Signal.h"
#include "simlauncher/Launcher.h"
#include "simlauncher/ServiceTool.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace measuring_system_test {

namespace {

using systest::retryUntil;

// Event codes as the event log lines print them.
constexpr const char* kLowPressureCodes[] = {"0x40303080", "0x40303088", "0x40303090",
                                             "0x40303098"};
constexpr const char* kDrainingCodes[] = {"0x403000ba", "0x403000bc", "0x403000be"};
constexpr const char* kPhAlarmCode = "0x4030009e";

class MeasuringSystemTest : public systest::LaunchedInstrumentTest {
protected:
    void SetUp() override {
        // The ModBus server binds fixed ports and paneld would hold the panel socket.
        ASSERT_NO_FATAL_FAILURE(launch({"modbusd", "paneld"}, false, launcherOptions()));
        // The panel peer of a test resolves the panel socket below the launcher's root.
        ::setenv("ZEL_SYSROOT", root.c_str(), 1);
        // The log reader also sets up the default stores: keep them in the copy.
        for (const char* name : {"ZEL_DATA_DIR", "ZEL_SETTINGS_DIR", "ZEL_DATA_BACKUP_DIR"})
            ::setenv(name, (root + "/copy").c_str(), 1);
    }
    void TearDown() override {
        if (HasFailure() && !root.empty())
            std::fprintf(stderr, "events:\n%s\nmeasurements:\n%s\n%s\n", events().c_str(),
                         measurementLog().c_str(), logs().c_str());
        systest::LaunchedInstrumentTest::TearDown();
    }

    // More options for the launcher, after the short timings.
    virtual std::vector<std::string> launcherOptions() const { return {}; }

    // Each read on a service-tool connection of its own, as a service tool would.
    std::string events() {
        sim::ServiceToolPeer peer(root);
        return sim::serviceEventLog(peer, 10000);
    }
    std::string measurementLog() {
        sim::ServiceToolPeer peer(root);
        return sim::serviceMeasurementLog(peer, 10000);
    }
    bool logged(const std::string& code) { return events().find(code) != std::string::npos; }
    bool anyLowPressure() {
        const std::string all = events();
        for (const char* code : kLowPressureCodes)
            if (all.find(code) != std::string::npos)
                return true;
        return false;
    }
    int records() { return systest::copiedMeasurementCount(root); }
    // The measurement log's lines, one per record.
    std::vector<std::string> measurementLines() {
        std::vector<std::string> lines;
        std::istringstream in(measurementLog());
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                lines.push_back(line);
        return lines;
    }
    // The pumps the signal processor drives, as the status line tells them ("4", "1234").
    std::string pumps() {
        const std::string status = ctl("status");
        const auto at = status.find("pumps ");
        if (at == std::string::npos)
            return status;
        std::istringstream words(status.substr(at + 6));
        std::string which;
        words >> which;
        return which;
    }
    // Points 1-3 out of the cycle by their draining alarms (the demo's points are TPBs).
    void onlyPointFourLeft() {
        for (int p = 1; p <= 3; ++p)
            ASSERT_EQ("ok: relay " + std::to_string(p) + " trip\n",
                      ctl("relay " + std::to_string(p) + " trip"));
        ASSERT_TRUE(retryUntil(
            [&] {
                const std::string all = events();
                for (const char* code : kDrainingCodes)
                    if (all.find(code) == std::string::npos)
                        return false;
                return true;
            },
            20000));
    }
    void startMeasuring() {
        const std::string started = ctl("measure start");
        ASSERT_EQ(0u, started.rfind("ok: mode", 0)) << started;
    }
};

// Sampling periods longer than the flow switch's 5 s.
class LongPeriodMeasuringTest : public MeasuringSystemTest {
protected:
    std::vector<std::string> launcherOptions() const override { return {"--sampling-ms", "10000"}; }
};

} // namespace

// Written for a real fault: with one point left in the cycle the sampling periods ended without
// announcing the next point, so not one measurement record was written.
TEST_F(MeasuringSystemTest, OnePointLeftIsLoggedEveryPeriod) {
    ASSERT_NO_FATAL_FAILURE(onlyPointFourLeft());
    ASSERT_NO_FATAL_FAILURE(startMeasuring());
    // 0.3 s settling, then a record every 1.5 s period.
    EXPECT_TRUE(retryUntil([&] { return records() >= 3; }, 20000, 250));
    for (const std::string& line : measurementLines())
        EXPECT_NE(line.find("Sample Point 4 "), std::string::npos) << line;
    EXPECT_EQ("4", pumps());
}

// Written for two real faults: a relay trip on the point being sampled raised "Low flow" 5 s
// after its draining alarm, for the valve the instrument had closed itself; and "Reset Alarms"
// while the flow switch still reported draining cleared the alarm and pumped and sampled the
// point again.
TEST_F(LongPeriodMeasuringTest, ATrippedPointRaisesNoLowFlowAndStaysOutOverAReset) {
    sim::PanelPeer panel;
    ASSERT_TRUE(panel.adopt(10000));
    ASSERT_NO_FATAL_FAILURE(startMeasuring());
    auto sinceOf = [&](unsigned short id, size_t from, int p) {
        return [id, from, p](const std::vector<sim::PanelPeer::Received>& all) {
            for (size_t i = from; i < all.size(); ++i)
                if (all[i].id == id && all[i].value.toInt32Type() == p)
                    return true;
            return false;
        };
    };
    // Point 2 is sampled, its first values shown: its water flows.
    ASSERT_TRUE(panel.waitFor(sinceOf(Signal::SPE_ZEZ_TPA_LIVE_READY, 0, 2), 30000));
    ASSERT_EQ("ok: relay 2 trip\n", ctl("relay 2 trip"));
    ASSERT_TRUE(retryUntil([&] { return events().find("0x403000bc") != std::string::npos; },
                           10000, 250));
    // Past the flow switch's 5 s, still in point 2's period: no low flow at point 2.
    EXPECT_FALSE(retryUntil([&] { return events().find("0x40300086") != std::string::npos; },
                            7000, 500));
    EXPECT_EQ("134", pumps());

    // The point's pump stays off, and its valve stays closed.
    const size_t before = panel.received().size();
    ASSERT_TRUE(panel.send(Signal::USER_ZEZ_RESET_ALARMS, Var(Var::CharType)));
    EXPECT_FALSE(retryUntil([&] { return pumps() != "134"; }, 4000, 250)) << pumps();
    EXPECT_FALSE(panel.waitFor(sinceOf(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, before, 2), 0));
    const std::string all = events();
    EXPECT_EQ(all.find("0x404000bd"), std::string::npos) << all; // "TPB2 no longer draining"
}

// Written for a real fault: a pH sensor silent when the signal processor started kept it in its
// five start-up attempts with the pumps off while the controller already said "starting"; every
// point then raised a latched "Low pressure" and the start ended in standby, with no pH alarm.
TEST_F(MeasuringSystemTest, SilentPhSensorAtTheStartRaisesItsAlarmAndMeasuringGoesOn) {
    int sigprocd = 0;
    std::istringstream lines(header);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, tag;
        if ((words >> name >> tag) && name == "sigprocd" && tag == "pid")
            words >> sigprocd;
    }
    ASSERT_GT(sigprocd, 0) << header;
    ASSERT_EQ("ok: ph sensor silent\n", ctl("sensor ph silent"));
    // Linked before the kill, so that the controller's "no signal processor" is seen.
    systest::SstPeer sst;
    ASSERT_TRUE(sst.connect(root + "/tmp/sst_sock", 20));
    // The launcher starts it again, now with the sensor silent from its start.
    ASSERT_EQ(0, ::kill(sigprocd, SIGKILL));
    ASSERT_TRUE(sst.waitForMode({4}, 20000));
    ASSERT_TRUE(sst.waitForMode({0}, 20000)); // linked again, still in its start-up
    ASSERT_TRUE(sst.send(Signal::USER_ZEZ_START_MEASURING, Var(0)));

    // Five attempts of 5.5 s, then the sensor's own alarm.
    EXPECT_TRUE(retryUntil([&] { return logged(kPhAlarmCode); }, 45000, 500));
    EXPECT_TRUE(retryUntil([&] { return records() >= 1; }, 30000, 500));
    EXPECT_FALSE(anyLowPressure());
    // The missing pH is no value in the log (the line leaves it out), not a pH of 0.
    for (const std::string& line : measurementLines())
        EXPECT_EQ(line.find("  pH "), std::string::npos) << line;
    EXPECT_EQ("1234", pumps());
}

// Written for a real fault: "Reset Alarms" while measuring cleared the points' alarms but drove
// no pump, and with one point left they never rejoined: their pressure stayed 0 and "Low
// pressure" came again 5 s later.
TEST_F(MeasuringSystemTest, ResetAlarmsWhileMeasuringRestartsThePumpsAndThePointsRejoin) {
    ASSERT_NO_FATAL_FAILURE(onlyPointFourLeft());
    sim::PanelPeer panel;
    ASSERT_TRUE(panel.adopt(10000));
    ASSERT_NO_FATAL_FAILURE(startMeasuring());
    // A period of point 4 has ended.
    ASSERT_TRUE(panel.waitFor(
        [&](const std::vector<sim::PanelPeer::Received>& all) {
            for (const auto& r : all)
                if (r.id == Signal::SPE_ZEZ_TPA_AVG_READY)
                    return true;
            return false;
        },
        20000));
    for (int p = 1; p <= 3; ++p)
        ASSERT_EQ("ok: relay " + std::to_string(p) + " reset\n",
                  ctl("relay " + std::to_string(p) + " reset"));

    const size_t before = panel.received().size();
    // The pumps run again at once, and the points are sampled again from the next period on.
    // A reset that comes before the controller has heard a relay's release keeps that point's
    // draining alarm, as it must: the operator presses again.
    bool running = false;
    for (int press = 0; press < 5 && !running; ++press) {
        ASSERT_TRUE(panel.send(Signal::USER_ZEZ_RESET_ALARMS, Var(Var::CharType)));
        running = retryUntil([&] { return pumps() == "1234"; }, 3000);
    }
    EXPECT_TRUE(running);
    EXPECT_TRUE(panel.waitFor(
        [&](const std::vector<sim::PanelPeer::Received>& all) {
            for (size_t i = before; i < all.size(); ++i)
                if (all[i].id == Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING &&
                    all[i].value.toInt32Type() != 4)
                    return true;
            return false;
        },
        10000));
    // Past the low-pressure delay (5 s) since the reset: nothing raised again.
    EXPECT_FALSE(retryUntil([&] { return anyLowPressure(); }, 8000, 500));
}

} // namespace measuring_system_test
