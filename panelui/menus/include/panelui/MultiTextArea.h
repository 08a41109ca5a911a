#pragma once

#include "panelui/TextArea.h"

#include <cstdint>

// One line composed of up to four text areas, left to right: an optional left part, the main
// text, the id and an optional right part. The main text keeps its own width and the id follows
// it (left aligned) or everything moves to the right edge (right aligned). Subclasses that show
// left or right parts own those areas and point leftArea / rightArea at them after initialize().
// Panel thread only.
class MultiTextArea : public Widget {
public:
    using Area = HighlightTextArea<96>;
    using IdArea = HighlightTextArea<20>;

    MultiTextArea(uint8_t x = 0, uint8_t y = 0, uint8_t w = 0, uint8_t h = 0)
        : Widget(x, y, w, h) {}

    void initialize();
    void setCoordinates(uint8_t x, uint8_t y, uint8_t w, uint8_t h);
    // The id text (null counts as empty), at most 19 characters.
    void setId(const unsigned short* text);
    void setId(const char* text);
    // The main text, at most 95 characters; marks it dirty when it changes.
    void setText(const unsigned short* text);
    void setText(const char* text);
    // The buffers for writing: each marks its area dirty. Call setupScreen() after a change of
    // width.
    unsigned short* getText() { return textArea.getText(); }
    unsigned short* getId() { return idArea.getText(); }
    const unsigned short* peekText() const { return textArea.peekText(); }
    const unsigned short* peekId() const { return idArea.peekText(); }

    void setStyle(Font*& style) { textArea.setStyle(style); }
    Font*& getStyle() const { return textArea.getStyle(); }
    void setAlignment(int a) { alignment = static_cast<uint8_t>(a); }
    int getDesiredHeight() const { return textArea.font().fontHeight() + 2; }
    void setHightlight(bool on);
    void setHighlightFullWidth();
    void setupScreen();

    void draw() override;

    const Area& text() const { return textArea; }
    const IdArea& id() const { return idArea; }

    static uint8_t _initiated;

protected:
    Area* leftArea = nullptr;
    Area* rightArea = nullptr;
    Area textArea;
    IdArea idArea;
    uint8_t alignment = Font::MiddleLeft;
};

// One line of the event list: the entry number with the kind symbol and the kind with the
// message id, or a whole event text.
class AlarmLogTextArea : public MultiTextArea {
public:
    static constexpr int kNotification = 161;
    static constexpr int kWarning = 162;
    static constexpr int kAlarm = 163;
    static constexpr int kMaintenance = 164;
    static constexpr int kLogText = 1;

    using MultiTextArea::MultiTextArea;

    void initialize() { MultiTextArea::initialize(); }
    // id > 0: "<number><kind symbol>" and the kind with the id; id 0 with kind 1: the text of
    // panel event-log entry number; anything else an empty line.
    void setNumberAndId(int number, int id, int kind);
};
