// The write side of the model's feeds: settings, LAN, read-out values, the operating state, the
// event lists, the maintenance actions and the calibration dialogues, as the panel application
// delivers them from the controller, and the two panel keys that start or stop work.
//
// Every operation changes the records under the model's mutex and lets go of it before it calls
// the request channel or the panel controller (the controller's mutex may be held while the
// model's is taken, never the other way round).

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>

#include "panelui/Controller.h"
#include "panelui/LEDs.h"
#include "panelui/LcpEventLog.h"
#include "panelui/ParamData.h"
#include "panelui/ReadOutSetup.h"
#include "records/EventMsg.h"

namespace {

using Guard = std::lock_guard<std::mutex>;

// Panel text ids used as values.
constexpr int kEnabled = 78;
constexpr int kDisabled = 79;
constexpr int kDone = 90;
constexpr int kCalibrating = 91;
constexpr int kSaving = 92;
constexpr int kPressOkToResetAlarms = 93;
constexpr int kAlarmsCleared = 94;
constexpr int kPressOkToResetPassword = 95;
constexpr int kPasswordHasBeenReset = 96;
constexpr int kSwitchingToCalibration = 113;
constexpr int kCalibrationFailed = 116;
constexpr int kActivateVerification = 119;
constexpr int kExitVerification = 120;

// Records by id.
enum : std::uint32_t {
    eventLogResetAlarms = 15,
    sensorPartNo = 24,
    sensorOsRevNo = 27,
    localControl = 29,
    resetPassword = 30,
    startVerificationMode = 36,
    pHCalibrationPreparing = 46,
    pHCalibrationpH7Status = 49,
    pHCalibrationpH4Status = 52,
    pHCalibrationSaving = 55,
    turbCalibrationPreparing = 57,
    turbCalibrationRefValue = 59,
    turbCalibrationCalibrating = 60,
    turbCalibrationSaving = 62,
    pahCalibrationPreparing = 64,
    pahCalibrationCalibrating = 67,
    pahCalibrationSaving = 71,
    concPAH = 125,
    concTurbidity = 126,
    concPH = 127,
    concTemperature = 128,
    concPAHphe = 129,
    // The four sample points use consecutive ids, 130 to 133 here and 134 to 137 for pressTPA1;
    // the setters add 0 to 3 to the first one.
    tempTPA1 = 130,
    pressTPA1 = 134,
    concRawPAH = 138,
    sensorState = 142,
    lanIpAddress = 148,
    lanGateway = 149,
    lanNetmask = 150,
    lanHostname = 152,
    lanDHCP = 153,
    lanMAC = 154,
    eventLogStatus = 155,
    eventWarning = 162,
    eventAlarm = 163,
    eventMaintanence = 164,
    autoStart = 167,
    pahRange = 168,
    displayPah = 169,
};

// Controller modes.
constexpr int kStandby = 0;
// These values are what the low byte of the sensorState record holds; the bits above it carry the
// sample point and the averaged mark.
constexpr int kStarting = 1;
constexpr int kSensing = 2;
constexpr int kStopping = 3;
constexpr int kVerification = 6;

// The id must belong to an existing record, because the result is followed without a null check.
// Callers hold the model mutex while they use the reference.
Parameter& rec(std::uint32_t id) {
    return *param::recordById(id);
}

// Marks the record valid; 1 when it was waiting for a value. Model mutex held.
int confirm(Parameter& p) {
    // Read before valid is overwritten. setValue clears valid when it sends a request, so 1 tells
    // the caller that this delivery ended such a wait, and 0 that it came unasked.
    const int waited = p.valid == 0 ? 1 : 0;
    p.valid = 1;
    return waited;
}

// Expects the model mutex to be held already, unlike setSwitch below, which takes it itself.
void setChoice(std::uint32_t id, int value) {
    Parameter& p = rec(id);
    p.intValue = value;
    p.valid = 1;
}

// Stores a text id rather than the flag: 0 becomes 79 and any other number 78. Returns what
// confirm reports.
int setSwitch(std::uint32_t id, int enabled) {
    Guard g(ParamData::mutex());
    Parameter& p = rec(id);
    p.intValue = enabled != 0 ? kEnabled : kDisabled;
    return confirm(p);
}

// The array reference keeps sizeof at 100; with a plain pointer it would be the pointer's size.
// Longer text is cut to 99 characters, leaving room for the closing zero.
void copyDhcpText(char (&to)[100], const std::string& text) {
    const std::size_t n = std::min(text.size(), sizeof to - 1);
    std::memcpy(to, text.data(), n);
    to[n] = 0;
}

// lanDHCP is left out because its record holds an on/off text id in intValue, not a text.
bool isLanText(int id) {
    return id == lanIpAddress || id == lanGateway || id == lanNetmask || id == lanHostname ||
           id == lanMAC;
}

// Adds (set) or removes (clear) an event number in the record's list; a cleared event carries
// the number after the one of its set event. Model mutex held.
void updateList(Parameter& p, int number, bool set) {
    // Nothing checks for a number that is already listed. Setting 40 twice gives two entries, and
    // clearing with 41 removes both, since std::erase drops each match.
    if (set) {
        p.list.push_back(number);
        return;
    }
    std::erase(p.list, number - 1);
}

} // namespace

