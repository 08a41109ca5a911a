#pragma once

// The alarm and warning state as the panel's widgets read it: whether an alarm or a warning is
// active, which one, and the Ethernet link state while the LAN menu is shown. Once per UI tick
// the stub takes the state from the parameter model, lights the alarm and warning LEDs and,
// while the LAN menu is open, reads the link state of eth0.
//
// Panel thread only (getInstance may be reached from any thread).

#include <cstdint>

using AlertAlarmID = int;

class AlarmWarningStub {
public:
    // The menu node of the LAN menu: only while it is shown is the link state polled.
    static constexpr int kLanMenuNode = 22;

    // Link states of eth0.
    enum LanState : int { LanNotPolled = 0, LanDown = 1, LanCarrierOnly = 2, LanUp = 3 };

    static AlarmWarningStub& getInstance();

    void initialize();
    void tick();

    void showLanStatus(int nodeId);
    int getLanStatusFlag() const;

    bool isAlarmActive() const { return alarmActive; }
    bool isWarningActive() const { return warningActive; }
    int getAlarmId() const { return alarmId; }
    int getWarningId() const { return warningId; }

    // The short text of the active event with this id, NUL-ended within max characters; the
    // empty text when the id is not active.
    void getAlarmAsText(AlertAlarmID id, unsigned short* out, unsigned int max) const;
    void getWarningAsText(AlertAlarmID id, unsigned short* out, unsigned int max) const;

    // Kept for the widgets' interface; nothing in the system fills the lists.
    std::uint32_t getAlarm(std::uint8_t i) const;
    std::uint32_t getWarning(std::uint8_t i) const;
    int getAlarmNum() const;
    int getWarningNum() const;
    int getWarningIndex() const { return warningIndex; }
    int getWarningByIndex(int) const { return warningCount; }
    void clearAlarmFlag() { alarmActive = false; }
    void invertWarningFlag() { warningActive = !warningActive; }

    // The link state of eth0 from its sysfs files (resolved through the system path seam):
    // up when the operating state is "up", carrier only when the carrier is "1", else down.
    // A file that cannot be read gives down.
    static int readLanState();

private:
    AlarmWarningStub() { initialize(); }

    static constexpr int kListSize = 255;

    int alarmId = 0;
    int warningId = 0;
    bool alarmActive = false;
    bool spareFlag = false;
    bool warningActive = false;
    int lanState = LanNotPolled;
    bool lanDisplay = false;
    std::uint32_t alarmList[kListSize] = {};
    std::uint32_t warningList[kListSize] = {};
    int warningIndex = -1;
    std::uint8_t alarmCount = 0;
    std::uint8_t warningCount = 0;
};
