/*
 * Shows the parameters of one leaf, or the list of indices of an array group, and passes keys and
 * drawing on to shared widgets. ParameterForm fetches the current node as a leaf and hands it to
 * the ParameterSelector singleton; the leaf stores which parameter is selected, so the selection
 * can be found again after the form is left. ArrayGroupForm lists the legal indices of the leaf's
 * first parameter, and OK stores the chosen one in the leaf before switching to ParameterForm. In
 * both forms initialize has to run first, since it fetches the leaf or counts the items that the
 * other methods rely on.
 */
#include "panelui/ParameterForms.h"

#include "panelui/CalibrationForms.h"
#include "panelui/Controller.h"
#include "panelui/EventLogForms.h"
#include "panelui/Graphics.h"
#include "panelui/ItemSelector.h"
#include "panelui/MenuForms.h"
#include "panelui/ParameterSelector.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kNameUnits = 40;
constexpr int kNoParametersHelpEntry = 16;

// Gives null both for a null node and for a node that is not a Leaf, so callers need a single
// test.
Leaf* asLeaf(Component* node) {
    return node != nullptr ? dynamic_cast<Leaf*>(node) : nullptr;
}

// The k-th legal index of p, or -1.
int legalIndex(ParameterData* p, int k) {
    // The && keeps legal from counting illegal indices. With legal indices 0, 2 and 5, k = 1
    // returns 2, and k = 3 runs off the end and returns -1.
    for (int i = 0, legal = 0; i < p->getNumberOfIndices(); ++i)
        if (p->isLegalIndex(i, nullptr, 0) && legal++ == k)
            return i;
    return -1;
}

int legalIndexCount(ParameterData* p) {
    int n = 0;
    for (int i = 0; i < p->getNumberOfIndices(); ++i)
        if (p->isLegalIndex(i, nullptr, 0))
            ++n;
    return n;
}

size_t length(const unsigned short* s) {
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

} // namespace

// The leaf fetched with this memory is kept in a member after initialize returns, so the memory
// must outlive the call. Methods that drop their node on return use a local DMMemory instead.
DMMemory ParameterForm::mem;

ParameterForm* ParameterForm::getInstance() {
    static ParameterForm* instance = new ParameterForm();
    return instance;
}

void ParameterForm::initialize() {
    MenuCanvasForm::initialize();
    ParameterSelector::getInstance().initialize();
    setParameter(asLeaf(Controller::getCurrentNode(&mem)));
}

// Accepts null, which makes the selector show an empty screen. With the extended menu active, the
// selection is written to the leaf before the controller saves the menu node.
void ParameterForm::setParameter(Leaf* l) {
    leaf = l;
    if (leaf != nullptr)
        leaf->getMenuId(menuLine.getMenuId(), 10);
    ParameterSelector::getInstance().setParameter(leaf);
    if (Controller::m_extendedMenuActive) {
        saveState();
        Controller::saveMenuNode();
    }
}

// An ordinary leaf shows its own name and icon. A special array group shows the name of the
// current array index, because there the index tells one screen from the next.
void ParameterForm::setMenuName() {
    if (leaf == nullptr)
        return;
    if (!DataModelImpl::isLeafSpecialArrayGroup(leaf)) {
        leaf->getName(menuLine.getMenuName(), kNameUnits);
        menuLine.showIcon(leaf->getId());
        return;
    }
    DMMemory viewMem;
    ParameterData* p = leaf->getParameter(&viewMem, 0);
    if (p == nullptr)
        return;
    // An illegal current index is moved to the first legal one, which changes the parameter's
    // state and not just the title. If no index is legal, it stays as it is.
    if (!p->isLegalIndex(p->getCurrentIndex(), nullptr, 0)) {
        const int first = legalIndex(p, 0);
        if (first >= 0)
            p->setCurrentIndex(first);
    }
    const int index = p->getCurrentIndex();
    unsigned short name[kNameUnits] = {0};
    // Called again with a buffer, this time to get the name that belongs to the index.
    p->isLegalIndex(index, name, kNameUnits);
    // An index without a name falls back to the leaf's name plus the number: a leaf called "Input"
    // at index 3 gives "Input - 3".
    if (name[0] == 0) {
        leaf->getName(name, kNameUnits);
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, " - %d", index);
        size_t n = length(name);
        // The test n + 1 < kNameUnits keeps one unit free for the terminator, so a long leaf name
        // cuts the suffix short instead of overrunning the array.
        for (const char* c = suffix; *c != 0 && n + 1 < kNameUnits; ++c)
            name[n++] = static_cast<unsigned char>(*c);
        name[n] = 0;
    }
    menuLine.setMenuName(name);
}

