#pragma once

// The alarm server of controld: the controller's front for the alarm and warning database
// (AWSZez) and the host of the sample-point alarm and warning rules (AlarmRules).
//
// It creates the database, answers its questions (34 alarms, 5 warnings, the fixed indexes
// of the alarms the database raises itself), feeds the rules from the signal processor's
// switches, relays, sensor states, pressures and temperatures, from the controller's
// operating mode, from the panel's reset and from parameter changes, and re-emits every
// signal of the database unchanged on its own signaller.
//
// Threads: the rule state belongs to the database's task "Alarms and Warnings". What reaches
// the server on other threads (the signal-processor server's and the panel server's direct
// handlers, the timers' expiries on the timer-pool thread) is converted where it arrives and
// then posted to that task without waiting; a value that does not convert is dropped with a
// log line, and so is a post that the task refuses (queue full, or task ended). The
// database's hooks already run on the task. So no handler of a peer and no timer of the
// process ever waits for the rules. The database's signals are re-emitted in whichever thread
// emitted them (the task, or the start-up thread during init).
//
// Lifetime: constructed, init() once on the start-up thread, start(), quit() once when the
// controller stops. Lives as long as the process in controld; the destructor quits the task
// and unbinds what init bound on the peers, the controller and the database.

#include "AlarmRules.h"
#include "ForwardSignaller.h"

#include "basis/Timer.h"
#include "basis/Var.h"
#include "setstore/AWSZez.h"
#include "setstore/AWSZezHelper.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class ConfDb;

namespace ZEZ_KAR2204 {

class AlarmWarningServer : public AWSZezHelper,
                           public ForwardSignaller,
                           public std::enable_shared_from_this<AlarmWarningServer> {
public:
    // `controller` becomes the database's owner and must outlive the server. The timers run
    // on `pool` (the process's pool when null); a test passes a pool it steps by hand.
    AlarmWarningServer(Signaller& controller, std::shared_ptr<ConfDb> active,
                       TimerPool* pool = nullptr);
    ~AlarmWarningServer() override;

    // Starts the database's task thread. After init.
    void start() override;
    // Quits the database's task: every event queued before has run on return.
    void quit() override;

    unsigned long GetNoAlarms() override { return AlarmIndex::Count; }
    unsigned long GetNoWarnings() override { return WarningIndex::Count; }
    unsigned long GetTimeSetupAlarm() override { return AlarmIndex::TimeSetup; }
    unsigned long GetWarningValueWarning() override { return WarningIndex::TestWarning; }
    unsigned long GetAlarmValueAlarm() override { return AlarmIndex::TestAlarm; }
    unsigned long GetLcpAlarm() override { return AlarmIndex::LcpLink; }
    unsigned long GetMemoryFragAlarm() override { return AlarmIndex::MemoryFrag; }

    // Database hooks, on the database's task (WhenReadConfig: on the thread of init). A value
    // that does not convert is dropped with a log line.
    void WhenParameterChanged(std::shared_ptr<ConfDb> db, short id) override;
    void WhenReadConfig(std::shared_ptr<ConfDb> db) override;
    void WhenSpePressure(Var value) override;
    void WhenSpeTemperature(Var value) override;
    void WhenNewConcentration(Var value) override;

    // Once, on the start-up thread, before start(). The peers in the controller's order; the
    // last four are used by the database only.
    void init(std::shared_ptr<Signaller> signalProcessorServer,
              std::shared_ptr<Signaller> serviceToolServer, std::shared_ptr<Signaller> panelServer,
              std::shared_ptr<Signaller> concentrationRelay,
              std::shared_ptr<Signaller> systemRequestServer,
              std::shared_ptr<Signaller> dateTimeService);

    // Handlers, any thread: each posts its rule to the database's task and returns. A value
    // that does not convert is dropped with a log line.
    void onGetState(int mode);
    void onCurrentTPA(const Var& value);
    void onFlowSwitch(const Var& value);
    void onFlowSwitchAlarm();
    void onPressurePeakElimination(bool started);
    void onThermalRelay(int point, const Var& value);
    void onFlowSwitchTPB(int point, const Var& value);
    void onTpHStatus(bool usable);
    void onTTurbStatus(bool usable);
    void onZuzuviZovStatus(bool usable);
    void onTemperatureAlarm(int point);
    void onPressureAlarm(int point);
    void resetActiveAlarms();

    // What a signal processor must hear when its link comes up, so that the two agree on the
    // points out of service whichever of them restarted: ZEZ_SPE_TPA_ALARM for every point that
    // an active alarm holds out, ZEZ_SPE_TPA_ALARM_CLEARED for every other point (a dummy
    // unit included: it is never out). Reads the database and the active set; any thread.
    std::vector<std::pair<unsigned short, Var>> pointStatesForLinkUp() const;

    // The database; the controller calls its restart notification.
    std::shared_ptr<AWSZez> alarmDb;

private:
    // Hands the rule to the database's task without waiting; `what` names it in the log line
    // of a refused post.
    void postRule(const char* what, std::function<void(AlarmRules&)> rule);
    // A Bool or Int32 of a peer's signal, or false after the log line that drops it.
    static bool convert(unsigned short id, const Var& value, bool& out);
    static bool convert(unsigned short id, const Var& value, int& out);

    AlarmRules rules;
    // Connections bound by init, to unbind at destruction: (signaller, handle).
    std::vector<std::pair<std::shared_ptr<Signaller>, int>> peerBindings;
    Signaller& controller;
    int controllerBinding = -1;
    int databaseBinding = -1;
    std::shared_ptr<ConfDb> activeSet;
};

} // namespace ZEZ_KAR2204
