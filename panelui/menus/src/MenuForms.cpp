/*
 * Runs the splash screen, the menu list, the parameter-number entry, the help page and the
 * scrolling text page, and turns their keys into calls to the Controller. Apart from the splash, a
 * form is reset by initialize(), then filled and laid out by updateContents() through
 * setupScreen(), and painted by drawStatic(); the layout needs the fonts that initialize() sets.
 * The menu list leaves its rows to the shared ItemSelector and keeps its position in the menu
 * node. Help texts are written straight into the help form's buffers before the Controller is
 * asked to show it.
 */
#include "panelui/MenuForms.h"

#include "panelui/Controller.h"
#include "panelui/DataModel.h"
#include "panelui/Graphics.h"
#include "panelui/ItemSelector.h"
#include "panelui/PanelTexts.h"
#include "panelui/ParameterData.h"
#include "panelui/PasswordManager.h"

#include <algorithm>
#include <cstring>

namespace {

// Our wording of the screen texts the panel text table does not hold, by entry.
struct OwnText {
    // The same number that systemText() looks up in the panel text table, so an entry here is the
    // fallback for that one.
    int entry;
    const char* title;
    const char* help;
};
constexpr OwnText kOwnTexts[] = {
    {2, "Status",
     "The status screen shows the values of the current read-out setup. Left and Right "
     "change the setup."},
    {5, "No entries", ""},
    {6, "Alarm", ""},
    {26, "Parameter number",
     "Enter a parameter number: two digits, a dash, two digits. Up and Down change the digit, "
     "Left and Right move. **-** opens the main menu."},
    {27, "Enter the parameter number:", ""},
    {28, "Access denied", ""},
    {29, "Password accepted", ""},
    {30, "Password rejected", ""},
    {31, "Button disabled", ""},
    {32, "Password", ""},
    {33, "Not saved", ""},
};

void ownText(int entry, bool second, unsigned short* buf, unsigned n) {
    for (const OwnText& t : kOwnTexts)
        if (t.entry == entry) {
            textarea::copyText(buf, n, second ? t.help : t.title);
            return;
        }
    textarea::copyText(buf, n, "");
}

// Tries the panel text table and its dictionary text first. A missing row, an id of 0, a failed
// lookup or an empty result all lead to our own wording, and an entry unknown there too gives an
// empty text. The size is tested first because buf[n - 1] would lie outside the buffer for n = 0.
void systemText(int entry, bool second, unsigned short* buf, unsigned n) {
    if (n == 0)
        return;
    const lcp::TextMapRow* row = lcp::SystemTextText::find(entry);
    const int id = row == nullptr ? 0 : (second ? row->help : row->title);
    if (id != 0 && lcp::Dictionary::getTextAuto(id, buf, n) && buf[0] != 0) {
        buf[n - 1] = 0;
        return;
    }
    ownText(entry, second, buf, n);
}

const unsigned short kColon[] = {':', 0};

} // namespace

namespace formtext {
void title(int entry, unsigned short* buf, unsigned n) {
    systemText(entry, false, buf, n);
}
void help(int entry, unsigned short* buf, unsigned n) {
    systemText(entry, true, buf, n);
}
} // namespace formtext

// ---- splash ----

const unsigned char PowerUpScreenFromFile::image_data_splashscreenZel[1280] = {
#include "SplashImage.inc"
};

namespace {
// Counts drawDynamic() calls, not time, so how long the splash stays depends on how often the form
// is drawn.
uint8_t splashTicks = 0;
bool splashExited = false;
} // namespace

PowerUpScreenFromFile* PowerUpScreenFromFile::getInstance() {
    static PowerUpScreenFromFile* instance = new PowerUpScreenFromFile();
    return instance;
}

void PowerUpScreenFromFile::restoreInitialState() {
    splashTicks = 0;
    splashExited = false;
}