void ParameterForm::updateContents() {
    // Comes before the selector's refresh because it may move the current index to a legal one.
    setMenuName();
    ParameterSelector::getInstance().updateContents();
    MenuCanvasForm::updateContents();
    setupScreen();
}

void ParameterForm::setupScreen() {
    // The base form tells where the space below the menu line starts, and the selector gets the
    // rows from there to the bottom of the screen.
    const uint8_t y = MenuCanvasForm::setPosition();
    ParameterSelector::getInstance().setCoordinates(0, y, 128,
                                                    static_cast<uint8_t>(Graphics::kHeight - y));
}

void ParameterForm::drawStatic() {
    MenuCanvasForm::drawStatic();
    ParameterSelector::getInstance().drawStatic();
}

void ParameterForm::drawDynamic() {
    MenuCanvasForm::drawDynamic();
    ParameterSelector::getInstance().drawDynamic();
}

void ParameterForm::upPressed() {
    ParameterSelector::getInstance().upPressed();
    // The key may have moved to another parameter, so the extended menu's saved position is
    // brought up to date after the selector has handled it.
    if (Controller::m_extendedMenuActive) {
        saveState();
        Controller::saveMenuNode();
    }
}

void ParameterForm::downPressed() {
    ParameterSelector::getInstance().downPressed();
    if (Controller::m_extendedMenuActive) {
        saveState();
        Controller::saveMenuNode();
    }
}

void ParameterForm::leftPressed() {
    ParameterSelector::getInstance().leftPressed();
}

void ParameterForm::rightPressed() {
    ParameterSelector::getInstance().rightPressed();
}

void ParameterForm::okPressed() {
    ParameterSelector::getInstance().okPressed();
}

void ParameterForm::cancelPressed() {
    ParameterSelector::getInstance().cancelPressed();
}

// False means that the editor had no use for the key; the selector has then already reset the leaf
// to its first parameter.
bool ParameterForm::backPressed() {
    return ParameterSelector::getInstance().backPressed();
}

bool ParameterForm::infoPressed() {
    // Stores the selection in the leaf, from where setParameter reads it back when this form is
    // initialized again after the help screen.
    saveState();
    HelpForm* help = HelpForm::getInstance();
    // Without a parameter there is no value or help to show, so the help form opens with a title
    // and an empty text.
    if (leaf == nullptr || leaf->getNumberOfParameters() <= 0) {
        formtext::title(kNoParametersHelpEntry, help->getTitle(), HelpForm::kTitleUnits);
        help->getText()[0] = 0;
        Controller::setHelpForm();
        return true;
    }
    DMMemory viewMem;
    ParameterData* p =
        leaf->getParameter(&viewMem, ParameterSelector::getInstance().getSelectedIndex());
    if (p == nullptr)
        return true;
    unsigned short* text = help->getText();
    constexpr size_t kText = HelpForm::kTextChars;
    text[0] = 0;
    p->getValueAsString(text, kText);
    size_t n = length(text);
    for (unsigned short c : {u'\n', u'\n', u'0'})
        if (n + 1 < kText)
            text[n++] = c;
    text[n] = 0;
    // The help text starts on the terminator at n and overwrites it, so it may use just the kText
    // - n units that are left. If no more than the terminator fits, the text ends there.
    if (n + 1 < kText)
        p->getHelp(text + n, static_cast<unsigned>(kText - n));
    p->getName(help->getTitle(), HelpForm::kTitleUnits);
    Controller::setHelpForm();
    return true;
}

void ParameterForm::saveState() {
    if (leaf != nullptr)
        leaf->setSelectedParameter(ParameterSelector::getInstance().getSelectedIndex());
}

// Takes back the leaf's icon that setMenuName put on the menu line.
void ParameterForm::leave() {
    menuLine.showIcon(0);
}

// ---- array group ----

ArrayGroupForm* ArrayGroupForm::getInstance() {
    static ArrayGroupForm* instance = new ArrayGroupForm();
    return instance;
}

