// The panel library's request function: every code the panel sends to the controller, and
// the dialogues it moves on (USB actions, password reset, verification mode).

#include "LcpAppIf.h"
#include "ParamExchange.h"

#include "basis/Log.h"
#include "basis/Signal.h"

#include <ctime>

using namespace Signal;

namespace {
constexpr int RequestAlarmStates = 160;
constexpr int RequestState = 166;
// This is also the upper limit that lcpLibRequest accepts; a higher code needs that check widened.
constexpr int RequestConnectionStatus = 239;

constexpr int LevelUnlocked = 100;

// Panel texts the dialogues compare.
constexpr int TextResetAlarms = 93;
constexpr int TextResetPassword = 95;
constexpr int TextPasswordReset = 96;
constexpr int TextCreateDiagnostics = 97;
constexpr int TextDiagnosticsCreated = 99;
constexpr int TextInsertUsb = 100;
constexpr int TextMediaNotFound = 101;
constexpr int TextBeginUpdate = 102;
constexpr int TextSaveSetup = 103;
constexpr int TextSetupSaved = 104;
constexpr int TextRestoreSetup = 105;
constexpr int TextSetupRestored = 106;
constexpr int TextSaveLog = 107;
constexpr int TextLogSaved = 108;
constexpr int TextStartVerification = 119;
constexpr int TextStopVerification = 120;
constexpr int TextCreateCalibrationReport = 121;
constexpr int TextCalibrationReportCreated = 122;

// The USB dialogues: the text that starts the action, the text shown when it is done, the
// file the stick must hold (none: the stick alone) and the request sent.
struct UsbDialogue {
    // One row describes a whole dialogue, so a further USB action of this kind needs only a new
    // row. The software update on code 32 is not among them, because it runs on the panel side and
    // has its own path.
    int code;
    int startText;
    int doneText;
    const char* file;
    unsigned short signal;
};
constexpr UsbDialogue UsbDialogues[] = {
    {31, TextCreateDiagnostics, TextDiagnosticsCreated, nullptr, LCP_ZEZ_CREATE_DIAGNOSTICS},
    {33, TextSaveSetup, TextSetupSaved, nullptr, LCP_ZEZ_SAVESETUP},
    {34, TextRestoreSetup, TextSetupRestored, "Customized.txt", LCP_ZEZ_RESTORESETUP},
    {40, TextCreateCalibrationReport, TextCalibrationReportCreated, nullptr,
     LCP_ZEZ_SAVE_CALIBRATION_REPORT},
    {44, TextSaveLog, TextLogSaved, nullptr, LCP_ZEZ_SAVEMEASUREMENTLOG},
};

const UsbDialogue* findUsbDialogue(int code) {
    for (const UsbDialogue& d : UsbDialogues)
        if (d.code == code)
            return &d;
    return nullptr;
}

// Must list the same codes as the switch in calibrationRequest. A code missing here would run on
// through lcpLibRequest and never reach its calibration step.
bool isCalibrationCode(int code) {
    switch (code) {
    case 37:
    case 38:
    case 39:
    case 47:
    case 48:
    case 50:
    case 51:
    case 53:
    case 54:
    case 56:
    case 58:
    case 59:
    case 61:
    case 63:
    case 65:
    case 66:
    case 68:
    case 69:
    case 70:
    case 72:
    case 145:
    case 146:
    case 147:
        return true;
    default:
        return false;
    }
}

// Code 151 lies between the two ranges but is the reboot request, so it must stay out.
bool isLanCode(int code) {
    return (code >= 148 && code <= 150) || (code >= 152 && code <= 154);
}
} // namespace

// The first call prepares the model and starts the link; once the link is ready, a call merely
// asks for the state again. In the states between, nothing is sent, so a start in progress is not
// disturbed.
void LcpAppIf::sendStateGet() {
    const int state = linkState.load();
    if (state == LinkStart) {
        model->initReadoutSetup();
        // The state changes before the request goes out, so that the answer finds the link waiting
        // for it.
        setLinkState(LinkStateAsked);
        emitEmpty(USER_ZEZ_GET_STATE);
    } else if (state == LinkReady) {
        emitEmpty(USER_ZEZ_GET_STATE);
    }
}

void LcpAppIf::revalidate(int code) {
    model->setParameterValid(code);
}

