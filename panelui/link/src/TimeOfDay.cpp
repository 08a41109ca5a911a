/*
 * Keeps one point in time twice: as raw bytes holding a 64-bit count of seconds, and as
 * broken-down local time. setValue changes the bytes alone, so calculate must run before toString
 * or an add method sees the new time. The add methods change one broken-down field through the
 * wrap helpers, then store turns the result back into bytes.
 */
#include "panelui/TimeOfDay.h"

#include <cstring>

namespace {

// Picks the zero-based month by bands of the sum and carries nothing into the year: 11 + 1 gives
// 0, 0 - 1 gives 11, and 5 + 10 gives 11.
int wrapMonth(int old, int n) {
    const int s = old + n;
    if (s >= 0 && s <= 11)
        return s;
    if (s == 12)
        return 0;
    if (s >= 13 && s <= 18)
        return 11;
    if (s == 19)
        return old % 9;
    if (s > 19)
        return old % 10;
    if (s >= -8)
        return 11;
    return old + 10;
}

int wrapDay(int old, int n) {
    const int s = old + n;
    if (s >= 1 && s <= 31)
        return s;
    // The step matters as well as the sum: 31 + 1 gives 1, while 25 + 10 gives 30.
    if (s >= 32 && s <= 39)
        return n <= 1 ? 1 : 30;
    if (s > 39)
        return 1;
    if (s >= -8)
        return 30;
    return 31;
}

int wrapHour(int old, int n) {
    const int s = old + n;
    if (s >= 0 && s <= 23)
        return s;
    if (s >= 24 && s <= 29)
        return n <= 1 ? 0 : 20;
    if (s > 29)
        return s % 30;
    if (s >= -6)
        return 23;
    return old + 20;
}

int wrapSixty(int old, int n) {
    const int s = old + n;
    if (s >= 0)
        return s % 60;
    // A C++ remainder keeps the sign, hence the second + 60: old 5 and n -70 give -5, then 55.
    return ((old + 60 + n) % 60 + 60) % 60;
}

} // namespace

TimeOfDay::TimeOfDay() : broken(new struct tm()) {}

TimeOfDay::TimeOfDay(int type) : broken(new struct tm()), dataType(type) {}

TimeOfDay::TimeOfDay(const unsigned char* bytes, int type) : TimeOfDay(type) {
    setValue(bytes);
}

// Each object owns its struct tm, so a copy duplicates it; a shared pointer would be deleted
// twice.
TimeOfDay::TimeOfDay(const TimeOfDay& other)
    : broken(new struct tm(*other.broken)), valueSize(other.valueSize), dataType(other.dataType),
      flag(other.flag) {
    std::memcpy(value, other.value, sizeof value);
}

TimeOfDay& TimeOfDay::operator=(const TimeOfDay& other) {
    if (this != &other) {
        *broken = *other.broken;
        valueSize = other.valueSize;
        dataType = other.dataType;
        flag = other.flag;
        std::memcpy(value, other.value, sizeof value);
    }
    return *this;
}

TimeOfDay::~TimeOfDay() {
    delete broken;
}

void TimeOfDay::setValue(const unsigned char* bytes) {
    std::memcpy(value, bytes, sizeof value);
}

int64_t TimeOfDay::seconds() const {
    int64_t s = 0;
    std::memcpy(&s, value, sizeof s);
    return s;
}

uint32_t TimeOfDay::intTime() const {
    return static_cast<uint32_t>(seconds() & 0xFFFFFFFF);
}

void TimeOfDay::calculate() {
    const time_t t = static_cast<time_t>(seconds());
    localtime_r(&t, broken);
}

// Both format arguments are ignored. n counts the closing 0 too, so n = 5 keeps just a four-digit
// year.
void TimeOfDay::toString(DATEFORMAT_TYPE, TIMEFORMAT_TYPE, unsigned short* buf, size_t n) const {
    if (buf == nullptr || n == 0)
        return;
    char text[64] = {};
    // Formatted whole, then cut to the caller's buffer.
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", broken);
    size_t i = 0;
    for (; i + 1 < n && text[i] != 0; ++i)
        buf[i] = static_cast<unsigned char>(text[i]);
    buf[i] = 0;
}

void TimeOfDay::store() {
    // With -1, mktime works out daylight saving for the new date instead of using the old flag. It
    // also normalises the fields in place: 29 February plus one year becomes 1 March.
    broken->tm_isdst = -1;
    const int64_t s = static_cast<int64_t>(mktime(broken));
    std::memcpy(value, &s, sizeof s);
}

void TimeOfDay::addYears(int n) {
    broken->tm_year += n;
    store();
}

void TimeOfDay::addMonths(int n) {
    broken->tm_mon = wrapMonth(broken->tm_mon, n);
    store();
}

void TimeOfDay::addDays(int n) {
    broken->tm_mday = wrapDay(broken->tm_mday, n);
    store();
}

void TimeOfDay::addHours(int n) {
    broken->tm_hour = wrapHour(broken->tm_hour, n);
    store();
}

void TimeOfDay::addMinutes(int n) {
    broken->tm_min = wrapSixty(broken->tm_min, n);
    store();
}

void TimeOfDay::addSeconds(int n) {
    broken->tm_sec = wrapSixty(broken->tm_sec, n);
    store();
}
