/*
 * Keeps the current readings, states, event lists and texts behind one read-write lock, so that
 * threads can set and read them at the same time. Simple fields go through put() and take(), which
 * lock for one copy; methods that change several fields hold one WriteLock for the whole change.
 * Two getter calls are two separate locks, so their values may come from different moments.
 */
#include "ValueStore.h"

namespace {
// Holds the read or the write lock of the store for one scope.
class ReadLock {
public:
    explicit ReadLock(RWLock& lock) : mLock(lock) { mLock.lockRead(); }
    ~ReadLock() { mLock.unlock(); }

private:
    RWLock& mLock;
};
class WriteLock {
public:
    explicit WriteLock(RWLock& lock) : mLock(lock) { mLock.lockWrite(); }
    ~WriteLock() { mLock.unlock(); }

private:
    RWLock& mLock;
};
} // namespace

// Takes the lock itself, so methods that already hold a WriteLock assign their fields directly.
template <class T> void ValueStore::put(T& field, T value) {
    WriteLock lock(mLock);
    field = value;
}

// Returns a copy, made before the lock is released; a reference would be read without the lock.
template <class T> T ValueStore::take(const T& field) const {
    ReadLock lock(mLock);
    return field;
}

void ValueStore::setBoardTemperature(float v) {
    put(mBoardTemperature, v);
}
float ValueStore::getBoardTemperature() const {
    return take(mBoardTemperature);
}

// Points count from 1, the array from 0. An invalid point is ignored here and reads as 0 in the
// getter.
void ValueStore::setTPATemperature(int point, float v) {
    if (validPoint(point))
        put(mTPATemperature[point - 1], v);
}
float ValueStore::getTPATemperature(int point) const {
    return validPoint(point) ? take(mTPATemperature[point - 1]) : 0.0f;
}
void ValueStore::setTPAPressure(int point, float v) {
    if (validPoint(point))
        put(mTPAPressure[point - 1], v);
}
float ValueStore::getTPAPressure(int point) const {
    return validPoint(point) ? take(mTPAPressure[point - 1]) : 0.0f;
}
// At most one point is active. An n outside 1 to Points switches them all off.
void ValueStore::setCurrentTPA(int n) {
    WriteLock lock(mLock);
    for (int i = 1; i <= Points; ++i)
        mTPAActive[i - 1] = (i == n);
}
bool ValueStore::getTPAActive(int point) const {
    return validPoint(point) ? take(mTPAActive[point - 1]) : false;
}
void ValueStore::setHVRTemperature(float v) {
    put(mHVRTemperature, v);
}
float ValueStore::getHVRTemperature() const {
    return take(mHVRTemperature);
}
void ValueStore::setPAH(float v) {
    put(mPAH, v);
}
float ValueStore::getPAH() const {
    return take(mPAH);
}
void ValueStore::setRawPAH(float v) {
    put(mRawPAH, v);
}
float ValueStore::getRawPAH() const {
    return take(mRawPAH);
}
void ValueStore::setPH(float v) {
    put(mPH, v);
}
float ValueStore::getPH() const {
    return take(mPH);
}
void ValueStore::setTurbidity(float v) {
    put(mTurbidity, v);
}
float ValueStore::getTurbidity() const {
    return take(mTurbidity);
}
void ValueStore::setPAHPhe(float v) {
    put(mPAHPhe, v);
}
float ValueStore::getPAHPhe() const {
    return take(mPAHPhe);
}
void ValueStore::setFlowSwitch(bool on) {
    put(mFlowSwitch, on);
}
bool ValueStore::getFlowSwitch() const {
    return take(mFlowSwitch);
}

