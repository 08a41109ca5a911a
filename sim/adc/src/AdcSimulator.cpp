#include "simadc/AdcSimulator.h"

#include "periph/AdcNode.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t FULL_SCALE_POS = 8388607;
constexpr int32_t FULL_SCALE_NEG = -8388608;
constexpr double FULL_SCALE_MV = 5000.0;

std::string readWhole(const std::string& file) {
    std::string text;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

} // namespace

AdcSimulator::AdcSimulator(std::string nodePath, unsigned period)
    : path(std::move(nodePath)), periodMs(period == 0 ? 1 : period) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode))
        ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0666) == -1 && errno != EEXIST)
        throw std::runtime_error("AdcSimulator: cannot create FIFO " + path + ": " +
                                 std::strerror(errno));
    // Read/write so that the open never waits for a reader and the FIFO never reports end of
    // file; non-blocking so that a full FIFO drops records instead of stalling the simulator.
    fifoFd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifoFd < 0)
        throw std::runtime_error("AdcSimulator: cannot open FIFO " + path + ": " +
                                 std::strerror(errno));
    writer = std::thread(&AdcSimulator::writerMain, this);
}

AdcSimulator::~AdcSimulator() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    writer.join();
    ::close(fifoFd);
}

int32_t AdcSimulator::countsForMillivolts(double mv) {
    double counts = std::round(mv * FULL_SCALE_POS / FULL_SCALE_MV);
    if (!(counts < FULL_SCALE_POS))
        return FULL_SCALE_POS;
    if (!(counts > FULL_SCALE_NEG))
        return FULL_SCALE_NEG;
    return static_cast<int32_t>(counts);
}

uint8_t AdcSimulator::keyOfChannel(unsigned channel) {
    return static_cast<uint8_t>((channel & 0x0F) * 16 + 8);
}

bool AdcSimulator::writeRecord(uint8_t key, int32_t counts) {
    uint32_t raw = static_cast<uint32_t>(counts) & 0xFFFFFFu;
    uint8_t record[4] = {key, static_cast<uint8_t>(raw >> 16), static_cast<uint8_t>(raw >> 8),
                         static_cast<uint8_t>(raw)};
    return writeBytes(record, sizeof record);
}

bool AdcSimulator::writeBytes(const uint8_t* data, size_t len) {
    // Writes of at most PIPE_BUF bytes reach the FIFO whole or not at all.
    ssize_t n;
    do {
        n = ::write(fifoFd, data, len);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(len);
}

void AdcSimulator::setMillivolts(unsigned channel, double mv) {
    int32_t counts = countsForMillivolts(mv);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A value chosen again unchanged waits for the period, as the driver's next conversion
        // would: the world sets every input at each of its steps.
        const auto known = channelCounts.find(channel & 0x0F);
        if (known != channelCounts.end() && known->second == counts)
            return;
        channelCounts[channel & 0x0F] = counts;
        writeRecord(keyOfChannel(channel), counts);
    }
    wake.notify_all();
}

void AdcSimulator::saturate(unsigned channel, bool positive) {
    std::lock_guard<std::mutex> lock(mutex);
    int32_t counts = positive ? FULL_SCALE_POS : FULL_SCALE_NEG;
    channelCounts[channel & 0x0F] = counts;
    writeRecord(keyOfChannel(channel), counts);
}

void AdcSimulator::clearChannel(unsigned channel) {
    std::lock_guard<std::mutex> lock(mutex);
    channelCounts.erase(channel & 0x0F);
}

void AdcSimulator::writerMain() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        wake.wait_for(lock, std::chrono::milliseconds(periodMs));
        if (stopping)
            break;
        // The period's records in one write, as the driver hands over the conversions it has
        // buffered: the reader takes them in one wake-up.
        std::vector<uint8_t> burst;
        for (const auto& [channel, counts] : channelCounts) {
            const uint32_t raw = static_cast<uint32_t>(counts) & 0xFFFFFFu;
            burst.insert(burst.end(), {keyOfChannel(channel), static_cast<uint8_t>(raw >> 16),
                                       static_cast<uint8_t>(raw >> 8), static_cast<uint8_t>(raw)});
        }
        if (!burst.empty())
            writeBytes(burst.data(), burst.size());
    }
}

// Appends one rule to the answers file. A numbered rule gets the number of the handler's next
// request, counted under the request log's lock so that no request slips in between.
void AdcSimulator::appendRule(const std::string& rule, bool numbered, unsigned count) {
    std::string logPath = path + Periph::ADC_IOCTL_LOG_SUFFIX;
    int log = ::open(logPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (log < 0)
        throw std::runtime_error("AdcSimulator: cannot open " + logPath);
    while (::flock(log, LOCK_EX) == -1 && errno == EINTR) {
    }
    std::string line = rule;
    std::string answersPath = path + Periph::ADC_IOCTL_ANSWERS_SUFFIX;
    if (numbered) {
        // Rules queue up: a new one starts after the handler's next request and after the
        // requests that earlier rules still cover.
        unsigned long next = 0;
        for (char ch : readWhole(logPath))
            next += ch == '\n' ? 1 : 0;
        std::string rules = readWhole(answersPath);
        size_t pos = 0;
        while (pos < rules.size()) {
            size_t eol = rules.find('\n', pos);
            if (eol == std::string::npos)
                eol = rules.size();
            char word[16] = {};
            unsigned long first = 0, n = 0;
            if (std::sscanf(rules.substr(pos, eol - pos).c_str(), "%15s %lu %lu", word, &first,
                            &n) == 3 &&
                std::strcmp(word, "read") != 0 && first + n > next)
                next = first + n;
            pos = eol + 1;
        }
        // "<word> <first> <count> [rest]"
        std::string word = rule.substr(0, rule.find(' '));
        std::string rest = rule.size() > word.size() ? rule.substr(word.size()) : "";
        line = word + " " + std::to_string(next) + " " + std::to_string(count) + rest;
    }
    line += "\n";
    int answers = ::open(answersPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    bool ok = answers >= 0 &&
              ::write(answers, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (answers >= 0)
        ::close(answers);
    ::close(log);
    if (!ok)
        throw std::runtime_error("AdcSimulator: cannot write " + answersPath);
}

void AdcSimulator::answerBusy(unsigned count) {
    appendRule("busy", true, count);
}

void AdcSimulator::answerError(unsigned count, int errorNumber) {
    appendRule("fail " + std::to_string(errorNumber), true, count);
}

void AdcSimulator::setReadAnswer(unsigned long request, uint8_t value) {
    char rule[64];
    std::snprintf(rule, sizeof rule, "read 0x%08lX %u", request, unsigned(value));
    appendRule(rule, false, 0);
}

std::vector<AdcSimulator::Request> AdcSimulator::requests() const {
    std::vector<Request> out;
    std::string text = readWhole(path + Periph::ADC_IOCTL_LOG_SUFFIX);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            break; // a line still being written
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        unsigned long request = 0, value = 0;
        char result[32] = {};
        if (std::sscanf(line.c_str(), "%lx %lx %31s", &request, &value, result) == 3)
            out.push_back(Request{request, value, result});
    }
    return out;
}

std::vector<uint8_t> AdcSimulator::addedInputs() const {
    constexpr unsigned long ADD_INPUT = 0x40016A0B;
    std::vector<uint8_t> keys;
    for (const Request& r : requests()) {
        if (r.request == ADD_INPUT && r.result == "ok")
            keys.push_back(static_cast<uint8_t>(r.value));
    }
    return keys;
}
