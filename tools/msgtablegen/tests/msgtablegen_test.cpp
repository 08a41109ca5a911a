// Output of the event table printer and its placeholder rewriting.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "MessageTable.h"
#include "records/EventMsg.h"

namespace {

// Runs the printer into a temporary file and returns its lines without their newlines. The rewind
// is needed between writing and reading the same stream.
std::vector<std::string> printedLines() {
    std::FILE* out = std::tmpfile();
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(printMessageTable(out), 0);
    std::rewind(out);
    std::string text;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, out)) > 0)
        text.append(chunk, n);
    std::fclose(out);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    EXPECT_EQ(text.back(), '\n');
    return lines;
}

// Gives PercentToXX a writable, terminated copy; the result is copied into a string before the
// buffer goes away.
std::string rewritten(const std::string& text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    return PercentToXX(buf.data());
}

// The help option printed the whole table instead of saying what the program does.
TEST(MessageTable, HelpPrintsTheUsageAndNoTable) {
    for (const char* option : {"-h", "--help"}) {
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        char program[] = "msgtablegen";
        std::string arg = option;
        // Laid out as main() receives it: writable strings, with a null pointer after the last
        // one.
        char* argv[] = {program, arg.data(), nullptr};
        EXPECT_EQ(runMsgtablegen(2, argv, out), 0);
        std::rewind(out);
        char text[4096] = {};
        const std::size_t n = std::fread(text, 1, sizeof text - 1, out);
        std::fclose(out);
        const std::string got(text, n);
        // rfind with position 0 matches only at the start, so this checks the prefix and nothing
        // after it.
        EXPECT_EQ(got.rfind("Usage: msgtablegen\n", 0), 0u) << got;
        EXPECT_EQ(got.find("GENERATING"), std::string::npos) << got;
    }
}

TEST(MessageTable, HeaderLines) {
    testing::internal::CaptureStderr();
    std::vector<std::string> lines = printedLines();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // no duplicate, nothing unhandled
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "GENERATING MESSAGES FOR KAR2204");
    // This counts all codes, including those the table leaves out, so it is not the number of
    // lines that follow.
    EXPECT_EQ(lines[1], "Number of codes 189");
}

TEST(MessageTable, OneLinePerNumberOfSamplePointAndSystemEvents) {
    std::vector<std::string> lines = printedLines();
    std::size_t expected = 0;
    // The top four bits of a code select the events expected here: 0x4... and 0x7... count, others
    // do not.
    for (std::size_t i = 0; i < EventMsg::GetNumCodes(); ++i)
        if ((EventMsg::GetCode(i) >> 28) == 4 || (EventMsg::GetCode(i) >> 28) == 7)
            ++expected;
    // Two header lines plus one line per selected code. Two codes sharing a number would share a
    // slot and make the table shorter than this.
    ASSERT_EQ(lines.size(), 2 + expected);
    EXPECT_EQ(lines[2], "35\tN\tNotification\tEvent Log started. History available from ID #xx, "
                        "count xx.\tEvent Log Start");
    // Below any valid number, so the first line passes even if it were number 0.
    int previous = -1;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        // stoi stops at the tab after the number. Requiring a strict increase checks the order and
        // rules out repeated numbers in one go.
        int number = std::stoi(lines[i]);
        EXPECT_GT(number, previous) << lines[i];
        previous = number;
        EXPECT_EQ(lines[i].find('%'), std::string::npos) << lines[i];
    }
    auto has = [&](const std::string& line) {
        for (const std::string& l : lines)
            if (l == line)
                return true;
        return false;
    };
    EXPECT_TRUE(has("128\tA\tAlarmSet\tLow pressure in sample point 1, xx mbarg\t"
                    "Low pressure in sample point 1"));
    // Here the short title has a placeholder of its own, which is rewritten along with the full
    // text.
    EXPECT_TRUE(has("130\tW\tWarningSet\tHigh temperature in sample point 1, xx C\t"
                    "High temperature in sample point 1, xx C"));
    EXPECT_TRUE(has("73\tE\tEngineering\tThe xx process was restarted due to failure.\t"
                    "Process Restarted"));
    // Both texts are empty, yet the line is printed with its tabs, so the number of columns stays
    // the same.
    EXPECT_TRUE(has("57\tA\tAlarmSet\t\t"));
    EXPECT_TRUE(has("193\tA\tAlarmCleared\tTPB4 no longer draining\tTPB4 no longer draining"));
    // Gas-analyser events are not printed: number 38 is "LightSource Log erased ...".
    for (const std::string& l : lines)
        EXPECT_NE(l.rfind("38\t", 0), 0u) << l;
}

TEST(PercentToXX, Rewrites) {
    struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"Probe temperature is %.1f C in %s", "Probe temperature is xx C in xx"},
        {"History from ID #%d, count %d.", "History from ID #xx, count xx."},
        {"(%f) %f.", "(xx) xx."},
        {"%.0f C limit %.0f C", "xx C limit xx C"},
        {"no placeholder", "no placeholder"},
        {"", ""},
    };
    testing::internal::CaptureStderr();
    for (auto& row : rows)
        EXPECT_EQ(rewritten(row.in), row.out) << row.in;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // "a%.1fb%s" has 8 characters: "%.1f" shrinks from 4 to 2 and "%s" keeps its 2, which leaves
    // 6.
    EXPECT_EQ(rewritten("a%.1fb%s").size(), std::string("a%.1fb%s").size() - 2);
}

TEST(PercentToXX, OtherFormsAreLeftAndReported) {
    testing::internal::CaptureStderr();
    // Only "%.0f" is replaced; "%%" matches no known form and stays as two signs. The report shows
    // the text after rewriting, once per call, however many signs are left.
    EXPECT_EQ(rewritten("level %.0f%%"), "level xx%%");
    EXPECT_EQ(rewritten("count %u"), "count %u");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "DID NOT HANDLE level xx%%\nDID NOT HANDLE count %u\n");
}

} // namespace
