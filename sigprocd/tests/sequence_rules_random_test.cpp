// Seeded random sequences over the sampling sequence with the controller's alarm rules in the
// controller's place: the relay inputs of TPB points trip and release, Reset Alarms is the
// rules' own, and the rules' alarms and clears reach sigprocd as the alarm server sends them.
// Besides the harness's invariants (SequenceHarness.h): every point alarm has a cause.
//
// The rules run on the test's thread: what sigprocd emits is collected and handed to them after
// every step and tick, and their timers run on the same hand-driven pool.
//
// The draining variant also lets the flow switch follow the valves (no water past the sensors
// when no valve is open), gives Reset Alarms while a relay still reports draining, and restarts
// either program now and then. Each relay input is a level of the simulated instrument, which
// outlasts both restarts: after every step no pump runs on a point whose relay trips, each
// tripping relay has its alarm, and each draining alarm still has its relay tripping or was not
// reset since the relay released.

#include "AlarmRules.h"
#include "SequenceHarness.h"

#include "basis/Connection.h"
#include "basis/Signaller.h"
#include "basis/Timer.h"
#include "records/MeasuredKinds.h"
#include "setstore/AWSZez.h"
#include "setstore/AWSZezHelper.h"
#include "setstore/ConfDb.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Own namespace: this file may share a translation unit with its neighbours in the unity build.
namespace sequence_rules_random_test {

namespace {

using namespace sequencetest;
using ZEZ_KAR2204::AlarmRules;

// The database's questions, answered as the alarm server answers them.
class Hooks : public AWSZezHelper {
public:
    void start() override {}
    void quit() override {}
    unsigned long GetNoAlarms() override { return 34; }
    unsigned long GetNoWarnings() override { return 5; }
    unsigned long GetTimeSetupAlarm() override { return 0; }
    unsigned long GetWarningValueWarning() override { return 0; }
    unsigned long GetAlarmValueAlarm() override { return 29; }
    unsigned long GetLcpAlarm() override { return 1; }
    unsigned long GetMemoryFragAlarm() override { return 4; }
    void WhenParameterChanged(std::shared_ptr<ConfDb>, short) override {}
    void WhenReadConfig(std::shared_ptr<ConfDb>) override {}
    void WhenSpePressure(Var) override {}
    void WhenSpeTemperature(Var) override {}
    void WhenNewConcentration(Var) override {}
};

constexpr std::array<short, kPoints> kEnableIds{ConfDb::InfoTPA1Enable, ConfDb::InfoTPA2Enable,
                                                ConfDb::InfoTPA3Enable, ConfDb::InfoTPA4Enable};
constexpr std::array<short, kPoints> kTypeIds{
    ConfDb::InfoSamplePoint1Type, ConfDb::InfoSamplePoint2Type, ConfDb::InfoSamplePoint3Type,
    ConfDb::InfoSamplePoint4Type};
constexpr std::array<unsigned short, kPoints> kDrainingSignals{
    Signal::SPE_ZEZ_FLOW_SWITCH_TPB1, Signal::SPE_ZEZ_FLOW_SWITCH_TPB2,
    Signal::SPE_ZEZ_FLOW_SWITCH_TPB3, Signal::SPE_ZEZ_FLOW_SWITCH_TPB4};
constexpr std::array<unsigned short, kPoints> kThermalSignals{
    Signal::SPE_ZEZ_THERMAL_RELAY1, Signal::SPE_ZEZ_THERMAL_RELAY2, Signal::SPE_ZEZ_THERMAL_RELAY3,
    Signal::SPE_ZEZ_THERMAL_RELAY4};

class SequenceRulesTest : public SequenceHarness {
protected:
    // After the mends, periods longer than the rules' 1 s flow delay: a point that an alarm
    // took out is still the sampled one when that delay ends.
    explicit SequenceRulesTest(bool afterMends = false)
        : SequenceHarness(ownSocket("/tmp/sp_rules"),
                          afterMends ? PeriodTicks{3, 30} : PeriodTicks(), afterMends),
          afterMends(afterMends) {}

