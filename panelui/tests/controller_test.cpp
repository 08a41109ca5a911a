// The panel user interface driven headless: UI ticks and key operations over the parameter
// model, checked on the frame buffer.

#include "AlarmStates.h"
#include "ModelRecords.h"
#include "ScreenImage.h"
#include "Utf16Text.h"
#include "WrappedText.h"

#include "panelui/CalibrationForms.h"
#include "panelui/Controller.h"
#include "panelui/CopyForm.h"
#include "panelui/DataModel.h"
#include "panelui/Graphics.h"
#include "panelui/ItemSelector.h"
#include "panelui/KeyboardHandler.h"
#include "panelui/LEDs.h"
#include "panelui/MenuForms.h"
#include "panelui/ParamData.h"
#include "panelui/PasswordManager.h"
#include "panelui/ReadOut.h"
#include "panelui/ReadOutLog.h"
#include "panelui/ReadOutSetup.h"
#include "panelui/StatusForm.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using screentest::capture;
using screentest::captureScreen;
using screentest::litCount;

namespace {

std::string text(const unsigned short* t) {
    return narrow(t);
}

// A form standing in for the parameter screens: counts its drawing cycle and can run a
// callback from inside the tick.
class ProbeForm : public Form {
public:
    // One object for the whole process. SetUp assigns a new ProbeForm over it, which clears its
    // counters and callback while pointers the controller may hold stay valid.
    static ProbeForm* getInstance() {
        static ProbeForm* f = new ProbeForm();
        return f;
    }
    // Returns the base type, so that its address can be given to registerForm as a form getter.
    static Form* get() { return getInstance(); }

    // True tells the controller that the form has used the key itself, and the controller then
    // does not navigate.
    bool backPressed() override { return consumeBack; }
    void upPressed() override {}
    void downPressed() override {}
    void leftPressed() override {}
    void rightPressed() override {}
    void okPressed() override {}
    void cancelPressed() override {}
    bool infoPressed() override { return false; }
    void initialize() override { ++initializes; }
    void updateContents() override { ++updates; }
    void setupScreen() override {}
    void drawDynamic() override {
        if (onDrawDynamic)
            onDrawDynamic();
    }

    bool consumeBack = false;
    int initializes = 0;
    int updates = 0;
    // A plain function pointer, so a lambda put here cannot capture; it is called in the middle of
    // the controller's tick.
    void (*onDrawDynamic)() = nullptr;
};

// Drives the controller with all its process-wide state put back to the start. SetUp leaves the
// user interface before its first tick, so a test runs pastSplash first unless the splash is its
// subject. Requests to the model land in requests and are answered with 0, and lines of the
// password manager's audit log land in audit.
class PanelUi : public alarmstates::ModelStates {
protected:
    void SetUp() override {
        ModelStates::SetUp();
        // The handler keeps a pointer to this fixture. TearDown has to replace it, or a request
        // made later would write into a destroyed vector.
        model.requestHandler = [this](int code, int value) {
            requests.emplace_back(code, value);
            return 0;
        };
        model.init();
        // Menus remember the entry they were left at and their scroll position. Without this a
        // menu would open where an earlier test left it, and the selectedIndex checks would depend
        // on the test order.
        std::fill(std::begin(Composite::selectedChild), std::end(Composite::selectedChild), 0);
        std::fill(std::begin(Composite::firstVisibleChild), std::end(Composite::firstVisibleChild),
                  0);
        DataModelImpl::getInstance().selectMenu(NoMenu);
        ReadOutSetup::getInstance()->setReadOutSetup(0);
        CommonController::restoreInitialState();
        StatusForm::restoreInitialState();
        KeyboardHandler::restoreInitialState();
        LEDs::restoreInitialState();
        PasswordManager& pm = PasswordManager::getInstance();
        pm.initialize();
        pm.setPanelPassword(PasswordManager::kDefaultPanelPassword);
        // No form is registered at the start, so a test that needs the parameter or the
        // calibration form registers the probe itself.
        for (int k = 0; k < static_cast<int>(Controller::FormKind::Count); ++k)
            Controller::registerForm(static_cast<Controller::FormKind>(k), nullptr);
        *ProbeForm::getInstance() = ProbeForm();
        // The copy form is one per process: an earlier test's finished copy would start the
        // next one's countdown when it is shown.
        SetupLinkForm::getInstance()->setStatus(CopyForm::CopyStatus{});
        // The hook gets no fixture pointer, which is why audit is a static member and has to be
        // cleared for each test.
        PasswordManager::auditLog = [](const char* line) { audit.emplace_back(line); };
        audit.clear();
    }
    void TearDown() override {
        CommonController::restoreInitialState();
        StatusForm::restoreInitialState();
        KeyboardHandler::restoreInitialState();
        LEDs::restoreInitialState();
        DataModelImpl::getInstance().selectMenu(NoMenu);
        PasswordManager::getInstance().initialize();
        PasswordManager::auditLog = nullptr;
        // Replaces the handler that points to this fixture while the fixture still exists.
        model.requestHandler = [](int, int) { return 0; };
        ModelStates::TearDown();
    }

    static void tick(int n = 1) {
        for (int i = 0; i < n; ++i)
            CommonController::update();
    }
    // Runs the splash ticks; the status screen is current afterwards.
    static void pastSplash() {
        // The splash takes twelve ticks. The bound of 20 turns a splash that never ends into a
        // failed check instead of an endless loop.
        for (int i = 0; i < 20 && Controller::getCurrentForm() != StatusForm::getInstance(); ++i)
            tick();
        // A failure here leaves this helper but not the test that called it, so the checks after
        // the call still run and may fail too.
        ASSERT_EQ(Controller::getCurrentForm(), StatusForm::getInstance());
    }
    static int currentId() { return DataModelImpl::getInstance().getCurrentId(); }
    static MenuForm* menu() { return MenuForm::getInstance(); }