// ---- settings ----

int ParamData::setAutoStart(int enabled) {
    return setSwitch(autoStart, enabled);
}

int ParamData::setLocalControl(int enabled) {
    return setSwitch(localControl, enabled);
}

int ParamData::setDisplayPah(int enabled) {
    return setSwitch(displayPah, enabled);
}

int ParamData::setEventLogConf(int enabled) {
    return setSwitch(eventLogStatus, enabled);
}

// The choice is stored without a check against the record's list, which paramDataInit fills with
// 109 and 110.
int ParamData::setPahRange(ParameterID choice) {
    Guard g(mutex());
    Parameter& p = rec(pahRange);
    p.intValue = choice;
    return confirm(p);
}

// Differs from setDisplayPah only in letter case: that one stores the on/off setting, this one
// changes which concentration the read-out line shows.
void ParamData::setDisplayPAH(bool pah) {
    // Line 3 of read-out setup 0 shows PAH or its phenanthrene equivalent.
    ReadOutSetup::getInstance()->setReadOutSetupParameter(0, 3, pah ? concPAH : concPAHphe);
}

void ParamData::setTimeRequired(bool) {}

// An id outside 24 to 27 stores nothing, yet the form is still told to refresh. The inner block
// ends the lock before the controller is called.
void ParamData::setSensorInfo(std::string text, int which) {
    if (which >= static_cast<int>(sensorPartNo) && which <= static_cast<int>(sensorOsRevNo)) {
        Guard g(mutex());
        rec(static_cast<std::uint32_t>(which)).text = std::move(text);
    }
    Controller::invalidateParameterData();
}

// Points count from 0 here, so the four are 0 to 3; others are ignored.
void ParamData::setTPAType(int point, int type) {
    if (point < 0 || point > 3)
        return;
    Guard g(mutex());
    samplePointType[point] = type;
}

void ParamData::setTPAEnabled(int point, bool enabled) {
    if (point < 0 || point > 3)
        return;
    Guard g(mutex());
    samplePointEnabled[point] = enabled;
}

// ---- LAN ----

void ParamData::setDHCPIp(std::string text) {
    // Only the buffer changes here. The address record takes the text at the next
    // setNetworkInfoLan call made while DHCP is on, so the DHCP texts should arrive before that
    // call.
    Guard g(mutex());
    copyDhcpText(dhcpAddress, text);
}

void ParamData::setDHCPGateway(std::string text) {
    Guard g(mutex());
    copyDhcpText(dhcpGateway, text);
}

void ParamData::setDHCPNetmask(std::string text) {
    Guard g(mutex());
    copyDhcpText(dhcpNetmask, text);
}

