#pragma once

#include "periph/Sensor.h"

#include <ostream>
#include <unordered_map>

namespace Periph {

// The inputs of one converter node, by multiplexer key, and the scale from converter counts
// to millivolts.
//
// Ownership: the group owns every sensor stored in it and destroys them with itself. A
// sensor offered under a key already present is not stored (and so not owned).
// Threads: not locked itself; its handler serialises setValue, addSensor and the dump.
class SensorGroup {
public:
    SensorGroup();
    SensorGroup(const SensorGroup&) = delete;
    SensorGroup& operator=(const SensorGroup&) = delete;
    virtual ~SensorGroup();

    // True when the sensor was stored; false when the key already has one (the first one
    // keeps receiving the samples).
    bool addSensor(unsigned char key, Periph::Sensor* sensor);

    // Scales a raw count to millivolts (single precision) and hands it to the sensor under
    // the key; a key without a sensor is ignored. The sensor's result is not used.
    void setValue(unsigned char key, int raw);

    float getMvPerCount() const { return mvPerCount; }

    // Fixed answers of board values that no input measures.
    float getBoardVolt5V() const { return 1.0f; }
    float getBoardVolt3V3() const { return 1.0f; }
    float getBoardVolt1V8() const { return 1.0f; }
    float getBoardVoltTP() const { return 1.0f; }
    float getExhPressureBar() const { return 1.0f; }
    float getSysPressureBar() const { return 1.0f; }
    float getBoardTemperatureC() const { return 25.0f; }
    float getExhTemperatureC() const { return 25.0f; }

    friend std::ostream& operator<<(std::ostream& os, const SensorGroup& g);

private:
    std::unordered_map<unsigned char, Periph::Sensor*> sensors;
    float mvPerCount;
};

} // namespace Periph
