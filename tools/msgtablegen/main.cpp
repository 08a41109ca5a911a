// msgtablegen: prints the event table on standard output; -h prints its usage instead.

#include <cstdio>

#include "MessageTable.h"

int main(int argc, char** argv) {
    return runMsgtablegen(argc, argv, stdout);
}
