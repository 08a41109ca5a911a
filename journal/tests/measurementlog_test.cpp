// The measurement log: the index file at start-up and on file changes, the restore from the
// backup directory, the date search, the records replies, clear and malformed requests.

#include <chrono>
#include <string>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "JournalTestUtil.h"
#include "journal/BasicMeasurementLog.h"

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace measurementlog_test {

namespace {

using namespace jtest;
using namespace std::chrono_literals;

class MeasurementLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = freshDir("data");
        backup = freshDir("backup");
    }
    std::shared_ptr<JRN::LogStore> store(unsigned records, unsigned files) {
        return JRN::MeasurementFile::makeStore({dir, backup, records, files});
    }
    static void append(JRN::BasicMeasurementLog& log, int from, int n, int step = 1) {
        for (int i = from; i < from + n; ++i)
            log.writeRecord(measurement(BaseTime + i * step, i));
    }
    static std::pair<std::uint32_t, std::uint32_t> range(JRN::BasicMeasurementLog& log) {
        ByteBuf out(250);
        log.GetLogRange(out);
        return {u32At(out, 0), u32At(out, 4)};
    }
    std::string index() const { return readText(dir + "/currentMeasurementLog"); }
    std::string path(int n) const { return dir + "/measurement_log" + std::to_string(n) + ".zel"; }

    // Every record of the log through the records replies, by sequence number.
    static std::vector<int> allSeqs(JRN::BasicMeasurementLog& log) {
        std::vector<int> seqs;
        for (const MeasurementRecord& m : fetch<MeasurementRecord>(log, 110))
            seqs.push_back(seqOf(m));
        return seqs;
    }

    static void expectConsecutive(const std::vector<int>& seqs, int last) {
        ASSERT_FALSE(seqs.empty());
        EXPECT_EQ(last, seqs.back());
        for (std::size_t i = 1; i < seqs.size(); ++i)
            ASSERT_EQ(seqs[i - 1] + 1, seqs[i]) << "at " << i;
    }

    std::string dir;
    std::string backup;
};

// Every start on a fresh data directory logged "Failed to read file number": a log has no
// index until its first file change (or its first walk), and nothing failed. An index that is
// there but cannot be read is still reported.
TEST_F(MeasurementLogTest, FreshLogIsEmptyAndWritesNoIndex) {
    const auto startLogs = [&] {
        testing::internal::CaptureStderr();
        { JRN::BasicMeasurementLog log(store(100, 3)); }
        return testing::internal::GetCapturedStderr().find("Failed to read file number from " +
                                                           dir + "/currentMeasurementLog") !=
               std::string::npos;
    };
    EXPECT_FALSE(startLogs()) << "first start";
    EXPECT_FALSE(startLogs()) << "second start, still empty";
    {
        JRN::BasicMeasurementLog log(store(100, 3));
        EXPECT_EQ(std::make_pair(0u, 0u), range(log));
    }
    EXPECT_EQ(18 + 100 * 110, fileSize(path(0)));
    EXPECT_FALSE(exists(dir + "/currentMeasurementLog"));
    writeText(dir + "/currentMeasurementLog", "x1");
    EXPECT_TRUE(startLogs()) << "an unreadable index";
}

TEST_F(MeasurementLogTest, IndexNamesTheFileBeingWritten) {
    auto s = store(100, 3);
    JRN::BasicMeasurementLog log(s);
    log.SetEnabled(true);
    log.Clear();
    EXPECT_EQ("0", index());
    append(log, 0, 100);
    EXPECT_EQ("0", index());
    append(log, 100, 1);
    EXPECT_EQ("1", index());
    EXPECT_EQ(100, seqOf(JRN::MeasurementFile(s, 1).readRecord(0)));
    append(log, 101, 200);
    EXPECT_EQ("0", index()) << "the ring wrapped into file 0";
    EXPECT_EQ(std::make_pair(1u, 300u), range(log));
}