void PowerUpScreenFromFile::drawDynamic() {
    Graphics::drawBitmap(0, 0, Graphics::kWidth, Graphics::kHeight, image_data_splashscreenZel,
                         Graphics::frameBuffer);
    // The count is tested before it is raised, so the exit comes on call kExitTicks + 2: with a
    // limit of 3, calls 1 to 4 bring the count to 4 and call 5 leaves. After that splashExited
    // stops the counting until restoreInitialState(), so the exit is not run a second time.
    if (splashTicks > kExitTicks) {
        Controller::statusPressed();
        Controller::restorePowerUpDriveMode(true);
        splashTicks = 0;
        splashExited = true;
    } else if (!splashExited) {
        ++splashTicks;
    }
}

// ---- menu list ----

MenuForm* MenuForm::getInstance() {
    static MenuForm* instance = new MenuForm();
    return instance;
}

void MenuForm::initialize() {
    MenuCanvasForm::initialize();
    DMMemory mem;
    Component* node = Controller::getCurrentNode(&mem);
    Composite* c = node != nullptr ? node->getComposite() : nullptr;
    // A node that is no menu counts as empty, and drawStatic() then shows the message instead of
    // the list. The menu with id 10000 is cut to one entry while the reduced form is on; min()
    // keeps an empty one at 0.
    if (c == nullptr)
        noOfItems = 0;
    else if (c->getId() == 10000 && PasswordManager::getInstance().showReducedQuickMenu())
        noOfItems = std::min(1, c->getNumberOfChildren());
    else
        noOfItems = c->getNumberOfChildren();
    ItemSelector& items = ItemSelector::getInstance();
    items.initialize();
    items.setNoOfItems(noOfItems);
    // Returns to the position that okPressed() or saveState() left in the node. Clamping keeps the
    // eight-bit cast from wrapping: 300 becomes 255 and not 44.
    if (c != nullptr) {
        items.setSelectedIndex(static_cast<uint8_t>(std::clamp(c->getSelectedChild(), 0, 255)));
        items.setTopVisibleItem(
            static_cast<uint8_t>(std::clamp(c->getFirstVisibleChild(), 0, 255)));
    }
    message.setStyle(Font::normal);
    message.setAlignment(Font::MiddleCentre);
}

void MenuForm::updateContents() {
    DMMemory mem;
    Component* node = Controller::getCurrentNode(&mem);
    if (node != nullptr) {
        // Name and number go directly into the menu line's buffers, so the sizes 40 and 10 must
        // not exceed what those buffers hold.
        node->getName(menuLine.getMenuName(), 40);
        node->getMenuId(menuLine.getMenuId(), 10);
    }
    MenuCanvasForm::updateContents();
    setupScreen();
}

// The list and the message share the box below the head line; drawStatic() paints just one of
// them.
void MenuForm::setupScreen() {
    const uint8_t y = MenuCanvasForm::setPosition();
    const auto h = static_cast<uint8_t>(Graphics::kHeight - y);
    ItemSelector::getInstance().setCoordinates(0, y, 128, h);
    message.setCoordinates(0, y, 128, h);
}

void MenuForm::drawStatic() {
    MenuCanvasForm::drawStatic();
    if (noOfItems == 0) {
        formtext::title(5, message.getText(), 40);
        message.draw(true);
    } else {
        ItemSelector::getInstance().drawStatic();
    }
}

void MenuForm::drawDynamic() {
    MenuCanvasForm::drawDynamic();
}

void MenuForm::upPressed() {
    if (noOfItems > 0)
        ItemSelector::getInstance().upPressed();
}

void MenuForm::downPressed() {
    if (noOfItems > 0)
        ItemSelector::getInstance().downPressed();
}

void MenuForm::leftPressed() {
    Controller::selectLeftSibling();
}

void MenuForm::rightPressed() {
    Controller::selectRightSibling();
}

// The position is stored first, while the current node is still this menu; selectChild() comes
// after it. An empty list ignores the key.
void MenuForm::okPressed() {
    if (noOfItems == 0)
        return;
    const ItemSelector& items = ItemSelector::getInstance();
    const int i = items.getSelectedIndex();
    DMMemory mem;
    Component* node = Controller::getCurrentNode(&mem);
    if (Composite* c = node != nullptr ? node->getComposite() : nullptr) {
        c->setSelectedChild(i);
        c->setFirstVisibleChild(items.getTopVisibleItem());
    }
    Controller::selectChild(i);
}

