#pragma once

// The signal vocabulary: every signal inside a program and between programs
// is identified by one 16-bit value of Signal::SignalNames. The values travel
// on every link, so they are fixed by the order of the names in
// SignalNames.inc and must never be renumbered.

#include <string>

namespace Signal {

enum SignalNames : unsigned short {
#define ZEL_SIGNAL_RUN(name, start) name = start,
#define ZEL_SIGNAL(name) name,
#include "basis/SignalNames.inc"
#undef ZEL_SIGNAL
#undef ZEL_SIGNAL_RUN
};

// The name of `id` exactly as in the vocabulary. For a value without a name
// (including negative ones and values above 0xFFFF) it writes
// "Trying to get string name for signal that does not exist!" and a newline
// to standard error and returns an empty string. Stateless; any thread.
std::string getName(int id);

} // namespace Signal
