// The parameter exchange with the controller's configuration store: active, edit and factory
// values in, set requests out.

#include "LcpAppIf.h"
#include "ParamExchange.h"

#include "basis/Log.h"
#include "basis/ParameterValueRecord.h"
#include "basis/Signal.h"

#include <cstdio>
#include <stdexcept>

using namespace Signal;

namespace paneld {

// Returns the first row with this id, or nullptr for an id the panel does not handle. Both
// response handlers test for that and apply nothing.
const ParamRow* findParamRow(short configId) {
    for (const ParamRow& row : ParamTable)
        if (row.configId == configId)
            return &row;
    return nullptr;
}

// Maps a panel code to its row, so that lcpLibRequest can ask for the value by configuration id.
// It uses the result without a test, so each code it looks up needs a row in the table.
const ParamRow* findRefreshRow(int code) {
    for (const ParamRow& row : ParamTable)
        if (row.refreshCode == code)
            return &row;
    return nullptr;
}

} // namespace paneld

namespace {

using paneld::Apply;
using paneld::Echo;
using paneld::ParamRow;

// The on/off senders compare the choice with this id; every other choice is sent as false.
constexpr int ChoiceEnabled = 78;
constexpr int CalibrationStartText = 111;
constexpr int CalibrationUnableText = 112;
constexpr int NoPanelText = 65535;

// The two flags allow entries that work in one direction only. Id 138 gives the text "RPAH", but
// that text gives no id back.
struct ValueText {
    const char* text;
    int pid;
    bool toPid;  // text to id
    bool toText; // id to text
};

// The value-text table; "off" (124) is also the text of every id not listed.
constexpr ValueText ValueTexts[] = {
    {"off", 124, true, true},
    {"PAH", 125, true, true},
    {"Turbidity", 126, true, true},
    {"PH", 127, true, true},
    {"THVR", 128, true, true},
    {"PAHphe", 129, true, true},
    {"RPAH", 138, false, true},
    {"InfoSensorPartNumber", 24, true, false},
    {"InfoSerialNumber", 25, true, false},
    {"InfoSoftwareRev", 26, true, false},
    {"InfoSensorOSVersion", 27, true, false},
    {"0-50", 109, true, true},
    {"0-500", 110, true, true},
};

// Reads a parameter record; a record that does not read throws (the binding logs and drops).
ParameterValueRecord readParam(const Var& payload) {
    ParameterValueRecord record;
    const ParameterValueRecord::Status status = ParameterValueRecord::parse(payload, record);
    if (status != ParameterValueRecord::Status::Ok)
        throw std::invalid_argument(std::string("parameter record: ") +
                                    ParameterValueRecord::statusText(status));
    return record;
}

} // namespace

// Takes an exact, case-sensitive match. "0-50" gives 109, while "RPAH" and unknown texts give
// NoPanelText. The second parameter has no influence on the result.
int LcpAppIf::convertTypeToPid(const Var& text, io_type) {
    const std::string s = text.toStringType();
    for (const ValueText& vt : ValueTexts)
        if (vt.toPid && s == vt.text)
            return vt.pid;
    return NoPanelText;
}

// An id without a text in this direction ends as "off". That holds for 24 to 27, which are listed
// for the other direction only.
std::string LcpAppIf::convertPidToString(int pid) {
    for (const ValueText& vt : ValueTexts)
        if (vt.toText && vt.pid == pid)
            return vt.text;
    return "off";
}

namespace {

// Applies one value of the row to the model. echo: the value comes from the edit set. Returns
// the setter's report (0 or 1), or -1 where the call does not report or nothing was applied.
int applyRow(PanelModel& model, const ParamRow& row, const Var& value, bool echo) {
    // Such rows take their value from the active set alone; an edit echo must not touch the model.
    if (echo && row.echo == Echo::Ignored)
        return -1;
    const bool reports = row.echo == Echo::Reports;
    int result = -1;
    switch (row.apply) {
    case Apply::Lan:
        result = model.setNetworkInfoLan(value.toStringType(), row.panelId);
        break;
    case Apply::DhcpIp:
        model.setDHCPIp(value.toStringType());
        break;
    case Apply::DhcpGateway:
        model.setDHCPGateway(value.toStringType());
        break;
    case Apply::DhcpNetmask:
        model.setDHCPNetmask(value.toStringType());
        break;
    case Apply::AutoStart:
        result = model.setAutoStart(value.toBoolType());
        break;
    case Apply::LocalControl:
        result = model.setLocalControl(value.toBoolType());
        break;
    case Apply::TimeRequired:
        model.setTimeRequired(value.toBoolType());
        break;
    case Apply::SensorInfo:
        model.setSensorInfo(value.toStringType(), row.panelId);
        break;
    case Apply::EventLog:
        result = model.setEventLogConf(value.toBoolType());
        break;
    case Apply::PahRange:
        // The store keeps the range as text and the model as a panel id: "0-500" arrives here and
        // 110 is set. An unlisted text sets NoPanelText.
        result = model.setPahRange(
            LcpAppIf::convertTypeToPid(Var(value.toStringType()), LcpAppIf::ioInput));
        break;
    case Apply::DisplayPah: {
        const bool pah = value.toBoolType();
        // The active value goes to both setters, an echo only to the second, whose report can
        // confirm the edit.
        if (!echo)
            model.setDisplayPAH(pah);
        result = model.setDisplayPah(pah);
        break;
    }
    case Apply::TpaEnabled:
        model.setTPAEnabled(row.point, value.toBoolType());
        break;
    case Apply::CalibrationLeaf:
        model.setCalibrationLeaf(row.panelId, value.toBoolType());
        break;
    case Apply::TpaType:
        model.setTPAType(row.point, value.toInt32Type());
        break;
    // The end marker carries no value for the model. Both callers handle it before they get here.
    case Apply::EndParam:
        break;
    }
    // A setter's result counts only for rows marked as reporting; for all others the caller sees
    // -1 and leaves the confirmation as it was.
    return reports ? result : -1;
}

} // namespace

