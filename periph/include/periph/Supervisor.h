#pragma once

#include "periph/SensorValue.h"

namespace Periph {

// Watcher of one board value.
class supervisor {
public:
    virtual int CheckValue(Periph::SensorValue v) = 0;
    virtual ~supervisor() = default;
};

// Switches the board's cooler by temperature through the cooler driver's node
// "/dev/zelcooler_0_1", which takes the single characters "1" (on) and "0" (off).
// No program creates one.
//
// Threads: CheckValue may be called from one thread at a time; it keeps no state besides the
// descriptor, which only the constructor and destructor change.
class SimpleBoardSuperVisor : public supervisor {
public:
    // Opens the cooler node.
    SimpleBoardSuperVisor();
    // deferred true opens "/dev/null" instead of the cooler node.
    explicit SimpleBoardSuperVisor(bool deferred);
    SimpleBoardSuperVisor(const SimpleBoardSuperVisor&) = delete;
    SimpleBoardSuperVisor& operator=(const SimpleBoardSuperVisor&) = delete;
    ~SimpleBoardSuperVisor() override;

    // Above COOLER_ON_ABOVE_C writes "1", below COOLER_OFF_BELOW_C writes "0", in between
    // nothing; returns 0. Without an open node: "no fileid" on standard error and -127.
    int CheckValue(Periph::SensorValue v) override;

    static constexpr float COOLER_ON_ABOVE_C = 40.0f;
    static constexpr float COOLER_OFF_BELOW_C = 30.0f;

private:
    void openNode(const char* path);

    float coolerOnAbove = COOLER_ON_ABOVE_C;
    float coolerOffBelow = COOLER_OFF_BELOW_C;
    int fd = -1;
};

} // namespace Periph
