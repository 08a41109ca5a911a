#include "PanelPassword.h"

#include "basis/Log.h"
#include "panelui/PasswordManager.h"

#include <cstring>

bool applyPanelPasswordSetting(const char* text) {
    if (text == nullptr)
        return true;
    const std::size_t n = std::strlen(text);
    bool digits = n >= 1 && n <= 3;
    int value = 0;
    for (std::size_t i = 0; digits && i < n; ++i) {
        digits = text[i] >= '0' && text[i] <= '9';
        value = value * 10 + (text[i] - '0');
    }
    if (!digits || !PasswordManager::getInstance().setPanelPassword(value)) {
        ZELLogMsg(LogToStderr, "paneld: %s is not a number 0-999; the panel password is unchanged",
                  PanelPasswordVariable);
        return false;
    }
    return true;
}