// Clears the stored selection, so that the next initialize() of this menu reads 0 from the node.
// The step back itself is not made here.
bool MenuForm::backPressed() {
    DMMemory mem;
    Component* node = Controller::getCurrentNode(&mem);
    if (Composite* c = node != nullptr ? node->getComposite() : nullptr)
        c->setSelectedChild(0);
    return false;
}

void MenuForm::saveState() {
    const ItemSelector& items = ItemSelector::getInstance();
    DMMemory mem;
    Component* node = Controller::getCurrentNode(&mem);
    if (Composite* c = node != nullptr ? node->getComposite() : nullptr) {
        c->setSelectedChild(items.getSelectedIndex());
        c->setFirstVisibleChild(items.getTopVisibleItem());
    }
}

bool MenuForm::infoPressed() {
    // Saved before help takes the screen, so that an initialize() on the way back finds the same
    // row.
    saveState();
    DMMemory mem;
    Component* node = Controller::getCurrentNode(&mem);
    Composite* c = node != nullptr ? node->getComposite() : nullptr;
    if (c != nullptr && c->getNumberOfChildren() > 0) {
        DMMemory childMem;
        // The help is that of the marked child, not of the menu itself.
        if (Component* child =
                c->getChild(&childMem, ItemSelector::getInstance().getSelectedIndex())) {
            HelpForm* help = HelpForm::getInstance();
            child->getName(help->getTitle(), HelpForm::kTitleUnits);
            child->getHelp(help->getText(), HelpForm::kTextChars + 1);
        }
    }
    Controller::setHelpForm();
    return true;
}

// ---- parameter-number entry ----

namespace {
// An entry is two digits, a dash at position 2 and two more digits, with the end mark at position
// 5. A star stands for a digit not given yet.
constexpr unsigned short kStar = '*';
constexpr int kDash = 2;
constexpr int kLast = 4;

bool isAllZero(const unsigned short* e) {
    return e[0] == '0' && e[1] == '0' && e[3] == '0' && e[4] == '0';
}
} // namespace

ShortcutForm* ShortcutForm::getInstance() {
    static ShortcutForm* instance = new ShortcutForm();
    return instance;
}

void ShortcutForm::initialize() {
    MenuCanvasForm::initialize();
    const char start[] = "0 -  ";
    for (int i = 0; i < 5; ++i)
        entry[i] = static_cast<unsigned char>(start[i]);
    // The form starts as 0*-** with the cursor on the second digit, so a number below 10 in front
    // needs no change to the first.
    entry[1] = entry[3] = entry[4] = kStar;
    entry[5] = 0;
    editPos = 1;
    prompt.setStyle(Font::normal);
    prompt.setAlignment(Font::MiddleCentre);
    number.setStyle(Font::normal);
    number.setAlignment(Font::MiddleCentre);
    updateParameterHighlight(false);
}

void ShortcutForm::updateParameterHighlight(bool draw) {
    number.setText(entry);
    // The highlight is counted from the right end of the text: position 1 gives 3 and 4, the last
    // position gives 0 and 1.
    number.setHighlight(static_cast<uint8_t>(kLast - editPos), static_cast<uint8_t>(5 - editPos));
    if (draw)
        number.draw();
}

void ShortcutForm::updateContents() {
    formtext::title(26, menuLine.getMenuName(), 40);
    menuLine.getMenuId()[0] = 0;
    MenuCanvasForm::updateContents();
    setupScreen();
}

void ShortcutForm::setupScreen() {
    const int y = MenuCanvasForm::setPosition();
    const int fh = number.font().fontHeight();
    const int ph = prompt.font().fontHeight();
    // The prompt gets whole text rows from the upper half of the space. If fewer than two fit
    // there, it takes what is left after one row for the number. With y = 12 and 12-pixel fonts,
    // 68 / 2 / 12 gives 2 rows, so the number box starts at 36 and is 44 pixels high.
    int rows = (80 - y) / 2 / ph;
    if (rows < 2)
        rows = (80 - y - fh) / ph;
    prompt.setCoordinates(0, static_cast<uint8_t>(y), 128, static_cast<uint8_t>(rows * ph));
    const int ey = y + rows * ph;
    number.setCoordinates(0, static_cast<uint8_t>(ey), 128, static_cast<uint8_t>(80 - ey));
}

