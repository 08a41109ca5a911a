// probecheck: reads the TriOS water sensors' identity and registers 999 times in a row over
// the sensor bus and stops at the first failure. Takes no arguments.

#include "SoakCheck.h"

#include "basis/SysPath.h"

#include <cstdio>

int main(int argc, char** argv) {
    // Off the board and without a sysroot, the sensor bus would be this machine's own.
    if (const int refused = ZELRefuseOffPlatform("probecheck"))
        return refused;
    return runProbecheck(argc, argv, kSoakPasses, stderr);
}
