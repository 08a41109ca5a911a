#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// Opens a pseudo-terminal for a simulated serial device: the master side, made non-blocking,
// is the simulator's; the slave side is set raw and held open for the device's life, so the
// product may open and close its side at will. Returns the slave side's path, or "" after a
// failure reported with perror() under who. master and slaveSide receive each descriptor as
// soon as it is open (-1 otherwise), so the owner closes whatever was opened.
std::string openRawPty(const char* who, int& master, int& slaveSide);

// Writes all n bytes to a non-blocking master side, waiting up to 100 ms for room whenever the
// product does not read; false when the bytes could not all be written.
bool writeToMaster(int master, const uint8_t* bytes, size_t n);

} // namespace sim
