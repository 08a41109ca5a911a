// The sample-point alarm and warning rules on one thread: the database is not started, the
// timer pool is stepped by hand and the timers' TIMEOUT runs the expiries at once.

#include "AlarmRules.h"
#include "AlarmTestSupport.h"

#include "basis/Connection.h"
#include "basis/Signaller.h"
#include "basis/Timer.h"
#include "setstore/AWSZez.h"
#include "setstore/AWSZezHelper.h"
#include "setstore/ConfDb.h"
#include "simcommon/SysRoot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace alarm_rules_test {

namespace {

using namespace alarmtest;
using ZEZ_KAR2204::AlarmRules;

constexpr int TicksPerSecond = 1000 / TimerPool::TickMs;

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

class AlarmRulesTest : public ::testing::Test {
public: // the case tables drive the fixture through a reference
    AlarmRulesTest() {
        sim::SysRoot::get();
        // All four points enabled TPAs, short delays: 2 s flow, 3 s pressure, 1 s temperature.
        setting(ConfDb::FlowSwitchSignalTime, 2);
        setting(ConfDb::LowPressureLimitDelaySP, 3);
        setting(ConfDb::HightTemperatureLimitDelaySP, 1);
        for (short id : {ConfDb::InfoTPA1Enable, ConfDb::InfoTPA2Enable, ConfDb::InfoTPA3Enable,
                         ConfDb::InfoTPA4Enable})
            setting(id, true);
        for (short id : {ConfDb::InfoSamplePoint1Type, ConfDb::InfoSamplePoint2Type,
                         ConfDb::InfoSamplePoint3Type, ConfDb::InfoSamplePoint4Type})
            setting(id, 0);
        db->init(spe, sst, lcp, concentration, sysRequest, dateTime, &hooks);
        auto record = [this](Var value, unsigned short id) { recorder.onSignal(value, id); };
        db->bind(std::make_shared<DirectConnection>(Signal::ANY, record));
        out.bind(std::make_shared<DirectConnection>(Signal::ANY, record));
        rules.readConfig(*active);
        rules.armTimers();
        auto bindExpiry = [](ZEZ_KAR2204::AlarmTimer& timer, std::function<void()> expiry) {
            timer.timer().bind(std::make_shared<DirectConnection>(
                Signal::TIMEOUT, [expiry](Var, unsigned short) { expiry(); }));
        };
        bindExpiry(rules.monitorTimer(), [this] { rules.onFlowSwitchAlarm(); });
        for (int p = 1; p <= 4; ++p) {
            bindExpiry(rules.temperatureTimerOf(p), [this, p] { rules.onTemperatureAlarm(p); });
            bindExpiry(rules.pressureTimerOf(p), [this, p] { rules.onPressureAlarm(p); });
        }
        recorder.take();
    }

    ~AlarmRulesTest() override {
        for (auto* peer : {spe.get(), sst.get(), lcp.get(), concentration.get(), sysRequest.get(),
                           dateTime.get()})
            peer->unbindAll();
        db->unbindAll();
    }

    void setting(short id, const Var& value) { active->setValue(id, value); }
    // A change of the active set as the database hands it on.
    void change(short id, const Var& value) {
        active->setValue(id, value);
        rules.parameterChanged(*active, id);
    }

    void tick(int n) {
        for (int i = 0; i < n; ++i)
            pool.handleWakeUp();
    }
    void seconds(int s) { tick(s * TicksPerSecond); }

    void pressure(int p, float mbar) { rules.onPressure(pressureKind(p), mbar); }
    void temperature(int p, float c) { rules.onTemperature(temperatureKind(p), c); }

    // Measuring at point p with the flow present.
    void sensingAt(int p) {
        rules.onGetState(2);
        rules.onFlowSwitch(true);
        rules.onCurrentTPA(p);
    }

    bool alarm(unsigned long i) const { return db->alarmActive(i); }

