/*
 * Connects the alarm database and the alarm rules to the signals, timers and configuration that
 * drive them. A peer's signal arrives in its emitter's thread, is converted there if its value
 * matters, and goes through postRule as a closure to the database's task, which owns the rule
 * state. The hooks for pressures, temperatures and parameters and the queued operating-mode
 * connection are already on that task and call the rules directly. init makes the bindings and
 * arms the timers; the destructor quits the task before undoing those bindings. A value that
 * cannot be read ends in logDropped, not in an exception in the emitter.
 */
#include "AlarmWarningServer.h"

#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/Connection.h"
#include "basis/Event.h"
#include "basis/Log.h"
#include "basis/Signal.h"
#include "records/MeasuredValue.h"
#include "setstore/ConfDb.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace ZEZ_KAR2204 {

namespace {

constexpr const char* LogPrefix = "Alarms and Warnings";

// A pressure that cannot be read gives "Alarms and Warnings: dropped SPE_ZEZ_PRESSURE: " followed
// by the text of the exception.
void logDropped(const char* what, const char* error) {
    ZELLogMsg(LogToStderr, "%s: dropped %s: %s", LogPrefix, what, error);
}

// A measured value of a peer: a byte buffer holding the class header and the body.
template <class Value> void readMeasured(const Var& value, Value& measured) {
    // The stream works on the address of this buffer, so it must be a named object that lives
    // until the extraction is done. Nothing is caught here: the calling hooks turn an exception
    // into a dropped value.
    ByteBuf buffer = value.toByteBufType();
    ByteStream in(&buffer);
    in >> measured;
}

// Thermal relays 1-4 and TPB flow switches 1-4, in point order.
constexpr unsigned short ThermalRelayIds[] = {
    Signal::SPE_ZEZ_THERMAL_RELAY1, Signal::SPE_ZEZ_THERMAL_RELAY2, Signal::SPE_ZEZ_THERMAL_RELAY3,
    Signal::SPE_ZEZ_THERMAL_RELAY4};
// Both tables are indexed by point minus one, and init binds entry p - 1 to the handler of point
// p. Changing the order would credit a signal to the wrong point.
constexpr unsigned short TpbFlowSwitchIds[] = {
    Signal::SPE_ZEZ_FLOW_SWITCH_TPB1, Signal::SPE_ZEZ_FLOW_SWITCH_TPB2,
    Signal::SPE_ZEZ_FLOW_SWITCH_TPB3, Signal::SPE_ZEZ_FLOW_SWITCH_TPB4};

} // namespace

// Members are initialised in the order of their declaration. alarmDb comes first because the rules
// take a reference to the database, and activeSet comes last, so active is moved from only after
// it was passed to the database.
AlarmWarningServer::AlarmWarningServer(Signaller& controllerIn, std::shared_ptr<ConfDb> active,
                                       TimerPool* pool)
    : alarmDb(std::make_shared<AWSZez>(controllerIn, active)),
      rules(*alarmDb, *this, pool != nullptr ? pool : TimerPool::instance()),
      controller(controllerIn), activeSet(std::move(active)) {
    LogName(LogPrefix);
}

// Also works when init never ran: peerBindings is then empty and both handles are still -1, so
// only the quit and the timer unbinding are carried out.
AlarmWarningServer::~AlarmWarningServer() {
    // Quitting first lets the queued rules finish while the members still exist. A peer that emits
    // between here and its unbinding finds the task ended, so its post is dropped with a log line.
    alarmDb->quit();
    for (auto& [signaller, handle] : peerBindings)
        signaller->unbind(handle);
    if (controllerBinding >= 0)
        controller.unbind(controllerBinding);
    if (databaseBinding >= 0)
        alarmDb->unbind(databaseBinding);
    // The timers may still fire on the pool's thread until the rules destroy them.
    rules.monitorTimer().timer().unbindAll();
    // The timer connections are not recorded in peerBindings, so they are removed wholesale here.
    // Points count from 1, as in init.
    for (int p = 1; p <= 4; ++p) {
        rules.temperatureTimerOf(p).timer().unbindAll();
        rules.pressureTimerOf(p).timer().unbindAll();
    }
}

void AlarmWarningServer::start() {
    alarmDb->start();
}

void AlarmWarningServer::quit() {
    alarmDb->quit();
}

// ---------------------------------------------------------------------------------------------
// Start-up

