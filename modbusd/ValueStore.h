#pragma once

// The local copy of everything the ModBus registers and coils show. Written by the controller
// link's handlers on the shared dispatcher thread, read by every client connection thread.
// Every setter takes the write lock, every getter the read lock; list getters copy the whole
// list under the read lock. Sample points are numbered 1-4; a number outside that range is
// ignored by setters and reads as 0 / false.

#include "basis/Mutex.h"

#include <array>
#include <cstdint>
#include <string>

class ValueStore {
public:
    static constexpr int Points = 4;
    static constexpr int ListLength = 10;
    using EventList = std::array<std::uint32_t, ListLength>;

    enum Text { PartNumber, Revision, SerialNumber, SoftwareRev, OsVersion, TextCount };

    // Measured values.
    void setBoardTemperature(float v);
    float getBoardTemperature() const;
    void setTPATemperature(int point, float v);
    float getTPATemperature(int point) const;
    void setTPAPressure(int point, float v);
    float getTPAPressure(int point) const;
    // Point n active, the others not; 0 (or any number outside 1-4) clears all four.
    void setCurrentTPA(int n);
    bool getTPAActive(int point) const;
    void setHVRTemperature(float v);
    float getHVRTemperature() const;
    void setPAH(float v);
    float getPAH() const;
    void setRawPAH(float v);
    float getRawPAH() const;
    void setPH(float v);
    float getPH() const;
    void setTurbidity(float v);
    float getTurbidity() const;
    void setPAHPhe(float v);
    float getPAHPhe() const;
    void setFlowSwitch(bool on);
    bool getFlowSwitch() const;

    // The controller's operating mode as the ModBus server reports it: 0 is standby; 1 and 2
    // store 2; 3-6 store themselves; any other value leaves the mode. Every value but 0 sets
    // operating and clears standby. The change into standby (a 0 while standby is not set)
    // resets every measured value and the active points; the controller repeats its mode while
    // the signal processor goes on publishing live values, and a repeated 0 keeps them.
    void applyControllerState(int m);
    int getMode() const;
    bool getOperating() const;
    bool getStandby() const;

    // Alarm and warning state words of the alarm database. The controller's alarm word holds
    // bits 0-31 only: setAlarmStates replaces those and keeps the bits above, which
    // setAlarmState sets one by one from the events of those alarms.
    void setAlarmStates(std::uint32_t word);
    void setAlarmState(int index, bool on);
    std::uint64_t getAlarmStates() const;
    void setWarningStates(std::uint64_t bits);
    std::uint64_t getWarningStates() const;

    // Event lists, newest first; adding drops the oldest entry. The alarm and warning adders
    // also set the matching flag.
    void addAlarm(std::uint32_t entry, bool set);
    void addWarning(std::uint32_t entry, bool set);
    void addNotification(std::uint32_t entry);
    EventList getLastAlarms() const;
    EventList getLastWarnings() const;
    EventList getLastNotifications() const;
    bool getAlarmFlag() const;
    bool getWarningFlag() const;

    void setText(Text which, const std::string& text);
    std::string getText(Text which) const;
    void setPAHRange(int range);
    int getPAHRange() const;
    void setLocalControl(bool on);
    bool getLocalControl() const;

private:
    static bool validPoint(int point) { return point >= 1 && point <= Points; }
    template <class T> void put(T& field, T value);
    template <class T> T take(const T& field) const;
    static void push(EventList& list, std::uint32_t entry);

    mutable RWLock mLock; // guards every field below
    float mBoardTemperature = 0;
    float mTPATemperature[Points] = {};
    float mTPAPressure[Points] = {};
    bool mTPAActive[Points] = {};
    float mHVRTemperature = 0;
    float mPAH = 0, mRawPAH = 0, mPH = 0, mTurbidity = 0, mPAHPhe = 0;
    bool mFlowSwitch = false;
    int mMode = 4;
    bool mOperating = false, mStandby = false;
    bool mAlarmFlag = false, mWarningFlag = false;
    std::uint64_t mAlarmStates = 0, mWarningStates = 0;
    EventList mAlarms{}, mWarnings{}, mNotifications{};
    std::string mTexts[TextCount];
    int mPAHRange = 1;
    bool mLocalControl = false;
};
