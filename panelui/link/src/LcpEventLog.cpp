// The panel's in-memory event log.

#include "panelui/LcpEventLog.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace {

std::mutex logMutex;
std::vector<LcpEvent> eventLog;
std::vector<LcpEvent> activeEvents;

LcpEvent makePlaceholder() {
    // Id 0 with type 1 is what isPlaceholder() recognises, so a real event must not use that pair.
    LcpEvent e(0, 1, 0);
    e.initialize();
    return e;
}

const LcpEvent& placeholder() {
    static const LcpEvent p = makePlaceholder();
    return p;
}

// The answer for a failed lookup. Its type is 0, so isPlaceholder() does not take it for the
// placeholder.
const LcpEvent kEmpty(0, 0, 0);

bool isPlaceholder(const LcpEvent& e) {
    return e.getId() == 0 && e.getType() == 1;
}

void widen(const std::string& s, unsigned short* out, std::size_t n) {
    if (out == nullptr || n == 0)
        return;
    // One unit is kept back for the ending zero: with n = 4, "abcdef" becomes "abc" and a zero.
    std::size_t i = 0;
    for (; i < s.size() && i + 1 < n; ++i)
        out[i] = static_cast<unsigned char>(s[i]);
    out[i] = 0;
}

} // namespace

LcpEvent::LcpEvent(int i, int t, long seconds) : id(i), type(t) {
    const std::time_t s = static_cast<std::time_t>(seconds);
    // Breaks the seconds down into local time; localtime_r fills the member directly instead of a
    // buffer shared between threads.
    localtime_r(&s, &time);
}

void LcpEvent::reconfigure(int i, int t, const std::tm& tm) {
    id = i;
    type = t;
    time = tm;
}

void LcpEvent::getText(unsigned short* out, std::size_t n) const {
    widen(text, out, n);
}
void LcpEvent::getShortText(unsigned short* out, std::size_t n) const {
    widen(shortText, out, n);
}
void LcpEvent::getTypeString(unsigned short* out, std::size_t n) const {
    widen(typeText, out, n);
}

void LcpEvent::getTimeStampString(unsigned short* out, std::size_t n) const {
    std::fputs("LcpEvent::getTimeStampString\n", stderr);
    // Zero-padded so that a time reads as a clock does ("18:06:32", not "18:6:32").
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", time.tm_year + 1900,
                  time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
    widen(buf, out, n);
}

void LcpEvent::initialize() {
    text.reserve(50);
    text = "Log is empty";
}

void LcpEventLog::initialize() {
    {
        // The inner block releases the mutex before addLogEntry() takes it again; std::mutex is
        // not recursive, so holding it across that call could deadlock.
        std::lock_guard<std::mutex> g(logMutex);
        // The extra place is for insertEvent(), which grows the log one past kMaxEntries before it
        // drops the last entry.
        eventLog.reserve(kMaxEntries + 1);
    }
    addLogEntry(placeholder());
}

void LcpEventLog::insertEvent(int position, const LcpEvent& event) {
    std::lock_guard<std::mutex> g(logMutex);
    if (eventLog.empty()) {
        eventLog.push_back(event);
        return;
    }
    // The first real event replaces the placeholder whatever position was asked for.
    if (isPlaceholder(eventLog.front())) {
        eventLog.front() = event;
        return;
    }
    // A position past the end appends rather than writing out of bounds.
    const std::size_t at =
        position < 0 ? 0 : std::min(static_cast<std::size_t>(position), eventLog.size());
    eventLog.insert(eventLog.begin() + static_cast<std::ptrdiff_t>(at), event);
    // A full log makes room by losing its last entry, which is the new event itself when it was
    // put at the end.
    if (eventLog.size() > kMaxEntries)
        eventLog.pop_back();
}

// Unlike insertEvent(), a full log stays as it is here and the new event is dropped.
void LcpEventLog::addLogEntry(const LcpEvent& event) {
    std::lock_guard<std::mutex> g(logMutex);
    if (eventLog.empty())
        eventLog.push_back(event);
    else if (isPlaceholder(eventLog.front()))
        eventLog.front() = event;
    else if (eventLog.size() < kMaxEntries)
        eventLog.push_back(event);
}

void LcpEventLog::addActiveEvent(const LcpEvent& event) {
    std::lock_guard<std::mutex> g(logMutex);
    activeEvents.push_back(event);
}

void LcpEventLog::removeActiveEvent(int id) {
    std::lock_guard<std::mutex> g(logMutex);
    // Removes all events with this id, since addActiveEvent() does not refuse duplicates. erase()
    // returns the next valid position, so the loop steps forward only when it keeps an event.
    for (auto it = activeEvents.begin(); it != activeEvents.end();)
        it = it->getId() == id ? activeEvents.erase(it) : it + 1;
}

void LcpEventLog::removeActiveEventsOfType(int type) {
    std::lock_guard<std::mutex> g(logMutex);
    std::erase_if(activeEvents, [type](const LcpEvent& e) { return e.getType() == type; });
}

int LcpEventLog::getLogCount() {
    std::lock_guard<std::mutex> g(logMutex);
    return static_cast<int>(eventLog.size());
}

// Returns a copy, which stays valid after the lock is released and the log changes.
LcpEvent LcpEventLog::getLogEntry(unsigned short index) {
    std::lock_guard<std::mutex> g(logMutex);
    return index < eventLog.size() ? eventLog[index] : kEmpty;
}

LcpEvent LcpEventLog::getActiveEventById(int id) {
    std::lock_guard<std::mutex> g(logMutex);
    for (const LcpEvent& e : activeEvents)
        if (e.getId() == id)
            return e;
    return kEmpty;
}

void LcpEventLog::clear() {
    std::lock_guard<std::mutex> g(logMutex);
    eventLog.clear();
    // Pushed directly because the mutex is already held. The count after clearing is therefore 1,
    // not 0.
    eventLog.push_back(placeholder());
}
