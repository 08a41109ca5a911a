/*
 * Runs a control panel's user interface, one tick at a time. CommonController::update prepares
 * everything on its first call, starts a requested copy and hands over to Controller::update,
 * whose updateForm applies waiting requests and then draws the current form with its message boxes
 * on top. Key handlers mostly offer the key to the current form first, then move the current node
 * in DataModelImpl; chooseAndDisplayForm picks a form by that node's type and setCurrentForm
 * enters it. All state is static, so requests from elsewhere are left as flags that the next tick
 * consumes.
 */
#include "panelui/Controller.h"

#include "basis/Mutex.h"
#include "panelui/AlarmWarningStub.h"
#include "panelui/CopyForm.h"
#include "panelui/DataModel.h"
#include "panelui/Font.h"
#include "panelui/Graphics.h"
#include "panelui/ItemSelector.h"
#include "panelui/KeyboardHandler.h"
#include "panelui/LCPProtocol.h"
#include "panelui/LEDs.h"
#include "panelui/MenuForms.h"
#include "panelui/PanelTexts.h"
#include "panelui/ParamData.h"
#include "panelui/PasswordManager.h"
#include "panelui/QDTStatusStub.h"
#include "panelui/ReadOut.h"
#include "panelui/ReadOutLog.h"
#include "panelui/StatusForm.h"

#include <atomic>
#include <cstring>
#include <thread>

// ---- CommonController ----

bool CommonController::initialized = false;
bool CommonController::displayLockedState = false;
bool CommonController::mmiLockedState = false;
// 0 when no copy runs, otherwise 1 for the LCP copy, 5 for the setup copy and 6 for the link
// setup, as set in runPendingCopyFunction.
int CommonController::activeCopyFunction = 0;
// This and the next two are requests: nonzero means waiting to be started by the tick.
int CommonController::lcpCopyAction = 0;
int CommonController::setupCopyAction = 0;
int CommonController::setupLinkAction = 0;

namespace {

// The panel type that can copy its settings.
constexpr int kCopyCapableLcp = 2;

// The MMI lock doubles as the busy mark: while it is held, requests stay where they are. The order
// of the tests is the priority: LCP copy, then setup copy, then link setup.
void runPendingCopyFunction() {
    if (CommonController::mmiLockedState)
        return;
    if (CommonController::lcpCopyAction != 0) {
        if (LCPVersion::getLCPType() == kCopyCapableLcp) {
            // The lock and the function number come before the start call, so a start that
            // finishes at once through deactivateCopyFunction is not marked active again
            // afterwards.
            CommonController::lockMMI();
            CommonController::activeCopyFunction = 1;
            Controller::startLCPCopy();
        }
        // Cleared on a panel of another type as well, or the request would be tried again on every
        // tick.
        CommonController::lcpCopyAction = 0;
    }
    if (!CommonController::mmiLockedState) {
        if (CommonController::setupCopyAction != 0) {
            CommonController::lockMMI();
            CommonController::activeCopyFunction = 5;
            Controller::startSetupCopy();
        } else if (CommonController::setupLinkAction != 0) {
            CommonController::lockMMI();
            CommonController::activeCopyFunction = 6;
            Controller::startLinkSetup();
        }
    }
    // Once something has started and still holds the lock, the requests that lost are dropped, not
    // queued. With lcpCopyAction and setupCopyAction both set on a capable panel, the LCP copy
    // runs and the setup copy has to be requested again.
    if (CommonController::mmiLockedState)
        CommonController::lcpCopyAction = CommonController::setupCopyAction =
            CommonController::setupLinkAction = 0;
}

} // namespace

void CommonController::update() {
    // Comes before the display lock test, so the forms exist after the first tick even if the
    // display is locked by then.
    if (!initialized) {
        Controller::initialize();
        initialized = true;
    }
    // A locked display stops the whole tick, not just the drawing: keyboard and password ticks,
    // message countdowns and pending copies all wait.
    if (displayLockedState)
        return;
    // The alarm side gets no ticks until a Status, Extended or Alarm press has set m_powersUp.
    if (Controller::m_powersUp)
        AlarmWarningStub::getInstance().tick();
    QDTStatusStub::getInstance()->tick();
    // Emptied before Controller::update draws, so a cached read-out lasts no longer than one tick.
    ReadOutStub::getInstance()->clearCache();
    runPendingCopyFunction();
    Controller::update();
}

void CommonController::lockDisplay() {
    displayLockedState = true;
}