// Works in two stages: store and confirm the delivered value, then bring the three address records
// in line with the DHCP switch. The second stage runs for any id, even one that matched nothing
// and returns 0.
int ParamData::setNetworkInfoLan(std::string value, int id) {
    Guard g(mutex());
    int result = 0;
    if (isLanText(id)) {
        Parameter& p = rec(static_cast<std::uint32_t>(id));
        p.text = std::move(value);
        result = confirm(p);
    } else if (id == lanDHCP) {
        Parameter& p = rec(lanDHCP);
        // Only the exact text "1" switches DHCP on; anything else, an empty text included,
        // switches it off.
        p.intValue = value == "1" ? kEnabled : kDisabled;
        result = confirm(p);
    }
    // While DHCP is on the addresses show what DHCP gave and cannot be edited.
    const std::uint32_t addresses[] = {lanIpAddress, lanGateway, lanNetmask};
    // Switching DHCP off frees the fields for editing but leaves their texts, so the last DHCP
    // values stay until new ones are delivered.
    if (rec(lanDHCP).intValue == kDisabled) {
        for (std::uint32_t a : addresses)
            rec(a).access = 0;
    } else {
        const char* dhcp[] = {dhcpAddress, dhcpGateway, dhcpNetmask};
        for (int i = 0; i < 3; ++i) {
            // This replaces even an address stored a few lines above: with DHCP on, a delivered
            // address is confirmed but the DHCP text is what remains.
            rec(addresses[i]).text = dhcp[i];
            rec(addresses[i]).access = 2;
        }
    }
    return result;
}

// Appends to out instead of replacing it, so start with an empty string. DHCP switched off and an
// unknown id both append nothing.
void ParamData::getNetworkInfoLan(std::string& out, int id) {
    Guard g(mutex());
    if (isLanText(id))
        out += rec(static_cast<std::uint32_t>(id)).text;
    else if (id == lanDHCP && rec(lanDHCP).intValue == kEnabled)
        out += "1";
}

// ---- read-out values ----

namespace {
// The value is stored as it comes, -1 included; getValue decides at reading time whether it is
// shown, missing or raised to 0. The form is not told to refresh from here.
void setReadOutValue(std::uint32_t id, float value) {
    Guard g(ParamData::mutex());
    Parameter& p = rec(id);
    p.floatValue = value;
    p.valid = 1;
}
} // namespace

// Readers get this value only in panel modes 1 and 2; in modes 0 and 3 getValue answers -1
// whatever is stored here.
void ParamData::setConcentrationPAH(float value) {
    setReadOutValue(concPAH, value);
}
void ParamData::setConcentrationTurbidity(float value) {
    setReadOutValue(concTurbidity, value);
}
void ParamData::setConcentrationPH(float value) {
    setReadOutValue(concPH, value);
}
void ParamData::setConcentrationTemperature(float value) {
    setReadOutValue(concTemperature, value);
}
void ParamData::setConcentrationPAHphe(float value) {
    setReadOutValue(concPAHphe, value);
}
// Unlike the concentrations, the temperatures and pressures of the sample points can be read in
// every mode and state, and reading them sends no request.
void ParamData::setTemperatureTPA1(float value) {
    setReadOutValue(tempTPA1, value);
}
void ParamData::setTemperatureTPA2(float value) {
    setReadOutValue(tempTPA1 + 1, value);
}
void ParamData::setTemperatureTPA3(float value) {
    setReadOutValue(tempTPA1 + 2, value);
}
void ParamData::setTemperatureTPA4(float value) {
    setReadOutValue(tempTPA1 + 3, value);
}
void ParamData::setPressureTPA1(float value) {
    setReadOutValue(pressTPA1, value);
}
void ParamData::setPressureTPA2(float value) {
    setReadOutValue(pressTPA1 + 1, value);
}
void ParamData::setPressureTPA3(float value) {
    setReadOutValue(pressTPA1 + 2, value);
}
void ParamData::setPressureTPA4(float value) {
    setReadOutValue(pressTPA1 + 3, value);
}
// Record 138 lies apart from 125 to 129, but getValue applies the same mode filter to it.
void ParamData::setConcentrationRawPAH(float value) {
    setReadOutValue(concRawPAH, value);
}

// ---- operating state ----

