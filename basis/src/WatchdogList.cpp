/*
 * Loads pairs of name and numeric id from a text file, one per line.
 */
#include "basis/WatchdogList.h"

#include <fstream>
#include <sstream>

bool ZELReadWatchdogList(std::string const& path, std::vector<WDTListEntry>& entries) {
    std::ifstream in(path);
    if (!in.is_open())
        return false;
    entries.clear();
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        WDTListEntry entry;
        // Text after the id is ignored; a line lacking either field is skipped.
        if (fields >> entry.name >> entry.id)
            entries.push_back(entry);
    }
    return true;
}
