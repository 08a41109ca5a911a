#pragma once

// Payloads of the measurement-log service as modbusd receives them, and the text lines the
// extract holds for the records built here. Records of index i carry the time Base + 60 i and
// the sample point i % 4 + 1; every other value is left "no value".

#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/Var.h"
#include "records/GpsLocation.h"
#include "records/MeasurementRecord.h"
#include "records/TimeStamp.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dltest {

constexpr std::int32_t Base = 1700000000; // 2023-11-14 22:13:20 UTC

inline void putLe(std::vector<unsigned char>& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

inline Var bytesVar(const std::vector<unsigned char>& b) {
    return Var(ByteBuf(b.data(), b.size()));
}

inline std::vector<unsigned char> bytesOf(const Var& v) {
    const ByteBuf buf = v.toByteBufType();
    return {buf.data() + buf.bytesRead(), buf.data() + buf.bytesWritten()};
}

inline Var rangeReply(std::uint32_t first, std::uint32_t count) {
    std::vector<unsigned char> b;
    putLe(b, first, 4);
    putLe(b, count, 4);
    return bytesVar(b);
}

inline MeasurementRecord record(std::uint32_t index) {
    MeasurementRecord r(TimeStamp(Base + 60 * static_cast<std::int32_t>(index)),
                        GpsLocation(0, 0, 0, 0));
    r.setValue(MeasurementRecord::SAMPLE_POINT, static_cast<float>(index % 4 + 1));
    return r;
}

// A records reply as the service sends it for a request naming record size `size`; with
// withSize false, as it answers a request that named no client.
inline Var recordsReply(std::uint32_t first, std::uint32_t count,
                        unsigned short size = MeasurementRecord::recordSize, bool withSize = true) {
    ByteBuf buf(static_cast<unsigned long>(10 + count * 120));
    ByteStream os(&buf);
    std::vector<unsigned char> head;
    putLe(head, first, 4);
    putLe(head, count, 4);
    if (withSize)
        putLe(head, size, 2);
    os.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    for (std::uint32_t i = 0; i < count; ++i) {
        MeasurementRecord r = record(first + i);
        r.setClient(withSize ? size : 0);
        os << r;
    }
    os.flush();
    return Var(buf);
}

// The extract line of record(index) with TZ=UTC.
inline std::string line(std::uint32_t index) {
    const std::int32_t t = Base + 60 * static_cast<std::int32_t>(index);
    const int secOfDay = (t - Base) + (22 * 3600 + 13 * 60 + 20);
    char stamp[32];
    // Every test range stays within the 14th and 15th of November 2023.
    std::snprintf(stamp, sizeof stamp, "2023.11.%02d\t%02d:%02d:%02d\t", 14 + secOfDay / 86400,
                  secOfDay % 86400 / 3600, secOfDay % 3600 / 60, secOfDay % 60);
    std::string s = stamp;
    s += std::to_string(index % 4 + 1) + "\t";
    for (int k = 1; k < 16; ++k)
        s += "nan\t";
    return s + "0\t\n";
}

inline std::string header() {
    char h[1000];
    MeasurementRecord::GetHeader(h, sizeof h);
    return h;
}

// The extract of records first .. first + count - 1.
inline std::string extract(std::uint32_t first, std::uint32_t count) {
    std::string s = header();
    for (std::uint32_t i = 0; i < count; ++i)
        s += line(first + i);
    return s;
}

} // namespace dltest