void ParamData::eventSensorStateUpdate(int m) {
    // Reduces the controller mode to four panel modes: 0 gives 0, 2 and 6 give 1, 1, 3 and 5 give
    // 2, and any other number gives 3.
    int panelMode;
    {
        Guard g(mutex());
        if (m == kStandby)
            panelMode = 0;
        else if (m == kSensing || m == kVerification)
            panelMode = 1;
        else if (m == kStarting || m == kStopping || m == 5)
            panelMode = 2;
        else
            panelMode = 3;
        // getValue tests this shared mode, so from here on a read of a concentration follows the
        // new mode.
        mode = panelMode;
        rec(startVerificationMode).intValue =
            m == kVerification ? kExitVerification : kActivateVerification;
        // The sample point and the averaged bit describe the last value and stay; only the low
        // byte carries the mode, so an out-of-range mode cannot reach the other bits.
        Parameter& state = rec(sensorState);
        // The local name hides the model's own start state, which is not changed here. With 0x8302
        // stored, mode 3 gives 0x8303: point 3 and the averaged bit remain.
        state.intValue = (state.intValue & 0xFF00) | (m & 0xFF);
    }
    // Runs after the lock has ended. The LED uses the local panelMode, so it shows the mode set by
    // this call; panel modes 2 and 3 share LED status 2.
    Controller::invalidateParameterData();
    LEDs::setLEDStatus(LEDs::Mode, panelMode == 0 ? 0 : panelMode == 1 ? 1 : 2);
}

namespace {
void setSamplePointWord(ParamData& model, int point, int base) {
    {
        // Point 3 gives 0x0302 for a live value and 0x8302 for an averaged one. The point has to
        // fit in bits 8 to 11, or it would run into the bits above.
        Guard g(ParamData::mutex());
        model.currentSamplePoint = point;
        Parameter& state = rec(sensorState);
        // The base carries mode 2 in its low byte, so a late value written while stopping would
        // turn the word back to sensing. currentSamplePoint is updated even then.
        if ((state.intValue & 0xFF) != kStopping)
            state.intValue = base + point * 256;
    }
    Controller::invalidateParameterData();
}
} // namespace

void ParamData::sensorStateLiveUpdate(int point) {
    setSamplePointWord(*this, point, 0x0002);
}

void ParamData::sensorStateAvgUpdate(int point) {
    setSamplePointWord(*this, point, 0x8002);
}

void ParamData::sensorStateTpaUpdate(int) {}

// Fills in the point before the first value has named one. Point 0 stands for none in the word,
// hence the range 1 to 15.
void ParamData::sensorStateCurrentPoint(int point) {
    if (point < 1 || point > 15)
        return;
    {
        Guard g(mutex());
        Parameter& state = rec(sensorState);
        // Acts only while sensing with no point in the word, so a point set by a value is not
        // overwritten. 0x0002 with point 4 becomes 0x0402.
        if ((state.intValue & 0xFF) != kSensing || (state.intValue & 0x0F00) != 0)
            return;
        currentSamplePoint = point;
        state.intValue = 0x0002 + point * 256;
    }
    Controller::invalidateParameterData();
}

// ---- events ----

void ParamData::setEventLog(const EventMsg& message, int kind, int slot) {
    // Each message goes into the log, but only the four set and cleared types go on to change the
    // active lists. The message type, not kind, picks the record; kind is passed on to the log
    // entry.
    const int number = static_cast<int>(message.number());
    LcpEvent event(number, kind, message.timeStamp.seconds);
    event.setText(message.asText());
    event.setShortText(message.asShortText());
    event.setTypeString(message.typeText());
    // Must stay ahead of the switch, whose default returns: later, messages of other types would
    // not be logged.
    LcpEventLog::insertEvent(slot, event);

    const unsigned type = message.type();
    std::uint32_t own;
    bool set;
    switch (type) {
    case EventMsg::WarningSet:
        own = eventWarning;
        set = true;
        break;
    case EventMsg::WarningCleared:
        own = eventWarning;
        set = false;
        break;
    case EventMsg::AlarmSet:
        own = eventAlarm;
        set = true;
        break;
    case EventMsg::AlarmCleared:
        own = eventAlarm;
        set = false;
        break;
    default:
        return;
    }
    bool anyActive;
    {
        Guard g(mutex());
        Parameter& p = rec(own);
        updateList(p, number, set);
        // Looks at both lists, so clearing the last warning does not end the reset prompt while an
        // alarm is still listed.
        anyActive = !rec(eventAlarm).list.empty() || !rec(eventWarning).list.empty();
        p.active = anyActive ? 1 : 0;
    }
    // alarmsSet and alarmsReset lock the mutex themselves, so the block above has to end first.
    if (anyActive)
        alarmsSet();
    else
        alarmsReset();
    if (set)
        LcpEventLog::addActiveEvent(event);
    else
        LcpEventLog::removeActiveEvent(number - 1);
}