    void SetUp() override {
        // Pressures well above the low-pressure limit (about 80 mbar): no sequence here blocks a
        // line.
        for (unsigned ch = 0; ch < kPoints; ++ch)
            instrument.pressureNode.setMillivolts(ch, 2000.0);
        active->setValue(ConfDb::FlowSwitchSignalTime, Var(1));
        // Every point a TPB, in sigprocd and in the rules.
        for (int p = 1; p <= kPoints; ++p) {
            active->setValue(kTypeIds[p - 1], Var(AlarmRules::PointTpb));
            active->setValue(kEnableIds[p - 1], Var(false));
        }
        out.bind(std::make_shared<DirectConnection>(
            Signal::ANY, [this](Var v, unsigned short id) { fromRules(id, v); }));
        startController();
        SequenceHarness::SetUp();
        // Water flows past the sensors from the start (the flow switch closed).
        setFlow(true);
    }
    void TearDown() override {
        SequenceHarness::TearDown();
        refreshWitness.reset();
        out.unbindAll();
        rules.reset();
        db->unbindAll();
        dbPeer->unbindAll();
    }

    // A controller (the alarm database and rules) as it starts: no alarm, the configuration
    // read, the timers armed on the harness's pool.
    void startController() {
        rules.reset();
        if (db)
            db->unbindAll();
        db = std::make_shared<AWSZez>(owner, nullptr);
        db->init(dbPeer, dbPeer, dbPeer, dbPeer, dbPeer, dbPeer, &hooks);
        rules = std::make_unique<AlarmRules>(*db, out, &pool);
        rules->readConfig(*active);
        rules->armTimers();
        auto bindExpiry = [](ZEZ_KAR2204::AlarmTimer& timer, std::function<void()> expiry) {
            timer.timer().bind(std::make_shared<DirectConnection>(
                Signal::TIMEOUT, [expiry](Var, unsigned short) { expiry(); }));
        };
        AlarmRules& r = *rules;
        bindExpiry(r.monitorTimer(), [&r] { r.onFlowSwitchAlarm(); });
        for (int p = 1; p <= kPoints; ++p) {
            bindExpiry(r.temperatureTimerOf(p), [&r, p] { r.onTemperatureAlarm(p); });
            bindExpiry(r.pressureTimerOf(p), [&r, p] { r.onPressureAlarm(p); });
        }
    }

    // ---- each sigprocd ----

    void bindApp() override {
        // A timer on the pool with the refresh's schedule: started at the tick at which init()
        // starts the refresh, it falls due at the same ticks (a tick that skips its checks skips
        // both).
        refreshWitness.reset();
        refreshesDue = 0;
        {
            std::lock_guard<std::mutex> lock(inboxMutex);
            refreshesReported = 0;
            refreshBegun = false;
        }
        refreshWitness = std::make_unique<Timer>("refreshWitness", &pool);
        refreshWitness->setRepeat(true);
        refreshWitness->setTimeout(speApp::kRefreshMs);
        refreshWitness->bind(std::make_shared<DirectConnection>(
            Signal::TIMEOUT, [this](Var, unsigned short) { ++refreshesDue; }));
        refreshWitness->start();
        // A refresh begins with the board temperature and ends with the last point's relay.
        app->bind(std::make_shared<DirectConnection>(
            Signal::SPE_ZEZ_TEMPERATURE, [this](Var v, unsigned short) {
                if (decodeMeasured<Temperature>(v).first ==
                    Signal::MeasuredType::TEMPERATURE_BOARD) {
                    std::lock_guard<std::mutex> lock(inboxMutex);
                    refreshBegun = true;
                }
            }));
        std::vector<unsigned short> collected{
            Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, Signal::SPE_ZEZ_MODEREADY,
            Signal::SPE_ZEZ_FLOW_SWITCH, Signal::SPE_ZEZ_PRESSURE};
        collected.insert(collected.end(), kDrainingSignals.begin(), kDrainingSignals.end());
        collected.insert(collected.end(), kThermalSignals.begin(), kThermalSignals.end());
        for (unsigned short id : collected)
            app->bind(std::make_shared<DirectConnection>(id, [this](Var v, unsigned short s) {
                std::lock_guard<std::mutex> lock(inboxMutex);
                inbox.push_back({s, v});
                if (refreshBegun &&
                    (s == kDrainingSignals[kPoints - 1] || s == kThermalSignals[kPoints - 1])) {
                    refreshBegun = false;
                    ++refreshesReported;
                }
            }));
    }
    void moreParameters() override {
        for (int p = 1; p <= kPoints; ++p)
            param(static_cast<short>(5361 + (p - 1)), Var(AlarmRules::PointTpb));
    }
    bool heldOutBySignalProcessor(int p) const override { return draining[p - 1]; }

