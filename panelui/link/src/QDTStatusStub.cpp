// The status line's provider and the hand/auto switch of the panel controller.

#include "panelui/QDTStatusStub.h"

#include "panelui/Controller.h"

#include "PanelTextCopy.h"

using paneltext::putText;

// Built on the first call and initialised before the pointer is given out, so callers do not see
// it without its view.
QDTStatusStub* QDTStatusStub::getInstance() {
    static QDTStatusStub* instance = [] {
        auto* s = new QDTStatusStub;
        s->initialize();
        return s;
    }();
    return instance;
}

void QDTStatusStub::initialize() {
    // tick() compares against this, so a first site other than 2 switches the controller at once.
    lastReferenceSite = 2;
    lastMode = HOA_MODES{};
    const std::uint8_t initial[7] = {1, 1, 1, 1, 0, 1, 2};
    for (int i = 0; i < 7; ++i)
        flags[i] = initial[i];
    view = readout::buildView(buffer, kSensorState);
}

HOA_MODES QDTStatusStub::getMode() {
    // Asking for the mode also sets referenceSite to 0. getReferenceSite() calls this first, so
    // its mode 1 case reads that fresh 0.
    referenceSite = 0;
    return HOA_AUTO;
}

QDTStatusStub::ReferenceSite QDTStatusStub::getReferenceSite() {
    switch (static_cast<int>(getMode())) {
    case 1:
        return static_cast<ReferenceSite>(referenceSite);
    case 3:
        return Remote;
    default:
        return Local;
    }
}

QDTStatusStub::StatusMessageID QDTStatusStub::getStatus() {
    switch (view->getValue()) {
    case 0:
        return StatusStopped;
    case 1:
        return StatusRunning;
    default:
        return StatusNone;
    }
}

void QDTStatusStub::status2Text(StatusMessageID status, unsigned short* out, unsigned int max) {
    if (out == nullptr || max == 0)
        return;
    // The status id is used as a value of the view's parameter, so the two numberings must agree.
    view->formatSpecificValueAsText(static_cast<int>(status), out, max, false);
}

void QDTStatusStub::mode2Text(HOA_MODES, unsigned short* out, unsigned int max) {
    putText(out, max, " ");
}

void QDTStatusStub::referenceSite2Text(ReferenceSite, unsigned short* out, unsigned int max) {
    putText(out, max, "Local");
}

void QDTStatusStub::tick() {
    lastMode = getMode();
    const int site = getReferenceSite();
    // The controller is called on a change of site, not on each tick, which is why the last site
    // is kept.
    if (site == lastReferenceSite)
        return;
    lastReferenceSite = site;
    if (site != 0)
        CommonController::autoMode();
    else
        CommonController::handMode();
}
