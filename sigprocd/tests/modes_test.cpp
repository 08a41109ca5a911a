// The mode loop on the simulated instrument with a stand-in controller: the sampling sequence
// over the points, the publication of the measured values, sensor supervision and the digital
// inputs. The timer pool is driven by hand; the loop runs on a thread of its own.

#include "SigprocTestKit.h"

#include "probes/zuzuviZov.h"
#include "simmodbus/ModBusSlave.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace sptest;
using sigprocd::speApp;
using sim::sensors::SensorFault;

namespace {

class ModesTest : public ::testing::Test {
protected:
    ModesTest() : ModesTest(quickSettings(&pool, ownSocket("/tmp/sp_modes"))) {}
    explicit ModesTest(const sigprocd::SpeSettings& settings)
        : controller(ownSocket("/tmp/sp_modes")), app(std::make_shared<speApp>(settings)) {}

    void SetUp() override {
        // Every valve opening, recorded in the emitting thread (the frames to the controller
        // arrive later, while the pool is still being ticked).
        app->bind(std::make_shared<DirectConnection>(
            Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, [this](Var v, unsigned short) {
                std::lock_guard<std::mutex> lock(openedMutex);
                opened.push_back(v.toInt32Type());
            }));
        app->bind(std::make_shared<DirectConnection>(
            Signal::SPE_ZEZ_TPA_LIVE_READY, [this](Var, unsigned short) { ++liveReadies; }));
        app->init();
        ASSERT_TRUE(eventually([&] { return controller.connected(); }));
    }
    ~ModesTest() override {
        if (loop.joinable()) {
            stopLoop.store(true);
            app->stopSensing();
            loop.join();
        }
        zuzuviZov::setEnabled(false);
        app->shutdown();
    }

