// Appends per second through the event log, against plain pwrite calls of 62-byte records into
// a pre-sized file with the same sync behaviour (none per record), in a temporary directory.
// Both run in alternating chunks, so that a change of machine load meets both alike; prints
// both rates and their ratio. Bounded: 500,000 records each, a few seconds in all.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "journal/BasicEventLog.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Chunks = 100;
constexpr int ChunkRecords = 5000;
constexpr int Records = Chunks * ChunkRecords;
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
    double plainSeconds = 0;
    double logSeconds = 0;
    {
        JRN::BasicEventLog log(store);
        log.SetEnabled(true);
        const float nan = std::nanf("");
        EventMsg event(TimeStamp(1700000000), GpsLocation(nan, nan, nan, nan), 0x70002023);
        event.setInt32(1, 7);
        unsigned char record[RecordSize] = {};

        for (int chunk = 0; chunk < Chunks; ++chunk) {
            const int from = chunk * ChunkRecords;
            auto start = Clock::now();
            for (int i = from; i < from + ChunkRecords; ++i) {
                std::memcpy(record, &i, sizeof i);
                if (pwrite(fd, record, RecordSize, 18 + static_cast<off_t>(i) * RecordSize) !=
                    static_cast<ssize_t>(RecordSize)) {
                    perror("pwrite");
                    return 1;
                }
            }
            plainSeconds += std::chrono::duration<double>(Clock::now() - start).count();

            start = Clock::now();
            for (int i = from; i < from + ChunkRecords; ++i) {
                event.timeStamp.seconds = 1700000000 + i / 100;
                event.setInt32(0, i);
                log.writeRecord(event);
            }
            logSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        }
    }
    close(fd);
    unlink(plainPath.c_str());
    removeAll(logDir, *store);
    rmdir(root);

    const double plain = Records / plainSeconds;
    const double logged = Records / logSeconds;
    printf("plain pwrite of 62-byte records: %10.0f records/s (%.0f ns each)\n", plain,
           1e9 / plain);
    printf("event log writeRecord:           %10.0f records/s (%.0f ns each)\n", logged,
           1e9 / logged);
    printf("ratio log/plain:                 %10.2f\n", logged / plain);
    return 0;
}
