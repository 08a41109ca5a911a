#include "setstore/Validators.h"

#include <utility>

IntValidator::IntValidator(int min, int max) : min(min), max(max) {}

bool IntValidator::validate(const Var& value) {
    const int v = value.toInt32Type();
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
        while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9') {
            number = number * 10 + (text[pos] - '0');
            ++pos;
        }
        const std::size_t digits = pos - start;
        if (digits == 0 || number > 255 || (digits > 1 && text[start] == '0')) {
            return false;
        }
    }
    return pos == text.size();
}
