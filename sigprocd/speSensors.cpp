// Sensor supervision of the signal processor (main thread): the water sensors' start-up, the
// device check with its recoveries and status reports, and the turbidity reading of a cycle.

#include "speApp.h"

#include "basis/Log.h"
#include "basis/Signal.h"
#include "probes/zuzuviZov.h"
#include "toolbox/Utils.h"

#include <ctime>

namespace sigprocd {

using namespace Signal;

float speApp::readTurbidity() {
    // The sensor's count-down (register 1) in units of 10 ms; from 30 on it is looked at again
    // after one unit.
    constexpr unsigned long kCountdownStepUs = 10000;
    constexpr unsigned short kLongCountdown = 30;
    if (!sensorUsable(turb))
        return kNoValue;
    for (int poll = 0; poll < TTurb::kMaxPolls; ++poll) {
        if (passOver())
            return kNoValue;
        unsigned short countdown = 0;
        if (!turb.GetMeasurementTimeout(&countdown)) {
            // A sensor that is lost would only hold the loop with more polls.
            if (turb.failCount.load() >= TriosSensor::kLostAfterFailures)
                return kNoValue;
            continue;
        }
        if (countdown == 0)
            break;
        ZELusleep(countdown < kLongCountdown ? countdown * kCountdownStepUs : kCountdownStepUs);
    }
    float fnu = 0.0f;
    if (passOver() || !turb.GetTurbidityFNU(&fnu))
        return kNoValue;
    return fnu * turbScale.load();
}

bool speApp::sensorUsable(const TriosSensor& sensor) const {
    if (&sensor == &ph && phFaulted.load())
        return false;
    return bus.GetFd() >= 0 && bus.GetConnectionVerified() &&
           sensor.failCount.load() <= kMaxFailuresUsable && sensor.enabled.load();
}

bool speApp::pahUsable() const {
    if (analogPahOn.load())
        return analogPahInput->getPAH() != Periph::INVALID_VALUE;
    return zuzuviZov::isConnected();
}

void speApp::markBusVerified() {
    if (!(bus.GetFd() >= 0 && bus.GetConnectionVerified()))
        bus.SetConnectionVerified(true);
}

bool speApp::initTTurb() {
    bool selfTrigger = false;
    if (!turb.GetSelfTrigger(&selfTrigger))
        return false;
    if (selfTrigger && (passOver() || !turb.SetSelfTrigger(false)))
        return false;
    markBusVerified();
    return true;
}

bool speApp::initTpH() {
    if (!ph.SetDeviceTime(time(nullptr)))
        return false;
    markBusVerified();
    return true;
}

// A sensor that fails every start-up attempt is reported unusable at once, so that its own
// alarm names the cause while the device checks go on trying to recover it.
bool speApp::initialised(const std::function<bool()>& attempt) {
    for (int i = 0; i < kSensorInitTries; ++i)
        if (attempt())
            return true;
    return false;
}

void speApp::initSensors() {
    turb.enabled.store(turbEnable.load());
    if (turb.enabled.load() && !simulation.load()) {
        if (bus.GetFd() < 0)
            bus.OpenSerial();
        if (!initialised([this] { return initTTurb(); }))
            __signal(SPE_ZEZ_TTURB_STATUS, Var(false));
    }
    ph.enabled.store(phEnable.load());
    if (ph.enabled.load() && !simulation.load()) {
        if (bus.GetFd() < 0)
            bus.OpenSerial();
        if (!initialised([this] { return initTpH(); }))
            __signal(SPE_ZEZ_TPH_STATUS, Var(false));
    }
}

// The end of the pass (a stop) is looked at before each sensor-bus call: a check cut short
// reports nothing of the sensor it was at, whose state the next check finds as it was.
void speApp::deviceCheck() {
    const bool sim = simulation.load();
    if (pahEnable.load() && !sim)
        __signal(SPE_ZEZ_ZUZUVIZOV_STATUS, Var(pahUsable()));
    if (passOver())
        return;

    if (sensorUsable(ph)) {
        unsigned short word = 0;
        if (!sim && ph.GetPermanentErrors(&word) && word != 0) {
            // The sensor says its values are wrong: unusable until the word is clear again,
            // reported like a sensor that stopped answering, logged once per episode.
            ZELLogMsg(LogToStderr, "TpH sensor permanent error! ");
            phFaulted.store(true);
            __signal(SPE_ZEZ_TPH_STATUS, Var(false));
        }
    } else if (phEnable.load() && !sim) {
        ph.enabled.store(true);
        bool ok = initTpH();
        if (ok && phFaulted.load()) {
            if (passOver())
                return;
            unsigned short word = 0;
            ok = ph.GetPermanentErrors(&word) && word == 0;
            if (ok)
                phFaulted.store(false);
        }
        if (!ok && passOver())
            return;
        __signal(SPE_ZEZ_TPH_STATUS, Var(ok));
    }
    if (passOver())
        return;

    if (sensorUsable(turb)) {
        unsigned short timeout = 0;
        if (!sim)
            turb.GetMeasurementTimeout(&timeout);
    } else if (turbEnable.load() && !sim) {
        turb.enabled.store(true);
        const bool ok = initTTurb();
        if (!ok && passOver())
            return;
        __signal(SPE_ZEZ_TTURB_STATUS, Var(ok));
    }
}

} // namespace sigprocd