void CommonController::unlockDisplay() {
    displayLockedState = false;
}

// Unlike lockDisplay, this lets the tick go on drawing. It also holds back new copies and the
// reaction to alarm changes in updateForm.
void CommonController::lockMMI() {
    KeyboardHandler::lockKeyboard();
    mmiLockedState = true;
}

void CommonController::unlockMMI() {
    KeyboardHandler::unlockKeyboard();
    mmiLockedState = false;
}

void CommonController::handMode() {
    Controller::handMode();
}

void CommonController::autoMode() {
    Controller::autoMode();
}

void CommonController::offMode() {
    Controller::offMode();
}

// The requests go too, because with the lock released the next tick would start them.
void CommonController::deactivateCopyFunction() {
    unlockMMI();
    activeCopyFunction = 0;
    lcpCopyAction = setupCopyAction = setupLinkAction = 0;
}

// Values 3 to 10 and 12 to 14 end the copy function. 11, like anything below 3 or above 14, leaves
// the lock and the requests untouched.
void CommonController::setStatus(int s) {
    if ((s >= 3 && s <= 10) || (s >= 12 && s <= 14))
        deactivateCopyFunction();
}

// ---- Controller ----

Form* Controller::currentForm = nullptr;
// The form restoreCurrentForm goes back to. storeCurrentForm overwrites it, so only one level is
// remembered.
Form* Controller::oldForm = nullptr;
bool Controller::m_powersUp = false;
bool Controller::m_extendedMenuActive = false;
bool Controller::m_nodeSaved = false;
bool Controller::m_autoEnabled = false;
bool Controller::oldAlarmState = false;
// Starts true so that the first refresh happens without anyone asking for it.
bool Controller::contentsInvalidatedFlag = true;
// 0 means no event is waiting, so an event of value 0 has no effect.
Controller::DynamicParEvent Controller::newDynamicParEvent = 0;
bool Controller::newDynamicParGroupCreated = false;
bool Controller::redraw_requested = false;

namespace {

// A counter set to 7 shows its message for six ticks, while it falls from 7 to 2. The tick that
// finds it at 1 redraws the form and sets it to 0.
constexpr int kOverlayTicks = 7;
int accessDenied = 0;
int passwordAccepted = 0;
int passwordRejected = 0;
int buttonDisabled = 0;
int notSaved = 0;

Controller::FormGetter registered[static_cast<int>(Controller::FormKind::Count)] = {};

// The thread running updateForm (which holds the mutex), so that a setter reached from inside
// the tick marks the contents without locking again.
std::atomic<std::thread::id> updatingThread{};

// A move to the last step of the calibration leaf asked for by the parameter model (from the
// panel application's threads); the next tick makes it on the panel thread. Guarded by the
// controller's mutex.
bool lastChildRequested = false;
// Atomic instead of guarded by the mutex, so they can be set from any thread, inside the tick as
// well, without locking.
std::atomic<bool> accessRefusalRequested{false};
std::atomic<bool> notSavedRequested{false};

// The text page's parameter view lives as long as the page is shown.
DMMemory listParameterMemory;

constexpr int kPersonalMenuSpecial = 10001;
// Entry i is the text for counters[i] in showOverLays, so the two lists must keep the same order.
constexpr int kOverlayEntries[5] = {28, 29, 30, 31, 33};

Form* formOf(Controller::FormKind kind) {
    return Controller::registeredForm(kind);
}

// With no form registered for the kind, the present form simply stays.
void showIfRegistered(Controller::FormKind kind) {
    if (Form* f = formOf(kind))
        Controller::setCurrentForm(f);
}

bool isCalibrationLeaf(Component* node) {
    return node != nullptr && node->getType() == Component::CalibrationLeafType;
}

// The order of drawing matters: the white rectangle goes over the patterned one, and the text and
// outline must land on the white. The buffer has room for 60 characters and the terminating zero.
void drawOverlay(int entry) {
    unsigned short text[61] = {0};
    formtext::title(entry, text, 61);
    Graphics::fillRectangle(15, 15, 108, 60, Types::Pattern2, Graphics::frameBuffer);
    Graphics::fillRectangle(10, 10, 108, 60, Types::White, Graphics::frameBuffer);
    (*Font::normal).drawMultiLineString(10, 10, 108, 60, text, Font::MiddleCentre);
    Graphics::drawBox(10, 10, 108, 60, Types::Black, Graphics::frameBuffer);
}

// The index of child id among the children of parent, or -1.
int childPosition(int parent, int id) {
    const int count = DataModelImpl::numberOfChildrens(parent, Component::Menu);
    for (int i = 0; i < count; ++i) {
        DMMemory mem;
        Component* c = DataModelImpl::getChild(parent, &mem, i);
        if (c != nullptr && c->getId() == id)
            return i;
    }
    return -1;
}

} // namespace