    void param(short id, const Var& value) {
        app->handleParam(ParameterValueRecord(id, value).toVar());
    }
    // The points given enabled, the others disabled.
    void enableOnly(std::initializer_list<int> numbers) {
        for (int i = 0; i < speApp::kPoints; ++i) {
            bool on = false;
            for (int n : numbers)
                on = on || n == i + 1;
            param(static_cast<short>(5200 + 10 * i), Var(on));
        }
    }
    void sensors(bool turbidity, bool ph, bool pah) {
        param(5350, Var(turbidity));
        param(5360, Var(ph));
        param(5340, Var(pah));
    }
    // The rest of the program's start: sensors, task thread, mode loop.
    void runLoop() {
        app->initSensors();
        app->start();
        loop = std::thread([this] {
            while (!stopLoop.load())
                app->modePass();
        });
    }
    // Ticks the pool until pred holds; false at the deadline.
    template <class Pred> bool tickUntil(Pred pred, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pool.handleWakeUp();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    std::vector<int> intsOf(unsigned short id) {
        std::vector<int> out;
        for (auto& r : controller.received(id))
            out.push_back(r.value.toInt32Type());
        return out;
    }
    std::vector<int> modesReported() { return intsOf(Signal::SPE_ZEZ_MODEREADY); }
    // A stop asked from inside the first valve opening, on the loop's own thread.
    void stopAtTheFirstValveOpening() {
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        app->bind(std::make_shared<DirectConnection>(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING,
                                                     [this, stopped](Var, unsigned short) {
                                                         if (!stopped->exchange(true))
                                                             app->stopSensing();
                                                     }));
    }
    std::vector<int> openedPoints() {
        std::lock_guard<std::mutex> lock(openedMutex);
        return opened;
    }

    TimerPool pool;
    Instrument instrument;
    FakeController controller;
    std::shared_ptr<speApp> app;
    std::thread loop;
    std::atomic<bool> stopLoop{false};
    std::mutex openedMutex;
    std::vector<int> opened;
    // Live values published, counted in the emitting thread: the controller's count lags
    // behind, by frames still on their way from the case before.
    std::atomic<size_t> liveReadies{0};
};

bool hasValue(const std::vector<int>& values, int v) {
    return std::find(values.begin(), values.end(), v) != values.end();
}

} // namespace

TEST_F(ModesTest, SensingRotatesOverTheActivePointsAndStopsBackToStandby) {
    enableOnly({1, 2, 4});
    sensors(false, false, false);
    param(5110, Var(200)); // settling: 4 ticks
    param(5100, Var(300)); // sampling: 6 ticks
    runLoop();
    auto& gpio = instrument.gpio;

    controller.send(Signal::ZEZ_SPE_SENSING_REQ, Var(Var::CharType));
    ASSERT_TRUE(controller.waitFor(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING,
                                   [](const Var& v) { return v.toInt32Type() == 1; }));
    // The mode is reported by the thread that took the request, the announcement by the mode
    // loop it woke: the two may reach the controller in either order.
    ASSERT_TRUE(eventually([&] { return !modesReported().empty(); }));
    EXPECT_EQ(modesReported().at(0), 1);
    // Pumps of the active points run, the disabled point's does not; only valve 1 is open.
    EXPECT_TRUE(eventually([&] {
        return gpio.output(86) == 1 && gpio.output(83) == 1 && gpio.output(85) == 1 &&
               gpio.output(84) == 1;
    }));
    EXPECT_EQ(gpio.output(87), 0);
    EXPECT_EQ(gpio.output(88), 0);

    // Each period's end closes the finished point's valve and opens the next one.
    const std::vector<std::pair<int, int>> steps{{2, 88}, {4, 117}, {1, 86}};
    size_t expected = 1;
    for (auto [number, valve] : steps) {
        ++expected;
        ASSERT_TRUE(tickUntil([&] { return openedPoints().size() >= expected; })) << number;
        EXPECT_EQ(openedPoints().back(), number);
        // No tick now: the loop waits in the point's settling time.
        EXPECT_TRUE(eventually([&, valve = valve] {
            int open = 0;
            for (int g : speApp::kValveGpios)
                open += gpio.output(g) == 1;
            return gpio.output(valve) == 1 && open == 1;
        })) << number;
    }
    EXPECT_TRUE(controller.waitCount(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, 4));
    EXPECT_EQ(intsOf(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING), (std::vector<int>{1, 2, 4, 1}));
    // SENSING reaches the controller only with the periodic report, and the averages came.
    EXPECT_TRUE(tickUntil([&] { return hasValue(modesReported(), 2); }));
    EXPECT_EQ(intsOf(Signal::SPE_ZEZ_TPA_AVG_READY).at(0), 1);

    const size_t beforeStop = modesReported().size();
    controller.send(Signal::ZEZ_SPE_STANDBY_REQ, Var(Var::CharType));
    ASSERT_TRUE(eventually([&] {
        const auto m = modesReported();
        return m.size() > beforeStop && m.back() == 0;
    }));
    // STOPPING is reported (and again with the period's end values), then STANDBY.
    const auto modes = modesReported();
    EXPECT_NE(std::find(modes.begin() + beforeStop, modes.end(), 3), modes.end());
    EXPECT_EQ(app->mode(), sigprocd::STANDBY);
    EXPECT_TRUE(eventually([&] {
        for (int g : speApp::kValveGpios)
            if (gpio.output(g) != 0)
                return false;
        for (int g : speApp::kPumpGpios)
            if (gpio.output(g) != 0)
                return false;
        return true;
    }));
}

// A stop that came while the loop was entering STARTING, after its first valve had opened,
// was undone: the settling timer was started again and the wait ignored STOPPING, so valve
// and pump stayed on for the whole settling time.
TEST_F(ModesTest, StopWhileEnteringStartingEndsTheSettlingWaitAtOnce) {
    enableOnly({1});
    sensors(false, false, false);
    param(5110, Var(90000)); // a settling time no test waits for
    stopAtTheFirstValveOpening();
    runLoop();
    app->startSensing();
    // The pool is never ticked: only the stop can end the settling wait.
    const bool ended = eventually([&] {
        const auto m = modesReported();
        return m.size() >= 3 && m.back() == 0;
    });
    if (!ended) {
        for (int i = 0; i < 2000; ++i) // past the settling time: lets the loop out of its wait
            pool.handleWakeUp();
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(modesReported(), (std::vector<int>{1, 3, 0}));
    EXPECT_EQ(app->mode(), sigprocd::STANDBY);
    EXPECT_TRUE(eventually(
        [&] { return instrument.gpio.output(86) == 0 && instrument.gpio.output(83) == 0; }));
}

// Written for a real fault: modes changed on two threads were reported out of order or twice.
// The start's report, still being sent on this thread while the loop stopped and reached
// standby on its own, was followed by a second standby report; and a start's report that left
// after the loop's stop and standby reached the controller last but one (1 in 16 rounds of
// the whole suite on two busy cores). Here the start's report is held in its sending until the
// loop is in standby: every change is still reported once, in the order it was made.
TEST_F(ModesTest, EachModeChangeIsReportedOnceInOrderWhileAnotherThreadReports) {
    enableOnly({1});
    sensors(false, false, false);
    param(5110, Var(90000)); // a settling time no test waits for
    auto sent = std::make_shared<std::atomic<int>>(0);
    app->bind(std::make_shared<DirectConnection>(
        Signal::SPE_ZEZ_MODEREADY, [this, sent](Var, unsigned short) {
            if (sent->fetch_add(1) == 0)
                eventually([&] { return app->mode() == sigprocd::STANDBY; });
        }));
    stopAtTheFirstValveOpening();
    runLoop();
    app->startSensing();
    ASSERT_TRUE(eventually([&] { return app->mode() == sigprocd::STANDBY; }));
    // Every report sent so far has arrived: nothing else is on its way.
    ASSERT_TRUE(eventually([&] {
        return static_cast<int>(modesReported().size()) == sent->load() && sent->load() >= 3;
    }));
    EXPECT_EQ(modesReported(), (std::vector<int>{1, 3, 0}));
    EXPECT_TRUE(eventually(
        [&] { return instrument.gpio.output(86) == 0 && instrument.gpio.output(83) == 0; }));
}

// A controller that comes up while the first point settles must not hear starting again after
// the announcement that opened the run: its log would take the end of the first period for the
// opening and lose that period. Before the run and after it the mode is repeated as ever.
TEST_F(ModesTest, TheRefreshDoesNotRepeatStartingOnceTheRunIsOpened) {
    enableOnly({1});
    sensors(false, false, false);
    param(5110, Var(90000)); // the pool is never ticked: the first point settles until the stop
    runLoop();
    // The refresh's last report is the fourth relay's level.
    auto refreshed = [&](size_t times) {
        app->onRefresh();
        return controller.waitCount(Signal::SPE_ZEZ_THERMAL_RELAY4, times);
    };
    ASSERT_TRUE(refreshed(1));
    app->startSensing();
    ASSERT_TRUE(controller.waitCount(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, 1));
    EXPECT_EQ(app->mode(), sigprocd::STARTING);
    ASSERT_TRUE(refreshed(2));
    EXPECT_EQ(modesReported(), (std::vector<int>{0, 1}));
    app->stopSensing();
    ASSERT_TRUE(eventually([&] { return app->mode() == sigprocd::STANDBY; }));
    ASSERT_TRUE(refreshed(3));
    EXPECT_EQ(modesReported(), (std::vector<int>{0, 1, 3, 0, 0}));
}

// A negative time from the download is taken as 0: the settling time ends at once and the
// sampling period lasts until a stop, whatever the timers do.
TEST_F(ModesTest, NegativeTimesAreTakenAsZero) {
    enableOnly({1, 2});
    sensors(false, false, false);
    param(5110, Var(-100));
    param(5100, Var(-1));
    runLoop();
    app->startSensing();
    // No tick at all: the first cycle of point 1 is published.
    ASSERT_TRUE(controller.waitCount(Signal::SPE_ZEZ_TPA_LIVE_READY, 1));
    for (int i = 0; i < 100; ++i)
        pool.handleWakeUp();
    EXPECT_EQ(app->mode(), sigprocd::SENSING);
    EXPECT_EQ(controller.count(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING), 1u);
    EXPECT_EQ(controller.count(Signal::SPE_ZEZ_TPA_AVG_READY), 0u);
}

TEST_F(ModesTest, MeasuredValuesArePublishedInOrderWithTheWorldsWater) {
    instrument.world.setTurbidityFNU(10.0f);
    instrument.world.setPH(7.25f);
    instrument.world.setPahUgL(100.0f);
    enableOnly({1});
    sensors(true, true, true);
    param(5110, Var(0));
    param(5100, Var(0)); // the period lasts until the stop
    runLoop();
    // The first pass sets the sensor to the 0-500 range; wait for its readings to arrive.
    ASSERT_TRUE(eventually([&] { return std::abs(zuzuviZov::GetPAH() - 100.0f) < 0.01f; }));
    controller.clear();

    app->startSensing();
    ASSERT_TRUE(controller.waitCount(Signal::SPE_ZEZ_TPA_LIVE_READY, 1));
    const auto log = controller.received();
    size_t live = 0;
    while (log[live].id != Signal::SPE_ZEZ_TPA_LIVE_READY)
        ++live;
    // The publication of the first cycle: board, 4 pressures, 4 temperatures, the six live
    // values, point, mode, flow switch and 4 relays, then the live-ready signal.
    ASSERT_GE(live, 22u);
    const Received* p = &log[live - 22];
    EXPECT_EQ(decodeMeasured<Temperature>(p[0].value).first, 0x20001u);
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(p[1 + i].id, Signal::SPE_ZEZ_PRESSURE);
        EXPECT_EQ(decodeMeasured<Pressure>(p[1 + i].value).first, 0x10003u + i);
        EXPECT_EQ(p[5 + i].id, Signal::SPE_ZEZ_TEMPERATURE);
        EXPECT_EQ(decodeMeasured<Temperature>(p[5 + i].value).first, 0x20005u + i);
    }
    const auto water = decodeMeasured<Temperature>(p[9].value);
    EXPECT_EQ(water.first, 0x20009u);
    EXPECT_NEAR(water.second, 15.0f, 0.01f); // point 1's temperature input
    struct Expected {
        unsigned kind;
        float value;
    } const live6[] = {{0x4000e, 10.0f},
                       {0x4000d, 7.25f},
                       {0x4000c, 100.0f},
                       {0x4000b, 109.1f},
                       {0x4000f, 17.456f}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(p[10 + i].id, Signal::SPE_ZEZ_CONCENTRATION);
        const auto c = decodeMeasured<Concentration>(p[10 + i].value);
        EXPECT_EQ(c.first, live6[i].kind);
        EXPECT_NEAR(c.second, live6[i].value, 0.01f) << std::hex << c.first;
    }
    EXPECT_EQ(p[15].id, Signal::SPE_ZEZ_CURRENT_TPA);
    EXPECT_EQ(p[15].value.toInt32Type(), 1);
    EXPECT_EQ(p[16].id, Signal::SPE_ZEZ_MODEREADY);
    EXPECT_EQ(p[16].value.toInt32Type(), 2);
    EXPECT_EQ(p[17].id, Signal::SPE_ZEZ_FLOW_SWITCH);
    EXPECT_EQ(p[18].id, Signal::SPE_ZEZ_THERMAL_RELAY1); // point 1 keeps type 0
    EXPECT_EQ(log[live].value.toInt32Type(), 1);

    // The stop ends the period: its averages carry the mean PAH as read and the turbidity
    // correction applied once (109.1, not 109.1 corrected again).
    const size_t mark = controller.size();
    app->stopSensing();
    ASSERT_TRUE(controller.waitCount(Signal::SPE_ZEZ_TPA_AVG_READY, 1));
    const auto after = controller.received();
    size_t avg = mark;
    while (after[avg].id != Signal::SPE_ZEZ_TPA_AVG_READY)
        ++avg;
    ASSERT_GE(avg, mark + 6);
    const Received* a = &after[avg - 6];
    EXPECT_EQ(a[0].id, Signal::SPE_ZEZ_TEMPERATURE_AVG);
    EXPECT_NEAR(decodeMeasured<Temperature>(a[0].value).second, 15.0f, 0.01f);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(a[1 + i].id, Signal::SPE_ZEZ_CONCENTRATION_AVG);
        const auto c = decodeMeasured<Concentration>(a[1 + i].value);
        EXPECT_EQ(c.first, live6[i].kind);
        EXPECT_NEAR(c.second, live6[i].value, 0.01f) << std::hex << c.first;
    }
}