// Empties one kind, 162 or 163, and leaves the other list alone. The prompt and both active flags
// follow the two lists together, so they stay on while the other kind has entries.
void ParamData::clearActiveEvents(int kind) {
    if (kind != eventWarning && kind != eventAlarm)
        return;
    bool anyActive;
    {
        Guard g(mutex());
        Parameter& p = rec(static_cast<std::uint32_t>(kind));
        p.list.clear();
        anyActive = !rec(eventAlarm).list.empty() || !rec(eventWarning).list.empty();
        rec(eventAlarm).active = anyActive ? 1 : 0;
        rec(eventWarning).active = anyActive ? 1 : 0;
    }
    if (anyActive)
        alarmsSet();
    else
        alarmsReset();
    LcpEventLog::removeActiveEventsOfType(kind);
}

// Takes in an event that is already active without writing a log entry. Type and kind must agree,
// WarningSet with 162 or AlarmSet with 163; cleared events are ignored. Numbers add up, so empty
// the list with clearActiveEvents before delivering it again.
void ParamData::setActiveEvent(const EventMsg& message, int kind) {
    const unsigned type = message.type();
    const bool warning = type == EventMsg::WarningSet && kind == eventWarning;
    const bool alarm = type == EventMsg::AlarmSet && kind == eventAlarm;
    if (!warning && !alarm)
        return;
    const int number = static_cast<int>(message.number());
    LcpEvent event(number, kind, message.timeStamp.seconds);
    event.setText(message.asText());
    event.setShortText(message.asShortText());
    event.setTypeString(message.typeText());
    {
        Guard g(mutex());
        Parameter& p = rec(static_cast<std::uint32_t>(kind));
        updateList(p, number, true);
        p.active = 1;
    }
    alarmsSet();
    LcpEventLog::addActiveEvent(event);
}

// Uses the same numbering as the alarms, where a clear carries the set number plus one, but
// depends on its own list alone and leaves the reset prompt as it is.
void ParamData::eventMaintenanceUpdate(int number, bool set) {
    Guard g(mutex());
    Parameter& p = rec(eventMaintanence);
    updateList(p, number, set);
    p.active = p.list.empty() ? 0 : 1;
}

// ---- maintenance actions ----

void ParamData::alarmsSet() {
    // Locks on its own, so a caller must have released the mutex. The reset record changes from
    // its start text 94 to 93.
    Guard g(mutex());
    setChoice(eventLogResetAlarms, kPressOkToResetAlarms);
}

void ParamData::alarmsReset() {
    Guard g(mutex());
    setChoice(eventLogResetAlarms, kAlarmsCleared);
}

void ParamData::passwordSet() {
    Guard g(mutex());
    setChoice(resetPassword, kPressOkToResetPassword);
}

void ParamData::passwordReset() {
    Guard g(mutex());
    setChoice(resetPassword, kPasswordHasBeenReset);
}

// A new range restarts the progress at 0, so it has to come before the first increment of a run.
void ParamData::setDiagnosticsRange(int count) {
    Guard g(mutex());
    diagnosticsCount = count;
    diagnosticsProgress = 0;
}

void ParamData::incrementCurrentDiagnostics() {
    Guard g(mutex());
    ++diagnosticsProgress;
}

// Moves the record to its next choice locally: no request is sent and valid is unchanged. Record
// 168 goes from 109 to 110 and back to 109. An unknown id or an empty list changes nothing.
void ParamData::setNextChoice(ParameterID id) {
    Guard g(mutex());
    Parameter* p = param::recordById(static_cast<std::uint32_t>(id));
    if (p == nullptr || p->choices.empty())
        return;
    const std::vector<std::int32_t>& list = p->choices;
    const int old = p->intValue;
    if (old == list.back()) {
        p->intValue = list.front();
        return;
    }
    // Compares with the saved old value: testing intValue itself would match again after each step
    // and run on to the end of the list. A value that is not listed stays.
    for (std::size_t i = 0; i + 1 < list.size(); ++i)
        if (list[i] == old)
            p->intValue = list[i + 1];
}

