/*
 * Moves signals both ways between the controller's socket and the panel model. init() binds one
 * handler per incoming signal and one sender per outgoing one, and only then connects. Incoming
 * records are decoded by readRecord or the Var conversions and handed to the model by kind.
 * linkState ties the handlers together: it decides whether the panel is busy, whether events are
 * taken and whether an edit is still waiting for its echo. An edit enters through beginEdit and,
 * without an echo, leaves through checkEditTimeout and failEdit. Because several threads touch
 * that state, some transitions are compare-and-exchange steps that give way when another thread
 * has already moved on.
 */
#include "LcpAppIf.h"

#include "basis/ByteStream.h"
#include "basis/Connection.h"
#include "basis/Log.h"
#include "basis/Signal.h"
#include "basis/SocketConnectionSender.h"
#include "records/EventMsg.h"
#include "records/MeasuredValue.h"

#include <chrono>
#include <cstdint>
#include <exception>

using namespace Signal;
namespace MT = Signal::MeasuredType;

namespace {

// Signals sent to the controller, in the order they are bound.
constexpr unsigned short OutgoingSignals[] = {
    LCP_ZEZ_SUBSCRIBE_TEMP,
    LCP_ZEZ_SUBSCRIBE_PRESS,
    LCP_ZEZ_SUBSCRIBE_CONC,
    LCP_ZEZ_EVENT_SUBSCRIBE,
    LCP_ZEZ_SUBSCRIBE_POSITION,
    USER_ZEZ_START_MEASURING,
    USER_ZEZ_STOP_MEASURING,
    USER_ZEZ_GET_STATE,
    USER_ZEZ_DB_GET_ACTIVE,
    USER_ZEZ_DB_SET_EDIT,
    USER_ZEZ_DB_SET_EDIT_AND_ACTIVE,
    USER_ZEZ_SET_DATETIME,
    USER_ZEZ_RESET_ALARMS,
    USER_ZEZ_RESET_PASSWORD,
    USER_ZEZ_OPTICS_CLEANED,
    LCP_ZEZ_CREATE_DIAGNOSTICS,
    LCP_ZEZ_SAVESETUP,
    LCP_ZEZ_RESTORESETUP,
    LCP_ZEZ_SAVEMEASUREMENTLOG,
    LCP_ZEZ_SAVE_CALIBRATION_REPORT,
    USER_ZEZ_DB_COPY_EDIT_ACTIVE,
    USER_ZEZ_REBOOT,
    USER_ZEZ_RESTART_NOTIFICATION_EVENT,
    USER_ZEZ_DB_GET_ACTIVE_ALL,
    USER_ZEZ_TEMP_CALIBRATION_MESSAGE,
    USER_ZEZ_START_VERIFICATION_MODE,
    LCP_ZEZ_CONNECTION_STATUS,
    LCP_ZEZ_START_MEASUREMENTINFO_DATE,
    LCP_ZEZ_END_MEASUREMENTINFO_DATE,
    USER_ZEZ_GET_ALARM_STATES,
    USER_ZEZ_GET_WARNING_STATES,
};
// Adding or removing a signal stops the build until this count is changed too, so an entry cannot
// drop out of the table unnoticed.
static_assert(sizeof OutgoingSignals / sizeof OutgoingSignals[0] == 31);

// Reads one librecords object with its class header from a ByteBuf payload.
template <class T> T readRecord(const Var& v) {
    // The stream works on the address of buf, so the buffer has to be a named local that lives
    // until the value has been read.
    ByteBuf buf = v.toByteBufType();
    ByteStream stream(&buf);
    T value;
    stream >> value;
    return value;
}

// Panel event-log list of an event type: 161 notifications, 162 warnings, 163 alarms; 0 drop.
int eventListOf(unsigned type) {
    // A cleared event goes to the same list as the event that set it. The result 0 makes
    // eventToLog discard the event without a message.
    switch (type) {
    case EventMsg::Notification:
        return 161;
    case EventMsg::WarningSet:
    case EventMsg::WarningCleared:
        return 162;
    case EventMsg::AlarmSet:
    case EventMsg::AlarmCleared:
        return 163;
    default:
        return 0;
    }
}

} // namespace

// The members are initialised in the order the class declares them: cfg is moved into config
// first, so model and the pool must come from config and not from cfg, and the dispatcher must
// exist before the client that is built on it.
LcpAppIf::LcpAppIf(LcpAppIfConfig cfg)
    : config(std::move(cfg)), model(config.model), dispatcher(std::make_shared<SocketDispatcher>()),
      client(std::make_shared<SocketClient>(dispatcher, -1, config.pool)) {
    setName("LcpAppIf");
    LogName("LcpAppIf");
}

