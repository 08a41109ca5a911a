// The alarm/warning line of the status screen and the warning line of the parameter screens.
#include "panelui/AlarmWarningLine.h"

#include "panelui/AlarmWarningStub.h"
#include "panelui/Controller.h"

#include <cstdio>

namespace {
// Turns the active alarm or warning of AlarmWarningStub into a highlighted line of symbol, short
// text and bracketed id. Both classes remember the id they last fetched and ask for the texts
// again only when it differs. AlarmWarningLine does this inside draw and asks the Controller for a
// redraw once its events are gone; WarningLine does it in updateState, which has to run before
// draw and reports the end to its caller. The state variables are static, so they are shared by
// all instances of a class.
constexpr unsigned short kAlarmSymbol = 0x88;
constexpr unsigned short kWarningSymbol = 0x89;

// The symbol followed by the short text, within the line's text buffer.
template <typename Fetch>
void symbolAndText(MultiTextArea& line, unsigned short symbol, Fetch fetch) {
    // Zero-filled, so the line shows the symbol alone if the fetch writes nothing.
    unsigned short text[MultiTextArea::Area::kSize] = {0};
    text[0] = symbol;
    fetch(text + 1, static_cast<unsigned>(MultiTextArea::Area::kSize - 1));
    line.setText(text);
}
} // namespace

uint8_t AlarmWarningLine::currentState = AlarmWarningLine::NotDrawn;
uint8_t WarningLine::currentState = WarningLine::Start;
bool WarningLine::visible = true;

void AlarmWarningLine::initialize() {
    MultiTextArea::initialize();
    setHightlight(true);
    setHighlightFullWidth();
    alarmId = kNoId;
    warningId = kNoId;
    currentState = NotDrawn;
}

// Forgetting both ids makes the next draw fetch the texts again even for an unchanged event.
void AlarmWarningLine::updateContents() {
    alarmId = kNoId;
    warningId = kNoId;
}

uint8_t AlarmWarningLine::setPosition(uint8_t nx, uint8_t ny, uint8_t w) {
    const auto h = static_cast<uint8_t>(getDesiredHeight());
    setCoordinates(nx, ny, w, h);
    return h;
}

// A negative id gives an empty text. Alarm 20 becomes " [A20]", while 14 and 38 get a prefix, as
// in ": 0 [A14]". At most 20 characters are copied, fewer if the buffer is smaller.
void AlarmWarningLine::id2Text(int id, bool isAlarm, unsigned short* buffer, size_t n) {
    if (buffer == nullptr || n == 0)
        return;
    char text[32] = {0};
    const char* kind = isAlarm ? "A" : "W";
    if (id >= 0) {
        if (id == 14 || id == 38)
            std::snprintf(text, sizeof text, ": %d [%s%d]", 0, kind, id);
        else
            std::snprintf(text, sizeof text, " [%s%d]", kind, id);
    }
    textarea::copyText(buffer, n < 21 ? n : 21, text);
}

void AlarmWarningLine::show(unsigned short symbol, int id, bool isAlarm, int count) {
    const AlarmWarningStub& stub = AlarmWarningStub::getInstance();
    symbolAndText(*this, symbol, [&](unsigned short* out, unsigned max) {
        if (isAlarm)
            stub.getAlarmAsText(id, out, max);
        else
            stub.getWarningAsText(id, out, max);
    });
    unsigned short idText[IdArea::kSize];
    id2Text(id, isAlarm, idText, IdArea::kSize);
    // One line shows one event: the operator sees how many are active.
    if (count > 1) {
        char more[16]; // " (" and any int and ")"
        std::snprintf(more, sizeof more, " (%d)", count);
        size_t n = Unicode::strlen(idText);
        // Stops one unit early to leave room for the closing 0; three alarms with id 20 give "
        // [A20] (3)".
        for (const char* c = more; *c != 0 && n + 1 < IdArea::kSize; ++c)
            idText[n++] = static_cast<unsigned char>(*c);
        idText[n] = 0;
    }
    shownCount = count;
    setId(idText);
}

void AlarmWarningLine::draw() {
    const AlarmWarningStub& stub = AlarmWarningStub::getInstance();
    if (stub.isAlarmActive()) {
        currentState = stub.isWarningActive() ? AlarmAndWarning : Alarm;
        if (stub.getAlarmId() != alarmId || stub.getAlarmNum() != shownCount) {
            alarmId = stub.getAlarmId();
            // The alarm text replaces the warning's, so the warning must count as unfetched to
            // come back when the alarm ends.
            warningId = kNoId;
            show(kAlarmSymbol, alarmId, true, stub.getAlarmNum());
        }
        MultiTextArea::draw();
    } else if (stub.isWarningActive()) {
        currentState = Warning;
        if (stub.getWarningId() != warningId || stub.getWarningNum() != shownCount) {
            warningId = stub.getWarningId();
            alarmId = kNoId;
            show(kWarningSymbol, warningId, false, stub.getWarningNum());
        }
        MultiTextArea::draw();
    } else if (currentState != Nothing) {
        // Set so that further draws without an event do not ask for a redraw again.
        currentState = Nothing;
        Controller::redrawForm();
        setText(textarea::kEmpty);
        setId(textarea::kEmpty);
        // The texts were cleared: an event that comes back is fetched again.
        alarmId = kNoId;
        warningId = kNoId;
    }
}

void WarningLine::initialize() {
    MultiTextArea::initialize();
    setHightlight(true);
    setHighlightFullWidth();
    warningId = 0;
    currentState = Start;
    visible = true;
}

uint8_t WarningLine::setPosition(uint8_t nx, uint8_t ny, uint8_t w) {
    const auto h = static_cast<uint8_t>(getDesiredHeight());
    setCoordinates(nx, ny, w, h);
    return h;
}

// True only on the call that finds the warning gone, or on the first call after initialize if none
// is active. An active warning makes the line visible on each call, which undoes an earlier
// setVisible(false).
bool WarningLine::updateState() {
    const AlarmWarningStub& stub = AlarmWarningStub::getInstance();
    if (stub.isWarningActive()) {
        currentState = Shown;
        visible = true;
        if (stub.getWarningId() != warningId) {
            warningId = stub.getWarningId();
            symbolAndText(*this, kWarningSymbol, [&](unsigned short* out, unsigned max) {
                stub.getWarningAsText(warningId, out, max);
            });
            char id[IdArea::kSize];
            std::snprintf(id, sizeof id, " [W%d]", warningId);
            setId(id);
        }
        return false;
    }
    if (currentState == None)
        return false;
    currentState = None;
    visible = true;
    setText(textarea::kEmpty);
    setId(textarea::kEmpty);
    warningId = 0;
    return true;
}

void WarningLine::setVisible(bool on) {
    const bool wasVisible = visible;
    visible = on;
    // Only hiding needs the form redrawn, to remove the line's pixels; a line made visible is
    // painted by its own draw.
    if (wasVisible && !on)
        Controller::redrawForm();
}

void WarningLine::draw() {
    if (currentState == Shown && visible)
        MultiTextArea::draw();
}