// ---- calibration dialogues ----

namespace {
// Sets the dialogue steps, marks them valid and lets the form show them.
void showSteps(std::initializer_list<std::pair<std::uint32_t, int>> steps) {
    {
        // One lock covers the whole list, so no reader sees half of the steps changed. It ends
        // before the controller is asked to refresh.
        Guard g(ParamData::mutex());
        for (const auto& [id, value] : steps)
            setChoice(id, value);
    }
    Controller::invalidateParameterData();
}
} // namespace

void ParamData::phCalibrationStarted() {
    {
        Guard g(mutex());
        // Failure is the preset, so getCalibrationResolution reports it until finishCalibration
        // stores the real result.
        calibrationResultText = kCalibrationFailed;
    }
    showSteps({{pHCalibrationPreparing, kDone}});
}

void ParamData::ph7Calibrated() {
    showSteps({{pHCalibrationpH7Status, kDone}});
}

void ParamData::ph4Calibrated() {
    showSteps({{pHCalibrationpH4Status, kDone}});
}

// Puts the values of the last run back to neutral, measured 0 and scale 1, before the form shows
// the first step as done.
void ParamData::turbCalibrationStarted() {
    {
        Guard g(mutex());
        turbidityMeasured = 0.0f;
        turbidityCorrected = 1.0f;
        calibrationResultText = kCalibrationFailed;
    }
    showSteps({{turbCalibrationPreparing, kDone}});
}

void ParamData::setTurbCalibrationMeasuredValue(float value) {
    Guard g(mutex());
    turbidityMeasured = value;
}

void ParamData::turbCalibrationCorrectedValue(float value) {
    {
        Guard g(mutex());
        // Stored before the step is shown as done, so a form that then asks
        // getTurbCalibrationScale finds the new value.
        turbidityCorrected = value;
    }
    showSteps({{turbCalibrationCalibrating, kDone}});
}

// Scale 1 and offset 0 leave a value unchanged, so these are what the getters return until the
// feed delivers its own.
void ParamData::pahCalibrationStarted() {
    {
        Guard g(mutex());
        pahScale = 1.0f;
        pahOffset = 0.0f;
        calibrationResultText = kCalibrationFailed;
    }
    showSteps({{pahCalibrationPreparing, kDone}});
}

// Puts the step back from done (90) to calibrating (91), so it can be shown again within the same
// run.
void ParamData::pahCalibrationResetCalibrating() {
    showSteps({{pahCalibrationCalibrating, kCalibrating}});
}

void ParamData::pahReferenceReceived() {
    showSteps({{pahCalibrationCalibrating, kDone}});
}

// Only stores the number; neither a step nor the form changes, and the same goes for the offset.
void ParamData::pahScaleReceived(float value) {
    Guard g(mutex());
    pahScale = value;
}

void ParamData::pahOffsetReceived(float value) {
    Guard g(mutex());
    pahOffset = value;
}

float ParamData::getTurbCalibrationScale() {
    Guard g(mutex());
    return turbidityCorrected;
}

float ParamData::getPahScale() {
    Guard g(mutex());
    return pahScale;
}

float ParamData::getPahOffset() {
    Guard g(mutex());
    return pahOffset;
}

// Returns a text id, which is 116 from the start of a run until its exit.
int ParamData::getCalibrationResolution() {
    Guard g(mutex());
    return calibrationResultText;
}

// A false set here lasts until the next exit, because finishCalibration turns it back to true.
void ParamData::paramDataSetCalibrationCancelable(bool cancelable) {
    Guard g(mutex());
    calibrationCancelable = cancelable;
}

