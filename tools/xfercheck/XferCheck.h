#pragma once

// xfercheck's run: reads coils 0-7 of a ModBus server, then writes today's start and end time
// (00:00:00 and 23:59:59) to the download registers, waits for the extract's size, moves the
// window to the middle of the extract and reads 38 bytes from there, reporting every step on
// standard error.
//
// Command line: [-p PORT] [-w SECONDS] ADDRESS. -p chooses the server's TCP port (default
// 1502), -w bounds the wait for the extract's size (default: no bound).
// Exit status: 0 after the read; 255 without an address, with a bad option or when the
// connection cannot be opened; 1 when the size did not come within the bound.

int runXfercheck(int argc, char** argv);
