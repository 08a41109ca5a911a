#pragma once

#include "panelui/Form.h"
#include "panelui/ScrollBar.h"
#include "panelui/TextArea.h"

#include <cstdint>

class ParameterData;

// The texts of the screens, by their entry in the screen text map: the first (title) and the
// second (help) text. Entries whose texts are not in the panel text table have wording of
// their own here. At most n - 1 characters and the 0.
namespace formtext {
void title(int entry, unsigned short* buf, unsigned n);
void help(int entry, unsigned short* buf, unsigned n);
} // namespace formtext

// The splash screen: our picture for 13 ticks, then the status screen. Shown once per process.
class PowerUpScreenFromFile : public Form {
public:
    static constexpr int kExitTicks = 11;
    static PowerUpScreenFromFile* getInstance();
    static const unsigned char image_data_splashscreenZel[1280];

    void drawStatic() override {}
    void drawDynamic() override;
    bool backPressed() override { return false; }
    void upPressed() override {}
    void downPressed() override {}
    void leftPressed() override {}
    void rightPressed() override {}
    void okPressed() override {}
    void cancelPressed() override {}
    bool infoPressed() override { return false; }
    bool statusPressed() override { return false; }
    void initialize() override {}
    void updateContents() override { setPosition(); }
    void setupScreen() override {}
    virtual void setPosition() {}

    // Back to the first tick (tests).
    static void restoreInitialState();

private:
    PowerUpScreenFromFile() = default;
};

// The list of a menu node's children.
class MenuForm : public MenuCanvasForm {
public:
    static MenuForm* getInstance();

    void initialize() override;
    void updateContents() override;
    void setupScreen() override;
    void drawStatic() override;
    void drawDynamic() override;
    void upPressed() override;
    void downPressed() override;
    void leftPressed() override;
    void rightPressed() override;
    void okPressed() override;
    bool backPressed() override;
    void cancelPressed() override {}
    void leave() override {}
    void saveState() override;
    bool infoPressed() override;

    int getNoOfItems() const { return noOfItems; }

private:
    MenuForm() = default;

    int noOfItems = 0;
    GenericBufferTextArea<40> message;
};

// The entry of a parameter number to jump to: two digits, "-", two digits; "*" stands for a
// digit not given.
class ShortcutForm : public MenuCanvasForm {
public:
    static ShortcutForm* getInstance();

    void initialize() override;
    void updateContents() override;
    void setupScreen() override;
    void drawStatic() override;
    void upPressed() override;
    void downPressed() override;
    void leftPressed() override;
    void rightPressed() override;
    void okPressed() override;
    void cancelPressed() override;
    bool backPressed() override { return false; }
    bool infoPressed() override;
    bool isShortCutFormFunctional() const { return true; }
    void setShortcutSelected(bool on) { shortcutSelected = on; }

    const unsigned short* entryText() const { return entry; }
    uint8_t editPosition() const { return editPos; }

private:
    ShortcutForm() = default;
    void updateParameterHighlight(bool draw);

    GenericBufferTextArea<60> prompt;
    HighlightTextArea<6> number;
    unsigned short entry[6] = {0};
    uint8_t editPos = 1;
    [[maybe_unused]] int groupLetterCount = 0;
    bool shortcutSelected = false;
};

// The help screen any form opens with the Info key; callers fill the title and the text first
// and then call Controller::setHelpForm.
class HelpForm : public Form {
public:
    static constexpr int kHeaderUnits = 20;
    static constexpr int kTitleUnits = 40;
    static constexpr int kTextChars = 512;
    static HelpForm* getInstance();

    // The title buffer (40 units); marks it for drawing.
    unsigned short* getTitle() { return title.getText(); }
    // The text buffer (512 characters and the 0).
    unsigned short* getText() { return text.getString(); }
    // Appends ":" when the title has at most 38 characters.
    void addColon();
    void setRestoreEventHandler(void (*fn)()) { restoreHandler = fn; }

    void initialize() override;
    void updateContents() override;
    void setupScreen() override;
    void drawStatic() override;
    void drawDynamic() override {}
    void upPressed() override { text.upPressed(); }
    void downPressed() override { text.downPressed(); }
    void okPressed() override;
    bool backPressed() override;
    bool infoPressed() override;
    void cancelPressed() override {}
    void leftPressed() override {}
    void rightPressed() override {}

    const GenericBufferTextArea<kTitleUnits>& titleArea() const { return title; }
    const HighlightTextArea<kHeaderUnits>& headerArea() const { return header; }
    const ScrollingTextArea& textArea() const { return text; }

private:
    HelpForm() = default;

    ScrollingTextArea text;
    HighlightTextArea<kHeaderUnits> header;
    GenericBufferTextArea<kTitleUnits> title;
    uint8_t firstGap = 0;
    uint8_t secondGap = 0;
    void (*restoreHandler)() = nullptr;
};

// The text of a text node (at most 96 characters), wrapped to the width of its lines. Up and
// Down scroll a text with more lines than the screen shows and otherwise go to the previous or
// next sibling.
class ListForm : public MenuCanvasForm {
public:
    static constexpr int kLines = 4;
    static constexpr int kTextBytes = 96;
    // A line's buffer: the narrowest glyphs put more than 24 characters in a line.
    static constexpr int kLineUnits = Font::kLineUnits;
    static ListForm* getInstance();

    void initialize() override;
    void updateContents() override;
    void setupScreen() override;
    void drawStatic() override;
    void drawDynamic() override;
    void upPressed() override;
    void downPressed() override;
    void cancelPressed() override;
    bool backPressed() override { return false; }
    bool infoPressed() override { return true; }
    void okPressed() override {}
    void leftPressed() override {}
    void rightPressed() override {}
    virtual void setParameter(ParameterData* p) { parameter = p; }
    virtual void setList(unsigned short, ListForm*) {}
    virtual void goLeft();
    virtual void goRight();
    virtual void setSelectedIndex(unsigned short);
    virtual void getTitleText(unsigned short*, unsigned short, int) {}
    virtual void getValueText(unsigned short*, unsigned short, int) {}
    virtual ListForm* getSubElement(unsigned short) { return nullptr; }
    virtual int getNumOfSubItems() { return 0; }

    const GenericBufferTextArea<kLineUnits>& line(int k) const { return lines[k]; }
    uint8_t getVisibleLines() const { return visibleLines; }
    // The lines of the wrapped text, the ones off the screen included.
    int getTextLines() const { return textLines; }
    const Selector& getSelector() const { return selector; }

protected:
    ListForm() = default;
    void setStrings(int first);
    // Scrolls the text by one line; false when it shows that end already.
    bool scroll(bool down);

    GenericBufferTextArea<kLineUnits> lines[kLines];
    Selector selector;
    uint8_t visibleLines = 0;
    int textLines = 0;
    int noOfItems = 0;
    uint8_t firstRow = 0;
    uint8_t lineHeight = 0;
    ParameterData* parameter = nullptr;
};

// One element of another list with a detail line; nothing in the system builds it.
class ListDetailForm : public ListForm {
public:
    virtual ListForm* getElement(unsigned short) { return nullptr; }
    virtual int getNumOfItems() { return 0; }

protected:
    ListDetailForm() = default;
};
