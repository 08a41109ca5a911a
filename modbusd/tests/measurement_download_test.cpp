// The measurement download without sockets: batches, the extract's lines, replies that are
// not this download's, a replaced download, the time-out and the loss of the link.

#include "MeasurementDownload.h"
#include "download_test_util.h"

#include "basis/Signal.h"
#include "simcommon/SysRoot.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace dltest;
using namespace Signal;

namespace {

struct Sent {
    unsigned short id;
    std::vector<unsigned char> bytes;
};

std::vector<unsigned char> le(std::initializer_list<std::pair<std::uint32_t, int>> fields) {
    std::vector<unsigned char> b;
    for (auto [v, n] : fields)
        putLe(b, v, n);
    return b;
}

std::vector<unsigned char> recordsRequest(std::uint32_t first, std::uint32_t count) {
    return le({{first, 4}, {count, 4}, {110, 2}});
}

class DownloadTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t TimeoutMs = 5000;

    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        root.makeDir("/tmp");
        ::unlink(root(MeasurementDownload::ExtractPath).c_str());
        DownloadState& d = dl.state();
        MutexLocker locker(d.lock);
        d.startTime = 100;
        d.endTime = 200;
    }

    std::string extractFile() { return root.readFile(MeasurementDownload::ExtractPath); }
    bool busy() {
        MutexLocker locker(dl.state().lock);
        return dl.state().busy;
    }
    // Answers the records request [first, first + count) in replies of at most 417.
    void answer(std::uint32_t first, std::uint32_t count, std::uint32_t now = 0) {
        for (std::uint32_t done = 0; done < count;) {
            const std::uint32_t n = std::min<std::uint32_t>(417, count - done);
            dl.onRecords(recordsReply(first + done, n), now);
            done += n;
        }
    }

    sim::SysRoot& root = sim::SysRoot::get();
    std::vector<Sent> sent;
    MeasurementDownload dl{[this](unsigned short id, const Var& v) {
                               sent.push_back({id, bytesOf(v)});
                           },
                           TimeoutMs};
};

TEST_F(DownloadTest, FiveThousandRecordsComeInBatchesEachAfterThePreviousOne) {
    dl.start(0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, USER_ZEZ_GET_MEASUREMENT_LOG_RANGE_DATES);
    EXPECT_EQ(sent[0].bytes, le({{100, 4}, {200, 4}}));
    EXPECT_TRUE(busy());
    EXPECT_EQ(extractFile(), header());

    dl.onRange(rangeReply(7, 5000), 0);
    const std::pair<std::uint32_t, std::uint32_t> batches[] = {
        {7, 2250}, {2257, 2250}, {4507, 500}};
    for (std::size_t b = 0; b < std::size(batches); ++b) {
        ASSERT_EQ(sent.size(), b + 2);
        EXPECT_EQ(sent.back().id, USER_ZEZ_GET_MEASUREMENT_LOG_RECORDS);
        EXPECT_EQ(sent.back().bytes, recordsRequest(batches[b].first, batches[b].second));
        // All but the last reply of the batch: nothing further is asked.
        answer(batches[b].first, batches[b].second - 1);
        EXPECT_EQ(sent.size(), b + 2);
        EXPECT_TRUE(busy());
        answer(batches[b].first + batches[b].second - 1, 1);
    }
    EXPECT_EQ(sent.size(), 4u);
    EXPECT_FALSE(busy());
    EXPECT_EQ(extractFile(), extract(7, 5000));
    MutexLocker locker(dl.state().lock);
    EXPECT_EQ(dl.state().extractFd, -1);
}

// Write calls this thread has made so far, or -1 where the kernel does not count them.
long writeCallsOfThisThread() {
    std::FILE* io = std::fopen("/proc/thread-self/io", "r");
    if (io == nullptr)
        return -1;
    long calls = -1;
    char name[32];
    long value = 0;
    while (std::fscanf(io, "%31s %ld", name, &value) == 2)
        if (std::string(name) == "syscw:")
            calls = value;
    std::fclose(io);
    return calls;
}

// Written for a real fault: the extract took one write call per record, which cost modbusd
// more than the formatting of the lines.
TEST_F(DownloadTest, AReplysRecordsReachTheExtractInOneWrite) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer checks pointers by writing them into a pipe of its own: its calls would
    // be counted with the extract's.
    GTEST_SKIP() << "write calls are not the program's own under AddressSanitizer";
#endif
    dl.start(0);
    dl.onRange(rangeReply(0, 417), 0);
    const long before = writeCallsOfThisThread();
    if (before < 0)
        GTEST_SKIP() << "no write-call count in /proc/thread-self/io";
    dl.onRecords(recordsReply(0, 417), 0);
    EXPECT_LE(writeCallsOfThisThread() - before, 2);
    EXPECT_FALSE(busy());
    EXPECT_EQ(extractFile(), extract(0, 417));
}

TEST_F(DownloadTest, EmptyRangeEndsAtOnceWithTheHeaderOnly) {
    dl.start(0);
    dl.onRange(rangeReply(40, 0), 0);
    EXPECT_FALSE(busy());
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(extractFile(), header());
    EXPECT_EQ(header().substr(0, 22), "yyyy.MM.dd\thh:mm:ss\tSa");
}

