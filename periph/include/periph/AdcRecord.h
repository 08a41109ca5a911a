#pragma once

#include <cstddef>
#include <functional>

namespace Periph {

// The converter driver's read record: byte 0 the multiplexer key of the converted input,
// bytes 1-3 the conversion result as a 24-bit two's-complement count, most significant byte
// first (full scale 8388607).
inline constexpr std::size_t ADC_RECORD_SIZE = 4;
inline constexpr int ADC_FULL_SCALE_COUNTS = 8388607;

struct AdcSampleRecord {
    unsigned char key;
    int value; // counts, sign-extended from bit 23
};

AdcSampleRecord parseAdcRecord(const unsigned char bytes[ADC_RECORD_SIZE]);

// The multiplexer key of input AINn against AINCOM in the converter's MUX register layout:
// (channel AND 0x0F) * 16 + 8, so channels 0 to 7 give 0x08, 0x18, ... 0x78.
unsigned char adcMultiplexerKey(unsigned char channel);

// Pause between two failed reads, in milliseconds; the default sleeps.
using AdcReadPause = std::function<void(unsigned pauseMs)>;

// Reads one whole record from fd into rec. A read that returns fewer bytes is continued
// until the record is complete (a FIFO may split it). A failed read (an error other than
// EINTR, or end of file) is repeated without a bound, but after a pause that doubles from
// ADC_READ_PAUSE_FIRST_MS up to ADC_READ_PAUSE_MAX_MS, so a node that keeps failing does not
// hold a core at full load; the first failure of a run is reported with perror.
// Blocks the calling thread (the handler's reader thread) until a record is complete.
inline constexpr unsigned ADC_READ_PAUSE_FIRST_MS = 1;
inline constexpr unsigned ADC_READ_PAUSE_MAX_MS = 1000;
void readAdcRecord(int fd, unsigned char rec[ADC_RECORD_SIZE], const AdcReadPause& pause = {});

} // namespace Periph