LcpAppIf::~LcpAppIf() {
    // When the destructor runs, the weak references held by the handlers no longer lock, so a
    // signal that still arrives returns without touching the object.
    shutdown();
}

std::uint64_t LcpAppIf::now() const {
    // The time stamp of an edit and the later check both come from here, so a test that supplies
    // nowMs controls the echo time-out completely.
    if (config.nowMs)
        return config.nowMs();
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void LcpAppIf::init() {
    // Handlers and senders are bound before connectLocal below, so that the first signals of the
    // new link already find their receivers.
    bindIncoming();
    for (unsigned short id : OutgoingSignals)
        bind(std::make_shared<SocketConnectionSender>(id, client));

    // This needs an owning shared_ptr, which does not exist yet during construction; that is why
    // the binding is done here and not in the constructor. The model keeps only a weak reference,
    // and a request made after this object is gone is answered with 0.
    std::weak_ptr<LcpAppIf> self = weak_from_this();
    model->setRequestHandler([self](int code, int value) {
        std::shared_ptr<LcpAppIf> me = self.lock();
        return me ? me->lcpLibRequest(code, value) : 0;
    });

    // The state is reset before the connect, because from then on handlers on the dispatcher
    // thread may change it and a later reset would overwrite what they set.
    linkState = LinkStart;
    editConfirmed = false;
    pendingEdit = -1;
    alarmListTaken = false;
    warningListTaken = false;
    alarmListsTaken = 0;
    warningListsTaken = 0;

    client->setRetries(config.retries);
    client->connectLocal(config.socketPath);
    // Only a restarted process announces itself and asks for the whole parameter set here;
    // otherwise that request comes through SignalGetAllParams.
    if (Task::restartCheck()) {
        __signal(USER_ZEZ_RESTART_NOTIFICATION_EVENT, Var(RestartProcessCode));
        emitEmpty(USER_ZEZ_DB_GET_ACTIVE_ALL);
    }
}

void LcpAppIf::shutdown() {
    // The exchange lets exactly one caller through, so the destructor can follow an explicit
    // shutdown().
    if (shutDown.exchange(true))
        return;
    // The outgoing senders go first, so that no further request is passed to the client while it
    // closes; the incoming handlers are removed last.
    unbindAll();
    client->close();
    client->unbindAll();
}

void LcpAppIf::bindIncoming() {
    using Handler = void (LcpAppIf::*)(const Var&);
    // Several signals may share a handler: a state change and the answer to a state request both
    // end in updateState. A signal without a row here reaches no handler of this class.
    struct Incoming {
        unsigned short id;
        Handler handler;
    };
    static const Incoming incoming[] = {
        {ZEZ_LCP_TEMPERATURE, &LcpAppIf::updateTemperature},
        {ZEZ_LCP_PRESS, &LcpAppIf::updatePressure},
        {ZEZ_LCP_CONC, &LcpAppIf::updateConcentration},
        {SPE_ZEZ_VOLTAGE, &LcpAppIf::onSpeVoltage},
        {SPE_ZEZ_CURRENT_TPA, &LcpAppIf::onCurrentTpaChanged},
        {SPE_ZEZ_CURRENT_TPA_SAMPLING, &LcpAppIf::onCurrentTpaDone},
        {SPE_ZEZ_TPA_AVG_READY, &LcpAppIf::onTpaAvgReady},
        {SPE_ZEZ_TPA_LIVE_READY, &LcpAppIf::onTpaLiveReady},
        {ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK, &LcpAppIf::resEventGet},
        {ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK, &LcpAppIf::resEventGet},
        {ZEZ_USER_PAR_CURRENT, &LcpAppIf::responseGetActive},
        {ZEZ_USER_PAR_USER, &LcpAppIf::responseSetEdit},
        {ZEZ_USER_PAR_FACTORY, &LcpAppIf::responseFactory},
        {ZEZ_USER_GET_EVENT_LOG_RANGE_ACK, &LcpAppIf::eventIterAck},
        {ZEZ_USER_GET_MEASUREMENT_LOG_RANGE_ACK, &LcpAppIf::eventIterAck},
        {ZEZ_EVENT, &LcpAppIf::eventSig},
        {ZEZ_USER_STATE_CHANGED, &LcpAppIf::updateState},
        {ZEZ_USER_STATE_ACK, &LcpAppIf::updateState},
        {ZEZ_USER_TEMP_CALIBRATION_RESPONSE, &LcpAppIf::onTempCalibrationResponse},
        {ZEZ_DB_ACTIVATION_STARTED, &LcpAppIf::onActivationStarted},
        {ZEZ_DB_ACTIVATION_ENDED, &LcpAppIf::onActivationEnded},
        {CONNECTED, &LcpAppIf::onZezConnected},
        {ZEZ_USER_MANUAL_COMMAND_ACK, &LcpAppIf::responseDummy},
        {ZEZ_USER_GET_WARNING_STATES_ACK, &LcpAppIf::responseDummy},
        {ZEZ_USER_GET_ALARM_STATES_ACK, &LcpAppIf::responseDummy},
        {ZEZ_USER_EVENT_LOG_CLEAR_ACK, &LcpAppIf::responseDummy},
        {ZEZ_USER_MEASUREMENT_LOG_CLEAR_ACK, &LcpAppIf::responseDummy},
        {USER_ZEZ_RESET_PASSWORD_ACK, &LcpAppIf::onPasswordReset},
        {USER_ZEZ_CHANGE_PASSWORD_ACK, &LcpAppIf::onPasswordSet},
        {ZEZ_LCP_DIAGNOSTICS_DONE, &LcpAppIf::onDiagnosticsDone},
        {ZEZ_LCP_DIAGNOSTICS_COUNT, &LcpAppIf::onDiagnosticsCount},
        {ZEZ_DIAG_COPY_USBFILE, &LcpAppIf::onDiagnosticsFile},
        {ZEZ_USER_CURRENT_ALARM_EVENTS, &LcpAppIf::handleCurrentAlarmEvents},
        {ZEZ_USER_CURRENT_WARNING_EVENTS, &LcpAppIf::handleCurrentWarningEvents},
    };
    // The connections hold a weak reference: the client (and with it its connections) belongs
    // to this object.
    std::weak_ptr<LcpAppIf> self = weak_from_this();
    for (const Incoming& in : incoming) {
        const Handler handler = in.handler;
        client->bind(
            std::make_shared<DirectConnection>(in.id, [self, handler](Var v, unsigned short id) {
                // The locked pointer keeps the object alive until the handler has returned, even
                // if the last outside owner lets go meanwhile.
                std::shared_ptr<LcpAppIf> me = self.lock();
                if (!me)
                    return;
                // Input from the controller never ends paneld: a record that does not read
                // is dropped with one line.
                try {
                    ((*me).*handler)(v);
                } catch (const std::exception& e) {
                    ZELLogMsg(LogToBoth, "paneld: %s from the controller dropped: %s",
                              Signal::getName(id).c_str(), e.what());
                }
            }));
    }
}

// ---- Link state ----

void LcpAppIf::setLinkState(int state) {
    // Every state except LinkReady counts as busy, so starting, waiting for a state answer, an
    // edit and an activation all block the panel.
    linkState = state;
    model->setBusy(state != LinkReady);
}

void LcpAppIf::beginEdit(int code) {
    {
        // What the previous edit expected is forgotten first, so that a late echo of it cannot
        // confirm the new one.
        MutexLocker lock(mutex);
        sentConfigId = -1;
        sentValue.clear();
    }
    // The parameter and the time are stored before the state changes. checkEditTimeout looks at
    // the state first, and in the other order it could measure a new edit against an old time
    // stamp.
    pendingEdit = code;
    editSentMs = now();
    setLinkState(LinkEditSent);
}

void LcpAppIf::failEdit(const char* why) {
    // Only the caller that moves state 4 to 2 goes on. If an echo or an activation has changed the
    // state already, nothing is touched. The busy flag is then set directly, since setLinkState
    // would store the state a second time and could overwrite a newer one.
    int expected = LinkEditSent;
    if (!linkState.compare_exchange_strong(expected, LinkReady))
        return;
    model->setBusy(false);
    {
        MutexLocker lock(mutex);
        sentConfigId = -1;
        sentValue.clear();
    }
    // The store refused the value, already held it, or never got it (a restart of the
    // controller): the user is told, and the panel shows the controller's value again instead
    // of waiting for it.
    const int code = pendingEdit.exchange(-1);
    ZELLogMsg(LogToBoth,
              "paneld: the edit of panel parameter %d was not saved (%s); panel released", code,
              why);
    model->showNotSaved();
    // A code of -1 means that no parameter is recorded, so there is no value to ask for again.
    if (code >= 0) {
        model->setParameterValid(code);
        lcpLibRequest(code, 0);
    }
}

void LcpAppIf::checkEditTimeout() {
    if (linkState.load() != LinkEditSent)
        return;
    // With the default of 10000 ms, an edit sent at 5000 is still waited for at 14999 and fails at
    // 15000. Nothing here runs on its own timer, so the time-out is noticed only when this method
    // is called.
    if (now() - editSentMs.load() < config.editEchoTimeoutMs)
        return;
    failEdit("no echo");
}

void LcpAppIf::SignalGetAllParams() {
    MutexLocker lock(mutex);
    emitEmpty(USER_ZEZ_DB_GET_ACTIVE_ALL);
}

bool LcpAppIf::getParamsRecived() {
    MutexLocker lock(mutex);
    return paramsReceived;
}

void LcpAppIf::emitEmpty(unsigned short id) {
    // Requests without an argument still carry a Var, of character type and with no value given.
    __signal(id, Var(Var::CharType));
}

// ---- Measured values and states ----

void LcpAppIf::updateTemperature(const Var& v) {
    const Temperature t = readRecord<Temperature>(v);
    const unsigned kind = t.getKind();
    // The subtraction turns the kind into a zero-based sample point, SP1 giving 0, and relies on
    // the four kinds being consecutive. Kinds outside the range and other than the HVR one are
    // ignored.
    if (kind >= MT::TEMPERATURE_SP1 && kind <= MT::TEMPERATURE_SP4)
        model->setTemperatureTPA(static_cast<int>(kind - MT::TEMPERATURE_SP1), t.getTemperatureC());
    else if (kind == MT::TEMPERATURE_HVR)
        model->setConcentrationTemperature(t.getTemperatureC());
}

void LcpAppIf::updatePressure(const Var& v) {
    const Pressure p = readRecord<Pressure>(v);
    const unsigned kind = p.getKind();
    if (kind >= MT::PRESSURE_SP1 && kind <= MT::PRESSURE_SP4)
        model->setPressureTPA(static_cast<int>(kind - MT::PRESSURE_SP1), p.getPressureBar());
}

void LcpAppIf::updateConcentration(const Var& v) {
    const Concentration c = readRecord<Concentration>(v);
    const float value = c.getConcentrationPPM();
    switch (c.getKind()) {
    case MT::CONC_PAH:
        model->setConcentrationPAH(value);
        break;
    case MT::CONC_RAW_PAH:
        model->setConcentrationRawPAH(value);
        break;
    case MT::CONC_PH:
        model->setConcentrationPH(value);
        break;
    case MT::CONC_TURBIDITY:
        model->setConcentrationTurbidity(value);
        break;
    case MT::CONC_PAH_PHE:
        model->setConcentrationPAHphe(value);
        break;
    default:
        break;
    }
}

// The record is decoded and thrown away: the model gets nothing, but a payload that does not read
// is still logged by the binding.
void LcpAppIf::onSpeVoltage(const Var& v) {
    (void)readRecord<Voltage>(v);
}

// The point the signal processor publishes: after a restart of paneld it tells the panel the
// sample point before the next sampling event does.
void LcpAppIf::onCurrentTpaChanged(const Var& v) {
    model->sensorStateCurrentPoint(v.toInt32Type());
}
void LcpAppIf::onCurrentTpaDone(const Var&) {}
void LcpAppIf::resEventGet(const Var&) {}
void LcpAppIf::eventIterAck(const Var&) {}
void LcpAppIf::responseDummy(const Var&) {}

void LcpAppIf::onTpaAvgReady(const Var& v) {
    model->sensorStateAvgUpdate(v.toInt32Type());
}

void LcpAppIf::onTpaLiveReady(const Var& v) {
    model->sensorStateLiveUpdate(v.toInt32Type());
}

void LcpAppIf::updateState(const Var& v) {
    const int mode = v.toInt32Type();
    // Only a link waiting for the state answer becomes ready here. During an edit or an activation
    // the link state and the busy flag stay as they are, while the sensor state is passed on in
    // every case.
    int expected = LinkStateAsked;
    if (linkState.compare_exchange_strong(expected, LinkReady))
        model->setBusy(false);
    model->eventSensorStateUpdate(mode);
}

void LcpAppIf::onActivationStarted(const Var&) {
    // This replaces any state, a pending edit included; from then on checkEditTimeout and failEdit
    // leave that edit alone, and the panel stays busy until the activation ends.
    setLinkState(LinkActivation);
}

void LcpAppIf::onActivationEnded(const Var&) {
    setLinkState(LinkReady);
}

void LcpAppIf::onZezConnected(const Var& v) {
    // A controller that has started again holds only what its rules raise again: each link-up
    // takes the lists anew, so that the panel shows what the controller now holds.
    if (v.type == Var::Int32Type && v.toInt32Type() == 1) {
        // The flags are cleared before the lists are requested below, otherwise handleList would
        // discard the answers. Other connection values leave them alone.
        alarmListTaken = false;
        warningListTaken = false;
    }
    model->getConnectionStatus();
    // While the link is in any other state, such as the initial one, no list is requested from
    // here.
    if (linkState.load() == LinkReady) {
        emitEmpty(USER_ZEZ_GET_ALARM_STATES);
        emitEmpty(USER_ZEZ_GET_WARNING_STATES);
    }
}

void LcpAppIf::onPasswordReset(const Var&) {
    // The controller answers once it has run the reset, whatever became of it; its own log
    // says whether the password was set.
    ZELLogMsg(LogToBoth, "paneld: the controller has carried out the reset of the maintenance "
                         "account's password");
    model->passwordReset();
}

void LcpAppIf::onPasswordSet(const Var& v) {
    // Only the result 0 is reported to the panel; any other result leaves it unchanged.
    if (v.toInt32Type() == 0)
        model->passwordSet();
}

void LcpAppIf::onDiagnosticsDone(const Var&) {
    // This ends the progress that onDiagnosticsCount opened with a range and onDiagnosticsFile
    // advanced by one per signal; the range goes back to 0.
    model->setNextChoice(31);
    model->setParameterValid(31);
    model->setDiagnosticsRange(0);
}

void LcpAppIf::onDiagnosticsCount(const Var& v) {
    model->setDiagnosticsRange(v.toInt32Type());
}

void LcpAppIf::onDiagnosticsFile(const Var&) {
    model->incrementCurrentDiagnostics();
}

// ---- Events ----

void LcpAppIf::eventToLog(const EventMsg& event) {
    if (linkState.load() == LinkStart)
        return;
    const int list = eventListOf(event.type());
    if (list != 0)
        model->setEventLog(event, list, 0);
}

void LcpAppIf::eventSig(const Var& v) {
    // Checked before decoding, so a payload arriving in the initial state is not even read.
    // eventToLog checks again because handleList calls it too.
    if (linkState.load() == LinkStart)
        return;
    eventToLog(readRecord<EventMsg>(v));
}

void LcpAppIf::handleList(const Var& v, std::atomic<bool>& taken, std::atomic<unsigned>& lists,
                          int kind) {
    // The first list of each kind after each link-up; later ones (requested by the panel) are
    // not handled, and the panel keeps its lists current from ZEZ_EVENT.
    if (taken.exchange(true))
        return;
    // The first list since paneld started also fills the event list; a list after a later
    // link-up replaces what is shown as active, and the event list keeps its entries.
    const bool first = lists.fetch_add(1) == 0;
    if (!first) {
        // In the initial state a later list is dropped before the active events are cleared, so
        // what is shown stays.
        if (linkState.load() == LinkStart)
            return;
        model->clearActiveEvents(kind);
    }
    ByteBuf buf = v.toByteBufType();
    ByteStream stream(&buf);
    unsigned char countBytes[2];
    stream.read(reinterpret_cast<char*>(countBytes), 2);
    // The count is sent low byte first and assembled by hand, independent of the host's byte
    // order: the bytes 3 and 1 give 3 + 256 = 259. A count of 0 after a later link-up leaves the
    // active list empty.
    const unsigned count = countBytes[0] | (countBytes[1] << 8);
    for (unsigned i = 0; i < count; ++i) {
        EventMsg event;
        stream >> event;
        if (first)
            eventToLog(event);
        else
            model->setActiveEvent(event, kind);
    }
}

void LcpAppIf::handleCurrentAlarmEvents(const Var& v) {
    // Passing AlarmSet yields list 163, the same number eventToLog uses for alarms, so both paths
    // agree on the list.
    handleList(v, alarmListTaken, alarmListsTaken, eventListOf(EventMsg::AlarmSet));
}

void LcpAppIf::handleCurrentWarningEvents(const Var& v) {
    handleList(v, warningListTaken, warningListsTaken, eventListOf(EventMsg::WarningSet));
}
