#pragma once

// The byte text of a NUL-ended UTF-16 text whose units are all below 256.

#include <string>

inline std::string narrow(const unsigned short* s) {
    std::string out;
    for (; *s != 0; ++s)
        out.push_back(static_cast<char>(*s));
    return out;
}
