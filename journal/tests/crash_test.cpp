// A writer killed at a random moment: a child process appends events and measurements at full
// rate and is killed with SIGKILL, several times over. Each restart must find the log again
// with every record up to the one being written when the process died, and no torn record may
// read as valid.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "JournalTestUtil.h"
#include "journal/BasicEventLog.h"
#include "journal/BasicMeasurementLog.h"

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace crash_test {

namespace {

using namespace jtest;

// Files of 200 records cross page boundaries, so torn slots are possible; 4 files make the
// ring wrap many times in one round.
constexpr unsigned RecordsPerFile = 200;
constexpr unsigned Files = 4;
constexpr std::uint32_t Ring = RecordsPerFile * Files;

struct Shared {
    std::atomic<std::int64_t> events{0}; // writes that returned, of sequence numbers 0..
    std::atomic<std::int64_t> measurements{0};
    std::atomic<int> verified{0};
    char message[512] = {};
};

// Checks the records found after a restart against the writes that had returned before the
// kill; stores the last sequence number found in *last.
template <class Record>
bool check(const char* what, const std::vector<Record>& records, std::int64_t done,
           std::int64_t* last, char* message) {
    auto fail = [&](const char* why, long a, long b) {
        snprintf(message, 512, "%s: %s (%ld, %ld) after %lld writes", what, why, a, b,
                 static_cast<long long>(done));
        return false;
    };
    std::size_t from = 0;
    // A full ring may begin with the slot that the killed write was overwriting, which then
    // holds no valid record.
    if (records.size() == Ring && !records.front().isValid())
        from = 1;
    for (std::size_t i = from; i < records.size(); ++i)
        if (!records[i].isValid())
            return fail("invalid record inside the log", static_cast<long>(i), 0);
    *last = records.empty() ? -1 : seqOf(records.back());
    if (*last != done - 1 && *last != done)
        return fail("newest record", static_cast<long>(*last), static_cast<long>(done));
    const std::int64_t expected = std::min<std::int64_t>(*last + 1, Ring);
    if (static_cast<std::int64_t>(records.size()) != expected)
        return fail("record count", static_cast<long>(records.size()), static_cast<long>(expected));
    for (std::size_t i = from; i < records.size(); ++i) {
        const std::int64_t want = *last - static_cast<std::int64_t>(records.size() - 1 - i);
        if (seqOf(records[i]) != want)
            return fail("sequence", static_cast<long>(seqOf(records[i])), static_cast<long>(want));
        if (records[i].timeStamp().seconds != BaseTime + want)
            return fail("time", static_cast<long>(i), static_cast<long>(want));
    }
    return true;
}

// Adapters so that check() reads both record kinds alike.
struct EventView : EventMsg {
    TimeStamp timeStamp() const { return EventMsg::timeStamp; }
};
struct MeasurementView : MeasurementRecord {
    TimeStamp timeStamp() const { return getTimeStamp(); }
};
int seqOf(const EventView& e) {
    return jtest::seqOf(static_cast<const EventMsg&>(e));
}
int seqOf(const MeasurementView& m) {
    return jtest::seqOf(static_cast<const MeasurementRecord&>(m));
}

// One life of the writer: reopen, check, then append until killed (or return when !write).
int childRound(Shared* shared, const std::string& dir, bool write) {
    JRN::BasicEventLog events(
        JRN::EventFile::makeStore({dir + "/events", dir + "/none", RecordsPerFile, Files}));
    JRN::BasicMeasurementLog measurements(JRN::MeasurementFile::makeStore(
        {dir + "/measurements", dir + "/none", RecordsPerFile, Files}));
    std::int64_t lastEvent = -1;
    std::int64_t lastMeasurement = -1;
    if (!check("events", fetch<EventView>(events, 62), shared->events.load(), &lastEvent,
               shared->message) ||
        !check("measurements", fetch<MeasurementView>(measurements, 110),
               shared->measurements.load(), &lastMeasurement, shared->message))
        return 1;
    shared->events.store(lastEvent + 1);
    shared->measurements.store(lastMeasurement + 1);
    shared->verified.store(1);
    if (!write)
        return 0;
    events.SetEnabled(true);
    measurements.SetEnabled(true);
    for (std::int64_t e = lastEvent + 1, m = lastMeasurement + 1;; ++e, ++m) {
        events.writeRecord(event(BaseTime + static_cast<std::int32_t>(e), static_cast<int>(e)));
        shared->events.store(e + 1);
        measurements.writeRecord(
            measurement(BaseTime + static_cast<std::int32_t>(m), static_cast<int>(m)));
        shared->measurements.store(m + 1);
    }
}

TEST(CrashTest, KilledWriterLosesAtMostTheRecordInFlight) {
    const std::string dir = freshDir("logs");
    for (const char* sub : {"/events", "/measurements", "/none"})
        ASSERT_EQ(0, mkdir((dir + sub).c_str(), 0700));
    void* mem =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, mem);
    auto* shared = new (mem) Shared;

    const unsigned seed = std::random_device{}();
    RecordProperty("seed", static_cast<int>(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    constexpr int Rounds = 8;
    for (int round = 0; round <= Rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool last = round == Rounds;
        shared->verified.store(0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(childRound(shared, dir, !last));

        // Wait for the check, then for a random number of writes, then kill.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        bool exited = false;
        auto waitFor = [&](auto condition) {
            while (!condition() && std::chrono::steady_clock::now() < deadline) {
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    exited = true;
                    return;
                }
                sched_yield();
            }
        };
        waitFor([&] { return shared->verified.load() != 0; });
        if (!last && !exited) {
            const std::int64_t target =
                shared->events.load() + std::uniform_int_distribution<int>(1, 30000)(random);
            waitFor([&] { return shared->events.load() >= target; });
            // Then a random stretch of wall-clock time, so that the kill also lands inside the
            // slow steps (syncing the index file) as often as they take time.
            const auto until =
                std::chrono::steady_clock::now() +
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random));
            waitFor([&] { return std::chrono::steady_clock::now() >= until; });
            if (!exited) {
                ASSERT_TRUE(shared->events.load() >= target) << "writer too slow";
                kill(pid, SIGKILL);
            }
        }
        if (!exited) {
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
        }
        if (last) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(0, WEXITSTATUS(status)) << shared->message;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended early: " << shared->message;
        }
        ASSERT_EQ(1, shared->verified.load()) << shared->message;
    }
    EXPECT_GT(shared->events.load(), 8);
    munmap(mem, sizeof(Shared));
}

} // namespace

} // namespace crash_test
