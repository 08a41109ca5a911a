/*
 * Holds the arithmetic behind the editors: stepping numbers and octets, formatting them, walking
 * through the selectable characters and describing the digits of a date and time. The functions
 * keep no state; the character table is built at compile time from a list of ranges. Steps are
 * computed in 64 bits and then clamped, so the limits of a 32-bit value do not overflow.
 */
#include "panelui/EditorSteps.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

namespace editorsteps {

namespace {

int64_t clamp64(int64_t v, int32_t min, int32_t max) {
    // std::clamp is undefined when min is above max, so that case is compared by hand and min is
    // tested first.
    if (min > max)
        return v < min ? min : (v > max ? max : v);
    return std::clamp<int64_t>(v, min, max);
}

// Gives the digit that step points at: 347 with step 10 gives 4. Step 0 gives -1, which matches
// neither wrap test, and a negative value gives a negative digit or 0.
int32_t digitAt(int32_t value, int32_t step) {
    if (step == 0)
        return -1;
    return static_cast<int32_t>((static_cast<int64_t>(value) / step) % 10);
}

// Ranges of the table in order: {first, last}; a range runs down when first > last.
constexpr std::array<std::array<unsigned short, 2>, 10> kCharRanges = {{
    {0x41, 0x5A},
    {0x61, 0x7A},
    {0x30, 0x39},
    {0xFF, 0xA1},
    {0x8B, 0x88},
    {0x7E, 0x7B},
    {0x60, 0x5B},
    {0x40, 0x3A},
    {0x2F, 0x2D},
    {0x2B, 0x20},
}};

// The order of the ranges is the order in which the keys walk through the characters. The comma,
// 0x2C, lies between the last two ranges and is in neither.
constexpr std::array<unsigned short, kCharTableSize> buildCharTable() {
    std::array<unsigned short, kCharTableSize> t{};
    int i = 0;
    for (const auto& r : kCharRanges) {
        if (r[0] <= r[1])
            for (int c = r[0]; c <= r[1]; ++c)
                t[i++] = static_cast<unsigned short>(c);
        else
            for (int c = r[0]; c >= r[1]; --c)
                t[i++] = static_cast<unsigned short>(c);
    }
    return t;
}

constexpr int countRanges() {
    int n = 0;
    for (const auto& r : kCharRanges)
        n += (r[0] <= r[1] ? r[1] - r[0] : r[0] - r[1]) + 1;
    return n;
}
static_assert(countRanges() == kCharTableSize, "the character table holds 193 characters");

constexpr std::array<unsigned short, kCharTableSize> kCharTable = buildCharTable();
static_assert(kCharTable.front() == 'A' && kCharTable.back() == ' ');

int indexOf(unsigned short c) {
    for (int i = 0; i < kCharTableSize; ++i)
        if (kCharTable[i] == c)
            return i;
    return -1;
}

// Positions beyond kMaxPositions are dropped without notice. As layouts are built from the right,
// the leftmost ones would go.
void push(DateLayout& l, int32_t weight, DateField field) {
    if (l.count < DateLayout::kMaxPositions) {
        l.weights[l.count] = weight;
        l.fields[l.count] = field;
        ++l.count;
    }
}

// Lowest digit first: four digits get the weights 1, 10, 100 and 1000.
void pushDigits(DateLayout& l, int digits, DateField field) {
    int32_t w = 1;
    for (int i = 0; i < digits; ++i, w *= 10)
        push(l, w, field);
}

void pushSeparator(DateLayout& l, char c) {
    // A separator is stored as its negated code, ':' as -58, so its sign sets it apart from a
    // digit's weight.
    push(l, -static_cast<int32_t>(static_cast<unsigned char>(c)), DateField::None);
}

} // namespace

int numberOfDigits(int32_t n) {
    // Widened first, because the lowest 32-bit value has no positive counterpart. The sign is not
    // counted: -120 has 3 digits, and 0 has 1.
    int64_t v = n < 0 ? -static_cast<int64_t>(n) : n;
    int d = 1;
    while (v > 9) {
        v /= 10;
        ++d;
    }
    return d;
}

int32_t stepUp(int32_t value, int32_t step, int32_t min, int32_t max, bool digitWrap) {
    int64_t v;
    // With digitWrap a 9 turns to 0 without a carry: 195 with step 10 becomes 105, not 205. The
    // result is still clamped to the range.
    if (digitWrap && digitAt(value, step) == 9)
        v = static_cast<int64_t>(value) - 9 * static_cast<int64_t>(step);
    else
        v = static_cast<int64_t>(value) + step;
    if (!digitWrap && v > std::numeric_limits<int32_t>::max())
        return max;
    return static_cast<int32_t>(clamp64(v, min, max));
}

int32_t stepDown(int32_t value, int32_t step, int32_t min, int32_t max, bool digitWrap) {
    int64_t v;
    // The reverse wrap: 105 with step 10 becomes 195. From 5 the same step gives 95, which a max
    // of 60 reduces to 60.
    if (digitWrap && digitAt(value, step) == 0)
        v = static_cast<int64_t>(value) + 9 * static_cast<int64_t>(step);
    else
        v = static_cast<int64_t>(value) - step;
    if (!digitWrap && v < std::numeric_limits<int32_t>::min())
        return min;
    return static_cast<int32_t>(clamp64(v, min, max));
}

int32_t powerOrZero(int32_t base, int exp) {
    int64_t p = 1;
    for (int i = 0; i < exp; ++i) {
        p *= base;
        // Powers that do not fit 32 bits give 0: 10 to the 9th is returned, 10 to the 10th is not.
        if (p > std::numeric_limits<int32_t>::max())
            return 0;
    }
    return static_cast<int32_t>(p);
}

void formatNumber(char* out, size_t n, int32_t value, int32_t min, int32_t max, int decimals,
                  bool active) {
    if (n == 0)
        return;
    // The value -2 is shown as dashes, whatever the range and decimals are.
    if (value == -2) {
        std::snprintf(out, n, "--");
        return;
    }
    if (decimals < 0)
        decimals = 0;
    const double scale = decimals == 0 ? 1.0 : (decimals >= 10 ? 2147483647.0 : [&] {
        double s = 1;
        for (int i = 0; i < decimals; ++i)
            s *= 10;
        return s;
    }());
    int width = 0;
    // An active number is padded with zeros to a fixed number of digits, so that they keep their
    // places. With min -100, max 3000 and 1 decimal, 57 gives "005.7" and -57 gives "-005.7";
    // inactive it is just "5.7".
    if (active) {
        const int dMin = numberOfDigits(min);
        const int dMax = numberOfDigits(max);
        width = dMin > dMax ? dMin : dMax;
        if (value < 0)
            ++width;
        if (decimals > 0)
            ++width;
    }
    std::snprintf(out, n, "%0*.*f", width, decimals, static_cast<double>(value) / scale);
}

uint8_t octetUp(uint8_t octet, int step) {
    return static_cast<uint8_t>(std::min(static_cast<int>(octet) + step, 255));
}

uint8_t octetDown(uint8_t octet, int step) {
    return octet < step ? 0 : static_cast<uint8_t>(octet - step);
}

// Place 0 is the leftmost digit: 100, 10, 1 in decimal. In hexadecimal it is 16, then 1, since 16
// / 10 is cut to 1.
int octetStep(int place, bool decimal) {
    int step = decimal ? 100 : 16;
    for (int i = 0; i < place; ++i)
        step /= 10;
    return step;
}

const unsigned short* charTable() {
    return kCharTable.data();
}

// An empty position starts at the table's first character, while prevChar starts at its last. A
// character outside the table gives 0.
unsigned short nextChar(unsigned short c) {
    if (c == 0)
        return 'A';
    const int i = indexOf(c);
    if (i < 0)
        return 0;
    return kCharTable[(i + 1) % kCharTableSize];
}

unsigned short prevChar(unsigned short c) {
    if (c == 0)
        return ' ';
    const int i = indexOf(c);
    if (i < 0)
        return 0;
    // Adding the size keeps the index from going negative: from 'A' it is 192, the space.
    return kCharTable[(i + kCharTableSize - 1) % kCharTableSize];
}

// Lists the positions from right to left, so the field pushed first is the rightmost. Display
// format 0 with a date takes 23 positions: 12 for the time, a space and 10 for the date.
DateLayout dateLayout(uint32_t displayFormat, uint32_t dateFormat, bool withDate) {
    DateLayout l;
    bool hasTime = true;
    switch (displayFormat) {
    case 0:
        pushDigits(l, 3, DateField::Fraction);
        pushSeparator(l, ',');
        [[fallthrough]];
    case 1:
    case 3:
        pushDigits(l, 2, DateField::Second);
        pushSeparator(l, ':');
        pushDigits(l, 2, DateField::Minute);
        pushSeparator(l, ':');
        pushDigits(l, 2, DateField::Hour);
        break;
    case 2:
        hasTime = false;
        break;
    default:
        pushDigits(l, 2, DateField::Minute);
        pushSeparator(l, ':');
        pushDigits(l, 2, DateField::Hour);
        break;
    }
    // Without a date, display format 2 gives an empty layout.
    if (!withDate || dateFormat > 2)
        return l;
    if (hasTime)
        pushSeparator(l, ' ');
    // Read from the left, 0 is year-month-day, 1 is day-month-year and 2 is month/day/year.
    switch (dateFormat) {
    case 0:
        pushDigits(l, 2, DateField::Day);
        pushSeparator(l, '-');
        pushDigits(l, 2, DateField::Month);
        pushSeparator(l, '-');
        pushDigits(l, 4, DateField::Year);
        break;
    case 1:
        pushDigits(l, 4, DateField::Year);
        pushSeparator(l, '-');
        pushDigits(l, 2, DateField::Month);
        pushSeparator(l, '-');
        pushDigits(l, 2, DateField::Day);
        break;
    default:
        pushDigits(l, 4, DateField::Year);
        pushSeparator(l, '/');
        pushDigits(l, 2, DateField::Day);
        pushSeparator(l, '/');
        pushDigits(l, 2, DateField::Month);
        break;
    }
    return l;
}

} // namespace editorsteps
