#include "DateTime.h"

#include "EventLogCommon.h"
#include "basis/Log.h"
#include "basis/LogLimiter.h"
#include "basis/Signal.h"
#include "setstore/ConfDb.h"
#include "toolbox/ExternalTool.h"
#include "toolbox/SystemClock.h"

#include <cctype>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace {

const char* const kTimeSyncUnit = "systemd-timesyncd.service";
constexpr int64_t kFailureLogIntervalMs = 60000;

// A host name (letters, digits, inner hyphens, dot-separated labels) or a dotted quad: never
// anything a tool could read as an option.
bool isHostOrAddress(const std::string& text) {
    if (text.empty() || text.size() > 253)
        return false;
    size_t label = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '.') {
            if (label == 0 || text[i - 1] == '-')
                return false;
            label = 0;
            continue;
        }
        if (c == '-') {
            if (label == 0)
                return false;
        } else if (!std::isalnum(c)) {
            return false;
        }
        if (++label > 63)
            return false;
    }
    return label != 0 && text.back() != '-';
}

} // namespace

// The tools of the network-time switch run again at every change of the time source or
// server, and at every re-announcement of the active set: a tool that fails the same way each
// time is reported at most once a minute (per service).
ZELToolResult DateTime::runLimited(const std::string& tool, const std::vector<std::string>& args) {
    ZELToolIo io;
    io.failureLines = tool == "fw_setenv" ? &setenvFailures : &systemctlFailures;
    return ZELRunTool(tool, args, io);
}

bool DateTime::startTimeSync() {
    runLimited("systemctl", {"enable", kTimeSyncUnit});
    return runLimited("systemctl", {"start", kTimeSyncUnit}).ok();
}

DateTime::DateTime()
    : ackTimer("DateTime1", TimerPool::instance()), hourlyTimer("DateTime2", TimerPool::instance()),
      gpsTimer("DateTime3", TimerPool::instance()), setenvFailures(kFailureLogIntervalMs),
      systemctlFailures(kFailureLogIntervalMs), lookupFailures(kFailureLogIntervalMs) {
    setName("DateTime");
}

DateTime::~DateTime() = default;

void DateTime::init(std::shared_ptr<Signaller> server, std::shared_ptr<Signaller> panel,
                    std::shared_ptr<ConfDb> params) {
    const std::shared_ptr<Task> self = shared_from_this();
    hourlyTimer.setRepeat(true);
    hourlyTimer.setTimeout(3600000);
    ZEZ_KAR2204::bindQueued(hourlyTimer, Signal::TIMEOUT, self,
                            [this](const Var&) { updateHWTime(); });
    hourlyTimer.start();
    gpsTimer.setRepeat(false);
    gpsTimer.setTimeout(500);
    ZEZ_KAR2204::bindQueued(gpsTimer, Signal::TIMEOUT, self, [this](const Var&) { delayedSync(); });
    ackTimer.setRepeat(false);
    ackTimer.setTimeout(500);
    ZEZ_KAR2204::bindQueued(ackTimer, Signal::TIMEOUT, self,
                            [this](const Var&) { sendSettingAcks(); });
    for (Signaller* source : {server.get(), panel.get()})
        if (source != nullptr)
            ZEZ_KAR2204::bindQueued(*source, Signal::USER_ZEZ_SET_DATETIME, self,
                                    [this](const Var& v) { handleSetDateTime(v.toInt32Type()); });
    if (server)
        ZEZ_KAR2204::bindQueued(*server, Signal::USER_ZEZ_GET_DATETIME, self,
                                [this](const Var&) { handleGetDateTime(); });
    parameters = std::move(params);
    if (parameters)
        ZEZ_KAR2204::bindQueued(*parameters, Signal::PARAMETER_CHANGED_ID, self,
                                [this](const Var& v) { handleParamChange(static_cast<short>(v)); });
}

