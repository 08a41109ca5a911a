/*
 * Keeps one row of measured values with its time and location, stores it in binary form and prints
 * it as tab-separated text. serialize writes version, time, location and values, and serialize2
 * then adds a size and the nested extensions if client is non-zero. The stream does not tell
 * whether that part is present, so setClient must match the writer before deserialize runs.
 */
#include "records/MeasurementRecord.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "Wire.h"
#include "basis/Log.h"

namespace {

// Indexed by ValueKind, so the order must follow that enum. A missing entry would be a null
// pointer, which GetHeader would hand on to strlen.
const char* const Titles[MeasurementRecord::ValueCount] = {
    "Sample Point",
    "Corrected PAH",
    "Turbidity",
    "pH",
    "System Temperature",
    "Temperature",
    "PAH",
    "Temperature SP1",
    "Temperature SP2",
    "Temperature SP3",
    "Temperature SP4",
    "Pressure SP1",
    "Pressure SP2",
    "Pressure SP3",
    "Pressure SP4",
    "Flow Switch",
    "State",
};

// Appends `piece` to the text in buf (already NUL-terminated, `used` characters long) without
// ever writing more than `size` bytes including the NUL. Returns the new length.
std::size_t appendCut(char* buf, std::size_t size, std::size_t used, const char* piece) {
    std::size_t len = std::strlen(piece);
    // One byte is held back for the NUL, and used must be below size or the subtraction wraps.
    // With size 8 and used 5 there is room for 2, so a longer piece is cut to 2 characters; used
    // is then 7 and later pieces add nothing.
    std::size_t room = size - 1 - used;
    std::size_t n = len < room ? len : room;
    std::memcpy(buf + used, piece, n);
    buf[used + n] = '\0';
    return used + n;
}

// Goes through a local buffer so that snprintf can cut the text to size; strftime itself leaves a
// buffer that is too short with unspecified contents. If localtime_r fails the text is empty, and
// with size 0 buf is not touched.
char* localText(std::int32_t seconds, const char* format, char* buf, std::size_t size) {
    if (size == 0)
        return buf;
    char text[64] = {};
    time_t when = seconds;
    tm local{};
    if (localtime_r(&when, &local))
        std::strftime(text, sizeof text, format, &local);
    std::snprintf(buf, size, "%s", text);
    return buf;
}

} // namespace

const char* MeasurementRecord::ColumnTitle(ValueKind kind) {
    return Titles[kind];
}

MeasurementRecord::MeasurementRecord()
    : location(GpsLocation::noPosition(), GpsLocation::noPosition(), GpsLocation::noPosition(),
               GpsLocation::noPosition()) {
    // NaN marks a value as not set, which keeps it apart from a measured zero. The state starts at
    // 0 instead.
    for (int i = 0; i < STATE; ++i)
        values[i] = GpsLocation::noPosition();
    values[STATE] = 0.0f;
}

MeasurementRecord::MeasurementRecord(const TimeStamp& when, const GpsLocation& where)
    : MeasurementRecord() {
    timeStamp = when;
    location = where;
}

MeasurementRecord& MeasurementRecord::setTimeStamp(const TimeStamp& when) {
    timeStamp = when;
    return *this;
}

MeasurementRecord& MeasurementRecord::setLocation(const GpsLocation& where) {
    location = where;
    return *this;
}

// The nested parts each test their own client, so all three must agree for the extension to be
// complete.
void MeasurementRecord::setClient(unsigned short c) {
    client = c;
    timeStamp.setClient(c);
    location.setClient(c);
}

bool MeasurementRecord::isValid() const {
    unsigned major = recwire::majorOf(version);
    unsigned minor = recwire::minorOf(version);
    // This only logs; the result depends on the exact comparison below. A version of 0x00010002,
    // for example, is logged as major 2, minor 1.
    if (major > 1 || minor != 0)
        ZELLogMsg(LogToBoth, "isValid - bad major, minor, %d %d", static_cast<int>(major),
                  static_cast<int>(minor));
    return version == ClassVersion && timeStamp.seconds > 0;
}

// isValid is called for its log message alone: a record that fails the check is still written in
// full.
void MeasurementRecord::serialize(std::ostream& os) const {
    (void)isValid();
    recwire::putU32(os, version);
    timeStamp.serialize(os);
    location.serialize(os);
    for (float v : values)
        recwire::putF32(os, v);
    serialize2(os);
}

void MeasurementRecord::serialize2(std::ostream& os) const {
    if (client == 0)
        return;
    // The version word already went out at the head of the record, so this extension starts with
    // its size, unlike the nested ones.
    recwire::putU16(os, Size);
    timeStamp.serialize2(os);
    location.serialize2(os);
}

void MeasurementRecord::deserialize(std::istream& is) {
    version = recwire::getU32(is);
    timeStamp.deserialize(is);
    location.deserialize(is);
    for (float& v : values)
        v = recwire::getF32(is);
    deserialize2(is);
}

void MeasurementRecord::deserialize2(std::istream& is) {
    if (client == 0)
        return;
    std::uint16_t stored = recwire::getU16(is);
    timeStamp.deserialize2(is);
    location.deserialize2(is);
    // The nested extensions have skipped their own surplus by now, so this drops what a newer
    // writer put behind them.
    recwire::skip(is, recwire::excess(stored, Size));
}

char* MeasurementRecord::GetHeader(char* buf, std::size_t size) {
    if (size == 0)
        return buf;
    buf[0] = '\0';
    std::size_t used = appendCut(buf, size, 0, "yyyy.MM.dd\t");
    used = appendCut(buf, size, used, "hh:mm:ss\t");
    for (int i = 0; i < ValueCount; ++i) {
        used = appendCut(buf, size, used, Titles[i]);
        used = appendCut(buf, size, used, i + 1 < ValueCount ? "\t" : "\n");
    }
    return buf;
}

char* MeasurementRecord::GetDateText(char* buf, std::size_t size) const {
    return localText(timeStamp.seconds, "%Y.%m.%d", buf, size);
}

char* MeasurementRecord::GetTimeText(char* buf, std::size_t size) const {
    return localText(timeStamp.seconds, "%H.%M.%S", buf, size);
}

std::string MeasurementRecord::asText() const {
    // "%g" is what a default stream prints for a double, without a stream per record.
    std::string out;
    // The longest "%g" text of a float, such as -1.17549e-38, has 12 characters; with the tab that
    // is 13, so 14 per value avoids regrowth.
    out.reserve(std::size(values) * 14);
    char text[32];
    for (float v : values) {
        const int n = std::snprintf(text, sizeof text, "%g\t", static_cast<double>(v));
        out.append(text, static_cast<std::size_t>(n));
    }
    return out;
}

std::string MeasurementRecord::asFixedText(std::set<ValueKind>&) const {
    return asText();
}
