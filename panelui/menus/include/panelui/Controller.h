#pragma once

// The panel controller: the hub of the panel user interface (current form, navigation, key
// operations, the per-tick work). Both classes are all-static and have no namespace; this
// Controller is the panel library's, not the controller program's.
//
// Everything here runs on the panel thread, except Controller::invalidateParameterData(), which
// the parameter model's setters call from the panel application's threads.
class CommonController {
public:
    static bool initialized;
    // The line printer owns the display: the controller does not draw and keys are ignored.
    static bool displayLockedState;
    static bool mmiLockedState;

    // The user-interface tick, once per watchdog package.
    static void update();
    static void lockDisplay();
    static void unlockDisplay();
    static void handMode();
    static void autoMode();
};

class Controller {
public:
    static void redrawForm();
    static void invalidateParameterData();
    static void selectLastChildAndUpdateForm();
    static void updateForm();
    static void update();
    static void setTimeOutStatusForm();
    // Whether the access level lets the user change a value now (the editors ask before a
    // change).
    static bool isEditingAllowed();

    // Key operations of the keyboard handler.
    static void upPressed();
    static void downPressed();
    static void leftPressed();
    static void rightPressed();
    static void okPressed();
    static void infoPressed();
    static void cancelPressed();
    static void backPressed();
    static void statusPressed();
    static void extendedPressed();
    static void quickPressed();
    static void alarmPressed();
    static void handOnPressed();
    static void offPressed();
    static void autoOnPressed();
    static void resetPressed();
    static void quickAndExtendedPressed();
    static void statusAndAlarmPressed();
    static void unlockComboPressed();
};
