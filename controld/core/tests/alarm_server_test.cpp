// The alarm server with its database's task running: plain signallers stand in for the
// controller and the servers, and the timer pool is stepped by hand.

#include "AlarmTestSupport.h"
#include "AlarmWarningServer.h"

#include "basis/Connection.h"
#include "basis/Signaller.h"
#include "basis/Task.h"
#include "basis/Timer.h"
#include "setstore/ConfDb.h"
#include "simcommon/SysRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace alarm_server_test {

namespace {

using namespace alarmtest;
using namespace std::chrono_literals;
using ZEZ_KAR2204::AlarmRules;
using ZEZ_KAR2204::AlarmWarningServer;

constexpr int TicksPerSecond = 1000 / TimerPool::TickMs;

class AlarmServerTest : public ::testing::Test {
protected:
    AlarmServerTest() {
        sim::SysRoot::get();
        active->setValue(ConfDb::FlowSwitchSignalTime, 1);
        active->setValue(ConfDb::InfoTPA2Enable, true);
        active->setValue(ConfDb::InfoTPA3Enable, true);
        active->setValue(ConfDb::InfoTPA4Enable, true);
        active->setValue(ConfDb::InfoSamplePoint2Type, 0);
        server->bind(std::make_shared<DirectConnection>(
            Signal::ANY, [this](Var value, unsigned short id) { recorder.onSignal(value, id); }));
        server->init(spe, sst, lcp, concentration, sysRequest, dateTime);
        server->start();
        settle();
        recorder.take();
    }

    ~AlarmServerTest() override {
        server->quit();
        // The database's connections on the peers hold it; unbinding breaks the cycle.
        for (auto* peer : {spe.get(), sst.get(), lcp.get(), concentration.get(), sysRequest.get(),
                           dateTime.get()})
            peer->unbindAll();
        active->unbindAll();
    }

    // Returns once everything queued on the database's task before has run.
    void settle() {
        server->alarmDb->invokeAsync([](Var, unsigned short) {},
                                     Task::AsyncBlockingPost | Task::AsyncWaitDone);
    }
    Lines settled() {
        settle();
        return recorder.take();
    }
    void tick(int n) {
        for (int i = 0; i < n; ++i)
            pool.handleWakeUp();
    }

    // Measuring at point 1 with no flow: the flow-switch monitor runs.
    void noFlowAtPoint1() {
        controller.__signal(Signal::ZEZ_USER_STATE_CHANGED, Var(2));
        spe->__signal(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, Var(1));
        spe->__signal(Signal::SPE_ZEZ_FLOW_SWITCH, Var(true));
        spe->__signal(Signal::SPE_ZEZ_FLOW_SWITCH, Var(false));
        settle();
    }