// Created on first use and never destroyed, so it can be locked during static initialization and
// at exit, whatever order other static objects follow.
Mutex& Controller::mutex() {
    static Mutex* mMutex = new Mutex();
    return *mMutex;
}

namespace {
// Constructed at library load.
[[maybe_unused]] Mutex& mMutexAtLoad = Controller::mutex();
} // namespace

// Keeps the getter, not the form, so registering builds nothing. A second registration replaces
// the first, and a kind out of range is ignored.
void Controller::registerForm(FormKind kind, FormGetter getter) {
    const int i = static_cast<int>(kind);
    if (i >= 0 && i < static_cast<int>(FormKind::Count))
        registered[i] = getter;
}

// Callers must expect null, both for a kind out of range and for one without a getter.
Form* Controller::registeredForm(FormKind kind) {
    const int i = static_cast<int>(kind);
    if (i < 0 || i >= static_cast<int>(FormKind::Count) || registered[i] == nullptr)
        return nullptr;
    return registered[i]();
}

Controller& Controller::getInstance() {
    static Controller* instance = new Controller();
    return *instance;
}

// The getters are called only for their effect and the results dropped: what they build on first
// use is then ready before a form is shown. Kinds without a getter are passed over.
void Controller::allocateAllComponents() {
    DataModelImpl::getInstance();
    PasswordManager::getInstance();
    ReadOutStub::getInstance();
    AlarmWarningStub::getInstance();
    QDTStatusStub::getInstance();
    for (int i = 0; i < static_cast<int>(FormKind::Count); ++i)
        registeredForm(static_cast<FormKind>(i));
    HelpForm::getInstance();
    MenuForm::getInstance();
    PasswordForm::getInstance();
    SetupLinkForm::getInstance();
    ShortcutForm::getInstance();
    StatusForm::getInstance();
    AlarmArea::getInstance();
    DoubleLineReadOut::getInstance();
    FPFArea::getInstance();
    ItemSelector::getInstance();
    SingleLineReadOut::getInstance();
    ListForm::getInstance();
}

void Controller::initialize() {
    allocateAllComponents();
    setCurrentForm(PowerUpScreenFromFile::getInstance());
    // updateForm reacts to changes only, so an alarm already active at this point does not by
    // itself bring up the status form.
    oldAlarmState = AlarmWarningStub::getInstance().isAlarmActive();
}

void Controller::update() {
    // The periodic group runs once per UI tick: its callees count in ticks.
    KeyboardHandler::tick();
    PasswordManager::getInstance().tick();
    ReadOutLog::update();
    // Comes last so that whatever the calls above changed is drawn in this same tick.
    updateForm();
}

