// The value history of the read-out lines.

#include "panelui/ReadOutLog.h"

#include "panelui/ReadOut.h"

std::uint32_t ReadOutLog::paramIds[kLineCount] = {};
ReadOutLog::Log ReadOutLog::logs[kLineCount] = {};

namespace {
void empty(ReadOutLog::Log& log) {
    // The old samples stay in the array; with count at 0 they no longer belong to the history.
    log.index = 0;
    log.count = 0;
}
} // namespace

void ReadOutLog::initialize() {
    for (int line = 0; line < kLineCount; ++line) {
        paramIds[line] = 0;
        empty(logs[line]);
    }
}

void ReadOutLog::updateContents() {
    ReadOut* readOut = ReadOut::getInstance();
    for (int line = 0; line < kLineCount; ++line) {
        const auto id = static_cast<std::uint32_t>(readOut->getReadOutId(line));
        // A line that shows another parameter starts over, so one log does not mix values of two.
        // Run this before update(), which skips lines whose id is still 0.
        if (id != paramIds[line]) {
            paramIds[line] = id;
            empty(logs[line]);
        }
    }
}

void ReadOutLog::update() {
    ReadOut* readOut = ReadOut::getInstance();
    for (int line = 0; line < kLineCount; ++line) {
        if (paramIds[line] == 0)
            continue;
        Log& log = logs[line];
        // The index is the next slot to write, and count stops at kSamples. Once the ring is full,
        // index points at the oldest sample, which the next call overwrites.
        log.samples[log.index] = static_cast<std::uint32_t>(readOut->getReadOutValue(line));
        log.index = static_cast<std::uint8_t>((log.index + 1) % kSamples);
        if (log.count < kSamples)
            ++log.count;
    }
}

const ReadOutLog::Log& ReadOutLog::getLog(int line) {
    // A line number out of range gets this empty log, and the static keeps the returned reference
    // valid.
    static const Log none = {};
    return line >= 0 && line < kLineCount ? logs[line] : none;
}

std::uint32_t ReadOutLog::getParamId(int line) {
    return line >= 0 && line < kLineCount ? paramIds[line] : 0;
}
