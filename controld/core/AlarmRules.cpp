#include "AlarmRules.h"

#include "basis/Signal.h"
#include "basis/Signaller.h"
#include "basis/Var.h"
#include "records/MeasuredKinds.h"
#include "setstore/AWSZez.h"
#include "setstore/ConfDb.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace ZEZ_KAR2204 {

// Every alarm and warning index with its set and clear event (0: the rules raise nothing
// there; the database raises 0, 1 and 29 and warning 0 with its own codes).
const std::array<AlarmEventCodes, AlarmIndex::Count> AlarmEvents = {{
    {0, 0},                   // 0 time and date setup required (database)
    {0, 0},                   // 1 panel link lost (database)
    {0, 0},                   // 2 not used
    {0, 0},                   // 3 not used
    {0, 0},                   // 4 memory fragmentation (nothing raises it)
    {0x4030007e, 0x4040007f}, // 5-8 low flow at sample point 1-4
    {0x40300086, 0x40400087},
    {0x4030008e, 0x4040008f},
    {0x40300096, 0x40400097},
    {0x40303080, 0x40400081}, // 9-12 low pressure at sample point 1-4 (carries the pressure)
    {0x40303088, 0x40400089},
    {0x40303090, 0x40400091},
    {0x40303098, 0x40400099},
    {0x4030009e, 0x4040009f}, // 13 pH sensor unusable
    {0x403000a0, 0x404000a1}, // 14 turbidity sensor unusable
    {0x403000a2, 0x404000a3}, // 15 PAH sensor unusable
    {0x403000b4, 0x404000b5}, // 16 leakage flow when switching sample point
    {0x40300084, 0x40400085}, // 17-20 thermal trip at sample point 1-4
    {0x4030008c, 0x4040008d},
    {0x40300094, 0x40400095},
    {0x4030009c, 0x4040009d},
    {0x403000a4, 0x404000a5}, // 21-24 pressure sensor of sample point 1-4 disconnected
    {0x403000a6, 0x404000a7},
    {0x403000a8, 0x404000a9},
    {0x403000aa, 0x404000ab},
    {0x403000ac, 0x404000ad}, // 25-28 temperature sensor of sample point 1-4 disconnected
    {0x403000ae, 0x404000af},
    {0x403000b0, 0x404000b1},
    {0x403000b2, 0x404000b3},
    {0, 0},                   // 29 test alarm (database)
    {0x403000ba, 0x404000bb}, // 30-33 TPB sample point 1-4 draining to bilge
    {0x403000bc, 0x404000bd},
    {0x403000be, 0x404000bf},
    {0x403000c0, 0x404000c1},
}};

const std::array<AlarmEventCodes, WarningIndex::Count> WarningEvents = {{
    {0, 0},                   // 0 test warning (database)
    {0x40103082, 0x40200083}, // 1-4 high temperature at sample point 1-4 (carries it)
    {0x4010308a, 0x4020008b},
    {0x40103092, 0x40200093},
    {0x4010309a, 0x4020009b},
}};

