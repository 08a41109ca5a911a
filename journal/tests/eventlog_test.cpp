// The event log ring: writing and wrapping, restarts, the range and records queries with their
// payloads and limits, clearing, and malformed requests.

#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "JournalTestUtil.h"
#include "basis/ByteStream.h"
#include "journal/BasicEventLog.h"
#include "simcommon/FileSizeLimit.h"

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace eventlog_test {

namespace {

using namespace jtest;

struct Reply {
    std::uint32_t first = 0;
    std::uint32_t n = 0;
    int sizeField = -1;
    std::size_t bytes = 0;
    std::vector<EventMsg> records;
};

// Runs a records request the way the event-log service does: one setup, then replies until the
// count is used up.
std::vector<Reply> query(JRN::BasicEventLog& log, const ByteBuf& request) {
    unsigned first = 0;
    unsigned short client = 0;
    unsigned count = log.SetupGetLogRecordsRange(Var(request), &first, &client);
    std::vector<Reply> replies;
    while (count != 0) {
        ByteBuf out(65000);
        log.GetLogRecords(&first, &count, client, out);
        Reply r;
        r.bytes = out.bytesWritten();
        ByteStream in(&out);
        unsigned char head[10];
        in.read(reinterpret_cast<char*>(head), client != 0 ? 10 : 8);
        r.first = u32At(out, 0);
        r.n = u32At(out, 4);
        if (client != 0)
            r.sizeField = u16At(out, 8);
        for (std::uint32_t i = 0; i < r.n; ++i) {
            EventMsg e;
            e.setClient(client != 0 ? EventMsg::DefaultClient : 0);
            in >> e;
            r.records.push_back(e);
        }
        replies.push_back(r);
        if (replies.size() > 100000)
            break;
    }
    return replies;
}

std::vector<int> allSeqs(JRN::BasicEventLog& log) {
    std::vector<int> seqs;
    for (const Reply& r : query(log, recordsRequest(0, 0xFFFFFFFF, 62)))
        for (const EventMsg& e : r.records)
            seqs.push_back(seqOf(e));
    return seqs;
}

std::pair<std::uint32_t, std::uint32_t> range(JRN::BasicEventLog& log) {
    ByteBuf out(250);
    log.GetLogRange(out);
    EXPECT_EQ(8u, out.bytesWritten());
    return {u32At(out, 0), u32At(out, 4)};
}

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = freshDir("data");
        backup = freshDir("backup");
    }
    std::shared_ptr<JRN::LogStore> store(unsigned records, unsigned files) {
        return JRN::EventFile::makeStore({dir, backup, records, files});
    }
    // Appends `n` events numbered from `from`, `perSecond` of them in each second.
    static void append(JRN::BasicEventLog& log, int from, int n, int perSecond = 1) {
        for (int i = from; i < from + n; ++i)
            log.writeRecord(event(BaseTime + i / perSecond, i));
    }
    std::string path(int n) const { return dir + "/event_log-1-2-7#" + std::to_string(n) + ".zel"; }

    std::string dir;
    std::string backup;
};

TEST_F(EventLogTest, EmptyLogAnswersFirstZeroCountZeroAndNoRecords) {
    JRN::BasicEventLog log(store(10, 3));
    EXPECT_EQ(std::make_pair(0u, 0u), range(log));
    EXPECT_TRUE(query(log, recordsRequest(0, 100)).empty());
    EXPECT_EQ(18 + 10 * 62, fileSize(path(0)));
}

TEST_F(EventLogTest, WritesFillTheFilesInTurnAndWrapTheRing) {
    auto s = store(10, 3);
    JRN::BasicEventLog log(s);
    append(log, 0, 5);
    EXPECT_EQ(std::make_pair(0u, 0u), range(log)) << "a disabled log ignores writes";

    log.SetEnabled(true);
    append(log, 0, 11);
    EXPECT_EQ(0, seqOf(JRN::EventFile(s, 0).readRecord(0)));
    EXPECT_EQ(10, seqOf(JRN::EventFile(s, 1).readRecord(0)));
    append(log, 11, 19);
    EXPECT_EQ(std::make_pair(0u, 30u), range(log));

    // The ring is full: the next record overwrites file 0, slot 0.
    append(log, 30, 1);
    EXPECT_EQ(std::make_pair(1u, 30u), range(log));
    EXPECT_EQ(30, seqOf(JRN::EventFile(s, 0).readRecord(0)));
    append(log, 31, 25);
    EXPECT_EQ(std::make_pair(26u, 30u), range(log));
    std::vector<int> expected(30);
    for (int i = 0; i < 30; ++i)
        expected[static_cast<std::size_t>(i)] = 26 + i;
    EXPECT_EQ(expected, allSeqs(log));
}

