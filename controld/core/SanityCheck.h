#pragma once

#include <string>

namespace ZEZ_KAR2204 {

// The memory fragmentation text of the sanity check, from a buddyinfo file: the rest of the
// last line naming the Normal zone (newline included), else the rest of the last line naming
// a DMA zone, else "Memory fragmentation details not available" (with "Failed to read
// buddyinfo" on standard error when the file could be read but named neither zone).
std::string fragmentationText(const std::string& buddyinfoPath);

// The system uptime in seconds, low 32 bits.
int uptimeSeconds();

} // namespace ZEZ_KAR2204