// Requests are applied before anything is drawn, so a form switched here appears in the same tick.
// The whole pass runs under the mutex; code called from it must not lock the mutex again and
// checks updatingThread for that.
void Controller::updateForm() {
    MutexLocker lock(mutex());
    updatingThread.store(std::this_thread::get_id());
    // Destroyed before the lock, being declared after it, so the thread id is reset on every way
    // out while the mutex is still held. Resetting it after the unlock could wipe the id of a
    // thread that had just entered.
    struct Clear {
        ~Clear() { updatingThread.store(std::thread::id{}); }
    } clear;

    AlarmWarningStub& alarms = AlarmWarningStub::getInstance();
    const bool alarm = alarms.isAlarmActive();
    // While the MMI is locked oldAlarmState is left alone, so a change is noticed once the lock
    // ends. An alarm that comes and goes entirely within the lock leaves no difference and is
    // passed over.
    if (alarm != oldAlarmState && !CommonController::mmiLockedState) {
        oldAlarmState = alarm;
        // The end of an alarm uses up this tick: nothing further is drawn, and the requests below
        // keep their flags until the next one.
        if (!alarm) {
            StatusForm::getInstance()->clearAlarmMode();
            return;
        }
        // A calibration dialogue stays, whichever of its forms is shown: its status steps have
        // a form of their own, and a calibration leaf entered again starts over at its first
        // step.
        DMMemory mem;
        if (currentForm != PowerUpScreenFromFile::getInstance() &&
            !isCalibrationLeaf(getCurrentNode(&mem)))
            setCurrentForm(StatusForm::getInstance());
        LEDs::setMenuLED(LEDs::Status);
        m_extendedMenuActive = false;
    }

    if (newDynamicParEvent != 0) {
        // Copied and cleared before the call, so an event raised while the reset runs is kept for
        // the next tick.
        const DynamicParEvent event = newDynamicParEvent;
        const bool created = newDynamicParGroupCreated;
        newDynamicParEvent = 0;
        newDynamicParGroupCreated = false;
        resetMMIInternal(event, created);
    }

    // Stands before the contents check, so the refresh requested along with it reaches the
    // calibration form shown here.
    if (lastChildRequested) {
        lastChildRequested = false;
        selectLastChild();
    }

    // exchange reads and clears in one step, so a request from another thread is not lost in
    // between. It is evaluated first, which means a refusal that arrives with no form up, or on
    // the power-up screen, is dropped and not saved for later.
    if (accessRefusalRequested.exchange(false) && currentForm != nullptr &&
        currentForm != PowerUpScreenFromFile::getInstance()) {
        showAccessDenied();
        statusAndAlarmPressed();
    }

    if (notSavedRequested.exchange(false) && currentForm != nullptr &&
        currentForm != PowerUpScreenFromFile::getInstance())
        notSaved = kOverlayTicks;

    if (contentsInvalidatedFlag) {
        // Cleared before the refresh, so that an invalidation made by the form's own
        // updateContents stays set for the next tick.
        contentsInvalidatedFlag = false;
        ReadOutLog::updateContents();
        if (currentForm != nullptr) {
            currentForm->updateContents();
            currentForm->drawStatic();
        }
    }

    if (currentForm != nullptr)
        currentForm->drawDynamic();
    // After drawDynamic, which could otherwise paint over the message. Boxes are drawn anew each
    // tick for the same reason.
    showOverLays();

    if (redraw_requested) {
        redrawForm();
        redraw_requested = false;
    }
}

// All boxes share one place, so when several counters run, the later one in the list covers the
// earlier. Each still counts down by itself.
void Controller::showOverLays() {
    int* counters[5] = {&accessDenied, &passwordAccepted, &passwordRejected, &buttonDisabled,
                        &notSaved};
    for (int i = 0; i < 5; ++i) {
        int& c = *counters[i];
        if (c > 1) {
            drawOverlay(kOverlayEntries[i]);
            --c;
        } else if (c == 1) {
            // This wipes every box, not just the expired one. Those later in the list are drawn
            // again in this pass, earlier ones in the next tick.
            redrawForm();
            c = 0;
        }
    }
}

void Controller::redrawForm() {
    Graphics::fillScreen(Types::White);
    if (currentForm != nullptr) {
        currentForm->drawStatic();
        currentForm->drawDynamic();
    }
}

void Controller::invalidateParameterData() {
    // Reached from inside the tick (a setter run by a form on the panel thread), the mutex is
    // already held by this thread: the flag is ours to set.
    if (updatingThread.load() == std::this_thread::get_id()) {
        contentsInvalidatedFlag = true;
        return;
    }
    MutexLocker lock(mutex());
    contentsInvalidatedFlag = true;
}

// Any thread: the form changes and draws only on the panel thread, in the next tick.
void Controller::selectLastChildAndUpdateForm() {
    if (updatingThread.load() == std::this_thread::get_id()) {
        lastChildRequested = true;
        contentsInvalidatedFlag = true;
        return;
    }
    MutexLocker lock(mutex());
    lastChildRequested = true;
    contentsInvalidatedFlag = true;
}

// The form is not entered again if already shown, as setCurrentForm would run leave and initialize
// on it. The LED and the menu flag are set either way.
void Controller::showStatusForm() {
    if (currentForm != StatusForm::getInstance())
        setCurrentForm(StatusForm::getInstance());
    LEDs::setMenuLED(LEDs::Status);
    m_extendedMenuActive = false;
}

void Controller::setTimeOutStatusForm() {
    if (currentForm == nullptr)
        return; // the user interface is not up yet
    DMMemory mem;
    Component* node = getCurrentNode(&mem);
    if (node != nullptr && node->getType() == 3)
        return;
    // A calibration dialogue stays: its status steps wait for the sensor side far longer than
    // the idle time, and a calibration leaf entered again starts over at its first step, so a
    // dialogue left here could not be taken up again before its confirmation.
    if (isCalibrationLeaf(node))
        return;
    showStatusForm();
}

