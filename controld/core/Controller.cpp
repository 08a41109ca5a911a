/*
 * Builds the services of the process, connects their signals to the handlers in `measuring` and
 * `setups`, and ends them again. Almost all work reaches those two objects as signals queued to
 * the controller's task, so they are driven from one thread. The calls come in the order
 * constructor, init(), run(); a stop() made on another thread is brought back to the controller
 * thread by way of StopRequest. The active set `configuration->Current` is shared by several
 * services and by both handler objects.
 */
#include "Controller.h"

#include "SanityCheck.h"
#include "StopRequest.h"
#include "basis/ByteStream.h"
#include "basis/Connection.h"
#include "basis/Log.h"
#include "basis/Signal.h"
#include "basis/SysPath.h"
#include "journal/EventFile.h"
#include "records/GpsLocation.h"
#include "records/TimeStamp.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ZEZ_KAR2204 {

namespace {

constexpr const char* kStartupReady = "/tmp/startup_ready";

// The controller thread, once run() has started; 0 before.
std::atomic<pthread_t> gControllerThread{0};

// Creates the start-up marker anew, empty. Whatever lies at its path (a marker of an earlier
// run, or a link planted there by another user) is removed first and never followed, so
// nothing planted can keep the controller from starting.
bool createStartupMarker() {
    const std::string path = ZELSystemPath(kStartupReady);
    ::unlink(path.c_str()); // no such file is fine
    // O_EXCL makes this open fail if anything, even a dangling link, appears at the path after the
    // unlink, so a descriptor got here belongs to a file just made.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only EEXIST leads to a second try. With another error, such as a missing directory, fd stays
    // negative and the caller gets false. The second open has no O_CREAT, so it also fails if the
    // file has vanished in the meantime.
    if (fd < 0 && errno == EEXIST) // an own marker that could not be removed: emptied
        fd = ::open(path.c_str(), O_RDWR | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

// Members are initialised in the order of their declaration in the class, and later ones read
// earlier ones: `serviceToolServer` takes `signalProcessorServer`, and the alarm server, the logs,
// `measuring` and `setups` take `configuration->Current`. Moving a declaration can make a pointer
// be read before it is set. Passing `*this` as a Signaller works here because the bases are
// complete before the first member is built.
Controller::Controller(int, char**)
    : signalProcessorServer(std::make_shared<SPE_Skeleton>()),
      serviceToolServer(std::make_shared<SstInterface>(signalProcessorServer)),
      configuration(std::make_shared<Configuration>()),
      alarmServer(std::make_shared<AlarmWarningServer>(static_cast<Signaller&>(*this),
                                                       configuration->Current)),
      eventLog(std::make_shared<EventLog>(static_cast<Signaller&>(*this), configuration->Current)),
      panelServer(std::make_shared<LCP_Proxy>(signalProcessorServer)),
      measurementLog(std::make_shared<MeasurementLog>(configuration->Current)),
      fileReceiver(std::make_shared<FileReceiver>()), filePutter(std::make_shared<FilePutter>()),
      commandRunnerServer(std::make_shared<SysRequestInterface>()),
      dateTime(std::make_shared<DateTime>()),
      concentrationRelay(std::make_shared<MeasurementData>()),
      measuring(static_cast<Signaller&>(*this), configuration->Current),
      setups(static_cast<Signaller&>(*this), *configuration, configuration->Current, *filePutter,
             *measurementLog, [this](EventMsg::Code code) { sendEvent(code); }) {}

Controller::~Controller() = default;

// The connection shares ownership of the controller, which is why the handlers can capture a bare
// `this`. It is also why nothing can be bound in the constructor, where no shared_ptr owns the
// object yet.
template <class Handler>
void Controller::on(Signaller& source, unsigned short id, Handler handler) {
    source.bind(std::make_shared<QueuedConnection>(id, shared_from_this(), handler));
}

// A service with handlers here is first given its peers by init(), then bound, and only then
// started, so that a signal raised in its first moments already finds its handler. The bound
// handlers are queued and wait until run() enters the event loop.
void Controller::init() {
    Signaller& self = *this;
    // The aliasing constructor points at the Signaller base but shares the controller's existing
    // ownership. A shared_ptr made from `&self` alone would be a second, independent owner and
    // would delete the controller twice.
    std::shared_ptr<Signaller> controller(shared_from_this(), &self);
    const std::shared_ptr<Signaller> spe = signalProcessorServer;
    const std::shared_ptr<Signaller> sst = serviceToolServer;
    const std::shared_ptr<Signaller> conf = configuration;
    const std::shared_ptr<Signaller> alarms = alarmServer;
    const std::shared_ptr<Signaller> events = eventLog;
    const std::shared_ptr<Signaller> panel = panelServer;
    const std::shared_ptr<Signaller> measurements = measurementLog;
    const std::shared_ptr<Signaller> receiver = fileReceiver;
    const std::shared_ptr<Signaller> putter = filePutter;
    const std::shared_ptr<Signaller> sysRequest = commandRunnerServer;
    const std::shared_ptr<Signaller> clock = dateTime;
    const std::shared_ptr<Signaller> relay = concentrationRelay;

    // 1. Signal-processor server, table A.
    signalProcessorServer->init(controller, sst, conf);
    // A signal processor that (re)connects hears first which points the alarms hold out.
    signalProcessorServer->setLinkUpNotice(
        [alarms = std::weak_ptr<AlarmWarningServer>(alarmServer)] {
            // The notice holds the alarm server only weakly and so does not prolong its life. Once
            // the server is gone, lock() gives null and the list is empty.
            const auto server = alarms.lock();
            return server ? server->pointStatesForLinkUp()
                          : std::vector<std::pair<unsigned short, Var>>{};
        });
    on(*spe, Signal::DISCONNECTED, [this](Var, unsigned short) { measuring.onSpeDisconnected(); });
    on(*spe, Signal::CONNECTED, [this](Var v, unsigned short) { measuring.onSpeConnect(v); });
    on(*spe, Signal::SPE_ZEZ_MODEREADY, [this](Var v, unsigned short) { measuring.ChangeMode(v); });
    on(*spe, Signal::SPE_ZEZ_TEMP_CALIBRATION_RESPONSE,
       [this](Var v, unsigned short) { measuring.onTempCalibrationResponse(v.toByteBufType()); });
    signalProcessorServer->start();

    // 2. Command-runner server.
    commandRunnerServer->init(controller, clock);
    commandRunnerServer->start();

    // 3. Date and time service.
    dateTime->init(sst, panel, configuration->Current);
    dateTime->start();

    // 4. Configuration store; its init starts its task.
    configuration->ConfZez::init(sst, panel, spe, configuration->hooks());

    // 5. Service-tool server, table B.
    serviceToolServer->init(controller, conf, events, alarms, measurements, receiver, clock, relay,
                            putter, panel);
    // This is the check that also ends init(), so each USER_ZEZ_CONNECTED leads to fresh uptime
    // and memory figures.
    on(*sst, Signal::USER_ZEZ_CONNECTED, [this](Var, unsigned short) { onSanityCheck(); });
    on(*sst, Signal::USER_ZEZ_SAVESETUP, [this](Var, unsigned short) { setups.onUserSaveSetup(); });
    on(*sst, Signal::USER_ZEZ_RESTORESETUP,
       [this](Var v, unsigned short) { setups.onUserRestoreSetup(v.toStringType()); });
    on(*sst, Signal::USER_ZEZ_START_MEASURING,
       [this](Var, unsigned short) { measuring.onUserStartMeasuring(); });
    on(*sst, Signal::USER_ZEZ_STOP_MEASURING,
       [this](Var, unsigned short) { measuring.onUserStopMeasuring(); });
    on(*sst, Signal::USER_ZEZ_TESTMODE,
       [this](Var v, unsigned short) { measuring.onUserTestMode(v); });
    on(*sst, Signal::USER_ZEZ_START_FLASHING,
       [this](Var, unsigned short) { measuring.onUserStartFlashing(); });
    on(*sst, Signal::USER_ZEZ_END_FLASHING,
       [this](Var, unsigned short) { measuring.onUserEndFlashing(); });
    // The ids are listed rather than computed from the first one, so nothing here depends on their
    // being consecutive.
    const unsigned short pumps[] = {Signal::USER_ZEZ_PUMP1, Signal::USER_ZEZ_PUMP2,
                                    Signal::USER_ZEZ_PUMP3, Signal::USER_ZEZ_PUMP4};
    const unsigned short valves[] = {Signal::USER_ZEZ_SWITCH1, Signal::USER_ZEZ_SWITCH2,
                                     Signal::USER_ZEZ_SWITCH3, Signal::USER_ZEZ_SWITCH4};
    // Entry n - 1 belongs to number n: for USER_ZEZ_PUMP3 the loop has n = 3, reads pumps[2] and
    // later calls onUserPump(3, v). `n` is captured by value because the handler runs long after
    // the loop variable is gone.
    for (int n = 1; n <= 4; ++n)
        on(*sst, pumps[n - 1], [this, n](Var v, unsigned short) { measuring.onUserPump(n, v); });
    for (int n = 1; n <= 4; ++n)
        on(*sst, valves[n - 1], [this, n](Var v, unsigned short) { measuring.onUserSwitch(n, v); });
    // ModBus clients reach the controller through the service-tool server.
    on(*sst, Signal::USER_ZEZ_GET_STATE, [this](Var, unsigned short) { measuring.onGetState(); });
    serviceToolServer->start();

    // 6. Alarm server, table C.
    alarmServer->init(spe, sst, panel, relay, sysRequest, clock);
    for (unsigned short id : {Signal::ZEZ_SPE_TPA_ALARM, Signal::ZEZ_SPE_TPA_ALARM_CLEARED}) {
        // One handler serves both ids: the id that was raised arrives as the second argument, and
        // the value goes out under it unchanged as a signal of the controller.
        on(*alarms, id, [this](Var v, unsigned short signal) { Signaller::__signal(signal, v); });
    }
    // A standby request of the alarm server takes the same path as a stop asked for by the service
    // tool or the panel.
    on(*alarms, Signal::ZEZ_SPE_STANDBY_REQ,
       [this](Var, unsigned short) { measuring.onUserStopMeasuring(); });
    alarmServer->start();

    // 7. Event-log service.
    eventLog->init(sst, panel, alarms, measurements);
    eventLog->start();

    // 8. Measurement-log service.
    measurementLog->init(controller, spe, sst, panel, alarms, relay);
    measurementLog->start();

    // 9. Panel server, table D.
    panelServer->init(controller, events, conf, alarms, relay, sst);
    on(*panel, Signal::LCP_ZEZ_GET_SENSOR_INFO,
       [this](Var, unsigned short) { measuring.onLcpRequestVersion(); });
    on(*panel, Signal::LCP_ZEZ_CREATE_DIAGNOSTICS,
       [this](Var, unsigned short) { setups.onLcpDiagnostics(); });
    on(*panel, Signal::LCP_ZEZ_SAVESETUP, [this](Var, unsigned short) { setups.onLcpSaveSetup(); });
    on(*panel, Signal::LCP_ZEZ_RESTORESETUP,
       [this](Var, unsigned short) { setups.onLcpRestoreSetup(); });
    on(*panel, Signal::LCP_ZEZ_SAVE_CALIBRATION_REPORT,
       [this](Var, unsigned short) { setups.onLcpSaveCalibrationReport(); });
    // A binding belongs to one source, so ids already bound on the service tool are bound again
    // for the panel. Both end in the same handler on the same thread, so a start from one and a
    // stop from the other run one after the other.
    on(*panel, Signal::USER_ZEZ_START_MEASURING,
       [this](Var, unsigned short) { measuring.onUserStartMeasuring(); });
    on(*panel, Signal::USER_ZEZ_STOP_MEASURING,
       [this](Var, unsigned short) { measuring.onUserStopMeasuring(); });
    on(*panel, Signal::USER_ZEZ_TEMP_CALIBRATION_MESSAGE,
       [this](Var v, unsigned short) { measuring.onTempCalibrationMessage(v.toByteBufType()); });
    on(*panel, Signal::USER_ZEZ_START_VERIFICATION_MODE, [this](Var v, unsigned short) {
        Signaller::__signal(Signal::ZEZ_SPE_START_VERIFICATION_MODE, v);
    });
    // The two dates come as separate signals and are kept in `setups` until
    // LCP_ZEZ_SAVEMEASUREMENTLOG uses them. Handling in arrival order makes dates sent ahead of
    // that request take effect for it.
    on(*panel, Signal::LCP_ZEZ_START_MEASUREMENTINFO_DATE,
       [this](Var v, unsigned short) { setups.onMeasurementlogStart(v); });
    on(*panel, Signal::LCP_ZEZ_END_MEASUREMENTINFO_DATE,
       [this](Var v, unsigned short) { setups.onMeasurementlogEnd(v); });
    on(*panel, Signal::LCP_ZEZ_SAVEMEASUREMENTLOG,
       [this](Var, unsigned short) { setups.onLcpSaveMeasurementlog(); });
    on(*panel, Signal::USER_ZEZ_GET_STATE, [this](Var, unsigned short) { measuring.onGetState(); });
    panelServer->start();
    // From here getLcpConnected() returns true, as it tests for a value above 0 and the field
    // starts at -1. It tells that the panel server was started.
    lcpConnected = 1;

    // 10. Concentration relay.
    concentrationRelay->init(spe);
    concentrationRelay->start();

    // 11. File receiver; an upload cut by a kill or a power loss left its temporary file.
    FileReceiver::removeLeftoverUploads();
    // The clean-up comes ahead of start(), so it cannot remove the temporary file of an upload of
    // this run.
    fileReceiver->init(sst);
    fileReceiver->start();

    // 12. File putter.
    char settingsFile[200];
    configuration->GetStorageFile(settingsFile, sizeof settingsFile);
    filePutter->init(controller, sst, configuration->Current, eventLog, settingsFile,
                     JRN::EventFile::getFileLocation());
    on(*putter, Signal::DIAG_ZEZ_USBFILE_COPIED,
       [this](Var v, unsigned short) { setups.onDiagFileCopied(v.toStringType()); });
    filePutter->start();

    // 13, 14.
    onSanityCheck();
    // This comes after the wiring, so whatever the alarm database emits for a restart already has
    // its listeners.
    if (Task::restartCheck())
        alarmServer->alarmDb->onRestartNotification(0);
}

// The marker is created last before the loop, so its presence tells that init() has finished, the
// stop handler is installed and the auto-start setting has been read.
void Controller::run() {
    // Stored ahead of the stop handler, since stop() compares its caller with this id. While it is
    // still 0 no caller matches, and a stop is only recorded.
    gControllerThread.store(Thread::currentID());
    std::weak_ptr<Controller> weak = weak_from_this();
    StopRequest::install([weak]() {
        if (std::shared_ptr<Controller> controller = weak.lock()) {
            // The stop is posted rather than called, because this handler may run on another
            // thread, where stop() would only record the request again. The captured shared_ptr
            // keeps the controller alive until the posted call has run.
            controller->invokeAsync([controller](Var, unsigned short) { controller->stop(); },
                                    Task::AsyncBlockingPost);
        }
    });
    // Read on the thread that owns `measuring`, before the first queued handler can need the
    // value.
    measuring.readAutoStart();
    if (!createStartupMarker()) {
        ZELLogMsg(LogToBoth, "ZEZ - cannot create /tmp/startup_ready");
        // _exit() does not flush stdio, so buffered output would be lost without this call.
        std::fflush(nullptr);
        ::_exit(255); // the services run: no static object may be destroyed under them
    }
    // Signals queued while init() was still running are taken up here.
    Task::run();
}

void Controller::stop() {
    // Quitting the services from another thread could pull them away under a controller handler
    // that is using them. The recorded request comes back through the handler installed in run(),
    // and this test then lets it pass.
    if (!pthread_equal(Thread::currentID(), gControllerThread.load())) {
        StopRequest::record();
        return;
    }
    orderedStop();
}

void Controller::orderedStop() {
    // The count is taken before the services quit, so it shows the controller's backlog at the
    // moment of the stop. Those events are no longer handled, because the process ends within this
    // call.
    const std::string line = " sz:" + std::to_string(queuedEvents()) + "\tSTOPPED CONTROLLER";
    __dbg(Thread::currentName().c_str(), line.c_str());

    // The reverse of the start order in init(), so a service ends before the ones started ahead of
    // it, which it may still be using. The event log is not in the sequence and runs until the
    // process ends.
    filePutter->quit();
    fileReceiver->quit();
    concentrationRelay->quit();
    panelServer->quit();
    measurementLog->quit();
    alarmServer->quit();
    serviceToolServer->quit();
    dateTime->quit();
    commandRunnerServer->quit();
    signalProcessorServer->quit();
    // The configuration store is not quit, but what it still has to write is written now.
    configuration->saveNow();

    std::fflush(nullptr);
    // The service threads that are not quit still run: no static object may be destroyed
    // under them, so the process ends without running the exit handlers.
    ::_exit(255);
}

// Both figures are gathered before the first is emitted, so they belong to the same moment however
// long the receivers take.
void Controller::onSanityCheck() {
    const int uptime = uptimeSeconds();
    const std::string text = fragmentationText(ZELSystemPath("/proc/buddyinfo"));
    Signaller::__signal(Signal::ZEZ_USER_UPTIME, Var(uptime));
    Signaller::__signal(Signal::ZEZ_USER_SLAB_INFO_MSG, Var(text));
}

// Nothing is written to a log here: EventLog takes the signal in onControllerNotification(),
// stores the record and emits it again. `setups` reaches this method through the callback given to
// it in the constructor.
void Controller::sendEvent(EventMsg::Code code) {
    const float none = GpsLocation::noPosition();
    EventMsg message(TimeStamp::now(), GpsLocation(none, none, none, none), code);
    ByteBuf record(128);
    {
        // The inner block destroys the stream, which works on `record` through a pointer, before
        // the buffer is handed on.
        ByteStream out(&record);
        out << message;
    }
    Signaller::__signal(Signal::ZEZ_EVENT, Var(record));
}

void Controller::blockConfiguration(bool block) {
    configuration->block(block);
}

} // namespace ZEZ_KAR2204