namespace {

// Seconds to a timer's milliseconds, kept inside an int (a delay parameter has no range).
int delayMs(int seconds) {
    const long long ms = static_cast<long long>(seconds) * 1000;
    return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

constexpr short TpaEnableIds[] = {ConfDb::InfoTPA1Enable, ConfDb::InfoTPA2Enable,
                                  ConfDb::InfoTPA3Enable, ConfDb::InfoTPA4Enable};
constexpr short PointTypeIds[] = {ConfDb::InfoSamplePoint1Type, ConfDb::InfoSamplePoint2Type,
                                  ConfDb::InfoSamplePoint3Type, ConfDb::InfoSamplePoint4Type};

// The sample point (1-4) of a list entry's id, or 0.
int pointOfId(const short (&ids)[4], short id) {
    for (int i = 0; i < 4; ++i)
        if (ids[i] == id)
            return i + 1;
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// AlarmTimer

AlarmTimer::AlarmTimer(std::string name, TimerPool* pool)
    : mName(std::move(name)), mPool(pool), mTimer(mName.c_str(), pool) {
    mTimer.setRepeat(false);
}

void AlarmTimer::setTimeoutMs(int ms) {
    mTimeoutMs = ms;
    mTimer.setTimeout(ms);
}

void AlarmTimer::start() {
    // Read before the timer reads it, so that the due tick is never later than the timer's.
    const std::uint32_t now = mPool->ticks();
    const std::uint32_t ticks =
        mTimeoutMs > 0
            ? static_cast<std::uint32_t>(
                  (static_cast<long long>(mTimeoutMs) + TimerPool::TickMs / 2) / TimerPool::TickMs)
            : 0;
    mDueTick = now + ticks;
    mRunning = true;
    mTimer.start();
}

void AlarmTimer::stop() {
    mRunning = false;
    mTimer.stop();
}

bool AlarmTimer::takeExpiry() {
    // An expiry of a run that was stopped finds the timer not running; one of a run that was
    // restarted since finds the new run not yet due.
    if (!mRunning || static_cast<std::int32_t>(mPool->ticks() - mDueTick) < 0)
        return false;
    mRunning = false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Construction and configuration

AlarmRules::AlarmRules(AWSZez& db, Signaller& out, TimerPool* pool)
    : db(db), out(out), flowSwitchMonitor("FlowsSwitchMonitor", pool),
      temperatureTimer{
          {AlarmTimer("TemperatureTimer1", pool), AlarmTimer("TemperatureTimer2", pool),
           AlarmTimer("TemperatureTimer3", pool), AlarmTimer("TemperatureTimer4", pool)}},
      pressureTimer{{AlarmTimer("PressureTimer1", pool), AlarmTimer("PressureTimer2", pool),
                     AlarmTimer("PressureTimer3", pool), AlarmTimer("PressureTimer4", pool)}} {
    lastTemperature.fill(NoTemperatureEpisode);
    lastPressure.fill(NoPressureEpisode);
}

void AlarmRules::armTimers() {
    flowSwitchMonitor.setTimeoutMs(delayMs(flowSwitchDelay));
    for (int p = 1; p <= Points; ++p) {
        temperatureTimerOf(p).setTimeoutMs(delayMs(highTemperatureDelay));
        pressureTimerOf(p).setTimeoutMs(delayMs(lowPressureDelay));
    }
}

void AlarmRules::readConfig(const ConfDb& active) {
    // Everything is read first, so that a value that does not convert changes nothing.
    const int flowDelay = active.getValue(ConfDb::FlowSwitchSignalTime).toInt32Type();
    const int pressureLimit = active.getValue(ConfDb::LowPressureLimitSP).toInt32Type();
    const int pressureDelay = active.getValue(ConfDb::LowPressureLimitDelaySP).toInt32Type();
    const int temperatureLimit = active.getValue(ConfDb::HightTemperatureLimitSP).toInt32Type();
    const int temperatureDelay =
        active.getValue(ConfDb::HightTemperatureLimitDelaySP).toInt32Type();
    std::uint64_t enabled = 0;
    std::array<int, Points> types{};
    for (int i = 0; i < Points; ++i) {
        if (active.getValue(TpaEnableIds[i]).toBoolType())
            enabled |= std::uint64_t{1} << i;
        types[i] = active.getValue(PointTypeIds[i]).toInt32Type();
    }
    const bool pah = active.getValue(ConfDb::InfoZuzuvizovEnable).toBoolType();
    const bool turbidity = active.getValue(ConfDb::InfoTTurbEnable).toBoolType();
    const bool ph = active.getValue(ConfDb::InfoTpHEnable).toBoolType();

    flowSwitchDelay = flowDelay;
    lowPressureLimit = pressureLimit;
    lowPressureDelay = pressureDelay;
    highTemperatureLimit = temperatureLimit;
    highTemperatureDelay = temperatureDelay;
    enabledPoints = enabled;
    pointType = types;
    zuzuviZovEnabled = pah;
    tturbEnabled = turbidity;
    tphEnabled = ph;
}

void AlarmRules::parameterChanged(const ConfDb& active, short id) {
    if (const int p = pointOfId(TpaEnableIds, id)) {
        const std::uint64_t bit = std::uint64_t{1} << (p - 1);
        if (active.getValue(id).toBoolType())
            enabledPoints |= bit;
        else
            enabledPoints &= ~bit;
        return;
    }
    if (const int p = pointOfId(PointTypeIds, id)) {
        pointType[p - 1] = active.getValue(id).toInt32Type();
        return;
    }
    switch (id) {
    case ConfDb::FlowSwitchSignalTime:
        flowSwitchDelay = active.getValue(id).toInt32Type();
        flowSwitchMonitor.setTimeoutMs(delayMs(flowSwitchDelay));
        break;
    case ConfDb::LowPressureLimitSP:
        lowPressureLimit = active.getValue(id).toInt32Type();
        break;
    case ConfDb::HightTemperatureLimitSP:
        highTemperatureLimit = active.getValue(id).toInt32Type();
        break;
    case ConfDb::LowPressureLimitDelaySP: {
        const int value = active.getValue(id).toInt32Type();
        if (value != lowPressureDelay) {
            lowPressureDelay = value;
            for (auto& timer : pressureTimer)
                timer.setTimeoutMs(delayMs(value));
        }
        break;
    }
    case ConfDb::HightTemperatureLimitDelaySP: {
        const int value = active.getValue(id).toInt32Type();
        if (value != highTemperatureDelay) {
            highTemperatureDelay = value;
            for (auto& timer : temperatureTimer)
                timer.setTimeoutMs(delayMs(value));
        }
        break;
    }
    case ConfDb::InfoTpHEnable:
        tphEnabled = active.getValue(id).toBoolType();
        if (!tphEnabled)
            onTpHStatus(false);
        break;
    case ConfDb::InfoTTurbEnable:
        tturbEnabled = active.getValue(id).toBoolType();
        if (!tturbEnabled)
            onTTurbStatus(false);
        break;
    case ConfDb::InfoZuzuvizovEnable:
        zuzuviZovEnabled = active.getValue(id).toBoolType();
        if (!zuzuviZovEnabled)
            onZuzuviZovStatus(false);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Raising and clearing

void AlarmRules::raiseAlarm(unsigned long index) {
    const ByteBuf record = db.sendEvent(AlarmEvents[index].set);
    db.setAlarm(index, record);
}

void AlarmRules::raiseAlarmWithValue(unsigned long index, float value) {
    const ByteBuf record = db.sendWithValue(AlarmEvents[index].set, value);
    db.setAlarm(index, record);
}

void AlarmRules::clearAlarm(unsigned long index) {
    db.resetAlarm(index);
    db.sendEvent(AlarmEvents[index].clear);
}

void AlarmRules::clearAlarmIfActive(unsigned long index) {
    if (db.alarmActive(index))
        clearAlarm(index);
}

void AlarmRules::raiseWarningWithValue(unsigned long index, float value) {
    const ByteBuf record = db.sendWithValue(WarningEvents[index].set, value);
    db.setWarning(index, record);
}

void AlarmRules::clearWarningIfActive(unsigned long index) {
    if (!db.warningActive(index))
        return;
    db.resetWarning(index);
    db.sendEvent(WarningEvents[index].clear);
}

void AlarmRules::emitPoint(unsigned short id, int p) {
    if (validPoint(p)) {
        if (id == Signal::ZEZ_SPE_TPA_ALARM && pointType[p - 1] != PointDummy) {
            // A point alarm stops the point's pump and closes its valve (a dummy unit ignores
            // it).
            pumpRuns[p - 1] = false;
            heldOut[p - 1] = true;
        } else if (id == Signal::ZEZ_SPE_TPA_ALARM_CLEARED && heldOut[p - 1]) {
            // A point cleared while measuring gets its pump started at once: supervised from
            // now on, its delay counted from its first low reading.
            heldOut[p - 1] = false;
            pumpRuns[p - 1] = pumpRunsInSequence(p);
        }
    }
    out.__signal(id, Var(p));
}

void AlarmRules::emitPlain(unsigned short id) {
    out.__signal(id, Var(Var::CharType));
}

// ---------------------------------------------------------------------------------------------
// Rules

void AlarmRules::onGetState(int mode) {
    switch (mode) {
    case 1: // starting
    case 2: // sensing
        measuring = true;
        break;
    case 0: // standby
    case 3: // stopping
    case 4: // no signal processor
    case 5: // calibration
        currentPoint = 0;
        measuring = false;
        flowSwitchMonitor.stop();
        // The signal processor stops every pump.
        pumpsStarted = false;
        pumpRuns.fill(false);
        break;
    default:
        break;
    }
}

void AlarmRules::onFlowSwitch(bool flow) {
    if (flowSwitchHeard && flow == flowSwitch)
        return;
    flowSwitchHeard = true;
    flowSwitch = flow;
    if (flow || !measuring)
        flowSwitchMonitor.stop();
    else
        flowSwitchMonitor.start();
}

void AlarmRules::onCurrentTPA(int p) {
    // Before its first announcement the signal processor starts the pump of every enabled
    // point in service, and at each period end it applies a changed set of enabled points
    // before it announces the next: every announcement tells which pumps run.
    if (validPoint(p)) {
        pumpsStarted = true;
        for (int q = 1; q <= Points; ++q)
            pumpRuns[q - 1] = pumpRunsInSequence(q);
    }
    if (p == currentPoint)
        return;
    currentPoint = p;
    if (flowSwitchHeard && !flowSwitch) {
        // The full delay counts for the new point.
        flowSwitchMonitor.stop();
        flowSwitchMonitor.start();
    }
}

void AlarmRules::onFlowSwitchAlarm() {
    if (!flowSwitchMonitor.takeExpiry())
        return;
    const int p = currentPoint;
    // A point that an alarm has taken out has its valve closed and its pump stopped by the
    // signal processor: no flow is what it should give.
    if (validPoint(p) && heldOut[p - 1])
        return;
    if (validPoint(p)) {
        const unsigned long index = AlarmIndex::LowFlow1 + (p - 1);
        if (!db.alarmActive(index) && pointType[p - 1] != PointDummy)
            raiseAlarm(index);
    }
    emitPoint(Signal::ZEZ_SPE_TPA_ALARM, p);
}

void AlarmRules::onPressurePeakElimination(bool started) {
    if (started) {
        measuring = false;
        flowSwitchMonitor.stop();
        return;
    }
    if (!flowSwitch) {
        measuring = true;
        clearAlarmIfActive(AlarmIndex::Leakage);
        if (flowSwitchHeard)
            flowSwitchMonitor.start();
    } else {
        // Flow while the sample points were switching: a valve leaks.
        raiseAlarm(AlarmIndex::Leakage);
        emitPlain(Signal::ZEZ_SPE_STANDBY_REQ);
    }
}

// The relay inputs are levels, reported on each edge and every second: a level that trips
// raises its alarm whenever the alarm is not active, so that an alarm lost to a restart of
// either program, or never raised, is active again at the next report.
void AlarmRules::onThermalRelay(int p, bool tripped) {
    if (!validPoint(p))
        return;
    thermalRelay[p - 1] = tripped;
    const unsigned long index = AlarmIndex::ThermalTrip1 + (p - 1);
    if (tripped && !db.alarmActive(index)) {
        raiseAlarm(index);
        emitPoint(Signal::ZEZ_SPE_TPA_ALARM, p);
    }
}

void AlarmRules::onFlowSwitchTPB(int p, bool draining) {
    if (!validPoint(p))
        return;
    tpbFlowSwitch[p - 1] = draining;
    const unsigned long index = AlarmIndex::TpbDraining1 + (p - 1);
    if (draining && !db.alarmActive(index)) {
        raiseAlarm(index);
        emitPoint(Signal::ZEZ_SPE_TPA_ALARM, p);
    }
}

void AlarmRules::sensorStatus(unsigned long index, bool enabled, bool usable) {
    if (!usable && enabled) {
        if (!db.alarmActive(index))
            raiseAlarm(index);
    } else {
        clearAlarmIfActive(index);
    }
}

void AlarmRules::onTpHStatus(bool usable) {
    sensorStatus(AlarmIndex::PhSensor, tphEnabled, usable);
}

void AlarmRules::onTTurbStatus(bool usable) {
    sensorStatus(AlarmIndex::TurbiditySensor, tturbEnabled, usable);
}

void AlarmRules::onZuzuviZovStatus(bool usable) {
    sensorStatus(AlarmIndex::PahSensor, zuzuviZovEnabled, usable);
}

void AlarmRules::onPressure(unsigned kind, float v) {
    if (kind < Signal::MeasuredType::PRESSURE_SP1 || kind > Signal::MeasuredType::PRESSURE_SP4)
        return;
    const int p = static_cast<int>(kind - Signal::MeasuredType::PRESSURE_SP1) + 1;
    const float limit = static_cast<float>(lowPressureLimit);
    float& last = lastPressure[p - 1];
    if (limit > v && v != Disconnected && v != NoValue) {
        if (!pressureSupervised(p)) {
            // No pump runs there: a low pressure is what it should read.
            pressureTimerOf(p).stop();
            last = NoPressureEpisode;
            return;
        }
        if (last > limit && measuring) {
            last = v;
            if (!db.alarmActive(AlarmIndex::LowPressure1 + (p - 1)))
                pressureTimerOf(p).start();
        }
        return;
    }
    if (v == Disconnected && pointEnabled(p) && pointType[p - 1] == PointTpa) {
        const unsigned long index = AlarmIndex::PressureSensorLost1 + (p - 1);
        if (!db.alarmActive(index)) {
            raiseAlarm(index);
            emitPoint(Signal::ZEZ_SPE_TPA_ALARM, p);
        }
    }
    pressureTimerOf(p).stop();
    last = NoPressureEpisode;
}

void AlarmRules::onPressureAlarm(int p) {
    if (!validPoint(p) || !pressureTimerOf(p).takeExpiry() || !measuring || !pressureSupervised(p))
        return;
    raiseAlarmWithValue(AlarmIndex::LowPressure1 + (p - 1), lastPressure[p - 1]);
    emitPoint(Signal::ZEZ_SPE_TPA_ALARM, p);
}

void AlarmRules::onTemperature(unsigned kind, float t) {
    if (kind < Signal::MeasuredType::TEMPERATURE_SP1 ||
        kind > Signal::MeasuredType::TEMPERATURE_SP4)
        return;
    const int p = static_cast<int>(kind - Signal::MeasuredType::TEMPERATURE_SP1) + 1;
    const float limit = static_cast<float>(highTemperatureLimit);
    float& last = lastTemperature[p - 1];
    if (limit < t && t != Disconnected && t != NoValue) {
        if (last < limit && measuring) {
            last = t;
            if (!db.warningActive(WarningIndex::HighTemperature1 + (p - 1)))
                temperatureTimerOf(p).start();
        }
        return;
    }
    if (t == Disconnected && pointEnabled(p) && pointType[p - 1] != PointDummy) {
        const unsigned long index = AlarmIndex::TemperatureSensorLost1 + (p - 1);
        if (!db.alarmActive(index)) {
            raiseAlarm(index);
            emitPoint(Signal::ZEZ_SPE_TPA_ALARM, p);
        }
    }
    temperatureTimerOf(p).stop();
    last = NoTemperatureEpisode;
}

void AlarmRules::onTemperatureAlarm(int p) {
    if (!validPoint(p) || !temperatureTimerOf(p).takeExpiry() || !measuring)
        return;
    raiseWarningWithValue(WarningIndex::HighTemperature1 + (p - 1), lastTemperature[p - 1]);
}

bool AlarmRules::pointAlarmActive(const AWSZez& db, int p) {
    if (!validPoint(p))
        return false;
    const unsigned long i = static_cast<unsigned long>(p - 1);
    for (unsigned long first : {AlarmIndex::LowFlow1, AlarmIndex::LowPressure1,
                                AlarmIndex::ThermalTrip1, AlarmIndex::PressureSensorLost1,
                                AlarmIndex::TemperatureSensorLost1, AlarmIndex::TpbDraining1})
        if (db.alarmActive(first + i))
            return true;
    return false;
}

void AlarmRules::resetActiveAlarms() {
    // A flow switch that still reports draining keeps its alarm, like a tripped relay, and
    // the point stays out.
    for (int p = 1; p <= Points; ++p)
        if (!tpbFlowSwitch[p - 1])
            clearAlarmIfActive(AlarmIndex::TpbDraining1 + (p - 1));

    auto relayOn = [this](int p) { return thermalRelay[p - 1] || tpbFlowSwitch[p - 1]; };
    for (int p = 1; p <= Points; ++p) {
        const bool relayOff = !relayOn(p);
        clearAlarmIfActive(AlarmIndex::LowFlow1 + (p - 1));
        if (!thermalRelay[p - 1])
            clearAlarmIfActive(AlarmIndex::ThermalTrip1 + (p - 1));
        clearAlarmIfActive(AlarmIndex::LowPressure1 + (p - 1));
        clearWarningIfActive(WarningIndex::HighTemperature1 + (p - 1));
        if (p == Points)
            clearAlarmIfActive(AlarmIndex::Leakage);
        clearAlarmIfActive(AlarmIndex::PressureSensorLost1 + (p - 1));
        clearAlarmIfActive(AlarmIndex::TemperatureSensorLost1 + (p - 1));
        if (relayOff) {
            emitPoint(Signal::ZEZ_SPE_TPA_ALARM_CLEARED, p);
            if (p == Points && !relayOn(1) && !relayOn(2) && !relayOn(3))
                emitPlain(Signal::ZEZ_USER_ALARMS_CLEARED);
        }
    }

    lastTemperature.fill(NoTemperatureEpisode);
    lastPressure.fill(NoPressureEpisode);
}

} // namespace ZEZ_KAR2204
