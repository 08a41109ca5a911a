/*
 * Walks the user through a calibration, one parameter of a menu leaf at a time. CalibrationForm
 * keeps the step number both in index and in the leaf's selected parameter, so initialize can
 * resume the run after another form was on screen. A step of type kStatusStep goes to
 * ParameterStatusDisplay, which shows the parameter's text until it reads kDoneValue and then
 * makes CalibrationForm current again; other steps go to the shared GasSelector. Running out of
 * steps, a cancelled confirmation or an abandoned wait leads to endCalibration, which hands
 * control back to the father node.
 */
#include "panelui/CalibrationForms.h"

#include "panelui/CalibrationGasses.h"
#include "panelui/Controller.h"
#include "panelui/Graphics.h"
#include "panelui/ParamData.h"
#include "panelui/ParameterSelector.h"

#include <chrono>

#include <algorithm>

namespace {

constexpr int kNameUnits = 40;

// Clamps instead of wrapping: 300 becomes 255, where a plain cast would give 44, and -3 becomes 0.
uint8_t u8(int v) {
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

} // namespace

// Static, so the memory outlives the calls it is handed to: leaf and parameter stay in use after
// getCurrentNode and getParameter have returned.
DMMemory CalibrationForm::mem;
DMMemory CalibrationForm::memData;

CalibrationForm* CalibrationForm::getInstance() {
    static CalibrationForm* instance = new CalibrationForm();
    return instance;
}

// A step may hand over to another form while the controller is still making this one current;
// what is left of that cycle must not draw over the new form.
bool CalibrationForm::isCurrent() const {
    return Controller::getCurrentForm() == this;
}

// Rebuilds the run from the current node, both for a fresh start and for a return from a status
// step. A node that is not a Leaf counts as no steps.
void CalibrationForm::initialize() {
    MenuCanvasForm::initialize();
    GasSelector::getInstance().initialize();
    ParameterStatusDisplay::getInstance()->initialize();
    Component* node = Controller::getCurrentNode(&mem);
    leaf = node != nullptr ? dynamic_cast<Leaf*>(node) : nullptr;
    // Cleared so that selectNextParameter cannot judge a cancel by a step of an earlier visit.
    parameter = nullptr;
    if (leaf == nullptr) {
        steps = 0;
        index = 0;
        return;
    }
    steps = u8(leaf->getNumberOfParameters());
    index = u8(leaf->getSelectedParameter());
    // Step 0 means a new run, so an abort may be acted on again. Later in a run a non-zero
    // displayAborted gives the step to jump to, and abortHandled keeps the jump from repeating:
    // with index 2 and displayAborted 6 the run goes on at 6, once.
    if (index == 0) {
        abortHandled = 0;
    } else if (abortHandled == 0 && CalibrationGasses::displayAborted() != 0) {
        abortHandled = 1;
        index = u8(static_cast<int>(CalibrationGasses::displayAborted()));
        leaf->setSelectedParameter(index);
    }
    ParameterData* view = leaf->getParameter(&memData, index);
    // Also ends a run whose last step was a status step, since setParameter has by then moved
    // index up to steps.
    if (index < steps && view != nullptr)
        setParameter(view);
    else
        endCalibration();
}

void CalibrationForm::setParameter(ParameterData* p) {
    parameter = p;
    if (p->getParameterDataType() == kStatusStep) {
        ParameterStatusDisplay::getInstance()->setParameter(p);
        // Moved on before the hand-over: from index 3 the leaf stores 4, so the next initialize
        // opens step 4 and not the status step again.
        ++index;
        if (leaf != nullptr)
            leaf->setSelectedParameter(index);
        // Comes last, once the display has its parameter and the leaf its new step, because the
        // switch may run other form code at once.
        Controller::setCurrentForm(ParameterStatusDisplay::getInstance());
        return;
    }
    GasSelector::getInstance().initialize();
    GasSelector::getInstance().setParameter(p);
    updateContents();
}

// The selector is placed before anything is drawn, as its top edge is known only after
// setPosition.
void CalibrationForm::updateContents() {
    if (!isCurrent() || leaf == nullptr)
        return;
    leaf->getName(menuLine.getMenuName(), kNameUnits);
    menuLine.showIcon(leaf->getId());
    GasSelector::getInstance().updateContents();
    MenuCanvasForm::updateContents();
    setupScreen();
    drawStatic();
    drawDynamic();
}

// The selector gets the height left below y: a y of 12 on a screen 64 high would leave it 52.
void CalibrationForm::setupScreen() {
    const uint8_t y = MenuCanvasForm::setPosition();
    GasSelector::getInstance().setCoordinates(0, y, 128, u8(Graphics::kHeight - y));
}

void CalibrationForm::drawStatic() {
    if (!isCurrent())
        return;
    MenuCanvasForm::drawStatic();
    GasSelector::getInstance().drawStatic();
}

void CalibrationForm::drawDynamic() {
    if (!isCurrent())
        return;
    MenuCanvasForm::drawDynamic();
    GasSelector::getInstance().drawDynamic();
}

void CalibrationForm::upPressed() {
    GasSelector::getInstance().upPressed();
}

void CalibrationForm::downPressed() {
    GasSelector::getInstance().downPressed();
}

void CalibrationForm::leftPressed() {
    GasSelector::getInstance().leftPressed();
}

void CalibrationForm::rightPressed() {
    GasSelector::getInstance().rightPressed();
}

// True from the selector means the step is finished and the run moves on; otherwise the step stays
// and is redrawn.
void CalibrationForm::okPressed() {
    if (GasSelector::getInstance().okPressed()) {
        selectNextParameter();
    } else {
        drawStatic();
        drawDynamic();
    }
}

// The selector has first claim on the key. If it declines, Back goes one step back, and at step 0
// the false result tells the caller that the press was not used.
bool CalibrationForm::backPressed() {
    const bool taken = GasSelector::getInstance().backPressed();
    if (!taken && index != 0) {
        selectPreviousParameter();
        return true;
    }
    return taken;
}

void CalibrationForm::leave() {
    menuLine.showIcon(0);
}

// With 5 steps, index 3 moves on to 4, while index 4 fails the test 5 < 5 and ends the run.
// Choosing kCancelChoice in a confirmation ends it at any step.
void CalibrationForm::selectNextParameter() {
    const bool cancelled = parameter != nullptr &&
                           parameter->getParameterDataType() == kConfirmationStep &&
                           parameter->getValue() == kCancelChoice;
    if (index + 1 < steps && !cancelled && leaf != nullptr) {
        ++index;
        // An abort raised since the last step overrides the step just computed.
        if (abortHandled == 0 && CalibrationGasses::displayAborted() != 0) {
            index = u8(static_cast<int>(CalibrationGasses::displayAborted()));
            abortHandled = 1;
        }
        leaf->setSelectedParameter(index);
        if (ParameterData* view = leaf->getParameter(&memData, index)) {
            setParameter(view);
            return;
        }
    }
    endCalibration();
}

// Needs index above 0 and a leaf. backPressed checks the first, and initialize leaves index at 0
// when there is no leaf.
void CalibrationForm::selectPreviousParameter() {
    --index;
    leaf->setSelectedParameter(index);
    ParameterData* view = leaf->getParameter(&memData, index);
    CalibrationGasses::resetGasses();
    GasSelector::getInstance().initialize();
    if (view != nullptr)
        setParameter(view);
}

// Reports the abort under the leaf's id, then stores step 0 so that the next initialize starts a
// new run instead of resuming this one.
void CalibrationForm::abandon() {
    if (leaf != nullptr) {
        ParamData::getInstance().paramDataHandleAbortCalibration(
            static_cast<ParameterID>(leaf->getId()));
        leaf->setSelectedParameter(0);
    }
    index = 0;
    endCalibration();
}

// Clearing the flag lets a later run follow an abort again.
void CalibrationForm::endCalibration() {
    abortHandled = 0;
    CalibrationGasses::resetGasses();
    Controller::returnToFather();
}

// ---- status steps ----

ParameterStatusDisplay* ParameterStatusDisplay::getInstance() {
    static ParameterStatusDisplay* instance = new ParameterStatusDisplay();
    return instance;
}

void ParameterStatusDisplay::initialize() {
    MenuCanvasForm::initialize();
    text.setStyle(Font::normal);
    text.setAlignment(Font::MiddleCentre);
}

namespace {
// Steady time, so that setting the wall clock cannot shorten or stretch the wait.
std::uint64_t steadyMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}
} // namespace

