#pragma once

#include <cstdint>

class Component;
class Form;
struct DMMemory;
class Mutex;

// The panel controller: the hub of the panel user interface (current form, navigation, key
// operations, the per-tick work). Both classes are all-static and have no namespace; this
// Controller is the panel library's, not the controller program's.
//
// Everything here runs on the panel thread, except Controller::invalidateParameterData() and
// Controller::selectLastChildAndUpdateForm(), which the parameter model's setters call from the
// panel application's threads: they only mark work that the next tick does. Lock order: the
// controller's mutex (held for the whole of updateForm) may be held while the parameter
// model's mutex is taken, never the other way round.
class CommonController {
public:
    static bool initialized;
    // The line printer owns the display: the controller does not draw and keys are ignored.
    static bool displayLockedState;
    static bool mmiLockedState;
    // The copy function running (0 none, 1 panel copy, 5 setup copy, 6 setup link) and the
    // pending requests.
    static int activeCopyFunction;
    static int lcpCopyAction;
    static int setupCopyAction;
    static int setupLinkAction;

    // The user-interface tick, once per watchdog package.
    static void update();
    static void lockDisplay();
    static void unlockDisplay();
    static void lockMMI();
    static void unlockMMI();
    static void handMode();
    static void autoMode();
    static void offMode();
    static int getActiveCopyFunction() { return activeCopyFunction; }
    static void deactivateCopyFunction();
    // s: a CopyForm::CopyStatus value.
    static void setStatus(int s);
    static void setProgress(unsigned char) {}
    static void setLCPCopyAction(int a) { lcpCopyAction = a; }
    static void setSetupCopyAction(int a) { setupCopyAction = a; }
    static void setSetupLinkAction(int a) { setupLinkAction = a; }

    // Back to the state before the first tick (tests).
    static void restoreInitialState();
};

class Controller {
public:
    using DynamicParEvent = int;

    // The forms another part of the library provides; they register a getter and the
    // controller shows them for their menu nodes. Without a registration the current form
    // stays.
    enum class FormKind : int {
        Parameter = 0,
        ArrayGroup,
        Calibration,
        AlarmLog,
        Count,
    };
    using FormGetter = Form* (*)();
    static void registerForm(FormKind kind, FormGetter getter);
    static Form* registeredForm(FormKind kind);

    static Controller& getInstance();

    static void initialize();
    static void allocateAllComponents();
    static void update();
    static void updateForm();
    static void redrawForm();
    static void invalidateParameterData();
    static void selectLastChildAndUpdateForm();
    static void setTimeOutStatusForm();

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

    // For forms and widgets.
    static Form* getCurrentForm() { return currentForm; }
    static Form* getOldForm() { return oldForm; }
    static Component* getCurrentNode(DMMemory* mem);
    static void setCurrentForm(Form* f);
    static void chooseAndDisplayForm();
    static void selectChild(int i);
    static void selectLeftSibling();
    static void selectRightSibling();
    static void returnToFather();
    static void selectLastChild();
    static void selectNodeFromParameterNumber(const unsigned short* text);
    static void storeCurrentForm();
    static void restoreCurrentForm();
    static void saveMenuNode();
    static void setHelpForm();
    static bool isEditingAllowed();
    static bool isExtendedAllowed() { return true; }
    static void showAccessDenied();
    // A request refused for the access level, outside the form's own key handling (the panel
    // application's dispatcher): the next tick shows it as a refused edit is shown, the
    // access-denied overlay and the password form. Any thread.
    static void refuseForAccessLevel();
    // An edit that the controller did not take (the panel application saw no confirmation):
    // the next tick shows the not-saved overlay over the form. Any thread.
    static void reportNotSaved();
    static void showPasswordAccepted();
    static void showPasswordRejected();
    static void showButtonDisabled();
    static bool inMyPersonalMenu();
    static bool inQuickMenu();
    static bool parameterFormIsActive();
    static void handMode();
    static void autoMode();
    static void offMode();
    static void restorePowerUpDriveMode(bool) { m_powersUp = true; }
    static bool getPowerUp() { return m_powersUp; }
    static void resetMMI(DynamicParEvent event, bool groupCreated);
    static void startLCPCopy() {}
    static void startSetupCopy() {}
    static void startLinkSetup() {}
    static void simulateLcpHand() {}
    static void simulateLcpOff() {}
    static void simulateLcpAuto() {}

    // The overlay counters: 0 not shown; the overlay covers the form while above 1.
    static int accessDeniedCount();
    static int passwordAcceptedCount();
    static int passwordRejectedCount();
    static int buttonDisabledCount();
    static int notSavedCount();

    static Mutex& mutex();

    static Form* currentForm;
    static Form* oldForm;
    static bool m_powersUp;
    static bool m_extendedMenuActive;
    static bool m_nodeSaved;
    static bool m_autoEnabled;
    static bool oldAlarmState;
    static bool contentsInvalidatedFlag;
    static DynamicParEvent newDynamicParEvent;
    static bool newDynamicParGroupCreated;
    static bool redraw_requested;

private:
    static void showOverLays();
    static void resetMMIInternal(DynamicParEvent, bool) {}
    static void showStatusForm();
    static void goToFather();
};