// An append carries the place of the next record from one append to the next instead of
// dividing its index: every record must still land in the file and slot its index names, across
// the end of a file, the end of the ring, a reset, a range set from outside and the wrap of the
// index at 2^32 (not a multiple of the ring's 21 records).
TEST_F(EventLogTest, EveryAppendLandsWhereItsIndexSays) {
    const unsigned seed = std::random_device{}();
    RecordProperty("seed", static_cast<int>(seed));
    std::mt19937 random(seed);
    auto pick = [&](std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
    };
    JRN::LogRing<JRN::EventFile> ring(store(7, 3));
    ring.startFromFirstFile();
    const std::uint32_t size = ring.size();
    std::ostringstream steps;
    int seq = 0;
    for (int step = 0; step < 300; ++step) {
        const std::uint32_t what = pick(10);
        if (what == 0) {
            ring.reset();
            steps << " reset";
            continue;
        }
        if (what == 1) {
            // A range as a restart or a reader might leave it, near the wrap of the index too.
            const std::uint32_t starts[] = {pick(100), 0xFFFFFFFFu - pick(40), pick(0xFFFFFFFFu)};
            ring.mFirst = starts[pick(3)];
            ring.mCount = pick(size + 1);
            steps << " range(" << ring.mFirst << "," << ring.mCount << ")";
            continue;
        }
        const std::uint32_t n = 1 + pick(25);
        steps << " append(" << n << ")";
        for (std::uint32_t i = 0; i < n; ++i, ++seq) {
            const std::uint32_t first = ring.mFirst;
            const std::uint32_t count = ring.mCount;
            const std::uint32_t g = first + count;
            bool switched = false;
            ASSERT_TRUE(ring.append(event(BaseTime + seq, seq), &switched));
            ASSERT_EQ(ring.fileOf(g), ring.mCurrentFile->fileIndex())
                << "index " << g << ", seed " << seed << ", steps" << steps.str();
            ASSERT_EQ(ring.slotOf(g), ring.mCurrentFile->recentRecordIndex())
                << "index " << g << ", seed " << seed << ", steps" << steps.str();
            ASSERT_EQ(seq, seqOf(ring.mCurrentFile->readRecord(ring.slotOf(g))))
                << "index " << g << ", seed " << seed << ", steps" << steps.str();
            ASSERT_EQ(count < size ? first : first + 1, ring.mFirst);
            ASSERT_EQ(count < size ? count + 1 : count, ring.mCount);
        }
    }
}

