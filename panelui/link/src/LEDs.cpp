/*
 * Holds the LED states and display contrast the panel should show and sends them over LCP when
 * they differ from what was last sent. The setters only store wanted values; nothing is
 * transmitted until send() compares them with the old values and passes the differences to
 * LCPProtocol. A rotating index also repeats an unchanged LED on most passes, so a lost package is
 * made good in time. Contrast works the same way with one level and a changed flag.
 */
#include "panelui/LEDs.h"

#include "panelui/LCPProtocol.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

namespace {
constexpr uint8_t kInitialLedStatus[LEDs::kCount] = {0, 0, 1, 0, 0, 0, 1, 2, 2, 1, 1, 0, 0, 0};
constexpr uint8_t kInitialLedTime[LEDs::kBusCount] = {5, 5, 5};
constexpr unsigned char kAddress = 0;
// One past the last LED id, so it matches no LED: when the rotation stands here, send() repeats
// nothing unchanged.
constexpr uint8_t kNoLedInRotation = LEDs::kCount;

bool isBusLed(uint8_t id) {
    return id >= LEDs::kFirstBusLed && id < LEDs::kCount;
}
// setLEDStatus is also called from the panel application's link thread (the mode LED follows
// the controller's mode), so the wanted states are written and read as single atomic bytes.
uint8_t wanted(uint8_t id) {
    return std::atomic_ref<uint8_t>(LEDs::ledStatus[id]).load(std::memory_order_relaxed);
}
bool busLedsSupported() {
    return LCPVersion::getLCPVersion() >= LEDs::kBusLedMinVersion;
}
} // namespace

uint8_t LEDs::ledStatus[kCount] = {0, 0, 1, 0, 0, 0, 1, 2, 2, 1, 1, 0, 0, 0};
uint8_t LEDs::oldLedStatus[kCount] = {};
uint8_t LEDs::LEDtime[kBusCount] = {5, 5, 5};
uint8_t LEDs::oldLEDtime[kBusCount] = {};
uint8_t LEDs::flushLedID = 0;

void LEDs::restoreInitialState() {
    std::memcpy(ledStatus, kInitialLedStatus, sizeof ledStatus);
    // With the old values at zero, the next send() transmits the LEDs wanted nonzero and the bus
    // LEDs whose time is 5. An LED wanted off has to wait for its turn in the rotation.
    std::memset(oldLedStatus, 0, sizeof oldLedStatus);
    std::memcpy(LEDtime, kInitialLedTime, sizeof LEDtime);
    std::memset(oldLEDtime, 0, sizeof oldLEDtime);
    flushLedID = 0;
}

void LEDs::setLEDStatus(uint8_t id, uint8_t state) {
    if (id < kCount)
        std::atomic_ref<uint8_t>(ledStatus[id]).store(state, std::memory_order_relaxed);
}

void LEDs::setModeLED(uint8_t id) {
    (void)id;
    ledStatus[Unused1] = 0;
    ledStatus[Unused0] = 0;
}

void LEDs::setMenuLED(uint8_t id) {
    // The four menu LEDs go dark first, so a menu id leaves just that one lit.
    for (uint8_t menu : {Status, QuickMenu, Menu, MainMenu})
        ledStatus[menu] = 0;
    setLEDStatus(id, 1);
}

void LEDs::toggleLEDStatus(uint8_t id) {
    if (id < kCount)
        ledStatus[id] = ledStatus[id] == 0 ? 1 : 0;
}

void LEDs::setLEDBus(uint8_t id, uint8_t colour, uint8_t time) {
    // Checking the id first also keeps id - kFirstBusLed inside LEDtime.
    if (!isBusLed(id) || !busLedsSupported())
        return;
    LEDtime[id - kFirstBusLed] = time;
    ledStatus[id] = colour;
}

void LEDs::setLEDBusSolid(uint8_t id, uint8_t colour) {
    if (isBusLed(id) && busLedsSupported())
        ledStatus[id] = colour;
}

void LEDs::send() {
    // The index runs from 0 up to kNoLedInRotation and then wraps to 0, moving one step per call.
    flushLedID = flushLedID == kNoLedInRotation ? 0 : flushLedID + 1;
    for (uint8_t id = 0; id < kFirstBusLed; ++id) {
        const uint8_t state = wanted(id);
        if (state != oldLedStatus[id] || id == flushLedID) {
            LCPProtocol::sendLEDPackage(kAddress, id, state, kBlinkTime);
            oldLedStatus[id] = state;
        }
    }
    for (uint8_t id = kFirstBusLed; id < kCount; ++id) {
        const int t = id - kFirstBusLed;
        const uint8_t state = wanted(id);
        // A new time alone is enough to resend a bus LED, even when its colour stays the same.
        if (state != oldLedStatus[id] || LEDtime[t] != oldLEDtime[t] || id == flushLedID) {
            LCPProtocol::sendLEDPackage(kAddress, id, state, LEDtime[t]);
            oldLedStatus[id] = state;
            oldLEDtime[t] = LEDtime[t];
        }
    }
}

void LEDs::sendOnLEDs() {
    // The old states are left alone here, so this does not change what the next send() regards as
    // different.
    for (uint8_t id = 0; id < kCount; ++id)
        if (const uint8_t state = wanted(id); state != 0)
            LCPProtocol::sendLEDPackage(kAddress, id, state, kBlinkTime);
}

uint8_t Contrast::level = Contrast::kInitialLevel;
bool Contrast::changed = true;

void Contrast::up() {
    if (level != kMaxLevel)
        ++level;
    // Set even at the end of the range, so a key press there sends the level again.
    changed = true;
}

void Contrast::down() {
    if (level != 0)
        --level;
    changed = true;
}

void Contrast::send() {
    // While the LCP version is too low the flag stays set, and the level goes out once a
    // sufficient version is reported.
    if (LCPVersion::getLCPVersion() >= kMinVersion && changed) {
        LCPProtocol::sendContrastDisplayPackage(kAddress, level);
        changed = false;
    }
}
