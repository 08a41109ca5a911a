#pragma once

#include "panelui/Editor.h"
#include "panelui/EditorSteps.h"
#include "panelui/NumberEditors.h"
#include "panelui/TimeOfDay.h"

#include <cstdint>

// Values made of a few bytes shown as separated octets (the LAN address, gateway and network
// mask): the cursor moves over the digits, Up and Down change the octet under it by the weight of
// the digit, limited to 0..255. Panel thread only.
class OctetEditor final : public Editor {
public:
    static constexpr int kTextUnits = 50;
    static constexpr int kMaxOctets = 50;

    OctetEditor();

    void setCoordinates(uint8_t x, uint8_t y, uint8_t w, uint8_t h) override;
    void initialize() override;
    void setParameter(ParameterData* parameter) override;
    uint8_t getDesiredHeight() override;
    bool leftPressed() override;
    bool rightPressed() override;
    bool upPressed() override;
    bool downPressed() override;
    bool okPressed() override;
    bool cancelPressed() override;
    bool backPressed() override;
    void drawStatic() override;
    void drawDynamic() override {}
    void updateParameter() override;
    void cancelEdit() override;
    virtual uint8_t getDesiredColumn1Width() { return 0; }

    void getParameterString();
    void convertValueToString();
    int getCurrentOctetIndex();
    void saveString();
    void restoreValue();

    const HighlightTextArea<kTextUnits>& getTextArea() const { return textArea; }
    uint8_t getCursor() const { return cursor; }
    const unsigned char* getOctets() const { return octets; }

private:
    bool stepOctet(bool up);

    HighlightTextArea<kTextUnits> textArea;
    unsigned char octets[kMaxOctets] = {};
    unsigned char startOctets[kMaxOctets] = {};
    unsigned short separator = '.';
    uint32_t displayFormat = 0;
    ParameterData* parameter = nullptr;
    uint8_t octetCount = 0;
    uint8_t cursor = 0;
    uint8_t textLength = 0;
    uint8_t firstPos = 0;
    uint8_t lastPos = 0;
    uint8_t digitsPerOctet = 3;
    uint8_t editable = 0;
};

// The digit-wise editor for dates and times inside the continuous value editor: the cursor moves
// over the digits of the date and time text, Up and Down move the field under the cursor (year,
// month, day, hour, minute, second, fraction) by the digit's weight with the calendar rules of
// TimeOfDay. The parameter's limits are read and kept; the value is not limited by them.
class TimeOfDayEditor final : public AbstractNumberEditor {
public:
    TimeOfDayEditor();

    void initialize(const char* caller, ParameterData* parameter);
    virtual void updateParameter();

    void cursorLeft() override;
    void cursorRight() override;
    void increaseDigit() override;
    void decreaseDigit() override;
    void updateEditString() override;
    int calculateMaxEditingPos(int32_t min, int32_t max, int32_t decimals, int32_t start) override;
    int calculateStartEditingPos() override;

    void setupDisplay();
    int getMaxWeekDayLength();
    void changeDate(int delta);
    bool valueChanged();
    void saveValue();
    void loadValue();

    const TimeOfDay& getTime() const { return time; }

private:
    bool isSeparatorAt(int pos) const;
    int32_t weightAt(int pos) const;

    int32_t fieldWeights[editorsteps::DateLayout::kMaxPositions] = {};
    editorsteps::DateField fields[editorsteps::DateLayout::kMaxPositions] = {};
    int32_t fieldCount = 0;
    ParameterData* parameter = nullptr;
    TimeOfDay time;
    TimeOfDay minTime;
    TimeOfDay maxTime;
    uint32_t dateFormat = 0;
    uint32_t timeFormat = 0;
    uint32_t displayFormat = 0;
};
