/*
 * Closes the loop between the programs' outputs and the inputs they read: pump and valve levels
 * move the simulated water, and the water is turned back into converter voltages, switch levels
 * and a board temperature file. step() advances this by the time elapsed, command() changes the
 * water or injects a fault, and statusFields() reports both. The launcher calls step() from its
 * main loop and command() from the control socket's thread, so each works on the shared state
 * under one lock. Whatever changes that state ends in feedInputs(), which expects the lock to be
 * held already.
 */
#include "simlauncher/Instrument.h"

#include "simcommon/Files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace sim {

namespace {

constexpr float kNominalMbar = 1500.0f;
constexpr float kPressureFullScaleMbar = 2500.0f;
// Without flow the nominal 1500 mbar is gone after 1500 / 400 = 3.75 seconds.
constexpr float kPressureFallMbarPerS = 400.0f;
constexpr float kPahFullScaleUgL = 500.0f;

// The name is both the word the sensor command accepts and the one the status shows; "ok" stands
// for no fault, and statusFields() compares with it.
struct FaultName {
    const char* name;
    sensors::SensorFault fault;
};
constexpr FaultName kFaults[] = {
    {"ok", sensors::SensorFault::None},
    {"silent", sensors::SensorFault::Silent},
    {"stuck", sensors::SensorFault::Stuck},
    {"range", sensors::SensorFault::OutOfRange},
    {"exception", sensors::SensorFault::Exception},
    {"crc", sensors::SensorFault::BadCrc},
    {"frame", sensors::SensorFault::BadFrame},
};

// The position is the sensor's index in faults and in command(), where 0 and 1 are on the trios
// bus and 2 is the pah one; a new order has to be followed there.
const char* const kSensors[] = {"turbidity", "ph", "pah"};

// The commands and their one-line help, in the order help prints them.
const char* const kHelp[] = {
    "help                                 this list",
    "status                               the world and the injected faults",
    "sensor turbidity|ph|pah ok|silent|stuck|range|exception|crc|frame",
    "                                     make a sensor fail (exception and crc: ModBus only, "
    "frame: PAH only)",
    "flow POINT off|on                    stop or restore the water flow at sample point 1-4",
    "relay POINT trip|reset               trip or reset the thermal relay of sample point 1-4",
    "water POINT turbidity|ph|pah|temp VALUE  change the water at sample point 1-4",
    "board CELSIUS                        set the board temperature",
    "adc saturate|ok                      drive the pressure converter to full scale or back",
};
// Indices into kHelp, used to quote a command's own line in a usage error. The sensor entry's
// continuation is an element of its own, so flow is 4 and not 3; a line inserted into kHelp shifts
// the numbers after it.
enum HelpLine {
    kSensorHelp = 2,
    kFlowHelp = 4,
    kRelayHelp = 5,
    kWaterHelp = 6,
    kBoardHelp = 7,
    kAdcHelp = 8
};

// What a sensor of the instrument can report at all; a value outside is refused, since no
// reading could show it. The water temperature comes over a 4-20 mA loop of 0 to 100 C, the
// board temperature from the board's own sensor.
struct ValueRange {
    const char* name;
    const char* unit;
    float low;
    float high;
};
// In the order of kinds and fields in the water command, which uses one index for all three.
constexpr ValueRange kWaterRanges[] = {
    {"turbidity", "FNU", 0.0f, 4000.0f},
    {"ph", "pH", 0.0f, 14.0f},
    {"pah", "ug/l", 0.0f, 500.0f},
    {"temp", "C", 0.0f, 100.0f},
};
constexpr ValueRange kBoardRange{"board", "C", -40.0f, 125.0f};

// "" when value lies within range, else the refusal with the valid range.
std::string outOfRange(const ValueRange& range, float value, const std::string& text) {
    // Both limits are valid values, and an infinity, which parseNumber lets through, is refused
    // here. The text is quoted as typed: "ph 15" gives "error: ph 15 is outside what the sensor
    // can report (0 to 14 pH)".
    if (value >= range.low && value <= range.high)
        return "";
    char limits[96];
    std::snprintf(limits, sizeof limits, "%g to %g %s", static_cast<double>(range.low),
                  static_cast<double>(range.high), range.unit);
    return "error: " + std::string(range.name) + " " + text + " is outside what the sensor can " +
           "report (" + limits + ")\n";
}

bool parsePoint(const std::string& text, int& point) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The whole text must be the number: "2x" stops at the x and is refused. An empty text would
    // also leave end at a terminator, hence its own test. A number too big for long comes back as
    // the type's limit and fails the range; point is set only on success.
    if (text.empty() || *end != '\0' || v < 1 || v > World::kSamplePoints)
        return false;
    point = static_cast<int>(v);
    return true;
}