    // Either program starts again; the relay inputs stay as they are.
    bool restartStep(int which, std::string& what) override {
        if (which == 0)
            return SequenceHarness::restartStep(which, what);
        what = "controld restarts";
        return step(false, [&] {
            startController();
            sentAlarm.fill(false);
            released.fill(false);
            toldDraining.fill(false);
            // The new controller holds no alarm: its link-up notice clears every point. It
            // hears the mode at once, the relays at the signal processor's next refresh.
            for (int p = 1; p <= kPoints; ++p)
                sendAlarm(p, false);
            rules->onGetState(app->mode());
            controllerStartTick = static_cast<long>(pool.ticks());
            heard.fill(false);
        });
    }

    // ---- the rules in the controller's place ----

    void fromRules(unsigned short id, const Var& v) {
        const int p = v.type == Var::Int32Type ? v.toInt32Type() : 0;
        if (p < 1 || p > kPoints)
            return;
        if (id == Signal::ZEZ_SPE_TPA_ALARM) {
            if (!draining[p - 1] && !toldDraining[p - 1] && !sentAlarm[p - 1])
                causeless << "alarm on point " << p << " without a cause (" << activeOf(p) << "); ";
            sentAlarm[p - 1] = true;
            sendAlarm(p, true);
        } else if (id == Signal::ZEZ_SPE_TPA_ALARM_CLEARED) {
            sentAlarm[p - 1] = false;
            sendAlarm(p, false);
        }
    }
    // The point alarms active on p, by name.
    std::string activeOf(int p) {
        namespace AI = ZEZ_KAR2204::AlarmIndex;
        const std::pair<unsigned long, const char*> kinds[] = {{AI::LowFlow1, "low flow"},
                                                               {AI::LowPressure1, "low pressure"},
                                                               {AI::ThermalTrip1, "thermal trip"},
                                                               {AI::TpbDraining1, "draining"}};
        std::string names;
        for (const auto& [first, name] : kinds)
            if (db->alarmActive(first + static_cast<unsigned long>(p - 1)))
                names += names.empty() ? name : std::string(", ") + name;
        return names.empty() ? "none" : names;
    }

