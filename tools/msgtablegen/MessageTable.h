#pragma once

// The event table printer: one tab-separated line per message number of the sample-point,
// water-sensor and system events, with type letter, type name, full text and short title, the
// printf placeholders shown as "xx".

#include <cstdio>

// Rewrites the placeholders %d, %f, %s, %.1f and %.0f of `text` in place as "xx" and returns
// it. A '%' left over (another placeholder form or a literal percent sign) is reported as
// "DID NOT HANDLE <text>" on standard error.
char* PercentToXX(char* text);

// Writes the two header lines and the table to `out`; duplicate message numbers are reported
// on standard error (the later line wins). Returns the exit status, 0.
int printMessageTable(std::FILE* out);

// The program: the table on `out` (status 0), or with -h or --help only a usage line there.
int runMsgtablegen(int argc, char** argv, std::FILE* out);
