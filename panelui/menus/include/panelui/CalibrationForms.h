#pragma once

#include "panelui/DataModel.h"
#include "panelui/Form.h"
#include "panelui/TextArea.h"

#include <cstdint>

// Walks the user through the steps of a calibration leaf, one step at a time; status steps are
// handed to ParameterStatusDisplay. The current step is the leaf's selected parameter, so a
// calibration left and entered again goes on where it stood. One instance; panel thread only.
class CalibrationForm : public MenuCanvasForm {
public:
    static constexpr uint32_t kConfirmationStep = 23;
    static constexpr uint32_t kStatusStep = 24;
    static constexpr long kCancelChoice = 88;
    static constexpr long kDoneValue = 90;

    static CalibrationForm* getInstance();
    // The current node and the current step's parameter view.
    static DMMemory mem;
    static DMMemory memData;

    void initialize() override;
    void setParameter(ParameterData* p);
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
    bool backPressed() override;
    bool infoPressed() override { return true; }
    bool statusPressed() override { return true; }
    bool extendedPressed() override { return true; }
    bool handOnPressed() override { return true; }
    void leave() override;
    void saveState() override {}

    // Leaves the dialogue for good: asks the controller to abort the calibration, sets the leaf
    // back to its first step (entered again, it starts over) and returns to the menu.
    void abandon();

    int getIndex() const { return index; }
    int getSteps() const { return steps; }
    ParameterData* getStep() const { return parameter; }

private:
    CalibrationForm() = default;
    void selectNextParameter();
    void selectPreviousParameter();
    void endCalibration();
    bool isCurrent() const;

    ParameterData* parameter = nullptr;
    uint64_t abortHandled = 0;
    uint8_t index = 0;
    uint8_t steps = 0;
    Leaf* leaf = nullptr;
};

// A calibration step that waits for the sensor side: its state as text, until the parameter
// model sets it to "DONE". One instance; panel thread only.
class ParameterStatusDisplay : public MenuCanvasForm {
public:
    static ParameterStatusDisplay* getInstance();

    void initialize() override;
    void updateContents() override;
    void setupScreen() override;
    void setString();
    void drawStatic() override;
    void drawDynamic() override;
    void upPressed() override {}
    void downPressed() override {}
    void leftPressed() override {}
    void rightPressed() override {}
    void okPressed() override {}
    // Cancel and Back wait with the step; once it has waited kAnswerBoundMs (far longer than
    // any answer of the sensor side takes), either leaves the calibration (CalibrationForm::
    // abandon), so that a step whose answer never comes does not hold the panel.
    void cancelPressed() override;
    bool backPressed() override;
    bool infoPressed() override { return true; }
    bool statusPressed() override { return true; }
    bool extendedPressed() override { return true; }
    bool handOnPressed() override { return true; }
    virtual void setParameter(ParameterData* p);

    const GenericBufferTextArea<40>& getText() const { return text; }

    static constexpr std::uint64_t kAnswerBoundMs = 180000;
    // The monotonic clock of that bound, in ms (tests set their own).
    static std::uint64_t (*clockMs)();

private:
    ParameterStatusDisplay() = default;
    bool waitedTooLong() const;

    GenericBufferTextArea<40> text;
    ParameterData* parameter = nullptr;
    // When the step was shown.
    std::uint64_t shownAtMs = 0;
};
