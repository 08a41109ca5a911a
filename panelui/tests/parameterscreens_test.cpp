// The parameter, calibration and event-log screens driven by keys: the parameter selector over
// a leaf of test parameters, the screens of real menu nodes through the panel controller, and
// the event list and detail views, checked on the frame buffer and the requests raised.

#include "FakeParameter.h"
#include "ScreenImage.h"
#include "Utf16Text.h"
#include "WrappedText.h"

#include "panelui/CalibrationForms.h"
#include "panelui/CalibrationGasses.h"
#include "panelui/Controller.h"
#include "panelui/DataModel.h"
#include "panelui/EventLogForms.h"
#include "panelui/Graphics.h"
#include "panelui/LcpEventLog.h"
#include "panelui/ParamData.h"
#include "panelui/ParameterForms.h"
#include "panelui/ParameterSelector.h"
#include "panelui/PasswordManager.h"
#include "panelui/StatusForm.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using screentest::capture;
using screentest::matchesGolden;

namespace {

// A leaf over test parameters; the selected parameter and the common index are kept here.
class FakeLeaf : public Leaf {
public:
    explicit FakeLeaf(std::vector<FakeParameter*> ps)
        : Leaf(900, Component::ParameterLeafType, 0), params(std::move(ps)) {}

    void getName(unsigned short* buf, unsigned n) override { textarea::copyText(buf, n, "Group"); }
    void getMenuId(unsigned short* buf, unsigned n) override { textarea::copyText(buf, n, "9-1"); }
    ParameterData* getParameter(DMMemory*, int i) override {
        return i >= 0 && i < static_cast<int>(params.size()) ? params[static_cast<size_t>(i)]
                                                             : nullptr;
    }
    int getNumberOfParameters() override { return static_cast<int>(params.size()); }
    int getSelectedParameter() override { return selected; }
    void setSelectedParameter(int i) override { selected = i; }
    void setCommonArrayIndex(unsigned index) override {
        commonIndices.push_back(static_cast<int>(index));
        for (FakeParameter* p : params)
            p->index = static_cast<int>(index);
    }

    std::vector<FakeParameter*> params;
    int selected = 0;
    std::vector<int> commonIndices;
};

FakeParameter numberParameter(int number) {
    FakeParameter p;
    p.number = number;
    p.value = 5;
    return p;
}

std::string text(const unsigned short* t) {
    return narrow(t);
}

// The screen under the head and menu lines, whose symbols follow the alarm state and ticks.
screentest::Bitmap body() {
    return capture(0, 16, 128, 64);
}

class ParameterScreens : public ::testing::Test {
protected:
    void SetUp() override {
        Graphics::restoreInitialState();
        setenv("TZ", "UTC", 1);
        tzset();
        model.requestHandler = [this](int code, int value) {
            requests.emplace_back(code, value);
            return 0;
        };
        model.init();
        model.init(); // the second run finds the model ready
        {
            // Every test starts from the values of the first: the walks change values, and a
            // write leaves its record waiting for the controller's echo.
            static std::vector<std::int32_t> initial;
            std::lock_guard<std::mutex> g(ParamData::mutex());
            if (initial.empty())
                for (Parameter* p : ParamData::paramVtor)
                    initial.push_back(p->intValue);
            for (size_t i = 0; i < initial.size() && i < ParamData::paramVtor.size(); ++i) {
                ParamData::paramVtor[i]->valid = 1;
                ParamData::paramVtor[i]->intValue = initial[i];
            }
        }
        std::fill(std::begin(Composite::selectedChild), std::end(Composite::selectedChild), 0);
        std::fill(std::begin(Composite::firstVisibleChild), std::end(Composite::firstVisibleChild),
                  0);
        CommonController::restoreInitialState();
        DataModelImpl::getInstance().selectMenu(NoMenu);
        PasswordManager& pm = PasswordManager::getInstance();
        pm.initialize();
        pm.setPanelPassword(PasswordManager::kDefaultPanelPassword);
        registerParameterScreens();
        // Past the splash screen, so that the keys reach the forms.
        for (int i = 0; i < 20 && Controller::getCurrentForm() != StatusForm::getInstance(); ++i)
            CommonController::update();
        ASSERT_EQ(Controller::getCurrentForm(), StatusForm::getInstance());
        Controller::m_extendedMenuActive = false;
        EditorCanvas::readOnlyInfo.clear();
        LcpEventLog::clear();
        CalibrationGasses::resetGasses();
        CalibrationGasses::setAborted(0);
        selector.initialize();
    }
    void TearDown() override {
        model.requestHandler = [](int, int) { return 0; };
        LcpEventLog::clear();
    }