// Takes in one active value. The record is parsed before the link state is looked at, so a
// malformed one throws in every state.
void LcpAppIf::responseGetActive(const Var& payload) {
    const ParameterValueRecord record = readParam(payload);
    const int state = linkState.load();
    if (state != 1 && state != 2 && state != 3 && state != 6)
        return;
    const ParamRow* row = paneld::findParamRow(record.id);
    if (!row)
        return;
    // While the user is changing the guarded parameter, the stored value is dropped, as it would
    // overwrite the input.
    if (row->guard != paneld::NoGuard && model->modifyingParameter(row->guard))
        return;
    if (row->apply == Apply::EndParam) {
        // The flag is shared between threads, so it is set under the mutex here and in
        // responseSetEdit.
        MutexLocker lock(mutex);
        paramsReceived = true;
        return;
    }
    applyRow(*model, *row, record.value, false);
}

// Applies an echo from the edit set and, when it confirms the pending edit, completes it: the link
// returns to LinkReady and the edit set is copied to the active one.
void LcpAppIf::responseSetEdit(const Var& payload) {
    const ParameterValueRecord record = readParam(payload);
    if (const ParamRow* row = paneld::findParamRow(record.id)) {
        if (row->apply == Apply::EndParam) {
            MutexLocker lock(mutex);
            paramsReceived = true;
        } else {
            // Only the value the pending edit sent confirms it. The edit set's value of the
            // parameter being edited that is another one (the store announcing its sets to the
            // link after a restart, which lost the edit) says the edit was not taken.
            bool otherValue = false;
            if (linkState.load() == LinkEditSent) {
                MutexLocker lock(mutex);
                // The comparison is made on text because emitSetEdit stored the sent value as
                // text. If "0-50" was sent and "0-500" comes back under the same id, the edit has
                // failed.
                otherValue = sentConfigId == record.id && record.value.toStringType() != sentValue;
            }
            // The value is applied before the verdict, so that after a failed edit the model
            // already holds what the controller has.
            const int report = applyRow(*model, *row, record.value, true);
            if (otherValue) {
                editConfirmed = false;
                failEdit("the controller holds another value");
                return;
            }
            // A report of 0 withdraws the confirmation, 1 gives it, and -1 leaves the flag
            // unchanged.
            if (report >= 0)
                editConfirmed = report != 0;
        }
    }
    if (editConfirmed.load()) {
        int expected = LinkEditSent;
        // The exchange succeeds for one caller only. A second echo finds LinkReady and does not
        // send the copy request again.
        if (linkState.compare_exchange_strong(expected, LinkReady)) {
            // The edit is closed on the panel side before the copy is requested, so an answer to
            // the copy does not meet a pending edit.
            pendingEdit = -1;
            model->setBusy(false);
            emitEmpty(USER_ZEZ_DB_COPY_EDIT_ACTIVE);
        }
    }
}

// The value is not used; parsing serves only to reject a malformed record by throwing.
void LcpAppIf::responseFactory(const Var& payload) {
    (void)readParam(payload);
}

// ---- Set requests ----

void LcpAppIf::emitSetEdit(short configId, const Var& value) {
    // Id and value are noted before the signal goes out, so that even an immediate echo finds them
    // for the comparison in responseSetEdit. In any other link state nothing is noted.
    if (linkState.load() == LinkEditSent) {
        MutexLocker lock(mutex);
        sentConfigId = configId;
        sentValue = value.toStringType();
    }
    __signal(USER_ZEZ_DB_SET_EDIT, ParameterValueRecord(configId, value).toVar());
}

void LcpAppIf::sendAutoStartStatusSet(int choice) {
    emitSetEdit(610, Var(choice == ChoiceEnabled));
}

void LcpAppIf::sendLocalControlStatusSet(int choice) {
    emitSetEdit(611, Var(choice == ChoiceEnabled));
}

void LcpAppIf::sendDisplayPahStatusSet(int choice) {
    emitSetEdit(5020, Var(choice == ChoiceEnabled));
}

void LcpAppIf::sendEventLogStatusSet(int choice) {
    std::printf("LcpAppIf::sendEventLogStatusSet()\n");
    std::fflush(stdout);
    emitSetEdit(1700, Var(choice == ChoiceEnabled));
}

// The range travels as text: choice 110 is sent as "0-500". A choice without a text would go out
// as "off".
void LcpAppIf::sendPAHRangeStatusSet(int choice) {
    emitSetEdit(5000, Var(convertPidToString(choice)));
}

void LcpAppIf::sendLanSet(int parameterId) {
    for (const ParamRow& row : paneld::ParamTable) {
        // The panel id alone is not enough, since rows of other kinds carry one too. Without a
        // matching LAN row nothing is sent.
        if (row.apply == Apply::Lan && row.panelId == parameterId) {
            std::string text;
            model->getNetworkInfoLan(text, parameterId);
            emitSetEdit(row.configId, Var(text));
            return;
        }
    }
}

// Writes both sets in one request. It bypasses the edit sequence: nothing is noted for comparison
// and no confirmation is awaited. The calibration constants take this way.
void LcpAppIf::setActiveAndEdited(short id, Var value) {
    __signal(USER_ZEZ_DB_SET_EDIT_AND_ACTIVE, ParameterValueRecord(id, value).toVar());
}