TEST_F(ModesTest, FailingTurbiditySensorIsReportedAndRecoveredOnce) {
    sensors(true, false, false);
    runLoop();
    auto& turbidity = instrument.trios.turbidity();
    // While it works, nothing is reported for it.
    ASSERT_TRUE(eventually([&] { return instrument.trios.bus().requests().size() >= 4; }));
    EXPECT_EQ(controller.count(Signal::SPE_ZEZ_TTURB_STATUS), 0u);

    turbidity.setFault(SensorFault::Exception);
    ASSERT_TRUE(controller.waitFor(Signal::SPE_ZEZ_TTURB_STATUS,
                                   [](const Var& v) { return !v.toBoolType(); }));
    EXPECT_GT(app->turbiditySensor().failCount.load(), speApp::kMaxFailuresUsable);

    turbidity.setFault(SensorFault::None);
    ASSERT_TRUE(controller.waitFor(Signal::SPE_ZEZ_TTURB_STATUS,
                                   [](const Var& v) { return v.toBoolType(); }));
    // Two more checks of the working sensor: no further report.
    const size_t requests = instrument.trios.bus().requests().size();
    ASSERT_TRUE(
        eventually([&] { return instrument.trios.bus().requests().size() >= requests + 2; }));
    size_t trues = 0;
    for (auto& r : controller.received(Signal::SPE_ZEZ_TTURB_STATUS))
        trues += r.value.toBoolType();
    EXPECT_EQ(trues, 1u);
    EXPECT_EQ(controller.count(Signal::SPE_ZEZ_TPH_STATUS), 0u); // disabled: never reported
}

