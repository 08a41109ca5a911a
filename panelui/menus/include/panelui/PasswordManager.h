#pragma once

#include "panelui/Form.h"
#include "panelui/NumberEditors.h"
#include "panelui/TextArea.h"

// Button protection settings.
enum BUTTONSETTINGS_TYPE : int { ButtonDisabled = 0, ButtonAllowed = 1, ButtonAnyAccess = 2 };

// The panel's access levels and protection fields. A level of 100 is unlocked; a protection
// field other than 0 protects editing (A outside, B inside the personal menu; A = 6 also
// reduces the quick menu to its first entry). Nothing lowers a level again.
// The panel password is a setting (setPanelPassword), kDefaultPanelPassword until set; so is
// whether the unlock key combination works (setUnlockComboEnabled, on until set).
// Panel thread only.
class PasswordManager {
public:
    static constexpr int kUnlocked = 100;
    static constexpr int kReducedQuickMenu = 6;
    static constexpr int kDefaultPanelPassword = 0;
    static constexpr bool kDefaultUnlockCombo = true;

    static PasswordManager& getInstance();

    void initialize();
    bool isEditingAllowed();
    bool isExtendedAllowed() const { return protectionA == 0; }
    bool isQuickAllowed() const { return false; }
    bool isHandAllowed() const { return true; }
    bool isOffAllowed() const { return true; }
    bool isAutoAllowed() const { return false; }
    bool isResetAllowed() const { return false; }
    bool showReducedQuickMenu() const { return protectionA == kReducedQuickMenu; }
    bool testPassword(int entered);
    void acceptPwdA();
    void acceptPwdB();
    bool testAnyPassword();
    bool buttonAllowed(BUTTONSETTINGS_TYPE s);
    void unlockComboPressed();
    void tick() {}

    int getAccessLevelA() const { return accessLevelA; }
    int getAccessLevelB() const { return accessLevelB; }
    int getProtectionA() const { return protectionA; }
    int getProtectionB() const { return protectionB; }
    void setProtectionA(int v) { protectionA = v; }
    void setProtectionB(int v) { protectionB = v; }

    // The configured panel password, 0..999 (other values are refused and change nothing).
    bool setPanelPassword(int password);
    int getPanelPassword() const { return panelPassword; }
    // Whether the unlock key combination grants full access; turned off it changes nothing
    // (and its use is still reported).
    void setUnlockComboEnabled(bool enabled) { unlockComboEnabled = enabled; }
    bool isUnlockComboEnabled() const { return unlockComboEnabled; }

    // Where the use of the unlock key combination is reported (syslog unless replaced).
    static void (*auditLog)(const char* line);

private:
    PasswordManager() = default;

    int accessLevelA = 0;
    int accessLevelB = 0;
    int protectionA = 0;
    int protectionB = 0;
    int panelPassword = kDefaultPanelPassword;
    bool unlockComboEnabled = kDefaultUnlockCombo;
};

// The entry of the panel password.
class PasswordForm : public MenuCanvasForm {
public:
    static PasswordForm* getInstance();

    void initialize() override;
    void updateContents() override;
    void setupScreen() override;
    void drawStatic() override;
    void drawDynamic() override;
    void upPressed() override;
    void downPressed() override;
    void leftPressed() override;
    void rightPressed() override;
    void okPressed() override;
    void cancelPressed() override;
    bool backPressed() override;
    bool infoPressed() override { return false; }

    NumberEditor& editor() { return numberEditor; }

private:
    PasswordForm() = default;

    GenericBufferTextArea<40> prompt;
    NumberEditor numberEditor;
};
