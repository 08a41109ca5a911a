// Appends per second through the event log, against plain pwrite calls of 62-byte records into
// a pre-sized file with the same sync behaviour (none per record), in a temporary directory.
// Bounded: 500,000 records each, a few seconds in all.
//
// The two loops alternate in chunks of 5,000 records, each going first in every other chunk,
// and the chunks form rounds. Each round gives one ratio; the median of the rounds and their
// range are printed beside the ratio of all records, so that a change of machine load during
// a round does not decide the figure.
// A round in which the log moved on to a new file includes the wait for the spare file (at
// this rate the spare is never ready in time; the instrument writes a file in days); that
// wait is printed apart.
// Each chunk is also timed on the thread's processor clock: that ratio is the append's own cost
// against pwrite's, which the load of a shared machine (the time the thread waits for a
// processor) does not shift; a wait for the spare file costs the writer no processor time.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "journal/BasicEventLog.h"

namespace {

using Clock = std::chrono::steady_clock;

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr int Rounds = 20;
constexpr int RoundChunks = 5;
constexpr int ChunkRecords = 5000;
constexpr int RoundRecords = RoundChunks * ChunkRecords;
constexpr int Records = Rounds * RoundRecords;
constexpr std::size_t RecordSize = 62;

// Removes the directory's files and the directory.
void removeAll(const std::string& dir, const JRN::LogStore& store) {
    for (std::uint32_t i = 0; i < store.fileCount(); ++i) {
        char path[4096];
        if (store.filePath(static_cast<int>(i), path, sizeof path))
            unlink(path);
    }
    unlink((dir + "/.NxtEventLogFile").c_str());
    rmdir(dir.c_str());
}

struct Round {
    double plainSeconds = 0;
    double logSeconds = 0;
    double plainCpuSeconds = 0; // on the thread's processor clock
    double logCpuSeconds = 0;
    bool newFile = false; // the log opened the next file of its ring
    double ratio() const { return plainSeconds / logSeconds; }
    double cpuRatio() const { return plainCpuSeconds / logCpuSeconds; }
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main() {
    char root[] = "/tmp/jbenchXXXXXX";
    if (mkdtemp(root) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string plainPath = std::string(root) + "/plain.bin";
    const std::string logDir = std::string(root) + "/log";
    mkdir(logDir.c_str(), 0700);

    // The plain file holds every record, so that both write fresh pages.
    const int fd = open(plainPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 18 + static_cast<off_t>(Records) * RecordSize) != 0) {
        perror(plainPath.c_str());
        return 1;
    }
    auto store = JRN::EventFile::makeStore({logDir, logDir + "/none", 0, 0});
    const int perFile = store->recordCount();
    std::vector<Round> rounds(Rounds);
    {
        JRN::BasicEventLog log(store);
        log.SetEnabled(true);
        const float nan = std::nanf("");
        EventMsg event(TimeStamp(1700000000), GpsLocation(nan, nan, nan, nan), 0x70002023);
        event.setInt32(1, 7);
        unsigned char record[RecordSize] = {};

        for (int chunk = 0; chunk < Rounds * RoundChunks; ++chunk) {
            Round& round = rounds[static_cast<std::size_t>(chunk / RoundChunks)];
            const int from = chunk * ChunkRecords;
            auto plainChunk = [&] {
                const double cpuStart = threadSeconds();
                const auto start = Clock::now();
                for (int i = from; i < from + ChunkRecords; ++i) {
                    std::memcpy(record, &i, sizeof i);
                    if (pwrite(fd, record, RecordSize, 18 + static_cast<off_t>(i) * RecordSize) !=
                        static_cast<ssize_t>(RecordSize))
                        return false;
                }
                round.plainSeconds += std::chrono::duration<double>(Clock::now() - start).count();
                round.plainCpuSeconds += threadSeconds() - cpuStart;
                return true;
            };
            auto logChunk = [&] {
                const double cpuStart = threadSeconds();
                const auto start = Clock::now();
                for (int i = from; i < from + ChunkRecords; ++i) {
                    event.timeStamp.seconds = 1700000000 + i / 100;
                    event.setInt32(0, i);
                    log.writeRecord(event);
                }
                round.logSeconds += std::chrono::duration<double>(Clock::now() - start).count();
                round.logCpuSeconds += threadSeconds() - cpuStart;
            };
            // Each loop goes first in every other chunk: the one that follows may pay for what
            // the other left behind (dirty pages, caches).
            if (chunk % 2 == 1)
                logChunk();
            if (!plainChunk()) {
                perror("pwrite");
                return 1;
            }
            if (chunk % 2 == 0)
                logChunk();
            // The first record of a file after file 0 (opened with the log) in this chunk
            // means the log moved on to a new file.
            if (from > 0 && (from + ChunkRecords - 1) / perFile != (from - 1) / perFile)
                round.newFile = true;
        }
    }
    close(fd);
    unlink(plainPath.c_str());
    removeAll(logDir, *store);
    rmdir(root);

    double plainSeconds = 0;
    double logSeconds = 0;
    std::vector<double> ratios;
    std::vector<double> cpuRatios;
    std::vector<double> steadyRatios; // rounds without a new file
    for (const Round& r : rounds) {
        plainSeconds += r.plainSeconds;
        logSeconds += r.logSeconds;
        ratios.push_back(r.ratio());
        cpuRatios.push_back(r.cpuRatio());
        if (!r.newFile)
            steadyRatios.push_back(r.ratio());
    }
    // The wait for a new file: what a round that opened one took beyond the steady ratio.
    const double steady = steadyRatios.empty() ? median(ratios) : median(steadyRatios);
    double extra = 0;
    int newFiles = 0;
    for (const Round& r : rounds) {
        if (!r.newFile)
            continue;
        extra += r.logSeconds - r.plainSeconds / steady;
        ++newFiles;
    }

    const double plain = Records / plainSeconds;
    const double logged = Records / logSeconds;
    printf("plain pwrite of 62-byte records: %10.0f records/s (%.0f ns each)\n", plain,
           1e9 / plain);
    printf("event log writeRecord:           %10.0f records/s (%.0f ns each)\n", logged,
           1e9 / logged);
    printf("ratio log/plain, all records:    %10.2f\n", logged / plain);
    printf("ratio log/plain:                 %10.2f (median of %d rounds, %.2f to %.2f)\n",
           median(ratios), Rounds, *std::min_element(ratios.begin(), ratios.end()),
           *std::max_element(ratios.begin(), ratios.end()));
    printf("ratio log/plain, processor time: %10.3f (median of %d rounds, %.3f to %.3f)\n",
           median(cpuRatios), Rounds, *std::min_element(cpuRatios.begin(), cpuRatios.end()),
           *std::max_element(cpuRatios.begin(), cpuRatios.end()));
    if (newFiles > 0)
        printf("new files: %d, about %.1f ms each beyond the steady ratio (%.2f)\n", newFiles,
               extra * 1e3 / newFiles, steady);
    return 0;
}