TEST_F(ModesTest, DigitalInputEdgesAreSignalledAtOnceByPointType) {
    param(5361, Var(0));
    param(5362, Var(1));
    param(5364, Var(2));
    auto& gpio = instrument.gpio;
    auto seen = [&](unsigned short id, bool state) {
        return controller.waitFor(id, [state](const Var& v) { return v.toBoolType() == state; });
    };
    ASSERT_TRUE(gpio.setInput(speApp::kFlowSwitchGpio, true));
    EXPECT_TRUE(seen(Signal::SPE_ZEZ_FLOW_SWITCH, true));
    ASSERT_TRUE(gpio.setInput(115, true)); // relay 2, point 2 of type 1
    EXPECT_TRUE(seen(Signal::SPE_ZEZ_FLOW_SWITCH_TPB2, true));
    ASSERT_TRUE(gpio.setInput(112, true)); // relay 1, point 1 of type 0
    EXPECT_TRUE(seen(Signal::SPE_ZEZ_THERMAL_RELAY1, true));
    ASSERT_TRUE(gpio.setInput(114, true)); // relay 4, a dummy point
    EXPECT_TRUE(seen(Signal::SPE_ZEZ_THERMAL_RELAY4, true));
    ASSERT_TRUE(gpio.setInput(speApp::kFlowSwitchGpio, false));
    EXPECT_TRUE(seen(Signal::SPE_ZEZ_FLOW_SWITCH, false));
    // Relay 2 went out as point 2's draining switch only (the start reported its level before
    // the point types came).
    for (const Received& r : controller.received(Signal::SPE_ZEZ_THERMAL_RELAY2))
        EXPECT_FALSE(r.value.toBoolType());

    // The refresh sends the states again.
    ASSERT_TRUE(eventually([&] { return !app->flowSwitchState() && app->relayState(3); }));
    controller.clear();
    app->onRefresh();
    ASSERT_TRUE(controller.waitCount(Signal::SPE_ZEZ_THERMAL_RELAY4, 1));
    const auto log = controller.received();
    ASSERT_GE(log.size(), 5u);
    const Received* tail = &log[log.size() - 5];
    const unsigned short ids[] = {Signal::SPE_ZEZ_FLOW_SWITCH, Signal::SPE_ZEZ_THERMAL_RELAY1,
                                  Signal::SPE_ZEZ_FLOW_SWITCH_TPB2, Signal::SPE_ZEZ_THERMAL_RELAY3,
                                  Signal::SPE_ZEZ_THERMAL_RELAY4};
    const bool states[] = {false, true, true, false, true};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(tail[i].id, ids[i]) << i;
        EXPECT_EQ(tail[i].value.toBoolType(), states[i]) << i;
    }
}

// Written for a real fault: a handler of the mode report that threw left the reports marked as
// being sent, and no mode was ever reported again while the changes queued up.
TEST_F(ModesTest, AModeReportHandlerThatThrowsLeavesTheLaterReportsFlowing) {
    auto thrown = std::make_shared<std::atomic<bool>>(false);
    app->bind(std::make_shared<DirectConnection>(Signal::SPE_ZEZ_MODEREADY,
                                                 [thrown](Var, unsigned short) {
                                                     if (!thrown->exchange(true))
                                                         throw std::runtime_error("handler failed");
                                                 }));
    // The start's report throws in its handler: the link drops the request with a log line.
    controller.send(Signal::ZEZ_SPE_SENSING_REQ, Var(Var::CharType));
    ASSERT_TRUE(eventually([&] { return thrown->load() && app->mode() == sigprocd::STARTING; }));
    controller.send(Signal::ZEZ_SPE_STANDBY_REQ, Var(Var::CharType));
    EXPECT_TRUE(eventually([&] {
        return modesReported() == std::vector<int>{1, 3};
    })) << ::testing::PrintToString(modesReported());
}

namespace {

// The water sensors as plain register maps on a sensor bus of the test's own, in place of the
// simulated sensors: every request goes through `rule` on the bus's thread, which answers it (0,
// or an exception code) and may ask for the stop while the loop waits for that answer.
class StopInABusCallTest : public ModesTest {
protected:
    static constexpr uint8_t kTurbidityUnit = 40;
    static constexpr uint8_t kPhUnit = 21;
    static constexpr uint8_t kFailed = 4; // the exception code of a failing device
    struct Call {
        uint8_t unit;
        uint8_t function;
        uint16_t reg;
        bool operator==(const Call& o) const {
            return unit == o.unit && function == o.function && reg == o.reg;
        }
    };
    using Rule = std::function<uint8_t(const Call&)>;

    StopInABusCallTest() {
        for (uint8_t unit : {kTurbidityUnit, kPhUnit}) {
            auto slave = sensorBus.addSlave(unit);
            auto hook = [this, unit](sim::modbus::Slave&, const sim::modbus::Slave::Access& a) {
                Rule r;
                {
                    std::lock_guard<std::mutex> lock(ruleMutex);
                    r = rule;
                }
                return r ? r(Call{unit, a.function, a.start}) : uint8_t{0};
            };
            slave->onRead(hook);
            slave->onWrite(hook);
        }
        EXPECT_TRUE(sensorBus.linkAs(root()("/dev/ttymxc2")));
    }
    ~StopInABusCallTest() override {
        setRule(nullptr);
        if (loop.joinable()) {
            stopLoop.store(true);
            app->stopSensing();
            loop.join();
        }
    }
    void setRule(Rule r) {
        std::lock_guard<std::mutex> lock(ruleMutex);
        rule = std::move(r);
    }

    sim::modbus::RtuSlave sensorBus;
    std::mutex ruleMutex;
    Rule rule;
};

} // namespace

