#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Format selectors taken by TimeOfDay::toString (which always writes "%Y-%m-%d %H:%M:%S").
enum DATEFORMAT_TYPE : int { DATEFORMAT_DEFAULT = 0 };
enum TIMEFORMAT_TYPE : int { TIMEFORMAT_DEFAULT = 0 };

// The value of a panel date parameter while it is shown and edited: 8 bytes of seconds since
// 1970 (as stored in the parameter) and the same time broken down in local time. The add
// operations change one field with the wrap rules of the date editor's two-digit fields, then
// normalise with mktime and store the result as seconds. Panel thread only.
class TimeOfDay {
public:
    static constexpr int kValueSize = 8;
    static constexpr int kDateType = 2;
    static constexpr int kMeasurementDateType = 3;

    TimeOfDay();
    explicit TimeOfDay(int type);
    TimeOfDay(const unsigned char* bytes, int type);
    TimeOfDay(const TimeOfDay& other);
    TimeOfDay& operator=(const TimeOfDay& other);
    ~TimeOfDay();

    void setType(int type) { dataType = type; }
    int type() const { return dataType; }
    void setValue(const unsigned char* bytes);
    unsigned char* bytes() { return value; }
    uint32_t intTime() const;
    int64_t seconds() const;
    const struct tm& brokenDown() const { return *broken; }

    void calculate();
    // At most n bytes of text, widened into buf (at most n units, 0-terminated when n > 0).
    void toString(DATEFORMAT_TYPE dateFormat, TIMEFORMAT_TYPE timeFormat, unsigned short* buf,
                  size_t n) const;

    void addYears(int n);
    void addMonths(int n);
    void addDays(int n);
    void addHours(int n);
    void addMinutes(int n);
    void addSeconds(int n);
    void addMilliSeconds(int n) { (void)n; }

private:
    void store();

    struct tm* broken;
    int valueSize = kValueSize;
    unsigned char value[kValueSize] = {};
    int dataType = kDateType;
    int flag = 1;
};
