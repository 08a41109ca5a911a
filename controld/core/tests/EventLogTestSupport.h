#pragma once

// Helpers of the event-log and measurement-log service tests: a recorder of everything a
// service emits, the query payloads, and a fresh log directory per test below the sysroot.

#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/Connection.h"
#include "basis/Signaller.h"
#include "basis/Var.h"
#include "records/GpsLocation.h"
#include "simcommon/SysRoot.h"
#include "simcommon/TestRun.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace logtest {

using namespace std::chrono_literals;

// The directories of the default log stores (the measurement log's init sets its store up, and
// with it a spare file) lie below the sysroot too, set before anything reads them.
inline const bool dataDirsInSysroot = [] {
    auto& root = sim::SysRoot::get();
    setenv("ZEL_DATA_DIR", root.makeDir("/data").c_str(), 1);
    setenv("ZEL_SETTINGS_DIR", root.makeDir("/settings").c_str(), 1);
    setenv("ZEL_DATA_BACKUP_DIR", root.makeDir("/backup/data").c_str(), 1);
    setenv("ZEL_SETTINGS_BACKUP_DIR", root.makeDir("/backup/settings").c_str(), 1);
    return true;
}();

struct Emitted {
    unsigned short id;
    Var value;
};

// Every signal emitted on the signallers it is bound to, in order, from any thread.
class Recorder {
public:
    void attach(Signaller& source) {
        source.bind(std::make_shared<DirectConnection>(0xFFFF, [this](Var v, unsigned short id) {
            std::lock_guard<std::mutex> lock(mMutex);
            mEntries.push_back({id, v});
            mChanged.notify_all();
        }));
    }

    // Waits until `n` signals with that id were recorded; false after 60 s (a records request
    // of thousands of replies takes long under the sanitizers on a loaded machine).
    bool waitFor(unsigned short id, std::size_t n = 1) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, 60s, [&] { return countLocked(id) >= n; });
    }

    std::vector<Emitted> all() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntries;
    }

    std::vector<Var> values(unsigned short id) {
        std::vector<Var> out;
        for (const Emitted& e : all())
            if (e.id == id)
                out.push_back(e.value);
        return out;
    }

    std::size_t count(unsigned short id) {
        std::lock_guard<std::mutex> lock(mMutex);
        return countLocked(id);
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.clear();
    }

private:
    std::size_t countLocked(unsigned short id) const {
        std::size_t n = 0;
        for (const Emitted& e : mEntries)
            n += e.id == id ? 1 : 0;
        return n;
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Emitted> mEntries;
};

inline GpsLocation noPosition() {
    const float n = GpsLocation::noPosition();
    return GpsLocation(n, n, n, n);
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
    return ByteBuf(v.data(), v.size());
}

// A LogRangeReply as {first, count}.
inline std::pair<std::uint32_t, std::uint32_t> range(const Var& reply) {
    const ByteBuf b = reply.toByteBufType();
    EXPECT_EQ(b.bytesWritten(), 8u);
    return {u32At(b, 0), u32At(b, 4)};
}

// One LogRecordsReply with its records, read in the form the client asked for.
template <class Record> struct Reply {
    std::uint32_t first = 0;
    std::uint32_t n = 0;
    int sizeField = -1;
    std::vector<Record> records;
    std::size_t bytes = 0;
};

template <class Record> Reply<Record> parseReply(const Var& value, unsigned short client) {
    ByteBuf b = value.toByteBufType();
    Reply<Record> r;
    r.bytes = b.bytesWritten();
    r.first = u32At(b, 0);
    r.n = u32At(b, 4);
    if (client != 0)
        r.sizeField = u16At(b, 8);
    ByteStream in(&b);
    char head[10];
    in.read(head, client != 0 ? 10 : 8);
    for (std::uint32_t i = 0; i < r.n; ++i) {
        Record rec;
        rec.setClient(client);
        in >> rec;
        r.records.push_back(rec);
    }
    return r;
}

// The bytes of a value's ByteBuf.
inline std::vector<unsigned char> bytesOf(const Var& value) {
    const ByteBuf b = value.toByteBufType();
    return std::vector<unsigned char>(b.data(), b.data() + b.bytesWritten());
}

// A fresh directory for this run of the test below the sysroot.
inline std::string freshDir(const std::string& leaf) {
    return sim::SysRoot::get().makeDir("/logs/" + sim::testRunName() + "/" + leaf);
}

} // namespace logtest