bool parseNumber(const std::string& text, float& value) {
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    // NaN is the one value that differs from itself, so the last test refuses the text "nan".
    if (text.empty() || *end != '\0' || !(v == v))
        return false;
    value = v;
    return true;
}

} // namespace

// Maps zero to 480 mV and fullScale, which must not be zero, to 2400 mV, holding values beyond
// either end at that end. The nominal 1500 of 2500 mbar is a fraction of 0.6 and gives 480 + 1152
// = 1632 mV.
double loopMillivolts(double value, double fullScale) {
    const double fraction = std::clamp(value / fullScale, 0.0, 1.0);
    return 480.0 + 1920.0 * fraction;
}

// 19.2 mV per degree, so that 0 to 100 C covers the same 480 to 2400 mV as the other loops; 20 C
// gives 45 * 19.2 = 864 mV. Nothing is clamped here: the water command refuses temperatures
// outside that range.
double temperatureMillivolts(double celsius) {
    return (celsius + 25.0) * 120.0 / 6.25;
}

// The comma expression makes the dev directory just before the path of pressureNode, which lies in
// it, is handed over. The result of mkdir is ignored, so a directory that is already there does no
// harm.
Instrument::Instrument(const std::string& rootDir, Timing timing)
    : root(rootDir), gpio(rootDir),
      pressureNode((::mkdir((rootDir + "/dev").c_str(), 0755), rootDir + "/dev/ads1256_0.48"),
                   timing.adcPeriodMs),
      temperatureNode(rootDir + "/dev/ads1256_0.49", timing.adcPeriodMs), trios(world),
      pah(world, timing.pahPeriodMs) {
    for (int g : Wiring::valves)
        gpio.addOutput(g);
    for (int g : Wiring::pumps)
        gpio.addOutput(g);
    gpio.addInput(Wiring::flowSwitch);
    for (int g : Wiring::relays)
        gpio.addInput(g);
    // Turbidity and pH share the first line, PAH has the second to itself.
    trios.linkAs(rootDir + "/dev/ttymxc2");
    pah.linkAs(rootDir + "/dev/ttymxc3");
    // A first feed gives the inputs their values before any step; the launcher starts its programs
    // only after this constructor.
    std::lock_guard<std::mutex> hold(lock);
    feedInputs();
}

// Takes the seconds since the last call, so the pressure falls at the same rate however long the
// steps are.
void Instrument::step(double seconds) {
    std::lock_guard<std::mutex> hold(lock);
    int opened = 0;
    for (int i = 0; i < World::kSamplePoints; ++i) {
        const bool pumping = gpio.output(Wiring::pumps[i]) == 1;
        // The lowest-numbered open valve wins; opened counts points from 1, which leaves 0 for no
        // open valve.
        if (opened == 0 && gpio.output(Wiring::valves[i]) == 1)
            opened = i + 1;
        world.updateWater(i + 1, [&](Water& w) {
            // Flow needs a running pump and no injected stop; the valve only decides which point
            // the sensors see. Pressure returns to nominal at once but falls gradually: one second
            // after the pump stops it is 1100 mbar.
            w.flowing = pumping && !flowStopped[i];
            if (w.flowing)
                w.pressureMbar = kNominalMbar;
            else
                w.pressureMbar = std::max(0.0f, w.pressureMbar - kPressureFallMbarPerS *
                                                                     static_cast<float>(seconds));
        });
    }
    // With every valve closed the sensors stay on the point last opened.
    if (opened != 0)
        world.setSensedPoint(opened);
    feedInputs();
}

// Writes an input only when its level changes. last takes the new level only if the write
// succeeded, so a failed one is tried again at the next feed; a last that is neither 0 nor 1
// forces a write.
void Instrument::writeInput(int line, bool level, int& last) {
    if (last == static_cast<int>(level))
        return;
    if (gpio.setInput(line, level))
        last = level;
}

