/*
 * Turns two environment texts into settings of the PasswordManager singleton, checking the whole
 * text before a setter runs, so that refused text leaves the setting alone.
 */
#include "PanelPassword.h"

#include "basis/Log.h"
#include "panelui/PasswordManager.h"

#include <cstring>

bool applyPanelPasswordSetting(const char* text) {
    if (text == nullptr)
        return true;
    const std::size_t n = std::strlen(text);
    // The length cap keeps the value within 999 and clear of int overflow. Leading zeros count
    // towards it: "007" gives 7, while "0007" is refused.
    bool digits = n >= 1 && n <= 3;
    int value = 0;
    for (std::size_t i = 0; digits && i < n; ++i) {
        digits = text[i] >= '0' && text[i] <= '9';
        value = value * 10 + (text[i] - '0');
    }
    // The setter is reached only with a fully parsed number, and can still refuse it.
    if (!digits || !PasswordManager::getInstance().setPanelPassword(value)) {
        ZELLogMsg(LogToStderr, "paneld: %s is not a number 0-999; the panel password is unchanged",
                  PanelPasswordVariable);
        return false;
    }
    return true;
}

bool applyPanelUnlockComboSetting(const char* text) {
    if (text == nullptr)
        return true;
    if (std::strcmp(text, "0") == 0 || std::strcmp(text, "1") == 0) {
        PasswordManager::getInstance().setUnlockComboEnabled(text[0] == '1');
        return true;
    }
    ZELLogMsg(LogToStderr, "paneld: %s is neither 0 nor 1; the unlock key combination stays %s",
              PanelUnlockComboVariable,
              PasswordManager::getInstance().isUnlockComboEnabled() ? "on" : "off");
    return false;
}
