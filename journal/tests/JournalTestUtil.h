#pragma once

// Helpers of the journal tests: a fresh directory per test below the process's sysroot, records
// whose content tells their sequence number, and file peeking.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/Var.h"
#include "journal/EventFile.h"
#include "journal/LightSourceFile.h"
#include "journal/MeasurementFile.h"
#include "records/EventMsg.h"
#include "records/LightSourceRecord.h"
#include "records/MeasurementRecord.h"
#include "simcommon/SysRoot.h"
#include "simcommon/TestFileSystems.h"
#include "simcommon/TestRun.h"

namespace jtest {

// The journal's tests sync at no cost: what a file holds does not depend on a sync unless the
// power is cut, and the power-cut tests put their own file system in front of this one.
inline const bool syncsCostNothing = [] {
    ZELFile::replace(&sim::noSyncFileSystem());
    return true;
}();

// 2023-11-14 22:13:20 UTC.
constexpr std::int32_t BaseTime = 1700000000;
// "Event Log started ..." carries two int32: slot 0 is used as the sequence number.
constexpr EventMsg::Code SeqCode = 0x70002023;

inline GpsLocation noPosition() {
    const float n = GpsLocation::noPosition();
    return GpsLocation(n, n, n, n);
}

inline EventMsg event(std::int32_t seconds, int seq) {
    EventMsg e(TimeStamp(seconds), noPosition(), SeqCode);
    e.setInt32(0, seq);
    e.setInt32(1, seq * 3);
    return e;
}

inline MeasurementRecord measurement(std::int32_t seconds, int seq) {
    MeasurementRecord m;
    m.setTimeStamp(TimeStamp(seconds));
    m.setLocation(noPosition());
    m.setValue(MeasurementRecord::SAMPLE_POINT, static_cast<float>(seq));
    m.setValue(MeasurementRecord::PH, 7.25f);
    return m;
}

inline LightSourceRecord lamp(std::int32_t seconds, int counter) {
    LightSourceRecord r(TimeStamp(seconds), counter * 2, 0);
    r.updateOperatingTime(counter, counter);
    return r;
}

inline int seqOf(const EventMsg& e) {
    return e.int32(0);
}
inline int seqOf(const MeasurementRecord& m) {
    return static_cast<int>(m.value(MeasurementRecord::SAMPLE_POINT));
}

// A fresh directory for this run of the test below the sysroot.
inline std::string freshDir(const std::string& leaf) {
    return sim::SysRoot::get().makeDir("/j/" + sim::testRunName() + "/" + leaf);
}

inline long long fileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

inline std::vector<unsigned char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::uint32_t u32At(const ByteBuf& b, std::size_t offset) {
    const unsigned char* p = b.data() + offset;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint16_t u16At(const ByteBuf& b, std::size_t offset) {
    const unsigned char* p = b.data() + offset;
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline ByteBuf bytes(const std::vector<unsigned char>& v) {
    return ByteBuf(v.data(), v.size());
}

// An EventLogRecordsRequest; client < 0 leaves the field out.
inline ByteBuf recordsRequest(std::uint32_t first, std::uint32_t count, int client = -1) {
    std::vector<unsigned char> v;
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<unsigned char>(first >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<unsigned char>(count >> (8 * i)));
    if (client >= 0) {
        v.push_back(static_cast<unsigned char>(client));
        v.push_back(static_cast<unsigned char>(client >> 8));
    }
    return bytes(v);
}

// Every record of a log through the records replies of client `wanted`, as the service asks
// for them: one setup, then replies until the count is used up.
template <class Record, class Log> std::vector<Record> fetch(Log& log, unsigned short wanted) {
    unsigned first = 0;
    unsigned short client = 0;
    unsigned count =
        log.SetupGetLogRecordsRange(Var(recordsRequest(0, 0xFFFFFFFF, wanted)), &first, &client);
    std::vector<Record> out;
    while (count != 0) {
        ByteBuf reply(65000);
        log.GetLogRecords(&first, &count, client, reply);
        ByteStream in(&reply);
        char head[10];
        in.read(head, 10);
        for (std::uint32_t i = 0; i < u32At(reply, 4); ++i) {
            Record r;
            in >> r;
            out.push_back(r);
        }
    }
    return out;
}

} // namespace jtest
