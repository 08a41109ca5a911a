#pragma once

// The lines of what a test captured from a program's output, without their line ends.

#include <sstream>
#include <string>
#include <vector>

namespace probetest {

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

} // namespace probetest
