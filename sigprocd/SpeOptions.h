#pragma once

#include <ostream>

namespace sigprocd {

// What the command line asks for. Reading it touches no device, socket or file.
struct SpeOptions {
    enum class Action { Run, Exit };
    Action action = Action::Run;
    bool simulation = false; // -i: the sensors are neither initialised nor read
    bool testTrios = false;  // -T: initialise, print the TriOS sensor report, exit
};

// getopt with "Thi". -h writes the banner, the two option lines and a note on what -T does
// to out and asks to exit; any other option character asks to exit at once.
SpeOptions parseSpeOptions(int argc, char** argv, std::ostream& out);

} // namespace sigprocd