    TimerPool pool;
    Signaller owner;
    Signaller out;
    std::shared_ptr<ConfDb> active = std::make_shared<ConfDb>("Current", true);
    std::shared_ptr<Signaller> spe = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> sst = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> lcp = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> concentration = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> sysRequest = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> dateTime = std::make_shared<Signaller>();
    Hooks hooks;
    // Without the active set: the rules read it themselves, and the database's queued
    // subscription would hold the never-started task with its queue forever.
    std::shared_ptr<AWSZez> db = std::make_shared<AWSZez>(owner, nullptr);
    AlarmRules rules{*db, out, &pool};
    Recorder recorder;
};

// The state word with one bit set: it carries bits 0-31 only, so 32 and 33 read as 0.
std::string word(unsigned long bit) {
    return std::to_string(bit < 32 ? static_cast<std::int32_t>(1u << bit) : 0);
}

std::string text(const char* format, int p) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, p);
    return buffer;
}

// Every alarm and warning of the rules, raised and then cleared, with its texts, value and
// state words.
TEST_F(AlarmRulesTest, EveryAlarmAndWarningIsRaisedAndClearedWithItsEventsAndWords) {
    enum class Clear { ByReset, ByStatus };
    struct Family {
        const char* name;
        unsigned long firstIndex; // index of point 1 (or the one index)
        bool warning;
        int points; // 4, or 1 for a single alarm
        std::function<void(AlarmRulesTest&, int)> raise;
        const char* setText;   // %d: the point
        const char* clearText; // %d: the point
        Lines extraOnRaise;    // %d lines: "TPA alarm" etc., by point
        int resetBlock;        // reset step clearing it: 0 draining, else the point block; -1 none
        Clear clear;
    };
    const Family families[] = {
        {"low flow",
         5,
         false,
         4,
         [](AlarmRulesTest& t, int p) {
             t.sensingAt(p);
             t.rules.onFlowSwitch(false);
             t.seconds(2);
         },
         "Low flow from sample point %d",
         "Sample Point %d flow OK",
         {"TPA alarm: %d"},
         1,
         Clear::ByReset},
        {"low pressure",
         9,
         false,
         4,
         [](AlarmRulesTest& t, int p) {
             t.sensingAt(p);
             t.pressure(p, 20.4f);
             t.seconds(3);
         },
         "Low pressure in sample point %d, 20 mbarg",
         "Sample Point %d pressure OK",
         {"TPA alarm: %d"},
         1,
         Clear::ByReset},
        {"thermal trip",
         17,
         false,
         4,
         [](AlarmRulesTest& t, int p) { t.rules.onThermalRelay(p, true); },
         "Thermal trip activated on Sample Point %d",
         "Thermal trip deactivated on Sample Point %d",
         {"TPA alarm: %d"},
         1,
         Clear::ByReset},
        {"pressure sensor",
         21,
         false,
         4,
         [](AlarmRulesTest& t, int p) { t.pressure(p, 9999.0f); },
         "Sample Point %d Pressure sensor disconnected",
         "Sample Point %d pressure sensor reconnected",
         {"TPA alarm: %d"},
         1,
         Clear::ByReset},
        {"temperature sensor",
         25,
         false,
         4,
         [](AlarmRulesTest& t, int p) { t.temperature(p, 9999.0f); },
         "Sample Point %d Temperature sensor disconnected",
         "Sample Point %d Temperature sensor reconnected",
         {"TPA alarm: %d"},
         1,
         Clear::ByReset},
        {"draining",
         30,
         false,
         4,
         [](AlarmRulesTest& t, int p) { t.rules.onFlowSwitchTPB(p, true); },
         "TPB%d is draining to bilge",
         "TPB%d no longer draining",
         {"TPA alarm: %d"},
         0,
         Clear::ByReset},
        {"high temperature",
         1,
         true,
         4,
         [](AlarmRulesTest& t, int p) {
             t.sensingAt(p);
             t.temperature(p, 45.4f);
             t.seconds(1);
         },
         "High temperature in sample point %d, 45 C",
         "Sample Point %d temperature OK",
         {},
         1,
         Clear::ByReset},
        {"leakage",
         16,
         false,
         1,
         [](AlarmRulesTest& t, int) {
             t.rules.onPressurePeakElimination(true);
             t.rules.onFlowSwitch(true);
             t.rules.onPressurePeakElimination(false);
         },
         "Leakage flow when switching sample point",
         "Leakage flow stopped",
         {"standby request"},
         4,
         Clear::ByReset},
        {"pH sensor",
         13,
         false,
         1,
         [](AlarmRulesTest& t, int) { t.rules.onTpHStatus(false); },
         "pH sensor disconnected",
         "pH sensor reconnected",
         {},
         -1,
         Clear::ByStatus},
        {"turbidity sensor",
         14,
         false,
         1,
         [](AlarmRulesTest& t, int) { t.rules.onTTurbStatus(false); },
         "Turbidity sensor disconnected",
         "Turbidity sensor reconnected",
         {},
         -1,
         Clear::ByStatus},
        {"PAH sensor",
         15,
         false,
         1,
         [](AlarmRulesTest& t, int) { t.rules.onZuzuviZovStatus(false); },
         "PAH sensor disconnected",
         "PAH sensor reconnected",
         {},
         -1,
         Clear::ByStatus},
    };

    for (const Family& family : families) {
        for (int p = 1; p <= family.points; ++p) {
            SCOPED_TRACE(std::string(family.name) + " at point " + std::to_string(p));
            const unsigned long index = family.firstIndex + (family.points == 4 ? p - 1 : 0);
            const std::string kind = family.warning ? "warnings: " : "alarms: ";

            family.raise(*this, p);
            Lines raised{"event: " + text(family.setText, p), kind + word(index)};
            for (const std::string& extra : family.extraOnRaise)
                raised.push_back(text(extra.c_str(), p));
            EXPECT_EQ(recorder.take(), raised);

            Lines cleared;
            if (family.clear == Clear::ByStatus) {
                if (index == 13)
                    rules.onTpHStatus(true);
                else if (index == 14)
                    rules.onTTurbStatus(true);
                else
                    rules.onZuzuviZovStatus(true);
                cleared = {kind + "0", "event: " + text(family.clearText, p)};
            } else {
                // A tripped relay and a draining flow switch keep their alarms.
                rules.onThermalRelay(p, false);
                rules.onFlowSwitchTPB(p, false);
                recorder.take();
                rules.resetActiveAlarms();
                const int block = family.resetBlock == 0 ? 0 : (family.points == 4 ? p : 4);
                if (block == 0)
                    cleared = {kind + "0", "event: " + text(family.clearText, p)};
                for (int q = 1; q <= 4; ++q) {
                    if (q == block)
                        cleared.insert(cleared.end(),
                                       {kind + "0", "event: " + text(family.clearText, p)});
                    cleared.push_back("TPA cleared: " + std::to_string(q));
                }
                cleared.push_back("alarms cleared");
            }
            EXPECT_EQ(recorder.take(), cleared);
            rules.onGetState(0);
            rules.onFlowSwitch(false);
            rules.onFlowSwitchTPB(p, false);
            recorder.take();
        }
    }
}

