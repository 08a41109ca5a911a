#pragma once

#include "panelui/DataModel.h"
#include "panelui/Form.h"
#include "panelui/TextArea.h"

#include <cstdint>

// The screen of a parameter leaf: the menu line with the leaf's name and number over the
// parameter selector. One instance; panel thread only.
class ParameterForm : public MenuCanvasForm {
public:
    static ParameterForm* getInstance();
    // The current node, for as long as the form shows it.
    static DMMemory mem;

    void initialize() override;
    void setParameter(Leaf* leaf);
    void updateContents() override;
    void setupScreen() override;
    void drawStatic() override;
    void drawDynamic() override;
    void upPressed() override;
    void downPressed() override;
    void leftPressed() override;
    void rightPressed() override;
    void okPressed() override;
    void cancelPressed() override;
    bool backPressed() override;
    bool infoPressed() override;
    void saveState() override;
    void leave() override;

    Leaf* getLeaf() const { return leaf; }

private:
    ParameterForm() = default;
    void setMenuName();

    Leaf* leaf = nullptr;
};

// The list of the legal indices of an array group; OK opens the parameter screen on the chosen
// index. One instance; panel thread only.
class ArrayGroupForm : public MenuCanvasForm {
public:
    static ArrayGroupForm* getInstance();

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
    void cancelPressed() override {}
    bool backPressed() override { return false; }
    bool infoPressed() override { return false; }
    void saveState() override {}
    void leave() override {}

    int getNoOfItems() const { return noOfItems; }

private:
    ArrayGroupForm() = default;

    int noOfItems = 0;
    GenericBufferTextArea<30> message;
};

// Makes the parameter, array-group, calibration and event-log screens the ones the controller
// shows for their menu nodes. Runs when the library is loaded; may be called again.
void registerParameterScreens();