// Written for a real fault: a stop asked while a silent turbidity sensor was polled or
// recovered took a minute, with the pumps on: the measuring cycle polled the sensor until it
// counted as lost, and a device check went on to the next sensor, each call the bus's full
// time-outs. The stop is asked from inside a bus call here; after it, the loop makes no other
// call than the retry of the read under way before it stops.
TEST_F(StopInABusCallTest, AStopIsHonouredWithinTheBusCallItCameIn) {
    enum class At { Trigger, PollAfterTrigger, FirstCallAfterTheValveOpened };
    struct Case {
        const char* name;
        bool sensorsLost; // both sensors fail and are lost before the start
        At at;            // the call that asks the stop; the turbidity sensor fails from it on
    };
    const Case cases[] = {
        {"the measuring cycle's trigger", false, At::Trigger},
        {"a poll of the triggered measurement", false, At::PollAfterTrigger},
        {"the settling wait's device check, recovering both lost sensors", true,
         At::FirstCallAfterTheValveOpened},
    };
    const Call trigger{kTurbidityUnit, 6, 1};
    const Call poll{kTurbidityUnit, 3, 1};
    auto valveOpened = std::make_shared<std::atomic<bool>>(false);
    app->bind(std::make_shared<DirectConnection>(
        Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING,
        [valveOpened](Var, unsigned short) { valveOpened->store(true); }));
    enableOnly({1});
    sensors(true, true, false);
    param(5100, Var(90000)); // the pool is never ticked: only the stop ends a period
    runLoop();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared with the rule, which a call under way on the bus's thread may still hold.
        struct Seen {
            std::mutex m;
            bool triggered = false;
            bool stopped = false;
            Call stopCall{};
            std::vector<Call> afterStop; // calls of the stopping loop, after the stop's call
        };
        auto seen = std::make_shared<Seen>();
        if (c.sensorsLost) {
            setRule([](const Call&) { return kFailed; });
            ASSERT_TRUE(eventually([&] {
                return !app->sensorUsable(app->phSensor()) &&
                       !app->sensorUsable(app->turbiditySensor());
            }));
        }
        param(5110, Var(c.at == At::FirstCallAfterTheValveOpened ? 90000 : 0));
        valveOpened->store(false);
        setRule([this, c, seen, valveOpened, trigger, poll](const Call& call) -> uint8_t {
            bool stopHere = false;
            bool failed = c.sensorsLost;
            {
                std::lock_guard<std::mutex> lock(seen->m);
                if (seen->stopped) {
                    if (app->mode() == sigprocd::STOPPING)
                        seen->afterStop.push_back(call);
                } else {
                    stopHere = c.at == At::Trigger            ? call == trigger
                               : c.at == At::PollAfterTrigger ? seen->triggered && call == poll
                                                              : valveOpened->load();
                    seen->triggered = seen->triggered || call == trigger;
                    if (stopHere) {
                        seen->stopped = true;
                        seen->stopCall = call;
                    }
                }
                failed = failed || (seen->stopped && call.unit == kTurbidityUnit);
            }
            if (stopHere)
                app->stopSensing();
            return failed ? kFailed : 0;
        });
        app->startSensing();
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(seen->m);
            return seen->stopped;
        }));
        ASSERT_TRUE(eventually([&] { return app->mode() == sigprocd::STANDBY; }, 60s));
        {
            std::lock_guard<std::mutex> lock(seen->m);
            std::string calls;
            bool retriesOnly = seen->afterStop.size() <= 1;
            for (const Call& call : seen->afterStop) {
                retriesOnly = retriesOnly && call == seen->stopCall;
                calls += " " + std::to_string(call.unit) + ":" + std::to_string(call.function) +
                         ":" + std::to_string(call.reg);
            }
            EXPECT_TRUE(retriesOnly) << "calls (unit:function:register) after the stop's:" << calls;
        }
        for (int g : speApp::kPumpGpios)
            EXPECT_EQ(instrument.gpio.output(g), 0) << g;
        setRule(nullptr);
        // The sensors back in use for the next case.
        ASSERT_TRUE(eventually([&] {
            return app->sensorUsable(app->phSensor()) && app->sensorUsable(app->turbiditySensor());
        }));
    }
}

namespace {

// A standby idle wait far longer than any wait of the test, and a standby pause of PauseMs.
template <unsigned PauseMs> class StandbyWaitTest : public ModesTest {
protected:
    StandbyWaitTest() : ModesTest(longWaits(&pool)) {}
    ~StandbyWaitTest() override {
        // Out of the idle wait before the loop is joined: a mode that is not STANDBY ends it
        // whenever it comes.
        stopLoop.store(true);
        app->startSensing();
    }
    static sigprocd::SpeSettings longWaits(TimerPool* pool) {
        sigprocd::SpeSettings s = quickSettings(pool, ownSocket("/tmp/sp_modes"));
        s.standbyPauseMs = PauseMs;
        s.standbyIdleLookMs = 600000;
        return s;
    }
};
using LongStandbyPauseTest = StandbyWaitTest<600000>;
using ShortStandbyPauseTest = StandbyWaitTest<5>;

} // namespace

// Written for a real fault: standby slept 50 ms a pass even when its device check had nothing
// to do, twenty wake-ups a second for nothing. Without a sensor to check, the loop waits for
// the start itself and takes it at once, however long the pause of a check would be.
TEST_F(LongStandbyPauseTest, StandbyWithoutSensorsTakesAStartAtOnce) {
    enableOnly({2});
    sensors(false, false, false);
    param(5110, Var(0)); // no settling: its wait would pause as long as standby
    param(5100, Var(300));
    runLoop();
    for (int round = 0; round < 2; ++round) {
        // Counted before the request: the answer may come before the request call returns.
        const size_t before = controller.size();
        controller.send(Signal::ZEZ_SPE_SENSING_REQ, Var(Var::CharType));
        ASSERT_TRUE(controller.waitFor(
            Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, [](const Var& v) { return v.toInt32Type() == 2; },
            before))
            << round;
        const size_t reported = modesReported().size();
        controller.send(Signal::ZEZ_SPE_STANDBY_REQ, Var(Var::CharType));
        ASSERT_TRUE(eventually([&] {
            const auto m = modesReported();
            return m.size() > reported && m.back() == 0;
        })) << round;
    }
}