TEST_F(EventLogTest, RequestsAreHeldWithinTheLog) {
    JRN::BasicEventLog log(store(1000, 2));
    log.SetEnabled(true);
    append(log, 0, 2500); // first 500, count 2000
    ASSERT_EQ(std::make_pair(500u, 2000u), range(log));
    struct Case {
        std::uint32_t first, count;
        std::uint32_t gotFirst, gotCount;
    };
    const Case cases[] = {
        {0, 10, 500, 10},   {2500, 5, 0, 0},
        {2499, 5, 2499, 1}, {500, 0xFFFFFFFF, 500, 2000},
        {0, 0, 0, 0},       {1000, 0xFFFFFFFF, 1000, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
        const std::vector<Reply> replies = query(log, recordsRequest(c.first, c.count));
        std::uint32_t total = 0;
        for (const Reply& r : replies) {
            for (std::uint32_t i = 0; i < r.n; ++i)
                EXPECT_EQ(static_cast<int>(r.first + i), seqOf(r.records[i]));
            total += r.n;
        }
        EXPECT_EQ(c.gotCount, total);
        if (c.gotCount != 0) {
            EXPECT_EQ(c.gotFirst, replies.front().first);
        }
    }
}

TEST_F(EventLogTest, ReplyFormFollowsTheClientField) {
    JRN::BasicEventLog log(store(100, 2));
    log.SetEnabled(true);
    append(log, 0, 30);
    struct Case {
        const char* name;
        ByteBuf request;
        int sizeField;
        std::size_t perRecord;
    };
    std::vector<unsigned char> oneByte = {5, 0, 0, 0, 4, 0, 0, 0, 7};
    std::vector<unsigned char> longer = {5, 0, 0, 0, 4, 0, 0, 0, 0, 0, 9, 9, 9};
    const Case cases[] = {
        {"8 bytes", recordsRequest(5, 4), -1, 49},
        {"client 62", recordsRequest(5, 4, 62), 62, 67},
        {"client 1", recordsRequest(5, 4, 1), 62, 67},
        {"one client byte", bytes(oneByte), 62, 67},
        {"client 0 and trailing bytes", bytes(longer), -1, 49},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Reply> replies = query(log, c.request);
        ASSERT_EQ(1u, replies.size());
        const Reply& r = replies.front();
        EXPECT_EQ(5u, r.first);
        EXPECT_EQ(4u, r.n);
        EXPECT_EQ(c.sizeField, r.sizeField);
        EXPECT_EQ((c.sizeField < 0 ? 8u : 10u) + 4 * c.perRecord, r.bytes);
        EXPECT_EQ(8, seqOf(r.records[3]));
        EXPECT_EQ(BaseTime + 8, r.records[3].timeStamp.seconds);
    }
}

TEST_F(EventLogTest, RepliesStopAtTheFileEndAndAtTheReplyLimit) {
    JRN::BasicEventLog log(store(0, 2)); // 65000 records per file
    log.SetEnabled(true);
    append(log, 0, 66900);
    std::vector<std::uint32_t> sizes;
    std::uint32_t next = 64900;
    for (const Reply& r : query(log, recordsRequest(64900, 2000, 62))) {
        sizes.push_back(r.n);
        EXPECT_EQ(next, r.first);
        EXPECT_EQ(static_cast<int>(r.first), seqOf(r.records.front()));
        EXPECT_EQ(static_cast<int>(r.first + r.n - 1), seqOf(r.records.back()));
        EXPECT_LE(r.bytes, 10u + 716u * 67u);
        next += r.n;
    }
    EXPECT_EQ((std::vector<std::uint32_t>{100, 716, 716, 468}), sizes);
}

// On a full disk the ring counted records whose write had failed: they were never written and
// read back with time stamp 0, with no log line.
TEST_F(EventLogTest, RecordsThatCannotBeWrittenAreNotCounted) {
    auto s = store(200, 3);
    JRN::BasicEventLog log(s);
    log.SetEnabled(true);

    // The disk fills: nothing can be written past 8 KB of a file, so slot 131 (bytes 8140 to
    // 8201) and every later one fail.
    testing::internal::CaptureStderr();
    sim::FileSizeLimit full(8192);
    ASSERT_TRUE(full.holds());
    append(log, 0, 450);
    EXPECT_EQ(std::make_pair(0u, 131u), range(log));

    // Space returns: the log goes on from the first record that was not written.
    full.lift();
    append(log, 131, 20);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::make_pair(0u, 151u), range(log));
    std::vector<int> expected(151);
    for (int i = 0; i < 151; ++i)
        expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(expected, allSeqs(log));
    EXPECT_EQ(BaseTime + 150, JRN::EventFile(s, 0).readRecord(150).timeStamp.seconds);

    // One line for the episode (limited), and one when it ends.
    const std::string failed = "JRN::EventFile: record 131 could not be written to file 0";
    const std::size_t at = err.find(failed);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("could not be written", at + failed.size()), std::string::npos) << err;
    EXPECT_NE(err.find("JRN::EventFile: records are written again from index 131"),
              std::string::npos)
        << err;
}

// A file that cannot be opened took the records meant for it without a trace, and was never
// tried again.
TEST_F(EventLogTest, AFileThatCannotBeOpenedIsTriedAgainAtTheNextRecord) {
    auto s = store(10, 3);
    JRN::BasicEventLog log(s);
    log.SetEnabled(true);
    ASSERT_EQ(::mkdir(path(1).c_str(), 0700), 0);
    testing::internal::CaptureStderr();
    append(log, 0, 15);
    EXPECT_EQ(std::make_pair(0u, 10u), range(log));
    ASSERT_EQ(::rmdir(path(1).c_str()), 0);
    append(log, 10, 5);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::make_pair(0u, 15u), range(log));
    std::vector<int> expected(15);
    for (int i = 0; i < 15; ++i)
        expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(expected, allSeqs(log));
}

