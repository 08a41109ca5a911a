// probecheck: reads the TriOS water sensors' identity and registers 999 times in a row over
// the sensor bus and stops at the first failure. Takes no arguments.

#include "SoakCheck.h"

#include "basis/StandardDescriptors.h"

#include <cstdio>

int main(int argc, char** argv) {
    ZELOpenClosedStandardDescriptors();
    return runProbecheck(argc, argv, kSoakPasses, stderr);
}
