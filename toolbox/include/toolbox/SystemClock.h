#pragma once

#include <ctime>

// The one way the system sets the wall clock. Without ZEL_SYSROOT it sets CLOCK_REALTIME to
// `seconds` (whole seconds, since 1970-01-01 UTC). With ZEL_SYSROOT set it leaves the
// machine's clock alone and appends the requested time as one decimal line to
// $ZEL_SYSROOT/sim/clock-set. True when the clock was set (or the request recorded).
bool ZELSetSystemClock(time_t seconds);
