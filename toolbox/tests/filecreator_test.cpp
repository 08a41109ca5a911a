// The spare-file keeper in background and emergency mode.

#include "simcommon/FileSizeLimit.h"
#include "simcommon/SysRoot.h"
#include "simcommon/TestRun.h"
#include "toolbox/FileCreator.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FileCreatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = sim::SysRoot::get().makeDir("/data/" + sim::testRunName());
        struct stat st {};
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        step = 2 * static_cast<size_t>(st.st_blksize);
    }

    static long long sizeOf(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    }

    // Waits until path has the size; false when the deadline passes.
    static bool waitForSize(const std::string& path, long long size, std::chrono::seconds limit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (sizeOf(path) == size)
                return true;
            std::this_thread::yield();
        }
        return false;
    }

    std::string dir;
    size_t step = 0;
};

TEST_F(FileCreatorTest, WriterRightAfterConstructionGetsAFullFileWithoutPauses) {
    // Forty steps: in background mode this would take minutes of pauses.
    const size_t length = 40 * step + 123;
    FileCreator creator(".NxtLogFile", dir.c_str(), length);
    const auto start = Clock::now();
    ASSERT_TRUE(creator.GetNewFile((dir + "/log0.zel").c_str()));
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(sizeOf(dir + "/log0.zel"), static_cast<long long>(length));

    // The next spare is on its way under the same name, and the next writer gets it whole,
    // again without pauses.
    // Written for one real fault: a writer that came before the creator's thread had woken from
    // the previous hand-over lost its emergency mode and waited out the background pauses.
    const auto again = Clock::now();
    ASSERT_TRUE(creator.GetNewFile((dir + "/log1.zel").c_str()));
    EXPECT_LT(Clock::now() - again, 5s);
    EXPECT_EQ(sizeOf(dir + "/log1.zel"), static_cast<long long>(length));
    creator.Stop();
}

// On a full data directory the creator retried its failing one-byte write without pausing,
// writing the same line millions of times, and the writer waiting for the spare never returned.
TEST_F(FileCreatorTest, FailingWritesAreRetriedAfterPausesAndTheWriterGoesOn) {
    const size_t length = 10 * step;
    FileCreator creator(".NxtLogFile", dir.c_str(), length);
    // Pauses far longer than the test: every retry below is stepped by hand.
    creator.setRetryPauses(600000, 600000);
    testing::internal::CaptureStderr();
    sim::FileSizeLimit full(3 * step);
    ASSERT_TRUE(full.holds());

    // The writer gives up instead of waiting for space.
    EXPECT_FALSE(creator.GetNewFile((dir + "/log0.zel").c_str()));
    ASSERT_EQ(creator.waitForFailedWrites(1, 20000), 1u);
    EXPECT_FALSE(creator.GetNewFile((dir + "/log0.zel").c_str()));
    // One retry per pause, not a loop.
    creator.retryWriteNow();
    EXPECT_EQ(creator.waitForFailedWrites(2, 20000), 2u);
    creator.retryWriteNow();
    EXPECT_EQ(creator.waitForFailedWrites(3, 20000), 3u);
    EXPECT_EQ(creator.waitForFailedWrites(3, 0), 3u);

    // Space returns: the next retry completes the spare and the writer gets it whole.
    full.lift();
    creator.retryWriteNow();
    ASSERT_TRUE(waitForSize(dir + "/.NxtLogFile", static_cast<long long>(length), 20s));
    ASSERT_TRUE(creator.GetNewFile((dir + "/log0.zel").c_str()));
    EXPECT_EQ(sizeOf(dir + "/log0.zel"), static_cast<long long>(length));
    creator.Stop();
    const std::string log = testing::internal::GetCapturedStderr();

    // Logged once for the episode, and its end.
    size_t lines = 0;
    for (size_t at = log.find("FileCreator failed to write one byte"); at != std::string::npos;
         at = log.find("FileCreator failed to write one byte", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("FileCreator grows " + dir + "/.NxtLogFile again"), std::string::npos)
        << log;
}

TEST_F(FileCreatorTest, SmallSpareIsCompletedInBackground) {
    const size_t length = step / 2 + 1;
    FileCreator creator(".spare", dir.c_str(), length);
    ASSERT_TRUE(waitForSize(dir + "/.spare", static_cast<long long>(length), 10s));
    ASSERT_TRUE(creator.GetNewFile((dir + "/first").c_str()));
    EXPECT_EQ(sizeOf(dir + "/first"), static_cast<long long>(length));
    EXPECT_TRUE(waitForSize(dir + "/.spare", static_cast<long long>(length), 10s));
}

TEST_F(FileCreatorTest, LongerLeftoverSpareIsCutToLength) {
    const size_t length = 3000;
    sim::SysRoot::get().writeFile(dir.substr(sim::SysRoot::get().path().size()) + "/.spare",
                                  std::string(length + 5000, 'x'));
    FileCreator creator(".spare", dir.c_str(), length);
    ASSERT_TRUE(creator.GetNewFile((dir + "/cut").c_str()));
    EXPECT_EQ(sizeOf(dir + "/cut"), static_cast<long long>(length));
}

TEST_F(FileCreatorTest, RefusesTargetsOutsideItsDirectory) {
    const size_t length = 1000;
    // The directory given with a trailing slash, as "the data directory and an empty name"
    // comes out of the resolvers.
    FileCreator creator(".spare", (dir + "/").c_str(), length);
    ASSERT_TRUE(waitForSize(dir + "/.spare", static_cast<long long>(length), 10s));
    EXPECT_FALSE(creator.GetNewFile("no-directory"));
    EXPECT_FALSE(creator.GetNewFile("/somewhere/else"));
    // A directory whose name only begins with the creator's.
    EXPECT_FALSE(creator.GetNewFile((dir.substr(0, dir.size() - 1) + "/x").c_str()));
    EXPECT_EQ(sizeOf(dir + "/.spare"), static_cast<long long>(length));
    EXPECT_TRUE(creator.GetNewFile((dir + "/ok").c_str()));
}

// Written for one real fault: a failed rename was reported as success.
TEST_F(FileCreatorTest, FailedRenameIsAFailure) {
    const size_t length = 1000;
    FileCreator creator(".spare", dir.c_str(), length);
    ASSERT_EQ(mkdir((dir + "/busy").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/busy/inside").c_str(), 0700), 0);
    EXPECT_FALSE(creator.GetNewFile((dir + "/busy").c_str()));
    // The creator goes on: the spare is offered again.
    EXPECT_TRUE(creator.GetNewFile((dir + "/free").c_str()));
    EXPECT_EQ(sizeOf(dir + "/free"), static_cast<long long>(length));
}

TEST_F(FileCreatorTest, StopEndsABackgroundGrowthPromptly) {
    FileCreator creator(".big", dir.c_str(), 1000 * step);
    ASSERT_TRUE(waitForSize(dir + "/.big", static_cast<long long>(step), 10s));
    const auto start = Clock::now();
    creator.Stop();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(creator.GetNewFile((dir + "/late").c_str()));
    creator.Stop(); // a second stop does nothing
}

TEST_F(FileCreatorTest, OverlongSparePathIsRefused) {
    const std::string longName(1100, 'n');
    FileCreator creator(longName.c_str(), dir.c_str(), 100);
    EXPECT_FALSE(creator.GetNewFile((dir + "/x").c_str()));
}

} // namespace