void DateTime::handleSetDateTime(int time) {
    ZELLogMsg(2, "Setting UNIX time");
    const int32_t old = static_cast<int32_t>(::time(nullptr));
    if (!ZELSetSystemClock(static_cast<time_t>(time)))
        ZELLogMsg(2, "Failed to set clock");
    __signal(Signal::SYS_SET_HWCLOCK, Var(Var::CharType));
    // Difference taken modulo 2^32 as the signed 32-bit times travel.
    const int32_t d =
        static_cast<int32_t>(static_cast<uint32_t>(time) - static_cast<uint32_t>(old));
    if (d < -1 || d > 1)
        __signal(Signal::ZEZ_TIME_ADJUSTED, Var(static_cast<int>(d)));
    // Each setting is answered to its own asker, however many come within the delay: the
    // timer, started by the first of them, answers all that wait. It is started for nobody in
    // particular, so that it keeps no asker's origin.
    settingAskers.push_back(RequestOrigin::current());
    if (settingAskers.size() == 1) {
        RequestOrigin::Scope nobody(nullptr);
        ackTimer.start();
    }
}

void DateTime::sendSettingAcks() {
    std::vector<std::shared_ptr<RequestOrigin>> askers;
    askers.swap(settingAskers);
    for (std::shared_ptr<RequestOrigin>& asker : askers) {
        RequestOrigin::Scope scope(std::move(asker));
        sendDateAck();
    }
}

void DateTime::handleGetDateTime() {
    sendDateAck();
}

void DateTime::sendDateAck() {
    __signal(Signal::ZEZ_USER_DATETIME_ACK, Var(static_cast<int>(::time(nullptr))));
}

void DateTime::updateHWTime() {
    const std::string source = parameters->getValue(ConfDb::TimeSyncSource).toStringType();
    if (source == "manual" || (source == "ntp" && ntpAvail))
        __signal(Signal::SYS_SET_HWCLOCK, Var(Var::CharType));
}

void DateTime::setUpdateNTPEnabled() {
    const std::string source = parameters->getValue(ConfDb::TimeSyncSource).toStringType();
    bool started = false;
    if (source == "ntp") {
        const std::string server = parameters->getValue(ConfDb::TimeSyncIDURL).toStringType();
        if (isHostOrAddress(server))
            runLimited("fw_setenv", {"NTP_IP_ADDR", server});
        else
            ZELLogMsg(1,
                      "DateTime: time server \"%s\" is not a host name or address; "
                      "NTP_IP_ADDR left unchanged",
                      server.c_str());
        started = startTimeSync();
    } else {
        // A probe: its exit status is not looked at, only whether it printed the variable. A
        // device without NTP_IP_ADDR exits 1 here, at every call, and that is an answer, not a
        // failure; its error output is discarded. A look-up that could not run at all is
        // reported at most once a minute.
        std::string out;
        ZELToolIo io;
        io.output = &out;
        io.discardErrors = true;
        io.exitIsAnswer = true;
        io.failureLines = &lookupFailures;
        ZELRunTool("fw_printenv", {"NTP_IP_ADDR"}, io);
        if (!out.empty())
            runLimited("fw_setenv", {"NTP_IP_ADDR"});
        if (source == "manual" &&
            parameters->getValue(ConfDb::SensorDHCPEnabled).toStringType() == "1")
            started = startTimeSync();
    }
    ntpAvail = started;
    __signal(Signal::ZEZ_USER_NTP_AVAILABLE, Var(ntpAvail));
}

void DateTime::handleParamChange(short id) {
    switch (id) {
    case ConfDb::TimeSyncSource: {
        setUpdateNTPEnabled();
        const std::string source = parameters->getValue(ConfDb::TimeSyncSource).toStringType();
        if ((source == "gps" || source == "manual") &&
            parameters->getValue(ConfDb::GPSEnabled).toBoolType())
            updateHWTime();
        break;
    }
    case ConfDb::TimeSyncIDURL:
        setUpdateNTPEnabled();
        break;
    case ConfDb::GPSEnabled:
        if (parameters->getValue(ConfDb::GPSEnabled).toBoolType())
            gpsTimer.start();
        else
            gpsTimer.stop();
        break;
    default:
        break;
    }
}

void DateTime::delayedSync() {
    if (!parameters->getValue(ConfDb::GPSStatus).toBoolType())
        gpsTimer.start();
    else
        updateHWTime();
}