// A sensor enabled while the loop waits ends the wait: its device checks run again.
TEST_F(ShortStandbyPauseTest, ASensorEnabledInStandbyIsCheckedAgain) {
    enableOnly({2});
    sensors(false, false, false);
    runLoop();
    EXPECT_EQ(controller.count(Signal::SPE_ZEZ_ZUZUVIZOV_STATUS), 0u);
    sensors(false, false, true);
    EXPECT_TRUE(controller.waitCount(Signal::SPE_ZEZ_ZUZUVIZOV_STATUS, 2));
}

// Written for a real fault: with fewer than two active points a sampling period ended without
// announcing the next one (so the controller logged nothing) and without applying a changed
// active set (a cleared or newly enabled point never rejoined; the last point in alarm left
// the mode sensing with its pump off). Every period now ends the same way.
TEST_F(ModesTest, EveryPeriodEndAppliesTheActiveSetAndAnnouncesTheNextPoint) {
    struct Case {
        const char* name;
        std::vector<int> enabled;
        int alarmedBefore;          // 0: none
        std::function<void()> act;  // during the first period of point 1
        std::vector<int> announced; // SPE_ZEZ_CURRENT_TPA_SAMPLING, in order
        bool stops;                 // the sequence goes to STOPPING and STANDBY
    };
    const Case cases[] = {
        {"one point carries on, announced every period", {1}, 0, [] {}, {1, 1, 1}, false},
        {"a point cleared while measuring pumps at once and rejoins",
         {1, 2},
         2,
         [this] {
             app->handleTPAAlarm(false, 2);
             // Its pump runs from the clear on, before it is sampled again.
             EXPECT_EQ(instrument.gpio.output(speApp::kPumpGpios[1]), 1);
         },
         {1, 2, 1},
         false},
        {"a point enabled beside the only one joins at the period end",
         {1},
         0,
         [this] { param(5210, Var(true)); },
         {1, 2, 1},
         false},
        // Written for a real fault: the only point, alarmed and cleared within its period,
        // carried on with the valve its alarm had closed.
        {"the only point alarmed and cleared rejoins with its valve open",
         {1},
         0,
         [this] {
             app->handleTPAAlarm(true, 1);
             app->handleTPAAlarm(false, 1);
         },
         {1, 1, 1},
         false},
        {"the last point in alarm stops the sequence",
         {1},
         0,
         [this] { app->handleTPAAlarm(true, 1); },
         {1},
         true},
        // Written for a real fault: an alarm is stored on its point before the set is marked
        // changed; a period end between the two switched to the alarmed point again, and with
        // the mark lost to a concurrent update it was announced period after period.
        {"the only point in alarm, its set not yet marked changed, stops the sequence",
         {1},
         0,
         [this] { app->point(0).setAlarm(true); },
         {1},
         true},
    };
    sensors(false, false, false);
    param(5110, Var(200)); // settling: 4 ticks
    // Sampling: 60 ticks, so that a loop that lags the hand-driven ticks under load still
    // reaches its first cycle of a period (and the live values) before that period ends.
    param(5100, Var(3000));
    runLoop();
    auto& gpio = instrument.gpio;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        enableOnly({});
        for (int n : c.enabled)
            param(static_cast<short>(5200 + 10 * (n - 1)), Var(true));
        for (int n = 1; n <= speApp::kPoints; ++n)
            app->handleTPAAlarm(n == c.alarmedBefore, n);
        {
            std::lock_guard<std::mutex> lock(openedMutex);
            opened.clear();
        }
        const size_t liveBefore = liveReadies.load();
        const size_t modesBefore = modesReported().size();
        app->startSensing();
        ASSERT_TRUE(tickUntil([&] { return liveReadies.load() > liveBefore; }));
        c.act();
        if (c.stops) {
            ASSERT_TRUE(tickUntil([&] { return app->mode() == sigprocd::STANDBY; }));
            // The reports reach the controller after the mode has changed: waited for.
            EXPECT_TRUE(eventually([&] {
                const auto modes = modesReported();
                const std::vector<int> tail(modes.begin() + static_cast<long>(modesBefore),
                                            modes.end());
                return hasValue(tail, 3) && tail.back() == 0;
            }));
        } else {
            ASSERT_TRUE(tickUntil([&] { return openedPoints().size() >= c.announced.size(); }));
        }
        EXPECT_EQ(openedPoints(), c.announced);
        if (c.announced == std::vector<int>{1, 1, 1}) {
            // The valve stayed open all along.
            EXPECT_EQ(gpio.output(speApp::kValveGpios[0]), 1);
        }
        app->stopSensing();
        ASSERT_TRUE(eventually([&] { return app->mode() == sigprocd::STANDBY; }));
    }
    for (int g : speApp::kPumpGpios)
        EXPECT_TRUE(eventually([&] { return gpio.output(g) == 0; })) << g;
}

// Written for a real fault (found by the random sequence test): a point cleared while
// measuring has its pump started before it rejoins the active set; a stop before that period
// end stopped the pumps of the active set only, and that pump ran on in standby.
TEST_F(ModesTest, StopStopsThePumpOfAPointClearedWithinThePeriod) {
    enableOnly({1, 2});
    sensors(false, false, false);
    param(5110, Var(200));
    param(5100, Var(300));
    app->handleTPAAlarm(true, 2);
    runLoop();
    app->startSensing();
    ASSERT_TRUE(tickUntil([&] { return controller.count(Signal::SPE_ZEZ_TPA_LIVE_READY) > 0; }));
    app->handleTPAAlarm(false, 2);
    EXPECT_EQ(instrument.gpio.output(speApp::kPumpGpios[1]), 1);
    app->stopSensing();
    ASSERT_TRUE(eventually([&] { return app->mode() == sigprocd::STANDBY; }));
    for (int g : speApp::kPumpGpios)
        EXPECT_EQ(instrument.gpio.output(g), 0) << g;
}

