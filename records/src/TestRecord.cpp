/*
 * Stores a timestamp, packed 2-bit results, four integers and four floats, and prints them as one
 * line separated by semicolons. A result of -1 stands for "not available" and is printed as n/a.
 */
#include "records/TestRecord.h"

#include <climits>
#include <cmath>
#include <ctime>

#include "Wire.h"

namespace {

constexpr std::uint8_t AllNotAvailable2 = 0x0F; // two 2-bit results of -1
constexpr std::uint8_t AllNotAvailable3 = 0x3F; // three 2-bit results of -1

// A real result truncated toward zero. Values outside the int range are clamped and NaN counts
// as "not available", so a record read from anywhere can always be printed.
int truncated(float v) {
    // NaN has to be caught first: it fails both comparisons below and would reach the cast, which
    // is undefined for it.
    if (std::isnan(v))
        return -1;
    // As a float this constant rounds up to 2147483648, the first value an int cannot hold, so >=
    // is exact here.
    if (v >= 2147483647.0f)
        return INT_MAX;
    if (v <= -2147483648.0f)
        return INT_MIN;
    return static_cast<int>(v);
}

} // namespace

TestRecord::TestRecord()
    : timeStamp(TimeStamp::now()), bits{AllNotAvailable2, AllNotAvailable2, AllNotAvailable3},
      ints{-1, -1, -1, -1}, reals{-1.0f, -1.0f, -1.0f, -1.0f} {}

// Slot 0 is the lowest pair of bits, read as two's complement: 0, 1, 2, 3 become 0, 1, -2, -1.
// Slot 1 of 0x0F is 3 and so gives -1.
int TestRecord::twoBitResult(std::uint8_t byte, int slot) {
    int v = (byte >> (2 * slot)) & 3;
    return v >= 2 ? v - 4 : v;
}

std::string TestRecord::fmt(int value) {
    return value == -1 ? "n/a" : std::to_string(value);
}

std::ostream& TestRecord::asText(std::ostream& os) const {
    char date[64] = {};
    time_t when = timeStamp.seconds;
    tm utc{};
    // The time is shown in UTC. If the conversion fails the date stays empty, but its semicolon is
    // still written, so the columns keep their places.
    if (gmtime_r(&when, &utc))
        std::strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S", &utc);
    os << date << ";";
    int results[13] = {
        twoBitResult(bits[0], 0),
        twoBitResult(bits[0], 1),
        twoBitResult(bits[2], 0),
        twoBitResult(bits[2], 1),
        twoBitResult(bits[2], 2),
        ints[0],
        ints[1],
        ints[2],
        ints[3],
        truncated(reals[0]),
        truncated(reals[1]),
        truncated(reals[2]),
        truncated(reals[3]),
    };
    for (int i = 0; i < 13; ++i)
        os << (i ? ";" : "") << fmt(results[i]);
    return os;
}

void TestRecord::serialize(std::ostream& os) const {
    timeStamp.serialize(os);
    recwire::putBytes(os, bits, sizeof bits);
    for (std::int32_t v : ints)
        recwire::putI32(os, v);
    for (float v : reals)
        recwire::putF32(os, v);
}

void TestRecord::deserialize(std::istream& is) {
    timeStamp.deserialize(is);
    recwire::getBytes(is, bits, sizeof bits);
    for (std::int32_t& v : ints)
        v = recwire::getI32(is);
    for (float& v : reals)
        v = recwire::getF32(is);
}