void ShortcutForm::drawStatic() {
    MenuCanvasForm::drawStatic();
    formtext::title(27, prompt.getText(), 60);
    prompt.draw(true);
    number.draw(true);
}

void ShortcutForm::upPressed() {
    unsigned short& c = entry[editPos];
    if (c == kStar) {
        c = '0';
    } else if (c < '9') {
        ++c;
    } else {
        // Stepping past 9 turns this digit and those to its right back into stars, so no digit
        // stands to the right of a star. In 19-23 with the cursor on the 9, the result is 1*-**.
        for (int i = editPos; i <= kLast; ++i)
            if (i != kDash)
                entry[i] = kStar;
    }
    // While the last digit is edited, 00-00 is stepped over: from 00-0* the key gives 0 and then
    // at once 1.
    if (editPos == kLast && isAllZero(entry))
        entry[kLast] = '1';
    updateParameterHighlight(true);
}

// Runs the cycle of upPressed() backwards: a star becomes 9, and going below 0 stars this digit
// and those to its right.
void ShortcutForm::downPressed() {
    unsigned short& c = entry[editPos];
    if (c == kStar) {
        c = '9';
    } else if (c > '0') {
        --c;
    } else {
        for (int i = editPos; i <= kLast; ++i)
            if (i != kDash)
                entry[i] = kStar;
    }
    // The counterpart of the step in upPressed(): down from 00-01 gives 00-0* and not 00-00.
    if (editPos == kLast && isAllZero(entry))
        entry[kLast] = kStar;
    updateParameterHighlight(true);
}

void ShortcutForm::leftPressed() {
    // The cursor jumps over the dash, from 3 to 1.
    if (editPos > 0)
        editPos = static_cast<uint8_t>(editPos == kDash + 1 ? kDash - 1 : editPos - 1);
    updateParameterHighlight(true);
}

void ShortcutForm::rightPressed() {
    // A star holds the cursor, so digits are filled from left to right; rightPressed() would
    // otherwise let a gap arise before a later digit.
    if (entry[editPos] != kStar && editPos < kLast)
        editPos = static_cast<uint8_t>(editPos == kDash - 1 ? kDash + 1 : editPos + 1);
    updateParameterHighlight(true);
}

void ShortcutForm::okPressed() {
    // The entry is handed over as it stands, with any stars still in it.
    Controller::selectNodeFromParameterNumber(entry);
}

void ShortcutForm::cancelPressed() {
    Controller::chooseAndDisplayForm();
}

bool ShortcutForm::infoPressed() {
    HelpForm* help = HelpForm::getInstance();
    formtext::title(26, help->getTitle(), HelpForm::kTitleUnits);
    formtext::help(26, help->getText(), HelpForm::kTextChars + 1);
    Controller::setHelpForm();
    return true;
}

// ---- help ----

HelpForm* HelpForm::getInstance() {
    static HelpForm* instance = new HelpForm();
    return instance;
}

void HelpForm::addColon() {
    const unsigned short* t = title.peekText();
    size_t len = 0;
    // The limit ends the search even if the buffer holds no end mark.
    while (len < kTitleUnits && t[len] != 0)
        ++len;
    // Colon and end mark need two free units. In a buffer of 10, a title of 8 gets its colon at 8
    // and the end at 9, while a title of 9 stays as it is.
    if (len <= kTitleUnits - 2) {
        unsigned short* w = title.getText();
        w[len] = kColon[0];
        w[len + 1] = 0;
    }
}

void HelpForm::initialize() {
    text.initialize();
    // A handler for the info key has to be set after initialize(), or it is lost here.
    restoreHandler = nullptr;
}

void HelpForm::updateContents() {
    // The header is a strip of one-pixel spaces; it stops growing when its buffer is full.
    unsigned short* h = header.getText();
    size_t len = 0;
    // The last unit is reserved for the end mark, hence the limit one below the buffer size.
    while (len < kHeaderUnits - 1 && h[len] != 0)
        ++len;
    if (len < kHeaderUnits - 1) {
        h[len] = 0x80;
        h[len + 1] = 0;
    }
    setupScreen();
    text.updateContents();
}

