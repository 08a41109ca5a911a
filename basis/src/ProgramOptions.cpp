#include "basis/ProgramOptions.h"

#include <cstdio>
#include <unistd.h>

int ZELRefuseOptions(int argc, char** argv, const char* program) {
    opterr = 0; // the usage line below says it all
    optind = 1;
    if (::getopt(argc, argv, "") == -1)
        return 0;
    std::fprintf(stderr, "Usage: %s\n", program);
    return 2;
}