    TimerPool pool;
    Signaller controller;
    std::shared_ptr<ConfDb> active = std::make_shared<ConfDb>("Current", true);
    std::shared_ptr<Signaller> spe = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> sst = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> lcp = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> concentration = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> sysRequest = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> dateTime = std::make_shared<Signaller>();
    Recorder recorder;
    std::shared_ptr<AlarmWarningServer> server =
        std::make_shared<AlarmWarningServer>(controller, active, &pool);
};

// The indexes the database raises itself travel as bit numbers of the state words.
TEST_F(AlarmServerTest, AnswersTheDatabaseWithTheFixedCountsAndIndexes) {
    EXPECT_EQ(server->GetNoAlarms(), 34u);
    EXPECT_EQ(server->GetNoWarnings(), 5u);
    EXPECT_EQ(server->GetTimeSetupAlarm(), 0u);
    EXPECT_EQ(server->GetWarningValueWarning(), 0u);
    EXPECT_EQ(server->GetAlarmValueAlarm(), 29u);
    EXPECT_EQ(server->GetLcpAlarm(), 1u);
    EXPECT_EQ(server->GetMemoryFragAlarm(), 4u);
}

TEST_F(AlarmServerTest, PeersSignalsReachTheRulesAndTheDatabaseIsForwarded) {
    // Point 4 sampled before point 1: its pump runs, so its pressure is supervised.
    spe->__signal(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, Var(4));
    // The configured 1 s delay, not the built-in 30 s.
    noFlowAtPoint1();
    tick(TicksPerSecond);
    EXPECT_EQ(settled(),
              (Lines{"event: Low flow from sample point 1", "alarms: 32", "TPA alarm: 1"}));

    // Pressures from both servers and temperatures from the signal processor, through the
    // database's hooks.
    sst->__signal(Signal::SPE_ZEZ_PRESSURE,
                  measured<Pressure>(pressureKind(2), AlarmRules::Disconnected));
    spe->__signal(Signal::SPE_ZEZ_TEMPERATURE,
                  measured<Temperature>(temperatureKind(3), AlarmRules::Disconnected));
    spe->__signal(Signal::SPE_ZEZ_PRESSURE, measured<Pressure>(pressureKind(4), 12.0f));
    settle(); // the pressure timer starts on the task
    tick(5 * TicksPerSecond);
    EXPECT_EQ(settled(),
              (Lines{"event: Sample Point 2 Pressure sensor disconnected", "alarms: 4194336",
                     "TPA alarm: 2", "event: Sample Point 3 Temperature sensor disconnected",
                     "alarms: 138412064", "TPA alarm: 3",
                     "event: Low pressure in sample point 4, 12 mbarg", "alarms: 138416160",
                     "TPA alarm: 4"}));

    // The panel's reset; the database's own answers are forwarded as well.
    lcp->__signal(Signal::USER_ZEZ_RESET_ALARMS, Var());
    lcp->__signal(Signal::USER_ZEZ_GET_ALARM_STATES, Var());
    EXPECT_EQ(settled(),
              (Lines{"alarms: 138416128", "event: Sample Point 1 flow OK", "TPA cleared: 1",
                     "alarms: 134221824", "event: Sample Point 2 pressure sensor reconnected",
                     "TPA cleared: 2", "alarms: 4096",
                     "event: Sample Point 3 Temperature sensor reconnected", "TPA cleared: 3",
                     "alarms: 0", "event: Sample Point 4 pressure OK", "TPA cleared: 4",
                     "alarms cleared", "alarms: 0", "ZEZ_USER_CURRENT_ALARM_EVENTS"}));
}

TEST_F(AlarmServerTest, PeakEliminationAndParameterChangesRunOnTheTask) {
    spe->__signal(Signal::SPE_ZEZ_FLOW_SWITCH, Var(true));
    spe->__signal(Signal::SPE_ZEZ_START_PRESSURE_PEAK_ELIMINATION, Var());
    spe->__signal(Signal::SPE_ZEZ_STOP_PRESSURE_PEAK_ELIMINATION, Var());
    spe->__signal(Signal::SPE_ZEZ_ZUZUVIZOV_STATUS, Var(false));
    EXPECT_EQ(settled(),
              (Lines{"event: Leakage flow when switching sample point", "alarms: 65536",
                     "standby request", "event: PAH sensor disconnected", "alarms: 98304"}));

    active->setValue(ConfDb::InfoZuzuvizovEnable, false);
    EXPECT_EQ(settled(), (Lines{"alarms: 65536", "event: PAH sensor reconnected"}));
}

// A malformed value from a peer is dropped with a log line; the thread that delivered it and
// the rules go on.
TEST_F(AlarmServerTest, MalformedValuesAreDroppedWithALogLine) {
    testing::internal::CaptureStderr();
    spe->__signal(Signal::SPE_ZEZ_FLOW_SWITCH, Var("yes"));
    spe->__signal(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, Var(1.5f));
    spe->__signal(Signal::SPE_ZEZ_THERMAL_RELAY2, Var("on"));
    spe->__signal(Signal::SPE_ZEZ_TPH_STATUS, Var(2.0));
    spe->__signal(Signal::SPE_ZEZ_PRESSURE, Var(ByteBuf(3)));
    spe->__signal(Signal::SPE_ZEZ_TEMPERATURE, Var(7));
    controller.__signal(Signal::ZEZ_USER_STATE_CHANGED, Var(2.0f));
    const Lines dropped = settled();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dropped, Lines{});
    for (const char* name : {"SPE_ZEZ_FLOW_SWITCH", "SPE_ZEZ_CURRENT_TPA_SAMPLING",
                             "SPE_ZEZ_THERMAL_RELAY2", "SPE_ZEZ_TPH_STATUS", "SPE_ZEZ_PRESSURE",
                             "SPE_ZEZ_TEMPERATURE", "ZEZ_USER_STATE_CHANGED"})
        EXPECT_NE(log.find(std::string("Alarms and Warnings: dropped ") + name), std::string::npos)
            << name << " in:\n"
            << log;

    spe->__signal(Signal::SPE_ZEZ_THERMAL_RELAY2, Var(true));
    EXPECT_EQ(settled(), (Lines{"event: Thermal trip activated on Sample Point 2", "alarms: 262144",
                                "TPA alarm: 2"}));
}