// Restarts with the index file, the cases of a ring that has or has not wrapped.
TEST_F(MeasurementLogTest, RestartFindsTheRangeFromTheIndex) {
    struct Case {
        const char* name;
        int written; // ring of 6 files of 200 records: 1200
        std::uint32_t first, count;
        const char* index;
    };
    const Case cases[] = {
        {"index 3, file 4 absent", 3 * 200 + 100, 0, 700, "3"},
        {"index 3, file 4 older", 1200 + 700, 700, 1200, "3"},
        {"index 5, the last file, not wrapped", 5 * 200 + 20, 0, 1020, "5"},
        {"index 5, the last file, wrapped before", 1200 + 1020, 1020, 1200, "5"},
        {"exactly full", 1200, 0, 1200, "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = store(200, 6);
        {
            JRN::BasicMeasurementLog log(s);
            log.Clear();
            log.SetEnabled(true);
            append(log, 0, c.written);
        }
        EXPECT_EQ(c.index, index());
        JRN::BasicMeasurementLog log(s);
        EXPECT_EQ(std::make_pair(c.first, c.count), range(log));
        log.SetEnabled(true);
        append(log, c.written, 1);
        expectConsecutive(allSeqs(log), c.written);
    }
}

// Written for one real fault: with an index that names an older file than the one being
// written (the next file holds newer records), the log started empty and overwrote file 0
// while newer records existed. It now walks the files instead.
TEST_F(MeasurementLogTest, OutOfDateOrUnreadableIndexFallsBackToTheWalk) {
    struct Case {
        const char* name;
        int written;
        const char* index; // written over the index file before the restart; null: removed
        std::uint32_t first, count;
    };
    const Case cases[] = {
        {"index behind", 3 * 200 + 50, "1", 0, 650},
        {"index behind, wrapped ring", 1200 + 250, "0", 250, 1200},
        {"index behind the last file", 1200 + 10, "5", 10, 1200},
        {"no number", 450, "x1", 0, 450},
        {"outside the ring", 450, "6", 0, 450},
        {"missing", 450, nullptr, 0, 450},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = store(200, 6);
        {
            JRN::BasicMeasurementLog log(s);
            log.Clear();
            log.SetEnabled(true);
            append(log, 0, c.written);
        }
        if (c.index != nullptr)
            writeText(dir + "/currentMeasurementLog", c.index);
        else
            unlink((dir + "/currentMeasurementLog").c_str());
        JRN::BasicMeasurementLog log(s);
        EXPECT_EQ(std::make_pair(c.first, c.count), range(log));
        EXPECT_EQ(std::to_string(((c.first + c.count - 1) % 1200) / 200), index())
            << "the walk writes the index afresh";
        log.SetEnabled(true);
        append(log, c.written, 1);
        expectConsecutive(allSeqs(log), c.written);
    }
}

TEST_F(MeasurementLogTest, EmptyDataDirectoryIsRestoredFromTheBackup) {
    {
        auto b = JRN::MeasurementFile::makeStore({backup, freshDir("unused"), 100, 4});
        JRN::BasicMeasurementLog saved(b);
        saved.SetEnabled(true);
        append(saved, 0, 150);
    }
    ASSERT_EQ("1", readText(backup + "/currentMeasurementLog"));
    auto s = store(100, 4);
    JRN::BasicMeasurementLog log(s);
    EXPECT_EQ(std::make_pair(0u, 150u), range(log));
    EXPECT_EQ("1", index());
    expectConsecutive(allSeqs(log), 149);
}

// Written for one real fault: a missing index made the log copy the backup files over the
// local ones, losing the newer local records.
TEST_F(MeasurementLogTest, BackupNeverOverwritesLocalFiles) {
    auto s = store(100, 4);
    {
        JRN::BasicMeasurementLog log(s);
        log.SetEnabled(true);
        append(log, 0, 120);
    }
    {
        auto b = JRN::MeasurementFile::makeStore({backup, freshDir("unused"), 100, 4});
        JRN::BasicMeasurementLog saved(b);
        saved.SetEnabled(true);
        for (int i = 0; i < 150; ++i)
            saved.writeRecord(measurement(BaseTime - 10000 + i, 1000 + i));
    }
    unlink((dir + "/currentMeasurementLog").c_str());
    JRN::BasicMeasurementLog log(s);
    EXPECT_EQ(std::make_pair(0u, 120u), range(log));
    expectConsecutive(allSeqs(log), 119);
}

TEST_F(MeasurementLogTest, DateSearch) {
    // One record a minute from 09:00 to 12:00 (181 records) over files of 100 records.
    const std::int32_t nine = BaseTime;
    JRN::BasicMeasurementLog log(store(100, 3));
    log.SetEnabled(true);
    append(log, 0, 181, 60);
    struct Case {
        const char* name;
        std::uint32_t t1, t2;
        std::uint32_t first, count;
    };
    const std::uint32_t t = static_cast<std::uint32_t>(nine);
    const Case cases[] = {
        {"10:00 to 11:00", t + 3600, t + 7200, 60, 60},
        {"swapped", t + 7200, t + 3600, 60, 60},
        {"between records", t + 3630, t + 3690, 61, 1},
        {"later time after the newest", t + 3600, t + 13 * 3600, 60, 120},
        {"before the log", t - 3600, t + 1800, 0, 30},
        {"both before", 5, 6, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> v;
        for (std::uint32_t x : {c.t1, c.t2})
            for (int i = 0; i < 4; ++i)
                v.push_back(static_cast<unsigned char>(x >> (8 * i)));
        ByteBuf out(250);
        ASSERT_TRUE(log.GetLogRangeDates(Var(bytes(v)), out));
        EXPECT_EQ(c.first, u32At(out, 0));
        EXPECT_EQ(c.count, u32At(out, 4));
    }
}

// Written for one real fault: the date search on an empty log read records far outside it
// (and so created a log file there).
TEST_F(MeasurementLogTest, DateSearchOnAnEmptyLog) {
    JRN::BasicMeasurementLog log(store(100, 5));
    std::vector<unsigned char> v = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    ByteBuf out(250);
    ASSERT_TRUE(log.GetLogRangeDates(Var(bytes(v)), out));
    EXPECT_EQ(0u, u32At(out, 0));
    EXPECT_EQ(0u, u32At(out, 4));
    EXPECT_EQ(0u, log.findDate(BaseTime));
    for (int n = 1; n < 5; ++n)
        EXPECT_FALSE(exists(path(n))) << n;
}

TEST_F(MeasurementLogTest, RepliesHoldAtMost417RecordsAndStopAtFileEnds) {
    JRN::BasicMeasurementLog log(store(1000, 2));
    log.SetEnabled(true);
    append(log, 0, 1500);
    struct Case {
        int client;
        std::uint32_t first, count;
        std::vector<std::uint32_t> sizes;
        std::size_t head, perRecord;
    };
    const Case cases[] = {
        {110, 0, 1000, {417, 417, 166}, 10, 115},
        {-1, 900, 300, {100, 200}, 8, 101},
    };
    for (const Case& c : cases) {
        unsigned first = 0;
        unsigned short client = 0;
        unsigned count = log.SetupGetLogRecordsRange(
            Var(recordsRequest(c.first, c.count, c.client)), &first, &client);
        std::vector<std::uint32_t> sizes;
        while (count != 0) {
            ByteBuf out(65000);
            const unsigned before = first;
            log.GetLogRecords(&first, &count, client, out);
            const std::uint32_t n = u32At(out, 4);
            EXPECT_EQ(before, u32At(out, 0));
            EXPECT_EQ(c.head + n * c.perRecord, out.bytesWritten());
            EXPECT_EQ(3, out.data()[c.head]) << "class id";
            sizes.push_back(n);
        }
        EXPECT_EQ(c.sizes, sizes);
        if (c.client > 0) {
            ByteBuf full(65000);
            unsigned f = 0;
            unsigned n = 417;
            log.GetLogRecords(&f, &n, 110, full);
            EXPECT_EQ(47965u, full.bytesWritten());
            EXPECT_EQ(110, u16At(full, 8));
        }
    }
}

// Runs f on another thread and tells whether it finished within the deadline: the log's lock
// must be free.
template <class F> bool finishesOnAnotherThread(F f) {
    auto done = std::async(std::launch::async, f);
    return done.wait_for(10s) == std::future_status::ready;
}

TEST_F(MeasurementLogTest, MalformedRequestsAndEmptyCallsLeaveTheLockFree) {
    JRN::BasicMeasurementLog log(store(100, 2));
    log.SetEnabled(true);
    append(log, 0, 10);
    std::vector<unsigned char> shortOne = {1, 2, 3};
    unsigned first = 0;
    unsigned short client = 0;
    EXPECT_EQ(0u, log.SetupGetLogRecordsRange(Var(bytes(shortOne)), &first, &client));
    EXPECT_EQ(0u, log.SetupGetLogRecordsRange(Var(17), &first, &client));
    ByteBuf out(250);
    EXPECT_FALSE(log.GetLogRangeDates(Var(bytes(shortOne)), out));
    EXPECT_FALSE(log.GetLogRangeDates(Var(2.5), out));
    EXPECT_EQ(0u, out.bytesWritten());
    unsigned none = 0;
    log.GetLogRecords(&first, &none, 0, out);
    EXPECT_EQ(0u, out.bytesWritten());
    EXPECT_TRUE(finishesOnAnotherThread([&] { return log.GetCount(); }));
    EXPECT_EQ(10, log.GetCount());
}

// Written for one real fault: measurement file paths were formed in 100-byte buffers, so a long
// data directory stopped measurement logging.
TEST_F(MeasurementLogTest, LongDataDirectoryKeepsLogging) {
    dir = freshDir(std::string(120, 'm') + "/" + std::string(120, 'n'));
    ASSERT_GT(dir.size(), 250u);
    auto s = store(50, 3);
    {
        JRN::BasicMeasurementLog log(s);
        log.SetEnabled(true);
        append(log, 0, 120);
        EXPECT_EQ("2", index());
        log.Clear();
        for (int n = 1; n < 3; ++n)
            EXPECT_FALSE(exists(path(n))) << n;
        append(log, 0, 70);
    }
    JRN::BasicMeasurementLog log(s);
    EXPECT_EQ(std::make_pair(0u, 70u), range(log));
}

TEST_F(MeasurementLogTest, CloseEndsWritesButKeepsTheRange) {
    auto s = store(50, 3);
    JRN::BasicMeasurementLog log(s);
    log.SetEnabled(true);
    append(log, 0, 20);
    log.close();
    append(log, 20, 1);
    EXPECT_FALSE(JRN::MeasurementFile(s, 0).readRecord(20).isValid());
    EXPECT_EQ(19, seqOf(JRN::MeasurementFile(s, 0).readRecord(19)));
}

TEST_F(MeasurementLogTest, WritesAndQueriesFromTwoThreads) {
    JRN::BasicMeasurementLog log(store(100, 4));
    log.SetEnabled(true);
    std::thread writer([&] { append(log, 0, 2000); });
    const std::string csv = dir + "/export.csv";
    while (log.GetCount() < 400) {
        EXPECT_TRUE(log.SaveToFile(csv.c_str(), 0, 0x7FFFFFFF));
        ByteBuf out(250);
        log.GetLogRange(out);
        std::this_thread::yield();
    }
    writer.join();
    EXPECT_EQ(std::make_pair(1600u, 400u), range(log));
    expectConsecutive(allSeqs(log), 1999);
}

} // namespace

} // namespace measurementlog_test
