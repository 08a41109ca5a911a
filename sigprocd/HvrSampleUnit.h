#pragma once

#include "periph/IOhandler.h"
#include "periph/Sensor.h"

#include <atomic>
#include <memory>

// One sample point: a valve that lets its water into the measuring chamber and a pump, both
// GPIO outputs (high = open / running), a 4-20 mA pressure transmitter and a temperature
// transmitter on the ADC, and the point's enable, alarm and type settings.
//
// The four permissions let manual control (test mode) lock the automatic switching out: an
// operation whose permission is clear drives no output.
//
// Threads: the outputs are driven from the mode loop (main thread) and from the controller
// link's dispatcher thread (alarms, manual requests); the flags are atomic, the outputs are
// written through sysfs without a lock. The inputs' values are written by the ADC reader
// threads and read here without a lock (atomic floats).
class HvrSampleUnit {
public:
    static constexpr float kPressureA = 480.0f;
    static constexpr float kPressureB = 1.0f;
    static constexpr float kPressureC100Mbar = 0.052083332f;
    static constexpr float kTemperatureA = 6.25f;
    static constexpr float kTemperatureB = 120.0f;
    static constexpr float kTemperatureC = -25.0f;

    // Point types.
    static constexpr int TypeTPA = 0;
    static constexpr int TypeTPB = 1;
    static constexpr int TypeDummy = 2;

    // Counts the point (its number is the new count), exports both lines as outputs at 0 and
    // sets the input conversions. GPIO failures are reported by the GPIO functions only.
    HvrSampleUnit(int valveGpio, int pumpGpio);
    // Uncounts the point and unexports both lines (a line number 0 is skipped).
    ~HvrSampleUnit();
    HvrSampleUnit(const HvrSampleUnit&) = delete;
    HvrSampleUnit& operator=(const HvrSampleUnit&) = delete;

    // Hands the two inputs to their converter handlers on the channel; from then on the
    // handlers own them (and must outlive this point's reads).
    void attachInputs(Periph::IOhandler& pressureAdc, Periph::IOhandler& temperatureAdc,
                      unsigned char channel);

    void startPump();
    void stopPump();
    void startSampling(); // opens the valve
    void stopSampling();  // closes the valve
    // Setting the alarm closes the valve and stops the pump (as far as permitted); clearing it
    // drives nothing.
    void setAlarm(bool alarm);
    bool getAlarm() const { return alarm.load(std::memory_order_relaxed); }
    // The alarms set on this point so far: a change tells that its valve was closed meanwhile.
    unsigned alarmsRaised() const { return raised.load(); }

    // -1.0 while in alarm, otherwise the input's last value (9999.0 while it has none).
    float getPressure() const;
    float getTemperature() const;

    void setPumpStart(bool allowed) { pumpStartAllowed.store(allowed); }
    void setPumpStop(bool allowed) { pumpStopAllowed.store(allowed); }
    void setSwitchOpen(bool allowed) { valveOpenAllowed.store(allowed); }
    void setSwitchClose(bool allowed) { valveCloseAllowed.store(allowed); }
    bool pumpStartPermitted() const { return pumpStartAllowed.load(); }
    bool pumpStopPermitted() const { return pumpStopAllowed.load(); }
    bool switchOpenPermitted() const { return valveOpenAllowed.load(); }
    bool switchClosePermitted() const { return valveCloseAllowed.load(); }

    // The two inputs (owned by their handlers once attached).
    Periph::pressureSensor& pressureInput() { return *pressure; }
    Periph::temperatureSensor& temperatureInput() { return *temperature; }

    // The pressure conversion factor c (full scale in mbar / 1920).
    void setPressureFactor(float c);

    int getNumber() const { return number; }
    int getValveGpio() const { return valveGpio; }
    int getPumpGpio() const { return pumpGpio; }

    // The points constructed and not yet destroyed.
    static std::atomic<int> HvrSampleUnit_units;

    std::atomic<bool> enabled{true};
    std::atomic<int> type{TypeTPA};

private:
    const int valveGpio;
    const int pumpGpio;
    std::atomic<bool> alarm{false};
    std::atomic<unsigned> raised{0};
    std::atomic<bool> pumpStartAllowed{true};
    std::atomic<bool> pumpStopAllowed{true};
    std::atomic<bool> valveOpenAllowed{true};
    std::atomic<bool> valveCloseAllowed{true};
    const int number;

    // Owned here until attachInputs hands them over; the raw pointers stay valid for reading.
    std::unique_ptr<Periph::pressureSensor> ownedPressure;
    std::unique_ptr<Periph::temperatureSensor> ownedTemperature;
    Periph::pressureSensor* pressure;
    Periph::temperatureSensor* temperature;
};
