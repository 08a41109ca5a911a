#pragma once

#include "toolbox/ModBusClient.h"

#include <cstdio>

// The soak test of the sensor bus: each pass reads the identity and a few registers of the
// TTurb (unit 40) and the TpH-D (unit 21), and the run stops at the first read that fails.
// The pace is the ModBus client's own (request gap and retry); there is no pause here.

constexpr int kSoakPasses = 999;
constexpr int kSoakFailed = 255; // the exit status of a failed run
constexpr unsigned char kTTurbUnit = 40;
constexpr unsigned char kTpHUnit = 21;

// Passes 1 to passes on an open client, each line written to out. Returns 0 after the last
// good pass, or kSoakFailed after writing "FAILED <pass>" for the first failed read.
int runSoakPasses(ModBusClient& client, int passes, std::FILE* out);

// The whole program: refuses any argument, then refuses to start off the board without a
// sysroot (ZELRefuseOffPlatform, status 1), opens the sensor bus (held exclusively while the
// run lasts; a bus that another program such as sigprocd holds is refused with a message),
// then runs the passes. Returns the exit status. Lines go to err.
int runProbecheck(int argc, char** argv, int passes, std::FILE* err);