// Sends the date held under the parameter as seconds. With zeroIsNow a date of 0 is replaced by
// the current time; without it 0 goes out as it is.
void LcpAppIf::sendDate(int parameter, unsigned short signal, bool zeroIsNow) {
    std::uint32_t seconds = model->takeDateSeconds(parameter);
    if (seconds == 0 && zeroIsNow)
        seconds = static_cast<std::uint32_t>(std::time(nullptr));
    __signal(signal, Var(static_cast<int>(seconds)));
}

void LcpAppIf::sendTimeSet() {
    // Zero is not replaced here: setting the controller's clock needs a time that was entered.
    sendDate(139, USER_ZEZ_SET_DATETIME, false);
}

void LcpAppIf::sendMeasurementInfoStartTimeSet() {
    sendDate(140, LCP_ZEZ_START_MEASUREMENTINFO_DATE, true);
}

void LcpAppIf::sendMeasurementInfoEndTimeSet() {
    sendDate(141, LCP_ZEZ_END_MEASUREMENTINFO_DATE, true);
}

// Starts a USB action only when the stick, and the named file if there is one, is present.
// Otherwise the dialogue goes to its last choice and no request is sent.
void LcpAppIf::usbDialogue(int code, const char* file, unsigned short signal) {
    // The dialogue moves on before the stick is tested, so a failed test replaces this choice with
    // the last one.
    model->setNextChoice(code);
    revalidate(code);
    if (!testUsbDir(file)) {
        model->setLastChoice(code);
        revalidate(code);
        return;
    }
    emitEmpty(signal);
}

void LcpAppIf::softwareUpdateRequest() {
    constexpr int code = SoftwareUpdateParameter;
    if (!testUsbDir(nullptr)) {
        model->setLastChoice(code);
        revalidate(code);
        return;
    }
    // This must come before the update starts. The update thread sets the last choice itself when
    // the copy or hand-over fails, and a later call here would cover that failure text.
    model->setNextChoice(code);
    // Only the search, the checksum and the thread's start are reported here: nonzero means no
    // usable file, an update already running or no thread. Failures in the copy come later from
    // updateSW.
    if (beginLcpSoftwareUpdate() != 0) {
        model->setLastChoice(code);
        revalidate(code);
    }
}