    ParamData& model = ParamData::getInstance();
    std::vector<std::pair<int, int>> requests;
    static inline std::vector<std::string> audit;
};

// Tick 1 shows the splash, ticks 2 to 11 keep it and tick 12 changes to the status screen: 1 + 10
// + 1. The power-up flag turns true and the Status LED is lit with that change.
TEST_F(PanelUi, SplashForTwelveTicksThenStatusScreen) {
    tick();
    ASSERT_EQ(Controller::getCurrentForm(), PowerUpScreenFromFile::getInstance());
    EXPECT_FALSE(Controller::getPowerUp());
    EXPECT_TRUE(screentest::matchesGolden(captureScreen(), "ui_splash", __FILE__));

    tick(10);
    EXPECT_EQ(Controller::getCurrentForm(), PowerUpScreenFromFile::getInstance());
    tick();
    EXPECT_EQ(Controller::getCurrentForm(), StatusForm::getInstance());
    EXPECT_TRUE(Controller::getPowerUp());
    EXPECT_EQ(LEDs::ledStatus[LEDs::Status], 1);
}

// Checks that a key can end the splash before its ticks have run out, and that the power-up flag
// follows in that case as well.
TEST_F(PanelUi, StatusKeyOnTheSplashShowsTheStatusScreenAtOnce) {
    tick();
    Controller::statusPressed();
    EXPECT_EQ(Controller::getCurrentForm(), StatusForm::getInstance());
    EXPECT_TRUE(Controller::getPowerUp());
    // Hand-on on the splash does nothing; on the status screen it asks to start or stop.
    CommonController::restoreInitialState();
    // The state was put back to before the splash, so one tick shows the splash again.
    tick();
    // Drops whatever was requested up to here, so that an entry found below can come only from the
    // Hand-on key.
    requests.clear();
    Controller::handOnPressed();
    EXPECT_TRUE(requests.empty());
    pastSplash();
    Controller::handOnPressed();
    EXPECT_FALSE(requests.empty()) << "start or stop goes to the model's request channel";
}

TEST_F(PanelUi, StatusScreenShowsTheReadOutValuesOfTheCurrentSetup) {
    pastSplash();
    DoubleLineReadOut* area = DoubleLineReadOut::getInstance();
    EXPECT_EQ(StatusForm::getInstance()->getMainArea(), area);
    // With no lines shown the loop below would check nothing and the test would pass without a
    // result.
    ASSERT_GT(area->getShownLines(), 0);
    ReadOut* readOut = ReadOut::getInstance();
    for (int line = 0; line < area->getShownLines(); ++line) {
        unsigned short s[40] = {0};
        // The read-out string is the reference: the same data the area splits into its three
        // columns, fetched here in one piece.
        readOut->getReadOutString(DoubleLineReadOut::kFirstReadOut + line, s, 40);
        std::string joined = text(area->area(line, 0).peekText()) + "\t" +
                             text(area->area(line, 1).peekText()) + "\t" +
                             text(area->area(line, 2).peekText());
        std::string expected = text(s);
        // The string splits at its tabs into name, value and unit.
        while (std::count(expected.begin(), expected.end(), '\t') < 2)
            expected += '\t';
        // A string with fewer than two tabs was filled up above, since the joined columns contain
        // two tabs even where a column is empty: "Flow" has to compare as "Flow" and two tabs.
        EXPECT_EQ(joined, expected) << "line " << line;
    }
    // Columns stay in order and inside the screen for whatever the texts are.
    EXPECT_LE(area->columnX(0), area->columnX(1));
    // The last column must start on the screen, whose pixels run from 0 to 127.
    EXPECT_LE(area->columnX(2), 127);
    // Below the head line, whose clock runs.
    const int top = StatusHeadLine::getInstance().getHeight();
    EXPECT_TRUE(
        screentest::matchesGolden(capture(0, top, 128, 80 - top), "ui_status_screen", __FILE__));
}

// The status screen draws at every tick only what changed, and leaves out a draw when the
// area still shows what it would draw. Whatever happened in between (a new value, an overlay
// and its end, another read-out setup, pixels drawn over the area), a tick must leave the
// screen a whole redraw of the form gives.
TEST_F(PanelUi, EveryStatusScreenTickShowsWhatAWholeRedrawShows) {
    pastSplash();
    const int shown = ReadOut::getInstance()->getReadOutId(DoubleLineReadOut::kFirstReadOut);
    // The id is used to reach a model record, and rec() dereferences the result without a check.
    ASSERT_NE(shown, 0);
    // The order of the two captures is the point: the first holds what the tick drew on top of the
    // old screen, the second what a redraw of the whole form makes of it. A difference is
    // something the tick failed to draw or to wipe.
    const auto tickMatchesRedraw = [](const char* after) {
        tick();
        const auto ticked = captureScreen();
        Controller::redrawForm();
        EXPECT_EQ(ticked, captureScreen()) << "after " << after;
    };
    tickMatchesRedraw("nothing changed");
    tickMatchesRedraw("nothing changed, again");
    paneltest::rec(shown).floatValue = 1234.5f;
    tickMatchesRedraw("a new value");
    // The text gets shorter than 1234.5, so the pixels of the longer number must be wiped as well
    // as the new digits drawn.
    paneltest::rec(shown).floatValue = 7.0f;
    tickMatchesRedraw("a narrower value");
    Controller::showAccessDenied();
    // The overlay is gone after seven ticks, so eight go one tick past its end.
    tick(8); // shown, then wiped by a redraw
    tickMatchesRedraw("an overlay ended");
    Controller::rightPressed();
    tickMatchesRedraw("another read-out setup");
    const int middle = StatusHeadLine::getInstance().getHeight() + 10;
    // No value has changed here. A tick that compared values alone would leave the black box
    // standing, so the area also has to notice that its pixels differ.
    Graphics::fillRectangle(30, middle, 60, 8, Types::Black, Graphics::frameBuffer);
    tickMatchesRedraw("pixels drawn over the read-outs");
    // The same for the head line: the box lies in the top right corner, from x 100 to 127 and y 2
    // to 10, over the clock.
    Graphics::fillRectangle(100, 2, 28, 9, Types::Black, Graphics::frameBuffer);
    tickMatchesRedraw("pixels drawn over the clock");
}

// There are four setups, 0 to 3, and SetUp chose 0. Left wraps from 0 to 3, two steps right go
// over 0 to 1, and from 3 a step right wraps to 0.
TEST_F(PanelUi, StatusScreenKeysCycleTheSetupsAndBackChangesNothing) {
    pastSplash();
    ReadOutSetup* setup = ReadOutSetup::getInstance();
    Controller::leftPressed();
    EXPECT_EQ(setup->getCurrentSetup(), 3);
    Controller::rightPressed();
    Controller::rightPressed();
    EXPECT_EQ(setup->getCurrentSetup(), 1);
    setup->setReadOutSetup(3);
    Controller::rightPressed();
    EXPECT_EQ(setup->getCurrentSetup(), 0);

    // Brings the screen up to date with the last change of setup, so that the image compared below
    // is a settled one.
    tick();
    const auto before = captureScreen();
    Controller::backPressed();
    Controller::statusPressed();
    EXPECT_EQ(Controller::getCurrentForm(), StatusForm::getInstance());
    EXPECT_EQ(captureScreen(), before);
}

TEST_F(PanelUi, InfoOnTheStatusScreenShowsTheSketchOfTheReadOutPositions) {
    pastSplash();
    Controller::infoPressed();
    ASSERT_EQ(Controller::getCurrentForm(), HelpForm::getInstance());
    const std::string help = text(HelpForm::getInstance()->getText());
    // rfind with position 0 can match at the very start alone, so a result of 0 means that the
    // help text begins with the five position names.
    EXPECT_EQ(help.rfind("1.1 \n1.2 \n1.3 \n2 \n3 \n", 0), 0u) << help;
    EXPECT_NE(help.find("     |             2             |\n"), std::string::npos);
    EXPECT_EQ(text(HelpForm::getInstance()->titleArea().peekText()), "Status:");

    // The frame lines of the sketch were 150 pixels wide in a 120-pixel area and wrapped: every
    // line of the sketch fits, and the frame is as wide as the box under it.
    const ScrollingTextArea& area = HelpForm::getInstance()->textArea();
    // The selector takes its column from the area, so a line of text has less room than the area
    // is wide.
    const int textWidth = area.getWidth() - Selector::kWidth;
    // Measures a text in the font of the page. The units go through unsigned char because the
    // sketch contains the character 0x80, which would otherwise turn into 0xFF80 where char is
    // signed and be measured as another character.
    const auto width = [](const std::string& s) {
        std::vector<unsigned short> u(s.begin(), s.end());
        for (unsigned short& c : u)
            c = static_cast<unsigned char>(c);
        u.push_back(0);
        return Font::normalFont.stringWidth(u.data());
    };
    std::vector<std::string> pieces;
    // Splits at the newlines; a rest behind the last newline is not taken.
    for (size_t from = 0, nl; (nl = help.find('\n', from)) != std::string::npos; from = nl + 1)
        pieces.push_back(help.substr(from, nl - from));
    ASSERT_GE(pieces.size(), 10u);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_LT(width(pieces[i]), textWidth) << '"' << pieces[i] << '"';
    // Pieces 0 to 4 are the position names, and the sketch begins with piece 5. That piece may
    // contain nothing but blanks, dashes and the character 0x80, and piece 9 has to be the same
    // line again.
    EXPECT_EQ(pieces[5].find_first_not_of(" \x80-"), std::string::npos) << pieces[5];
    EXPECT_EQ(pieces[5], pieces[9]);
    // The frame is built from whole dashes, so its width can be matched to the box no closer than
    // half a dash.
    EXPECT_LE(std::abs(width(pieces[5]) - width(pieces[6])), width("-") / 2)
        << "the frame spans the box";
    for (int i = 0; i < 5; ++i)
        Controller::downPressed();
    EXPECT_TRUE(screentest::matchesGolden(captureScreen(), "help_status_sketch", __FILE__));
    Controller::backPressed();
    EXPECT_EQ(Controller::getCurrentForm(), StatusForm::getInstance());
}

TEST_F(PanelUi, MainMenuKeysDownIntoAMenuAndBackToTheStatusScreen) {
    pastSplash();
    Controller::extendedPressed();
    ASSERT_EQ(Controller::getCurrentForm(), menu());
    EXPECT_EQ(currentId(), 10);
    EXPECT_EQ(menu()->getNoOfItems(), 7);
    EXPECT_EQ(LEDs::ledStatus[LEDs::MainMenu], 1);
    EXPECT_EQ(LEDs::ledStatus[LEDs::Status], 0);
    tick();
    EXPECT_TRUE(screentest::matchesGolden(captureScreen(), "ui_main_menu", __FILE__));

    // Moves from entry 0 to entry 1, which is the entry the menu has to remember for the way back.
    Controller::downPressed();
    Controller::okPressed();
    EXPECT_EQ(currentId(), 16); // "Settings"
    EXPECT_EQ(text(MenuCanvasForm::menuLine.name().peekText()), "Settings");
    // The submenu has not been opened before in this test, so it starts at its first entry.
    EXPECT_EQ(ItemSelector::getInstance().getSelectedIndex(), 0);

    Controller::backPressed();
    EXPECT_EQ(currentId(), 10);
    EXPECT_EQ(ItemSelector::getInstance().getSelectedIndex(), 1)
        << "the menu reopens at the entry left";
    Controller::backPressed();
    EXPECT_EQ(Controller::getCurrentForm(), StatusForm::getInstance());
    EXPECT_EQ(LEDs::ledStatus[LEDs::Status], 1);
}

// Walks to nodes of different types and checks which form the controller takes. The numbers given
// to selectChild are positions in the current menu, while the ids compared with currentId are the
// nodes' own.
TEST_F(PanelUi, FormsChosenPerNodeTypeAndTheRegistrationPoint) {
    pastSplash();
    Controller::extendedPressed();
    // "Event log" -> "Help" is a text page; "Event log Status" a parameter leaf.
    Controller::selectChild(0);
    ASSERT_EQ(currentId(), 11);
    Controller::selectChild(2);
    EXPECT_EQ(currentId(), 14);
    EXPECT_EQ(Controller::getCurrentForm(), ListForm::getInstance());
    Controller::backPressed();
    EXPECT_EQ(currentId(), 11);

    // Without a registered parameter form the menu stays; with one it is shown.
    Controller::selectChild(1);
    // The node changes although there is no form to show it, so the current node and the current
    // form can differ here.
    EXPECT_EQ(currentId(), 13);
    EXPECT_EQ(Controller::getCurrentForm(), menu());
    Controller::registerForm(Controller::FormKind::Parameter, &ProbeForm::get);
    // Chooses again for the node that is already current, so a form registered late is picked up
    // without navigating anew.
    Controller::chooseAndDisplayForm();
    EXPECT_EQ(Controller::getCurrentForm(), ProbeForm::getInstance());
    EXPECT_EQ(ProbeForm::getInstance()->initializes, 1);
    EXPECT_TRUE(Controller::parameterFormIsActive());

    // A form that consumes Back keeps the controller from navigating.
    ProbeForm::getInstance()->consumeBack = true;
    // The form is asked first and returns true, so the node stays 13. After the flag is cleared
    // the same key leads back to node 11.
    Controller::backPressed();
    EXPECT_EQ(currentId(), 13);
    ProbeForm::getInstance()->consumeBack = false;
    Controller::backPressed();
    EXPECT_EQ(currentId(), 11);
    EXPECT_EQ(Controller::getCurrentForm(), menu());
}

// With no entries there is nothing to select, so Up, Down and OK must leave both the node and the
// pixels as they are.
TEST_F(PanelUi, EmptyMenuShowsItsMessageAndIgnoresTheListKeys) {
    pastSplash();
    Controller::quickPressed(); // the second menu has no entries
    ASSERT_EQ(Controller::getCurrentForm(), menu());
    EXPECT_EQ(menu()->getNoOfItems(), 0);
    EXPECT_EQ(LEDs::ledStatus[LEDs::QuickMenu], 1);
    const int id = currentId();
    const auto before = captureScreen();
    Controller::upPressed();
    Controller::downPressed();
    Controller::okPressed();
    EXPECT_EQ(currentId(), id);
    EXPECT_EQ(captureScreen(), before);
}

// The onset of an alarm is noticed in the controller's tick: set() changes the model and runs the
// stub, and the form changes one tick later. The menu mode is left together with the menu.
TEST_F(PanelUi, AlarmOnsetReturnsToTheStatusScreenAndItsEndKeepsTheForm) {
    pastSplash();
    Controller::extendedPressed();
    tick();
    ASSERT_EQ(Controller::getCurrentForm(), menu());
    set(kAlarm, 7);
    tick();
    EXPECT_EQ(Controller::getCurrentForm(), StatusForm::getInstance());
    EXPECT_EQ(LEDs::ledStatus[LEDs::Status], 1);
    EXPECT_FALSE(Controller::m_extendedMenuActive);

    // The menu is opened again while the alarm still stands, so that its end can be seen to change
    // no form.
    Controller::extendedPressed();
    set(kAlarm, 0);
    tick();
    EXPECT_EQ(Controller::getCurrentForm(), menu());
}

// An operator in the middle of a calibration must not lose the step. The onset still lights the
// Status LED and ends the menu mode, but the form that is shown stays.
TEST_F(PanelUi, AlarmOnsetDuringACalibrationKeepsTheCalibrationForm) {
    pastSplash();
    Controller::registerForm(Controller::FormKind::Calibration, &ProbeForm::get);
    Controller::extendedPressed();
    Controller::selectChild(5); // "Calibration"
    Controller::selectChild(1); // "pH Calibration"
    ASSERT_EQ(Controller::getCurrentForm(), ProbeForm::getInstance());
    set(kAlarm, 7);
    tick();
    EXPECT_EQ(Controller::getCurrentForm(), ProbeForm::getInstance());
    EXPECT_EQ(LEDs::ledStatus[LEDs::Status], 1);
    EXPECT_FALSE(Controller::m_extendedMenuActive);
}

// The same rule for the form of a waiting step, which is a different form from the registered
// calibration form. The node, 38, has to stay as well, since the following step is found from it.
TEST_F(PanelUi, AlarmOnsetDuringACalibrationStatusStepKeepsTheStep) {
    pastSplash();
    Controller::registerForm(Controller::FormKind::Calibration, &ProbeForm::get);
    Controller::extendedPressed();
    Controller::selectChild(5); // "Calibration"
    Controller::selectChild(2); // "Turb Calibration"
    ASSERT_EQ(Controller::getCurrentForm(), ProbeForm::getInstance());
    // A step that waits for the sensor side is shown by the status-step form.
    Controller::setCurrentForm(ParameterStatusDisplay::getInstance());
    set(kAlarm, 7);
    tick();
    EXPECT_EQ(Controller::getCurrentForm(), ParameterStatusDisplay::getInstance());
    EXPECT_EQ(currentId(), 38);
    EXPECT_EQ(LEDs::ledStatus[LEDs::Status], 1);
    EXPECT_FALSE(Controller::m_extendedMenuActive);
}

// The end of a calibration, reported on paneld's socket thread, changed the form and drew while
// the panel tick might be drawing: the move to the last step waits for the next tick.
TEST_F(PanelUi, CalibrationEndFromAnotherThreadMovesToTheLastStepInTheNextTick) {
    pastSplash();
    Controller::registerForm(Controller::FormKind::Calibration, &ProbeForm::get);
    Controller::extendedPressed();
    Controller::selectChild(5); // "Calibration"
    Controller::selectChild(2); // "Turb Calibration"
    Controller::setCurrentForm(ParameterStatusDisplay::getInstance());
    // Joining the thread before the checks makes the order certain: the request has been made, and
    // the unchanged form below shows that it has not yet been acted on.
    std::thread([] { Controller::selectLastChildAndUpdateForm(); }).join();
    EXPECT_EQ(Controller::getCurrentForm(), ParameterStatusDisplay::getInstance());
    tick();
    EXPECT_EQ(Controller::getCurrentForm(), ProbeForm::getInstance());
    DMMemory mem;
    auto* leaf = dynamic_cast<Leaf*>(Controller::getCurrentNode(&mem));
    ASSERT_NE(leaf, nullptr);
    // Steps are counted from 0, so the last one of a leaf with 5 parameters is 4.
    EXPECT_EQ(leaf->getSelectedParameter(), leaf->getNumberOfParameters() - 1);
}

// Calls the time-out directly instead of waiting for it. A menu gives way to the status screen,
// while a calibration keeps both its form and its node.
TEST_F(PanelUi, IdleTimeOutReturnsToTheStatusScreenExceptFromACalibration) {
    pastSplash();
    Controller::registerForm(Controller::FormKind::Calibration, &ProbeForm::get);
    Controller::extendedPressed();
    ASSERT_EQ(Controller::getCurrentForm(), menu());
    Controller::setTimeOutStatusForm();
    EXPECT_EQ(Controller::getCurrentForm(), StatusForm::getInstance());

    Controller::extendedPressed();
    Controller::selectChild(5); // "Calibration"
    Controller::selectChild(2); // "Turb Calibration"
    ASSERT_EQ(Controller::getCurrentForm(), ProbeForm::getInstance());
    Controller::setTimeOutStatusForm();
    EXPECT_EQ(Controller::getCurrentForm(), ProbeForm::getInstance());
    EXPECT_EQ(currentId(), 38);
}

// Showing an overlay sets its counter to 7. It still covers the form after six ticks; the seventh
// brings the counter to 0 and redraws the form below, which must then look as it did before.
TEST_F(PanelUi, OverlayCoversTheFormForSixTicksAndIsWipedOnTheSeventh) {
    pastSplash();
    Controller::extendedPressed();
    tick();
    const auto plain = captureScreen();
    Controller::showPasswordAccepted();
    for (int i = 1; i <= 6; ++i) {
        tick();
        EXPECT_TRUE(captureScreen().at(10, 10)) << "tick " << i; // the box's corner
        EXPECT_NE(captureScreen(), plain) << "tick " << i;
    }
    EXPECT_TRUE(screentest::matchesGolden(capture(8, 8, 118, 70), "ui_overlay_password_accepted",
                                          __FILE__));
    tick();
    EXPECT_EQ(Controller::passwordAcceptedCount(), 0);
    EXPECT_EQ(captureScreen(), plain);
}

// "Later" is the drawing order within the tick and not the order of the calls: access denied is
// requested last here, yet the rejected box is the one seen.
TEST_F(PanelUi, TwoOverlaysInOneTickTheLaterCoversTheEarlier) {
    pastSplash();
    Controller::extendedPressed();
    tick();
    Controller::showPasswordRejected();
    tick();
    const auto rejectedOnly = capture(8, 8, 118, 70);
    // Lets the first overlay run out completely, so the second round starts from the plain form.
    tick(7);
    Controller::showPasswordRejected();
    Controller::showAccessDenied();
    tick();
    EXPECT_EQ(capture(8, 8, 118, 70), rejectedOnly);
}

// Goes through a refused edit, a wrong password and the right one. Level A stays locked until the
// right value is confirmed, and then the form that was current before the password form returns.
TEST_F(PanelUi, PasswordFormAcceptsTheConfiguredPasswordAndRefusesOthers) {
    PasswordManager& pm = PasswordManager::getInstance();
    ASSERT_TRUE(pm.setPanelPassword(3));
    // The password has three digits, so 1000 is refused and the 3 set before is kept.
    EXPECT_FALSE(pm.setPanelPassword(1000));
    EXPECT_EQ(pm.getPanelPassword(), 3);
    pm.setProtectionA(1);
    pastSplash();
    Controller::extendedPressed();

    // This query acts as well as answers: a refusal starts the access-denied overlay and brings up
    // the password form.
    EXPECT_FALSE(Controller::isEditingAllowed());
    EXPECT_EQ(Controller::accessDeniedCount(), 7);
    ASSERT_EQ(Controller::getCurrentForm(), PasswordForm::getInstance());

    PasswordForm* form = PasswordForm::getInstance();
    // The editor starts at 000 with the cursor on the hundreds, so one step up makes 100, which is
    // not the password 3.
    Controller::upPressed(); // the first digit: 100
    Controller::okPressed();
    EXPECT_EQ(Controller::getCurrentForm(), form);
    EXPECT_TRUE(form->editor().isActive());
    EXPECT_EQ(Controller::passwordRejectedCount(), 7);
    EXPECT_EQ(pm.getAccessLevelA(), 0);
    EXPECT_EQ(pm.getProtectionA(), 1);

    // The rejected value and the cursor are still there: Down takes the 100 back to 0, two steps
    // right reach the units, and three steps up make 3.
    Controller::downPressed();
    Controller::rightPressed();
    Controller::rightPressed();
    for (int i = 0; i < 3; ++i)
        Controller::upPressed();
    ASSERT_EQ(form->editor().getValue(), 3);
    Controller::okPressed();
    EXPECT_EQ(Controller::getCurrentForm(), menu()) << "back to the form that was current";
    EXPECT_FALSE(form->editor().isActive());
    // The right password raises the access level to 100 and also puts the protection back to 0, so
    // the edit refused above is now allowed.
    EXPECT_EQ(pm.getAccessLevelA(), 100);
    EXPECT_EQ(pm.getProtectionA(), 0);
    EXPECT_EQ(Controller::passwordAcceptedCount(), 7);
    EXPECT_TRUE(Controller::isEditingAllowed());
}

// The password form kept the title of the form it was opened from ("Help" after Status+Alarm
// on the Help page).
TEST_F(PanelUi, PasswordFormShowsItsOwnTitle) {
    pastSplash();
    Controller::extendedPressed();
    Controller::selectChild(0); // "Event log"
    Controller::selectChild(2); // "Help"
    ASSERT_EQ(text(MenuCanvasForm::menuLine.name().peekText()), "Help");
    // Opens the password form from a text page, whose title differs from that of the password
    // form.
    Controller::statusAndAlarmPressed();
    ASSERT_EQ(Controller::getCurrentForm(), PasswordForm::getInstance());
    EXPECT_EQ(text(MenuCanvasForm::menuLine.name().peekText()), "Password");
    EXPECT_TRUE(screentest::matchesGolden(captureScreen(), "password_form", __FILE__));
}

// A request the panel application refuses for the access level (the reset of the maintenance
// account's password while level A is locked) showed nothing: it is shown at the next tick as
// a refused edit is, with the access-denied overlay and the password form, which returns to the
// form after the right password.
TEST_F(PanelUi, ARequestRefusedForTheAccessLevelShowsTheRefusalAtTheNextTick) {
    pastSplash();
    Controller::extendedPressed();
    // Takes note of the refusal only; the overlay and the change of form belong to the next tick.
    Controller::refuseForAccessLevel();
    EXPECT_EQ(Controller::getCurrentForm(), menu()) << "nothing changes inside the key handling";
    EXPECT_EQ(Controller::accessDeniedCount(), 0);
    tick();
    ASSERT_EQ(Controller::getCurrentForm(), PasswordForm::getInstance());
    EXPECT_GT(Controller::accessDeniedCount(), 0);
    // Ten ticks outlast the overlay. The password form stays, and the request has been used up by
    // the first tick.
    tick(10);
    EXPECT_EQ(Controller::getCurrentForm(), PasswordForm::getInstance()) << "asked for once";
    Controller::okPressed(); // the default password 000
    EXPECT_EQ(Controller::getCurrentForm(), menu());
    EXPECT_EQ(PasswordManager::getInstance().getAccessLevelA(), PasswordManager::kUnlocked);
}

// Written for a fault: an edit that the controller never took was lost without a word. The
// panel application reports it from its own threads; the next tick covers the form with the
// not-saved overlay, which goes as the other overlays go, and the form stays.
TEST_F(PanelUi, AnEditNotSavedIsShownAtTheNextTick) {
    pastSplash();
    Controller::extendedPressed();
    tick();
    const auto plain = captureScreen();
    // The thread has ended before the checks, so a count of 0 means the report is waiting for the
    // tick and was not drawn from the other thread.
    std::thread([] { Controller::reportNotSaved(); }).join();
    EXPECT_EQ(Controller::notSavedCount(), 0) << "nothing is drawn off the panel thread";
    tick();
    EXPECT_GT(Controller::notSavedCount(), 0);
    EXPECT_TRUE(
        screentest::matchesGolden(capture(8, 8, 118, 70), "ui_overlay_not_saved", __FILE__));
    // With the tick above these six make seven, after which the overlay is gone and the menu looks
    // as before.
    tick(6);
    EXPECT_EQ(Controller::notSavedCount(), 0);
    EXPECT_EQ(captureScreen(), plain);
    EXPECT_EQ(Controller::getCurrentForm(), menu());
}

TEST_F(PanelUi, CancelOrBackOnThePasswordFormShowsTheStatusScreen) {
    pastSplash();
    // The keys are static functions, so their addresses can be called without an object.
    for (auto key : {&Controller::cancelPressed, &Controller::backPressed}) {
        // The round before ended on the status screen, so the menu is opened again for each key;
        // leaving the password form must lead to the status screen and not back to this menu.
        Controller::extendedPressed();
        Controller::statusAndAlarmPressed();
        ASSERT_EQ(Controller::getCurrentForm(), PasswordForm::getInstance());
        key();
        EXPECT_EQ(Controller::getCurrentForm(), StatusForm::getInstance());
        EXPECT_EQ(LEDs::ledStatus[LEDs::Status], 1);
    }
}

// Runs protection settings and button settings through the password manager and compares its
// answers. The queries can open the password form and the unlock combo resets the protections, so
// the order of the steps inside the loop matters.
TEST_F(PanelUi, AccessRules) {
    pastSplash();
    PasswordManager& pm = PasswordManager::getInstance();
    struct Case {
        int protectionA, protectionB;
        bool personalMenu; // the current node is not the personal menu in this tree
        BUTTONSETTINGS_TYPE button;
        bool unlocked;
        bool editing, button_ok, reducedQuick;
    } cases[] = {
        {0, 0, false, ButtonAllowed, false, true, true, false},
        {1, 0, false, ButtonDisabled, false, false, false, false},
        {6, 0, false, ButtonAnyAccess, false, false, false, true},
        {6, 0, false, ButtonAnyAccess, true, false, true, true},
        {0, 1, false, ButtonAllowed, false, true, true, false},
    };
    // The fourth case as an example: the combo raises the access level, then protection A becomes
    // 6 again. Editing is refused, but a ButtonAnyAccess button works because of the level,
    // whereas in the third case, without the combo, it is refused too.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "protection " << c.protectionA << "/" << c.protectionB
                                        << " button " << c.button << " unlocked " << c.unlocked);
        pm.initialize();
        Controller::statusPressed();
        if (c.unlocked)
            Controller::unlockComboPressed();
        // Set after the combo, which puts both protections to 0 and would undo these values.
        pm.setProtectionA(c.protectionA);
        pm.setProtectionB(c.protectionB);
        EXPECT_EQ(pm.showReducedQuickMenu(), c.reducedQuick);
        EXPECT_EQ(Controller::isEditingAllowed(), c.editing);
        // A refused edit has brought up the password form. Going back to the status screen lets
        // the check below see what buttonAllowed alone does.
        Controller::statusPressed();
        EXPECT_EQ(pm.buttonAllowed(c.button), c.button_ok);
        // A refused ButtonAnyAccess button asks for the password, since a password would help; a
        // ButtonDisabled one is refused without asking.
        EXPECT_EQ(Controller::getCurrentForm() == PasswordForm::getInstance(),
                  !c.button_ok && c.button == ButtonAnyAccess);
    }
    // These checks run with the state the last case left, protection 0 for A and 1 for B.
    EXPECT_TRUE(pm.isHandAllowed());
    EXPECT_TRUE(pm.isOffAllowed());
    EXPECT_FALSE(pm.isResetAllowed());
    // A button setting outside the values used above is refused rather than allowed.
    EXPECT_FALSE(pm.buttonAllowed(static_cast<BUTTONSETTINGS_TYPE>(7)));
}

