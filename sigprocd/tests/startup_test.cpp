// Start-up against the simulated instrument and a stand-in controller: the wiring of init(),
// the parameter request with its repetition, and the controller's manual requests reaching
// the valves and pumps through GPIO.

#include "SigprocTestKit.h"
#include "probes/zuzuviZov.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace sptest;
using sigprocd::speApp;

namespace {

class StartupTest : public ::testing::Test {
protected:
    StartupTest()
        : controller(ownSocket("/tmp/sp_start")),
          app(std::make_shared<speApp>(quickSettings(&pool, ownSocket("/tmp/sp_start")))) {}
    ~StartupTest() override {
        if (waiter.valid()) {
            app->setProvisioningDone(1); // a failed test must not leave the wait running
            waiter.wait();
        }
        app->shutdown();
    }

    void startWaiting() {
        waiter = std::async(std::launch::async, [this] { app->waitForParameters(); });
    }
    bool waitEnded(std::chrono::milliseconds limit = 10s) {
        return waiter.wait_for(limit) == std::future_status::ready;
    }

    TimerPool pool;
    Instrument instrument;
    FakeController controller;
    std::shared_ptr<speApp> app;
    std::future<void> waiter;
};

} // namespace

TEST_F(StartupTest, InitWiresTheOutputsAndInputsAndConnectsToTheController) {
    app->init();
    EXPECT_TRUE(eventually([&] { return controller.connected(); }));
    for (int i = 0; i < speApp::kPoints; ++i) {
        for (int g : {speApp::kValveGpios[i], speApp::kPumpGpios[i]}) {
            EXPECT_EQ(instrument.gpio.direction(g), "out") << g;
            EXPECT_EQ(instrument.gpio.output(g), 0) << g;
        }
        EXPECT_EQ(instrument.gpio.direction(speApp::kRelayGpios[i]), "in");
        EXPECT_EQ(instrument.gpio.edge(speApp::kRelayGpios[i]), "both");
    }
    EXPECT_EQ(instrument.gpio.direction(speApp::kFlowSwitchGpio), "in");
    // The ADC inputs were attached: the points read the simulated temperatures.
    EXPECT_TRUE(
        eventually([&] { return std::abs(app->point(2).getTemperature() - 17.0f) < 0.01f; }));
    EXPECT_EQ(instrument.temperatureNode.addedInputs().size(), 5u); // four points and the PAH
    EXPECT_EQ(instrument.pressureNode.addedInputs().size(), 4u);
}

TEST_F(StartupTest, ParameterRequestIsRepeatedUntilACompleteDownloadArrives) {
    app->init();
    ASSERT_TRUE(eventually([&] { return controller.connected(); }));
    startWaiting();
    // The first request and its repetition (every ten looks).
    ASSERT_TRUE(controller.waitCount(Signal::USER_ZEZ_DB_GET_ACTIVE_ALL, 2));
    const Var request = controller.received(Signal::USER_ZEZ_DB_GET_ACTIVE_ALL)[0].value;
    EXPECT_EQ(request.type, Var::CharType);

    // The end marker alone (the end of a partial change) does not end the wait.
    ASSERT_TRUE(controller.sendParameter(15000, Var(true)));
    const size_t before = controller.count(Signal::USER_ZEZ_DB_GET_ACTIVE_ALL);
    ASSERT_TRUE(controller.waitCount(Signal::USER_ZEZ_DB_GET_ACTIVE_ALL, before + 1));
    EXPECT_FALSE(app->provisioningDone());
    EXPECT_FALSE(waitEnded(0ms));

    testing::internal::CaptureStderr();
    controller.sendParameter(1, Var(3));
    controller.sendParameter(5100, Var(1500));
    controller.sendParameter(5110, Var(2500));
    controller.sendParameter(5363, Var(7));
    controller.sendParameter(15000, Var(true));
    EXPECT_TRUE(waitEnded());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(app->provisioningDone());
    EXPECT_EQ(app->samplingTimeMs(), 1500);
    EXPECT_EQ(app->settlingTimeMs(), 2500);
    EXPECT_NE(err.find("Invalid samplepoint type3 7"), std::string::npos) << err;
}

