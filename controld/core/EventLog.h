#pragma once

#include "EventLogCommon.h"

#include "basis/Signaller.h"
#include "basis/Task.h"
#include "basis/Var.h"
#include "journal/BasicEventLog.h"
#include "journal/LogStore.h"
#include "records/EventMsg.h"
#include "setstore/ConfDb.h"

#include <memory>

namespace ZEZ_KAR2204 {

// The controller's event-log service, task "Event Log": the one place through which events
// reach the outside. Every ZEZ_EVENT of the alarm server, the measurement-log service and the
// controller is written to the event log and then re-emitted, with the same bytes, on this
// service's signaller, which is what the servers forward to the peers. It answers the range,
// records and clear requests of the service-tool and panel links.
//
// Threads: the constructor and init() run on the main thread before the task starts; every
// handler afterwards runs on the task's thread, one signal at a time, so the log needs no lock.
//
// Ownership: held by a std::shared_ptr before init() (the queued connections name the service
// as their task). The connections on the sources keep the service alive until quit().
class EventLog : public Task, public Signaller, public std::enable_shared_from_this<EventLog> {
public:
    static constexpr EventMsg::Code StartNotice = 0x70002023; // first index, count
    static constexpr EventMsg::Code EraseNotice = 0x7000002c;
    static constexpr unsigned long EventBufferBytes = 128;
    static constexpr unsigned long RangeBufferBytes = 250;
    static constexpr unsigned long RecordsBufferBytes = 65000;

    // store: where the event files live and how big the ring is; null takes the default store
    // of the data directory (the instrument's geometry).
    EventLog(Signaller& controller, std::shared_ptr<ConfDb> activeSet,
             std::shared_ptr<JRN::LogStore> store = nullptr);
    ~EventLog() override;

    // Binds the requests of the two links and the events of the three in-process producers
    // (each group only when its source is given), then writes the start-up notice.
    void init(std::shared_ptr<Signaller> serviceTool, std::shared_ptr<Signaller> panel,
              std::shared_ptr<Signaller> alarmServer, std::shared_ptr<Signaller> measurementLog);

    // One operation under the names of its sources: writes a received ZEZ_EVENT and re-emits
    // its bytes unchanged. A value that does not decode as an event is neither written nor
    // passed on (the task loop logs the error).
    void onAlarm(const Var& event);
    void onMeasurementsNotification(const Var& event);
    void onControllerNotification(const Var& event);
    void onLightsourceNotification(const Var& event);

    void onGetLogRange();
    // Every reply of a request is emitted from this one run, in ascending index order.
    void onGetLogRecords(const Var& request);
    void onClear();

    // Ends the task (everything queued before still runs), then unbinds the service from its
    // sources: they no longer hold it, and its last owner frees it.
    void quit() override;

    // Writes an event made by the service itself and emits it as ZEZ_EVENT.
    void newEvent(const EventMsg& event);

private:
    void writeReceived(const Var& event);

    std::shared_ptr<Signaller> mServiceTool;
    std::shared_ptr<Signaller> mPanel;
    std::shared_ptr<Signaller> mAlarmServer;
    std::shared_ptr<Signaller> mMeasurementLog;
    Signaller& mController;
    std::shared_ptr<ConfDb> mConfiguration; // kept for the life of the service, not consulted
    JRN::BasicEventLog mLog;
    QueuedBindings mBindings;
};

} // namespace ZEZ_KAR2204
