/*
 * Computes a table-driven CRC with the reflected polynomial 0xEDB88320, over data that may arrive
 * in several pieces.
 */
#include "basis/Checksum.h"

checksum::checksum() : polynomial(0xEDB88320u), value(0), tableBuilt(false), table{} {
    init();
}

void checksum::init() {
    if (!tableBuilt)
        initTabel();
    reset();
}

void checksum::initTabel() {
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? polynomial ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    tableBuilt = true;
}

void checksum::reset() {
    value = 0xFFFFFFFFu;
}

uint32_t checksum::calculateChecksum(const void* data, int length) {
    if (length <= 0 || data == nullptr)
        return value;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // value holds the inverted register, so a call continues where the last one ended. After
    // reset() the register starts at 0.
    uint32_t reg = ~value;
    for (int i = 0; i < length; ++i)
        reg = table[(reg ^ bytes[i]) & 0xFFu] ^ (reg >> 8);
    value = ~reg;
    return value;
}
