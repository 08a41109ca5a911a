/*
 * Turns the four-byte records of the ADC node into a key and a signed count, and fetches such
 * records from a descriptor. readAdcRecord fills the buffer that parseAdcRecord then decodes,
 * while adcMultiplexerKey builds the key byte for a channel. The functions keep no state between
 * calls.
 */
#include "periph/AdcRecord.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace Periph {

AdcSampleRecord parseAdcRecord(const unsigned char bytes[ADC_RECORD_SIZE]) {
    // Assemble the 24 bits unsigned, then sign-extend from bit 23 without shifting a
    // negative number.
    unsigned raw = (unsigned(bytes[1]) << 16) | (unsigned(bytes[2]) << 8) | unsigned(bytes[3]);
    int value = static_cast<int>(raw);
    if (raw & 0x800000u)
        value -= 0x1000000;
    return AdcSampleRecord{bytes[0], value};
}

unsigned char adcMultiplexerKey(unsigned char channel) {
    // Channel 3 gives 3 * 16 + 8 = 0x38. The mask keeps the result within a byte, 0xF8 at most.
    return static_cast<unsigned char>((channel & 0x0F) * 16 + 8);
}

namespace {

void sleepMs(unsigned ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A signal cuts the pause short; the caller only needs to not spin.
    nanosleep(&ts, nullptr);
}

} // namespace

void readAdcRecord(int fd, unsigned char rec[ADC_RECORD_SIZE], const AdcReadPause& pause) {
    std::size_t have = 0;
    unsigned pauseMs = ADC_READ_PAUSE_FIRST_MS;
    bool failing = false;
    while (have < ADC_RECORD_SIZE) {
        ssize_t n = ::read(fd, rec + have, ADC_RECORD_SIZE - have);
        if (n > 0) {
            have += static_cast<std::size_t>(n);
            // Progress restarts both the back-off and the reporting, so a later run of failures is
            // printed again.
            pauseMs = ADC_READ_PAUSE_FIRST_MS;
            failing = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (!failing) {
            if (n == 0)
                fprintf(stderr, "IOhandler: read of the ADC node returned no data\n");
            else
                perror("IOhandler: read of the ADC node failed");
            failing = true;
        }
        if (pause)
            pause(pauseMs);
        else
            sleepMs(pauseMs);
        // Doubles up to the bound: with a bound of 1000, a pause of 512 is followed by 1000 and
        // not 1024.
        pauseMs = pauseMs * 2 > ADC_READ_PAUSE_MAX_MS ? ADC_READ_PAUSE_MAX_MS : pauseMs * 2;
    }
}

} // namespace Periph
