#pragma once

#include "panelui/Editor.h"

#include <cstdint>

// Chooses one value of a choice list. In view type 2 the two first choices stand side by side
// and the editor edits from the start; otherwise OK begins and ends editing. Panel thread only.
class EnumEditor final : public Editor {
public:
    EnumEditor();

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
    void updateEditorData() override;
    void cancelEdit() override;
    virtual uint8_t getDesiredColumn1Width() { return 0; }

    void updateEditString();

    int32_t getChoice() const { return choice; }
    const HighlightTextArea<40>& getMainArea() const { return mainArea; }
    const HighlightTextArea<40>& getLeftArea() const { return leftArea; }

private:
    bool stepChoice(bool up);

    int32_t firstChoice = 0;
    int32_t choice = 0;
    int32_t secondChoice = 0;
    ParameterData* parameter = nullptr;
    HighlightTextArea<40> mainArea;
    HighlightTextArea<40> leftArea;
};

// Changes a text character by character: Left and Right move between the characters and the
// gaps between them, Up and Down insert a character in a gap or step the character under the
// cursor through a fixed table, Back deletes. Panel thread only.
class StringEditor final : public Editor {
public:
    static constexpr int kTextUnits = 50;
    static constexpr int kMaxLength = 49;

    StringEditor();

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

    static unsigned short getNextChar(unsigned short c);
    static unsigned short getPrevChar(unsigned short c);
    void getParameterString();
    void saveString();
    void restoreValue();
    void insertChar(unsigned short c, int position);
    int getLastPositionBeforeDots();
    // The index of the last character of text that still fits width when the cut mark precedes
    // it (the last index when all fit; 0 for an empty text).
    static int lastPositionBeforeDots(Font& font, const unsigned short* text, int width);
    bool canStringBeExpanded();

    const HighlightTextArea<kTextUnits>& getTextArea() const { return textArea; }
    uint8_t getCursor() const { return cursor; }
    bool isInGap() const { return inGap != 0; }
    uint8_t getLength() const { return length; }

private:
    bool stepChar(bool up);
    void deleteChar(int position);
    // Column of the gap cursor, as drawn by the text area's one-line layout.
    int gapColumn(bool cut);

    HighlightTextArea<kTextUnits> textArea;
    ParameterData* parameter = nullptr;
    uint8_t maxLength = 0;
    uint8_t length = 0;
    uint8_t editable = 0;
    uint8_t tooWide = 0;
    uint8_t cursor = 0;
    uint8_t inGap = 1;
};
