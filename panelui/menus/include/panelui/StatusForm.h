#pragma once

#include "panelui/AlarmWarningLine.h"
#include "panelui/Form.h"
#include "panelui/ReadOut.h"
#include "panelui/StatusLines.h"
#include "panelui/TextArea.h"

#include <cstdint>

class ReadOutSetup;

// The main area of the status screen, between the head line and the alarm/status lines.
class MainArea : public Widget {
public:
    virtual void initialize() {}
    virtual void updateContents() {}
    virtual void drawStatic() {}
    virtual void drawDynamic() {}
    virtual void backPressed() {}
    virtual void upPressed() {}
    virtual void downPressed() {}
    virtual void leftPressed() {}
    virtual void rightPressed() {}
    virtual void okPressed() {}
    virtual void cancelPressed() {}
    virtual void infoPressed() {}
    // The status screen's draw of every tick: drawStatic, then drawDynamic. An area may leave
    // out what would change no pixel.
    virtual void drawEachTick() {
        drawStatic();
        drawDynamic();
    }

protected:
    MainArea() : Widget(0, 0, 128, 80) {}
    ~MainArea() = default;
};

// Read-out lines 3 to 6 of the current read-out setup, each as name, value and unit columns.
class DoubleLineReadOut : public MainArea {
public:
    static constexpr int kLines = 4;
    static constexpr int kFirstReadOut = 3;
    static constexpr int kDisplayLine21 = 176;
    static DoubleLineReadOut* getInstance();

    void initialize() override;
    void setCoordinates(uint8_t x, uint8_t y, uint8_t w, uint8_t h);
    void updateContents() override;
    void drawStatic() override;
    void drawDynamic() override;
    // drawStatic and drawDynamic, or nothing when the lines, their places and the box are
    // those of the last draw and the box still shows it.
    void drawEachTick() override;
    void leftPressed() override;
    void rightPressed() override;
    void infoPressed() override;

    const GenericBufferTextArea<40>& area(int line, int column) const {
        return areas[line][column];
    }
    int getLinesFit() const { return linesFit; }
    int getShownLines() const { return shownLines; }
    int getTopOffset() const { return topOffset; }
    uint8_t getLineHeight(int line) const { return lineHeights[line]; }
    int columnX(int column) const { return columnXs[column]; }

private:
    DoubleLineReadOut() = default;
    void layoutColumns();
    // Erases the box and draws every shown line that fits.
    void drawLines();
    // Everything the box's pixels depend on after updateContents and layoutColumns.
    void buildDrawKey();

    DrawnArea drawn;
    DrawnArea::Key drawKey;

    GenericBufferTextArea<40> areas[kLines][3];
    uint16_t columnWidths[3] = {};
    uint8_t lineHeights[kLines] = {};
    uint8_t lineRows[kLines] = {};
    int linesFit = 0;
    int shownLines = 0;
    int topOffset = 0;
    int margin = 0;
    int columnXs[3] = {};
    ReadOutSetup* setup = nullptr;
    DMMemory line21Buffer{};
    ParameterData* displayLine21 = nullptr;
};

// Read-out line 3 alone, in the largest font that fits.
class SingleLineReadOut : public MainArea {
public:
    static SingleLineReadOut* getInstance();

    void initialize() override;
    void setCoordinates(uint8_t x, uint8_t y, uint8_t w, uint8_t h);
    void drawStatic() override;
    void drawDynamic() override;
    void infoPressed() override;
    void reduceSize();
    // The help text of the status screen: the read-out positions and a sketch of them.
    static void printfInfoText(bool twoLines);

    const GenericBufferTextArea<40>& valueArea() const { return value; }

private:
    SingleLineReadOut() = default;

    GenericBufferTextArea<40> value;
    uint8_t fontHeight = 0;
    uint8_t digitWidth = 0;
    int lastWidth = 0;
    DMMemory line21Buffer{};
    ParameterData* displayLine21 = nullptr;
};

// "Alarm" in the middle of the main area.
class AlarmArea : public MainArea {
public:
    static AlarmArea* getInstance();

    void initialize() override;
    void updateContents() override;
    void setCoordinates(uint8_t x, uint8_t y, uint8_t w, uint8_t h);
    void drawStatic() override;
    void infoPressed() override;

private:
    AlarmArea() = default;
    GenericBufferTextArea<20> text;
    uint8_t textHeight = 0;
};

// A placeholder screen in the drawing buffer of its own.
class FPF {
public:
    static void update();
    static void infoPressed();
};

class FPFArea : public MainArea {
public:
    static FPFArea* getInstance();
    void drawDynamic() override;
    void infoPressed() override;

private:
    FPFArea() = default;
};

// The home screen: head line, main area, alarm/warning line while one is active, status line.
class StatusForm : public Form {
public:
    enum StatusMode : int { DoubleLine = 0, SingleLine = 1, HandLocked = 3, FPFMode = 11 };

    static StatusForm* getInstance();
    static bool isInitialized;

    void initialize() override;
    void setupScreen() override;
    void updateContents() override;
    void drawStatic() override;
    void drawDynamic() override;
    void upPressed() override { mainArea->upPressed(); }
    void downPressed() override { mainArea->downPressed(); }
    void leftPressed() override { mainArea->leftPressed(); }
    void rightPressed() override { mainArea->rightPressed(); }
    void okPressed() override { mainArea->okPressed(); }
    void cancelPressed() override { mainArea->cancelPressed(); }
    bool infoPressed() override;
    bool backPressed() override;
    bool statusPressed() override { return true; }
    virtual ~StatusForm() = default;

    void setMode(StatusMode m);
    StatusMode getMode() const { return mode; }
    void setAutoMode();
    void clearAlarmMode() { setMode(mode); }
    void setAlarmMode() { mainArea = AlarmArea::getInstance(); }
    void setFPFMode() { setMode(FPFMode); }

    MainArea* getMainArea() const { return mainArea; }
    const AlarmWarningLine& alarmLine() const { return alarmWarningLine; }
    const QDTStatusLine& statusLine() const { return statusLineWidget; }

    // Back to the state before the first visit (tests).
    static void restoreInitialState();

private:
    StatusForm() = default;

    MainArea* mainArea = nullptr;
    TopReadOutLine topReadOutLine;
    AlarmWarningLine alarmWarningLine;
    QDTStatusLine statusLineWidget;
    StatusMode mode = DoubleLine;
    int lastReadOutMode = 0;
};
