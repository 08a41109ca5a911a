/*
 * Holds four floats and stores them as 16 bytes; while client is non-zero, a separate second part
 * carries a version word and a size, which lets the reader skip bytes that a newer writer
 * appended.
 */
#include "records/GpsLocation.h"

#include <bit>

#include "Wire.h"

// The bit pattern is a quiet NaN, which compares unequal even to itself, so test for it with isnan
// and not with ==.
float GpsLocation::noPosition() {
    return std::bit_cast<float>(0x7fc00000u);
}

GpsLocation::GpsLocation(float a, float b, float c, float d) : position{a, b, c, d} {}

void GpsLocation::serialize(std::ostream& os) const {
    for (float p : position)
        recwire::putF32(os, p);
}

void GpsLocation::deserialize(std::istream& is) {
    for (float& p : position)
        p = recwire::getF32(is);
}

void GpsLocation::serialize2(std::ostream& os) const {
    if (client == 0)
        return;
    recwire::putU32(os, version);
    recwire::putU16(os, Size);
}

void GpsLocation::deserialize2(std::istream& is) {
    if (client == 0)
        return;
    version = recwire::getU32(is);
    std::uint16_t stored = recwire::getU16(is);
    recwire::skip(is, recwire::excess(stored, Size));
}