// Every controller request runs on the link's thread; a wrongly typed value is dropped there
// and the link goes on.
TEST_F(StartupTest, ManualRequestsDriveValvesAndPumpsOnlyInTestMode) {
    app->init();
    ASSERT_TRUE(eventually([&] { return controller.connected(); }));
    auto& gpio = instrument.gpio;

    controller.send(Signal::ZEZ_SPE_PUMP2_REQ, Var(true)); // ignored: not in test mode
    controller.send(Signal::ZEZ_SPE_TESTMODE_REQ, Var(std::string("on"))); // not a switch
    controller.send(Signal::ZEZ_SPE_TPA_ALARM, Var(ByteBuf(4)));           // not a number
    controller.send(Signal::ZEZ_SPE_TESTMODE_REQ, Var(true));
    ASSERT_TRUE(eventually([&] { return app->testMode(); }));
    EXPECT_EQ(gpio.output(85), 0);

    controller.send(Signal::ZEZ_SPE_PUMP2_REQ, Var(true));
    controller.send(Signal::ZEZ_SPE_SWITCH4_REQ, Var(true));
    EXPECT_TRUE(eventually([&] { return gpio.output(85) == 1 && gpio.output(117) == 1; }));
    // A pump switched on by hand cannot be stopped by the sequence.
    app->point(1).stopPump();
    EXPECT_EQ(gpio.output(85), 1);

    controller.send(Signal::ZEZ_SPE_SWITCH4_REQ, Var(false));
    EXPECT_TRUE(eventually([&] { return gpio.output(117) == 0; }));

    // Leaving test mode gives the permissions back and the outputs to the sequence, which
    // in standby has every pump stopped.
    controller.send(Signal::ZEZ_SPE_TESTMODE_REQ, Var(false));
    ASSERT_TRUE(eventually([&] { return !app->testMode(); }));
    EXPECT_TRUE(eventually([&] { return gpio.output(85) == 0; }));
    EXPECT_TRUE(app->point(1).pumpStopPermitted());
}

TEST_F(StartupTest, PointAlarmsCloseThePointAndMarkTheActiveSet) {
    app->init();
    ASSERT_TRUE(eventually([&] { return controller.connected(); }));
    auto& gpio = instrument.gpio;
    app->point(2).startSampling();
    app->point(2).startPump();
    ASSERT_EQ(gpio.output(89), 1);

    controller.send(Signal::ZEZ_SPE_TPA_ALARM, Var(5)); // out of range: nothing
    controller.send(Signal::ZEZ_SPE_TPA_ALARM, Var(0));
    controller.send(Signal::ZEZ_SPE_TPA_ALARM, Var(3));
    // The point closes first and the active set is marked after it, on the link's thread.
    EXPECT_TRUE(eventually(
        [&] { return app->point(2).getAlarm() && gpio.output(89) == 0 && gpio.output(87) == 0; }));
    EXPECT_TRUE(eventually([&] { return app->activeSetChanged(); }));
    for (int i : {0, 1, 3})
        EXPECT_FALSE(app->point(i).getAlarm());

    // A dummy point ignores the controller's alarms.
    app->handleParam(ParameterValueRecord(5364, Var(2)).toVar());
    app->handleTPAAlarm(true, 4);
    EXPECT_FALSE(app->point(3).getAlarm());

    controller.send(Signal::ZEZ_SPE_TPA_ALARM_CLEARED, Var(3));
    EXPECT_TRUE(eventually([&] { return !app->point(2).getAlarm(); }));
    EXPECT_EQ(gpio.output(89), 0); // clearing drives nothing
}