    // What sigprocd emitted since, handed to the rules in order.
    void afterMove() override {
        if (afterMends)
            setFlow(valveOpenWithPump());
        // The refresh's reports are emitted on sigprocd's task: each refresh that fell due
        // reaches the rules before their clock goes on, as the levels reach a controller
        // within the refresh's second.
        if (!eventually([&] {
                std::lock_guard<std::mutex> lock(inboxMutex);
                return refreshesReported >= refreshesDue;
            }))
            causeless << "no report of a refresh that fell due; ";
        std::vector<Received> taken;
        {
            std::lock_guard<std::mutex> lock(inboxMutex);
            taken.swap(inbox);
        }
        for (const Received& r : taken) {
            switch (r.id) {
            case Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING:
                rules->onCurrentTPA(r.value.toInt32Type());
                break;
            case Signal::SPE_ZEZ_MODEREADY:
                rules->onGetState(r.value.toInt32Type());
                break;
            case Signal::SPE_ZEZ_FLOW_SWITCH:
                rules->onFlowSwitch(r.value.toBoolType());
                break;
            case Signal::SPE_ZEZ_PRESSURE: {
                const auto [kind, mbar] = decodeMeasured<Pressure>(r.value);
                rules->onPressure(kind, mbar);
                break;
            }
            default:
                for (int p = 1; p <= kPoints; ++p) {
                    if (r.id == kDrainingSignals[p - 1]) {
                        toldDraining[p - 1] = r.value.toBoolType();
                        rules->onFlowSwitchTPB(p, r.value.toBoolType());
                        heard[p - 1] = true;
                    } else if (r.id == kThermalSignals[p - 1]) {
                        rules->onThermalRelay(p, r.value.toBoolType());
                    }
                }
                break;
            }
        }
    }
    bool valveOpenWithPump() {
        for (int p = 1; p <= kPoints; ++p)
            if (instrument.gpio.output(speApp::kValveGpios[p - 1]) == 1 &&
                instrument.gpio.output(speApp::kPumpGpios[p - 1]) == 1)
                return true;
        return false;
    }
    // Sets a digital input and waits until sigprocd has signalled its new level.
    bool setInput(int gpio, unsigned short signal, bool level) {
        size_t from;
        {
            std::lock_guard<std::mutex> lock(inboxMutex);
            from = inbox.size();
        }
        instrument.gpio.setInput(gpio, level);
        return eventually([&] {
            std::lock_guard<std::mutex> lock(inboxMutex);
            for (size_t i = from; i < inbox.size(); ++i)
                if (inbox[i].id == signal && inbox[i].value.toBoolType() == level)
                    return true;
            return false;
        });
    }
    void setFlow(bool present) {
        if (present == flow)
            return;
        flow = present;
        EXPECT_TRUE(setInput(speApp::kFlowSwitchGpio, Signal::SPE_ZEZ_FLOW_SWITCH, present));
    }