// Unlike the password form, the combo works without leaving the menu. It raises both levels to 100
// and clears both protections, and a second press, when everything is already unlocked, adds its
// own line to the log.
TEST_F(PanelUi, UnlockComboGrantsFullAccessInPlaceAndIsLogged) {
    pastSplash();
    PasswordManager& pm = PasswordManager::getInstance();
    pm.setProtectionA(6);
    pm.setProtectionB(1);
    Controller::extendedPressed();
    Controller::unlockComboPressed();
    EXPECT_EQ(Controller::getCurrentForm(), menu());
    EXPECT_EQ(pm.getAccessLevelA(), 100);
    EXPECT_EQ(pm.getAccessLevelB(), 100);
    EXPECT_EQ(pm.getProtectionA(), 0);
    EXPECT_EQ(pm.getProtectionB(), 0);
    EXPECT_EQ(Controller::passwordAcceptedCount(), 7);
    Controller::unlockComboPressed();
    // Stops the test when the count is wrong, as the next line reads the first entry.
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_NE(audit[0].find("unlock"), std::string::npos);
}

TEST_F(PanelUi, ReducedQuickMenuListsOnlyItsFirstEntry) {
    pastSplash();
    PasswordManager::getInstance().setProtectionA(6);
    // Node 10000 is the quick menu; the main menu root is listed in full.
    Controller::extendedPressed();
    // Protection 6 makes showReducedQuickMenu true, as AccessRules shows, yet the main menu keeps
    // its seven entries.
    EXPECT_EQ(menu()->getNoOfItems(), 7);
}