// The service-tool server sends every reply to every client: a service tool's own queries
// reach the download too.
TEST_F(DownloadTest, RepliesThatAreNotThisDownloadsAreIgnored) {
    dl.onRange(rangeReply(0, 10), 0); // before any download
    EXPECT_TRUE(sent.empty());
    dl.start(0);
    dl.onRecords(recordsReply(0, 3), 0); // while the range is awaited
    dl.onRange(rangeReply(10, 20), 0);
    ASSERT_EQ(sent.size(), 2u);
    const struct {
        const char* what;
        Var reply;
    } foreign[] = {
        {"no record size", recordsReply(10, 2, 110, false)},
        {"record size 96", recordsReply(10, 2, 96)},
        {"before the batch", recordsReply(8, 4)},
        {"past the batch", recordsReply(25, 6)},
        {"no records", recordsReply(10, 0)},
    };
    for (const auto& f : foreign)
        dl.onRecords(f.reply, 0);
    EXPECT_EQ(extractFile(), header());
    answer(10, 5);
    dl.onRecords(recordsReply(12, 3), 0); // already written
    answer(15, 15);
    EXPECT_FALSE(busy());
    EXPECT_EQ(extractFile(), extract(10, 20));
    dl.onRange(rangeReply(0, 10), 0); // after the end
    dl.onRecords(recordsReply(30, 1), 0);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(extractFile(), extract(10, 20));
}

TEST_F(DownloadTest, ShortRecordsReplyThrowsAndTheDownloadGoesOn) {
    dl.start(0);
    dl.onRange(rangeReply(0, 2), 0);
    std::vector<unsigned char> cut = bytesOf(recordsReply(0, 2));
    cut.resize(cut.size() - 50);
    EXPECT_ANY_THROW(dl.onRecords(bytesVar(cut), 0));
    EXPECT_ANY_THROW(dl.onRange(bytesVar({1, 2, 3}), 0));
    EXPECT_TRUE(busy());
    answer(1, 1);
    EXPECT_FALSE(busy());
    EXPECT_EQ(extractFile(), extract(0, 2));
}

TEST_F(DownloadTest, NewEndTimeReplacesTheRunningDownload) {
    dl.start(0);
    dl.onRange(rangeReply(0, 3000), 0);
    answer(0, 417);
    dl.start(0); // a new end time while the first batch is in flight
    EXPECT_EQ(extractFile(), header());
    answer(417, 417);                   // the old batch goes on arriving
    dl.onRange(rangeReply(0, 3000), 0); // its range was answered long ago; this one is new
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].bytes, recordsRequest(0, 2250));
    EXPECT_EQ(extractFile(), header());

    // Replaced while its range is awaited: the first range reply is the old request's.
    dl.start(0);
    dl.start(0);
    dl.onRange(rangeReply(0, 50), 0);
    EXPECT_EQ(sent.size(), 6u);
    dl.onRange(rangeReply(5, 1), 0);
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[6].bytes, recordsRequest(5, 1));
    answer(5, 1);
    EXPECT_FALSE(busy());
    EXPECT_EQ(extractFile(), extract(5, 1));
}

TEST_F(DownloadTest, DownloadWithoutRepliesEndsAfterTheTimeOut) {
    dl.start(1000);
    dl.checkTimeout(1000 + TimeoutMs - 1);
    EXPECT_TRUE(busy());
    dl.onRange(rangeReply(0, 600), 2000); // a reply restarts the time
    answer(0, 417, 3000);
    dl.checkTimeout(3000 + TimeoutMs - 1);
    EXPECT_TRUE(busy());
    dl.checkTimeout(3000 + TimeoutMs);
    EXPECT_FALSE(busy());
    answer(417, 183, 9000); // too late
    EXPECT_EQ(extractFile(), extract(0, 417));
    // The clock wraps.
    dl.start(0xFFFFF000u);
    dl.checkTimeout(0xFFFFF000u + TimeoutMs - 1);
    EXPECT_TRUE(busy());
    dl.checkTimeout(0xFFFFF000u + TimeoutMs);
    EXPECT_FALSE(busy());
    // A range reply owed before the time-out is taken as lost.
    dl.start(0);
    EXPECT_EQ(sent.size(), 4u);
    dl.onRange(rangeReply(0, 1), 0);
    EXPECT_EQ(sent.size(), 5u);
}

TEST_F(DownloadTest, LostLinkEndsTheDownload) {
    dl.start(0);
    dl.linkLost();
    EXPECT_FALSE(busy());
    dl.onRange(rangeReply(0, 5), 0);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(extractFile(), header());
}

// The extract is a fixed name in a shared directory: a link planted there is not followed,
// and the download then has no extract and is not busy.
TEST_F(DownloadTest, PlantedLinkIsNotFollowedAndNothingStarts) {
    const std::string target = root.writeFile("/etc/precious", "keep");
    ASSERT_EQ(::symlink(target.c_str(), root(MeasurementDownload::ExtractPath).c_str()), 0);
    testing::internal::CaptureStderr();
    dl.start(0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("FAILED: ", 0), 0u) << err;
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(busy());
    EXPECT_EQ(root.readFile("/etc/precious"), "keep");
    MutexLocker locker(dl.state().lock);
    EXPECT_TRUE(dl.state().extractPath.empty());
}

} // namespace