// Written for a real fault: a start that came while the sequence was stopping was dropped,
// leaving the instrument in standby. It is carried out once standby is reached; a stop after
// it cancels it.
TEST_F(ModesTest, StartWhileStoppingIsCarriedOutOnceStandbyIsReached) {
    enableOnly({1});
    sensors(false, false, false);
    param(5110, Var(200));
    param(5100, Var(300));
    // The request comes on the emitting thread while STOPPING is stored, before the loop can
    // end it; with `thenStop` a stop follows it at once.
    auto thenStop = std::make_shared<std::atomic<bool>>(false);
    auto armed = std::make_shared<std::atomic<bool>>(false);
    app->bind(std::make_shared<DirectConnection>(
        Signal::SPE_ZEZ_MODEREADY, [this, thenStop, armed](Var v, unsigned short) {
            if (v.toInt32Type() != sigprocd::STOPPING || !armed->exchange(false))
                return;
            app->startSensing();
            if (thenStop->load())
                app->stopSensing();
        }));
    runLoop();
    for (bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "a stop after the start" : "the start alone");
        thenStop->store(cancelled);
        app->startSensing();
        ASSERT_TRUE(
            tickUntil([&] { return controller.count(Signal::SPE_ZEZ_TPA_LIVE_READY) > 0; }));
        controller.clear();
        armed->store(true);
        app->stopSensing();
        ASSERT_TRUE(eventually([&] {
            const auto m = modesReported();
            return !m.empty() && m.back() == (cancelled ? 0 : 1);
        })) << ::testing::PrintToString(modesReported());
        const auto modes = modesReported();
        const auto standby = std::find(modes.begin(), modes.end(), 0);
        ASSERT_NE(standby, modes.end());
        EXPECT_TRUE(hasValue(std::vector<int>(modes.begin(), standby), 3));
        if (cancelled) {
            EXPECT_EQ(app->mode(), sigprocd::STANDBY);
        } else {
            EXPECT_TRUE(tickUntil(
                [&] { return controller.count(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING) > 0; }));
            EXPECT_TRUE(eventually([&] { return instrument.gpio.output(86) == 1; }));
            app->stopSensing();
            ASSERT_TRUE(eventually([&] { return app->mode() == sigprocd::STANDBY; }));
        }
        controller.clear();
    }
}

// Written for a real fault: a pH sensor that failed all its start-up attempts was reported
// by nothing until a device check ran, so a start found the sensor silent and no alarm named
// it. The failed start-up is reported at once.
TEST_F(ModesTest, SensorsFailingTheirStartUpAreReportedUnusableAtOnce) {
    sensors(true, true, false);
    instrument.trios.ph().setFault(SensorFault::Exception);
    instrument.trios.turbidity().setFault(SensorFault::Exception);
    app->initSensors(); // no device check runs here
    EXPECT_TRUE(controller.waitFor(Signal::SPE_ZEZ_TPH_STATUS,
                                   [](const Var& v) { return !v.toBoolType(); }));
    EXPECT_TRUE(controller.waitFor(Signal::SPE_ZEZ_TTURB_STATUS,
                                   [](const Var& v) { return !v.toBoolType(); }));
}

