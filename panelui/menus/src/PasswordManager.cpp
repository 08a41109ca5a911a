/*
 * Decides whether the panel may edit values or use a button, and runs the form on which the
 * password is entered. PasswordManager keeps two pairs of values: the protections decide about
 * editing, the access levels about buttons that need some access. PasswordForm edits a number
 * digit by digit and passes it to testPassword on OK; a match unlocks the first pair and returns
 * to the form that was open before. The checks also act on the screen, so a refusal shows a
 * message and leads away from the current form.
 */
#include "panelui/PasswordManager.h"

#include "basis/Log.h"
#include "panelui/Controller.h"
#include "panelui/Graphics.h"
#include "panelui/LEDs.h"
#include "panelui/MenuForms.h"
#include "panelui/StatusForm.h"

namespace {
constexpr int kPasswordTitleEntry = 32;
constexpr unsigned kMenuNameUnits = 40;

// The line is passed as an argument and not as the format, so percent signs in it are printed as
// they are.
void syslogLine(const char* line) {
    ZELLogMsg(LogToSyslog, "%s", line);
}
} // namespace

// Can be pointed at another function. The callers test it for null, so null turns the logging off.
void (*PasswordManager::auditLog)(const char*) = &syslogLine;

PasswordManager& PasswordManager::getInstance() {
    static PasswordManager* instance = new PasswordManager();
    return *instance;
}

void PasswordManager::initialize() {
    // Protection 0 lets editing through at once, while access level 0 makes testAnyPassword refuse
    // until a level has been raised.
    accessLevelA = accessLevelB = protectionA = protectionB = 0;
}

// Accepts the range that PasswordForm can enter, 0 to 999. A value outside it, such as 1000,
// returns false and keeps the old password.
bool PasswordManager::setPanelPassword(int password) {
    if (password < 0 || password > 999)
        return false;
    panelPassword = password;
    return true;
}

// Not a plain query: a refusal shows the message and switches to the status screen, so call it
// when an edit is really about to start.
bool PasswordManager::isEditingAllowed() {
    if (protectionA == 0)
        return true;
    // In the personal menu the second protection alone decides, even if the first is set.
    if (Controller::inMyPersonalMenu() && protectionB == 0)
        return true;
    Controller::showAccessDenied();
    Controller::statusAndAlarmPressed();
    return false;
}

bool PasswordManager::testPassword(int entered) {
    if (entered == panelPassword) {
        acceptPwdA();
        return true;
    }
    Controller::showPasswordRejected();
    return false;
}

void PasswordManager::acceptPwdA() {
    accessLevelA = kUnlocked;
    protectionA = 0;
    // The earlier form is restored before the message is shown, so that the message belongs to
    // that form and not to the password form.
    Controller::restoreCurrentForm();
    Controller::showPasswordAccepted();
}

void PasswordManager::acceptPwdB() {
    accessLevelB = kUnlocked;
    protectionB = 0;
    Controller::restoreCurrentForm();
    Controller::showPasswordAccepted();
}

// Looks at the access levels and not at the protections, so it can refuse where isEditingAllowed
// agrees.
bool PasswordManager::testAnyPassword() {
    if (accessLevelA > 0 || accessLevelB > 0)
        return true;
    Controller::showAccessDenied();
    Controller::statusAndAlarmPressed();
    return false;
}

bool PasswordManager::buttonAllowed(BUTTONSETTINGS_TYPE s) {
    switch (s) {
    case ButtonAllowed:
        return true;
    case ButtonDisabled:
        Controller::showButtonDisabled();
        return false;
    case ButtonAnyAccess:
        return testAnyPassword();
    }
    // A value outside the listed settings is refused.
    return false;
}

void PasswordManager::unlockComboPressed() {
    if (!unlockComboEnabled) {
        if (auditLog != nullptr)
            auditLog("Panel: unlock key combination used; it is turned off, access unchanged");
        return;
    }
    accessLevelA = accessLevelB = kUnlocked;
    protectionA = protectionB = 0;
    if (auditLog != nullptr)
        auditLog("Panel: unlock key combination used, full access granted without password");
    Controller::showPasswordAccepted();
}

// ---- password entry ----

PasswordForm* PasswordForm::getInstance() {
    static PasswordForm* instance = new PasswordForm();
    return instance;
}

void PasswordForm::initialize() {
    MenuCanvasForm::initialize();
    prompt.setStyle(Font::normal);
    prompt.setAlignment(Font::MiddleLeft);
    numberEditor.setStyle(Font::normalReadout);
    numberEditor.setAlignment(Font::MiddleCentre);
    // Starts at 0 with the limits 0 and 999, the same range that setPanelPassword accepts.
    numberEditor.AbstractNumberEditor::initialize(0, 999, 0, 0);
    numberEditor.activate();
    numberEditor.setDigitEditing(true);
}

void PasswordForm::updateContents() {
    // Its own title: the menu line still holds the one of the form it was opened from.
    formtext::title(kPasswordTitleEntry, menuLine.getMenuName(), kMenuNameUnits);
    // An empty id keeps the previous form's menu number from standing beside the password title.
    menuLine.getMenuId()[0] = 0;
    MenuCanvasForm::updateContents();
    setupScreen();
}

void PasswordForm::setupScreen() {
    const int y = MenuCanvasForm::setPosition();
    const int ph = prompt.font().fontHeight();
    prompt.setCoordinates(0, static_cast<uint8_t>(y), 128, static_cast<uint8_t>(2 * ph));
    // The editor takes the rows under a prompt of two lines. With y = 14 and a font height of 12
    // it starts at 38 and is 42 high; from 80 on its height becomes 0 instead of wrapping round in
    // 8 bits.
    const int ey = y + 2 * ph;
    numberEditor.setCoordinates(0, static_cast<uint8_t>(ey), 128,
                                static_cast<uint8_t>(ey < 80 ? 80 - ey : 0));
}

void PasswordForm::drawStatic() {
    MenuCanvasForm::drawStatic();
    prompt.draw(true);
    // The digit keys change the editor's value, so its text has to be rebuilt before it is drawn.
    numberEditor.updateEditString();
    numberEditor.draw(true);
}

void PasswordForm::drawDynamic() {
    MenuCanvasForm::drawDynamic();
}

void PasswordForm::upPressed() {
    numberEditor.increaseDigit();
    drawStatic();
}

void PasswordForm::downPressed() {
    numberEditor.decreaseDigit();
    drawStatic();
}

void PasswordForm::leftPressed() {
    numberEditor.cursorLeft();
    drawStatic();
}

void PasswordForm::rightPressed() {
    numberEditor.cursorRight();
    drawStatic();
}

// The editor is deactivated after a match; a wrong number leaves it active for another try.
void PasswordForm::okPressed() {
    if (PasswordManager::getInstance().testPassword(numberEditor.getValue()))
        numberEditor.deactivate();
}

void PasswordForm::cancelPressed() {
    Controller::setCurrentForm(StatusForm::getInstance());
    LEDs::setMenuLED(LEDs::Status);
}

bool PasswordForm::backPressed() {
    cancelPressed();
    return true;
}
