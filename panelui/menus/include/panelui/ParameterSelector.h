#pragma once

#include "panelui/AlarmWarningLine.h"
#include "panelui/DataModel.h"
#include "panelui/EditorCanvases.h"
#include "panelui/ScrollBar.h"
#include "panelui/TextArea.h"
#include "panelui/Widget.h"

#include <cstdint>

// The body of the parameter screen: the number and name of the selected parameter of a leaf,
// the editor of its value, a scroll bar over the leaf's parameters and the warning line. Keys go
// to the editor first; what it does not take moves between the parameters of the leaf, between
// leaves, or between the indices of an array group. One instance; panel thread only.
class ParameterSelector : public Widget {
public:
    static constexpr uint8_t kSelectorWidth = 8;

    static ParameterSelector& getInstance();

    void initialize();
    void setParameter(Leaf* leaf);
    void updateParameterIndex();
    void updateParameterStrings();
    void updateContents();
    void updateCol1Width();
    void setCoordinates(uint8_t x, uint8_t y, uint8_t w, uint8_t h);
    uint8_t getMaxDesiredEditorHeight();
    uint8_t getMaxDesiredColumn1Width();
    void setSelectedIndex(uint8_t i) { selector.setSelectedIndex(i); }
    uint8_t getSelectedIndex() const { return selector.getSelectedIndex(); }
    int getParameterNumber() const { return parameterNumber; }

    void draw() override {}
    virtual void drawStatic();
    virtual void drawDynamic();
    virtual bool upPressed();
    virtual bool downPressed();
    virtual bool rightPressed();
    virtual bool leftPressed();
    virtual bool okPressed();
    virtual bool backPressed();
    virtual bool cancelPressed();

    Leaf* getLeaf() const { return leaf; }
    ParameterData* getParameter() const { return parameter; }
    EditorCanvas* getEditor() const { return editor; }
    const Selector& getSelector() const { return selector; }
    const GenericBufferTextArea<10>& getNumberArea() const { return numberArea; }
    const GenericBufferTextArea<40>& getNameArea() const { return nameArea; }
    uint8_t getColumn1Width() const { return column1Width; }

private:
    ParameterSelector();
    bool upOrDown(bool up);
    bool leftOrRight(bool right);
    void stepCommonIndex(bool right);
    static void commonIndexChanged(unsigned index);

    Leaf* leaf = nullptr;
    ParameterData* parameter = nullptr;
    DMMemory memory;
    EditorCanvas* editor;
    int parameterNumber = -1;
    WarningLine warningLine;
    Selector selector;
    GenericBufferTextArea<10> numberArea;
    GenericBufferTextArea<40> nameArea;
    uint8_t column1Width = 0;
};

// The body of the calibration screen: the text of one calibration step, with the step's value
// editor under it. One instance; panel thread only.
class GasSelector : public Widget {
public:
    static GasSelector& getInstance();

    void initialize();
    void setCoordinates(uint8_t x, uint8_t y, uint8_t w, uint8_t h);
    void setParameter(ParameterData* p);
    void updateParameterStrings();
    void updateContents();

    void draw() override {}
    virtual void drawStatic();
    virtual void drawDynamic();
    virtual void upPressed();
    virtual void downPressed();
    virtual void rightPressed();
    virtual void leftPressed();
    // True when the step is done and the walk may go on.
    virtual bool okPressed();
    virtual bool backPressed();
    virtual bool cancelPressed();

    ParameterData* getParameter() const { return parameter; }
    const GenericBufferTextArea<85>& getStepText() const { return stepText; }

private:
    GasSelector();

    ParameterData* parameter = nullptr;
    GenericBufferTextArea<85> stepText;
    [[maybe_unused]] DMMemory memory;
};
