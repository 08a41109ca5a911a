// The head-line symbols and the head-line base of menu screens.
#include "panelui/AlarmWarningIcon.h"

#include "panelui/AlarmWarningStub.h"
#include "panelui/Graphics.h"
#include "panelui/ParamData.h"

namespace {
// Draws the bell, exclamation, wrench and LAN symbols from the live state in AlarmWarningStub and
// the maintenance parameter. One shared instance owns the symbol boxes; initialize sets their
// fonts and setPosition their places, so both come before a draw. drawStatic paints the set and
// records what is active, and drawDynamic compares with that record to repaint the bell,
// exclamation and wrench only on a change. ReadOutAlarmWarningLine frames the same instance with
// two white lines, so it shares those places and that record.
constexpr ParameterID kEventMaintenance = static_cast<ParameterID>(164);

bool maintenanceActive() {
    return ParamData::getInstance().getActive(kEventMaintenance);
}
} // namespace

bool AlarmWarningIcon::isInitialized = false;

AlarmWarningIcon& AlarmWarningIcon::getInstance() {
    static AlarmWarningIcon* instance = new AlarmWarningIcon();
    return *instance;
}

void AlarmWarningIcon::initialize() {
    // Only the first call resets the bell record; fonts and alignments are set again on each call.
    if (!isInitialized) {
        bellShown = false;
        isInitialized = true;
    }
    for (TextArea* a : {static_cast<TextArea*>(&bell), static_cast<TextArea*>(&exclamation),
                        static_cast<TextArea*>(&wrench), static_cast<TextArea*>(&lan),
                        static_cast<TextArea*>(&setupNumbers)})
        a->setStyle(Font::symbolix);
    bell.setAlignment(Font::MiddleCentre);
    exclamation.setAlignment(Font::MiddleRight);
    wrench.setAlignment(Font::MiddleRight);
    lan.setAlignment(Font::MiddleCentre);
}

// The columns depend on the events active now: with an alarm and no warning the wrench goes to 63
// and the exclamation to 73, otherwise to 73 and 83. They stay there until the next call, even if
// the events change. Of the symbols placed here, only the LAN one follows nx.
uint8_t AlarmWarningIcon::setPosition(uint8_t nx, uint8_t ny, uint8_t w) {
    setCoordinates(nx, ny, w, kHeight);
    const uint8_t top = static_cast<uint8_t>(ny + 1);
    const AlarmWarningStub& stub = AlarmWarningStub::getInstance();
    const bool alarmOnly = stub.isAlarmActive() && !stub.isWarningActive();
    bell.setCoordinates(88, top, 10, kHeight);
    lan.setCoordinates(nx, top, 12, kHeight);
    wrench.setCoordinates(alarmOnly ? 63 : 73, top, 10, kHeight);
    exclamation.setCoordinates(alarmOnly ? 73 : 83, top, 5, kHeight);
    return kHeight;
}

void AlarmWarningIcon::show(Symbol& area, bool on, unsigned short code) {
    if (on) {
        const unsigned short text[2] = {code, 0};
        area.setText(text);
        // Forced, because setting the same symbol again need not mark the area dirty, while its
        // box may have been erased since.
        area.draw(true);
    } else {
        area.erase();
    }
}

void AlarmWarningIcon::drawBell(bool on) {
    show(bell, on, kBell);
}

void AlarmWarningIcon::drawExclamation(bool on) {
    show(exclamation, on, kExclamation);
}

void AlarmWarningIcon::drawWrench(bool on) {
    show(wrench, on, kWrench);
}

void AlarmWarningIcon::drawLanStatus(int state) {
    switch (state) {
    case AlarmWarningStub::LanDown:
        show(lan, true, kLanDown);
        break;
    case AlarmWarningStub::LanCarrierOnly:
        show(lan, true, kLanCarrierOnly);
        break;
    case AlarmWarningStub::LanUp:
        show(lan, true, kLanUp);
        break;
    default:
        lan.erase();
        break;
    }
}

void AlarmWarningIcon::drawSetupNumbers(bool) {
    setupNumbers.clear();
}

void AlarmWarningIcon::drawStatic() {
    const AlarmWarningStub& stub = AlarmWarningStub::getInstance();
    bellShown = stub.isAlarmActive();
    exclamationShown = stub.isWarningActive();
    wrenchShown = maintenanceActive();
    drawBell(bellShown);
    if (!bellShown)
        drawExclamation(exclamationShown);
    drawWrench(wrenchShown);
    drawLanStatus(stub.getLanStatusFlag());
}

// Works from the live state, not from the record of the last draw, and gives 255 when no symbol is
// due. A warning at 83 plus maintenance at 73, without alarm or LAN symbol, gives 73.
uint8_t AlarmWarningIcon::firstShownColumn() const {
    const AlarmWarningStub& stub = AlarmWarningStub::getInstance();
    uint8_t first = 255;
    const auto shown = [&first](bool on, const Symbol& area) {
        if (on && area.getX() < first)
            first = area.getX();
    };
    const bool alarm = stub.isAlarmActive();
    shown(alarm, bell);
    shown(!alarm && stub.isWarningActive(), exclamation);
    shown(maintenanceActive(), wrench);
    const int lanState = stub.getLanStatusFlag();
    shown(lanState == AlarmWarningStub::LanDown || lanState == AlarmWarningStub::LanCarrierOnly ||
              lanState == AlarmWarningStub::LanUp,
          lan);
    return first;
}

void AlarmWarningIcon::drawDynamic() {
    const AlarmWarningStub& stub = AlarmWarningStub::getInstance();
    const bool alarm = stub.isAlarmActive();
    const bool warning = stub.isWarningActive();
    const bool maintenance = maintenanceActive();
    const bool alarmChanged = alarm != bellShown;
    if (alarmChanged) {
        bellShown = alarm;
        drawBell(alarm);
    }
    // When the bell goes, a warning that stayed active gets its symbol back.
    if (!alarm && (warning != exclamationShown || alarmChanged))
        drawExclamation(warning);
    exclamationShown = warning;
    if (maintenance != wrenchShown) {
        wrenchShown = maintenance;
        drawWrench(maintenance);
    }
    const int lanState = stub.getLanStatusFlag();
    // No last LAN state is kept, so a non-zero one is handled again on each call; 0 leaves the box
    // as it is.
    if (lanState != 0)
        drawLanStatus(lanState);
}

void ReadOutAlarmWarningLine::initialize() {
    AlarmWarningIcon::getInstance().initialize();
}

uint8_t ReadOutAlarmWarningLine::setPosition(uint8_t nx, uint8_t ny, uint8_t w) {
    symbolHeight = AlarmWarningIcon::getInstance().setPosition(50, ny, 25);
    // The symbols start one row below ny, so two extra rows keep the first and last row free for
    // the white lines.
    const uint8_t h = static_cast<uint8_t>(symbolHeight + 2);
    setCoordinates(nx, ny, w, h);
    return h;
}

void ReadOutAlarmWarningLine::drawStatic() {
    // With height 0 the lower line would land on row y - 1, outside the box.
    if (width > 0 && height > 0) {
        Graphics::fillRectangle(x, y, width, 1, Types::White, Graphics::frameBuffer);
        Graphics::fillRectangle(x, y + height - 1, width, 1, Types::White, Graphics::frameBuffer);
    }
    AlarmWarningIcon::getInstance().drawStatic();
}

void ReadOutAlarmWarningLine::drawDynamic() {
    AlarmWarningIcon::getInstance().drawDynamic();
}
