#pragma once

#include "panelui/Font.h"
#include "panelui/Widget.h"

#include <cstddef>
#include <cstdint>

// Text boxes. A text area draws a 0-terminated UTF-16 text into its box in the font of its
// style variable (Font::normal, Font::id, Font::normalReadout, Font::symbolix). The buffered
// areas own a text of N units and redraw only when dirty, so forms may call draw() every tick.
// Every setter copies at most N - 1 characters and ends the text. Panel thread only.
class TextArea : public Widget {
public:
    TextArea(uint8_t x = 0, uint8_t y = 0, uint8_t w = 0, uint8_t h = 0) : Widget(x, y, w, h) {}

    virtual void setWidth(uint8_t w) { width = w; }
    virtual void setX(uint8_t nx) { x = nx; }

    void setStyle(Font*& styleVariable) { style = &styleVariable; }
    Font*& getStyle() const { return *style; }
    Font& font() const { return **style; }
    void setAlignment(Font::Alignment a) { alignment = a; }
    void setAlignment(int a) { alignment = static_cast<Font::Alignment>(a); }
    Font::Alignment getAlignment() const { return alignment; }

    // Clears the box and draws the text in it (several lines when the box has room for them).
    void drawText(const unsigned short* text);

protected:
    Font** style = &Font::normal;
    Font::Alignment alignment = Font::MiddleLeft;
};

namespace textarea {
// Copies at most n - 1 units of src (null counts as empty) into dst and ends it; whether dst
// changed.
bool copyText(unsigned short* dst, size_t n, const unsigned short* src);
bool copyText(unsigned short* dst, size_t n, const char* src);

// One line of text with an inverted part (see HighlightTextArea).
struct Highlight {
    uint8_t start;
    uint8_t end;
    bool fullHeight;
    bool fullWidth;
    bool cutAtStart;
};
void drawHighlighted(TextArea& area, const unsigned short* text, const Highlight& h);

extern const unsigned short kEmpty[1];
} // namespace textarea

// A text area with its own text of N UTF-16 units (at most N - 1 characters and the 0).
template <size_t N> class GenericBufferTextArea : public TextArea {
    static_assert(N >= 1);

public:
    static constexpr size_t kSize = N;

    GenericBufferTextArea(uint8_t x = 0, uint8_t y = 0, uint8_t w = 0, uint8_t h = 0)
        : TextArea(x, y, w, h) {}

    void draw() override {
        if (dirty)
            redraw();
    }
    virtual void draw(bool force) {
        if (force || dirty)
            redraw();
    }

    // The buffer for writing: the caller changes the text, so the area is marked dirty.
    unsigned short* getText() {
        dirty = 1;
        return text;
    }
    const unsigned short* getText() const { return text; }
    const unsigned short* peekText() const { return text; }
    void setText(const unsigned short* s) { dirty |= textarea::copyText(text, N, s) ? 1 : 0; }
    void setText(const char* s) { dirty |= textarea::copyText(text, N, s) ? 1 : 0; }
    void clear() { setText(textarea::kEmpty); }
    bool isDirty() const { return dirty != 0; }
    void setDirty(bool d = true) { dirty = d ? 1 : 0; }

protected:
    virtual void redraw() {
        drawText(text);
        dirty = 0;
    }

    unsigned short text[N] = {0};
    uint8_t dirty = 1;
};

// A one-line text with an inverted part. highlightStart and highlightEnd count character
// positions from the end of the drawn text (0 is the last character), so [start, end) covers
// the characters length - end .. length - start - 1. A new area inverts its whole text.
template <size_t N> class HighlightTextArea : public GenericBufferTextArea<N> {
    using Base = GenericBufferTextArea<N>;

public:
    HighlightTextArea(uint8_t x = 0, uint8_t y = 0, uint8_t w = 0, uint8_t h = 0)
        : Base(x, y, w, h) {}

    using Base::draw;
    virtual void draw(bool force, bool cut) {
        highlight.cutAtStart = cut;
        Base::draw(force);
    }

    // Each setter marks the area dirty when the value changes.
    void setHighlight(uint8_t start, uint8_t end) {
        setHighlightStart(start);
        setHighlightEnd(end);
    }
    void setHighlightStart(uint8_t v) { change(highlight.start, v); }
    void setHighlightEnd(uint8_t v) { change(highlight.end, v); }
    void setHighlightFullHeight(bool on) { change(highlight.fullHeight, on); }
    void setHighlightFullWidth(bool on) { change(highlight.fullWidth, on); }
    void setCutAtStart(bool on) { change(highlight.cutAtStart, on); }
    uint8_t getHighlightStart() const { return highlight.start; }
    uint8_t getHighlightEnd() const { return highlight.end; }
    bool getHighlightFullHeight() const { return highlight.fullHeight; }
    bool getHighlightFullWidth() const { return highlight.fullWidth; }
    bool getCutAtStart() const { return highlight.cutAtStart; }

protected:
    void redraw() override {
        this->dirty = 0;
        textarea::drawHighlighted(*this, this->text, highlight);
    }

private:
    template <typename T, typename V> void change(T& field, V v) {
        if (field != static_cast<T>(v)) {
            field = static_cast<T>(v);
            this->dirty = 1;
        }
    }

    textarea::Highlight highlight{0, static_cast<uint8_t>(N > 255 ? 255 : N), false, false, false};
};

// Shows a text that it does not own (a panel text or another object's buffer); the text must
// outlive the area's use of it.
class DictionaryTextArea : public TextArea {
public:
    DictionaryTextArea(uint8_t x = 0, uint8_t y = 0, uint8_t w = 0, uint8_t h = 0)
        : TextArea(x, y, w, h) {}

    void draw() override;
    const unsigned short* getText() const { return text != nullptr ? text : textarea::kEmpty; }
    void setText(const unsigned short* t) { text = t; }

private:
    const unsigned short* text = nullptr;
};
