#pragma once

// The panel access settings of paneld, read once at start from the environment: the panel
// password, ZEL_PANEL_PASSWORD (a number 0..999; unset, it stays at its default 0), and whether
// the unlock key combination grants full access, ZEL_PANEL_UNLOCK_COMBO (0 off, 1 on; unset, on).
// Main thread, before the panel thread starts.

inline constexpr const char* PanelPasswordVariable = "ZEL_PANEL_PASSWORD";

// Sets the panel password from the variable's text: null (unset) keeps the default and is
// true; digits only, 0..999, set it and are true; anything else is refused with a log line
// that does not repeat the value, keeps the password as it was and is false.
bool applyPanelPasswordSetting(const char* text);

inline constexpr const char* PanelUnlockComboVariable = "ZEL_PANEL_UNLOCK_COMBO";

// Whether the panel's unlock key combination grants full access, from the variable's text:
// null (unset) keeps it on, as shipped, and is true; "1" turns it on and "0" off, and are true;
// anything else is refused with a log line, leaves the setting as it was and is false.
bool applyPanelUnlockComboSetting(const char* text);
