#include "speApp.h"

#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/Connection.h"
#include "basis/Log.h"
#include "basis/ParameterValueRecord.h"
#include "basis/Signal.h"
#include "basis/SocketConnectionSender.h"
#include "probes/TestTriosModBusSensors.h"
#include "probes/zuzuviZov.h"
#include "records/MeasuredValue.h"
#include "toolbox/Utils.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

namespace sigprocd {

namespace {

using namespace Signal;

constexpr float kInvalidInput = Periph::INVALID_VALUE;
constexpr double kPheFactor = 0.16;

constexpr std::array<unsigned short, speApp::kPoints> kPumpRequests{
    ZEZ_SPE_PUMP1_REQ, ZEZ_SPE_PUMP2_REQ, ZEZ_SPE_PUMP3_REQ, ZEZ_SPE_PUMP4_REQ};
constexpr std::array<unsigned short, speApp::kPoints> kSwitchRequests{
    ZEZ_SPE_SWITCH1_REQ, ZEZ_SPE_SWITCH2_REQ, ZEZ_SPE_SWITCH3_REQ, ZEZ_SPE_SWITCH4_REQ};

constexpr std::array<MeasuredType::Kind_t, speApp::kPoints> kPressureKinds{
    MeasuredType::PRESSURE_SP1, MeasuredType::PRESSURE_SP2, MeasuredType::PRESSURE_SP3,
    MeasuredType::PRESSURE_SP4};
constexpr std::array<MeasuredType::Kind_t, speApp::kPoints> kTemperatureKinds{
    MeasuredType::TEMPERATURE_SP1, MeasuredType::TEMPERATURE_SP2, MeasuredType::TEMPERATURE_SP3,
    MeasuredType::TEMPERATURE_SP4};

// Everything the signal processor sends to the controller, in the order of its bindings.
constexpr std::array<unsigned short, 26> kOutbound{
    SPE_ZEZ_TEMPERATURE,
    SPE_ZEZ_PRESSURE,
    SPE_ZEZ_MODEREADY,
    SPE_ZEZ_CURRENT_TPA,
    SPE_ZEZ_FLOW_SWITCH,
    SPE_ZEZ_THERMAL_RELAY1,
    SPE_ZEZ_THERMAL_RELAY2,
    SPE_ZEZ_THERMAL_RELAY3,
    SPE_ZEZ_THERMAL_RELAY4,
    SPE_ZEZ_CONCENTRATION,
    SPE_ZEZ_CONCENTRATION_AVG,
    SPE_ZEZ_TEMPERATURE_AVG,
    SPE_ZEZ_TPA_AVG_READY,
    SPE_ZEZ_TPA_LIVE_READY,
    USER_ZEZ_DB_GET_ACTIVE_ALL,
    SPE_ZEZ_TEMP_CALIBRATION_RESPONSE,
    SPE_ZEZ_CURRENT_TPA_SAMPLING,
    SPE_ZEZ_TPH_STATUS,
    SPE_ZEZ_TTURB_STATUS,
    SPE_ZEZ_ZUZUVIZOV_STATUS,
    SPE_ZEZ_START_PRESSURE_PEAK_ELIMINATION,
    SPE_ZEZ_STOP_PRESSURE_PEAK_ELIMINATION,
    SPE_ZEZ_FLOW_SWITCH_TPB1,
    SPE_ZEZ_FLOW_SWITCH_TPB2,
    SPE_ZEZ_FLOW_SWITCH_TPB3,
    SPE_ZEZ_FLOW_SWITCH_TPB4,
};

// Pressure conversion factor c of the pressure types 0 (100 mbar), 1 (1000 mbar), 2 (2500 mbar).
constexpr std::array<float, 3> kPressureTypeFactors{0.052083332f, 0.5208333f, 1.3020834f};

// Parameter ids.
enum ParameterId : short {
    ConfigurationVersion = 1,
    PAHrange = 5000,
    ReadoutAnalogPAH = 5010,
    SamplingTime = 5100,
    SettlingTime = 5110,
    PeakEliminationTime = 5120,
    InfoTPA1Enable = 5200,
    InfoTPA1PressureType = 5201,
    InfoTPA2Enable = 5210,
    InfoTPA2PressureType = 5211,
    InfoTPA3Enable = 5220,
    InfoTPA3PressureType = 5221,
    InfoTPA4Enable = 5230,
    InfoTPA4PressureType = 5231,
    CalibrationTTurbScale = 5300,
    CalibrationPAHChamberOffset = 5310,
    CalibrationPAHScale = 5320,
    CalibrationPAHOffset = 5330,
    InfoZuzuvizovEnable = 5340,
    InfoTTurbEnable = 5350,
    InfoTpHEnable = 5360,
    InfoSamplePoint1Type = 5361,
    InfoSamplePoint2Type = 5362,
    InfoSamplePoint3Type = 5363,
    InfoSamplePoint4Type = 5364,
    EndParam = 15000,
};

constexpr std::array<const char*, speApp::kPoints> kInvalidTypeTexts{
    "Invalid samplepoint1 type %d", "Invalid samplepoint2 type %d", "Invalid samplepoint type3 %d",
    "Invalid samplepoint4 type %d"};

// A handler fed from the controller link: runs on the link's dispatcher thread; a value that
// does not convert (or any other error of the handler) drops the signal with one log line.
std::shared_ptr<Connection> inbound(unsigned short id, std::function<void(const Var&)> handler) {
    return std::make_shared<DirectConnection>(
        id, [handler = std::move(handler)](Var value, unsigned short signal) {
            try {
                handler(value);
            } catch (const std::exception& e) {
                ZELLogMsg(LogToStderr, "sigprocd: %s dropped: %s", Signal::getName(signal).c_str(),
                          e.what());
            }
        });
}

// The value of a parameter of the given kind. Another type, even one that Var would convert
// (a text to a number gives 0), is refused: the member keeps its value.
int asInt32(const Var& v) {
    if (v.type != Var::Int32Type && v.type != Var::Int16Type && v.type != Var::Int64Type)
        throw std::invalid_argument("not a number: " + Var::typeString(v.type));
    return v.toInt32Type();
}
bool asBool(const Var& v) {
    if (v.type != Var::BoolType)
        throw std::invalid_argument("not a switch: " + Var::typeString(v.type));
    return v.toBoolType();
}
float asFloat(const Var& v) {
    if (v.type != Var::FloatType && v.type != Var::DoubleType)
        throw std::invalid_argument("not a float: " + Var::typeString(v.type));
    return v.toFloatType();
}
std::string asString(const Var& v) {
    if (v.type != Var::StringType)
        throw std::invalid_argument("not a text: " + Var::typeString(v.type));
    return v.toStringType();
}

void emitValue(Signaller& out, unsigned short id, const ZELSerializeable& value) {
    ByteBuf buffer(250);
    ByteStream stream(&buffer);
    stream << value;
    out.__signal(id, Var(buffer));
}

} // namespace

speApp::speApp(SpeSettings chosen)
    : settings(std::move(chosen)), pressureAdc(settings.pressureAdc.c_str()),
      temperatureAdc(settings.temperatureAdc.c_str()),
      pahOwner(std::make_unique<Periph::pahSensor>()), turb(&bus, kTurbidityAddress),
      ph(&bus, kPhAddress), linkDispatcher(std::make_shared<SocketDispatcher>()),
      link(std::make_shared<SocketClient>(linkDispatcher, -1, settings.timerPool)),
      inputDispatcher(std::make_shared<SocketDispatcher>()),
      SamplingTimer("SamplingTimer",
                    settings.timerPool ? settings.timerPool : TimerPool::instance()),
      refreshTimer("refreshTimer", settings.timerPool ? settings.timerPool : TimerPool::instance()),
      SettlingTimer("SettlingTimer",
                    settings.timerPool ? settings.timerPool : TimerPool::instance()) {
    analogPahInput = pahOwner.get();
    for (int i = 0; i < kPoints; ++i) {
        points[i] = std::make_unique<HvrSampleUnit>(kValveGpios[i], kPumpGpios[i]);
        relayFd[i].store(-1);
        relay[i].store(false);
        controllerAlarm[i].store(false);
    }
    turb.enabled.store(true);
    ph.enabled.store(true);
}

speApp::~speApp() {
    shutdown();
}

void speApp::shutdown() {
    for (Timer* t : {&refreshTimer, &SamplingTimer, &SettlingTimer}) {
        t->stop();
        t->unbindAll(); // the queued connections hold this object
    }
    quit();
    link->close();
    link->unbindAll();
    unbindAll();
    int fd = flowSwitchFd.exchange(-1);
    if (fd >= 0)
        inputDispatcher->unregisterDispatch(fd);
    for (auto& r : relayFd) {
        fd = r.exchange(-1);
        if (fd >= 0)
            inputDispatcher->unregisterDispatch(fd);
    }
}

// ---------------------------------------------------------------------------------------------
// Start-up

void speApp::init() {
    link->setRetries(kRetryForever);
    bindInbound();
    bindOutbound();
    // The inputs' levels before anything can drive a pump or valve: a controller's request
    // (a start, a point cleared by a controller that does not know of a trip yet) reaches the
    // outputs as soon as the link is up.
    inputDispatcher->setName("Flow Switch Thread");
    openDigitalInputs();
    link->connectLocal(settings.controllerSocket);
    // Started again by the service manager: the controller logs the restart of process 1.
    if (Task::restartCheck()) {
        constexpr int kRestartProcessCode = 1;
        bind(std::make_shared<SocketConnectionSender>(USER_ZEZ_RESTART_NOTIFICATION_EVENT, link));
        __signal(USER_ZEZ_RESTART_NOTIFICATION_EVENT, Var(kRestartProcessCode));
    }

    if (!bus.OpenSerial())
        ZELLogMsg(LogToBoth, "sigprocd - cannot initiate serial RS485\n");

    zuzuviZov::init();
    // The link is up already, and the controller's PAH enable may have come before the PAH
    // task existed: it found nothing to open the line of.
    zuzuviZov::setEnabled(pahEnable.load());

    for (int i = 0; i < kPoints; ++i)
        points[i]->attachInputs(pressureAdc, temperatureAdc, static_cast<unsigned char>(i));

    // The first samples: every point is still enabled and of type 0 here.
    for (int pass = 0; pass < settings.adcWaitPasses; ++pass) {
        for (auto& p : points) {
            if (p->getTemperature() == kInvalidInput && p->enabled.load() &&
                p->type.load() != HvrSampleUnit::TypeDummy)
                pauseMs(settings.adcWaitPauseMs);
        }
    }

    applyPahRange(true);
    if (pahOwner)
        temperatureAdc.addSensor(kAnalogPahChannel, pahOwner.release());

    auto self = shared_from_this();
    refreshTimer.setRepeat(true);
    refreshTimer.setTimeout(kRefreshMs);
    refreshTimer.bind(std::make_shared<QueuedConnection>(
        TIMEOUT, self, [this](Var, unsigned short) { onRefresh(); }));
    refreshTimer.start();
    SamplingTimer.setRepeat(false);
    SamplingTimer.bind(std::make_shared<QueuedConnection>(
        TIMEOUT, self, [this](Var, unsigned short) { endSampling(); }));
    SettlingTimer.setRepeat(false);
    SettlingTimer.bind(std::make_shared<QueuedConnection>(
        TIMEOUT, self, [this](Var, unsigned short) { endSettling(); }));
}

void speApp::bindInbound() {
    link->bind(inbound(ZEZ_SPE_STANDBY_REQ, [this](const Var&) { stopSensing(); }));
    link->bind(inbound(ZEZ_SPE_SENSING_REQ, [this](const Var&) { startSensing(); }));
    link->bind(inbound(ZEZ_SPE_SET_DEFAULT_PROVISIONING_DONE,
                       [this](const Var& v) { setProvisioningDone(v.toInt32Type()); }));
    link->bind(inbound(ZEZ_USER_PAR_CURRENT, [this](const Var& v) { handleParam(v); }));
    link->bind(inbound(ZEZ_SPE_TEMP_CALIBRATION_MESSAGE,
                       [this](const Var& v) { handleCalibrationMessage(v); }));
    link->bind(inbound(ZEZ_SPE_TPA_ALARM,
                       [this](const Var& v) { handleTPAAlarm(true, v.toInt32Type()); }));
    link->bind(inbound(ZEZ_SPE_TPA_ALARM_CLEARED,
                       [this](const Var& v) { handleTPAAlarm(false, v.toInt32Type()); }));
    link->bind(
        inbound(ZEZ_SPE_START_VERIFICATION_MODE, [this](const Var&) { startVerificationMode(); }));
    link->bind(
        inbound(ZEZ_SPE_TESTMODE_REQ, [this](const Var& v) { setTestMode(v.toBoolType()); }));
    for (int i = 0; i < kPoints; ++i)
        link->bind(
            inbound(kPumpRequests[i], [this, i](const Var& v) { setPump(i, v.toBoolType()); }));
    for (int i = 0; i < kPoints; ++i)
        link->bind(
            inbound(kSwitchRequests[i], [this, i](const Var& v) { setSwitch(i, v.toBoolType()); }));
}

void speApp::bindOutbound() {
    for (unsigned short id : kOutbound)
        bind(std::make_shared<SocketConnectionSender>(id, link));
}

void speApp::testModBusRTU() {
    TestTriosModBusSensors(&turb, &ph);
}

void speApp::pauseMs(unsigned ms) {
    if (ms > 0)
        ZELusleep(static_cast<unsigned long>(ms) * 1000UL);
}

// ---------------------------------------------------------------------------------------------
// Parameters

void speApp::requestParameters() {
    __signal(USER_ZEZ_DB_GET_ACTIVE_ALL, Var(Var::CharType));
}

void speApp::waitForParameters() {
    if (!firstParameter.load()) {
        ZELLogMsg(LogToBoth, "Requesting parameters from ZEZ!");
        requestParameters();
    }
    if (provisioned.load())
        return;
    pauseMs(settings.parameterPollMs);
    int passes = 0;
    for (;;) {
        ++passes;
        if (provisioned.load())
            return;
        pauseMs(settings.parameterPollMs);
        if (passes >= settings.parameterRequestPasses) {
            if (provisioned.load())
                return;
            ZELLogMsg(LogToBoth, "WAITING FOR SIGNAL PROCESSING SETUP ...");
            requestParameters();
            passes = 0;
        }
    }
}

void speApp::setProvisioningDone(int value) {
    provisioned.store(value != 0);
}

void speApp::applyPahRange(bool high) {
    analogPahInput->setConversionParms(480.0f, 1.0f, high ? kPahHighRangeC : kPahLowRangeC, 0.0f);
}

void speApp::handleParam(const Var& value) {
    ParameterValueRecord record;
    const auto status = ParameterValueRecord::parse(value, record);
    if (status != ParameterValueRecord::Status::Ok) {
        ZELLogMsg(LogToStderr, "sigprocd: parameter dropped: %s",
                  ParameterValueRecord::statusText(status));
        return;
    }
    const Var& v = record.value;
    const short id = record.id;
    try {
        switch (id) {
        case ConfigurationVersion:
            firstParameter.store(true);
            break;
        case PAHrange: {
            const bool high = asString(v) == "0-500";
            pahHigh.store(high);
            applyPahRange(high);
            wakeModeLoop();
            break;
        }
        case ReadoutAnalogPAH:
            analogPahOn.store(asBool(v));
            break;
        case SamplingTime:
            samplingMs.store(asInt32(v));
            break;
        case SettlingTime:
            settlingMs.store(asInt32(v));
            break;
        case PeakEliminationTime:
            peakEliminationMs.store(asInt32(v));
            break;
        case InfoTPA1Enable:
        case InfoTPA2Enable:
        case InfoTPA3Enable:
        case InfoTPA4Enable: {
            HvrSampleUnit& p = *points[(id - InfoTPA1Enable) / 10];
            const bool on = asBool(v);
            if (p.enabled.load() != on) {
                p.enabled.store(on);
                activeChanged.store(true);
            }
            break;
        }
        case InfoTPA1PressureType:
        case InfoTPA2PressureType:
        case InfoTPA3PressureType:
        case InfoTPA4PressureType: {
            const int type = asInt32(v);
            if (type >= 0 && type < static_cast<int>(kPressureTypeFactors.size()))
                points[(id - InfoTPA1PressureType) / 10]->setPressureFactor(
                    kPressureTypeFactors[type]);
            break;
        }
        case CalibrationTTurbScale:
            turbScale.store(asFloat(v));
            break;
        case CalibrationPAHChamberOffset:
            chamberOffsetValue.store(asFloat(v));
            break;
        case CalibrationPAHScale:
            pahScaleValue.store(asFloat(v));
            break;
        case CalibrationPAHOffset:
            pahOffsetValue.store(asFloat(v));
            break;
        case InfoZuzuvizovEnable: {
            const bool on = asBool(v);
            pahEnable.store(on);
            zuzuviZov::setEnabled(on);
            wakeModeLoop();
            break;
        }
        case InfoTTurbEnable: {
            const bool on = asBool(v);
            turbEnable.store(on);
            if (!on)
                turb.enabled.store(false);
            wakeModeLoop();
            break;
        }
        case InfoTpHEnable: {
            const bool on = asBool(v);
            phEnable.store(on);
            if (!on)
                ph.enabled.store(false);
            wakeModeLoop();
            break;
        }
        case InfoSamplePoint1Type:
        case InfoSamplePoint2Type:
        case InfoSamplePoint3Type:
        case InfoSamplePoint4Type: {
            const int index = id - InfoSamplePoint1Type;
            const int type = asInt32(v);
            if (type >= HvrSampleUnit::TypeTPA && type <= HvrSampleUnit::TypeDummy) {
                points[index]->type.store(type);
                pointTypesKnown.store(true);
                // Until its type comes a point counts as a normal one: a relay that tripped
                // before holds it out, which a dummy's type undoes (and a normal one redoes).
                applyHoldOut(index);
            } else {
                ZELLogMsg(LogToStderr, kInvalidTypeTexts[index], type);
            }
            break;
        }
        case EndParam:
            if (firstParameter.load())
                provisioned.store(true);
            break;
        default:
            break;
        }
    } catch (const std::exception& e) {
        ZELLogMsg(LogToStderr, "sigprocd: parameter %d ignored: %s", id, e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Sample points

void speApp::updateActiveTPAs() {
    // Cleared before the points are read: a change that comes while they are read marks the
    // set again, rather than being lost with this pass's notice.
    activeChanged.store(false);
    const int m = currentMode.load();
    int n = 0;
    for (auto& p : points) {
        if (p->enabled.load() && !p->getAlarm()) {
            active[n++] = p.get();
            if (m != STANDBY && m != STOPPING)
                p->startPump();
        } else {
            p->stopPump();
        }
    }
    activeTotal = n;
    const int now = currentMode.load();
    if (n == 0 && (now == STARTING || now == SENSING))
        SetMode(STOPPING);
}

bool speApp::activeSetStale() const {
    if (activeChanged.load())
        return true;
    // An alarm is stored on its point before the set is marked changed (on another thread):
    // a point of the set already in alarm makes the set stale even before the mark.
    for (int i = 0; i < activeTotal; ++i)
        if (active[i]->getAlarm())
            return true;
    return false;
}

int speApp::getNextActiveTPA(HvrSampleUnit* current) {
    for (int p = 0; p < activeTotal; ++p)
        if (active[p] == current)
            return (p + 1) % activeTotal;
    if (current == nullptr)
        return activeTotal > 0 ? 0 : -1;
    const int number = current->getNumber();
    for (int k = 1; k < kPoints; ++k) {
        HvrSampleUnit* candidate = points[(number - 1 + k) % kPoints].get();
        if (!candidate->enabled.load() || candidate->getAlarm())
            continue;
        for (int p = 0; p < activeTotal; ++p)
            if (active[p] == candidate)
                return p;
    }
    return -1;
}

void speApp::handleTPAAlarm(bool alarm, int number) {
    if (number < 1 || number > kPoints)
        return;
    if (points[number - 1]->type.load() == HvrSampleUnit::TypeDummy)
        return;
    // A controller that does not know yet that the relay trips (it has just started) clears
    // every point: the point stays out while its relay trips, whatever the controller says.
    controllerAlarm[number - 1].store(alarm);
    applyHoldOut(number - 1);
}

void speApp::setTestMode(bool on) {
    // Manual control is for an instrument at rest: driven by hand while measuring, a valve
    // would let another point's water into the chamber under the sampled point's name.
    if (on && currentMode.load() != STANDBY) {
        ZELLogMsg(LogToStderr, "sigprocd: test mode refused while not in standby");
        return;
    }
    if (on)
        testModeOn.store(true);
    for (auto& p : points) {
        if (!p->enabled.load())
            continue;
        p->setPumpStart(!on);
        p->setPumpStop(!on);
        p->setSwitchOpen(!on);
        p->setSwitchClose(!on);
    }
    if (!on) {
        restoreSequenceOutputs();
        testModeOn.store(false);
    }
}

void speApp::restoreSequenceOutputs() {
    const int m = currentMode.load();
    const bool sampling = m == STARTING || m == SENSING;
    HvrSampleUnit* sampled = currentPoint.load();
    for (auto& p : points) {
        const bool inService = sampling && p->enabled.load() && !p->getAlarm();
        if (inService)
            p->startPump();
        else
            p->stopPump();
        if (inService && p.get() == sampled)
            p->startSampling();
        else
            p->stopSampling();
    }
}

void speApp::setPump(int index, bool on) {
    if (index < 0 || index >= kPoints)
        return;
    HvrSampleUnit& p = *points[index];
    if (!testModeOn.load() || !p.enabled.load())
        return;
    p.setPumpStart(on);
    p.setPumpStop(!on);
    if (on)
        p.startPump();
    else
        p.stopPump();
}

void speApp::setSwitch(int index, bool open) {
    if (index < 0 || index >= kPoints)
        return;
    HvrSampleUnit& p = *points[index];
    if (!testModeOn.load() || !p.enabled.load())
        return;
    p.setSwitchOpen(open);
    p.setSwitchClose(!open);
    if (open)
        p.startSampling();
    else
        p.stopSampling();
}

// ---------------------------------------------------------------------------------------------
// Modes

// Modes change on several threads (a stop asked on the socket thread, the standby the loop
// reaches after it, a stop asked from inside a report by a direct connection). Each change is
// reported once, in the order the changes were made: the controller never gets a mode after a
// later one, and its last report is the mode sigprocd is in.
void speApp::SetMode(sigprocd::spe_mode m) {
    modeReports.post(ReportQueue::kNoSlot, [&]() -> std::optional<ReportQueue::Report> {
        currentMode.store(m);
        runOpeningAnnounced = false;
        return ReportQueue::Report{SPE_ZEZ_MODEREADY, Var(static_cast<int>(m))};
    });
    wakeModeLoop();
    modeReports.flush();
}

void speApp::reportMode() {
    modeReports.post(kRepeatedMode, [&]() -> std::optional<ReportQueue::Report> {
        const int m = currentMode.load();
        // The controller's log takes the announcement after a report of starting (following
        // another mode) as the one that opens the run. Once that announcement is out, starting
        // told again to a controller that has just come up would make it take the end of the
        // first period for the opening, and lose that period: it learns sensing instead, with
        // the first values.
        if (m == STARTING && runOpeningAnnounced)
            return std::nullopt;
        return ReportQueue::Report{SPE_ZEZ_MODEREADY, Var(m)};
    });
    modeReports.flush();
}

void speApp::startSensing() {
    verificationAfterStop.store(false);
    if (currentMode.load() == STOPPING) {
        // Carried out once standby is reached. The stop may have ended since the look above:
        // then the mode loop has passed its own look for this flag, and the start is made here.
        startAfterStop.store(true);
        if (currentMode.load() != STOPPING)
            takePendingStart();
        return;
    }
    beginSensing();
}

void speApp::takePendingStart() {
    if (startAfterStop.exchange(false))
        beginSensing();
    else if (verificationAfterStop.exchange(false))
        beginVerification();
}

void speApp::beginVerification() {
    if (currentMode.load() == STANDBY)
        SetMode(VERIFICATION);
}

void speApp::beginSensing() {
    if (currentMode.load() != STANDBY)
        return;
    // The sequence takes the outputs back from manual control before it starts.
    if (testModeOn.load())
        setTestMode(false);
    SetMode(STARTING);
}

void speApp::stopSensing() {
    // A stop cancels a start or a verification still waiting for the previous stop to end.
    startAfterStop.store(false);
    verificationAfterStop.store(false);
    const int m = currentMode.load();
    if (m == STARTING || m == SENSING) {
        // The loop's waits end on the mode; it stops the period's timers itself before
        // standby, so that nothing done here can reach the timers of a start that the loop
        // carries out as soon as the stop is over.
        SetMode(STOPPING);
    } else if (m == VERIFICATION) {
        SetMode(STANDBY);
    }
}

void speApp::startVerificationMode() {
    startAfterStop.store(false);
    verificationAfterStop.store(false);
    const int m = currentMode.load();
    if (m == STANDBY) {
        SetMode(VERIFICATION);
        return;
    }
    if (m == STARTING || m == SENSING || m == STOPPING) {
        // Carried out once standby is reached, as a start that comes while stopping; a stop
        // or a start before then cancels it.
        if (m != STOPPING)
            stopSensing();
        verificationAfterStop.store(true);
        // The stop may have ended since it was asked for: then the loop has passed its own
        // look for this flag.
        if (currentMode.load() != STOPPING)
            takePendingStart();
        return;
    }
    if (m == VERIFICATION)
        SetMode(STANDBY);
    for (int look = 0; look <= settings.verificationStopLooks; ++look) {
        if (look > 0)
            pauseMs(settings.verificationStopPollMs);
        if (currentMode.load() == STANDBY) {
            SetMode(VERIFICATION);
            return;
        }
    }
    ZELLogMsg(LogToStderr, "Sensor failed to stop sensing - cannot enter verification mode");
}

void speApp::endSampling() {
    SamplingTimer.stop();
    samplingEnded.store(true);
}

void speApp::endSettling() {
    SettlingTimer.stop();
    settlingEnded.store(true);
}

void speApp::speAppThread() {
    waitForParameters();
    // The inputs' levels with the points' types, before the first period.
    reportInputs();
    initSensors();
    for (;;)
        modePass();
}

void speApp::modePass() {
    const bool high = pahHigh.load();
    if (appliedPahHigh != static_cast<int>(high)) {
        zuzuviZov::SetAmplification(high);
        appliedPahHigh = high;
    }
    passMode = currentMode.load();
    // Outside a pass nothing is over (the start-up's sensor calls run to their end).
    struct PassEnd {
        int& mode;
        ~PassEnd() { mode = -1; }
    } passEnd{passMode};
    switch (passMode) {
    case STANDBY:
        passStandby();
        break;
    case STARTING:
        passStarting();
        break;
    case SENSING:
        passSensing();
        break;
    case STOPPING:
        passStopping();
        break;
    case VERIFICATION:
        passVerification();
        break;
    case CALIBRATION:
        calibrationPass();
        break;
    default:
        // Any stored value that is no mode: a pass without work, paused so that it does not
        // spin.
        pauseMs(settings.standbyPauseMs);
        break;
    }
}

void speApp::passStandby() {
    // A check that does nothing needs no pace: wait for what ends standby instead of waking
    // twenty times a second for nothing.
    if (deviceCheckIdle()) {
        idleStandbyWait();
        return;
    }
    pauseMs(settings.standbyPauseMs);
    deviceCheck();
}

bool speApp::deviceCheckIdle() const {
    return simulation.load() || (!pahEnable.load() && !phEnable.load() && !turbEnable.load());
}

void speApp::idleStandbyWait() {
    std::unique_lock<std::mutex> lock(loopWakeMutex);
    const unsigned seen = loopWakes;
    loopWake.wait_for(lock, std::chrono::milliseconds(settings.standbyIdleLookMs), [&] {
        return loopWakes != seen || currentMode.load() != STANDBY || !deviceCheckIdle();
    });
}

void speApp::wakeModeLoop() {
    {
        std::lock_guard<std::mutex> lock(loopWakeMutex);
        ++loopWakes;
    }
    loopWake.notify_all();
}

void speApp::setLiveValues(float value) {
    for (auto* v : {&waterTemperature, &turbidity, &pH, &correctedPah, &pahPheValue, &pah})
        v->store(value);
}

void speApp::openValve(HvrSampleUnit* p) {
    openedAlarms = p->alarmsRaised();
    p->startSampling();
    // An alarm set since the active set was taken closed the valve before it was opened here.
    if (p->getAlarm())
        p->stopSampling();
}

void speApp::startSettlingTimer() {
    settlingEnded.store(false);
    const int ms = std::max(0, settlingMs.load());
    if (ms == 0) {
        settlingEnded.store(true);
        return;
    }
    SettlingTimer.setTimeout(ms);
    SettlingTimer.start();
}

// Device checks until the settling time is over or a stop came. Without any water sensor to
// talk to, a check costs no bus time; the wait then pauses like STANDBY.
void speApp::settlingWait() {
    while (!settlingEnded.load() && currentMode.load() != STOPPING) {
        deviceCheck();
        if (!turbEnable.load() && !phEnable.load())
            pauseMs(settings.standbyPauseMs);
    }
}

void speApp::passStarting() {
    updateActiveTPAs();
    if (activeTotal == 0)
        return;
    setLiveValues(0.0f);
    HvrSampleUnit* first = active[0];
    currentPoint.store(first);
    nextPoint = 0;
    openValve(first);
    // Marked with the mode reports: from now on a repeated report leaves starting out.
    modeReports.post(ReportQueue::kNoSlot, [&]() -> std::optional<ReportQueue::Report> {
        runOpeningAnnounced = true;
        return std::nullopt;
    });
    __signal(SPE_ZEZ_CURRENT_TPA_SAMPLING, Var(first->getNumber()));
    startSettlingTimer();
    // A stop may have come at any point since the pass began (even before the timer was
    // started): the wait ends on it as the sensing wait does.
    if (!simulation.load())
        settlingWait();
    // SENSING is stored without a report; a stop that came meanwhile stays.
    int starting = STARTING;
    if (currentMode.compare_exchange_strong(starting, SENSING))
        publishing.store(false);
}

void speApp::passSensing() {
    samplingEnded.store(false);
    const int samplingTime = std::max(0, samplingMs.load());
    SamplingTimer.setTimeout(samplingTime);
    if (samplingTime != 0)
        SamplingTimer.start();

    HvrSampleUnit* sampled = currentPoint.load();
    publishedPoint.store(sampled);
    publishing.store(false);
    for (Mean* m : {&meanTemperature, &meanTurbidity, &meanPh, &meanCorrectedPah, &meanPah})
        m->reset();
    cycleCount = 0;

    while (!samplingEnded.load() && currentMode.load() != STOPPING && !simulation.load()) {
        sensingCycle(sampled);
        if (samplingEnded.load() || currentMode.load() == STOPPING)
            break;
        if (cycleCount == 1) {
            publishing.store(true);
            onRefresh();
            if (sampled != nullptr)
                __signal(SPE_ZEZ_TPA_LIVE_READY, Var(sampled->getNumber()));
        }
    }
    endOfPeriod();

    if (currentMode.load() == STOPPING)
        return;
    // Every period ends the same way, whatever the number of active points: a changed active
    // set is applied now (an empty one stops), and the next point is announced, so that the
    // controller logs one record per period.
    HvrSampleUnit* finished = publishedPoint.load();
    if (activeSetStale()) {
        updateActiveTPAs();
        if (activeTotal == 0) {
            if (finished != nullptr)
                finished->stopSampling();
            return;
        }
        nextPoint = std::max(0, getNextActiveTPA(finished));
    } else if (activeTotal > 0) {
        ++nextPoint;
    } else {
        return;
    }
    HvrSampleUnit* next = active[nextPoint % activeTotal];
    if (next == finished && finished->alarmsRaised() == openedAlarms) {
        // The only active point carries on: its valve stays open and its water needs no
        // settling. One that an alarm took out meanwhile (its valve closed) rejoins below
        // like any other point.
        __signal(SPE_ZEZ_CURRENT_TPA_SAMPLING, Var(next->getNumber()));
        return;
    }
    if (finished != nullptr)
        finished->stopSampling();
    currentPoint.store(next);
    __signal(SPE_ZEZ_CURRENT_TPA_SAMPLING, Var(next->getNumber()));
    openValve(next);
    startSettlingTimer();
    if (!simulation.load())
        settlingWait();
}

void speApp::passStopping() {
    SettlingTimer.stop();
    SamplingTimer.stop();
    setLiveValues(0.0f);
    if (HvrSampleUnit* p = publishedPoint.exchange(nullptr))
        p->stopSampling();
    if (HvrSampleUnit* p = currentPoint.exchange(nullptr))
        p->stopSampling();
    // Every pump, not only those of the active set: a point cleared while measuring runs its
    // pump before it rejoins the set.
    for (auto& p : points)
        p->stopPump();
    SetMode(STANDBY);
    takePendingStart();
}

void speApp::passVerification() {
    while (!passOver()) {
        verificationCycle();
        deviceCheck();
        if (simulation.load() || (!turbEnable.load() && !phEnable.load()))
            pauseMs(settings.standbyPauseMs);
    }
}

// ---------------------------------------------------------------------------------------------
// Measuring cycles

float speApp::calibratePah(float reading, float offset, float scale, float chamberOffset) {
    const float value = (reading - offset) * scale - chamberOffset;
    return value > 0.0f ? value : 0.0f;
}

float speApp::correctPah(float pahValue, float turbidityValue) {
    if (turbidityValue > 0.0f && pahValue != kNoValue) {
        // The correction rises up to the vertex of its parabola and is held there: beyond it
        // the formula would fall again and below 0, while the sensor reads up to 4000 FNU.
        const double t = std::min<double>(turbidityValue, kCorrectionVertexFnu);
        return static_cast<float>(pahValue * (1.0 + 0.0092 * t - 0.00001 * t * t));
    }
    return pahValue;
}

float speApp::pahPhe(float corrected) {
    return corrected >= 0.0f ? static_cast<float>(corrected * kPheFactor) : kNoValue;
}

float speApp::readPah() {
    if (!pahEnable.load())
        return kNoValue;
    float reading;
    if (analogPahOn.load()) {
        reading = analogPahInput->getPAH();
        if (reading == kInvalidInput)
            return kNoValue;
    } else if (zuzuviZov::isConnected()) {
        reading = zuzuviZov::GetPAH();
    } else {
        return kNoValue;
    }
    return calibratePah(reading, pahOffsetValue.load(), pahScaleValue.load(),
                        chamberOffsetValue.load());
}

void speApp::storeTurbidity(float value) {
    turbidity.store(value);
    const float corrected = correctPah(pah.load(), value);
    correctedPah.store(corrected);
    pahPheValue.store(pahPhe(corrected));
}

// A cycle that the pass's end (a stop) cuts short between its bus calls is neither stored nor
// counted: the period's values are those of its whole cycles.
void speApp::sensingCycle(HvrSampleUnit* sampled) {
    float temperature = sampled != nullptr ? sampled->getTemperature() : kNoValue;
    if (temperature == kInvalidInput)
        temperature = kNoValue;
    if (sensorUsable(turb))
        turb.TriggerMeasurement();
    if (passOver())
        return;
    float phValue = kNoValue;
    if (sensorUsable(ph)) {
        float read = 0.0f;
        if (ph.GetpH(&read))
            phValue = read;
    } else {
        temperature = kNoValue;
    }
    const float pahValue = readPah();
    const float turbidityValue = readTurbidity();
    if (passOver())
        return;
    waterTemperature.store(temperature);
    pH.store(phValue);
    pah.store(pahValue);
    storeTurbidity(turbidityValue);

    meanCorrectedPah.add(correctedPah.load());
    meanTurbidity.add(turbidity.load());
    meanPh.add(phValue);
    meanTemperature.add(temperature);
    meanPah.add(pah.load());
    ++cycleCount;
}

void speApp::endOfPeriod() {
    if (cycleCount > 0) {
        waterTemperature.store(meanTemperature.mean);
        pH.store(meanPh.mean);
        turbidity.store(meanTurbidity.mean);
        // The mean of the readings as taken; the turbidity correction is applied once, to it.
        pah.store(meanPah.mean);
        const float corrected = correctPah(meanPah.mean, meanTurbidity.mean);
        correctedPah.store(corrected);
        pahPheValue.store(pahPhe(corrected));
    } else {
        setLiveValues(kNoValue);
    }
    if (cycleCount < 2) {
        publishedPoint.store(currentPoint.load());
        publishing.store(true);
    }
    publishing.store(true);
    onRefresh();
    storeAverageValues();
}

void speApp::verificationCycle() {
    if (sensorUsable(turb))
        turb.TriggerMeasurement();
    float phValue = kNoValue;
    float temperature = kNoValue;
    if (sensorUsable(ph) && !passOver()) {
        float read = 0.0f;
        if (ph.GetpH(&read))
            phValue = read;
        if (!passOver() && ph.GetTemperature(&read))
            temperature = read;
    }
    const float pahValue = readPah();
    const float turbidityValue = readTurbidity();
    if (passOver())
        return;
    pH.store(phValue);
    waterTemperature.store(temperature);
    pah.store(pahValue);
    storeTurbidity(turbidityValue);
}

// ---------------------------------------------------------------------------------------------
// Publishing

void speApp::storePressure(float value, Signal::PressureTypes::Kind_t kind) {
    Pressure record(value);
    record.setKind(kind);
    emitValue(*this, SPE_ZEZ_PRESSURE, record);
}

void speApp::storeTemperature(float value, Signal::TemperatureTypes::Kind_t kind) {
    Temperature record(value);
    record.setKind(kind);
    emitValue(*this, SPE_ZEZ_TEMPERATURE, record);
}

void speApp::storeTemperatureAvg(float value, Signal::TemperatureTypes::Kind_t kind) {
    Temperature record(value);
    record.setKind(kind);
    emitValue(*this, SPE_ZEZ_TEMPERATURE_AVG, record);
}

void speApp::storeConcentration(float value, Signal::ConcentrationTypes::Kind_t kind) {
    Concentration record(value);
    record.setKind(kind);
    emitValue(*this, SPE_ZEZ_CONCENTRATION, record);
}

void speApp::storeConcentrationAvg(float value, Signal::ConcentrationTypes::Kind_t kind) {
    Concentration record(value);
    record.setKind(kind);
    emitValue(*this, SPE_ZEZ_CONCENTRATION_AVG, record);
}

void speApp::publishLive(bool blank) {
    auto value = [blank](const std::atomic<float>& v) { return blank ? kNoValue : v.load(); };
    storeTemperature(value(waterTemperature), MeasuredType::TEMPERATURE_HVR);
    storeConcentration(value(turbidity), MeasuredType::CONC_TURBIDITY);
    storeConcentration(value(pH), MeasuredType::CONC_PH);
    storeConcentration(value(pah), MeasuredType::CONC_RAW_PAH);
    storeConcentration(value(correctedPah), MeasuredType::CONC_PAH);
    storeConcentration(value(pahPheValue), MeasuredType::CONC_PAH_PHE);
}

void speApp::onRefresh() {
    storeTemperature(Periph::IOhandler::getBoardTemperatureC(), MeasuredType::TEMPERATURE_BOARD);
    for (int i = 0; i < kPoints; ++i)
        storePressure(points[i]->getPressure(), kPressureKinds[i]);
    for (int i = 0; i < kPoints; ++i)
        storeTemperature(points[i]->getTemperature(), kTemperatureKinds[i]);
    if (publishing.load()) {
        HvrSampleUnit* p = publishedPoint.load();
        publishLive(p != nullptr && p->getAlarm() && p->type.load() != HvrSampleUnit::TypeDummy);
        if (p != nullptr)
            __signal(SPE_ZEZ_CURRENT_TPA, Var(p->getNumber()));
        reportMode();
    }
    reportInputs();
}

void speApp::storeAverageValues() {
    HvrSampleUnit* p = publishedPoint.load();
    if (p == nullptr)
        return;
    const bool blank = p->getAlarm() && p->type.load() != HvrSampleUnit::TypeDummy;
    auto value = [blank](const std::atomic<float>& v) { return blank ? kNoValue : v.load(); };
    storeTemperatureAvg(value(waterTemperature), MeasuredType::TEMPERATURE_HVR);
    storeConcentrationAvg(value(turbidity), MeasuredType::CONC_TURBIDITY);
    storeConcentrationAvg(value(pH), MeasuredType::CONC_PH);
    storeConcentrationAvg(value(pah), MeasuredType::CONC_RAW_PAH);
    storeConcentrationAvg(value(correctedPah), MeasuredType::CONC_PAH);
    storeConcentrationAvg(value(pahPheValue), MeasuredType::CONC_PAH_PHE);
    __signal(SPE_ZEZ_TPA_AVG_READY, Var(p->getNumber()));
}

} // namespace sigprocd
