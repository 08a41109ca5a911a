// The panel controller's operations as the lower half of the library calls them, until the
// controller itself is built: the display lock is kept, everything else does nothing. The
// controller's own source replaces this file.
#include "panelui/Controller.h"

bool CommonController::initialized = false;
bool CommonController::displayLockedState = false;
bool CommonController::mmiLockedState = false;

void CommonController::update() {}
void CommonController::lockDisplay() {
    displayLockedState = true;
}
void CommonController::unlockDisplay() {
    displayLockedState = false;
}
void CommonController::handMode() {}
void CommonController::autoMode() {}

void Controller::redrawForm() {}
void Controller::invalidateParameterData() {}
void Controller::selectLastChildAndUpdateForm() {}
void Controller::updateForm() {}
void Controller::update() {}
void Controller::setTimeOutStatusForm() {}
// No access protection is set until the access levels are built.
bool Controller::isEditingAllowed() {
    return true;
}

void Controller::upPressed() {}
void Controller::downPressed() {}
void Controller::leftPressed() {}
void Controller::rightPressed() {}
void Controller::okPressed() {}
void Controller::infoPressed() {}
void Controller::cancelPressed() {}
void Controller::backPressed() {}
void Controller::statusPressed() {}
void Controller::extendedPressed() {}
void Controller::quickPressed() {}
void Controller::alarmPressed() {}
void Controller::handOnPressed() {}
void Controller::offPressed() {}
void Controller::autoOnPressed() {}
void Controller::resetPressed() {}
void Controller::quickAndExtendedPressed() {}
void Controller::statusAndAlarmPressed() {}
void Controller::unlockComboPressed() {}
