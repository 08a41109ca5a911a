// The power cut at every write: each log appends a sequence of records on a file system that
// keeps only what was synced (sim::PowerCutFileSystem), the power is cut at one write of the
// sequence after the other (its changes since the last sync dropped, or kept up to a write torn
// at a page boundary), and after each restart the log must read back every record that had been
// synced, in order, and no record that was not written whole. The sequences cross a page
// boundary inside a slot's commit field and a switch to the next file.

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "JournalTestUtil.h"
#include "journal/BasicEventLog.h"
#include "journal/BasicLightSourceLog.h"
#include "journal/BasicMeasurementLog.h"
#include "simcommon/Files.h"
#include "simcommon/TestFileSystems.h"

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace powercut_test {

namespace {

using namespace jtest;
using Cut = sim::PowerCutFileSystem::Cut;

constexpr Cut Cuts[] = {Cut::Drop, Cut::TearHead, Cut::TearTail};

const char* nameOf(Cut how) {
    switch (how) {
    case Cut::Drop:
        return "drop";
    case Cut::TearHead:
        return "tear-head";
    case Cut::TearTail:
        return "tear-tail";
    }
    return "?";
}

// What one life of a log did before the power went off.
struct LifeResult {
    std::vector<bool> mustHave; // by sequence number: synced before the cut
    int started = 0;            // sequence numbers below were (at least partly) written
};

// The records read back after the restart, as (valid, sequence number, written whole):
// every valid one must be one that was written, whole, in increasing order, and every one
// that must be there is.
struct Seen {
    bool valid;
    int seq;
    bool exact;
};

std::string judge(const std::vector<Seen>& seen, const LifeResult& run) {
    std::vector<bool> found(run.mustHave.size(), false);
    int previous = -1;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const Seen& s = seen[i];
        if (!s.valid)
            continue;
        if (s.seq < 0 || s.seq >= run.started || !s.exact)
            return "record " + std::to_string(i) + " reads as valid but was never written whole" +
                   " (sequence " + std::to_string(s.seq) + ")";
        if (s.seq <= previous)
            return "record " + std::to_string(i) + " out of order (sequence " +
                   std::to_string(s.seq) + " after " + std::to_string(previous) + ")";
        previous = s.seq;
        found[static_cast<std::size_t>(s.seq)] = true;
    }
    for (std::size_t seq = 0; seq < run.mustHave.size(); ++seq)
        if (run.mustHave[seq] && !found[seq])
            return "synced record " + std::to_string(seq) + " lost";
    return {};
}

// The frame of every test: for each kind of cut, a life without a cut that counts the steps and
// ends with the power cut behind them, then one life per step with the cut at that step. Each
// life starts from the same prepared files. `prepare(dir)` writes the records that are on the
// medium before; `life(dir, fs, run)` runs the sequence and notes in `run` what it did; `check(dir,
// run)` reopens the log after the restart and returns what is wrong ("" when nothing).
template <class Prepare, class Life, class Check>
void cutAtEveryStep(const std::string& name, Prepare prepare, Life life, Check check) {
    const std::string base = freshDir(name);
    long total = 0;
    int lives = 0;
    for (const Cut how : Cuts) {
        for (long step = 0; step == 0 || step <= total; ++step) {
            const std::string dir = base + "/" + std::to_string(lives++);
            sim::makeDirs(dir);
            {
                sim::InstalledFileSystem installed(sim::noSyncFileSystem());
                prepare(dir);
            }
            sim::PowerCutFileSystem fs(dir);
            LifeResult run;
            {
                sim::InstalledFileSystem installed(fs);
                fs.arm(step, how);
                try {
                    life(dir, fs, run);
                } catch (const std::exception& e) {
                    // A log that cannot open its file once the power is off may throw.
                    ASSERT_TRUE(fs.powerIsOff()) << e.what();
                }
                if (step == 0) {
                    total = fs.steps();
                    fs.cutNow(how);
                }
                ASSERT_TRUE(fs.powerIsOff()) << "step " << step << " of " << total;
            }
            fs.restart();
            std::string wrong;
            {
                sim::InstalledFileSystem installed(sim::noSyncFileSystem());
                wrong = check(dir, run);
            }
            ASSERT_EQ("", wrong) << name << ": power cut (" << nameOf(how) << ") at step " << step
                                 << " of " << total << (step == 0 ? " (behind the last)" : "");
            sim::removeTree(dir);
        }
    }
    EXPECT_GT(total, 20);
}

// --- events -----------------------------------------------------------------------------------

// Slot 330 of an event file has the page boundary inside its commit field; slot 340 is the
// first of the second file.
constexpr unsigned EventsPerFile = 340;
constexpr int EventsBefore = 322;
constexpr int EventsInLife = 26;

std::shared_ptr<JRN::LogStore> eventStore(const std::string& dir) {
    return JRN::EventFile::makeStore({dir + "/events", dir + "/none", EventsPerFile, 3});
}

std::vector<Seen> seenEvents(JRN::BasicEventLog& log) {
    std::vector<Seen> out;
    for (const EventMsg& e : fetch<EventMsg>(log, 62)) {
        const int seq = seqOf(e);
        out.push_back(
            {e.isValid(), seq,
             e.timeStamp.seconds == BaseTime + seq && e.int32(1) == seq * 3 && e.code == SeqCode});
    }
    return out;
}

TEST(PowerCutTest, EventLogKeepsEverySyncedEventAndNoTornOne) {
    auto prepare = [](const std::string& dir) {
        sim::makeDirs(dir + "/events");
        JRN::BasicEventLog log(eventStore(dir));
        log.SetEnabled(true);
        for (int seq = 0; seq < EventsBefore; ++seq)
            log.writeRecord(event(BaseTime + seq, seq));
    };
    auto life = [](const std::string& dir, sim::PowerCutFileSystem& fs, LifeResult& run) {
        run.mustHave.assign(EventsBefore + EventsInLife, false);
        for (int seq = 0; seq < EventsBefore; ++seq)
            run.mustHave[static_cast<std::size_t>(seq)] = true;
        run.started = EventsBefore;
        auto store = eventStore(dir);
        JRN::BasicEventLog log(store);
        log.SetEnabled(true);
        for (int seq = EventsBefore; seq < EventsBefore + EventsInLife; ++seq) {
            if (fs.powerIsOff())
                break;
            run.started = seq + 1;
            log.writeRecord(event(BaseTime + seq, seq));
            // Every fourth event the file being written is synced, as an upload of the log
            // does: what it held is then on the medium.
            if (seq % 4 == 3) {
                const int file = seq / static_cast<int>(EventsPerFile);
                char path[PATH_MAX];
                EXPECT_TRUE(store->filePath(file, path, sizeof path));
                log.IsCurrentFile(path);
                if (!fs.powerIsOff())
                    for (int s = file * static_cast<int>(EventsPerFile); s <= seq; ++s)
                        run.mustHave[static_cast<std::size_t>(s)] = true;
            }
        }
    };
    auto check = [](const std::string& dir, const LifeResult& run) -> std::string {
        JRN::BasicEventLog log(eventStore(dir));
        std::string wrong = judge(seenEvents(log), run);
        if (!wrong.empty())
            return wrong;
        // The log goes on: a new event is read back as the newest.
        log.SetEnabled(true);
        log.writeRecord(event(BaseTime + 5000, 5000));
        const std::vector<Seen> after = seenEvents(log);
        if (after.empty() || after.back().seq != 5000 || !after.back().valid)
            return "an event written after the restart is not the newest";
        return {};
    };
    cutAtEveryStep("events", prepare, life, check);
}

// --- measurements -----------------------------------------------------------------------------

// Slot 186 of a measurement file has the page boundary inside its commit field; slot 190 is the
// first of the second file, which also rewrites the index file.
constexpr unsigned MeasurementsPerFile = 190;
constexpr int MeasurementsBefore = 180;
constexpr int MeasurementsInLife = 16;

std::shared_ptr<JRN::LogStore> measurementStore(const std::string& dir) {
    return JRN::MeasurementFile::makeStore(
        {dir + "/measurements", dir + "/none", MeasurementsPerFile, 3});
}

TEST(PowerCutTest, MeasurementLogKeepsWhatWasOnTheMediumAndNoTornRecord) {
    auto prepare = [](const std::string& dir) {
        sim::makeDirs(dir + "/measurements");
        JRN::BasicMeasurementLog log(measurementStore(dir));
        log.SetEnabled(true);
        for (int seq = 0; seq < MeasurementsBefore; ++seq)
            log.writeRecord(measurement(BaseTime + seq, seq));
    };
    auto life = [](const std::string& dir, sim::PowerCutFileSystem& fs, LifeResult& run) {
        // Measurements are not synced one by one: only those written before this life are
        // sure to be on the medium.
        run.mustHave.assign(MeasurementsBefore + MeasurementsInLife, false);
        for (int seq = 0; seq < MeasurementsBefore; ++seq)
            run.mustHave[static_cast<std::size_t>(seq)] = true;
        run.started = MeasurementsBefore;
        JRN::BasicMeasurementLog log(measurementStore(dir));
        log.SetEnabled(true);
        for (int seq = MeasurementsBefore; seq < MeasurementsBefore + MeasurementsInLife; ++seq) {
            if (fs.powerIsOff())
                break;
            run.started = seq + 1;
            log.writeRecord(measurement(BaseTime + seq, seq));
        }
    };
    auto check = [](const std::string& dir, const LifeResult& run) -> std::string {
        // The index file is the old one or the whole new one.
        const std::string indexPath = dir + "/measurements/currentMeasurementLog";
        const std::string index = readText(indexPath);
        if (exists(indexPath) && index != "0" && index != "1")
            return "index file holds '" + index + "'";
        JRN::BasicMeasurementLog log(measurementStore(dir));
        std::vector<Seen> seen;
        for (const MeasurementRecord& m : fetch<MeasurementRecord>(log, 110)) {
            const int seq = seqOf(m);
            seen.push_back({m.isValid(), seq,
                            m.getTimeStamp().seconds == BaseTime + seq &&
                                m.value(MeasurementRecord::PH) == 7.25f});
        }
        return judge(seen, run);
    };
    cutAtEveryStep("measurements", prepare, life, check);
}

// --- light source -----------------------------------------------------------------------------

// Slot 227 of the light-source file has the page boundary inside its commit field.
constexpr int LampBefore = 220;
constexpr int LampInLife = 12;

std::shared_ptr<JRN::LogStore> lampStore(const std::string& dir) {
    return JRN::LightSourceFile::makeStore({dir, "", 0, 0});
}

TEST(PowerCutTest, LightSourceLogKeepsEveryRecordItReportedWritten) {
    auto prepare = [](const std::string& dir) {
        sim::makeDirs(dir + "/LampStats");
        JRN::BasicLightSourceLog log(lampStore(dir), dir + "/LampStats");
        for (int seq = 0; seq < LampBefore; ++seq)
            log.newRecord(lamp(BaseTime + seq, seq + 1));
    };
    auto life = [](const std::string& dir, sim::PowerCutFileSystem& fs, LifeResult& run) {
        // Every write is synced: a record reported written is on the medium.
        run.mustHave.assign(LampBefore + LampInLife, false);
        for (int seq = 0; seq < LampBefore; ++seq)
            run.mustHave[static_cast<std::size_t>(seq)] = true;
        run.started = LampBefore;
        JRN::BasicLightSourceLog log(lampStore(dir), dir + "/LampStats");
        for (int seq = LampBefore; seq < LampBefore + LampInLife; ++seq) {
            if (fs.powerIsOff())
                break;
            run.started = seq + 1;
            if (log.newRecord(lamp(BaseTime + seq, seq + 1)) && !fs.powerIsOff())
                run.mustHave[static_cast<std::size_t>(seq)] = true;
        }
    };
    auto check = [](const std::string& dir, const LifeResult& run) -> std::string {
        JRN::BasicLightSourceLog log(lampStore(dir), dir + "/LampStats");
        std::vector<Seen> seen;
        for (int slot = 0; slot < LampBefore + LampInLife + 2; ++slot) {
            const LightSourceRecord r = log.getRecord(static_cast<unsigned>(slot));
            // A slot marked invalid mid-write has its seconds' top byte set: far from BaseTime.
            const long long since = static_cast<long long>(r.getTimeStamp().seconds) - BaseTime;
            const int seq = since >= 0 && since <= 1000000 ? static_cast<int>(since) : -1;
            seen.push_back({r.isValid(), seq, seq == slot && r.getValue() == (seq + 1) * 2});
        }
        std::string wrong = judge(seen, run);
        if (!wrong.empty())
            return wrong;
        // The next record goes behind the newest one that survived.
        int valid = 0;
        while (valid < static_cast<int>(seen.size()) && seen[static_cast<std::size_t>(valid)].valid)
            ++valid;
        if (log.position() != static_cast<std::uint32_t>(valid))
            return "position " + std::to_string(log.position()) + " behind " +
                   std::to_string(valid) + " records";
        return {};
    };
    cutAtEveryStep("lamp", prepare, life, check);
}

// --- restore from the backup ------------------------------------------------------------------

// A log that starts without its files copies them from the backup directory. Cut at every step
// of that start, each file is then missing (a later start copies it again) or whole, never a
// torn or empty copy; and once the start is over, every copy is there to stay.
TEST(PowerCutTest, AFileRestoredFromTheBackupIsMissingOrWholeAndStaysOnceRestored) {
    struct Case {
        const char* what;
        // Writes a log into the backup directory.
        std::function<void(const std::string& backup)> layBackup;
        // Starts the log in the data directory, restoring it from the backup.
        std::function<void(const std::string& data, const std::string& backup)> start;
    };
    const Case cases[] = {
        {"events",
         [](const std::string& backup) {
             JRN::BasicEventLog log(
                 JRN::EventFile::makeStore({backup, backup + "/none", EventsPerFile, 3}));
             log.SetEnabled(true);
             for (int seq = 0; seq < 400; ++seq)
                 log.writeRecord(event(BaseTime + seq, seq));
         },
         [](const std::string& data, const std::string& backup) {
             JRN::BasicEventLog log(JRN::EventFile::makeStore({data, backup, EventsPerFile, 3}));
         }},
        {"measurements",
         [](const std::string& backup) {
             JRN::BasicMeasurementLog log(JRN::MeasurementFile::makeStore(
                 {backup, backup + "/none", MeasurementsPerFile, 3}));
             log.SetEnabled(true);
             for (int seq = 0; seq < 200; ++seq)
                 log.writeRecord(measurement(BaseTime + seq, seq));
         },
         [](const std::string& data, const std::string& backup) {
             JRN::BasicMeasurementLog log(
                 JRN::MeasurementFile::makeStore({data, backup, MeasurementsPerFile, 3}));
         }},
        {"light source",
         [](const std::string& backup) {
             sim::makeDirs(backup + "/LampStats");
             JRN::BasicLightSourceLog log(JRN::LightSourceFile::makeStore({backup, "", 0, 0}),
                                          backup + "/LampStats");
             for (int seq = 0; seq < 40; ++seq)
                 log.newRecord(lamp(BaseTime + seq, seq + 1));
         },
         [](const std::string& data, const std::string& backup) {
             JRN::LightSourceFile::makeStore({data, backup, 0, 0});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = freshDir(std::string("restore-") + c.what);
        const std::string backup = root + "/backup";
        const std::string data = root + "/data";
        sim::makeDirs(backup);
        c.layBackup(backup);
        // The log files of the backup, by name (not the spare file).
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(backup)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && name.find(".zel") != std::string::npos)
                names.push_back(name);
        }
        ASSERT_GE(names.size(), c.what == std::string("light source") ? 1u : 2u);

        bool finished = false;
        auto prepare = [&] {
            sim::removeTree(data);
            sim::makeDirs(data);
        };
        auto write = [&](sim::PowerCutFileSystem& fs) {
            finished = false;
            c.start(data, backup);
            finished = !fs.powerIsOff();
        };
        auto check = [&]() -> std::string {
            for (const std::string& name : names) {
                const std::string copy = data + "/" + name;
                if (!exists(copy)) {
                    if (finished)
                        return name + " is missing after the restore was over";
                    continue;
                }
                if (readBytes(copy) != readBytes(backup + "/" + name))
                    return name + " holds " + std::to_string(fileSize(copy)) +
                           " bytes that are not the backup's " +
                           std::to_string(fileSize(backup + "/" + name));
            }
            return {};
        };
        long steps = 0;
        EXPECT_EQ("", sim::cutAtEveryStep(root, prepare, write, check, &steps));
        EXPECT_GE(steps, static_cast<long>(4 * names.size()));
        sim::removeTree(root);
    }
}

} // namespace

} // namespace powercut_test
