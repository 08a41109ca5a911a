#pragma once

#include <string>
#include <vector>

// The list of supervised programs that the watchdog server and its clients share: a text
// file, one program per line, a name (one word) followed by white space and its id as a
// decimal integer; further text on the line is ignored. A line that does not start with a
// word and a number (an empty line, a comment) is skipped.
struct WDTListEntry {
    std::string name;
    int id;
};

// The entries in file order. False when the file cannot be opened (entries then untouched).
bool ZELReadWatchdogList(std::string const& path, std::vector<WDTListEntry>& entries);
