#pragma once

#include "simadc/AdcSimulator.h"
#include "simsensors/PahSensor.h"
#include "simsensors/TriosBus.h"
#include "simsysroot/FakeGpio.h"
#include "simworld/World.h"

#include <array>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// The board's wiring as the signal processor drives it: valve and pump outputs and relay
// inputs of sample points 1 to 4, the flow switch input, the ADC channels.
struct Wiring {
    static constexpr std::array<int, World::kSamplePoints> valves{86, 88, 89, 117};
    static constexpr std::array<int, World::kSamplePoints> pumps{83, 85, 87, 84};
    static constexpr std::array<int, World::kSamplePoints> relays{112, 115, 110, 114};
    static constexpr int flowSwitch = 116;
    // Pressure node: channels 0-3 the points' pressure; no input reads the compressed air.
    // Temperature node: channels 0-3 the points' temperature, 7 the analog PAH input.
    static constexpr unsigned pahChannel = 7;
};

// The 4-20 mA loops as the board sees them over 120 ohm: 480 mV at the bottom of the range,
// 2400 mV at its top.
double loopMillivolts(double value, double fullScale);
// The temperature inputs: T = mV x 6.25 / 120 - 25.
double temperatureMillivolts(double celsius);

// Every simulated device of the instrument below one sysroot, fed by one world:
//   GPIO lines (valves and pumps read back, flow switch and relay inputs driven),
//   both ADC nodes (pressure and temperature of each point, analog PAH),
//   the TriOS sensor bus on /dev/ttymxc2, the PAH sensor on /dev/ttymxc3,
//   the board temperature in hwmon.
//
// step() is the world's clock: it reads the pumps and valves and makes the water react (no
// flow and falling pressure at a point whose pump is off; the point whose valve is open is the
// one the sensors see), then feeds the inputs. The launcher calls it periodically; tests call
// it by hand. command() is the failure-injection control: one line in, one reply out.
//
// Threads: step(), command() and status() may be called from any thread (one lock); the
// devices run their own serving threads.
class Instrument {
public:
    struct Timing {
        unsigned adcPeriodMs = 200;
        int pahPeriodMs = 1000;
    };

    Instrument(const std::string& root, Timing timing);
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

    void step(double seconds);
    std::string command(const std::string& line);
    // The world and the injected faults in one line: the fields of statusFields() with " | "
    // between them.
    std::string status();
    // The sensed point, its water, the board, the pumps and valve, the injected faults.
    std::vector<std::string> statusFields();

    // The one-line help of every command.
    static std::string help();

    World world;

private:
    void feedInputs();                                // lock held
    void writeInput(int gpio, bool level, int& last); // lock held

    std::string root;
    std::mutex lock;
    FakeGpio gpio;
    AdcSimulator pressureNode;
    AdcSimulator temperatureNode;
    sensors::TriosBus trios;
    sensors::PahSensor pah;

    std::array<bool, World::kSamplePoints> flowStopped{};
    std::array<bool, World::kSamplePoints> relayTripped{};
    std::array<int, World::kSamplePoints> relayLevel{-1, -1, -1, -1};
    int flowSwitchLevel = -1;
    std::string faults[3] = {"ok", "ok", "ok"}; // turbidity, pH, PAH
    bool adcSaturated = false;
};

} // namespace sim