    // Shows a leaf of test parameters in the selector's usual box.
    void show(FakeLeaf& leaf) {
        selector.setParameter(&leaf);
        selector.setCoordinates(0, 16, 128, 64);
        selector.updateContents();
        selector.drawStatic();
    }

    // Down the main menu to the node at the given child positions, through the controller.
    static void openNode(std::initializer_list<int> path) {
        Controller::extendedPressed();
        for (int i : path) {
            for (int k = 0; k < i; ++k)
                Controller::downPressed();
            Controller::okPressed();
        }
    }
    static int currentId() { return DataModelImpl::getInstance().getCurrentId(); }

    ParamData& model = ParamData::getInstance();
    ParameterSelector& selector = ParameterSelector::getInstance();
    std::vector<std::pair<int, int>> requests;
};

// ---- the parameter selector ----

TEST_F(ParameterScreens, LeafWithoutParametersShowsNothingAndOkDoesNothing) {
    FakeLeaf empty({});
    show(empty);
    EXPECT_EQ(text(selector.getNumberArea().peekText()), "");
    EXPECT_EQ(text(selector.getNameArea().peekText()), "");
    EXPECT_EQ(selector.getSelector().getTotalItems(), 0);
    EXPECT_EQ(EditorCanvas::parameterEditor, &BlankEditor::getInstance());
    EXPECT_FALSE(selector.okPressed());
    EXPECT_FALSE(selector.getEditor()->isActive());
}

TEST_F(ParameterScreens, UpAndDownWrapOverTheLeafsParameters) {
    FakeParameter a = numberParameter(311), b = numberParameter(312), c = numberParameter(313);
    FakeLeaf leaf({&a, &b, &c});
    leaf.selected = 1;
    show(leaf);
    EXPECT_EQ(text(selector.getNumberArea().peekText()), "3-12");
    struct Step {
        bool up;
        int number;
        const char* shown;
    };
    for (const Step& s : {Step{true, 311, "3-11"}, Step{true, 313, "3-13"},
                          Step{false, 311, "3-11"}, Step{false, 312, "3-12"}}) {
        EXPECT_FALSE(s.up ? selector.upPressed() : selector.downPressed());
        EXPECT_EQ(text(selector.getNumberArea().peekText()), s.shown);
        EXPECT_EQ(selector.getParameterNumber(), s.number);
    }
    EXPECT_EQ(selector.getEditor(), &SingleValueEditor::getInstance());
    EXPECT_EQ(text(selector.getNameArea().peekText()), "name");
}

// Written for a fault: the number was shown as the bare figure ("211"), without the dash
// between the group and the item.
TEST_F(ParameterScreens, NumberShowsTheGroupADashAndTheItemInTwoDigits) {
    const struct {
        int number;
        const char* shown;
    } cases[] = {{110, "1-10"}, {621, "6-21"}, {211, "2-11"},
                 {705, "7-05"}, {760, "7-60"}, {0, "0"}};
    for (const auto& c : cases) {
        FakeParameter p = numberParameter(c.number);
        FakeLeaf leaf({&p});
        show(leaf);
        EXPECT_EQ(text(selector.getNumberArea().peekText()), c.shown) << c.number;
    }
}

TEST_F(ParameterScreens, BackEndsTheEditFirstAndThenLeavesTheLeafAtItsFirstParameter) {
    FakeParameter a = numberParameter(311);
    FakeParameter choice = numberParameter(312);
    choice.type = 0;
    choice.dataType = 9;
    choice.value = 3;
    choice.choices = {3, 4, 5};
    choice.choiceText = {{3, "Off"}, {4, "On"}, {5, "Auto"}};
    FakeLeaf leaf({&a, &choice});
    leaf.selected = 1;
    show(leaf);
    selector.okPressed();
    ASSERT_TRUE(selector.getEditor()->isActive());
    // While editing, the scroll bar column is cleared for the editor.
    EXPECT_EQ(screentest::litCount(capture(120, 16, 8, 40)), 0);
    EXPECT_TRUE(selector.backPressed());
    EXPECT_FALSE(selector.getEditor()->isActive());
    EXPECT_EQ(leaf.selected, 1);
    EXPECT_FALSE(selector.backPressed());
    EXPECT_EQ(leaf.selected, 0);
    EXPECT_TRUE(choice.writes.empty());
}

TEST_F(ParameterScreens, ArrayGroupStepsTheCommonIndexOverLegalIndicesWithWrapping) {
    FakeParameter a = numberParameter(711), b = numberParameter(721);
    for (FakeParameter* p : {&a, &b}) {
        p->type = 2;
        p->indices = 4;
        p->illegal = {1};
        p->index = 3;
    }
    FakeLeaf leaf({&a, &b});
    show(leaf);
    // In an array group each parameter is a single value; the index is the group's.
    EXPECT_EQ(selector.getEditor(), &SingleValueEditor::getInstance());
    selector.rightPressed();
    selector.rightPressed();
    selector.leftPressed();
    selector.leftPressed();
    EXPECT_EQ(leaf.commonIndices, (std::vector<int>{0, 2, 0, 3}));

    ParameterForm* form = ParameterForm::getInstance();
    form->setParameter(&leaf);
    form->updateContents();
    EXPECT_EQ(text(MenuCanvasForm::menuLine.name().peekText()), "Group - 3");
    EXPECT_EQ(text(MenuCanvasForm::menuLine.id().peekText()), "9-1");
}

TEST_F(ParameterScreens, ArrayParameterOfAnOrdinaryLeafTellsTheLeafItsNewIndex) {
    FakeParameter plain = numberParameter(311);
    FakeParameter array = numberParameter(312);
    array.type = 2;
    array.indices = 3;
    FakeLeaf leaf({&plain, &array});
    leaf.selected = 1;
    show(leaf);
    ASSERT_EQ(selector.getEditor(), &ArrayValueEditor::getInstance());
    EXPECT_GT(selector.getColumn1Width(), 0);
    selector.okPressed(); // the index editor
    selector.upPressed();
    EXPECT_EQ(leaf.commonIndices, (std::vector<int>{1}));
    selector.cancelPressed();
}

TEST_F(ParameterScreens, GasSelectorGoesOnOnlyWhenTheStepIsDoneAndWriteable) {
    GasSelector& gas = GasSelector::getInstance();
    gas.initialize();
    FakeParameter prompt = numberParameter(622);
    prompt.type = 0;
    prompt.dataType = 26; // a step confirmed with OK
    gas.setParameter(&prompt);
    gas.setCoordinates(0, 16, 128, 64);
    EXPECT_EQ(text(gas.getStepText().peekText()), "name");
    EXPECT_TRUE(gas.okPressed());
    prompt.writeable = 1;
    EXPECT_FALSE(gas.okPressed());

    FakeParameter reference = numberParameter(636);
    reference.dataType = 25;
    reference.value = 40;
    gas.initialize();
    gas.setParameter(&reference);
    gas.setCoordinates(0, 16, 128, 64);
    EXPECT_FALSE(gas.okPressed()); // starts editing
    EXPECT_TRUE(SingleValueEditor::getInstance().isActive());
    EXPECT_TRUE(gas.backPressed() || gas.cancelPressed());
}

// ---- screens of real nodes ----

TEST_F(ParameterScreens, ParameterLeafEditWalkWritesTheChoiceAndDrawsTheScreen) {
    openNode({1, 0}); // Settings -> Autostart
    ASSERT_EQ(currentId(), 17);
    ASSERT_EQ(Controller::getCurrentForm(), ParameterForm::getInstance());
    EXPECT_EQ(selector.getParameterNumber(), 211);
    EXPECT_TRUE(matchesGolden(body(), "parameter_leaf", __FILE__));
    requests.clear();
    Controller::okPressed();
    ASSERT_TRUE(selector.getEditor()->isActive());
    Controller::downPressed();
    EXPECT_TRUE(matchesGolden(body(), "parameter_leaf_editing", __FILE__));
    Controller::okPressed();
    EXPECT_FALSE(selector.getEditor()->isActive());
    // The new choice goes to the controller; the other requests are the refreshes of reads.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), std::make_pair(167, 78));
    // Back leaves the leaf for its menu.
    Controller::backPressed();
    EXPECT_EQ(currentId(), 16);
}

// The sensor side has answered a status step: the model holds the new value.
void setModelValue(int id, int value) {
    std::lock_guard<std::mutex> g(ParamData::mutex());
    int found = 0;
    for (Parameter* p : ParamData::paramVtor)
        if (static_cast<int>(p->id) == id) {
            p->intValue = value;
            p->valid = 1;
            ++found;
        }
    ASSERT_GT(found, 0);
}

bool requested(const std::vector<std::pair<int, int>>& requests, int code) {
    return std::any_of(requests.begin(), requests.end(),
                       [code](const auto& r) { return r.first == code; });
}

// The step text; the value under it is the editor's and follows the model.
screentest::Bitmap stepRegion() {
    return capture(0, 16, 128, 40);
}

class CalibrationWalk : public ParameterScreens {
protected:
    // Turbidity: 38 start, 57 status, 58 action, 59 reference value, 60 status,
    // 61 confirmation, 62 status, 63 result.
    void SetUp() override {
        ParameterScreens::SetUp();
        openNode({5, 2});
        ASSERT_EQ(currentId(), 38);
        ASSERT_EQ(Controller::getCurrentForm(), cal);
    }
    // OK until the walk leaves the step (an editing step takes two).
    void confirm() {
        const int index = cal->getIndex();
        for (int i = 0; i < 3 && Controller::getCurrentForm() == cal && cal->getIndex() == index;
             ++i)
            Controller::okPressed();
    }
    // The status step shown answers "DONE"; the next refresh goes on with the walk.
    void statusDone(int id) {
        ASSERT_EQ(Controller::getCurrentForm(), ParameterStatusDisplay::getInstance());
        setModelValue(id, CalibrationForm::kDoneValue);
        ParameterStatusDisplay::getInstance()->updateContents();
        ASSERT_EQ(Controller::getCurrentForm(), cal);
    }
    // Up to the confirmation step.
    void walkToConfirmation() {
        EXPECT_EQ(cal->getSteps(), 8);
        EXPECT_TRUE(matchesGolden(stepRegion(), "calibration_start", __FILE__));
        confirm();
        EXPECT_TRUE(requested(requests, 38));
        EXPECT_EQ(cal->getIndex(), 2); // past the status step already
        EXPECT_TRUE(matchesGolden(stepRegion(), "calibration_status", __FILE__));
        statusDone(57);
        EXPECT_EQ(cal->getStep()->getParameterNumber(), 635);
        confirm();
        EXPECT_EQ(cal->getStep()->getParameterNumber(), 636);
        confirm();
        EXPECT_TRUE(requested(requests, 59));
        statusDone(60);
        ASSERT_EQ(cal->getStep()->getParameterDataType(), CalibrationForm::kConfirmationStep);
        EXPECT_TRUE(matchesGolden(stepRegion(), "calibration_confirmation", __FILE__));
    }