// Compares counters around five ticks: the keyboard handler has to run exactly once in each, and
// the read-out log takes one sample per tick.
TEST_F(PanelUi, PeriodicGroupRunsOncePerTick) {
    pastSplash();
    const int before = KeyboardHandler::tickCount;
    const int samples = ReadOutLog::getLog(3).count;
    tick(5);
    EXPECT_EQ(KeyboardHandler::tickCount, before + 5);
    // Samples are checked only when a parameter is assigned to this log.
    if (ReadOutLog::getParamId(3) != 0) {
        // The count stops at the capacity: starting 2 below kSamples, five ticks give kSamples and
        // not kSamples + 3.
        EXPECT_EQ(ReadOutLog::getLog(3).count, std::min(samples + 5, ReadOutLog::kSamples));
    }
}

// Marks the data as changed while the tick itself is drawing. The mark must neither block the
// tick's own thread nor be lost, and it must lead to exactly one refresh in the following tick.
TEST_F(PanelUi, InvalidationFromInsideTheTickIsKeptForTheNextTick) {
    Controller::registerForm(Controller::FormKind::Parameter, &ProbeForm::get);
    pastSplash();
    Controller::setCurrentForm(ProbeForm::getInstance());
    tick(); // the first changed-data refresh after becoming current
    ProbeForm& probe = *ProbeForm::getInstance();
    const int updates = probe.updates;
    // The lambda runs from the probe's drawDynamic, on the same thread as the tick.
    probe.onDrawDynamic = [] { Controller::invalidateParameterData(); };
    tick();
    probe.onDrawDynamic = nullptr;
    // The mark came after this tick had passed its refresh, so the count is still the old one; the
    // next tick raises it by one and the tick after that finds nothing marked.
    EXPECT_EQ(probe.updates, updates) << "no refresh in the tick that invalidated";
    tick();
    EXPECT_EQ(probe.updates, updates + 1);
    tick();
    EXPECT_EQ(probe.updates, updates + 1);
    // The mutex is free again: another thread can mark the data.
    std::thread other([] { Controller::invalidateParameterData(); });
    other.join();
    tick();
    EXPECT_EQ(probe.updates, updates + 2);
}

