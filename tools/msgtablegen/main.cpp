// msgtablegen: prints the event table on standard output. Takes no arguments.

#include <cstdio>

#include "MessageTable.h"

int main() {
    return printMessageTable(stdout);
}
