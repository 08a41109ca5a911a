// The instrument at its local panel: the launcher's simulated panel shows paneld's screen to
// "zelsim ctl screen" (block characters) and "screen --png", and takes keys from "zelsim ctl
// key". The panel's hand key starts measuring: the controller reports it to the service tool
// and the status screen leaves its standby look.
#include "SystemTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using systest::Clock;

constexpr int kWidth = 128;
constexpr int kHeight = 80;
// The head line: the form's title on the left, the running clock on the right.
constexpr int kHeadRows = 11;
constexpr int kTitleColumns = 64;

// The rows that do not hold the clock: the title part of the head line and all below it.
std::vector<std::string> withoutClock(std::vector<std::string> rows) {
    for (size_t y = 0; y < rows.size() && y < static_cast<size_t>(kHeadRows); ++y)
        rows[y] = rows[y].substr(0, kTitleColumns);
    return rows;
}

// The status line: the rows below the screen's last full-width rule.
std::vector<std::string> statusLine(const std::vector<std::string>& rows) {
    const std::string rule(kWidth, '#');
    for (size_t y = rows.size(); y-- > 0;)
        if (rows[y] == rule)
            return std::vector<std::string>(rows.begin() + static_cast<long>(y) + 1, rows.end());
    return {};
}

std::vector<std::string> readRows(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> rows;
    for (std::string row; std::getline(in, row);)
        rows.push_back(row);
    return rows;
}

class PanelSystemTest : public systest::LaunchedInstrumentTest {
protected:
    void SetUp() override {
        // The ModBus server binds fixed ports: it is not needed here.
        ASSERT_NO_FATAL_FAILURE(launch({"modbusd"}));
    }
    void TearDown() override {
        reportPanelOnFailure("panel_system_screen.png", {"controld", "paneld"});
        systest::LaunchedInstrumentTest::TearDown();
    }

    std::vector<std::string> screen() { return systest::decodeBlocks(ctl("screen")); }

    // Polls the screen until done holds; the last screen seen is left in shown.
    template <class Done> bool waitForScreen(Done done, int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        do {
            shown = screen();
            if (done(shown))
                return true;
        } while (Clock::now() < deadline);
        return false;
    }

    std::vector<std::string> shown;
};

TEST_F(PanelSystemTest, TheScreenAndItsKeysReachTheControlCommand) {
    // The screen is 40 lines of 128 glyphs, two pixel rows each.
    const std::vector<std::string> rows = screen();
    ASSERT_EQ(static_cast<size_t>(kHeight), rows.size()) << ctl("screen");
    for (const auto& row : rows)
        EXPECT_EQ(static_cast<size_t>(kWidth), row.size());

    const std::string png = root + "/screen.png";
    EXPECT_EQ("written " + png + "\n", ctl("screen --png " + png));
    EXPECT_EQ(0u, sim::readWholeFile(png).rfind("\x89PNG\r\n\x1a\n", 0));

    // Errors are told as such, with a failing exit status.
    struct Case {
        std::vector<std::string> words;
        std::string reply;
    } const cases[] = {
        {{"key", "nosuch"}, "error: unknown key 'nosuch'"},
        {{"key"}, "error: unknown key ''"},
        {{"screen", "--png"}, "error: screen [--png FILE]"},
        {{"screen", "--png", root + "/no/such/dir/x.png"}, "error: cannot write "},
        {{"leds", "alarm"}, "error: leds takes no argument"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{ZELSIM_PROGRAM, "ctl", "--root", root};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const systest::RunResult r = systest::runProgram(args, 20000);
        EXPECT_EQ(1, r.status) << c.words[0];
        EXPECT_EQ(0u, r.output.rfind(c.reply, 0)) << r.output;
    }
    EXPECT_EQ("ok: key ok\n", ctl("key ok"));
}

TEST_F(PanelSystemTest, TheHandKeyStartsMeasuringAndTheStatusScreenShowsIt) {
    systest::SstPeer sst;
    ASSERT_TRUE(sst.connect(root + "/tmp/sst_sock", 30)) << logs();
    ASSERT_TRUE(sst.waitForMode({0}, 30000)) << logs();

    // The status screen after the splash: its title as paneld draws it with the controller.
    const std::vector<std::string> golden =
        withoutClock(readRows(std::string(PANELD_GOLDEN_DIR) + "/status_screen.txt"));
    ASSERT_EQ(static_cast<size_t>(kHeight), golden.size());
    const auto title = [](const std::vector<std::string>& rows) {
        return std::vector<std::string>(rows.begin(), rows.begin() + kHeadRows);
    };
    ASSERT_TRUE(waitForScreen(
        [&](const std::vector<std::string>& rows) {
            return rows.size() == golden.size() && title(withoutClock(rows)) == title(golden);
        },
        60))
        << "the status screen did not appear";
    const std::vector<std::string> standby = withoutClock(shown);
    ASSERT_FALSE(statusLine(standby).empty());

    ASSERT_EQ("ok: key hand\n", ctl("key hand"));
    EXPECT_TRUE(sst.waitForMode({1, 2}, 30000)) << logs({"controld", "paneld"});

    // The status line below the head changes from its standby look; the title stays.
    EXPECT_TRUE(waitForScreen(
        [&](const std::vector<std::string>& rows) {
            const auto now = withoutClock(rows);
            return now.size() == standby.size() && title(now) == title(standby) && now != standby;
        },
        30))
        << "the screen kept its standby look";
    expectProgramsAlive({"controld", "sigprocd", "paneld"});
    // The launcher, which serves the panel, reported nothing either.
    EXPECT_EQ(header.find("Sanitizer"), std::string::npos) << header;
}

} // namespace
