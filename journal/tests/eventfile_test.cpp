// One event file: creation, the checks on opening, the scan for the newest record, writes,
// reads past the end and the restore from the backup directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "JournalTestUtil.h"
#include "journal/EventFile.h"

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace eventfile_test {

namespace {

using namespace jtest;

// Each test gets its own data and backup directories. Stores made by one test share them, so a
// file written through one object can be opened again through another.
class EventFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = freshDir("data");
        backup = freshDir("backup");
    }
    // Zeros choose the default geometry with 65000 records per file; small numbers keep a test
    // quick and make the end of a file easy to reach.
    std::shared_ptr<JRN::LogStore> store(unsigned records = 0, unsigned files = 0) {
        return JRN::EventFile::makeStore({dir, backup, records, files});
    }
    // The name a store gives its files when setNames has not been called.
    std::string path(int n) const { return dir + "/event_log-1-2-7#" + std::to_string(n) + ".zel"; }

    std::string dir;
    std::string backup;
};

TEST_F(EventFileTest, FreshFileIsCompleteEmptyAndCarriesTheHeader) {
    auto s = store();
    JRN::EventFile file(s, 0);
    ASSERT_TRUE(file.isOpen());
    EXPECT_EQ(path(0), file.filePath());
    EXPECT_EQ(4030018, fileSize(path(0)));
    const std::vector<unsigned char> raw = readBytes(path(0));
    // Ten letters and two zero bytes, then three 16-bit numbers with the low byte first: version
    // 1, record size 62 (0x3E) and record count 65000 (0xFDE8).
    const std::vector<unsigned char> header = {'Z', 'E', 'L', ' ', 'D', 'I',  'Z', ' ',  'E',
                                               'L', 0,   0,   1,   0,   0x3E, 0,   0xE8, 0xFD};
    ASSERT_EQ(4030018u, raw.size());
    EXPECT_TRUE(std::equal(header.begin(), header.end(), raw.begin()));
    // Slots that were never written are all zero, and the scan must not count them as records.
    EXPECT_TRUE(std::all_of(raw.begin() + 18, raw.end(), [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(0, file.validRecordCount());
    // An empty file has no newest record, which is reported as -1 because 0 is a real slot.
    EXPECT_EQ(-1, file.recentRecordIndex());
}

// A file of the wrong size or with a wrong header field is replaced by a fresh one.
TEST_F(EventFileTest, WrongFilesAreReplacedWhenOpened) {
    struct Case {
        const char* name;
        off_t size;   // -1: keep
        off_t offset; // byte to change, -1: none
        unsigned char value;
    };
    const off_t full = 18 + 10 * 62;
    // The offsets point into the 18-byte header: 10 is the first zero byte after the letters, 12
    // the version, 14 the record size and 16 the record count, each at its low byte.
    const Case cases[] = {
        {"one byte short", full - 1, -1, 0},
        {"record count 11", -1, 16, 11},
        {"record size 63", -1, 14, 63},
        {"version 2", -1, 12, 2},
        {"cookie", -1, 10, 'X'},
    };
    auto s = store(10, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The record written here makes the later count of 0 meaningful: it can only come from
            // a replaced file. The scope closes the file before its bytes are changed from
            // outside.
            JRN::EventFile file(s, 1);
            ASSERT_TRUE(file.writeRecord(event(BaseTime, 5), 0));
        }
        const int fd = open(path(1).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        if (c.size >= 0) {
            ASSERT_EQ(0, ftruncate(fd, c.size));
        }
        if (c.offset >= 0) {
            ASSERT_EQ(1, pwrite(fd, &c.value, 1, c.offset));
        }
        close(fd);

        // The backup directory is empty, so the replacement has to be a fresh file and not a
        // restored one.
        JRN::EventFile reopened(s, 1);
        EXPECT_TRUE(reopened.isOpen());
        EXPECT_EQ(0, reopened.validRecordCount());
        EXPECT_EQ(full, fileSize(path(1)));
        const std::vector<unsigned char> raw = readBytes(path(1));
        // The header is whole again, and the first byte of slot 0 is zero because the old record
        // is gone.
        EXPECT_EQ(10, raw[16]);
        EXPECT_EQ('L', raw[9]);
        EXPECT_EQ(0, raw[18]);
    }
}

TEST_F(EventFileTest, ScanFindsTheNewestRecord) {
    struct Case {
        const char* name;
        int written;    // slots written, from 0, with increasing times
        // Newer times in the first slots imitate a file that the ring has come round to again and
        // partly overwritten.
        int newerUpTo;  // slots 0..newerUpTo get times above all later ones; -1: none
        bool equalEnds; // slot 0 and the last slot carry the same time
        int count;
        int newest;
    };
    const Case cases[] = {
        {"partly written", 100, -1, false, 100, 99},
        {"one record", 1, -1, false, 1, 0},
        {"full in time order", 1000, -1, false, 1000, 999},
        {"full, wrapped inside", 1000, 499, false, 1000, 499},
        {"full, wrapped at slot 0", 1000, 0, false, 1000, 0},
        {"full, equal first and last", 1000, -1, true, 1000, 999},
    };
    auto s = store(1000, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            JRN::EventFile file(s, 0);
            // All cases use file 0, so records of the case before must be removed; otherwise the
            // 1000 records of a full case would still be found by a shorter one.
            ASSERT_TRUE(file.cleanFile(file.filePath()));
            for (int slot = 0; slot < c.written; ++slot) {
                int t = BaseTime + slot;
                // With newerUpTo 499, slots 0 to 499 get times from BaseTime + 100000 and slots
                // 500 to 999 keep BaseTime + 500 to + 999, so the newest record is in slot 499.
                if (slot <= c.newerUpTo)
                    t += 100000;
                // Slot 998 then has a later time than slot 999, yet 999 is expected: equal times
                // at both ends count as a file that has not wrapped.
                if (c.equalEnds && slot == c.written - 1)
                    t = BaseTime;
                ASSERT_TRUE(file.writeRecord(event(t, slot), slot));
            }
        }
        // A new object has to find count and newest slot by scanning the file; the one that wrote
        // the records already knew them from its writes.
        JRN::EventFile file(s, 0);
        EXPECT_EQ(c.count, file.validRecordCount());
        EXPECT_EQ(c.newest, file.recentRecordIndex());
    }
}

TEST_F(EventFileTest, WritesKeepTheCacheAndCount) {
    auto s = store(20, 2);
    {
        JRN::EventFile file(s, 0);
        // The count is the written slot plus one, not the number of writes: a single write to slot
        // 7 of an empty file gives 8.
        EXPECT_TRUE(file.writeRecord(event(BaseTime + 7, 7), 7));
        EXPECT_EQ(8, file.validRecordCount());
        EXPECT_EQ(7, file.recentRecordIndex());
        // Valid slots are 0 to 19, so both the slot just past the end and a negative one are
        // refused.
        EXPECT_FALSE(file.writeRecord(event(BaseTime, 1), 20));
        EXPECT_FALSE(file.writeRecord(event(BaseTime, 1), -1));
    }
    JRN::EventFile full(s, 1);
    for (int slot = 0; slot < 20; ++slot)
        ASSERT_TRUE(full.writeRecord(event(BaseTime + slot, slot), slot));
    // Overwriting slot 0 of a full file leaves the count at 20 but moves the newest record to slot
    // 0.
    ASSERT_TRUE(full.writeRecord(event(BaseTime + 50, 50), 0));
    EXPECT_EQ(20, full.validRecordCount());
    EXPECT_EQ(50, seqOf(full.readRecord(0)));
    // The line above reads through the object that wrote the record, this one through a newly
    // opened object, so both the cache and the file must hold the new record.
    EXPECT_EQ(50, seqOf(JRN::EventFile(s, 1).readRecord(0)));
    EXPECT_EQ(BaseTime + 50, full.recentRecordTimeStamp().seconds);
}

TEST_F(EventFileTest, ReadsPastTheEndGiveDefaultRecords) {
    auto s = store(20, 2);
    JRN::EventFile file(s, 0);
    for (int slot = 0; slot < 20; ++slot)
        ASSERT_TRUE(file.writeRecord(event(BaseTime + slot, slot), slot));
    EXPECT_EQ(19, seqOf(file.readRecord(19)));
    // Slot 20 is the first one past the end.
    const EventMsg beyond = file.readRecord(20);
    EXPECT_EQ(0, beyond.timeStamp.seconds);
    EXPECT_EQ(EventMsg::NoCode, beyond.code);

    // Slots 18 and 19 exist, but the run would reach slot 22. A run that crosses the end gives
    // default records throughout, not the part that fits.
    const std::vector<EventMsg> run = file.readRecords(18, 5);
    ASSERT_EQ(5u, run.size());
    for (const EventMsg& e : run)
        EXPECT_FALSE(e.isValid());
    // Slots 15 to 19 end exactly at the last slot, so this run is read in full.
    const std::vector<EventMsg> inside = file.readRecords(15, 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(15 + i, seqOf(inside[static_cast<std::size_t>(i)]));
}

TEST_F(EventFileTest, MissingFileIsRestoredFromBackupWithoutOverwritingLocalFiles) {
    // The backup directory serves as this store's data directory. Its 10 records per file match
    // the store under test, since a file with another record count would be replaced on opening.
    auto backupStore = JRN::EventFile::makeStore({backup, freshDir("unused"), 10, 9});
    for (int n : {0, 2, 5}) {
        JRN::EventFile file(backupStore, n);
        ASSERT_TRUE(file.writeRecord(event(BaseTime + n, 100 + n), 0));
    }
    auto s = store(10, 9);
    {
        // File 2 now holds 902 in the data directory and 102 in the backup, so the value read at
        // the end tells which of the two survived.
        JRN::EventFile local(s, 2);
        ASSERT_TRUE(local.writeRecord(event(BaseTime + 90, 902), 0));
    }
    JRN::EventFile file(s, 0);
    EXPECT_EQ(100, seqOf(file.readRecord(0)));
    EXPECT_EQ(105, seqOf(JRN::EventFile(s, 5).readRecord(0)));
    EXPECT_EQ(902, seqOf(JRN::EventFile(s, 2).readRecord(0)));
    EXPECT_TRUE(JRN::EventFile::CopyLog(path(0).c_str(), (dir + "/copy").c_str()));
    EXPECT_EQ(readBytes(path(0)), readBytes(dir + "/copy"));
}

// Written for one real fault: a backup copy that failed left the event file missing, so the
// log had no file at all instead of a fresh one.
TEST_F(EventFileTest, FailedRestoreStillGivesAFile) {
    // A directory under the backup file's name exists but cannot be read as a file, which makes
    // the copy fail.
    ASSERT_EQ(0, mkdir((backup + "/event_log-1-2-7#0.zel").c_str(), 0700));
    auto s = store(10, 9);
    JRN::EventFile file(s, 0);
    EXPECT_TRUE(file.isOpen());
    EXPECT_EQ(18 + 10 * 62, fileSize(path(0)));
    // A copy from a missing source must report failure and leave no target file behind.
    EXPECT_FALSE(JRN::CopyLog((dir + "/none").c_str(), (dir + "/target").c_str()));
    EXPECT_FALSE(exists(dir + "/target"));
}

} // namespace

} // namespace eventfile_test