TEST_F(AlarmRulesTest, LowPressureCarriesTheFirstLowReadingAndNeedsTheFullDelay) {
    sensingAt(2);
    pressure(2, 25.0f);
    tick(3 * TicksPerSecond - 1);
    pressure(2, 10.0f); // still low: the episode keeps its first reading and its timer
    EXPECT_EQ(recorder.take(), Lines{});
    tick(1);
    EXPECT_EQ(recorder.take(), (Lines{"event: Low pressure in sample point 2, 25 mbarg",
                                      "alarms: 1024", "TPA alarm: 2"}));

    // Alarmed: readings still move the episode, but no timer starts again.
    pressure(2, 40.0f);
    pressure(2, 5.0f);
    seconds(10);
    EXPECT_EQ(recorder.take(), Lines{});

    // After the reset the signal processor runs the point's pump again at once: a reading
    // still low starts a new episode.
    rules.resetActiveAlarms();
    recorder.take();
    pressure(2, 7.0f);
    seconds(3);
    EXPECT_EQ(recorder.take(), (Lines{"event: Low pressure in sample point 2, 7 mbarg",
                                      "alarms: 1024", "TPA alarm: 2"}));
}

TEST_F(AlarmRulesTest, EpisodesThatEndOrCannotStartRaiseNothing) {
    struct Case {
        const char* name;
        std::function<void(AlarmRulesTest&)> run;
    };
    const Case cases[] = {
        {"pressure recovers before the delay",
         [](AlarmRulesTest& t) {
             t.sensingAt(1);
             t.pressure(1, 20.0f);
             t.seconds(2);
             t.pressure(1, 30.0f); // at the limit is normal
             t.seconds(5);
         }},
        {"a temperature at the limit starts no episode",
         [](AlarmRulesTest& t) {
             t.change(ConfDb::HightTemperatureLimitSP, 40);
             t.sensingAt(1);
             t.temperature(1, 40.0f); // only above the limit is high
             t.seconds(5);
         }},
        {"pressure reading -1 ends the episode",
         [](AlarmRulesTest& t) {
             t.sensingAt(1);
             t.pressure(1, 20.0f);
             t.pressure(1, -1.0f);
             t.seconds(5);
         }},
        {"temperature reading -1 ends the episode",
         [](AlarmRulesTest& t) {
             t.sensingAt(1);
             t.temperature(1, 50.0f);
             t.temperature(1, -1.0f);
             t.seconds(5);
         }},
        {"low pressure while not measuring records nothing",
         [](AlarmRulesTest& t) {
             t.pressure(1, 20.0f);
             t.seconds(5);
         }},
        {"expiry after the measuring stopped is lost",
         [](AlarmRulesTest& t) {
             t.sensingAt(1);
             t.temperature(1, 50.0f);
             t.rules.onGetState(3);
             t.seconds(5);
         }},
        {"a limit of 125 mbar or more starts no episode",
         [](AlarmRulesTest& t) {
             t.change(ConfDb::LowPressureLimitSP, 125);
             t.sensingAt(1);
             t.pressure(1, 20.0f);
             t.seconds(5);
         }},
        {"a limit of -25 degrees or less starts no episode",
         [](AlarmRulesTest& t) {
             t.change(ConfDb::HightTemperatureLimitSP, -25);
             t.sensingAt(1);
             t.temperature(1, 20.0f);
             t.seconds(5);
         }},
        {"other kinds are ignored",
         [](AlarmRulesTest& t) {
             t.sensingAt(1);
             t.rules.onPressure(0x10002, 9999.0f);
             t.rules.onTemperature(Signal::MeasuredType::TEMPERATURE_BOARD, 9999.0f);
             t.rules.onTemperature(Signal::MeasuredType::TEMPERATURE_HVR, 99.0f);
             t.seconds(5);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run(*this);
        EXPECT_EQ(recorder.take(), Lines{});
        rules.onGetState(0);
        change(ConfDb::LowPressureLimitSP, 30);
        change(ConfDb::HightTemperatureLimitSP, 40);
        pressure(1, 50.0f);
        temperature(1, 20.0f);
    }
}

// Written for two real faults: low pressure was supervised on every point from the moment the
// mode said measuring, so a start that was slow to run the pumps, a disabled point, and a point
// whose alarm had stopped its pump all raised latched "Low pressure" alarms, which took every
// point out and ended the measuring. Then it was supervised only from the point's own first
// announcement, while the signal processor runs every active pump from the start: with four
// points, point 4 pumped unsupervised for three periods. It is supervised where the pump
// runs: on every enabled point in service once the first point is announced, on a point
// cleared while measuring at once, until an alarm stops it.
TEST_F(AlarmRulesTest, LowPressureOnlyWhereThePumpRuns) {
    struct Case {
        const char* name;
        std::function<void(AlarmRulesTest&)> before; // then point 3 reads 0 mbar for 5 s
        bool raised;
        // Runs 1 s into the 3 s delay, when set.
        std::function<void(AlarmRulesTest&)> during = nullptr;
    };
    const Case cases[] = {
        {"starting, no point announced yet (sensor checks)",
         [](AlarmRulesTest& t) { t.rules.onGetState(1); }, false},
        {"sensing at another point", [](AlarmRulesTest& t) { t.sensingAt(1); }, true},
        {"announced", [](AlarmRulesTest& t) { t.sensingAt(3); }, true},
        {"disabled, then enabled before the next announcement",
         [](AlarmRulesTest& t) {
             t.change(ConfDb::InfoTPA3Enable, false);
             t.sensingAt(1);
             t.change(ConfDb::InfoTPA3Enable, true);
         },
         false},
        {"enabled, then announced",
         [](AlarmRulesTest& t) {
             t.change(ConfDb::InfoTPA3Enable, false);
             t.sensingAt(1);
             t.change(ConfDb::InfoTPA3Enable, true);
             t.rules.onCurrentTPA(2);
         },
         true},
        {"out of service before the start, announced at another point",
         [](AlarmRulesTest& t) {
             t.rules.onThermalRelay(3, true);
             t.sensingAt(1);
             t.recorder.take();
         },
         false},
        {"cleared by the reset while measuring, not announced since",
         [](AlarmRulesTest& t) {
             t.sensingAt(1);
             t.rules.onThermalRelay(3, true);
             t.rules.onThermalRelay(3, false);
             t.rules.resetActiveAlarms();
             t.recorder.take();
         },
         true},
        {"announced and then disabled",
         [](AlarmRulesTest& t) {
             t.sensingAt(3);
             t.change(ConfDb::InfoTPA3Enable, false);
         },
         false},
        {"announced, then out of service by its thermal trip",
         [](AlarmRulesTest& t) {
             t.sensingAt(3);
             t.rules.onThermalRelay(3, true);
             t.rules.onThermalRelay(3, false);
             t.recorder.take();
         },
         false},
        {"announced before a stop, not since the new start",
         [](AlarmRulesTest& t) {
             t.sensingAt(3);
             t.rules.onGetState(3);
             t.rules.onGetState(0);
             t.rules.onGetState(1);
         },
         false},
        {"out of service, cleared by the reset, announced again",
         [](AlarmRulesTest& t) {
             t.sensingAt(3);
             t.rules.onThermalRelay(3, true);
             t.rules.onThermalRelay(3, false);
             t.rules.resetActiveAlarms();
             t.rules.onCurrentTPA(3);
             t.recorder.take();
         },
         true},
        // The pump stops before the delay has passed: the episode raises nothing.
        {"announced, then out of service by its thermal trip during the episode",
         [](AlarmRulesTest& t) { t.sensingAt(3); }, false,
         [](AlarmRulesTest& t) {
             t.rules.onThermalRelay(3, true);
             t.rules.onThermalRelay(3, false);
             t.recorder.take();
         }},
        {"announced, then disabled during the episode", [](AlarmRulesTest& t) { t.sensingAt(3); },
         false, [](AlarmRulesTest& t) { t.change(ConfDb::InfoTPA3Enable, false); }},
        {"announced, then stopped during the episode", [](AlarmRulesTest& t) { t.sensingAt(3); },
         false, [](AlarmRulesTest& t) { t.rules.onGetState(3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before(*this);
        pressure(3, 0.0f);
        if (c.during) {
            seconds(1);
            c.during(*this);
        }
        seconds(5);
        const Lines raised{"event: Low pressure in sample point 3, 0 mbarg", "alarms: 2048",
                           "TPA alarm: 3"};
        EXPECT_EQ(recorder.take(), c.raised ? raised : Lines{});
        rules.onGetState(0);
        change(ConfDb::InfoTPA3Enable, true);
        rules.onThermalRelay(3, false);
        rules.resetActiveAlarms();
        pressure(3, 1000.0f);
        recorder.take();
    }
}

TEST_F(AlarmRulesTest, DisconnectedSensorsRaiseOnlyForPointsThatHaveThem) {
    struct Case {
        bool enabled;
        int type;
        bool pressureAlarm;
        bool temperatureAlarm;
    };
    const Case cases[] = {
        {true, AlarmRules::PointTpa, true, true},
        {true, AlarmRules::PointTpb, false, true},
        {true, AlarmRules::PointDummy, false, false},
        {false, AlarmRules::PointTpa, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("enabled " + std::to_string(c.enabled) + " type " + std::to_string(c.type));
        change(ConfDb::InfoTPA3Enable, c.enabled);
        active->setValue(ConfDb::InfoSamplePoint3Type, c.type);
        rules.parameterChanged(*active, ConfDb::InfoSamplePoint3Type);
        pressure(3, 9999.0f);
        temperature(3, 9999.0f);
        EXPECT_EQ(alarm(23), c.pressureAlarm);
        EXPECT_EQ(alarm(27), c.temperatureAlarm);
        rules.resetActiveAlarms();
    }
}

TEST_F(AlarmRulesTest, FlowSwitchMonitorFollowsMeasuringAndThePoint) {
    // No flow while not measuring starts nothing.
    rules.onFlowSwitch(true);
    rules.onCurrentTPA(1);
    rules.onFlowSwitch(false);
    seconds(5);
    EXPECT_EQ(recorder.take(), Lines{});

    // Measuring without flow: switching to another point restarts the full delay.
    rules.onGetState(2);
    rules.onFlowSwitch(true);
    rules.onFlowSwitch(false);
    tick(2 * TicksPerSecond - 1);
    rules.onCurrentTPA(3);
    tick(2 * TicksPerSecond - 1);
    EXPECT_EQ(recorder.take(), Lines{});
    tick(1);
    EXPECT_EQ(recorder.take(),
              (Lines{"event: Low flow from sample point 3", "alarms: 128", "TPA alarm: 3"}));

    // A dummy unit gets no alarm, but the signal processor still hears of it.
    change(ConfDb::InfoSamplePoint4Type, AlarmRules::PointDummy);
    rules.onCurrentTPA(4);
    seconds(2);
    EXPECT_EQ(recorder.take(), Lines{"TPA alarm: 4"});

    // The flow returning stops the monitor; the standby mode clears the point.
    rules.onCurrentTPA(2);
    rules.onFlowSwitch(true);
    seconds(5);
    EXPECT_EQ(recorder.take(), Lines{});
    rules.onFlowSwitch(false);
    rules.onGetState(0);
    seconds(5);
    EXPECT_EQ(recorder.take(), Lines{});
    EXPECT_EQ(rules.samplingPoint(), 0);
    EXPECT_FALSE(rules.isMeasuring());
}

// Written for a real fault: a controller started while the signal processor measured took the
// flow switch it had not heard yet as open, and raised low flow when its delay ended at the
// same moment as the refresh that would have reported the flow.
TEST_F(AlarmRulesTest, NoFlowIsTimedBeforeTheFlowSwitchIsHeard) {
    rules.onGetState(2);
    rules.onCurrentTPA(1);
    seconds(5);
    EXPECT_EQ(recorder.take(), Lines{});
    // The first report counts, whichever level it gives: no flow starts the full delay.
    rules.onFlowSwitch(false);
    tick(2 * TicksPerSecond - 1);
    EXPECT_EQ(recorder.take(), Lines{});
    tick(1);
    EXPECT_EQ(recorder.take(),
              (Lines{"event: Low flow from sample point 1", "alarms: 32", "TPA alarm: 1"}));
}

TEST_F(AlarmRulesTest, PeakEliminationWithoutFlowArmsAndClearsTheLeakage) {
    rules.onPressurePeakElimination(true);
    rules.onFlowSwitch(true);
    rules.onPressurePeakElimination(false);
    rules.onPressurePeakElimination(false); // raised again, also while active
    EXPECT_EQ(recorder.take(),
              (Lines{"event: Leakage flow when switching sample point", "alarms: 65536",
                     "standby request", "event: Leakage flow when switching sample point",
                     "alarms: 65536", "standby request"}));
    EXPECT_FALSE(rules.isMeasuring());

    rules.onPressurePeakElimination(true);
    rules.onFlowSwitch(false);
    rules.onCurrentTPA(1);
    rules.onPressurePeakElimination(false);
    EXPECT_TRUE(rules.isMeasuring());
    EXPECT_EQ(recorder.take(), (Lines{"alarms: 0", "event: Leakage flow stopped"}));
    seconds(2); // the monitor was started at the end of the elimination
    EXPECT_EQ(recorder.take(),
              (Lines{"event: Low flow from sample point 1", "alarms: 32", "TPA alarm: 1"}));
}

// Written for a real fault: Reset Alarms cleared the draining alarm of a point whose flow
// switch still reported draining, and the signal processor pumped and sampled it again.
TEST_F(AlarmRulesTest, TrippedRelayAndDrainingFlowSwitchSurviveTheReset) {
    rules.onThermalRelay(2, true);
    rules.onThermalRelay(2, true); // no change, nothing
    rules.onFlowSwitchTPB(1, true);
    pressure(3, 9999.0f);
    recorder.take();

    rules.resetActiveAlarms();
    EXPECT_EQ(recorder.take(),
              (Lines{"alarms: 1074003968", "event: Sample Point 3 pressure sensor reconnected",
                     "TPA cleared: 3", "TPA cleared: 4"}));
    EXPECT_TRUE(alarm(18));
    EXPECT_TRUE(alarm(30));

    // The inputs turning false clear nothing by themselves; the next reset does.
    rules.onThermalRelay(2, false);
    rules.onFlowSwitchTPB(1, false);
    EXPECT_EQ(recorder.take(), Lines{});
    rules.resetActiveAlarms();
    EXPECT_EQ(recorder.take(),
              (Lines{"alarms: 262144", "event: TPB1 no longer draining", "TPA cleared: 1",
                     "alarms: 0", "event: Thermal trip deactivated on Sample Point 2",
                     "TPA cleared: 2", "TPA cleared: 3", "TPA cleared: 4", "alarms cleared"}));
}

// Written for a real fault: after a restart of controld a draining point once had no alarm at
// all, the relay's every report afterwards being "no change". The relay inputs are levels: a
// tripping report raises the alarm whenever it is not active.
TEST_F(AlarmRulesTest, ATrippingRelayReportRaisesItsAlarmWheneverItIsNotActive) {
    for (const bool tpb : {true, false}) {
        SCOPED_TRACE(tpb ? "draining" : "thermal trip");
        const unsigned long index = tpb ? 31 : 18;
        auto report = [&](bool on) {
            if (tpb)
                rules.onFlowSwitchTPB(2, on);
            else
                rules.onThermalRelay(2, on);
        };
        report(true);
        ASSERT_TRUE(alarm(index));
        recorder.take();
        report(true); // active: nothing
        EXPECT_EQ(recorder.take(), Lines{});
        db->resetAlarm(index); // gone without the rules knowing
        report(true);
        EXPECT_TRUE(alarm(index));
        EXPECT_EQ(recorder.take().back(), "TPA alarm: 2");
        report(false);
        rules.resetActiveAlarms();
        EXPECT_FALSE(alarm(index));
        recorder.take();
    }
}

// Written for a real fault: a relay trip on the point being sampled took it out, the signal
// processor closed its valve, and 5 s later "Low flow from sample point P" came as a second
// alarm without a cause of its own.
TEST_F(AlarmRulesTest, NoLowFlowAlarmForAPointAnAlarmTookOut) {
    struct Case {
        const char* name;
        std::function<void(AlarmRulesTest&)> takeOut; // of point 2, being sampled
    };
    const Case cases[] = {
        {"draining", [](AlarmRulesTest& t) { t.rules.onFlowSwitchTPB(2, true); }},
        {"thermal trip", [](AlarmRulesTest& t) { t.rules.onThermalRelay(2, true); }},
        {"pressure sensor lost", [](AlarmRulesTest& t) { t.pressure(2, 9999.0f); }},
        {"low pressure",
         [](AlarmRulesTest& t) {
             t.pressure(2, 10.0f);
             t.seconds(3);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sensingAt(2);
        c.takeOut(*this);
        recorder.take();
        rules.onFlowSwitch(false); // the valve closed
        seconds(5);
        EXPECT_EQ(recorder.take(), Lines{});
        EXPECT_FALSE(alarm(6));

        // The next point without flow is a real low flow.
        rules.onCurrentTPA(3);
        seconds(2);
        Lines raised = recorder.take();
        std::erase_if(raised, [](const std::string& line) { return line.starts_with("alarms:"); });
        EXPECT_EQ(raised, (Lines{"event: Low flow from sample point 3", "TPA alarm: 3"}));

        rules.onGetState(0);
        rules.onFlowSwitchTPB(2, false);
        rules.onThermalRelay(2, false);
        pressure(2, 1000.0f);
        rules.resetActiveAlarms();
        recorder.take();
    }

    // Back in service after the reset, the point is supervised again.
    sensingAt(2);
    rules.onFlowSwitch(false);
    seconds(2);
    EXPECT_EQ(recorder.take(),
              (Lines{"event: Low flow from sample point 2", "alarms: 64", "TPA alarm: 2"}));
}

TEST_F(AlarmRulesTest, ResetLeavesWaterSensorsAndDatabaseAlarmsAlone) {
    rules.onTpHStatus(false);
    db->setAlarm(1, db->sendEvent(0x7030006d));
    recorder.take();
    rules.resetActiveAlarms();
    EXPECT_TRUE(alarm(13));
    EXPECT_TRUE(alarm(1));
    EXPECT_EQ(recorder.take(), (Lines{"TPA cleared: 1", "TPA cleared: 2", "TPA cleared: 3",
                                      "TPA cleared: 4", "alarms cleared"}));
}

TEST_F(AlarmRulesTest, DisablingASensorClearsItsAlarmAndReenablingWaitsForTheNextStatus) {
    rules.onTTurbStatus(false);
    recorder.take();
    change(ConfDb::InfoTTurbEnable, false);
    EXPECT_EQ(recorder.take(), (Lines{"alarms: 0", "event: Turbidity sensor reconnected"}));
    rules.onTTurbStatus(false); // disabled: an unusable sensor raises nothing
    change(ConfDb::InfoTTurbEnable, true);
    EXPECT_EQ(recorder.take(), Lines{});
    rules.onTTurbStatus(false);
    rules.onTTurbStatus(false); // every status is evaluated; an active alarm stays as it is
    EXPECT_EQ(recorder.take(), (Lines{"event: Turbidity sensor disconnected", "alarms: 16384"}));
}

TEST_F(AlarmRulesTest, NewDelaysTakeEffectAtTheNextStart) {
    sensingAt(1);
    temperature(1, 50.0f); // started with 1 s
    change(ConfDb::HightTemperatureLimitDelaySP, 4);
    seconds(1);
    EXPECT_EQ(recorder.take(),
              (Lines{"event: High temperature in sample point 1, 50 C", "warnings: 2"}));
    rules.resetActiveAlarms();
    recorder.take();
    temperature(1, 60.0f); // started with 4 s
    seconds(3);
    EXPECT_EQ(recorder.take(), Lines{});
    seconds(1);
    EXPECT_EQ(recorder.take(),
              (Lines{"event: High temperature in sample point 1, 60 C", "warnings: 2"}));

    // A running timer keeps the time-out it was started with.
    rules.resetActiveAlarms();
    recorder.take();
    temperature(1, 20.0f);
    temperature(1, 55.0f);
    change(ConfDb::HightTemperatureLimitDelaySP, 2);
    seconds(2);
    EXPECT_EQ(recorder.take(), Lines{});
    seconds(2);
    EXPECT_EQ(recorder.take(),
              (Lines{"event: High temperature in sample point 1, 55 C", "warnings: 2"}));
    EXPECT_EQ(rules.temperatureTimerOf(1).timeoutMs(), 2000);
    change(ConfDb::FlowSwitchSignalTime, 7);
    EXPECT_EQ(rules.monitorTimer().timeoutMs(), 7000);
    change(ConfDb::LowPressureLimitDelaySP, 9);
    EXPECT_EQ(rules.pressureTimerOf(4).timeoutMs(), 9000);
}

TEST_F(AlarmRulesTest, TimersCarryTheirNames) {
    EXPECT_STREQ(rules.monitorTimer().timer().name(), "FlowsSwitchMonitor");
    for (int p = 1; p <= 4; ++p) {
        EXPECT_EQ(rules.temperatureTimerOf(p).timer().name(),
                  "TemperatureTimer" + std::to_string(p));
        EXPECT_EQ(rules.pressureTimerOf(p).timer().name(), "PressureTimer" + std::to_string(p));
    }
}

} // namespace

} // namespace alarm_rules_test