// Brings every input in line with the world as it is now. The caller holds the lock, which is not
// recursive, so it must not be taken again here. Channel i belongs to sample point i + 1.
void Instrument::feedInputs() {
    for (int i = 0; i < World::kSamplePoints; ++i) {
        const Water w = world.water(i + 1);
        // Saturation covers the pressure channels of all sample points and leaves the temperature
        // converter alone. The world's pressure goes on being computed meanwhile, so "adc ok"
        // brings back the current value, not the one from before.
        if (adcSaturated)
            pressureNode.saturate(static_cast<unsigned>(i));
        else
            pressureNode.setMillivolts(static_cast<unsigned>(i),
                                       loopMillivolts(w.pressureMbar, kPressureFullScaleMbar));
        temperatureNode.setMillivolts(static_cast<unsigned>(i),
                                      temperatureMillivolts(w.temperatureC));
        // A point's relay input carries its thermal relay (sample points of type TPA) or its
        // draining switch (TPB): '1' is the fault, tripped or draining.
        writeInput(Wiring::relays[i], relayTripped[i], relayLevel[i]);
    }
    // PAH also goes out as a voltage on a channel of the temperature converter: 50 ug/l is a tenth
    // of full scale, 672 mV. The value comes straight from the water, so a fault set on the pah
    // sensor does not alter it. The one flow switch likewise follows only the point being sensed.
    const Water sensed = world.sensedWater();
    temperatureNode.setMillivolts(Wiring::pahChannel,
                                  loopMillivolts(sensed.pahUgL, kPahFullScaleUgL));
    writeInput(Wiring::flowSwitch, sensed.flowing, flowSwitchLevel);
    char millis[32];
    // Thousandths of a degree, cut to a whole number: 25.5 C is written as 25500.
    std::snprintf(millis, sizeof millis, "%d\n",
                  static_cast<int>(world.boardTemperatureC() * 1000.0f));
    // Replaced by rename, so that a reader never sees a half-written value.
    const std::string dir = root + "/sys/class/hwmon/hwmon0";
    makeDirs(dir);
    // The temporary file is in the same directory because rename replaces a file in one step only
    // within a file system. If it cannot be opened, the previous value stays.
    if (FILE* f = std::fopen((dir + "/.temp1_input").c_str(), "w")) {
        std::fputs(millis, f);
        std::fclose(f);
        std::rename((dir + "/.temp1_input").c_str(), (dir + "/temp1_input").c_str());
    }
}

std::string Instrument::help() {
    std::string out;
    for (const char* line : kHelp)
        out += std::string(line) + "\n";
    return out;
}

// Runs one command line and returns its reply, ending in a newline. A refusal starts with
// "error:", from which ctlMain takes its exit status, and leaves the world and the faults
// unchanged.
std::string Instrument::command(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.empty() || words[0] == "help")
        return help();
    // Answered before the lock is taken: statusFields() takes it itself, and locking it twice on
    // one thread would hang.
    if (words[0] == "status")
        return status() + "\n";

    const std::string usage = "error: usage: ";
    std::lock_guard<std::mutex> hold(lock);
    const std::string& verb = words[0];
    if (verb == "sensor") {
        if (words.size() != 3)
            return usage + kHelp[kSensorHelp] + "\n";
        int which = -1;
        for (int i = 0; i < 3; ++i)
            if (words[1] == kSensors[i])
                which = i;
        const FaultName* fault = nullptr;
        for (const auto& f : kFaults)
            if (words[2] == f.name)
                fault = &f;
        if (which < 0 || fault == nullptr)
            return usage + kHelp[kSensorHelp] + "\n";
        const bool modbusOnly = fault->fault == sensors::SensorFault::Exception ||
                                fault->fault == sensors::SensorFault::BadCrc;
        const bool pahOnly = fault->fault == sensors::SensorFault::BadFrame;
        // Index 2 is the PAH sensor: "sensor pah crc" and "sensor ph frame" are refused, while
        // silent, stuck and range apply to all three.
        if ((which == 2 && modbusOnly) || (which != 2 && pahOnly))
            return "error: " + words[2] + " does not apply to the " + words[1] + " sensor\n";
        if (which == 0)
            trios.turbidity().setFault(fault->fault);
        else if (which == 1)
            trios.ph().setFault(fault->fault);
        else
            pah.setFault(fault->fault);
        // Kept for the status, which reads the injected faults from here and not from the sensors.
        faults[which] = fault->name;
        return "ok: " + words[1] + " sensor " + fault->name + "\n";
    }
    if (verb == "flow" || verb == "relay") {
        int point = 0;
        const bool flow = verb == "flow";
        const char* on = flow ? "on" : "reset";
        const char* off = flow ? "off" : "trip";
        // The word count is tested first, so that words[1] and words[2] exist when they are read.
        // For both verbs the off word sets the fault: "relay 2 trip" makes relayTripped[1] true.
        if (words.size() != 3 || !parsePoint(words[1], point) ||
            (words[2] != on && words[2] != off))
            return usage + kHelp[flow ? kFlowHelp : kRelayHelp] + "\n";
        (flow ? flowStopped : relayTripped)[point - 1] = words[2] == off;
        // A relay's input changes at once. A stopped or restored flow reaches the water only in
        // the next step(), which works out whether it flows.
        feedInputs();
        return "ok: " + verb + " " + words[1] + " " + words[2] + "\n";
    }
    if (verb == "board") {
        float value = 0;
        if (words.size() != 2 || !parseNumber(words[1], value))
            return usage + kHelp[kBoardHelp] + "\n";
        if (const std::string refused = outOfRange(kBoardRange, value, words[1]); !refused.empty())
            return refused;
        world.setBoardTemperatureC(value);
        feedInputs();
        return "ok: " + verb + " " + words[1] + "\n";
    }
    if (verb == "water") {
        int point = 0;
        float value = 0;
        const char* const kinds[] = {"turbidity", "ph", "pah", "temp"};
        int kind = -1;
        // kind stays -1 unless there are four words, so the test below also guards the reading of
        // words[1] and words[3].
        if (words.size() == 4)
            for (int i = 0; i < 4; ++i)
                if (words[2] == kinds[i])
                    kind = i;
        if (kind < 0 || !parsePoint(words[1], point) || !parseNumber(words[3], value))
            return usage + kHelp[kWaterHelp] + "\n";
        if (const std::string refused = outOfRange(kWaterRanges[kind], value, words[3]);
            !refused.empty())
            return refused;
        world.updateWater(point, [&](Water& w) {
            // The same order as kinds and kWaterRanges; a pointer out of place would set one
            // quantity after checking it against the range of another.
            float* const fields[] = {&w.turbidityFNU, &w.pH, &w.pahUgL, &w.temperatureC};
            *fields[kind] = value;
        });
        feedInputs();
        return "ok: water " + words[1] + " " + words[2] + " " + words[3] + "\n";
    }
    if (verb == "adc") {
        if (words.size() != 2 || (words[1] != "saturate" && words[1] != "ok"))
            return usage + kHelp[kAdcHelp] + "\n";
        adcSaturated = words[1] == "saturate";
        feedInputs();
        return "ok: adc " + words[1] + "\n";
    }
    return "error: unknown command '" + verb + "' (try help)\n";
}