void ValueStore::applyControllerState(int m) {
    WriteLock lock(mLock);
    if (m == 0) {
        // Must be worked out before mStandby is set. Only the change into standby clears the
        // readings; a repeated 0 leaves them alone.
        const bool change = !mStandby;
        mMode = 0;
        mStandby = true;
        mOperating = false;
        if (!change)
            return;
        mHVRTemperature = mPAH = mTurbidity = mPH = mRawPAH = mPAHPhe = 0;
        for (int i = 0; i < Points; ++i) {
            mTPATemperature[i] = 0;
            mTPAPressure[i] = 0;
            mTPAActive[i] = false;
        }
        mFlowSwitch = false;
        return;
    }
    // States 1 and 2 are both kept as mode 2. A value outside 0-6 leaves the mode as it was but
    // still counts as operating.
    if (m == 1 || m == 2)
        mMode = 2;
    else if (m >= 3 && m <= 6)
        mMode = m;
    mStandby = false;
    mOperating = true;
}
int ValueStore::getMode() const {
    return take(mMode);
}
bool ValueStore::getOperating() const {
    return take(mOperating);
}
bool ValueStore::getStandby() const {
    return take(mStandby);
}

void ValueStore::setAlarmStates(std::uint32_t word) {
    WriteLock lock(mLock);
    // Replaces bits 0-31 only. Bits 32-63 are set through setAlarmState(), and a word of 0 leaves
    // them standing.
    mAlarmStates = (mAlarmStates & ~std::uint64_t{0xFFFFFFFFu}) | word;
}
void ValueStore::setAlarmState(int index, bool on) {
    // Shifting a 64-bit value by a negative count or by 64 and more is undefined.
    if (index < 0 || index > 63)
        return;
    WriteLock lock(mLock);
    const std::uint64_t bit = std::uint64_t{1} << index;
    mAlarmStates = on ? mAlarmStates | bit : mAlarmStates & ~bit;
}
std::uint64_t ValueStore::getAlarmStates() const {
    return take(mAlarmStates);
}
void ValueStore::setWarningStates(std::uint64_t bits) {
    put(mWarningStates, bits);
}
std::uint64_t ValueStore::getWarningStates() const {
    return take(mWarningStates);
}

// The newest entry is at index 0 and the oldest drops out. The loop runs from the back so that no
// entry is overwritten before it is moved. The caller must hold the write lock.
void ValueStore::push(EventList& list, std::uint32_t entry) {
    for (int i = ListLength - 1; i > 0; --i)
        list[i] = list[i - 1];
    list[0] = entry;
}
// The flag takes the value of the latest event and is not derived from mAlarmStates.
void ValueStore::addAlarm(std::uint32_t entry, bool set) {
    WriteLock lock(mLock);
    push(mAlarms, entry);
    mAlarmFlag = set;
}
void ValueStore::addWarning(std::uint32_t entry, bool set) {
    WriteLock lock(mLock);
    push(mWarnings, entry);
    mWarningFlag = set;
}
void ValueStore::addNotification(std::uint32_t entry) {
    WriteLock lock(mLock);
    push(mNotifications, entry);
}
ValueStore::EventList ValueStore::getLastAlarms() const {
    return take(mAlarms);
}
ValueStore::EventList ValueStore::getLastWarnings() const {
    return take(mWarnings);
}
ValueStore::EventList ValueStore::getLastNotifications() const {
    return take(mNotifications);
}
bool ValueStore::getAlarmFlag() const {
    return take(mAlarmFlag);
}
bool ValueStore::getWarningFlag() const {
    return take(mWarningFlag);
}

void ValueStore::setText(Text which, const std::string& text) {
    if (which >= 0 && which < TextCount)
        put(mTexts[which], text);
}
// An index out of range gives an empty text, while setText() ignores it.
std::string ValueStore::getText(Text which) const {
    return which >= 0 && which < TextCount ? take(mTexts[which]) : std::string();
}
void ValueStore::setPAHRange(int range) {
    put(mPAHRange, range);
}
int ValueStore::getPAHRange() const {
    return take(mPAHRange);
}
void ValueStore::setLocalControl(bool on) {
    put(mLocalControl, on);
}
bool ValueStore::getLocalControl() const {
    return take(mLocalControl);
}
