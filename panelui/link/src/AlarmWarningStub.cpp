// The alarm and warning state for the panel's widgets, and the LAN link state of the LAN menu.

#include "panelui/AlarmWarningStub.h"

#include <algorithm>

#include "basis/SysPath.h"
#include "panelui/LEDs.h"
#include "panelui/LcpEventLog.h"
#include "panelui/ParamData.h"

#include <fstream>
#include <string>

namespace {

// Polls the parameter model for active events and hands the result to the alarm and warning LEDs
// and to the widgets. tick() does the polling and stores flags, ids, counts and the LAN state in
// members; the count and LAN getters answer from those, so they are as old as the last tick. Event
// texts are fetched from the event log at each call instead. The LAN files are read only while
// showLanStatus has the LAN display switched on.
constexpr ParameterID kEventWarning{162};
constexpr ParameterID kEventAlarm{163};
constexpr const char* kCarrierFile = "/sys/class/net/eth0/carrier";
constexpr const char* kOperStateFile = "/sys/class/net/eth0/operstate";

// The first line of a file trimmed of white space; false when it cannot be opened or read.
bool readFirstLine(const char* platformPath, std::string& out) {
    std::ifstream in(ZELSystemPath(platformPath));
    // An empty file fails in getline and counts as unreadable, while a line of blanks alone
    // succeeds with an empty text.
    if (!in || !std::getline(in, out))
        return false;
    const char* blanks = " \t\r\n\v\f";
    const auto first = out.find_first_not_of(blanks);
    if (first == std::string::npos) {
        out.clear();
        return true;
    }
    // For " up\r" the first kept character is at 1 and the last at 2, so substr(1, 2) gives "up".
    out = out.substr(first, out.find_last_not_of(blanks) - first + 1);
    return true;
}

void activeShortText(int id, unsigned short* out, unsigned int max) {
    if (out == nullptr || max == 0)
        return;
    // Terminated first, so the caller holds an empty text even if nothing is written below.
    out[0] = 0;
    LcpEventLog::getActiveEventById(id).getShortText(out, max);
}

} // namespace

AlarmWarningStub& AlarmWarningStub::getInstance() {
    static AlarmWarningStub instance;
    return instance;
}

void AlarmWarningStub::initialize() {
    alarmActive = false;
    spareFlag = false;
    warningActive = false;
    lanState = LanNotPolled;
    lanDisplay = false;
    warningIndex = -1;
    alarmCount = 0;
    warningCount = 0;
}

int AlarmWarningStub::readLanState() {
    std::string carrier;
    std::string operState;
    // Linux refuses to read carrier while the interface is administratively down, so a failed read
    // also means no link.
    if (!readFirstLine(kCarrierFile, carrier) || !readFirstLine(kOperStateFile, operState))
        return LanDown;
    if (operState == "up")
        return LanUp;
    if (carrier == "1")
        return LanCarrierOnly;
    return LanDown;
}

void AlarmWarningStub::tick() {
    ParamData& model = ParamData::getInstance();
    alarmActive = model.getActive(kEventAlarm);
    warningActive = model.getActive(kEventWarning);
    // The counts are held in one byte: 300 events become 255, where the bare cast would give 44.
    alarmCount = static_cast<std::uint8_t>(std::min(model.getAlarmWarnCount(kEventAlarm), 255));
    warningCount = static_cast<std::uint8_t>(std::min(model.getAlarmWarnCount(kEventWarning), 255));
    if (alarmActive) {
        alarmId = model.getAlarmWarnId(kEventAlarm);
        // An active event without an id is treated as inactive, so getAlarmNum answers 0. This has
        // to be settled before the LEDs are set below.
        if (alarmId == 0)
            alarmActive = false;
    }
    if (warningActive) {
        warningId = model.getAlarmWarnId(kEventWarning);
        if (warningId == 0)
            warningActive = false;
    }
    lanState = lanDisplay ? readLanState() : LanNotPolled;

    LEDs::setLEDStatus(LEDs::Warning, warningActive ? 1 : 0);
    LEDs::setLEDStatus(LEDs::Alarm, alarmActive ? 1 : (spareFlag ? 1 : 0));
    LEDs::send();
}

void AlarmWarningStub::showLanStatus(int nodeId) {
    lanDisplay = nodeId == kLanMenuNode;
}

int AlarmWarningStub::getLanStatusFlag() const {
    return lanDisplay ? lanState : LanNotPolled;
}

void AlarmWarningStub::getAlarmAsText(AlertAlarmID id, unsigned short* out,
                                      unsigned int max) const {
    activeShortText(id, out, max);
}

void AlarmWarningStub::getWarningAsText(AlertAlarmID id, unsigned short* out,
                                        unsigned int max) const {
    activeShortText(id, out, max);
}

std::uint32_t AlarmWarningStub::getAlarm(std::uint8_t i) const {
    return i < kListSize ? alarmList[i] : 0;
}

std::uint32_t AlarmWarningStub::getWarning(std::uint8_t i) const {
    return i < kListSize ? warningList[i] : 0;
}

int AlarmWarningStub::getAlarmNum() const {
    return alarmActive ? alarmCount : 0;
}

int AlarmWarningStub::getWarningNum() const {
    return warningActive ? warningCount : 0;
}
