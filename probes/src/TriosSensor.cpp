/*
 * Reads single values from one bus address and counts how many accounted operations have failed in
 * a row.
 */
#include "probes/TriosSensor.h"

#include "basis/Log.h"
#include "toolbox/ModBusClient.h"

#include <cstdint>

TriosSensor::TriosSensor(ModBusClient* bus, unsigned char address)
    : bus(bus), address(address), failCount(0), enabled(false) {}

TriosSensor::~TriosSensor() = default;

bool TriosSensor::account(bool ok, const char* failureLine) {
    if (ok) {
        failCount = 0;
        return true;
    }
    ZELLogMsg(LogToBoth, "%s", failureLine);
    ++failCount;
    return false;
}

// Writes *out only on success, so a failed read leaves the caller's value as it was.
bool TriosSensor::readFloat(unsigned short reg, float* out) {
    float v = 0.0f;
    const bool ok = bus->ReadFloats(address, reg, 1, &v);
    if (ok)
        *out = v;
    return ok;
}

bool TriosSensor::readShort(unsigned short reg, unsigned short* out) {
    uint16_t v = 0;
    const bool ok = bus->ReadShorts(address, reg, 1, &v);
    if (ok)
        *out = v;
    return ok;
}
