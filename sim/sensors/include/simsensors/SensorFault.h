#pragma once

namespace sim::sensors {

// What a simulated sensor can be made to do wrong, set on each sensor.
enum class SensorFault {
    None,       // answers and measures as it should
    Silent,     // answers nothing, sends nothing
    Stuck,      // answers, but its measured values no longer follow the world
    OutOfRange, // answers with values outside its measuring range
    Exception,  // ModBus sensors: answers every request with exception 4 (device failure)
    BadCrc,     // ModBus sensors: answers with a damaged CRC
    BadFrame,   // PAH sensor: sends packets whose end byte is wrong
};

} // namespace sim::sensors
