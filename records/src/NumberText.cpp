#include "records/NumberText.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The conversion that takes argument `index` of a printf format: its conversion character
// (0 when there is none, or the argument is a '*' width or precision) and its precision (-1
// when not given).
struct Conversion {
    char kind = 0;
    int precision = -1;
};

Conversion conversionOf(const char* format, int index) {
    int argument = 0;
    for (const char* p = format; p != nullptr && *p != '\0'; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr)
            ++p;
        if (*p == '*') {
            if (argument++ == index)
                return {};
            ++p;
        }
        while (std::isdigit(static_cast<unsigned char>(*p)))
            ++p;
        Conversion c;
        if (*p == '.') {
            ++p;
            c.precision = 0;
            if (*p == '*') {
                if (argument++ == index)
                    return {};
                c.precision = -1; // given at run time: the caller's argument, not known here
                ++p;
            }
            while (std::isdigit(static_cast<unsigned char>(*p)))
                c.precision = c.precision * 10 + (*p++ - '0');
        }
        while (*p != '\0' && std::strchr("hlLqjzt", *p) != nullptr)
            ++p;
        if (*p == '\0')
            return {};
        if (argument++ == index) {
            c.kind = *p;
            return c;
        }
    }
    return {};
}

} // namespace

double ZELShownFixed(double value, int decimals) {
    if (value == 0.0)
        return 0.0; // -0.0 as well
    if (!(value < 0.0) || value <= -1.0)
        return value; // positive, NaN, or never shown as zero
    // Shown as printf shows it, so that the rounding is exactly printf's. Past 1100 decimals
    // every non-zero double shows a digit.
    const int shown = decimals < 0 ? 6 : decimals;
    if (shown > 1100)
        return value;
    std::string text(static_cast<size_t>(shown) + 8, '\0');
    std::snprintf(text.data(), text.size(), "%.*f", shown, value);
    const char* digits = text.c_str();
    return std::strspn(digits, "-0.") == std::strlen(digits) ? 0.0 : value;
}

double ZELShownForFormat(double value, const char* format, int index) {
    const Conversion c = conversionOf(format, index);
    switch (c.kind) {
    case 'f':
    case 'F':
        return ZELShownFixed(value, c.precision);
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        return value == 0.0 ? 0.0 : value;
    default:
        return value;
    }
}
