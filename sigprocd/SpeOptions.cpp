#include "SpeOptions.h"

#include <unistd.h>

namespace sigprocd {

SpeOptions parseSpeOptions(int argc, char** argv, std::ostream& out) {
    SpeOptions options;
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "Thi")) != -1) {
        switch (c) {
        case 'h':
            out << "Tolvane ZEL HRV Signal Processor .... sigprocd\n"
                << "-h     : Gives this help\n"
                << "-T     : Test Trios ModBus RTU devices and exit \n";
            out.flush();
            options.action = SpeOptions::Action::Exit;
            return options;
        case 'i':
            options.simulation = true;
            break;
        case 'T':
            options.testTrios = true;
            break;
        default:
            options.action = SpeOptions::Action::Exit;
            return options;
        }
    }
    return options;
}

} // namespace sigprocd