// Stacks the page from the top, each part placed from the font height. With a font of 9 pixels the
// header fills rows 1 to 11, the black line is at 12, the first gap at 13 to 17, the title at 18
// to 28, the second gap at 29 to 33, and the text starts at 34. max() stops a large font from
// giving the text a negative height.
void HelpForm::setupScreen() {
    const int fh = (*Font::normal).fontHeight();
    header.setCoordinates(0, 1, 128, static_cast<uint8_t>(fh + 2));
    firstGap = static_cast<uint8_t>(header.getHeight() + 2);
    title.setCoordinates(0, static_cast<uint8_t>(header.getHeight() + 7), 128,
                         static_cast<uint8_t>(fh + 2));
    secondGap = static_cast<uint8_t>(header.getHeight() + 9 + fh);
    const int ty = secondGap + 5;
    text.setCoordinates(0, static_cast<uint8_t>(ty), 128,
                        static_cast<uint8_t>(std::max(0, Graphics::kHeight - ty)));
}

void HelpForm::drawStatic() {
    Form::drawStatic();
    header.draw(true);
    Graphics::fillRectangle(0, firstGap, 128, 5, Types::White, Graphics::frameBuffer);
    title.draw(true);
    Graphics::fillRectangle(0, secondGap, 128, 5, Types::White, Graphics::frameBuffer);
    text.draw();
    // The two black lines frame the header and lie just outside its box, in the row above it and
    // the row below it.
    Graphics::fillRectangle(0, 0, 128, 1, Types::Black, Graphics::frameBuffer);
    Graphics::fillRectangle(0, header.getY() + header.getHeight(), 128, 1, Types::Black,
                            Graphics::frameBuffer);
}

void HelpForm::okPressed() {
    Controller::restoreCurrentForm();
}

bool HelpForm::backPressed() {
    Controller::restoreCurrentForm();
    return true;
}

bool HelpForm::infoPressed() {
    // The handler is optional and runs before the former form is restored; the other two keys
    // close the page without it.
    if (restoreHandler != nullptr)
        restoreHandler();
    Controller::restoreCurrentForm();
    return true;
}

// ---- text pages ----

ListForm* ListForm::getInstance() {
    static ListForm* instance = new ListForm();
    return instance;
}

void ListForm::initialize() {
    MenuCanvasForm::initialize();
    noOfItems = kLines;
    // The bar scrolls through the text's lines and stops at both ends.
    selector.initialize(1, false);
    // Starting values only; setStrings() replaces them once the wrapped length is known.
    selector.setVisibleItems(kLines, kLines);
    for (auto& l : lines) {
        l.setStyle(Font::normal);
        l.setAlignment(Font::MiddleLeft);
    }
}

void ListForm::updateContents() {
    DMMemory mem;
    Component* node = Controller::getCurrentNode(&mem);
    if (node != nullptr)
        node->getName(menuLine.getMenuName(), 40);
    menuLine.getMenuId()[0] = 0;
    MenuCanvasForm::updateContents();
    setupScreen();
}

void ListForm::setupScreen() {
    // The first row, the line height and the number of line boxes must be set before setStrings(),
    // which places the lines by them. At most kLines boxes exist, however much room there is.
    firstRow = MenuCanvasForm::setPosition();
    lineHeight = static_cast<uint8_t>((*Font::normal).fontHeight() + 4);
    visibleLines =
        static_cast<uint8_t>(std::min((Graphics::kHeight - firstRow) / lineHeight, kLines));
    selector.setPosition(static_cast<uint8_t>(128 - selector.getWidth()), firstRow,
                         static_cast<uint8_t>(visibleLines * lineHeight));
    setStrings(selector.getTopVisibleItem());
}