void AlarmWarningServer::init(std::shared_ptr<Signaller> signalProcessorServer,
                              std::shared_ptr<Signaller> serviceToolServer,
                              std::shared_ptr<Signaller> panelServer,
                              std::shared_ptr<Signaller> concentrationRelay,
                              std::shared_ptr<Signaller> systemRequestServer,
                              std::shared_ptr<Signaller> dateTimeService) {
    // This comes first because it reads the configuration and hands it to the rules through
    // WhenReadConfig; armTimers further down depends on those settings.
    alarmDb->init(signalProcessorServer, serviceToolServer, panelServer, concentrationRelay,
                  systemRequestServer, dateTimeService, this);

    // Every signal of the database, unchanged, in the emitting thread.
    databaseBinding = alarmDb->bind(std::make_shared<DirectConnection>(
        Signal::ANY, [this](Var value, unsigned short id) { forwardSignal(id, value); }));

    // Already on the rules' task.
    controllerBinding = controller.bind(std::make_shared<QueuedConnection>(
        Signal::ZEZ_USER_STATE_CHANGED, alarmDb, [this](Var value, unsigned short id) {
            // Stays unset when the conversion fails, so it may be read only after convert has
            // returned true.
            int mode;
            if (convert(id, value, mode))
                rules.onGetState(mode);
        }));

    // Binds one handler to one peer and records the handle for the destructor. The handler runs in
    // the emitting thread, so it should do no more than convert and post. A null peer is skipped
    // and its inputs stay unbound.
    auto direct = [this](const std::shared_ptr<Signaller>& source, unsigned short id,
                         std::function<void(const Var&)> handler) {
        if (!source)
            return;
        const int handle = source->bind(std::make_shared<DirectConnection>(
            id, [handler = std::move(handler)](Var value, unsigned short) { handler(value); }));
        // The stored pointer keeps the peer alive until its handle has been unbound.
        peerBindings.emplace_back(source, handle);
    };
    // Adapts a handler that takes a bool to the form that direct expects. The id only names the
    // signal in the log line of a failed conversion, so it must be the same id that is bound,
    // which is why the calls below give it twice.
    auto withBool = [this](void (AlarmWarningServer::*handler)(bool), unsigned short id) {
        return [this, handler, id](const Var& value) {
            bool usable;
            if (convert(id, value, usable))
                (this->*handler)(usable);
        };
    };

    const auto& spe = signalProcessorServer;
    direct(spe, Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING,
           [this](const Var& value) { onCurrentTPA(value); });
    direct(spe, Signal::SPE_ZEZ_FLOW_SWITCH, [this](const Var& value) { onFlowSwitch(value); });
    // Start and stop are separate signals whose values are ignored; which of the two arrives
    // decides the flag.
    direct(spe, Signal::SPE_ZEZ_START_PRESSURE_PEAK_ELIMINATION,
           [this](const Var&) { onPressurePeakElimination(true); });
    direct(spe, Signal::SPE_ZEZ_STOP_PRESSURE_PEAK_ELIMINATION,
           [this](const Var&) { onPressurePeakElimination(false); });
    // p is captured by value, so each connection keeps its own point: p = 3 binds
    // ThermalRelayIds[2], relay 3, and passes 3 to the handler.
    for (int p = 1; p <= 4; ++p)
        direct(spe, ThermalRelayIds[p - 1],
               [this, p](const Var& value) { onThermalRelay(p, value); });
    direct(spe, Signal::SPE_ZEZ_TPH_STATUS,
           withBool(&AlarmWarningServer::onTpHStatus, Signal::SPE_ZEZ_TPH_STATUS));
    direct(spe, Signal::SPE_ZEZ_TTURB_STATUS,
           withBool(&AlarmWarningServer::onTTurbStatus, Signal::SPE_ZEZ_TTURB_STATUS));
    direct(spe, Signal::SPE_ZEZ_ZUZUVIZOV_STATUS,
           withBool(&AlarmWarningServer::onZuzuviZovStatus, Signal::SPE_ZEZ_ZUZUVIZOV_STATUS));
    for (int p = 1; p <= 4; ++p)
        direct(spe, TpbFlowSwitchIds[p - 1],
               [this, p](const Var& value) { onFlowSwitchTPB(p, value); });

    direct(panelServer, Signal::USER_ZEZ_RESET_ALARMS, [this](const Var&) { resetActiveAlarms(); });

    // Time-outs from the configuration the database has just read; the expiries go to the
    // rules' task like every other handler.
    rules.armTimers();
    rules.monitorTimer().timer().bind(std::make_shared<DirectConnection>(
        Signal::TIMEOUT, [this](Var, unsigned short) { onFlowSwitchAlarm(); }));
    for (int p = 1; p <= 4; ++p) {
        rules.temperatureTimerOf(p).timer().bind(std::make_shared<DirectConnection>(
            Signal::TIMEOUT, [this, p](Var, unsigned short) { onTemperatureAlarm(p); }));
        rules.pressureTimerOf(p).timer().bind(std::make_shared<DirectConnection>(
            Signal::TIMEOUT, [this, p](Var, unsigned short) { onPressureAlarm(p); }));
    }
}

