// The light-source file and its one-file ring: creation, the position after a restart, the
// range and records replies, clearing and the LampStats folder.

#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

#include "JournalTestUtil.h"
#include "basis/ByteStream.h"
#include "journal/BasicLightSourceLog.h"

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace lightsource_test {

namespace {

using namespace jtest;

// Works on one file of 1000 slots. Tests prepare its contents through a LightSourceFile first and
// then build the log on it, which stands for a restart with that file.
class LightSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = freshDir("settings");
        stats = freshDir("LampStats");
        file = dir + "/lightsource_log.zel";
    }
    std::shared_ptr<JRN::LogStore> store() {
        // The two zeros do not size the file: it still gets its 1000 slots of 36 bytes.
        return JRN::LightSourceFile::makeStore({dir, "", 0, 0});
    }
    // The reply starts with two 32-bit numbers, the index of the oldest record and the record
    // count.
    std::pair<std::uint32_t, std::uint32_t> range(JRN::BasicLightSourceLog& log) {
        ByteBuf out(250);
        log.GetLogRange(out);
        return {u32At(out, 0), u32At(out, 4)};
    }
    // Fills all 1000 slots directly: slots 0..newest carry counters above those of the rest.
    void fillWrapped(int newest) {
        // This file object is gone before the caller opens the log on the same path. A failed
        // ASSERT in here ends only this helper, not the calling test.
        JRN::LightSourceFile f(store(), 0);
        for (int slot = 0; slot < 1000; ++slot) {
            // With newest 299, slots 0 to 299 hold 5000 to 5299 and slots 300 to 999 hold 1300 to
            // 1999, so slot 300 is the oldest. The times rise with the slot throughout and would
            // wrongly name slot 999 as the newest.
            const int counter = slot <= newest ? 5000 + slot : 1000 + slot;
            ASSERT_TRUE(f.writeRecord(lamp(BaseTime + slot, counter), slot));
        }
    }

    std::string dir;
    std::string stats;
    std::string file;
};

