#pragma once

// Texts handed out into the callers' UTF-16 buffers: built as a Text (or taken as bytes), copied
// out NUL-ended and cut to the buffer's size. For the library's own sources.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace paneltext {

// A UTF-16 text being built.
using Text = std::basic_string<unsigned short>;

// Each byte of s as one unit.
inline Text widen(std::string_view s) {
    Text t;
    for (char c : s)
        t.push_back(static_cast<unsigned char>(c));
    return t;
}

// t into buf of n units, NUL-ended; nothing when there is no room at all.
inline void putText(unsigned short* buf, std::size_t n, const Text& t) {
    if (buf == nullptr || n == 0)
        return;
    const std::size_t len = std::min<std::size_t>(t.size(), n - 1);
    std::copy(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(len), buf);
    buf[len] = 0;
}

// The bytes of a NUL-ended text, one unit each, into buf of n units, NUL-ended.
inline void putText(unsigned short* buf, std::size_t n, const char* text) {
    if (buf == nullptr || n == 0)
        return;
    std::size_t i = 0;
    for (; i + 1 < n && text[i] != 0; ++i)
        buf[i] = static_cast<unsigned char>(text[i]);
    buf[i] = 0;
}

} // namespace paneltext