// ---- keys ----

void Controller::upPressed() {
    if (currentForm != nullptr)
        currentForm->upPressed();
}
void Controller::downPressed() {
    if (currentForm != nullptr)
        currentForm->downPressed();
}
void Controller::leftPressed() {
    if (currentForm != nullptr)
        currentForm->leftPressed();
}
void Controller::rightPressed() {
    if (currentForm != nullptr)
        currentForm->rightPressed();
}
void Controller::okPressed() {
    if (currentForm != nullptr)
        currentForm->okPressed();
}
void Controller::infoPressed() {
    if (currentForm != nullptr)
        currentForm->infoPressed();
}

void Controller::cancelPressed() {
    if (currentForm == nullptr)
        return; // the user interface is not up yet
    if (currentForm != nullptr)
        currentForm->cancelPressed();
    // Looked up after the form has handled the key, so the abort goes out only if the node is
    // still a calibration leaf at that point.
    DMMemory mem;
    Component* node = getCurrentNode(&mem);
    if (isCalibrationLeaf(node))
        ParamData::getInstance().paramDataHandleAbortCalibration(
            static_cast<ParameterID>(node->getId()));
}

void Controller::backPressed() {
    if (currentForm == nullptr)
        return; // the user interface is not up yet
    DMMemory mem;
    Component* node = getCurrentNode(&mem);
    // Inside a calibration Back does nothing and does not even reach the form, except on the
    // leaves 37, 38 and 39.
    if (isCalibrationLeaf(node) && node->getId() != 37 && node->getId() != 38 &&
        node->getId() != 39)
        return;
    if (currentForm != nullptr && currentForm->backPressed())
        return;
    Form* parameterForm = formOf(FormKind::Parameter);
    if (node != nullptr && parameterForm != nullptr && currentForm == parameterForm &&
        node->getType() == Component::ParameterLeafType) {
        auto* leaf = dynamic_cast<Leaf*>(node);
        // These leaves have two forms on one node, so the first Back returns from the parameter
        // form to the array group without moving. The next one finds the array group form current
        // and goes on to goToFather.
        if (leaf != nullptr && DataModelImpl::isLeafSpecialArrayGroup(leaf)) {
            showIfRegistered(FormKind::ArrayGroup);
            return;
        }
    }
    goToFather();
}

void Controller::goToFather() {
    DataModelImpl& model = DataModelImpl::getInstance();
    // The id and position must be taken before selectPreviousNodeShortcut changes the current
    // node. They let the menu open on the entry just left: coming back from the third child gives
    // position 2. A node without a row, or not found among the children, gives -1 and leaves the
    // selection alone.
    const int left = model.getCurrentId();
    const MenuNodeRow* row = DataModelImpl::convertIDtoFlatTree(left);
    const int position = row != nullptr ? childPosition(row->parent, left) : -1;
    if (model.selectPreviousNodeShortcut()) {
        if (position != -1) {
            DMMemory mem;
            Component* parent = getCurrentNode(&mem);
            if (Composite* c = parent != nullptr ? parent->getComposite() : nullptr)
                c->setSelectedChild(position);
        }
        // With no previous node to go to, the way back ends at the status form, reached like a
        // Status key press so that the current form can still take it.
        chooseAndDisplayForm();
    } else if (currentForm != StatusForm::getInstance()) {
        statusPressed();
    }
}

void Controller::returnToFather() {
    goToFather();
    if (currentForm != nullptr)
        currentForm->drawStatic();
}

void Controller::statusPressed() {
    if (currentForm == nullptr)
        return; // the user interface is not up yet
    // A form that returns true has used up the key, and then neither the form nor m_powersUp
    // changes here. The other handlers that test such a result follow the same rule.
    if (currentForm != nullptr && currentForm->statusPressed())
        return;
    showStatusForm();
    m_powersUp = true;
}

void Controller::extendedPressed() {
    if (currentForm == nullptr)
        return; // the user interface is not up yet
    if (currentForm != nullptr && currentForm->extendedPressed())
        return;
    m_extendedMenuActive = true;
    LEDs::setMenuLED(LEDs::MainMenu);
    ParamData::getInstance().clearActiveParameter();
    DataModelImpl& model = DataModelImpl::getInstance();
    model.selectMenu(MainMenu);
    DMMemory mem;
    Component* root = getCurrentNode(&mem);
    // The menu opens on its first entry, not on the one last used. This has to precede
    // chooseAndDisplayForm, which draws the form at once.
    if (Composite* c = root != nullptr ? root->getComposite() : nullptr)
        c->setSelectedChild(0);
    chooseAndDisplayForm();
    m_powersUp = true;
}

