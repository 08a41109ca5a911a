// Appends per second through the event log, against plain pwrite calls of 62-byte records into
// a pre-sized file with the same sync behaviour (none per record), in a temporary directory.
// Prints both rates and their ratio. Runs a bounded number of records (about a few seconds).

#include <algorithm>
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
#include "toolbox/FilePath.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Records = 500000;
constexpr int Rounds = 3;
constexpr int RecordsPerFile = 65000;

double plainRate(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 18 + static_cast<off_t>(RecordsPerFile) * 62) != 0) {
        perror(path.c_str());
        exit(1);
    }
    unsigned char record[62] = {};
    const auto start = Clock::now();
    for (int i = 0; i < Records; ++i) {
        std::memcpy(record, &i, sizeof i);
        const off_t offset = 18 + static_cast<off_t>(i % RecordsPerFile) * 62;
        if (pwrite(fd, record, sizeof record, offset) != static_cast<ssize_t>(sizeof record)) {
            perror("pwrite");
            exit(1);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    unlink(path.c_str());
    return Records / seconds;
}

double logRate(const std::string& dir) {
    mkdir(dir.c_str(), 0700);
    double rate = 0;
    {
        JRN::BasicEventLog log(JRN::EventFile::makeStore({dir, dir + "/none", 0, 0}));
        log.SetEnabled(true);
        const float nan = std::nanf("");
        EventMsg event(TimeStamp(1700000000), GpsLocation(nan, nan, nan, nan), 0x70002023);
        event.setInt32(1, 7);
        const auto start = Clock::now();
        for (int i = 0; i < Records; ++i) {
            event.timeStamp.seconds = 1700000000 + i / 100;
            event.setInt32(0, i);
            log.writeRecord(event);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        rate = Records / seconds;
        log.clear();
    }
    std::string cleanup = dir + "/event_log-1-2-7#0.zel";
    unlink(cleanup.c_str());
    unlink((dir + "/.NxtEventLogFile").c_str());
    rmdir(dir.c_str());
    return rate;
}

} // namespace

int main() {
    char root[] = "/tmp/jbenchXXXXXX";
    if (mkdtemp(root) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    double plain = 0;
    double logged = 0;
    for (int round = 0; round < Rounds; ++round) {
        plain = std::max(plain, plainRate(std::string(root) + "/plain.bin"));
        logged = std::max(logged, logRate(std::string(root) + "/log" + std::to_string(round)));
    }
    printf("plain pwrite of 62-byte records: %10.0f records/s\n", plain);
    printf("event log writeRecord:           %10.0f records/s\n", logged);
    printf("ratio log/plain:                 %10.2f\n", logged / plain);
    rmdir(root);
    return 0;
}