TEST_F(PanelUi, DisplayLockSkipsTheWholeTick) {
    pastSplash();
    Controller::extendedPressed();
    tick();
    CommonController::lockDisplay();
    Controller::showAccessDenied();
    // Wipes the screen by hand, so that any drawing during the locked ticks would leave lit
    // pixels.
    Graphics::fillScreen(Types::White);
    tick(3);
    EXPECT_EQ(litCount(captureScreen()), 0);
    // The counter has not moved from 7: the overlay does not run out unseen while the display is
    // locked.
    EXPECT_EQ(Controller::accessDeniedCount(), 7);
    CommonController::unlockDisplay();
}

// Follows the entry of a shortcut digit by digit. Positions count characters, with the dash at 2,
// so the digits stand at 0, 1, 3 and 4, and a * is a digit not yet given. A * may be followed by
// nothing but further * characters.
TEST_F(PanelUi, ShortcutEntry) {
    pastSplash();
    ShortcutForm* f = ShortcutForm::getInstance();
    Controller::setCurrentForm(f);
    auto entry = [&] { return text(f->entryText()); };
    EXPECT_EQ(entry(), "0*-**");
    // Editing starts at the first position that is still blank, behind the leading 0.
    EXPECT_EQ(f->editPosition(), 1);
    f->rightPressed();
    EXPECT_EQ(f->editPosition(), 1) << "Right does not move past a *";
    f->upPressed();
    EXPECT_EQ(entry(), "00-**");
    f->rightPressed();
    EXPECT_EQ(f->editPosition(), 3) << "the dash is skipped";
    f->upPressed();
    f->rightPressed();
    f->upPressed(); // 00-00 cannot be made at the last position
    EXPECT_EQ(entry(), "00-01");
    // From 1 the step down goes to blank and not to 0, because 00-00 is not allowed; from blank
    // the next step down wraps to 9.
    f->downPressed();
    EXPECT_EQ(entry(), "00-0*");
    f->downPressed();
    EXPECT_EQ(entry(), "00-09");
    // Two steps left go from 4 to 3 and then over the dash to 1.
    f->leftPressed();
    f->leftPressed();
    EXPECT_EQ(f->editPosition(), 1);
    for (int i = 0; i < 10; ++i)
        f->upPressed(); // 0 -> 9 -> blanks the rest
    EXPECT_EQ(entry(), "0*-**");
    // The first step left reaches 0 and the second stays there.
    f->leftPressed();
    f->leftPressed();
    EXPECT_EQ(f->editPosition(), 0);
    f->downPressed(); // below 0: this and every later position blank
    EXPECT_EQ(entry(), "**-**");
    // With all digits blank OK opens the main menu, node 10.
    f->okPressed();
    EXPECT_EQ(Controller::getCurrentForm(), menu());
    EXPECT_EQ(currentId(), 10);
    EXPECT_TRUE(Controller::m_extendedMenuActive);
}

