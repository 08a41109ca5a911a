#pragma once

#include "panelui/TextArea.h"

#include <cstdint>

class ParameterData;

// Digit-wise number editors: the panel has no numeric keypad, so Left and Right move a
// one-character cursor (shown inverted) over the digits and Up and Down add or subtract the value
// of the digit under it. These are text areas, not Editors: their owner passes the keys on and
// draws them. Text positions count from the end of the edit string (0 is its last character).
// Panel thread only.
class AbstractNumberEditor : public HighlightTextArea<25> {
public:
    enum Decorator { Prefix = 0, Suffix = 1 };
    static constexpr int kPrefixUnits = 2;
    static constexpr int kSuffixUnits = 9;

    void draw() override;
    using HighlightTextArea<25>::draw;

    virtual void cursorLeft() = 0;
    virtual void cursorRight() = 0;
    virtual void increaseDigit() = 0;
    virtual void decreaseDigit() = 0;
    virtual void deactivate() { active = 0; }
    virtual void activate();
    virtual bool isActive() { return active != 0; }
    virtual void setDecoratorText(const unsigned short* text, Decorator which);
    virtual void updateEditString() = 0;
    virtual int calculateMaxEditingPos(int32_t min, int32_t max, int32_t decimals,
                                       int32_t start) = 0;
    virtual int calculateStartEditingPos() = 0;

    void initialize(int32_t min, int32_t max, int32_t value, int32_t decimals);
    void postProcessEditString(const char* s);
    void postProcessEditString(const unsigned short* s);

    int32_t getValue() const { return value; }
    void setValue(int32_t v) { value = v; }
    int32_t getMin() const { return min; }
    int32_t getMax() const { return max; }
    int32_t getDecimals() const { return decimals; }
    int32_t getCursorPos() const { return cursorPos; }
    int32_t getStep() const { return step; }
    int32_t getStartEditingPos() const { return startEditingPos; }
    int32_t getMaxEditingPos() const { return maxEditingPos; }
    const unsigned short* getSuffix() const { return suffix; }

protected:
    AbstractNumberEditor();
    ~AbstractNumberEditor() = default;

    // The highlight of the inactive and active editor after a new edit string.
    void placeHighlight();
    void recomputePositions();

    int32_t min = 0;
    int32_t max = 0;
    // In units of the last decimal (12.34 with 2 decimals is 1234); -2 means "no value".
    int32_t value = 0;
    int32_t decimals = 0;
    int32_t startEditingPos = 0;
    int32_t maxEditingPos = 0;
    int32_t pointPos = 0;
    int32_t cursorPos = 0;
    int32_t step = 1;
    unsigned short prefix[kPrefixUnits + 1] = {0};
    unsigned short suffix[kSuffixUnits + 1] = {0};
    uint8_t active = 0;
};

// Decimal integers with a fixed number of decimals (the array index, the password entry).
class NumberEditor : public AbstractNumberEditor {
public:
    NumberEditor();

    void cursorLeft() override;
    void cursorRight() override;
    void increaseDigit() override;
    void decreaseDigit() override;
    void updateEditString() override;
    int calculateMaxEditingPos(int32_t min, int32_t max, int32_t decimals, int32_t start) override;
    int calculateStartEditingPos() override;

    static int getNumberOfDigits(int32_t n);
    // With digit editing a digit wraps between 9 and 0 instead of carrying.
    void setDigitEditing(bool on);

protected:
    uint8_t digitEditing = 0;
};

// A number editor whose Up and Down can also step through the parameter's typical values.
class TypicalValueEditor final : public NumberEditor {
public:
    TypicalValueEditor() = default;

    virtual void initialize(int32_t min, int32_t max, int32_t value, int32_t decimals,
                            ParameterData* parameter);
    virtual bool getTypicalValueMode() { return typicalValueMode != 0; }
    void activate() override;
    void deactivate() override;
    void increaseDigit() override;
    void decreaseDigit() override;
    void cursorLeft() override;
    void cursorRight() override;
    void updateEditString() override;

private:
    void enterMode();
    void leaveMode();

    uint8_t typicalValueMode = 0;
    uint8_t hasTypicalValues = 0;
    uint8_t onlyReset = 0;
    ParameterData* parameter = nullptr;
};

// Hexadecimal values; the digit count follows the maximum.
class HexEditor final : public AbstractNumberEditor {
public:
    HexEditor();

    void initialize(int32_t value, int32_t min, int32_t max);
    void cursorLeft() override;
    void cursorRight() override;
    void increaseDigit() override;
    void decreaseDigit() override;
    void updateEditString() override;
    int calculateMaxEditingPos(int32_t min, int32_t max, int32_t decimals, int32_t start) override;
    int calculateStartEditingPos() override;

private:
    int32_t digits = 1;
    const char* suffixText = nullptr;
    int32_t suffixLength = 0;
};