// Entry point for what the panel asks. Calibration, USB and LAN codes are taken out first, the
// rest goes through the switch. The result is 0 on every path, so it tells the caller nothing
// about success.
int LcpAppIf::lcpLibRequest(int code, int value) {
    if (code < 15 || code > 239)
        return 0;

    if (isCalibrationCode(code)) {
        calibrationRequest(code, value);
        return 0;
    }
    if (const UsbDialogue* d = findUsbDialogue(code)) {
        if (value == d->startText) {
            // The log is limited by a start and an end date, so both go to the controller before
            // the request to save it. A date not set is sent as the current time.
            if (code == 44) {
                sendMeasurementInfoStartTimeSet();
                sendMeasurementInfoEndTimeSet();
            }
            usbDialogue(code, d->file, d->signal);
        } else if (value == d->doneText) {
            // Confirming the done text brings the dialogue back to its start, ready for another
            // run.
            model->setFirstChoice(code);
            revalidate(code);
        } else if (value == TextInsertUsb || value == TextMediaNotFound) {
            // Confirming either stick message only moves the dialogue on; the action needs its
            // start text chosen again.
            model->setNextChoice(code);
            revalidate(code);
        }
        return 0;
    }

    if (isLanCode(code)) {
        // Outside LinkReady both reading and editing of LAN values are dropped, so an edit cannot
        // start while another is pending.
        if (linkState.load() != LinkReady)
            return 0;
        // Zero asks for the stored value, anything else says that the user has edited it.
        if (value == 0) {
            __signal(USER_ZEZ_DB_GET_ACTIVE, Var(paneld::findRefreshRow(code)->configId));
            // A LAN read always fetches these four ids too, five requests in all.
            for (short id : {170, 136, 137, 138})
                __signal(USER_ZEZ_DB_GET_ACTIVE, Var(id));
        } else {
            // The edit is opened first because emitSetEdit looks at the link state to decide
            // whether to note the value for confirmation.
            beginEdit(code);
            sendLanSet(code);
        }
        return 0;
    }

    switch (code) {
    case 15:
        if (value == TextResetAlarms)
            emitEmpty(USER_ZEZ_RESET_ALARMS);
        else
            revalidate(code);
        return 0;
    case 30:
        if (value == TextPasswordReset) {
            // OK on the done text brings the prompt back, so that the reset can be asked for
            // again without a restart of the panel.
            model->passwordSet();
        } else if (value != TextResetPassword) {
            // Any choice other than the two reset texts just makes the parameter valid again.
            revalidate(code);
        } else if (model->accessLevelA() == LevelUnlocked) {
            // Only the unlocked panel may reset the maintenance account's password.
            ZELLogMsg(LogToBoth, "paneld: reset of the maintenance account's password asked "
                                 "for on the panel; sent to the controller");
            emitEmpty(USER_ZEZ_RESET_PASSWORD);
        } else {
            ZELLogMsg(LogToBoth, "paneld: reset of the maintenance account's password refused: "
                                 "the panel is not unlocked at access level A");
            revalidate(code);
            model->showAccessRefused();
        }
        return 0;
    case 32:
        if (value == TextBeginUpdate) {
            softwareUpdateRequest();
        } else if (value == TextInsertUsb || value == TextMediaNotFound) {
            model->setNextChoice(code);
            revalidate(code);
        }
        return 0;
    // Stopping the verification uses the same signal as stopping a measurement in case 142.
    case 36:
        if (value == TextStartVerification)
            emitEmpty(USER_ZEZ_START_VERIFICATION_MODE);
        else if (value == TextStopVerification)
            emitEmpty(USER_ZEZ_STOP_MEASURING);
        else
            revalidate(code);
        return 0;
    case 139:
        if (value != 0)
            sendTimeSet();
        return 0;
    case 140:
        if (value != 0)
            sendMeasurementInfoStartTimeSet();
        return 0;
    case 141:
        if (value != 0)
            sendMeasurementInfoEndTimeSet();
        return 0;
    // Here 0 is a command of its own, stop, and not a request to read.
    case 142:
        emitEmpty(value == 0 ? USER_ZEZ_STOP_MEASURING : USER_ZEZ_START_MEASURING);
        return 0;
    case 151:
        if (value != 0)
            emitEmpty(USER_ZEZ_REBOOT);
        return 0;
    // These values can only be read; a nonzero value has no effect.
    case 24:
    case 25:
    case 26:
    case 27:
        if (value == 0)
            __signal(USER_ZEZ_DB_GET_ACTIVE, Var(paneld::findRefreshRow(code)->configId));
        return 0;
    // Zero reads the active value, any other value is the new choice. For code 168 and value 110
    // the edit is opened and "0-500" is sent under id 5000.
    case 29:
    case 155:
    case 167:
    case 168:
    case 169:
        if (value == 0) {
            __signal(USER_ZEZ_DB_GET_ACTIVE, Var(paneld::findRefreshRow(code)->configId));
            return 0;
        }
        beginEdit(code);
        switch (code) {
        case 29:
            sendLocalControlStatusSet(value);
            break;
        case 155:
            sendEventLogStatusSet(value);
            break;
        case 167:
            sendAutoStartStatusSet(value);
            break;
        case 168:
            sendPAHRangeStatusSet(value);
            break;
        // Only code 169 can get here, as the outer cases admit no other. A code added there needs
        // its own case, or it would set the PAH display.
        default:
            sendDisplayPahStatusSet(value);
            break;
        }
        return 0;
    // Switches two subscriptions together, which codes 157 and 159 switch singly. The pressure
    // subscription is left alone.
    case 156:
        if (value == 0) {
            __signal(LCP_ZEZ_SUBSCRIBE_CONC, Var(false));
            __signal(LCP_ZEZ_SUBSCRIBE_TEMP, Var(false));
        } else {
            __signal(LCP_ZEZ_SUBSCRIBE_TEMP, Var(true));
            __signal(LCP_ZEZ_SUBSCRIBE_CONC, Var(true));
        }
        return 0;
    case 157:
        __signal(LCP_ZEZ_SUBSCRIBE_TEMP, Var(value != 0));
        return 0;
    case 158:
        __signal(LCP_ZEZ_SUBSCRIBE_PRESS, Var(value != 0));
        return 0;
    case 159:
        __signal(LCP_ZEZ_SUBSCRIBE_CONC, Var(value != 0));
        return 0;
    case RequestAlarmStates:
        // Zero sends nothing, so the states are requested only when the panel turns to them.
        if (value != 0) {
            emitEmpty(USER_ZEZ_GET_WARNING_STATES);
            emitEmpty(USER_ZEZ_GET_ALARM_STATES);
        }
        return 0;
    case RequestState:
        sendStateGet();
        return 0;
    case RequestConnectionStatus:
        __signal(LCP_ZEZ_CONNECTION_STATUS, Var(value));
        return 0;
    // Codes within the accepted range but without a case are ignored.
    default:
        return 0;
    }
}
