#pragma once

#include <cstddef>
#include <cstdint>

// The arithmetic of the value editors, kept apart from their drawing: digit steps with their
// limits, the octet steps, the character table of the text editor and the layout of a date and
// time text. Every sum is formed in 64 bits, so a step beyond the 32-bit range gives the limit
// instead of wrapping round. Pure functions; callable from any thread.
namespace editorsteps {

// Decimal digits of |n|: 1 for |n| <= 9, 10 for the smallest 32-bit number.
int numberOfDigits(int32_t n);

// The value after Up / Down by step at one digit, limited to [min, max]. With digitWrap the
// digit under the cursor ((value / step) mod 10) wraps from 9 to 0 and from 0 to 9 instead of
// carrying into the next digit.
int32_t stepUp(int32_t value, int32_t step, int32_t min, int32_t max, bool digitWrap);
int32_t stepDown(int32_t value, int32_t step, int32_t min, int32_t max, bool digitWrap);

// base to the power exp, or 0 when that is beyond the 32-bit range.
int32_t powerOrZero(int32_t base, int exp);

// The "%0*.*f" text of a digit-wise decimal value in units of its last decimal: "--" for -2
// (no value); while active it is filled with leading zeros to the full width of the range.
void formatNumber(char* out, size_t n, int32_t value, int32_t min, int32_t max, int decimals,
                  bool active);

// The octet under the cursor after Up / Down by step: limited to 0..255.
uint8_t octetUp(uint8_t octet, int step);
uint8_t octetDown(uint8_t octet, int step);
// The amount one Up adds to an octet at the digit place (0 the leftmost of the octet):
// 100, 10, 1 for decimal octets, 16, 1 for hexadecimal ones.
int octetStep(int place, bool decimal);

// The text editor's 193 characters, from 'A' to the space.
constexpr int kCharTableSize = 193;
const unsigned short* charTable();
// The next / previous character of the table (wrapping at both ends); 0 gives 'A' / the space;
// a character outside the table gives 0.
unsigned short nextChar(unsigned short c);
unsigned short prevChar(unsigned short c);

// The field of a date and time text that a digit belongs to.
enum class DateField : uint8_t { None, Fraction, Second, Minute, Hour, Day, Month, Year };

// The layout of a date and time text, from its rightmost digit leftwards: per position the
// weight of the digit within its field, or the negated separator character.
struct DateLayout {
    static constexpr int kMaxPositions = 25;
    int32_t weights[kMaxPositions] = {};
    DateField fields[kMaxPositions] = {};
    int count = 0;
};
// The layout for a display format (0: hh:mm:ss,fff; 1, 3: hh:mm:ss; 2: no time; else hh:mm),
// a date format (0 yyyy-mm-dd, 1 dd-mm-yyyy, 2 mm/dd/yyyy, else none) and whether the value has
// a date part at all (data types 2 and 3).
DateLayout dateLayout(uint32_t displayFormat, uint32_t dateFormat, bool withDate);

} // namespace editorsteps
