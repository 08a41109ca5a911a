#pragma once

// The status line's provider: the status text of the status screen's bottom line, from the
// state word of sensorState (ParameterID 142), and the switch of the panel controller between
// its hand and auto display modes. The operating mode is fixed at auto and the reference site
// at 0; the Hand, Off, Auto-on and Reset requests do nothing.
//
// Panel thread only. The singleton is created on first use and never freed.

#include <cstdint>

#include "panelui/ReadOut.h"

// The hand/off/auto mode.
enum HOA_MODES : int { HOA_AUTO = 2 };

class QDTStatusStub {
public:
    // The reference site: 0 local, 1 remote.
    enum ReferenceSite : int { Local = 0, Remote = 1 };
    // The values getStatus answers.
    enum StatusMessageID : int { StatusNone = 0, StatusRunning = 3, StatusStopped = 6 };

    static constexpr int kSensorState = 142;

    static QDTStatusStub* getInstance();

    void initialize();
    HOA_MODES getMode();
    ReferenceSite getReferenceSite();
    StatusMessageID getStatus();
    // Texts, NUL-ended within max characters.
    void status2Text(StatusMessageID status, unsigned short* out, unsigned int max);
    void mode2Text(HOA_MODES mode, unsigned short* out, unsigned int max);
    void referenceSite2Text(ReferenceSite site, unsigned short* out, unsigned int max);

    void requestHandMode() {}
    void requestOff() {}
    void requestAutoOn() {}
    void requestReset() {}
    void invalidate() {}
    bool getIsAutoOnWasPressed() const { return false; }

    // Once per UI tick: switches the panel controller to hand or auto mode when the reference
    // site changed.
    void tick();

    int getLastReferenceSite() const { return lastReferenceSite; }
    HOA_MODES getLastMode() const { return lastMode; }

private:
    QDTStatusStub() = default;
    ~QDTStatusStub() = default;

    readout::ViewBuffer buffer{};
    ParameterData* view = nullptr;
    int lastReferenceSite = 2;
    int referenceSite = 0;
    HOA_MODES lastMode{};
    // Flags of the controller's status line that nothing reads.
    std::uint8_t flags[7] = {};
};
