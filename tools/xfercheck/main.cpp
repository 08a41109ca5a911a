// xfercheck: exercises a running modbusd's coils and measurement download.

#include "XferCheck.h"

int main(int argc, char** argv) {
    return runXfercheck(argc, argv);
}