namespace {
// The end of a calibration: its steps show the end and the result, the form moves to the last
// step, then the steps are set up for the next run.
void finishCalibration(ParamData& model, std::initializer_list<std::uint32_t> done,
                       std::uint32_t saving, int resultText,
                       std::initializer_list<std::pair<std::uint32_t, int>> next,
                       const std::function<void()>& alsoNext = {}) {
    {
        // The order matters. The end and the result are stored first, then the controller shows
        // them with the mutex free, and only then are the steps reset. Resetting earlier would let
        // the form show the texts of the next run.
        Guard g(ParamData::mutex());
        for (std::uint32_t id : done)
            rec(id).intValue = kDone;
        rec(saving).intValue = kSaving;
        model.calibrationResultText = resultText;
    }
    Controller::invalidateParameterData();
    Controller::selectLastChildAndUpdateForm();
    Guard g(ParamData::mutex());
    // alsoNext runs with the mutex held, so it must not lock or call a method that does. The test
    // is needed because calling an empty std::function throws.
    if (alsoNext)
        alsoNext();
    for (const auto& [id, value] : next)
        setChoice(id, value);
    model.calibrationCancelable = true;
}
} // namespace

// Steps 46, 49 and 52 first show 90 and step 55 shows 92. Afterwards 46 returns to 113, 49 and 52
// to 91, and 55 keeps 92.
void ParamData::phCalibrationExit(int resultText) {
    finishCalibration(*this,
                      {pHCalibrationPreparing, pHCalibrationpH7Status, pHCalibrationpH4Status},
                      pHCalibrationSaving, resultText,
                      {{pHCalibrationSaving, kSaving},
                       {pHCalibrationpH4Status, kCalibrating},
                       {pHCalibrationpH7Status, kCalibrating},
                       {pHCalibrationPreparing, kSwitchingToCalibration}});
}

void ParamData::turbCalibrationExit(int resultText) {
    finishCalibration(*this, {turbCalibrationCalibrating, turbCalibrationPreparing},
                      turbCalibrationSaving, resultText,
                      {{turbCalibrationSaving, kSaving},
                       {turbCalibrationCalibrating, kCalibrating},
                       {turbCalibrationPreparing, kSwitchingToCalibration}},
                      [this] {
                          // Runs under the lock of finishCalibration. turbidityCorrected is left
                          // alone, so the scale of this run can still be read until the next
                          // start.
                          turbidityMeasured = 0.0f;
                          Parameter& reference = rec(turbCalibrationRefValue);
                          // The same 0.1 that paramDataInit gives this reference as start value
                          // and lower limit.
                          reference.floatValue = 0.1f;
                          reference.valid = 1;
                      });
}

// pahScale and pahOffset keep the results of this run; the next pahCalibrationStarted resets them.
void ParamData::pahCalibrationExit(int resultText) {
    finishCalibration(*this, {pahCalibrationCalibrating, pahCalibrationPreparing},
                      pahCalibrationSaving, resultText,
                      {{pahCalibrationSaving, kSaving},
                       {pahCalibrationCalibrating, kCalibrating},
                       {pahCalibrationPreparing, kSwitchingToCalibration}});
}

// ---- panel keys ----

void ParamData::paramDataHandleStartStop(int) {
    int controllerMode;
    {
        Guard g(mutex());
        // The mask removes the sample point and the averaged bit: 0x8302 gives 2, which counts as
        // sensing.
        controllerMode = rec(sensorState).intValue & 0xFF;
    }
    // One key does both: standby sends 1 to start, while starting, sensing and verification send 0
    // to stop. While stopping, or in any other mode, the key does nothing. The argument is
    // ignored.
    if (controllerMode == kStandby)
        request(sensorState, 1);
    else if (controllerMode == kStarting || controllerMode == kSensing ||
             controllerMode == kVerification)
        request(sensorState, 0);
}

// Does nothing while cancelling is blocked. Otherwise leaf 37, 38 or 39 sends 0 to request 145,
// 146 or 147. No step changes here; that is left to the exit methods.
void ParamData::paramDataHandleAbortCalibration(ParameterID leaf) {
    bool cancelable;
    {
        Guard g(mutex());
        cancelable = calibrationCancelable;
    }
    if (!cancelable)
        return;
    switch (leaf) {
    case 37:
        request(145, 0);
        break;
    case 38:
        request(146, 0);
        break;
    case 39:
        request(147, 0);
        break;
    default:
        // Another leaf sends no request and only leaves a line on stderr.
        std::fprintf(stderr, "paramDataHandleAbortCalibration ID: %d\n", static_cast<int>(leaf));
        break;
    }
}