// The current form is not asked first, so it cannot hold this key back; it only gets the leave
// call from setCurrentForm.
void Controller::quickPressed() {
    if (currentForm == nullptr)
        return; // the user interface is not up yet
    DataModelImpl& model = DataModelImpl::getInstance();
    model.selectMenu(SecondMenu);
    DMMemory mem;
    Component* root = getCurrentNode(&mem);
    if (Composite* c = root != nullptr ? root->getComposite() : nullptr)
        c->setSelectedChild(0);
    chooseAndDisplayForm();
    LEDs::setMenuLED(LEDs::QuickMenu);
    m_extendedMenuActive = false;
}

void Controller::alarmPressed() {
    if (currentForm == nullptr)
        return; // the user interface is not up yet
    if (currentForm != nullptr && currentForm->alarmPressed())
        return;
    showIfRegistered(FormKind::AlarmLog);
    LEDs::setMenuLED(LEDs::MainMenu);
    m_extendedMenuActive = false;
    m_powersUp = true;
}

void Controller::handOnPressed() {
    if (currentForm == nullptr)
        return; // the user interface is not up yet
    if (currentForm != nullptr && currentForm->handOnPressed())
        return;
    // On the power-up screen the form still receives the key, but no hand request goes out from
    // there.
    if (currentForm == PowerUpScreenFromFile::getInstance())
        return;
    QDTStatusStub::getInstance()->requestHandMode();
    ParamData::getInstance().paramDataHandleStartStop(0);
}

// Unlike Hand On, an Off request is also passed on from the power-up screen, unless the form uses
// up the key.
void Controller::offPressed() {
    if (currentForm == nullptr)
        return; // the user interface is not up yet
    if (currentForm != nullptr && currentForm->offPressed())
        return;
    QDTStatusStub::getInstance()->requestOff();
}

// The key goes to the form and nothing else happens here; m_autoEnabled changes in autoMode.
void Controller::autoOnPressed() {
    if (currentForm == nullptr)
        return; // the user interface is not up yet
    if (currentForm != nullptr)
        currentForm->autoOnPressed();
}

void Controller::resetPressed() {
    // The Reset key is never allowed.
    (void)PasswordManager::getInstance().isResetAllowed();
}

void Controller::quickAndExtendedPressed() {}

void Controller::statusAndAlarmPressed() {
    if (currentForm == nullptr)
        return; // the user interface is not up yet
    // The form saves its state and is stored before the password form replaces it, since
    // setCurrentForm calls leave and fills oldForm only when it is null. restoreCurrentForm can
    // then bring it back.
    if (currentForm != nullptr)
        currentForm->saveState();
    storeCurrentForm();
    setCurrentForm(PasswordForm::getInstance());
}

void Controller::unlockComboPressed() {
    if (currentForm == nullptr)
        return; // the user interface is not up yet
    PasswordManager::getInstance().unlockComboPressed();
}

// ---- forms and navigation ----

Component* Controller::getCurrentNode(DMMemory* mem) {
    // Treat the returned node as usable only while the caller's mem exists.
    return DataModelImpl::getInstance().getCurrentNode(mem);
}

// Giving it the form already shown restarts that form, with leave and then initialize. The form is
// drawn at once, without waiting for the tick.
void Controller::setCurrentForm(Form* f) {
    if (f == nullptr)
        return;
    if (currentForm != nullptr)
        currentForm->leave();
    // The first form shown becomes the fallback, so restoreCurrentForm has a target before
    // anything was stored.
    if (oldForm == nullptr)
        oldForm = f;
    // Set before the calls below, so code they reach already sees f as the current form.
    currentForm = f;
    f->initialize();
    f->updateContents();
    f->drawStatic();
    f->drawDynamic();
}

