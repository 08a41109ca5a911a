// The measurement log's text export: title line, record lines in local time, the chosen range.

#include <cstdlib>
#include <ctime>
#include <future>
#include <gtest/gtest.h>
#include <sstream>

#include "JournalTestUtil.h"
#include "journal/BasicMeasurementLog.h"

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace export_test {

namespace {

using namespace jtest;

// Nineteen columns with 18 tabs between them and none after State. Record lines do end in a tab,
// hence the 19 tabs expected of each row below.
const char* const Title =
    "yyyy.MM.dd\thh:mm:ss\tSample Point\tCorrected PAH\tTurbidity\tpH\tSystem Temperature\t"
    "Temperature\tPAH\tTemperature SP1\tTemperature SP2\tTemperature SP3\tTemperature SP4\t"
    "Pressure SP1\tPressure SP2\tPressure SP3\tPressure SP4\tFlow Switch\tState\n";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Each test gets a ring of 3 files of 100 records, so more than 100 records cross a file end.
class ExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One hour east of UTC, no daylight saving: the export shows local time.
        setenv("TZ", "CET-1", 1);
        // POSIX counts TZ offsets westward, so CET-1 is one hour ahead of UTC. tzset makes the C
        // library take up the new value before a time is converted.
        tzset();
        dir = freshDir("data");
        csv = dir + "/Measurementlog.csv";
        log = std::make_unique<JRN::BasicMeasurementLog>(
            JRN::MeasurementFile::makeStore({dir, freshDir("backup"), 100, 3}));
        log->SetEnabled(true);
    }
    // Records 0..n-1, one a minute from BaseTime.
    void fill(int n) {
        // The sequence number comes out in the Sample Point column, so a row tells which record it
        // was made from.
        for (int i = 0; i < n; ++i)
            log->writeRecord(measurement(BaseTime + 60 * i, i));
    }
    std::vector<std::string> exported(long t1, long t2) {
        EXPECT_TRUE(log->SaveToFile(csv.c_str(), t1, t2));
        return lines(readText(csv));
    }
    static long minute(int i) { return BaseTime + 60L * i; }

    std::string dir;
    std::string csv;
    std::unique_ptr<JRN::BasicMeasurementLog> log;
};

TEST_F(ExportTest, TitleThenOneLinePerRecordAcrossAFileEnd) {
    fill(200);
    // Records 0 to 99 fill the first file, so this range spans two. Both ends count: 21 records
    // plus the title.
    const std::vector<std::string> rows = exported(minute(90), minute(110));
    ASSERT_EQ(22u, rows.size());
    EXPECT_EQ(Title, rows[0] + "\n");
    // 1700000000 + 90 minutes is 23:43:20 UTC, 00:43:20 the next day in CET.
    EXPECT_EQ(
        "2023.11.15\t00.43.20\t90\tnan\tnan\t7.25\tnan\tnan\tnan\tnan\tnan\tnan\tnan\tnan\tnan"
        "\tnan\tnan\tnan\t0\t",
        rows[1]);
    for (int i = 0; i <= 20; ++i) {
        const std::string& row = rows[static_cast<std::size_t>(i) + 1];
        // Start of the third column: with tabs at 10 and 19, as in the row above, the sample point
        // begins at 20.
        const std::size_t third = row.find('\t', row.find('\t') + 1) + 1;
        EXPECT_EQ(std::to_string(90 + i), row.substr(third, row.find('\t', third) - third));
        EXPECT_EQ(std::count(row.begin(), row.end(), '\t'), 19) << "one more than the title";
    }
    const std::string forward = readText(csv);
    exported(minute(110), minute(90));
    EXPECT_EQ(forward, readText(csv)) << "the two times may come in either order";
}

TEST_F(ExportTest, RangeEndsWithTheRecordAtOrAfterTheLaterTime) {
    fill(150);
    struct Case {
        const char* name;
        long t1, t2;
        int firstSeq, lastSeq;
    };
    // The first row is the first record at or after the earlier time, the last row the first at or
    // after the later one. Minutes 10.5 to 20.5 give 11 to 21; with nothing that late, the newest
    // record, 149, ends the export.
    const Case cases[] = {
        {"between records", minute(10) + 30, minute(20) + 30, 11, 21},
        {"later time after the newest", minute(140), minute(400), 140, 149},
        {"earlier time before the log", minute(-50), minute(3), 0, 3},
        {"one instant", minute(7), minute(7), 7, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> rows = exported(c.t1, c.t2);
        ASSERT_EQ(static_cast<std::size_t>(c.lastSeq - c.firstSeq + 2), rows.size());
        for (int i = c.firstSeq; i <= c.lastSeq; ++i) {
            const std::string& row = rows[static_cast<std::size_t>(i - c.firstSeq + 1)];
            // The tab in front keeps 7 from matching 17, and the nan behind it is the unset
            // Corrected PAH column.
            EXPECT_NE(std::string::npos, row.find("\t" + std::to_string(i) + "\tnan")) << row;
        }
    }
}

TEST_F(ExportTest, DefaultValuesPrintAsNanAndStateZero) {
    MeasurementRecord bare;
    bare.setTimeStamp(TimeStamp(BaseTime));
    log->writeRecord(bare);
    const std::vector<std::string> rows = exported(0, 0x7FFFFFFF);
    ASSERT_EQ(2u, rows.size());
    std::string values;
    // The 16 columns from Sample Point to Flow Switch; only State has a default that is a number.
    for (int i = 0; i < 16; ++i)
        values += "nan\t";
    EXPECT_EQ("2023.11.14\t23.13.20\t" + values + "0\t", rows[1]);
}

TEST_F(ExportTest, EmptyLogGivesTheTitleOnly) {
    // The comma operator runs the export first, then passes the path, so the raw text is compared,
    // final newline included.
    EXPECT_EQ(Title, readText((exported(0, minute(10)), csv)));
}

TEST_F(ExportTest, PathThatCannotBeCreatedFailsWithoutHoldingTheLock) {
    fill(3);
    EXPECT_FALSE(log->SaveToFile((dir + "/no/such/dir/x.csv").c_str(), 0, minute(5)));
    // Asked from another thread with a deadline, so a lock still held by the failed save shows up
    // as a timeout here.
    auto count = std::async(std::launch::async, [&] { return log->GetCount(); });
    ASSERT_EQ(std::future_status::ready, count.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(3, count.get());
}

} // namespace

} // namespace export_test