// ---------------------------------------------------------------------------------------------
// Hooks of the database (its task; WhenReadConfig on the thread of init)

void AlarmWarningServer::WhenReadConfig(std::shared_ptr<ConfDb> db) {
    // A null set leaves the rules with the settings they had.
    if (db)
        rules.readConfig(*db);
}

void AlarmWarningServer::WhenParameterChanged(std::shared_ptr<ConfDb> db, short id) {
    if (!db)
        return;
    // An exception stops here and costs one log line instead of leaving the hook and reaching the
    // database's task.
    try {
        rules.parameterChanged(*db, id);
    } catch (const std::exception& e) {
        logDropped(("parameter " + std::to_string(id)).c_str(), e.what());
    }
}

void AlarmWarningServer::WhenSpePressure(Var value) {
    Pressure pressure;
    try {
        readMeasured(value, pressure);
    } catch (const std::exception& e) {
        logDropped("SPE_ZEZ_PRESSURE", e.what());
        return;
    }
    // Called outside the try block, so an exception from the rule itself is not logged as a
    // dropped value.
    rules.onPressure(pressure.getKind(), pressure.getPressureBar());
}

void AlarmWarningServer::WhenSpeTemperature(Var value) {
    Temperature temperature;
    try {
        readMeasured(value, temperature);
    } catch (const std::exception& e) {
        logDropped("SPE_ZEZ_TEMPERATURE", e.what());
        // Leaving here keeps a default or half-read temperature from reaching the rules, where it
        // would look like a real reading.
        return;
    }
    rules.onTemperature(temperature.getKind(), temperature.getTemperatureC());
}

// No rule uses concentrations, so the value is ignored.
void AlarmWarningServer::WhenNewConcentration(Var) {}

// Returns four entries in point order. If only point 2 is held out by an alarm and is no dummy,
// the list is cleared 1, alarm 2, cleared 3, cleared 4.
std::vector<std::pair<unsigned short, Var>> AlarmWarningServer::pointStatesForLinkUp() const {
    constexpr short PointTypeIds[] = {ConfDb::InfoSamplePoint1Type, ConfDb::InfoSamplePoint2Type,
                                      ConfDb::InfoSamplePoint3Type, ConfDb::InfoSamplePoint4Type};
    std::vector<std::pair<unsigned short, Var>> states;
    for (int p = 1; p <= 4; ++p) {
        // Stays false without an active set or when the type cannot be read, so that an unreadable
        // type does not hide an active alarm.
        bool dummy = false;
        if (activeSet) {
            try {
                dummy = activeSet->getValue(PointTypeIds[p - 1]).toInt32Type() ==
                        AlarmRules::PointDummy;
            } catch (const std::exception& e) {
                logDropped("the point type", e.what());
            }
        }
        const bool out = !dummy && AlarmRules::pointAlarmActive(*alarmDb, p);
        states.emplace_back(out ? Signal::ZEZ_SPE_TPA_ALARM : Signal::ZEZ_SPE_TPA_ALARM_CLEARED,
                            Var(p));
    }
    return states;
}

// ---------------------------------------------------------------------------------------------
// Handlers: converted here, run on the rules' task

void AlarmWarningServer::postRule(const char* what, std::function<void(AlarmRules&)> rule) {
    // The rule runs after the caller has returned, so the closures passed in hold converted values
    // and no references to the caller's locals.
    auto* event =
        new InvokeEvent([this, rule = std::move(rule)](Var, unsigned short) { rule(rules); }, true);
    // A refused auto-delete event is deleted by post.
    if (!alarmDb->post(event, false))
        logDropped(what, "the task refused it");
}

