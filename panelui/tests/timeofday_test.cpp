// The date value of the panel's date parameters: the editor's wrap rules per field, the
// normalisation by mktime and the text form. Runs with TZ pinned to UTC.

#include "panelui/TimeOfDay.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace {

// A table of single editor steps is run on dates built from calendar fields, and each result is
// compared through its text form. The text shows the broken-down fields, while a second object
// built from the value's bytes shows whether the stored seconds moved with them. The fixture sets
// the zone first, because the expected texts hold only when seconds and fields are converted in
// UTC.
class TimeOfDayTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // setenv changes only the environment; tzset makes the C library take the new zone over,
        // also for calls that need not read TZ themselves.
        tzset();
    }
    static TimeOfDay at(int year, int month, int day, int hour, int minute, int second) {
        struct tm t = {};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        // timegm reads the fields as UTC whatever TZ says, so the start value does not depend on
        // the conversion under test.
        const int64_t s = timegm(&t);
        unsigned char bytes[8];
        std::memcpy(bytes, &s, sizeof bytes);
        TimeOfDay value(bytes, TimeOfDay::kDateType);
        value.calculate();
        return value;
    }
    // n is the capacity told to toString, not the size of buf, so it must not exceed 32.
    static std::string text(const TimeOfDay& v, size_t n = 32) {
        unsigned short buf[32];
        v.toString(DATEFORMAT_DEFAULT, TIMEFORMAT_DEFAULT, buf, n);
        std::string out;
        for (size_t i = 0; i < 32 && buf[i] != 0; ++i)
            out += static_cast<char>(buf[i]);
        return out;
    }
};

struct FieldCase {
    const char* name;
    void (TimeOfDay::*add)(int);
    int n;
    const char* before;
    const char* after;
};

TEST_F(TimeOfDayTest, FieldsWrapAsTheEditorShowsThem) {
    // Steps of 10 are not plain modulo arithmetic: hour 15 + 10 gives 20, not 1, and hour 2 - 10
    // gives 22, not 16. The April row is the one day step that changes the month, since 31 April
    // normalises to 1 May.
    const FieldCase cases[] = {
        {"December+1 is January of the same year", &TimeOfDay::addMonths, 1, "2026-12-10 08:00:00",
         "2026-01-10 08:00:00"},
        {"month+10 from February", &TimeOfDay::addMonths, 10, "2026-02-10 08:00:00",
         "2026-12-10 08:00:00"},
        {"month+10 from March is January", &TimeOfDay::addMonths, 10, "2026-03-10 08:00:00",
         "2026-01-10 08:00:00"},
        {"month+10 from August is December", &TimeOfDay::addMonths, 10, "2026-08-10 08:00:00",
         "2026-12-10 08:00:00"},
        {"month-1 from January is December", &TimeOfDay::addMonths, -1, "2026-01-10 08:00:00",
         "2026-12-10 08:00:00"},
        {"day 1 -1 is the 30th", &TimeOfDay::addDays, -1, "2026-05-01 08:00:00",
         "2026-05-30 08:00:00"},
        {"day 25 +10 is the 30th", &TimeOfDay::addDays, 10, "2026-05-25 08:00:00",
         "2026-05-30 08:00:00"},
        {"day 31 +1 is the 1st of the month", &TimeOfDay::addDays, 1, "2026-05-31 08:00:00",
         "2026-05-01 08:00:00"},
        {"day 31 of a 30-day month moves on", &TimeOfDay::addDays, 1, "2026-04-30 08:00:00",
         "2026-05-01 08:00:00"},
        {"hour 23 +1 is 0 of the same day", &TimeOfDay::addHours, 1, "2026-05-10 23:00:00",
         "2026-05-10 00:00:00"},
        {"hour 15 +10 is 20", &TimeOfDay::addHours, 10, "2026-05-10 15:00:00",
         "2026-05-10 20:00:00"},
        {"hour 5 -10 is 23", &TimeOfDay::addHours, -10, "2026-05-10 05:00:00",
         "2026-05-10 23:00:00"},
        {"hour 2 -10 is 22", &TimeOfDay::addHours, -10, "2026-05-10 02:00:00",
         "2026-05-10 22:00:00"},
        {"minute 5 -10 is 55, hour kept", &TimeOfDay::addMinutes, -10, "2026-05-10 07:05:00",
         "2026-05-10 07:55:00"},
        {"second 55 +10 is 5", &TimeOfDay::addSeconds, 10, "2026-05-10 07:05:55",
         "2026-05-10 07:05:05"},
        {"years", &TimeOfDay::addYears, -10, "2026-05-10 07:05:55", "2016-05-10 07:05:55"},
    };
    for (const FieldCase& c : cases) {
        int y, mo, d, h, mi, s;
        // All six fields must be read, as they start uninitialised; a malformed row ends the test
        // here.
        ASSERT_EQ(sscanf(c.before, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s), 6);
        TimeOfDay v = at(y, mo, d, h, mi, s);
        (v.*c.add)(c.n);
        EXPECT_EQ(text(v), c.after) << c.name;
        // This object knows only the bytes, so a step that changed the fields but not the seconds
        // fails here.
        TimeOfDay again(v.bytes(), TimeOfDay::kDateType);
        again.calculate();
        EXPECT_EQ(text(again), c.after) << c.name << " (stored seconds)";
    }
}

TEST_F(TimeOfDayTest, TextOfZeroAndBoundedBuffers) {
    TimeOfDay zero;
    zero.calculate();
    EXPECT_EQ(text(zero), "1970-01-01 00:00:00");
    EXPECT_EQ(zero.intTime(), 0U);
    // A buffer too small for the text is never overrun.
    unsigned short small[6];
    std::fill(std::begin(small), std::end(small), 0xBEEF);
    // The capacity passed is 5 although the array has 6 units: "1970" and the ending zero fill
    // units 0 to 4, and unit 5 must keep its fill value.
    zero.toString(DATEFORMAT_DEFAULT, TIMEFORMAT_DEFAULT, small, 5);
    EXPECT_EQ(text(zero).substr(0, 4), std::string(small, small + 4));
    EXPECT_EQ(small[4], 0);
    EXPECT_EQ(small[5], 0xBEEF);
    // The copy is read without a calculate() of its own, so it has to show the text from what it
    // took over.
    TimeOfDay copy(zero);
    EXPECT_EQ(text(copy), "1970-01-01 00:00:00");
}

} // namespace