// The controller may answer the link before the PAH task exists (it is made after the link is
// started): its PAH enable must still open the sensor's line. The PAH task is one per process
// and never goes away, so this runs in a fresh process of its own.
TEST(PahStartup, AnEnableThatCameBeforeThePahTaskStillOpensTheSensorsLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TimerPool pool;
            Instrument instrument;
            instrument.world.setPahUgL(20.0f);
            FakeController controller(ownSocket("/tmp/sp_pahfirst"));
            auto app =
                std::make_shared<speApp>(quickSettings(&pool, ownSocket("/tmp/sp_pahfirst")));
            app->handleParam(ParameterValueRecord(5340, Var(true)).toVar());
            app->init();
            const bool read = eventually([] { return zuzuviZov::GetPAH() > 1.0f; }, 10s);
            std::_Exit(read ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A fault seen: the refresh read a relay's level, an edge then reported the new level, and
// the refresh's report of the old level came last, standing as the relay's level until the
// next refresh (the controller kept a released relay's alarm through Reset Alarms).
TEST_F(StartupTest, RefreshNeverReportsAnInputLevelOlderThanAnEdgeReportedBeforeIt) {
    app->init();
    ASSERT_TRUE(eventually([&] { return controller.connected(); }));
    app->initSensors();
    app->start();
    // The point types have come, as they do with the parameters: a trip is reported.
    app->handleParam(ParameterValueRecord(5362, Var(0)).toVar());
    const int gpio = speApp::kRelayGpios[1];
    std::mutex mutex;
    std::vector<bool> reports;
    std::atomic<bool> armed{true};
    std::atomic<bool> edgeSeen{false};
    // Before the reports are recorded: the refresh's report of the released relay trips it
    // and gives the edge's report time to go out first.
    app->bind(std::make_shared<DirectConnection>(
        Signal::SPE_ZEZ_THERMAL_RELAY2, [&](Var v, unsigned short) {
            if (v.toBoolType()) {
                edgeSeen.store(true);
                return;
            }
            if (!armed.exchange(false))
                return;
            instrument.gpio.setInput(gpio, true);
            eventually([&] { return edgeSeen.load(); },
                       1s); // never seen while reports are in order
        }));
    app->bind(std::make_shared<DirectConnection>(Signal::SPE_ZEZ_THERMAL_RELAY2,
                                                 [&](Var v, unsigned short) {
                                                     std::lock_guard<std::mutex> lock(mutex);
                                                     reports.push_back(v.toBoolType());
                                                 }));
    for (int i = 0; i < speApp::kRefreshMs / static_cast<int>(TimerPool::TickMs); ++i)
        pool.handleWakeUp();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return reports.size() >= 2;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(reports, (std::vector<bool>{false, true}));
    EXPECT_TRUE(app->relayState(1));
}

// Written for a real fault: a sigprocd started again while a relay tripped took the relay for
// released until its next change, reported it released every second, and the controller's
// Reset Alarms then put the point back in service while it still drained to bilge.
TEST_F(StartupTest, ARelayTrippedBeforeTheStartIsReportedTrippedAndHoldsItsPointOut) {
    instrument.gpio.setInput(speApp::kRelayGpios[1], true);
    app->init();
    EXPECT_TRUE(app->relayState(1));
    EXPECT_FALSE(app->relayState(0));
    EXPECT_TRUE(app->point(1).getAlarm());
    EXPECT_FALSE(app->point(0).getAlarm());
    // Reported tripped once the point types are known (here: point 2 drains to bilge), and
    // never before as the thermal relay it would be on another type of point.
    app->reportInputs();
    app->handleParam(ParameterValueRecord(5362, Var(1)).toVar());
    app->reportInputs();
    EXPECT_TRUE(controller.waitFor(Signal::SPE_ZEZ_FLOW_SWITCH_TPB2,
                                   [](const Var& v) { return v.toBoolType(); }));
    for (const Received& r : controller.received(Signal::SPE_ZEZ_THERMAL_RELAY2))
        EXPECT_FALSE(r.value.toBoolType());
    // A controller that does not know the relay yet clears every point: this one stays out.
    app->handleTPAAlarm(false, 2);
    app->handleTPAAlarm(false, 1);
    EXPECT_TRUE(app->point(1).getAlarm());
    // Released, the point is the controller's again: in alarm when it says so.
    app->handleTPAAlarm(true, 2);
    instrument.gpio.setInput(speApp::kRelayGpios[1], false);
    ASSERT_TRUE(eventually([&] { return !app->relayState(1); }));
    EXPECT_TRUE(app->point(1).getAlarm());
    app->handleTPAAlarm(false, 2);
    EXPECT_FALSE(app->point(1).getAlarm());
    // A trip while running takes the point out at once, ahead of the controller's alarm.
    instrument.gpio.setInput(speApp::kRelayGpios[2], true);
    EXPECT_TRUE(eventually([&] { return app->point(2).getAlarm(); }));
    // Released before any controller held it in alarm, it is not kept out by anyone.
    instrument.gpio.setInput(speApp::kRelayGpios[2], false);
    EXPECT_TRUE(eventually([&] { return !app->point(2).getAlarm(); }));
}

// Written for a real fault: the refresh held the inputs' lock across its reports, link writes
// that may block for a minute, and an edge waited for that lock on the inputs' thread before it
// took the new level: no edge was taken meanwhile, and a tripping relay's point stayed in the
// sequence. Here the refresh's first report is held in its handler until the edge is taken.
TEST_F(StartupTest, AnEdgeIsTakenWhileTheRefreshsReportIsHeldInItsWrite) {
    app->init();
    ASSERT_TRUE(eventually([&] { return controller.connected(); }));
    app->handleParam(ParameterValueRecord(5362, Var(0)).toVar());
    const int gpio = speApp::kRelayGpios[1];
    std::atomic<bool> held{false};
    std::atomic<bool> edgeTaken{false};
    std::mutex mutex;
    std::vector<bool> reports; // of relay 2
    app->bind(
        std::make_shared<DirectConnection>(Signal::SPE_ZEZ_FLOW_SWITCH, [&](Var, unsigned short) {
            if (held.exchange(true))
                return;
            instrument.gpio.setInput(gpio, true);
            edgeTaken.store(
                eventually([&] { return app->relayState(1) && app->point(1).getAlarm(); }, 10s));
        }));
    app->bind(std::make_shared<DirectConnection>(Signal::SPE_ZEZ_THERMAL_RELAY2,
                                                 [&](Var v, unsigned short) {
                                                     std::lock_guard<std::mutex> lock(mutex);
                                                     reports.push_back(v.toBoolType());
                                                 }));
    app->reportInputs();
    EXPECT_TRUE(edgeTaken.load());
    // The line's last report is its present level.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !reports.empty() && reports.back();
    }));
}