// Written for a real fault: a pH sensor whose permanent-error word was set kept being read
// (pH 15.5 on every display and in the log, no alarm) and the error was logged at every
// device check. The sensor is now unusable for the episode, reported once and logged once.
TEST_F(ModesTest, PermanentErrorMakesThePhSensorUnusableForTheEpisode) {
    sensors(false, true, false);
    runLoop();
    auto& bus = instrument.trios.bus();
    ASSERT_TRUE(eventually([&] { return bus.requests().size() >= 3; }));
    ASSERT_TRUE(app->sensorUsable(app->phSensor()));
    EXPECT_EQ(controller.count(Signal::SPE_ZEZ_TPH_STATUS), 0u);

    testing::internal::CaptureStderr();
    instrument.trios.ph().setErrorWords(sim::sensors::PhSensor::kOutOfRangeErrorBit, 0, 0, 0);
    ASSERT_TRUE(controller.waitFor(Signal::SPE_ZEZ_TPH_STATUS,
                                   [](const Var& v) { return !v.toBoolType(); }));
    EXPECT_FALSE(app->sensorUsable(app->phSensor()));
    // Several checks of the erring sensor: each reports it unusable, none logs again.
    ASSERT_TRUE(controller.waitCount(Signal::SPE_ZEZ_TPH_STATUS, 3));
    const std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = err.find("TpH sensor permanent error!"); at != std::string::npos;
         at = err.find("TpH sensor permanent error!", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << err;
    for (auto& r : controller.received(Signal::SPE_ZEZ_TPH_STATUS))
        EXPECT_FALSE(r.value.toBoolType());

    // The word clear again: usable, reported once.
    instrument.trios.ph().setErrorWords(0, 0, 0, 0);
    ASSERT_TRUE(controller.waitFor(Signal::SPE_ZEZ_TPH_STATUS,
                                   [](const Var& v) { return v.toBoolType(); }));
    EXPECT_TRUE(eventually([&] { return app->sensorUsable(app->phSensor()); }));
    EXPECT_FALSE(app->phPermanentError());
}

// Written for a real fault: a verification asked while measuring stopped the sequence, gave
// the stop 100 ms to reach standby and, when it had not, logged that verification could not
// be entered: the instrument ended in standby. The loop is driven by hand here, so no stop
// ends before the request has returned.
TEST_F(ModesTest, AVerificationAskedWhileMeasuringIsEnteredOnceStandbyIsReached) {
    enableOnly({1});
    sensors(false, false, false);
    struct Case {
        const char* name;
        bool fromStopping; // asked while the stop is already under way
        int thenRequest;   // 0 none, 1 a stop, 2 a start, after the request
        sigprocd::spe_mode ends;
    } cases[] = {
        {"while measuring", false, 0, sigprocd::VERIFICATION},
        {"while stopping", true, 0, sigprocd::VERIFICATION},
        {"cancelled by a stop", false, 1, sigprocd::STANDBY},
        {"cancelled by a start", true, 2, sigprocd::STARTING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(app->mode(), sigprocd::STANDBY);
        app->startSensing();
        ASSERT_EQ(app->mode(), sigprocd::STARTING);
        if (c.fromStopping)
            app->stopSensing();
        app->startVerificationMode();
        EXPECT_EQ(app->mode(), sigprocd::STOPPING);
        if (c.thenRequest == 1)
            app->stopSensing();
        else if (c.thenRequest == 2)
            app->startSensing();
        app->modePass(); // the stop's pass, to standby and what was asked meanwhile
        EXPECT_EQ(app->mode(), c.ends);
        // Back to standby for the next case.
        if (app->mode() == sigprocd::STARTING) {
            app->stopSensing();
            app->modePass();
        } else if (app->mode() == sigprocd::VERIFICATION) {
            app->stopSensing();
        }
    }
    // Asked in standby, verification is entered at once, as before.
    app->startVerificationMode();
    EXPECT_EQ(app->mode(), sigprocd::VERIFICATION);
    app->stopSensing();
    EXPECT_EQ(app->mode(), sigprocd::STANDBY);
}

namespace {

// A hand-driven pool that counts the starts of timers of one length: the settling timer,
// which the loop starts right after it has opened a point's valve.
class OpeningWatchPool : public TimerPool {
public:
    explicit OpeningWatchPool(int ticks) : length(ticks) {}
    unsigned settlingStarts() const { return starts.load(); }

protected:
    void wakeBy(uint32_t tick) override {
        if (static_cast<int>(tick - ticks()) == length)
            ++starts;
    }

private:
    const int length;
    std::atomic<unsigned> starts{0};
};

constexpr int kOpeningSettlingTicks = 7;

// An output line whose value file is, for this object's life, a FIFO that it holds open and
// fills: the next writer's open is seen (inotify) and its write blocks until release(). Then
// a plain file holding "0" again, before the FIFO's last reader goes (a writer's open would
// wait for a reader forever).
class HeldOutput {
public:
    explicit HeldOutput(std::string path) : path(std::move(path)) {
        if (::unlink(this->path.c_str()) != 0 || ::mkfifo(this->path.c_str(), 0600) != 0)
            return;
        fifo = ::open(this->path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        const char fill[4096] = {};
        while (fifo >= 0 && ::write(fifo, fill, sizeof fill) > 0) {
        }
        watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch >= 0 && ::inotify_add_watch(watch, this->path.c_str(), IN_OPEN) < 0) {
            ::close(watch);
            watch = -1;
        }
    }
    ~HeldOutput() {
        // A writer still held gets through first: a write into a FIFO without readers would
        // end the program with SIGPIPE.
        if (fifo >= 0 && !released)
            release(1000);
        ::unlink(path.c_str());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!::write(fd, "0", 2);
            ::close(fd);
        }
        if (watch >= 0)
            ::close(watch);
        if (fifo >= 0)
            ::close(fifo);
    }
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;

    bool ok() const { return fifo >= 0 && watch >= 0; }
    // Someone has opened the line since the last call.
    bool opened() {
        char events[4096];
        return ::read(watch, events, sizeof events) > 0;
    }
    // Empties the FIFO and waits (at most waitMs) until the held write has come through:
    // the filling is 0 bytes, a level is '0' or '1'.
    void release(int waitMs = 10000) {
        released = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        char drain[4096];
        for (;;) {
            const ssize_t n = ::read(fifo, drain, sizeof drain);
            for (ssize_t i = 0; i < n; ++i)
                if (drain[i] == '0' || drain[i] == '1')
                    return;
            if (n > 0)
                continue;
            if (std::chrono::steady_clock::now() > deadline)
                return;
            pollfd p{fifo, POLLIN, 0};
            ::poll(&p, 1, 10);
        }
    }

private:
    const std::string path;
    int fifo = -1;
    int watch = -1;
    bool released = false;
};

// The watched pool is built before the fixture's program, which takes it.
struct OpeningPoolHolder {
    OpeningWatchPool watched{kOpeningSettlingTicks};
};

class AlarmWhileOpeningTest : private OpeningPoolHolder, public ModesTest {
protected:
    AlarmWhileOpeningTest() : ModesTest(quickSettings(&watched, ownSocket("/tmp/sp_modes"))) {}

    template <class Pred> bool tickWatchedUntil(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            watched.handleWakeUp();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    OpeningWatchPool& watchedPool() { return watched; }
};

} // namespace

// The loop closes the finished point's valve, then opens the next one's. A point alarm that
// arrives after the next point was chosen, before its valve is opened, must leave that valve
// closed. The loop is held at the close of the finished valve (its value file a full FIFO)
// while the alarm is applied.
TEST_F(AlarmWhileOpeningTest, APointAlarmArrivingWhileItsValveIsOpenedLeavesItClosed) {
    enableOnly({1, 2});
    sensors(false, false, false);
    param(5110, Var(static_cast<int>(kOpeningSettlingTicks * TimerPool::TickMs)));
    param(5100, Var(250)); // sampling: 5 ticks
    runLoop();
    auto& gpio = instrument.gpio;
    OpeningWatchPool& pool = watchedPool();

    controller.send(Signal::ZEZ_SPE_SENSING_REQ, Var(Var::CharType));
    ASSERT_TRUE(eventually([&] { return pool.settlingStarts() >= 1; }));
    ASSERT_EQ(openedPoints(), std::vector<int>{1});
    ASSERT_EQ(gpio.output(86), 1);

    // The loop's close of valve 1 at the period's end is seen and held.
    HeldOutput valve1(root().path() + "/sys/class/gpio/gpio86/value");
    ASSERT_TRUE(valve1.ok());
    EXPECT_TRUE(tickWatchedUntil([&] { return valve1.opened(); }));

    // Point 2 is chosen, its valve not yet opened: the alarm comes now. It closes the point's
    // valve, then stops its pump: once the pump is off, the alarm has done all it does.
    ASSERT_EQ(gpio.output(85), 1);
    controller.send(Signal::ZEZ_SPE_TPA_ALARM, Var(2));
    EXPECT_TRUE(eventually([&] { return app->point(1).getAlarm() && gpio.output(85) == 0; }));
    valve1.release();
    // Past the opening once the settling timer of point 2 has started.
    EXPECT_TRUE(eventually([&] { return pool.settlingStarts() >= 2; }));
    EXPECT_EQ(openedPoints(), (std::vector<int>{1, 2}));
    EXPECT_EQ(gpio.output(88), 0);
}