    CalibrationForm* cal = CalibrationForm::getInstance();
};

TEST_F(CalibrationWalk, ToDoneThroughEveryStep) {
    walkToConfirmation();
    confirm();
    statusDone(62);
    EXPECT_EQ(cal->getIndex(), 7);
    EXPECT_EQ(cal->getStep()->getParameterNumber(), 640);
    confirm();
    EXPECT_EQ(currentId(), 35); // back in the calibration menu
    EXPECT_FALSE(CalibrationGasses::displayTargetGas());
}

TEST_F(CalibrationWalk, CancelAtTheConfirmationSkipsTheRemainingSteps) {
    walkToConfirmation();
    requests.clear();
    Controller::leftPressed(); // "Cancel"
    Controller::okPressed();
    EXPECT_NE(std::find(requests.begin(), requests.end(), std::make_pair(61, 88)), requests.end());
    EXPECT_EQ(currentId(), 35);
    EXPECT_FALSE(requested(requests, 62));
}

TEST_F(CalibrationWalk, BackStepsBackButNotFromTheFirstStep) {
    EXPECT_FALSE(cal->backPressed());
    confirm();
    statusDone(57);
    confirm();
    ASSERT_EQ(cal->getIndex(), 3);
    EXPECT_TRUE(cal->backPressed());
    EXPECT_EQ(cal->getIndex(), 2);
    EXPECT_EQ(cal->getStep()->getParameterNumber(), 635);
}

// A status step whose answer never came could be left only with the Quick key: Back and Cancel
// wait with it, and once it has waited past the bound either leaves the calibration, asks for
// its abort and starts it over next time.
TEST_F(CalibrationWalk, AStatusStepWithoutAnswerIsLeftWithBackOrCancelAfterTheBound) {
    static std::uint64_t nowMs = 1000000;
    auto* const realClock = ParameterStatusDisplay::clockMs;
    ParameterStatusDisplay::clockMs = [] { return nowMs; };
    for (bool useCancel : {false, true}) {
        SCOPED_TRACE(useCancel ? "Cancel" : "Back");
        if (currentId() != 38)
            Controller::okPressed(); // the calibration again, from the calibration menu
        ASSERT_EQ(currentId(), 38);
        ASSERT_EQ(cal->getIndex(), 0);
        confirm();
        ASSERT_EQ(Controller::getCurrentForm(), ParameterStatusDisplay::getInstance());
        auto key = [&] { useCancel ? Controller::cancelPressed() : Controller::backPressed(); };
        nowMs += ParameterStatusDisplay::kAnswerBoundMs - 1;
        key();
        EXPECT_EQ(Controller::getCurrentForm(), ParameterStatusDisplay::getInstance());
        EXPECT_EQ(currentId(), 38);
        requests.clear();
        nowMs += 1;
        key();
        EXPECT_EQ(currentId(), 35); // back in the calibration menu
        EXPECT_EQ(std::count(requests.begin(), requests.end(), std::make_pair(146, 0)), 1);
    }
    ParameterStatusDisplay::clockMs = realClock;
}

// ---- the event log ----

void addEvent(int id, int kind, const std::string& message) {
    LcpEvent e(id, kind, 1700000000L + id);
    e.setText(message);
    e.setTypeString(kind == 163 ? "Alarm" : "Warning");
    LcpEventLog::addLogEntry(e);
}

// The detail lines sliced the event text by character count, and the proportional font did
// not fit 23 characters: a line was cut with "..." and the next went on after the cut letters
// ("TPB1 is draining to ..." / "ge"). The text is wrapped by pixels to the line areas' width.
std::vector<std::string> detailTextLines(const AlarmDetailForm* detail) {
    std::vector<std::string> lines;
    for (int i = 1; i < detail->getNumberOfLines() && i < AlarmDetailForm::kDetailLines; ++i)
        lines.push_back(text(detail->detailLine(i)));
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

TEST_F(ParameterScreens, DetailLinesWrapTheWholeTextToTheLineWidth) {
    const std::string sixty = "ABCDEFGHIJKLMNOPQRSTUVW"
                              "abcdefghijklmnopqrstuvw"
                              "0123456789XYZ!";
    ASSERT_EQ(sixty.size(), 60u);
    struct Case {
        std::string text;
        bool graph;
        int count;                      // detail lines, the time stamp's included
        std::vector<std::string> lines; // lines 1.. (empty: only the whole text is checked)
    };
    const std::string long200(200, 'x');
    const std::vector<Case> cases = {
        {"TPB1 is draining to bilge", false, 5, {"TPB1 is draining to", "bilge"}},
        {"Low pressure in sample point 2", false, 5, {"Low pressure in", "sample point 2"}},
        {"Sensor failure", false, 5, {"Sensor failure"}},
        {sixty, false, 5, {}},
        {std::string(23, 'a') + "b", false, 5, {}},
        // A long text: every line of it can be scrolled to.
        {long200, false, 0, {}},
    };
    AlarmDetailForm* detail = AlarmDetailForm::getInstance();
    const Font& font = Font::normalFont;
    for (const Case& c : cases) {
        LcpEventLog::clear();
        addEvent(7, 163, c.text);
        detail->setAlarm(0, c.graph);
        SCOPED_TRACE(c.text);
        const std::vector<std::string> lines = detailTextLines(detail);
        if (c.count > 0)
            EXPECT_EQ(detail->getNumberOfLines(), c.count);
        else
            EXPECT_EQ(detail->getNumberOfLines(), 1 + static_cast<int>(lines.size()));
        EXPECT_EQ(detail->getSelector().getTotalItems(), detail->getNumberOfLines())
            << "the scroll bar covers every line";
        EXPECT_EQ(text(detail->detailLine(0)), "2023-11-14 22:13:27");
        if (!c.lines.empty()) {
            EXPECT_EQ(lines, c.lines);
        }
        EXPECT_TRUE(wrappedtext::holdsWholeText(c.text, lines));
        for (int i = 1; i < detail->getNumberOfLines(); ++i)
            EXPECT_LT(font.stringWidth(detail->detailLine(i)), detail->getLineWidth())
                << "line " << i << " is drawn uncut";
    }
    // With the graph line the text keeps to the short view.
    LcpEventLog::clear();
    addEvent(7, 163, long200);
    detail->setAlarm(0, true);
    EXPECT_EQ(detail->getNumberOfLines(), 6);
    EXPECT_EQ(text(detail->typeLine().peekText()), "Alarm");
    EXPECT_EQ(text(detail->typeLine().peekId()), " [A 7]");
}

// Every event of the table, with its widest data, is shown whole in the detail view.
TEST_F(ParameterScreens, EveryEventTextOfTheTableShowsWholeInTheDetailView) {
    AlarmDetailForm* detail = AlarmDetailForm::getInstance();
    std::size_t longest = 0;
    for (const EventMsg& m : wrappedtext::widestEvents()) {
        const std::string full = m.asText();
        longest = std::max(longest, full.size());
        LcpEventLog::clear();
        addEvent(7, 163, full);
        detail->setAlarm(0, false);
        SCOPED_TRACE(full);
        EXPECT_TRUE(wrappedtext::holdsWholeText(full, detailTextLines(detail)));
        EXPECT_EQ(detail->getSelector().getTotalItems(), detail->getNumberOfLines());
        for (int i = 1; i < detail->getNumberOfLines(); ++i)
            EXPECT_LT(Font::normalFont.stringWidth(detail->detailLine(i)), detail->getLineWidth());
    }
    EXPECT_GE(longest, 86u) << "the longest texts of the table were fed";

    // As the screen shows it: the text over three lines, none cut.
    LcpEventLog::clear();
    addEvent(186, 163, "TPB1 is draining to bilge. Low pressure in sample point 2");
    openNode({0, 0}); // Event log -> Show
    Controller::okPressed();
    ASSERT_EQ(Controller::getCurrentForm(), detail);
    EXPECT_TRUE(matchesGolden(body(), "event_detail_wrapped", __FILE__));
}

TEST_F(ParameterScreens, EventLogListAndDetailViews) {
    openNode({0, 0}); // Event log -> Show
    AlarmLogForm* log = AlarmLogForm::getInstance();
    ASSERT_EQ(Controller::getCurrentForm(), log);
    Controller::okPressed();
    EXPECT_EQ(Controller::getCurrentForm(), log); // nothing to show
    Controller::backPressed();
    ASSERT_EQ(currentId(), 11);

    addEvent(12, 162, "Low flow at the sample inlet");
    addEvent(31, 163, "Sensor failure");
    addEvent(40, 162, "Cleaning overdue");
    Controller::okPressed();
    ASSERT_EQ(Controller::getCurrentForm(), log);
    EXPECT_EQ(log->getEntries(), 3);
    Controller::downPressed();
    EXPECT_TRUE(matchesGolden(body(), "event_log_list", __FILE__));

    AlarmDetailForm* detail = AlarmDetailForm::getInstance();
    Controller::okPressed();
    ASSERT_EQ(Controller::getCurrentForm(), detail);
    EXPECT_EQ(detail->getEventNumber(), 31);
    EXPECT_EQ(detail->getLogIndex(), 1);
    EXPECT_EQ(text(MenuCanvasForm::menuLine.id().peekText()), std::string("\x88") + "1");
    EXPECT_TRUE(matchesGolden(body(), "event_detail", __FILE__));
    Controller::rightPressed();
    EXPECT_EQ(detail->getEventNumber(), 40);
    Controller::leftPressed();
    Controller::leftPressed();
    EXPECT_EQ(detail->getEventNumber(), 12);
    Controller::backPressed();
    ASSERT_EQ(Controller::getCurrentForm(), log);
    EXPECT_EQ(log->getSelector().getSelectedIndex(), 0);
}

TEST_F(ParameterScreens, LogWhoseFirstEntryHasNumberZeroOpensNoDetails) {
    addEvent(0, 161, "Started");
    AlarmLogForm* log = AlarmLogForm::getInstance();
    log->initialize();
    log->okPressed();
    EXPECT_NE(Controller::getCurrentForm(), AlarmDetailForm::getInstance());
}

} // namespace