// Counts the legal indices once and sizes the list by them. A node that is not a leaf, or a leaf
// without a first parameter, gives 0 items, and the form then shows the message instead of the
// list.
void ArrayGroupForm::initialize() {
    MenuCanvasForm::initialize();
    DMMemory nodeMem;
    DMMemory viewMem;
    Leaf* leaf = asLeaf(Controller::getCurrentNode(&nodeMem));
    ParameterData* p = leaf != nullptr ? leaf->getParameter(&viewMem, 0) : nullptr;
    noOfItems = p != nullptr ? legalIndexCount(p) : 0;
    ItemSelector& items = ItemSelector::getInstance();
    items.initialize();
    items.setNoOfItems(noOfItems);
    items.setSelectedIndex(0);
    items.setTopVisibleItem(0);
    message.setStyle(Font::normal);
    message.setAlignment(4);
}

void ArrayGroupForm::updateContents() {
    DMMemory nodeMem;
    if (Component* node = Controller::getCurrentNode(&nodeMem)) {
        node->getName(menuLine.getMenuName(), kNameUnits);
        node->getMenuId(menuLine.getMenuId(), 10);
    }
    MenuCanvasForm::updateContents();
    setupScreen();
}

void ArrayGroupForm::setupScreen() {
    const uint8_t y = MenuCanvasForm::setPosition();
    const auto h = static_cast<uint8_t>(Graphics::kHeight - y);
    // List and message share one rectangle, as drawStatic draws one or the other.
    ItemSelector::getInstance().setCoordinates(0, y, 128, h);
    message.setCoordinates(0, y, 128, h);
}

void ArrayGroupForm::drawStatic() {
    MenuCanvasForm::drawStatic();
    if (noOfItems > 0)
        ItemSelector::getInstance().drawStatic();
    else
        message.draw();
}

void ArrayGroupForm::drawDynamic() {
    MenuCanvasForm::drawDynamic();
}

void ArrayGroupForm::upPressed() {
    if (noOfItems > 0)
        ItemSelector::getInstance().upPressed();
}

void ArrayGroupForm::downPressed() {
    if (noOfItems > 0)
        ItemSelector::getInstance().downPressed();
}

// Left and right leave the group for its neighbours in the menu; the list itself uses up and down.
void ArrayGroupForm::leftPressed() {
    Controller::selectLeftSibling();
}

void ArrayGroupForm::rightPressed() {
    Controller::selectRightSibling();
}

void ArrayGroupForm::okPressed() {
    if (noOfItems <= 0)
        return;
    DMMemory nodeMem;
    DMMemory viewMem;
    Leaf* leaf = asLeaf(Controller::getCurrentNode(&nodeMem));
    if (leaf == nullptr)
        return;
    ParameterData* p = leaf->getParameter(&viewMem, 0);
    // The list row counts legal indices, so it has to be translated back: with legal indices 1, 3
    // and 4, row 2 gives index 4. A result of -1 becomes 0.
    const int i = p != nullptr
                      ? std::max(0, legalIndex(p, ItemSelector::getInstance().getSelectedIndex()))
                      : 0;
    // Must be set before the form changes, because ParameterForm takes its title from the leaf's
    // current index.
    leaf->setCommonArrayIndex(static_cast<unsigned>(i));
    Controller::setCurrentForm(ParameterForm::getInstance());
}

// ---- registration ----

void registerParameterScreens() {
    // The lambdas put off creating the forms until the controller asks for one, so registering at
    // load constructs no form.
    Controller::registerForm(Controller::FormKind::Parameter,
                             [] { return static_cast<Form*>(ParameterForm::getInstance()); });
    Controller::registerForm(Controller::FormKind::ArrayGroup,
                             [] { return static_cast<Form*>(ArrayGroupForm::getInstance()); });
    Controller::registerForm(Controller::FormKind::Calibration,
                             [] { return static_cast<Form*>(CalibrationForm::getInstance()); });
    Controller::registerForm(Controller::FormKind::AlarmLog,
                             [] { return static_cast<Form*>(AlarmLogForm::getInstance()); });
}

namespace {
// At library load; the controller's registry is a plain array, so there is no order problem.
[[maybe_unused]] const bool registeredAtLoad = (registerParameterScreens(), true);
} // namespace