// Node types without a case, and special leaves or text pages of another special type, leave the
// present form on screen.
void Controller::chooseAndDisplayForm() {
    DMMemory mem;
    Component* node = getCurrentNode(&mem);
    if (node == nullptr)
        return;
    const int id = node->getId();
    AlarmWarningStub::getInstance().showLanStatus(id);
    switch (node->getType()) {
    case Component::Menu:
        setCurrentForm(MenuForm::getInstance());
        break;
    case Component::ParameterLeafType: {
        auto* leaf = dynamic_cast<Leaf*>(node);
        if (leaf != nullptr && DataModelImpl::isLeafSpecialArrayGroup(leaf))
            showIfRegistered(FormKind::ArrayGroup);
        else
            showIfRegistered(FormKind::Parameter);
        break;
    }
    case Component::Shortcut:
        setCurrentForm(ShortcutForm::getInstance());
        break;
    case 6:
        setCurrentForm(MenuForm::getInstance());
        saveMenuNode();
        break;
    case Component::SpecialLeaf:
        if (DataModelImpl::getSpecialLeafType(id) == Component::kEventLogSpecial) {
            showIfRegistered(FormKind::AlarmLog);
            saveMenuNode();
        }
        break;
    case Component::TextPage:
        if (DataModelImpl::getSpecialLeafType(id) == Component::kTextPageSpecial) {
            // The parameter must be set first because setCurrentForm updates and draws the list
            // straight away.
            ListForm::getInstance()->setParameter(
                DataModelImpl::getInstance().getParameter(&listParameterMemory, id));
            setCurrentForm(ListForm::getInstance());
            saveMenuNode();
        }
        break;
    case Component::CalibrationLeafType:
        showIfRegistered(FormKind::Calibration);
        break;
    default:
        break;
    }
}

// A node entered from above starts at its first entry or first parameter, whatever was selected on
// an earlier visit. If the model returns no child, the current node's form is shown afresh.
void Controller::selectChild(int i) {
    DMMemory mem;
    Component* node = DataModelImpl::getInstance().selectChild(&mem, i);
    if (node != nullptr) {
        if (node->getType() == Component::Menu) {
            if (Composite* c = node->getComposite())
                c->setSelectedChild(0);
        } else if (node->getType() == Component::ParameterLeafType ||
                   node->getType() == Component::CalibrationLeafType) {
            if (auto* leaf = dynamic_cast<Leaf*>(node))
                leaf->setSelectedParameter(0);
        }
    }
    chooseAndDisplayForm();
}

void Controller::selectLeftSibling() {
    // When the model cannot move, the form is left undisturbed instead of being entered again.
    if (DataModelImpl::getInstance().selectLeftSibling())
        chooseAndDisplayForm();
}

void Controller::selectRightSibling() {
    if (DataModelImpl::getInstance().selectRightSibling())
        chooseAndDisplayForm();
}

void Controller::selectLastChild() {
    DMMemory mem;
    Component* node = getCurrentNode(&mem);
    // The request may be carried out a tick later, when the user has already left the calibration,
    // so the node is checked again here.
    if (!isCalibrationLeaf(node))
        return;
    // Positions count from 0: with five parameters the last step is 4.
    if (auto* leaf = dynamic_cast<Leaf*>(node))
        leaf->setSelectedParameter(leaf->getNumberOfParameters() - 1);
    showIfRegistered(FormKind::Calibration);
}

void Controller::selectNodeFromParameterNumber(const unsigned short* text) {
    // Takes at most five characters, so 123456 is looked up as 12345. The zero fill terminates the
    // text and makes the rest of the buffer predictable, which the memcmp over all six elements
    // relies on. A null text acts as an empty one.
    unsigned short digits[6] = {0};
    for (int i = 0; i < 5 && text != nullptr && text[i] != 0; ++i)
        digits[i] = text[i];
    static const unsigned short kAll[] = {'*', '*', '-', '*', '*', 0};
    if (std::memcmp(digits, kAll, sizeof kAll) == 0) {
        // Typing **-** acts as the Extended key, including the current form's chance to use up the
        // key.
        extendedPressed();
        return;
    }
    DataModelImpl::getInstance().selectNodeFromParameterNumber(digits);
    chooseAndDisplayForm();
}

void Controller::storeCurrentForm() {
    oldForm = currentForm;
}

// Neither leave nor initialize is called, so the form returns with the state it had instead of
// starting over.
void Controller::restoreCurrentForm() {
    currentForm = oldForm;
    if (currentForm != nullptr) {
        currentForm->updateContents();
        currentForm->drawStatic();
        currentForm->drawDynamic();
    }
}

void Controller::saveMenuNode() {
    // 0 from the model counts as saved. A later failure does not take m_nodeSaved back.
    if (DataModelImpl::getInstance().saveCurrentNode() == 0)
        m_nodeSaved = true;
}

void Controller::setHelpForm() {
    // Storing and adding the colon both come before setCurrentForm, which replaces the current
    // form and draws the help text immediately.
    storeCurrentForm();
    HelpForm::getInstance()->addColon();
    setCurrentForm(HelpForm::getInstance());
}

