/*
 * Scans the arguments in one getopt loop, where -i and -T add up in either order and the first -h
 * or unknown option ends the scan.
 */
#include "SpeOptions.h"

#include <unistd.h>

namespace sigprocd {

// -T runs the whole start-up before the report; on a running instrument that is not harmless.
const char* const kTestModeNote = "         (after the full start-up: takes the controller link "
                                  "and sets every valve and pump off)\n";

SpeOptions parseSpeOptions(int argc, char** argv, std::ostream& out) {
    SpeOptions options;
    // getopt keeps its position in this global, so a second call in the same process must start
    // over.
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "Thi")) != -1) {
        switch (c) {
        case 'h':
            out << "Tolvane ZEL HRV Signal Processor .... sigprocd\n"
                << "-h     : Gives this help\n"
                << "-T     : Test Trios ModBus RTU devices and exit \n"
                << kTestModeNote;
            out.flush();
            options.action = SpeOptions::Action::Exit;
            return options;
        case 'i':
            options.simulation = true;
            break;
        case 'T':
            options.testTrios = true;
            break;
        // Flags read earlier stay set: "-i -x" returns simulation true with Exit, so callers check
        // action first.
        default:
            options.action = SpeOptions::Action::Exit;
            return options;
        }
    }
    return options;
}

} // namespace sigprocd
