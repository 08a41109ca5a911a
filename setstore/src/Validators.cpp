/*
 * Checks a Var against a rule: a whole-number range, a float range, a list of allowed texts or a
 * dotted IPv4 address. Each validate converts the value to the form its rule compares and leaves
 * the value itself unchanged. Ranges include both ends, and setRange replaces them for later
 * checks. Their order is not checked: a min above max refuses every number.
 */
#include "setstore/Validators.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace {

// A decimal text read as the text conversion reads it (leading blanks, an optional sign,
// digits, the rest ignored, no digits giving 0), but whole: false for a number beyond 64 bits.
bool wholeNumber(const std::string& text, long long& out) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    const std::size_t sign = i < text.size() && (text[i] == '+' || text[i] == '-') ? 1 : 0;
    if (i + sign >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i + sign]))) {
        out = 0;
        return true;
    }
    // strtoll reports overflow through errno but does not clear it on success, so an old ERANGE
    // would refuse a good number.
    errno = 0;
    out = std::strtoll(text.c_str() + i, nullptr, 10);
    return errno != ERANGE;
}

} // namespace

IntValidator::IntValidator(int min, int max) : min(min), max(max) {}

// Wide values are compared in 64 bits: cut to 32 bits, the text "4294967301" would become 5 and
// pass a range of 0 to 10.
bool IntValidator::validate(const Var& value) {
    long long v = 0;
    if (value.type == Var::Int64Type) {
        v = value.toInt64Type();
    } else if (value.type == Var::StringType) {
        if (!wholeNumber(value.toStringType(), v))
            return false;
    } else {
        v = value.toInt32Type();
    }
    if (min > v) {
        return false;
    }
    return v <= max;
}

void IntValidator::setRange(int newMin, int newMax) {
    min = newMin;
    max = newMax;
}

FloatValidator::FloatValidator(float min, float max) : min(min), max(max) {}

bool FloatValidator::validate(const Var& value) {
    const float v = value.toFloatType();
    // Written as a negation so that NaN, for which every comparison is false, is refused.
    if (!(min <= v)) {
        return false;
    }
    return max >= v;
}

void FloatValidator::setRange(float newMin, float newMax) {
    min = newMin;
    max = newMax;
}

ChoiceValidator::ChoiceValidator(std::vector<std::string> choices) : choices(std::move(choices)) {}

bool ChoiceValidator::validate(const Var& value) {
    const std::string s = value.toStringType();
    for (const std::string& choice : choices) {
        if (choice == s) {
            return true;
        }
    }
    return false;
}

bool IpValidator::validate(const Var& value) {
    const std::string s = value.toStringType();
    // Empty text is accepted, so an address may be left unset.
    return s.empty() || isDottedQuad(s);
}

bool IpValidator::isDottedQuad(const std::string& text) {
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return false;
            }
            ++pos;
        }
        const std::size_t start = pos;
        int number = 0;
        // At most three digits are read, so a fourth fails as a missing dot or as left-over text.
        while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9') {
            number = number * 10 + (text[pos] - '0');
            ++pos;
        }
        const std::size_t digits = pos - start;
        // "0" passes, while "256", "01" and an empty part are refused.
        if (digits == 0 || number > 255 || (digits > 1 && text[start] == '0')) {
            return false;
        }
    }
    return pos == text.size();
}