// A pointer, so the time source can be exchanged. It must count milliseconds and not run
// backwards, as waitedTooLong subtracts unsigned values.
std::uint64_t (*ParameterStatusDisplay::clockMs)() = &steadyMs;

// Each status step starts its own wait here.
void ParameterStatusDisplay::setParameter(ParameterData* p) {
    parameter = p;
    shownAtMs = clockMs();
    setupScreen();
}

bool ParameterStatusDisplay::waitedTooLong() const {
    return clockMs() - shownAtMs >= kAnswerBoundMs;
}

// Before the bound has passed the press has no effect, so a step still being answered is not
// broken off early.
void ParameterStatusDisplay::cancelPressed() {
    if (waitedTooLong())
        CalibrationForm::getInstance()->abandon();
}

// True even when it is too early, so the caller does not treat Back as unused.
bool ParameterStatusDisplay::backPressed() {
    if (waitedTooLong())
        CalibrationForm::getInstance()->abandon();
    return true;
}

void ParameterStatusDisplay::setupScreen() {
    const uint8_t y = MenuCanvasForm::setPosition();
    text.setCoordinates(0, y, 128, u8(Graphics::kHeight - y));
    setString();
}

// The text is refreshed even while another form is current; only drawing it depends on this form
// being shown.
void ParameterStatusDisplay::setString() {
    if (parameter == nullptr)
        return;
    unsigned short value[40] = {0};
    parameter->formatSpecificValueAsText(static_cast<int>(parameter->getValue()), value, 40);
    text.setText(value);
    if (Controller::getCurrentForm() == this)
        text.draw();
}

void ParameterStatusDisplay::updateContents() {
    DMMemory nodeMem;
    if (Component* node = Controller::getCurrentNode(&nodeMem))
        node->getName(menuLine.getMenuName(), kNameUnits);
    MenuCanvasForm::updateContents();
    // Returns at once, so the finished status is not laid out again after the calibration form has
    // taken over.
    if (parameter != nullptr && parameter->getValue() == CalibrationForm::kDoneValue) {
        Controller::setCurrentForm(CalibrationForm::getInstance());
        return;
    }
    setupScreen();
}

void ParameterStatusDisplay::drawStatic() {
    if (Controller::getCurrentForm() != this)
        return;
    MenuCanvasForm::drawStatic();
    text.draw(true);
}

void ParameterStatusDisplay::drawDynamic() {
    if (Controller::getCurrentForm() != this)
        return;
    MenuCanvasForm::drawDynamic();
    setString();
}