// More than a query: it overwrites oldForm with the current form, so a later restoreCurrentForm
// returns to where editing was attempted.
bool Controller::isEditingAllowed() {
    storeCurrentForm();
    return PasswordManager::getInstance().isEditingAllowed();
}

// Calling this while the message is up starts its countdown again from the top.
void Controller::showAccessDenied() {
    accessDenied = kOverlayTicks;
}
// The next updateForm shows the message and opens the password form. Several calls before that
// tick count as one.
void Controller::refuseForAccessLevel() {
    accessRefusalRequested.store(true);
}
// Like refuseForAccessLevel, but the tick only shows the message and keeps the current form.
void Controller::reportNotSaved() {
    notSavedRequested.store(true);
}
void Controller::showPasswordAccepted() {
    passwordAccepted = kOverlayTicks;
}
void Controller::showPasswordRejected() {
    passwordRejected = kOverlayTicks;
}
void Controller::showButtonDisabled() {
    buttonDisabled = kOverlayTicks;
}
int Controller::accessDeniedCount() {
    return accessDenied;
}
int Controller::passwordAcceptedCount() {
    return passwordAccepted;
}
int Controller::passwordRejectedCount() {
    return passwordRejected;
}
int Controller::buttonDisabledCount() {
    return buttonDisabled;
}
int Controller::notSavedCount() {
    return notSaved;
}

bool Controller::inMyPersonalMenu() {
    DMMemory mem;
    Component* node = getCurrentNode(&mem);
    return node != nullptr &&
           DataModelImpl::getSpecialLeafType(node->getId()) == kPersonalMenuSpecial;
}

bool Controller::inQuickMenu() {
    DMMemory mem;
    Component* node = getCurrentNode(&mem);
    if (node == nullptr)
        return false;
    const int id = node->getId();
    // Both limits belong to the menu, so ids equal to either count as inside.
    return id >= LCPMenu::menuLimits[1][1] && id <= LCPMenu::menuLimits[1][2];
}

bool Controller::parameterFormIsActive() {
    Form* f = formOf(FormKind::Parameter);
    // Without the null test, an unregistered form would seem active whenever currentForm is null
    // as well.
    return f != nullptr && currentForm == f;
}

void Controller::handMode() {
    if (currentForm == nullptr)
        return; // the user interface is not up yet
    StatusForm* status = StatusForm::getInstance();
    if (currentForm == PowerUpScreenFromFile::getInstance() || status->getMode() == 3)
        return;
    status->setAutoMode();
    if (currentForm != status)
        setCurrentForm(status);
    m_autoEnabled = false;
    LEDs::setMenuLED(LEDs::Status);
    m_extendedMenuActive = false;
}

// Unlike handMode, this changes the status form's mode without bringing that form up, so the user
// stays where they are.
void Controller::autoMode() {
    if (currentForm == nullptr)
        return; // the user interface is not up yet
    StatusForm::getInstance()->setAutoMode();
    m_autoEnabled = true;
}

void Controller::offMode() {
    m_autoEnabled = false;
}

// Only records the event; updateForm acts on it in a later tick. Of several calls before that, the
// last one wins.
void Controller::resetMMI(DynamicParEvent event, bool groupCreated) {
    newDynamicParEvent = event;
    newDynamicParGroupCreated = groupCreated;
}

// With initialized false, the next update runs Controller::initialize again. The form pointers are
// dropped without a leave call, and the forms themselves and the registered getters stay.
void CommonController::restoreInitialState() {
    initialized = false;
    displayLockedState = false;
    mmiLockedState = false;
    activeCopyFunction = lcpCopyAction = setupCopyAction = setupLinkAction = 0;
    Controller::currentForm = nullptr;
    Controller::oldForm = nullptr;
    Controller::m_powersUp = false;
    Controller::m_extendedMenuActive = false;
    Controller::m_nodeSaved = false;
    Controller::m_autoEnabled = false;
    Controller::oldAlarmState = false;
    Controller::contentsInvalidatedFlag = true;
    Controller::newDynamicParEvent = 0;
    Controller::newDynamicParGroupCreated = false;
    Controller::redraw_requested = false;
    lastChildRequested = false;
    accessRefusalRequested.store(false);
    notSavedRequested.store(false);
    accessDenied = passwordAccepted = passwordRejected = buttonDisabled = notSaved = 0;
    PowerUpScreenFromFile::restoreInitialState();
}