TEST_F(LightSourceTest, NewFileIsCompleteWithTheHeader) {
    JRN::BasicLightSourceLog log(store(), stats);
    const std::vector<unsigned char> raw = readBytes(file);
    // 18 header bytes plus 1000 slots of 36 bytes: the file has its full size before the first
    // record.
    ASSERT_EQ(36018u, raw.size());
    // The last fields are little-endian: 0x24 is the record size 36, and 0xE8 0x03 is the record
    // count 1000.
    const std::vector<unsigned char> header = {'Z', 'E', 'L', ' ', 'D', 'I',  'Z', ' ',  'L',
                                               'S', 0,   0,   1,   0,   0x24, 0,   0xE8, 0x03};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), raw.begin()));
    EXPECT_TRUE(std::all_of(raw.begin() + 18, raw.end(), [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(std::make_pair(0u, 0u), range(log));
    EXPECT_EQ(0u, log.position());
    char path[4096];
    log.GetStorageDir(path, sizeof path);
    EXPECT_EQ(file, path);
    // Room for four characters and the terminating NUL, so a short buffer gets a cut path that is
    // still terminated.
    char cut[5];
    log.GetStorageDir(cut, sizeof cut);
    EXPECT_EQ(file.substr(0, 4), cut);
}

TEST_F(LightSourceTest, FullFileIsOrderedByTheCounter) {
    fillWrapped(299);
    JRN::BasicLightSourceLog log(store(), stats);
    EXPECT_EQ(std::make_pair(300u, 1000u), range(log));
}

// Written for one real fault: after a restart with a full file the position was the newest
// slot itself, so the next record overwrote the newest one.
TEST_F(LightSourceTest, NextRecordAfterARestartGoesBehindTheNewest) {
    struct Case {
        const char* name;
        int newest; // -1: not full, `partial` slots written
        int partial;
        std::uint32_t position;
        std::pair<std::uint32_t, std::uint32_t> range;
    };
    // The position is the slot after the newest, modulo 1000: 299 gives 300, and 999 gives 0. In a
    // full file that is also the oldest slot, hence the first index of the range; in a partly
    // written one the range starts at 0.
    const Case cases[] = {
        {"full, newest 299", 299, 0, 300, {300, 1000}},
        {"full, newest last", 999, 0, 0, {0, 1000}},
        {"partly written", -1, 40, 40, {0, 40}},
        {"empty", -1, 0, 0, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the previous case, whose log object ended with its loop pass, so
        // that its records cannot leak into this one.
        unlink(file.c_str());
        if (c.newest >= 0) {
            fillWrapped(c.newest);
        } else {
            JRN::LightSourceFile f(store(), 0);
            for (int slot = 0; slot < c.partial; ++slot)
                ASSERT_TRUE(f.writeRecord(lamp(BaseTime + slot, slot + 1), slot));
        }
        JRN::BasicLightSourceLog log(store(), stats);
        EXPECT_EQ(c.position, log.position());
        EXPECT_EQ(c.range, range(log));
        // Read before the new record is written, to show afterwards that the newest slot kept its
        // counter.
        const int before =
            c.newest >= 0 ? log.getRecord(static_cast<unsigned>(c.newest)).getOperatingTime() : 0;
        ASSERT_TRUE(log.newRecord(lamp(BaseTime + 5000, 9999)));
        EXPECT_EQ(9999, log.getRecord(c.position).getOperatingTime());
        if (c.newest >= 0) {
            EXPECT_EQ(before, log.getRecord(static_cast<unsigned>(c.newest)).getOperatingTime());
        }
    }
}

TEST_F(LightSourceTest, PositionWrapsAfterTheLastSlot) {
    // Leaves slot 999 as the only old one, with counter 1999, so the next write lands in the last
    // slot and the position has to wrap.
    fillWrapped(998);
    JRN::BasicLightSourceLog log(store(), stats);
    ASSERT_EQ(999u, log.position());
    ASSERT_TRUE(log.newRecord(lamp(BaseTime, 7000)));
    EXPECT_EQ(0u, log.position());
    EXPECT_EQ(7000, log.getRecord(999).getOperatingTime());
    EXPECT_EQ(7000, log.getRecord(1999).getOperatingTime()) << "index mod 1000";
    // editRecord writes at the current position and leaves it there, while newRecord moves it on:
    // slot 0 now holds 7001 and the position is still 0.
    ASSERT_TRUE(log.editRecord(lamp(BaseTime, 7001)));
    EXPECT_EQ(7001, log.getRecord(0).getOperatingTime());
    EXPECT_EQ(0u, log.position());
}

TEST_F(LightSourceTest, RecordsReplyStopsAtTheFileEnd) {
    fillWrapped(999);
    JRN::BasicLightSourceLog log(store(), stats);
    unsigned first = 0;
    unsigned short client = 0;
    // Setup only unpacks the request into first, client and count. GetLogRecords then moves first
    // and count on, so a caller repeats it until count is 0.
    unsigned count = log.SetupGetLogRecordsRange(Var(recordsRequest(998, 5, 36)), &first, &client);
    ASSERT_EQ(5u, count);
    ByteBuf out(65000);
    log.GetLogRecords(&first, &count, client, out);
    EXPECT_EQ(998u, u32At(out, 0));
    EXPECT_EQ(2u, u32At(out, 4));
    EXPECT_EQ(36, u16At(out, 8));
    // The head is 10 bytes with the client field. Each record takes 5 bytes more than its 36, so
    // two records make 92 bytes in all.
    EXPECT_EQ(10u + 2 * (5 + 36), out.bytesWritten());
    EXPECT_EQ(141, out.data()[10]);
    // Only 998 and 999 fit before the file end. The index runs on to 1000 instead of wrapping,
    // with 3 records still to fetch.
    EXPECT_EQ(1000u, first);
    EXPECT_EQ(3u, count);
    ByteBuf next(65000);
    log.GetLogRecords(&first, &count, 0, next);
    EXPECT_EQ(1000u, u32At(next, 0));
    EXPECT_EQ(3u, u32At(next, 4));
    // Client 0 leaves the client field out of the head and gives the 16-byte record form: 8 + 3 *
    // 21 = 71 bytes.
    EXPECT_EQ(8u + 3 * (5 + 16), next.bytesWritten());
    ByteStream in(&next);
    char head[8];
    in.read(head, 8);
    LightSourceRecord r;
    // Must match the client the reply was written with, or the record would be read in another
    // length.
    r.setClient(0);
    in >> r;
    EXPECT_EQ(5000, r.getOperatingTime()) << "index 1000 is slot 0";

    std::vector<unsigned char> bad = {1, 2};
    EXPECT_EQ(0u, log.SetupGetLogRecordsRange(Var(bytes(bad)), &first, &client));
}

TEST_F(LightSourceTest, ClearArchivesTheFileUnderTheUtcTime) {
    fillWrapped(10);
    JRN::BasicLightSourceLog log(store(), stats);
    // The archive name holds the second of the clearing, which may tick over during the call, so
    // each second from before to after is tried.
    const time_t before = time(nullptr);
    log.Clear();
    const time_t after = time(nullptr);
    EXPECT_EQ(std::make_pair(0u, 0u), range(log));
    EXPECT_FALSE(log.getRecord(0).isValid());

    std::vector<std::string> archives;
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(nullptr, d);
    // The dash in the prefix keeps the fresh lightsource_log.zel out of the list.
    while (const dirent* e = readdir(d))
        if (std::string(e->d_name).rfind("lightsource_log.zel-", 0) == 0)
            archives.push_back(e->d_name);
    closedir(d);
    ASSERT_EQ(1u, archives.size());
    bool matched = false;
    for (time_t t = before; t <= after; ++t) {
        struct tm utc {};
        gmtime_r(&t, &utc);
        char text[64];
        strftime(text, sizeof text, "lightsource_log.zel-%Y%m%d-%H%M%S", &utc);
        matched = matched || archives[0] == text;
    }
    EXPECT_TRUE(matched) << archives[0];
    EXPECT_EQ(36018, fileSize(dir + "/" + archives[0]));
    EXPECT_EQ(36018, fileSize(file));
}

TEST_F(LightSourceTest, ClearSDCardLogEmptiesTheFolder) {
    ASSERT_EQ(0, mkdir((stats + "/sub").c_str(), 0700));
    writeText(stats + "/sub/a.txt", "a");
    writeText(stats + "/b.txt", "b");
    // Points at the settings folder, so following it while deleting would take the log file along.
    ASSERT_EQ(0, symlink(dir.c_str(), (stats + "/link").c_str()));
    JRN::BasicLightSourceLog log(store(), stats);
    log.clearSDCardLog();
    EXPECT_TRUE(exists(stats));
    EXPECT_FALSE(exists(stats + "/sub"));
    EXPECT_FALSE(exists(stats + "/b.txt"));
    struct stat st {};
    // lstat looks at the link itself, so one left dangling would still be noticed.
    EXPECT_NE(0, lstat((stats + "/link").c_str(), &st));
    EXPECT_TRUE(exists(file)) << "a link is removed, not followed";
}

TEST_F(LightSourceTest, MissingFileIsCopiedFromTheBackup) {
    const std::string saved = freshDir("saved");
    {
        JRN::LightSourceFile f(JRN::LightSourceFile::makeStore({saved, "", 0, 0}), 0);
        ASSERT_TRUE(f.writeRecord(lamp(BaseTime, 42), 0));
    }
    auto s = JRN::LightSourceFile::makeStore({dir, saved, 0, 0});
    JRN::BasicLightSourceLog log(s, stats);
    EXPECT_EQ(42, log.getRecord(0).getOperatingTime());
    EXPECT_EQ(1u, log.position());
}

// A file system that counts the calls that reach it.
class CountingFileSystem : public sim::NoSyncFileSystem {
public:
    // Each override counts the call, even one that then fails, and passes it on.
    int open(const char* path, int flags, mode_t mode) override {
        ++opens;
        return sim::NoSyncFileSystem::open(path, flags, mode);
    }
    ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
        ++writes;
        return sim::NoSyncFileSystem::pwrite(fd, data, size, offset);
    }
    int fsync(int fd) override {
        ++syncs;
        return sim::NoSyncFileSystem::fsync(fd);
    }
    int opens = 0;
    int writes = 0;
    int syncs = 0;
};

// A file object keeps the file system it was made under for every change to its file: its
// slot writes, its syncs and the opens of a fresh file, also once another is installed.
TEST_F(LightSourceTest, AFileKeepsTheFileSystemItWasMadeUnder) {
    // Declared before f and so destroyed after it: the file object uses this file system as long
    // as it lives.
    CountingFileSystem kept;
    std::unique_ptr<JRN::LightSourceFile> f;
    {
        // Installed only while the file object is made; the calls below run after this block has
        // ended.
        sim::InstalledFileSystem installed(kept);
        f = std::make_unique<JRN::LightSourceFile>(store(), 0);
    }
    ASSERT_TRUE(f->isOpen());
    // Making the object has already opened and written the new file, so the counts start afresh
    // here.
    kept.opens = kept.writes = kept.syncs = 0;
    ASSERT_TRUE(f->writeRecord(lamp(BaseTime, 1), 0));
    EXPECT_EQ(1, kept.writes);
    EXPECT_EQ(1, kept.syncs); // every light-source write is synced
    // Called for its side effect: it syncs the file once more.
    f->IsCurrentFile(file.c_str());
    EXPECT_EQ(2, kept.syncs);
    ASSERT_TRUE(f->cleanFile(file.c_str()));
    EXPECT_EQ(1, kept.opens);
    EXPECT_GE(kept.syncs, 3);
    EXPECT_EQ(0, f->validRecordCount());
}

} // namespace

} // namespace lightsource_test
