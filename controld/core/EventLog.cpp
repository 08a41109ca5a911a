/*
 * Writes events to a stored log, emits them again for others to forward, and answers requests to
 * read or clear that log. init() binds the sources and must precede the start of the task; quit()
 * undoes the bindings. Received events pass through writeReceived() and the service's own through
 * newEvent(), and both write to `mLog` before they emit.
 */
#include "EventLog.h"

#include "EventLogCommon.h"

#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/Connection.h"
#include "basis/Log.h"
#include "basis/Signal.h"
#include "journal/EventFile.h"

#include <functional>
#include <utility>

namespace ZEZ_KAR2204 {

EventLog::EventLog(Signaller& controller, std::shared_ptr<ConfDb> activeSet,
                   std::shared_ptr<JRN::LogStore> store)
    : mController(controller), mConfiguration(std::move(activeSet)),
      mLog(store != nullptr ? std::move(store) : JRN::EventFile::defaultStore()) {
    setName("Event Log");
    // Enabled already here, because init() writes the start notice before the task runs.
    mLog.SetEnabled(true);
}

EventLog::~EventLog() = default;

void EventLog::init(std::shared_ptr<Signaller> serviceTool, std::shared_ptr<Signaller> panel,
                    std::shared_ptr<Signaller> alarmServer,
                    std::shared_ptr<Signaller> measurementLog) {
    mServiceTool = std::move(serviceTool);
    mPanel = std::move(panel);
    mAlarmServer = std::move(alarmServer);
    mMeasurementLog = std::move(measurementLog);

    const std::shared_ptr<Task> self = shared_from_this();
    // `self` can be captured by reference because this helper is not kept beyond init(). The
    // handlers capture `this`, which the task pointer in each binding keeps valid.
    auto queued = [this, &self](Signaller& source, unsigned short id,
                                std::function<void(const Var&)> handler) {
        mBindings.bind(source, id, self, std::move(handler));
    };
    // Both links get the same three handlers, and the answers are emitted on this service rather
    // than handed back to the link that asked.
    for (Signaller* link : {mServiceTool.get(), mPanel.get()}) {
        if (link == nullptr)
            continue;
        queued(*link, Signal::USER_ZEZ_GET_EVENT_LOG_RANGE,
               [this](const Var&) { onGetLogRange(); });
        queued(*link, Signal::USER_ZEZ_GET_EVENT_LOG_RECORDS,
               [this](const Var& request) { onGetLogRecords(request); });
        queued(*link, Signal::USER_ZEZ_EVENT_LOG_CLEAR, [this](const Var&) { onClear(); });
    }
    if (mAlarmServer)
        queued(*mAlarmServer, Signal::ZEZ_EVENT, [this](const Var& event) { onAlarm(event); });
    if (mMeasurementLog)
        queued(*mMeasurementLog, Signal::ZEZ_EVENT,
               [this](const Var& event) { onMeasurementsNotification(event); });
    queued(mController, Signal::ZEZ_EVENT,
           [this](const Var& event) { onControllerNotification(event); });

    // Index and count are read before newEvent() writes, so they describe the log as it was found:
    // with 40 records present the notice says 40, not counting itself.
    EventMsg notice = systemNotice(StartNotice);
    notice.setInt32(0, static_cast<int>(mLog.GetFirst()));
    notice.setInt32(1, static_cast<int>(mLog.GetCount()));
    newEvent(notice);
}

void EventLog::quit() {
    Task::quit();
    // Unbinding breaks a ring of ownership: the sources hold the connections, these hold this
    // service, and it holds most of the sources in turn. It follows the end of the task, when no
    // handler is left to run.
    mBindings.unbindAll();
}

void EventLog::writeReceived(const Var& event) {
    ByteBuf bytes = event.toByteBufType(); // a copy: its read offset is our own
    ByteStream in(&bytes);
    EventMsg record;
    in >> record;
    mLog.writeRecord(record);
    // Emitted after the write, so a listener that reacts by asking for records can find this one
    // stored.
    Signaller::__signal(Signal::ZEZ_EVENT, event);
}

void EventLog::onAlarm(const Var& event) {
    writeReceived(event);
}

void EventLog::onMeasurementsNotification(const Var& event) {
    writeReceived(event);
}

void EventLog::onControllerNotification(const Var& event) {
    writeReceived(event);
}

void EventLog::onLightsourceNotification(const Var& event) {
    writeReceived(event);
}

void EventLog::newEvent(const EventMsg& event) {
    ByteBuf bytes = serialized(event, EventBufferBytes);
    mLog.writeRecord(event);
    Signaller::__signal(Signal::ZEZ_EVENT, Var(bytes));
}

void EventLog::onGetLogRange() {
    Signaller::__signal(Signal::ZEZ_USER_GET_EVENT_LOG_RANGE_ACK,
                        Var(rangeReply(mLog, RangeBufferBytes)));
}

void EventLog::onGetLogRecords(const Var& request) {
    answerRecordsRequest(mLog, request, "Event log", [this](const ByteBuf& reply) {
        Signaller::__signal(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK, Var(reply));
    });
}

void EventLog::onClear() {
    // The log is emptied before the erase notice is written; in the other order the notice would
    // be erased with the rest.
    mLog.clear();
    Signaller::__signal(Signal::ZEZ_USER_EVENT_LOG_CLEAR_ACK, Var(Var::CharType));
    newEvent(systemNotice(EraseNotice));
}

} // namespace ZEZ_KAR2204
