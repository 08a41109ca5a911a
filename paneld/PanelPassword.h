#pragma once

// The panel password of paneld, a setting read once at start from the environment variable
// ZEL_PANEL_PASSWORD (a number 0..999). Unset, the panel password stays at its default 0.
// Main thread, before the panel thread starts.

inline constexpr const char* PanelPasswordVariable = "ZEL_PANEL_PASSWORD";

// Sets the panel password from the variable's text: null (unset) keeps the default and is
// true; digits only, 0..999, set it and are true; anything else is refused with a log line
// that does not repeat the value, keeps the password as it was and is false.
bool applyPanelPasswordSetting(const char* text);
