#pragma once

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

// Reading the output of mbpoll, the ModBus client the tests drive modbusd with.
namespace sim {

// mbpoll prints one line "[ref]: \tvalue" per value: the values by reference, as printed.
inline std::map<int, std::string> mbpollValues(const std::string& output) {
    std::map<int, std::string> values;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] != '[')
            continue;
        const auto close = line.find("]:");
        if (close == std::string::npos)
            continue;
        std::string value = line.substr(close + 2);
        value.erase(0, value.find_first_not_of(" \t"));
        values[std::atoi(line.c_str() + 1)] = value;
    }
    return values;
}

} // namespace sim