// After a restart the log finds the same range, and the next record follows the newest one.
TEST_F(EventLogTest, RestartFindsTheRangeAgain) {
    struct Case {
        const char* name;
        int written; // ring of 9 files of 100 records: 900
        std::uint32_t first, count;
        int perSecond = 1; // records written in each second
    };
    const Case cases[] = {
        {"files 0-2 present, 3 absent", 242, 0, 242},
        {"one record", 1, 0, 1},
        {"exactly full", 900, 0, 900},
        {"wrapped, newest at slot 49 of file 7", 900 + 750, 750, 900},
        {"wrapped, newest at the end of file 2", 900 + 300, 300, 900},
        // Written for one real fault: with the newest record in the last file of a wrapped
        // ring, the older records of that file fell out of the log after a restart.
        {"wrapped, newest in the last file", 900 + 850, 850, 900},
        {"wrapped twice, newest at slot 0 of file 4", 1800 + 401, 401, 900},
        // Files whose first records share a second follow each other: only an older first
        // record ends the walk as the wrap.
        {"files 0-2 begin in the same second", 242, 0, 242, 300},
        {"files 0 and 1 begin in the same second", 242, 0, 242, 150},
        {"wrapped, files 1 and 2, and 6 and 7, begin in the same second", 900 + 750, 750, 900, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = store(100, 9);
        {
            JRN::BasicEventLog log(s);
            log.clear();
            log.SetEnabled(true);
            append(log, 0, c.written, c.perSecond);
        }
        JRN::BasicEventLog log(s);
        EXPECT_EQ(std::make_pair(c.first, c.count), range(log));
        log.SetEnabled(true);
        append(log, c.written, 1);
        const std::vector<int> seqs = allSeqs(log);
        ASSERT_FALSE(seqs.empty());
        EXPECT_EQ(c.written, seqs.back());
        for (std::size_t i = 1; i < seqs.size(); ++i)
            ASSERT_EQ(seqs[i - 1] + 1, seqs[i]) << "at " << i;
    }
}

// Written for one real fault: paths were formed in 100-byte buffers, so a long data directory
// made clear miss the files it said it removed.
TEST_F(EventLogTest, ClearRemovesEveryFileEvenInALongDirectory) {
    dir = freshDir(std::string(150, 'd') + "/" + std::string(150, 'e'));
    ASSERT_GT(dir.size(), 300u);
    auto s = store(10, 4);
    JRN::BasicEventLog log(s);
    log.SetEnabled(true);
    append(log, 0, 35);
    ASSERT_TRUE(exists(path(3)));
    log.clear();
    EXPECT_EQ(std::make_pair(0u, 0u), range(log));
    for (int n = 1; n < 4; ++n)
        EXPECT_FALSE(exists(path(n))) << n;
    EXPECT_EQ(18 + 10 * 62, fileSize(path(0)));
    append(log, 100, 1);
    EXPECT_EQ(std::vector<int>{100}, allSeqs(log)) << "clear leaves the log enabled";
}

TEST_F(EventLogTest, ClearedFileZeroIsRestoredFromTheBackup) {
    {
        JRN::EventFile saved(JRN::EventFile::makeStore({backup, freshDir("unused"), 10, 4}), 0);
        ASSERT_TRUE(saved.writeRecord(event(BaseTime - 100, 77), 0));
    }
    auto s = store(10, 4);
    JRN::BasicEventLog log(s);
    log.clear();
    EXPECT_EQ(77, seqOf(JRN::EventFile(s, 0).readRecord(0)));
}

TEST_F(EventLogTest, MalformedRequestsAreAnsweredWithNothing) {
    JRN::BasicEventLog log(store(10, 2));
    log.SetEnabled(true);
    append(log, 0, 5);
    std::vector<unsigned char> seven = {0, 0, 0, 0, 5, 0, 0};
    const Var requests[] = {Var(bytes(seven)), Var(42), Var(std::string("0123456789")),
                            Var(Var::CharType)};
    for (const Var& request : requests) {
        unsigned first = 99;
        unsigned short client = 99;
        EXPECT_EQ(0u, log.SetupGetLogRecordsRange(request, &first, &client));
    }
    EXPECT_EQ(5u, allSeqs(log).size());
}

TEST_F(EventLogTest, GetRecordReadsAnyGlobalIndex) {
    JRN::BasicEventLog log(store(10, 3));
    log.SetEnabled(true);
    append(log, 0, 35); // first 5
    EventMsg e;
    EXPECT_TRUE(log.GetRecord(&e, 7));
    EXPECT_EQ(7, seqOf(e));
    EXPECT_TRUE(log.GetRecord(&e, 34));
    EXPECT_EQ(34, seqOf(e));
    EXPECT_GT(log.IsCurrentFile(path(0).c_str()), 0);
    EXPECT_EQ(0, log.IsCurrentFile(path(1).c_str()));
}

} // namespace

} // namespace eventlog_test
