/*
 * Draws a progress screen below the menu bar: two status texts, a percentage bar and, on success,
 * a countdown that leaves the form. The texts, progress and countdown are static, so forms built
 * on CopyForm share one set. initialize and updateContents lay the screen out from the menu
 * height, then drawDynamic refreshes texts and bar on each tick. SetupLinkForm supplies the
 * strings and puts the action's digit after the menu name.
 */
#include "panelui/CopyForm.h"

#include "panelui/Controller.h"
#include "panelui/Graphics.h"

GenericBufferTextArea<40> CopyForm::statusText;
GenericBufferTextArea<40> CopyForm::compstatusText;
uint8_t CopyForm::menuHeight = 0;
uint8_t CopyForm::m_progress = 0;
uint8_t CopyForm::doneCounter = 0;
unsigned short CopyForm::progressText[5] = {0};

void CopyForm::initialize() {
    MenuCanvasForm::initialize();
    statusText.setStyle(Font::normal);
    statusText.setAlignment(Font::MiddleCentre);
    compstatusText.setStyle(Font::normal);
    compstatusText.setAlignment(Font::MiddleLeft);
    doneCounter = 0;
    updateContents();
}

void CopyForm::updateContents() {
    MenuCanvasForm::updateContents();
    updateStrings();
    setupScreen();
}

void CopyForm::setupScreen() {
    menuHeight = MenuCanvasForm::setPosition();
    const int fh = statusText.font().fontHeight() + 2;
    statusText.setCoordinates(0, static_cast<uint8_t>(menuHeight + 3), 128,
                              static_cast<uint8_t>(fh));
    compstatusText.setCoordinates(0, static_cast<uint8_t>(menuHeight + 14), 128,
                                  static_cast<uint8_t>(compstatusText.font().fontHeight() + 2));
}

void CopyForm::drawStatic() {
    MenuCanvasForm::drawStatic();
    Graphics::fillRectangle(0, menuHeight, 128, Graphics::kHeight - menuHeight, Types::White,
                            Graphics::frameBuffer);
}

void CopyForm::drawDynamic() {
    updateStrings();
    MenuCanvasForm::drawDynamic();
    statusText.draw();
    compstatusText.draw();

    // The number takes three places: 7 gives " 07%", and 100 or more gives "100%".
    if (m_progress >= 100) {
        progressText[0] = '1';
        progressText[1] = '0';
        progressText[2] = '0';
    } else {
        progressText[0] = ' ';
        progressText[1] = static_cast<unsigned short>('0' + m_progress / 10);
        progressText[2] = static_cast<unsigned short>('0' + m_progress % 10);
    }
    progressText[3] = '%';
    progressText[4] = 0;

    // The bar ends at row 75 whatever the menu height: with menuHeight 20 it starts at 45 and is
    // 30 high. The unfinished bar needs more than 2 rows, because its frame takes two of them.
    const int barY = menuHeight + 25;
    const int barH = 50 - menuHeight;
    if (currentStatus == Finished || currentStatus == FinishedFlagged) {
        if (barH > 0)
            Graphics::fillRectangle(13, barY, 102, barH, Types::White, Graphics::frameBuffer);
    } else if (barH > 2) {
        Graphics::drawBox(13, barY, 102, barH, Types::Black, Graphics::frameBuffer);
        Graphics::fillRectangle(14, barY + 1, 100, barH - 2, Types::White, Graphics::frameBuffer);
        (*Font::normal)
            .drawString(14, barY + 1, 100, barH - 2, progressText, Font::MiddleCentre, nullptr,
                        Graphics::frameBuffer, false);
        // One pixel per percent in the 100 pixel interior. Inverting after the text is drawn keeps
        // the digits readable under the bar.
        if (m_progress > 0)
            Graphics::fillRectangle(14, barY + 1, m_progress, barH - 2, Types::Invert,
                                    Graphics::frameBuffer);
    }

    if (currentStatus == Finished) {
        // The first Finished tick loads the counter, later ones count down, and at 1 the form
        // closes; a kDoneTicks of 5 would close it on the fifth tick. FinishedFlagged has no
        // countdown.
        if (doneCounter == 0)
            doneCounter = kDoneTicks;
        else
            --doneCounter;
        if (doneCounter == 1)
            okPressed();
    }
}

void CopyForm::okPressed() {
    Controller::restoreCurrentForm();
}

bool CopyForm::backPressed() {
    Controller::extendedPressed();
    return true;
}

SetupLinkForm* SetupLinkForm::getInstance() {
    static SetupLinkForm* instance = new SetupLinkForm();
    return instance;
}

void SetupLinkForm::updateStrings() {
    unsigned short* name = menuLine.getMenuName();
    size_t len = 0;
    // Stopping at 37 puts the space, digit and terminator at index 39 at the latest.
    while (len < 37 && name[len] != 0)
        ++len;
    // Runs every tick: the action's digit is appended once, not again and again.
    if (len >= 2 && name[len - 2] == ' ' && name[len - 1] >= '0' && name[len - 1] <= '9')
        len -= 2;
    name[len] = ' ';
    name[len + 1] = static_cast<unsigned short>('0' + action);
    name[len + 2] = 0;
    menuLine.getMenuId()[0] = 0;
    statusText.setDirty();
    previousStatus = currentStatus;
}