    bool alarmStep(int which, int p, std::string& what) override {
        switch (which) {
        case 0:
        case 1: {
            const bool trip = which == 0;
            what = std::string(trip ? "relay trip " : "relay release ") + std::to_string(p);
            released[p - 1] = released[p - 1] || (draining[p - 1] && !trip);
            draining[p - 1] = trip;
            bool seen = true;
            const bool ok = step(false, [&] {
                seen = setInput(speApp::kRelayGpios[p - 1], kDrainingSignals[p - 1], trip);
            });
            return ok && seen;
        }
        default: {
            bool anyDraining = false;
            for (bool d : draining)
                anyDraining = anyDraining || d;
            if (anyDraining && !afterMends) {
                what = "(no Reset Alarms while a relay is tripped)";
                return true;
            }
            what = "Reset Alarms";
            released.fill(false);
            return step(false, [&] { rules->resetActiveAlarms(); });
        }
        }
    }
    void enable(int p, bool on) override {
        SequenceHarness::enable(p, on);
        active->setValue(kEnableIds[p - 1], Var(on));
        rules->parameterChanged(*active, kEnableIds[p - 1]);
    }
    std::string extraCheck() override {
        // A controller started again has heard the relays once a refresh has fallen due: its
        // report is emitted on sigprocd's task, so it is waited for here.
        auto heardAll = [&] {
            for (bool h : heard)
                if (!h)
                    return false;
            return true;
        };
        if (controllerStartTick >= 0 &&
            static_cast<long>(pool.ticks()) - controllerStartTick > kRefreshTicks) {
            if (!eventually([&] {
                    afterMove();
                    return heardAll();
                }))
                return "no refresh reached the controller started again; ";
            controllerStartTick = -1;
        }
        std::string why = causeless.str();
        causeless.str("");
        if (afterMends) {
            for (int p = 1; p <= kPoints; ++p) {
                if (draining[p - 1] && instrument.gpio.output(speApp::kPumpGpios[p - 1]) != 0)
                    why += "point " + std::to_string(p) + " pumped while draining; ";
                // No line here is ever blocked: the flow stops only where the instrument
                // closed the valve itself.
                if (db->alarmActive(ZEZ_KAR2204::AlarmIndex::LowFlow1 +
                                    static_cast<unsigned long>(p - 1)))
                    why += "low flow from point " + std::to_string(p) + " without a cause; ";
                const bool alarm = db->alarmActive(ZEZ_KAR2204::AlarmIndex::TpbDraining1 +
                                                   static_cast<unsigned long>(p - 1));
                if (alarm && !draining[p - 1] && !released[p - 1])
                    why += "draining alarm of point " + std::to_string(p) +
                           " with its relay released before the last Reset Alarms; ";
                // A controller started again learns the relays at the next refresh.
                if (!alarm && draining[p - 1] && heard[p - 1])
                    why += "point " + std::to_string(p) + " drains without its alarm; ";
            }
        }
        return why;
    }
    void clearAll() override {
        for (int p = 1; p <= kPoints; ++p)
            if (draining[p - 1]) {
                draining[p - 1] = false;
                step(false,
                     [&] { setInput(speApp::kRelayGpios[p - 1], kDrainingSignals[p - 1], false); });
            }
        step(false, [&] { rules->resetActiveAlarms(); });
        sentAlarm.fill(false);
        released.fill(false);
    }

    const bool afterMends;
    std::shared_ptr<ConfDb> active = std::make_shared<ConfDb>("Current", true);
    std::shared_ptr<Signaller> dbPeer = std::make_shared<Signaller>();
    Signaller owner;
    Signaller out;
    Hooks hooks;
    std::shared_ptr<AWSZez> db;
    std::unique_ptr<AlarmRules> rules;
    std::mutex inboxMutex;
    std::vector<Received> inbox;
    std::unique_ptr<Timer> refreshWitness;
    unsigned refreshesDue = 0;      // refreshes fallen due (test thread, which ticks the pool)
    unsigned refreshesReported = 0; // refreshes whose reports are all in the inbox (inboxMutex)
    bool refreshBegun = false;      // a refresh's reports are coming in (inboxMutex)
    std::array<bool, kPoints> draining{}; // relay input tripped
    // The level of relay p in the last report handed to the rules: a report of a trip made
    // just before a release reaches them after the release, and is a cause as it stands.
    std::array<bool, kPoints> toldDraining{};
    std::array<bool, kPoints> released{}; // relay released since the last Reset Alarms
    // The tick at which the controller last started, -1 once it has heard the relays.
    long controllerStartTick = -1;
    std::array<bool, kPoints> heard{true, true, true, true}; // relay p heard since
    static constexpr long kRefreshTicks = speApp::kRefreshMs / static_cast<long>(TimerPool::TickMs);
    std::array<bool, kPoints> sentAlarm{}; // the rules' last word per point was an alarm
    bool flow = false;
    std::ostringstream causeless;
};

class SequenceRulesWithDrainingTest : public SequenceRulesTest {
protected:
    SequenceRulesWithDrainingTest() : SequenceRulesTest(true) {}
};

} // namespace

TEST_F(SequenceRulesTest, InvariantsHoldWithTheAlarmRulesInTheController) {
    runSeeds(5000, 200, 40);
}

TEST_F(SequenceRulesWithDrainingTest, DrainingPointsStayOutAndNoAlarmComesWithoutACause) {
    runSeeds(7000, 200, 40);
}

} // namespace sequence_rules_random_test
