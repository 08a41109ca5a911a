/*
 * Sets the real-time clock or, when ZEL_SYSROOT is not empty, leaves it alone and appends the
 * requested seconds to a clock-set file, so that a simulated system keeps every request.
 */
#include "toolbox/SystemClock.h"

#include "basis/SysPath.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

bool ZELSetSystemClock(time_t seconds) {
    const char* sysroot = getenv("ZEL_SYSROOT");
    if (sysroot != nullptr && sysroot[0] != '\0') {
        const std::string dir = ZELSystemPath("/sim");
        mkdir(dir.c_str(), 0755);
        FILE* f = fopen((dir + "/clock-set").c_str(), "a");
        if (f == nullptr)
            return false;
        fprintf(f, "%lld\n", static_cast<long long>(seconds));
        return fclose(f) == 0;
    }
    timespec ts{};
    ts.tv_sec = seconds;
    return clock_settime(CLOCK_REALTIME, &ts) == 0;
}