// Reads the parameter's text again, wraps it and shows it from line first on. Without a parameter
// the page is blank. A first line beyond the end is moved back to the last one that still fills
// the page.
void ListForm::setStrings(int first) {
    char raw[kTextBytes + 1] = {0};
    if (parameter != nullptr)
        parameter->getDateAsText(raw, kTextBytes);
    raw[kTextBytes] = 0;
    unsigned short text[kTextBytes + 1] = {0};
    // The cast to unsigned keeps bytes above 0x7F from being sign-extended: 0xE9 becomes 0x00E9
    // and not 0xFFE9.
    for (int i = 0; i < kTextBytes && raw[i] != 0; ++i)
        text[i] = static_cast<unsigned char>(raw[i]);

    // The text is wrapped to the width of a line box, so that each line is shown uncut.
    const int boxWidth = 127 - selector.getWidth();
    WrappedLine wrapped[kTextBytes];
    textLines = (*Font::normal).wrapString(text, boxWidth, wrapped, kTextBytes, kLineUnits);
    // A line that would end below the screen is not shown.
    int shown = 0;
    // Line k starts one line height below row k, which leaves a blank row at the top, so it ends
    // at k + 2 line heights. With a first row of 12, lines of 13 and a screen height of 80, four
    // lines fit and end at 77, although there is room for five boxes.
    while (shown < visibleLines && firstRow + (shown + 2) * lineHeight <= Graphics::kHeight)
        ++shown;
    // The bar covers the lines shown out of all: one item per first line it can start from.
    selector.setTotalItems(static_cast<uint8_t>(std::max(1, textLines - shown + 1)));
    selector.setVisibleItems(static_cast<uint8_t>(std::max(shown, 1)),
                             static_cast<uint8_t>(std::max(shown, 1)));
    // With 10 wrapped lines and 4 shown, the first line can be 0 to 6, which are the 7 items given
    // to the bar above. A text shorter than the page stays at 0.
    first = std::clamp(first, 0, std::max(0, textLines - shown));
    selector.setSelectedIndex(static_cast<uint8_t>(first));

    for (int k = 0; k < visibleLines; ++k) {
        unsigned short* t = lines[k].getText();
        if (first + k < textLines)
            Font::copyLine(text, wrapped[first + k], t, kLineUnits);
        else
            t[0] = 0;
        // Boxes that do not fit get height 0, which is the mark drawStatic() uses to skip them.
        if (k >= shown)
            lines[k].setCoordinates(1, 0, 0, 0);
        else
            lines[k].setCoordinates(1, static_cast<uint8_t>(firstRow + (k + 1) * lineHeight),
                                    static_cast<uint8_t>(boxWidth), lineHeight);
    }
}

// Tells whether the page moved. False, when the bar is at its end or its top line did not change,
// makes the up and down keys go on to the neighbouring entry instead. The old top has to be read
// before the bar is stepped.
bool ListForm::scroll(bool down) {
    const uint8_t top = selector.getTopVisibleItem();
    if (!(down ? selector.setNextIndex() : selector.setPreviousIndex()))
        return false;
    if (selector.getTopVisibleItem() == top)
        return false;
    setStrings(selector.getTopVisibleItem());
    drawStatic();
    return true;
}

void ListForm::drawStatic() {
    MenuCanvasForm::drawStatic();
    // The whole area is whitened first, because the blank row and the skipped boxes are not
    // painted by the lines themselves.
    Graphics::fillRectangle(0, firstRow, 128, Graphics::kHeight - firstRow, Types::White,
                            Graphics::frameBuffer);
    selector.draw();
    for (int k = 0; k < visibleLines; ++k)
        if (lines[k].getHeight() > 0)
            lines[k].draw(true);
}

void ListForm::drawDynamic() {
    MenuCanvasForm::drawDynamic();
    selector.draw();
}

void ListForm::upPressed() {
    if (!scroll(false))
        Controller::selectLeftSibling();
}

void ListForm::downPressed() {
    if (!scroll(true))
        Controller::selectRightSibling();
}

void ListForm::cancelPressed() {
    Controller::backPressed();
}

// Moves like the up key, by a line or to the neighbour, and then confirms.
void ListForm::goLeft() {
    upPressed();
    okPressed();
}

void ListForm::goRight() {
    downPressed();
    okPressed();
}

// The argument has no effect: the text is read anew and the page redrawn from its present top
// line.
void ListForm::setSelectedIndex(unsigned short) {
    setStrings(selector.getTopVisibleItem());
    drawStatic();
}
