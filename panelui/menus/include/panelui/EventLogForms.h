#pragma once

#include "panelui/Form.h"
#include "panelui/MultiTextArea.h"
#include "panelui/ScrollBar.h"
#include "panelui/TextArea.h"

#include <cstdint>

// The panel's event log as a list, four entries at a time. One instance; panel thread only.
class AlarmLogForm : public MenuCanvasForm {
public:
    static constexpr int kLines = 4;
    static AlarmLogForm* getInstance();

    void initialize() override;
    void updateContents() override;
    void setupScreen() override;
    void setStrings(int first);
    void drawStatic() override;
    void drawDynamic() override;
    void upPressed() override;
    void downPressed() override;
    void leftPressed() override {}
    void rightPressed() override {}
    void okPressed() override;
    void cancelPressed() override {}
    bool backPressed() override { return false; }
    bool infoPressed() override { return true; }
    // The previous / next entry, shown in detail.
    void goLeft();
    void goRight();
    void setSelectedIndex(int i);

    int getEntries() const { return entries; }
    const Selector& getSelector() const { return selector; }
    const AlarmLogTextArea& line(int k) const { return lines[k]; }

private:
    AlarmLogForm() = default;
    void step(bool down);

    AlarmLogTextArea lines[kLines];
    Selector selector;
    uint8_t entries = 0;
    uint8_t firstRow = 0;
    uint8_t lineHeight = 0;
    uint8_t visibleLines = 0;
};

// One entry of the event log: its kind and id, time stamp and text over a few lines.
class AlarmDetailForm : public MenuCanvasForm {
public:
    static constexpr int kAreas = 3;
    // The time stamp and up to 23 lines of text: the longest event text of the table, with its
    // widest data, takes six; 23 hold some 380 characters.
    static constexpr int kDetailLines = 24;
    // The lines shown at least (and the line that opens the graph view, when there is one).
    static constexpr int kShortLines = 5;
    // A detail line's buffer: the narrowest glyphs put many characters in a line.
    static constexpr int kLineUnits = Font::kLineUnits;
    static constexpr uint16_t kNoIndex = 65535;
    static AlarmDetailForm* getInstance();

    void setAlarm(int index, bool withGraph);
    void initialize() override;
    void updateContents() override;
    void setupScreen() override;
    void setStrings(int first);
    void drawStatic() override;
    void drawDynamic() override;
    void upPressed() override;
    void downPressed() override;
    void leftPressed() override;
    void rightPressed() override;
    void okPressed() override;
    void cancelPressed() override {}
    bool backPressed() override;
    bool infoPressed() override;

    const unsigned short* detailLine(int i) const { return lines[i]; }
    int getNumberOfLines() const { return numberOfLines; }
    int getEventNumber() const { return eventNumber; }
    uint16_t getLogIndex() const { return logIndex; }
    const MultiTextArea& typeLine() const { return type; }
    const Selector& getSelector() const { return selector; }
    // The width of the line areas, to which the event text is wrapped.
    int getLineWidth() const;

private:
    AlarmDetailForm() = default;
    void step(bool down);

    Selector selector;
    MultiTextArea type;
    DictionaryTextArea areas[kAreas];
    DictionaryTextArea partners[kAreas];
    int numberOfLines = kShortLines;
    bool withGraphLine = false;
    int eventNumber = 0;
    uint16_t logIndex = kNoIndex;
    uint8_t firstTextRow = 0;
    uint8_t lineHeight = 0;
    uint8_t visibleLines = 0;
    unsigned short lines[kDetailLines][kLineUnits] = {};
};

// The read-out head line of the graph view.
class GraphHeadLine : public Widget {
public:
    void setReadOutId(int id) { readOutId = id; }
    int getReadOutId() const { return readOutId; }
    void draw() override {}

private:
    int readOutId = 0;
};

// The read-out history belonging to an event as a graph. Only a detail line of index 5 or more
// opens it, and the detail view never has one, so the view is kept minimal: Back returns to the
// detail view, Info opens the help.
class AlarmGraphForm : public Form {
public:
    static AlarmGraphForm* getInstance();

    void initialize() override {}
    void updateContents() override {}
    void setupScreen() override {}
    void drawStatic() override;
    void upPressed() override {}
    void downPressed() override {}
    void leftPressed() override {}
    void rightPressed() override {}
    void okPressed() override { fromZero = !fromZero; }
    void cancelPressed() override {}
    bool backPressed() override;
    bool infoPressed() override;

private:
    AlarmGraphForm() = default;
    bool fromZero = false;
    GraphHeadLine head;
};