namespace {

// A start held in its wait for the first ADC samples (point 1 reads no valid temperature until
// the test gives it one), with the controller linked meanwhile.
class HeldStartTest : public ::testing::Test {
protected:
    HeldStartTest() : controller(ownSocket("/tmp/sp_held")) {
        instrument.temperatureNode.setMillivolts(0, 0.0); // below the input's window
        sigprocd::SpeSettings s = quickSettings(&pool, ownSocket("/tmp/sp_held"));
        s.adcWaitPasses = 1000000; // a look every millisecond: the wait ends with a valid sample
        app = std::make_shared<speApp>(s);
    }
    ~HeldStartTest() override {
        releaseStart();
        if (started.valid())
            started.wait();
        app->shutdown();
    }
    void releaseStart() { instrument.temperatureNode.setMillivolts(0, temperatureMv(15.0)); }

    TimerPool pool;
    Instrument instrument;
    FakeController controller;
    std::shared_ptr<speApp> app;
    std::future<void> started;
};

} // namespace

// Written for a real fault: a sigprocd started again while relay 3 tripped read its inputs'
// levels only at the end of its start. The controller it met first (which knew the trip) held
// point 3 in alarm and started measuring; the next controller, started again itself, cleared
// every point at its link-up, and pump 3 ran until the start read the relay. The controllers'
// signals come here while the start waits for its first ADC samples.
TEST_F(HeldStartTest, ARelayTrippingAtTheStartKeepsItsPumpOffWhateverTheControllersSay) {
    ASSERT_TRUE(instrument.gpio.setInput(speApp::kRelayGpios[2], true));
    started = std::async(std::launch::async, [this] { app->init(); });
    ASSERT_TRUE(eventually([&] { return controller.connected(); }));
    controller.send(Signal::ZEZ_SPE_TPA_ALARM, Var(3));
    controller.send(Signal::ZEZ_SPE_SENSING_REQ, Var(Var::CharType));
    for (int n = 1; n <= speApp::kPoints; ++n)
        controller.send(Signal::ZEZ_SPE_TPA_ALARM_CLEARED, Var(n));
    // Handled after the requests before it, on the link's thread.
    controller.sendParameter(5100, Var(4321));
    ASSERT_TRUE(eventually([&] { return app->samplingTimeMs() == 4321; }));
    EXPECT_EQ(app->mode(), sigprocd::STARTING);
    EXPECT_TRUE(app->point(2).getAlarm());
    EXPECT_EQ(instrument.gpio.output(speApp::kPumpGpios[2]), 0);
    releaseStart();
    ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(app->relayState(2));
    EXPECT_TRUE(app->point(2).getAlarm());
    EXPECT_EQ(instrument.gpio.output(speApp::kPumpGpios[2]), 0);
}