// The title has room for 39 characters: 38 and a colon just fit, 39 leave no room for it, and an
// empty title becomes a lone colon.
TEST_F(PanelUi, HelpTitleColonAndHeaderBound) {
    HelpForm* help = HelpForm::getInstance();
    for (auto [len, colon] : {std::pair{38, true}, std::pair{39, false}, std::pair{0, true}}) {
        std::vector<unsigned short> t(static_cast<size_t>(len), 'x');
        t.push_back(0);
        textarea::copyText(help->getTitle(), HelpForm::kTitleUnits, t.data());
        help->addColon();
        const std::string got = text(help->titleArea().peekText());
        EXPECT_EQ(got.size(), static_cast<size_t>(len + (colon ? 1 : 0))) << len;
    }
    // Repeats the refresh to show that the header text is bounded and ends at 19 characters
    // however often it is updated.
    for (int i = 0; i < 40; ++i)
        help->updateContents();
    EXPECT_EQ(text(help->headerArea().peekText()).size(), 19u);
}

// A text page sliced its text into lines of 24 characters, wider than the line in the
// proportional font: the Help page read "For support, contact..." / "r service partner.". The
// text is wrapped by pixels; a text with more lines than the screen shows scrolls.
std::vector<std::string> shownPageLines(const ListForm* page) {
    // Collects the lines that are in use, which are those with a height above 0, and checks on the
    // way that each is narrower than its area.
    std::vector<std::string> lines;
    for (int k = 0; k < page->getVisibleLines(); ++k)
        if (page->line(k).getHeight() > 0) {
            lines.push_back(text(page->line(k).peekText()));
            EXPECT_LT(Font::normalFont.stringWidth(page->line(k).peekText()),
                      page->line(k).getWidth())
                << "drawn uncut: " << lines.back();
        }
    // Blank lines below the text would otherwise count as shown lines and spoil the step counts of
    // the caller.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

TEST_F(PanelUi, TextPagesShowTheirWholeTextWrappedToTheLineWidth) {
    pastSplash();
    Controller::extendedPressed();
    Controller::selectChild(0); // "Event log"
    Controller::selectChild(2); // "Help"
    ASSERT_EQ(Controller::getCurrentForm(), ListForm::getInstance());
    const ListForm* page = ListForm::getInstance();
    const std::string help = "For support, contact your service partner.  ";
    const std::vector<std::string> lines = shownPageLines(page);
    EXPECT_EQ(lines, (std::vector<std::string>{"For support, contact", "your service partner."}));
    // The two blanks at the end of the text appear in no line; the check leaves out blanks at the
    // end.
    EXPECT_TRUE(wrappedtext::holdsWholeText(help, lines));
    EXPECT_EQ(page->getSelector().getTotalItems(), 1) << "the whole text is shown";
    const int top = MenuCanvasForm::menuLine.getHeight();
    EXPECT_TRUE(
        screentest::matchesGolden(capture(0, top, 128, 80 - top), "text_page_help", __FILE__));

    // The longest text a page holds, more lines than the screen shows: Down scrolls it line by
    // line, then goes on to the next page.
    Controller::backPressed();
    // Two steps back lead from the page over "Event log" to the main menu, from where the sensor
    // pages are reached.
    Controller::backPressed();
    std::string longest;
    // Each word with its blank takes six bytes, so the loop ends as soon as another word would no
    // longer fit.
    for (int i = 0; longest.size() < ListForm::kTextBytes - 5; ++i)
        longest += "Word" + std::to_string(i % 10) + " ";
    longest.resize(ListForm::kTextBytes);
    // Stored for node 24 before its page is opened, since the page takes its text when it is
    // shown.
    model.setSensorInfo(longest, 24);
    Controller::selectChild(3); // "Sensor info"
    Controller::selectChild(0); // "Part number"
    ASSERT_EQ(Controller::getCurrentForm(), ListForm::getInstance());
    ASSERT_EQ(currentId(), 24);
    const int shown = static_cast<int>(shownPageLines(page).size());
    ASSERT_GT(page->getTextLines(), shown);
    // The selector counts the possible top lines and not the lines of text: 10 lines with 4 on the
    // screen can start at 7 places, 10 - 4 + 1.
    EXPECT_EQ(page->getSelector().getTotalItems(), page->getTextLines() - shown + 1);
    std::vector<std::string> all = shownPageLines(page);
    // A step down moves the text by one line, so just the lowest line is new. The first screen and
    // these added lines together must give the whole text, with no line skipped or repeated.
    for (int step = 1; step <= page->getTextLines() - shown; ++step) {
        Controller::downPressed();
        ASSERT_EQ(currentId(), 24);
        EXPECT_EQ(page->getSelector().getTopVisibleItem(), step);
        all.push_back(shownPageLines(page).back());
    }
    EXPECT_TRUE(wrappedtext::holdsWholeText(longest, all));
    // The last line is already on the screen, so this step leaves the page.
    Controller::downPressed();
    EXPECT_EQ(currentId(), 25) << "past the end Down goes to the next page";
    Controller::upPressed();
    EXPECT_EQ(currentId(), 24);
    EXPECT_EQ(page->getSelector().getTopVisibleItem(), 0) << "a page opens at its start";
    Controller::upPressed();
    EXPECT_NE(currentId(), 24) << "at its start Up goes to the previous page";
}

TEST_F(PanelUi, AlarmWarningLineTakesItsHeightFromTheMainArea) {
    pastSplash();
    StatusForm* status = StatusForm::getInstance();
    const int bottom = status->statusLine().getY();
    MainArea* area = status->getMainArea();
    // Without an alarm or warning the main area reaches down to the status line; below, the alarm
    // line stands between the two and the main area has given up that height.
    EXPECT_EQ(area->getY() + area->getHeight(), bottom);
    // The event is entered before the warning is raised, so the line finds the short text when it
    // is drawn.
    activeEvent(733, 162, "Filter dirty");
    set(kWarning, 733);
    tick();
    EXPECT_EQ(area->getY() + area->getHeight(), status->alarmLine().getY());
    EXPECT_EQ(status->alarmLine().getY() + status->alarmLine().getHeight(), bottom);
    EXPECT_GT(litCount(capture(status->alarmLine())), 0);
}

TEST_F(PanelUi, CopyFormShowsProgressAndReturnsAfterTheFinish) {
    pastSplash();
    Controller::extendedPressed();
    SetupLinkForm* copy = SetupLinkForm::getInstance();
    copy->setAction(2);
    // Remembers the menu as the form to return to when the copy has finished.
    Controller::storeCurrentForm();
    Controller::setCurrentForm(copy);
    copy->setStatus(static_cast<CopyForm::CopyStatus>(1));
    // A value above 100 is shown as 100%.
    copy->setProgress(150);
    tick();
    EXPECT_EQ(text(CopyForm::progressText), "100%");
    copy->setProgress(7);
    // Several ticks, because the title is refreshed while the form is shown and a digit added
    // again and again would show up here.
    tick(3);
    EXPECT_EQ(text(CopyForm::progressText), " 07%");
    EXPECT_EQ(text(MenuCanvasForm::menuLine.name().peekText()), "Main Menu 2")
        << "the action's digit is appended once";
    const int bar = CopyForm::menuHeight + 26;
    // At 7 percent the done part reaches x 14 but not x 22, eight pixels further right.
    EXPECT_TRUE(captureScreen().at(14, bar)) << "the done part is inverted";
    EXPECT_FALSE(captureScreen().at(14 + 8, bar));

    // Starts a countdown: the form is still shown after six ticks and the stored form returns with
    // the seventh.
    copy->setStatus(CopyForm::Finished);
    tick(6);
    EXPECT_EQ(Controller::getCurrentForm(), copy);
    tick();
    EXPECT_EQ(Controller::getCurrentForm(), menu());

    // A copy function is marked as running and the operation is locked. Of the statuses tried, 11,
    // 15 and 2 leave it running, and 3 ends it and lifts the lock.
    CommonController::activeCopyFunction = 5;
    CommonController::lockMMI();
    for (int s : {11, 15, 2})
        CommonController::setStatus(s);
    EXPECT_EQ(CommonController::activeCopyFunction, 5);
    CommonController::setStatus(3);
    EXPECT_EQ(CommonController::activeCopyFunction, 0);
    EXPECT_FALSE(CommonController::mmiLockedState);
}

// Sets widths from the full screen down to 0 on the area and draws it, to show that the columns
// are squeezed to fit and that the drawing returns even when there is no room at all.
TEST_F(PanelUi, ReadOutColumnsFitAnyBoxWidth) {
    pastSplash();
    DoubleLineReadOut* area = DoubleLineReadOut::getInstance();
    for (int w : {128, 60, 24, 3, 0}) {
        SCOPED_TRACE(w);
        area->setCoordinates(0, 12, static_cast<uint8_t>(w), 50);
        area->drawStatic();
        area->drawDynamic(); // the squeeze loop ends whatever the width
        for (int line = 0; line < area->getShownLines(); ++line)
            for (int c = 0; c < 3; ++c) {
                const auto& a = area->area(line, c);
                EXPECT_LE(a.getX() + a.getWidth(), 128) << line << "/" << c;
            }
    }
    // The area is shared by the whole process, so the status form lays it out again at its normal
    // size.
    StatusForm::getInstance()->setupScreen();
}

} // namespace
