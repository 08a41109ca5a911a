/*
 * Keeps a page of text that takes the place of the normal form while the display is locked.
 * drawString() only stores text; tick() draws the stored lines into the frame buffer, and
 * flushScreen() does the same and sends the result at once. Two locks work side by side: the
 * display lock decides what is shown, while isLocked freezes the text.
 */
#include "panelui/LCPLinePrinter.h"

#include "panelui/Controller.h"
#include "panelui/Font.h"
#include "panelui/Graphics.h"
#include "panelui/LCPErrorPrinter.h"

#include <cstring>

char LCPLinePrinter::lineBuffer[kLines][kLineLength] = {};
bool LCPLinePrinter::isLocked = false;
bool LCPLinePrinter::lastLockSeen = false;

namespace {
void drawLines();
} // namespace

void LCPLinePrinter::restoreInitialState() {
    std::memset(lineBuffer, 0, sizeof lineBuffer);
    isLocked = false;
    lastLockSeen = false;
}

// Stored text and isLocked survive. With lastLockSeen false, the next lock clears the screen
// again, but this unlock triggers no redraw in tick(), so the caller has to repaint.
void LCPLinePrinter::reset() {
    lastLockSeen = false;
    CommonController::unlockDisplay();
}

void LCPLinePrinter::start() {
    LCPErrorPrinterProxy::initPrinter();
    CommonController::lockDisplay();
}

void LCPLinePrinter::stop() {
    // A frozen message keeps the display locked.
    if (!isLocked)
        CommonController::unlockDisplay();
}

void LCPLinePrinter::drawString(int line, const char* text) {
    if (isLocked || line < 0 || line >= kLines || text == nullptr)
        return;
    // At most 40 bytes; a text of 40 or more fills the line without a terminating 0.
    const size_t n = strnlen(text, kLineLength);
    // Clearing first removes the tail of a longer earlier text.
    std::memset(lineBuffer[line], 0, kLineLength);
    std::memcpy(lineBuffer[line], text, n);
}

void LCPLinePrinter::tick() {
    const bool lockedNow = CommonController::displayLockedState;
    // Only a change of the lock state clears the screen or brings the form back.
    if (lockedNow != lastLockSeen) {
        if (lockedNow)
            Graphics::fillScreen(0);
        else if (CommonController::initialized)
            Controller::redrawForm();
        lastLockSeen = lockedNow;
    }
    if (lockedNow)
        drawLines();
}

void LCPLinePrinter::flushScreen() {
    // The lines have to be in the frame buffer before it is sent.
    tick();
    Graphics::forceScreenUpdate();
    Graphics::flushScreen();
}

namespace {
// Each line at row 1 + 11 i from column 0, up to its 0 or its 40th character.
void drawLines() {
    for (int line = 0; line < LCPLinePrinter::kLines; ++line) {
        int x = 0;
        for (int i = 0; i < LCPLinePrinter::kLineLength; ++i) {
            // Keeps character codes above 127 from turning negative.
            const unsigned char c = static_cast<unsigned char>(LCPLinePrinter::lineBuffer[line][i]);
            if (c == 0)
                break;
            x += Font::normalReadoutFont.drawChar9pt(
                x, LCPLinePrinter::kFirstRow + LCPLinePrinter::kLinePitch * line, c,
                Graphics::frameBuffer);
        }
    }
}
} // namespace