// Takes no lock of its own, since statusFields() does.
std::string Instrument::status() {
    std::string out;
    for (const std::string& field : statusFields())
        out += (out.empty() ? "" : " | ") + field;
    return out;
}

// Returns separate fields so that a terminal's status block can break lines between them; status()
// joins them into one line.
std::vector<std::string> Instrument::statusFields() {
    std::lock_guard<std::mutex> hold(lock);
    const int point = world.sensedPoint();
    const Water w = world.sensedWater();
    std::vector<std::string> fields;
    char text[160];
    std::snprintf(text, sizeof text, "point %d %s", point, w.flowing ? "flowing" : "NO FLOW");
    fields.push_back(text);
    std::snprintf(text, sizeof text, "turb %.1f FNU  pH %.2f  PAH %.1f ug/l  %.1f C  %.0f mbar",
                  w.turbidityFNU, w.pH, w.pahUgL, w.temperatureC, w.pressureMbar);
    fields.push_back(text);
    std::snprintf(text, sizeof text, "board %.1f C", world.boardTemperatureC());
    fields.push_back(text);
    // What the signal processor drives: pumps running, valve open.
    std::string pumps, valves;
    // The digits of all points that are on, run together: "pumps 13" means that pumps 1 and 3 run.
    for (int i = 0; i < World::kSamplePoints; ++i) {
        if (gpio.output(Wiring::pumps[i]) == 1)
            pumps += std::to_string(i + 1);
        if (gpio.output(Wiring::valves[i]) == 1)
            valves += std::to_string(i + 1);
    }
    fields.push_back("pumps " + (pumps.empty() ? std::string("off") : pumps) + " valve " +
                     (valves.empty() ? std::string("closed") : valves));
    // Collects whatever is not normal, as in "faults: ph:silent flow2:off"; with nothing injected
    // the field is left out altogether.
    std::string injected;
    for (int i = 0; i < 3; ++i)
        if (faults[i] != "ok")
            injected += std::string(" ") + kSensors[i] + ":" + faults[i];
    for (int i = 0; i < World::kSamplePoints; ++i) {
        if (flowStopped[i])
            injected += " flow" + std::to_string(i + 1) + ":off";
        if (relayTripped[i])
            injected += " relay" + std::to_string(i + 1) + ":tripped";
    }
    if (adcSaturated)
        injected += " adc:saturated";
    if (!injected.empty())
        fields.push_back("faults:" + injected);
    return fields;
}

} // namespace sim
