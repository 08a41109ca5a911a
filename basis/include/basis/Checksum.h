#pragma once

#include <cstdint>

// Running 32-bit CRC over data that arrives in pieces: the reflected CRC-32 table of
// polynomial 0xEDB88320, but with the register starting at 0 after reset() (not all ones),
// and each result being the complement of the register. Feeding data in several calls gives
// the same value as feeding it in one. One user at a time; no locks.
class checksum {
public:
    checksum();
    ~checksum() = default;

    // Builds the table if needed, then resets.
    void init();
    // Fills the table from the polynomial.
    void initTabel();
    // Running value 0xFFFFFFFF: the next calculation starts from a register of 0.
    void reset();

    // Feeds length bytes and returns the new running value; length <= 0 leaves it unchanged.
    uint32_t calculateChecksum(const void* data, int length);

private:
    uint32_t polynomial;
    uint32_t value;
    bool tableBuilt;
    uint32_t table[256];
};