// The monitor's expiry reaches the task behind a flow that had returned before the monitor
// expired: the expiry belongs to a stopped run and raises nothing.
TEST_F(AlarmServerTest, ExpiryOvertakenByAStopRaisesNothing) {
    noFlowAtPoint1();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server->alarmDb->invokeAsync([released](Var, unsigned short) { released.wait_for(10s); },
                                 Task::AsyncBlockingPost);
    spe->__signal(Signal::SPE_ZEZ_FLOW_SWITCH, Var(true));
    tick(TicksPerSecond); // the monitor fires; its expiry is queued behind the flow
    release.set_value();
    tick(5 * TicksPerSecond);
    EXPECT_EQ(settled(), Lines{});

    // Without the flow the monitor's own expiry raises the alarm.
    spe->__signal(Signal::SPE_ZEZ_FLOW_SWITCH, Var(false));
    settle();
    tick(TicksPerSecond);
    EXPECT_EQ(settled(),
              (Lines{"event: Low flow from sample point 1", "alarms: 32", "TPA alarm: 1"}));
}

// Two threads flood the server; the rules see every value in one order and end in the state
// of the last values.
TEST_F(AlarmServerTest, FloodFromTwoThreadsEndsInTheRightState) {
    constexpr int Rounds = 201; // odd: each sequence ends as it began
    const unsigned short relays[] = {Signal::SPE_ZEZ_THERMAL_RELAY1, Signal::SPE_ZEZ_THERMAL_RELAY2,
                                     Signal::SPE_ZEZ_THERMAL_RELAY3,
                                     Signal::SPE_ZEZ_THERMAL_RELAY4};
    std::thread relaysThread([&] {
        for (int i = 0; i < Rounds; ++i)
            for (unsigned short id : relays)
                spe->__signal(id, Var(i % 2 == 0));
    });
    std::thread sensorsThread([&] {
        for (int i = 0; i < Rounds; ++i) {
            spe->__signal(Signal::SPE_ZEZ_TPH_STATUS, Var(i % 2 == 1));
            sst->__signal(Signal::SPE_ZEZ_PRESSURE,
                          measured<Pressure>(pressureKind(2), AlarmRules::Disconnected));
        }
    });
    relaysThread.join();
    sensorsThread.join();
    const Lines lines = settled();

    lcp->__signal(Signal::USER_ZEZ_GET_ALARM_STATES, Var());
    const Lines state = settled();
    ASSERT_FALSE(state.empty());
    // pH 13, thermal trips 17-20, pressure sensor 22.
    EXPECT_EQ(state.front(), "alarms: " + std::to_string((1 << 13) | (0xF << 17) | (1 << 22)));

    auto count = [&lines](const std::string& line) {
        return std::count(lines.begin(), lines.end(), line);
    };
    EXPECT_EQ(count("event: pH sensor disconnected"), (Rounds + 1) / 2);
    EXPECT_EQ(count("event: pH sensor reconnected"), Rounds / 2);
    for (int p = 1; p <= 4; ++p)
        EXPECT_EQ(count("event: Thermal trip activated on Sample Point " + std::to_string(p)), 1);
    EXPECT_EQ(count("event: Sample Point 2 Pressure sensor disconnected"), 1);
    EXPECT_EQ(count("TPA alarm: 2"), 2);
}

// Written for two real faults: after a restart of the signal processor a point that a
// latched alarm held out was pumped and sampled again, and after a restart of the controller a
// point stayed out with no alarm shown. At link-up the signal processor hears, for every point,
// whether an active alarm holds it out.
TEST_F(AlarmServerTest, LinkUpStatesNameThePointsAnActiveAlarmHoldsOut) {
    auto states = [this] {
        Lines lines;
        for (const auto& [id, value] : server->pointStatesForLinkUp())
            lines.push_back(describe(id, value));
        return lines;
    };
    // A restarted controller holds no alarm: every point rejoins.
    EXPECT_EQ(states(), (Lines{"TPA cleared: 1", "TPA cleared: 2", "TPA cleared: 3",
                               "TPA cleared: 4"}));

    active->setValue(ConfDb::InfoSamplePoint4Type, AlarmRules::PointDummy);
    active->setValue(ConfDb::InfoSamplePoint3Type, AlarmRules::PointTpb);
    spe->__signal(Signal::SPE_ZEZ_THERMAL_RELAY2, Var(true));
    spe->__signal(Signal::SPE_ZEZ_FLOW_SWITCH_TPB3, Var(true));
    spe->__signal(Signal::SPE_ZEZ_THERMAL_RELAY4, Var(true)); // a dummy unit is never out
    settle();
    EXPECT_EQ(states(),
              (Lines{"TPA cleared: 1", "TPA alarm: 2", "TPA alarm: 3", "TPA cleared: 4"}));

    // The reset leaves the tripped relay and the draining point out; the others rejoin.
    spe->__signal(Signal::SPE_ZEZ_FLOW_SWITCH_TPB3, Var(false));
    lcp->__signal(Signal::USER_ZEZ_RESET_ALARMS, Var());
    settle();
    EXPECT_EQ(states(),
              (Lines{"TPA cleared: 1", "TPA alarm: 2", "TPA cleared: 3", "TPA cleared: 4"}));
}

} // namespace

} // namespace alarm_server_test