// Writes out only on success; callers pass uninitialised locals and rely on the result to know
// whether they may read them.
bool AlarmWarningServer::convert(unsigned short id, const Var& value, bool& out) {
    try {
        out = value.toBoolType();
        return true;
    } catch (const std::exception& e) {
        logDropped(Signal::getName(id).c_str(), e.what());
        return false;
    }
}

// Checks the type only. The number is passed on as it came, with no range applied.
bool AlarmWarningServer::convert(unsigned short id, const Var& value, int& out) {
    try {
        out = value.toInt32Type();
        return true;
    } catch (const std::exception& e) {
        logDropped(Signal::getName(id).c_str(), e.what());
        return false;
    }
}

// Takes the posted route for a caller that is not on the task; the connection made in init is
// already there and calls the rule directly.
void AlarmWarningServer::onGetState(int mode) {
    postRule("ZEZ_USER_STATE_CHANGED", [mode](AlarmRules& r) { r.onGetState(mode); });
}

void AlarmWarningServer::onCurrentTPA(const Var& value) {
    int point;
    if (convert(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, value, point))
        postRule("SPE_ZEZ_CURRENT_TPA_SAMPLING", [point](AlarmRules& r) { r.onCurrentTPA(point); });
}

void AlarmWarningServer::onFlowSwitch(const Var& value) {
    bool flow;
    if (convert(Signal::SPE_ZEZ_FLOW_SWITCH, value, flow))
        postRule("SPE_ZEZ_FLOW_SWITCH", [flow](AlarmRules& r) { r.onFlowSwitch(flow); });
}

void AlarmWarningServer::onFlowSwitchAlarm() {
    postRule("FlowsSwitchMonitor expiry", [](AlarmRules& r) { r.onFlowSwitchAlarm(); });
}

// The log name follows the flag, so a refused post shows whether a start or a stop was lost.
void AlarmWarningServer::onPressurePeakElimination(bool started) {
    postRule(started ? "SPE_ZEZ_START_PRESSURE_PEAK_ELIMINATION"
                     : "SPE_ZEZ_STOP_PRESSURE_PEAK_ELIMINATION",
             [started](AlarmRules& r) { r.onPressurePeakElimination(started); });
}

void AlarmWarningServer::onThermalRelay(int point, const Var& value) {
    bool tripped;
    // The range test must stay in front, since it guards the table index in the same condition.
    // Point 5 returns without a log line and without touching the table.
    if (point < 1 || point > 4 || !convert(ThermalRelayIds[point - 1], value, tripped))
        return;
    // The four relays share this name in a refused post, whereas a failed conversion is logged
    // under the exact relay's signal.
    postRule("SPE_ZEZ_THERMAL_RELAY",
             [point, tripped](AlarmRules& r) { r.onThermalRelay(point, tripped); });
}

void AlarmWarningServer::onFlowSwitchTPB(int point, const Var& value) {
    bool draining;
    // The same order as for the relays: range first, then the lookup.
    if (point < 1 || point > 4 || !convert(TpbFlowSwitchIds[point - 1], value, draining))
        return;
    postRule("SPE_ZEZ_FLOW_SWITCH_TPB",
             [point, draining](AlarmRules& r) { r.onFlowSwitchTPB(point, draining); });
}

void AlarmWarningServer::onTpHStatus(bool usable) {
    postRule("SPE_ZEZ_TPH_STATUS", [usable](AlarmRules& r) { r.onTpHStatus(usable); });
}

void AlarmWarningServer::onTTurbStatus(bool usable) {
    postRule("SPE_ZEZ_TTURB_STATUS", [usable](AlarmRules& r) { r.onTTurbStatus(usable); });
}

void AlarmWarningServer::onZuzuviZovStatus(bool usable) {
    postRule("SPE_ZEZ_ZUZUVIZOV_STATUS", [usable](AlarmRules& r) { r.onZuzuviZovStatus(usable); });
}

void AlarmWarningServer::onTemperatureAlarm(int point) {
    postRule("TemperatureTimer expiry", [point](AlarmRules& r) { r.onTemperatureAlarm(point); });
}

void AlarmWarningServer::onPressureAlarm(int point) {
    postRule("PressureTimer expiry", [point](AlarmRules& r) { r.onPressureAlarm(point); });
}

// The reset passes through the same queue as the inputs, so it cannot change the rule state while
// another rule is running.
void AlarmWarningServer::resetActiveAlarms() {
    postRule("USER_ZEZ_RESET_ALARMS", [](AlarmRules& r) { r.resetActiveAlarms(); });
}

} // namespace ZEZ_KAR2204
