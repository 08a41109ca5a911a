// The panel menu tree: every node of the main menu in one table. Node ids share the number
// space of the parameters and panel texts; a node's name and menu number are the panel texts of
// its id. Rows are in table order, which is the order the menus list their children in.

#include <iterator>

#include "panelui/DataModel.h"

namespace {

constexpr int kMenu = Component::Menu;
constexpr int kParams = Component::ParameterLeafType;
constexpr int kSpecial = Component::SpecialLeaf;
constexpr int kText = Component::TextPage;
constexpr int kCalibration = Component::CalibrationLeafType;
constexpr int kEventLog = Component::kEventLogSpecial;
constexpr int kTextPage = Component::kTextPageSpecial;

// Parameter lists. A list may name a step twice: the calibrations return to a shared step.
constexpr std::int32_t kEventLogShow[] = {12};
constexpr std::int32_t kEventLogStatus[] = {155};
constexpr std::int32_t kHelp[] = {14};
constexpr std::int32_t kResetAlarms[] = {15};
constexpr std::int32_t kAutoStart[] = {167};
constexpr std::int32_t kTimeAndDate[] = {139};
constexpr std::int32_t kPahRange[] = {168};
constexpr std::int32_t kDisplayPah[] = {169};
constexpr std::int32_t kLanSetup[] = {148, 149, 150, 151, 152, 153, 154};
constexpr std::int32_t kPartNumber[] = {24};
constexpr std::int32_t kSerialNumber[] = {25};
constexpr std::int32_t kSwRevision[] = {26};
constexpr std::int32_t kOsRevision[] = {27};
constexpr std::int32_t kLocalControl[] = {29};
constexpr std::int32_t kResetPassword[] = {30};
constexpr std::int32_t kDiagnostics[] = {31};
constexpr std::int32_t kUpdateSoftware[] = {32};
constexpr std::int32_t kSaveSetup[] = {33};
constexpr std::int32_t kRestoreSetup[] = {34};
constexpr std::int32_t kVerification[] = {36};
constexpr std::int32_t kPhCalibration[] = {37, 46, 47, 48, 49, 50, 47, 51, 52, 53, 47, 54, 55, 56};
constexpr std::int32_t kTurbCalibration[] = {38, 57, 58, 59, 60, 61, 62, 63};
constexpr std::int32_t kPahCalibration[] = {39, 64, 65, 66, 67, 68, 69, 67, 70, 71, 72};
constexpr std::int32_t kStartDate[] = {140};
constexpr std::int32_t kEndDate[] = {141};
constexpr std::int32_t kSaveLog[] = {44};

template <std::size_t N>
constexpr MenuNodeRow leaf(int id, int parent, int type, const std::int32_t (&list)[N]) {
    return {id, parent, type, static_cast<std::int32_t>(N), list};
}
constexpr MenuNodeRow special(int id, int parent, int type, int kind, const std::int32_t* list) {
    return {id, parent, type, kind, list};
}
constexpr MenuNodeRow menu(int id, int parent, int children) {
    return {id, parent, kMenu, children, nullptr};
}
constexpr MenuNodeRow kNoNode = {0, 0, 0, 0, nullptr};

// id, parent, type, child rows / list length / special type, parameters.
constexpr MenuNodeRow kMainMenu[] = {
    menu(10, -1, 7), // Main Menu
    menu(11, 10, 4), // 1-** Event log
    special(12, 11, kSpecial, kEventLog, kEventLogShow),
    leaf(13, 11, kParams, kEventLogStatus),
    special(14, 11, kText, kTextPage, kHelp),
    leaf(15, 11, kParams, kResetAlarms),
    menu(16, 10, 4), // 2-** Settings
    leaf(17, 16, kParams, kAutoStart),
    leaf(18, 16, kParams, kTimeAndDate),
    leaf(19, 16, kParams, kPahRange),
    leaf(20, 16, kParams, kDisplayPah),
    menu(21, 10, 1), // 3-** Interfaces
    leaf(22, 21, kParams, kLanSetup),
    menu(23, 10, 4), // 4-** Sensor info
    special(24, 23, kText, kTextPage, kPartNumber),
    special(25, 23, kText, kTextPage, kSerialNumber),
    special(26, 23, kText, kTextPage, kSwRevision),
    special(27, 23, kText, kTextPage, kOsRevision),
    menu(28, 10, 6), // 5-** Maintenance
    leaf(29, 28, kParams, kLocalControl),
    leaf(30, 28, kParams, kResetPassword),
    leaf(31, 28, kParams, kDiagnostics),
    leaf(32, 28, kParams, kUpdateSoftware),
    leaf(33, 28, kParams, kSaveSetup),
    leaf(34, 28, kParams, kRestoreSetup),
    menu(35, 10, 4), // 6-** Calibration
    leaf(36, 35, kParams, kVerification),
    leaf(37, 35, kCalibration, kPhCalibration),
    leaf(38, 35, kCalibration, kTurbCalibration),
    leaf(39, 35, kCalibration, kPahCalibration),
    kNoNode,         // 40: the calibration report has no node
    menu(41, 10, 3), // 7-** Measurementinfo
    leaf(42, 41, kParams, kStartDate),
    leaf(43, 41, kParams, kEndDate),
    leaf(44, 41, kParams, kSaveLog),
};
static_assert(std::size(kMainMenu) == 35);

constexpr bool rowsFollowIds() {
    for (std::size_t r = 0; r < std::size(kMainMenu); ++r)
        if (kMainMenu[r].id != 0 && kMainMenu[r].id != static_cast<int>(r) + 10)
            return false;
    return true;
}
static_assert(rowsFollowIds(), "a node's row is its id less the menu's first id");

} // namespace

const std::int32_t LCPMenu::menuLimits[2][4] = {{0, 10, 179, 35}, {1, 0, 0, 0}};
MenuNodeRow LCPMenu::menu1[LCPMenu::kMenu1Rows] = {};
MenuNodeRow LCPMenu::menu2[1] = {};

void LCPMenu::buildMenu1() {
    for (MenuNodeRow& row : menu1)
        row = kNoNode;
    for (std::size_t r = 0; r < std::size(kMainMenu); ++r)
        menu1[r] = kMainMenu[r];
}
