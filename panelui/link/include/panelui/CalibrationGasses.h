#pragma once

// Target and measured gas of a gas calibration shown on the panel, with their flags and texts.
// All members are class-wide; the panel thread is the only user.

#include "records/MeasuredValue.h"

#include <cstddef>

class CalibrationGasses {
public:
    static void initialize();
    static void resetGasses();
    static unsigned long displayAborted();

    static void setTargetGas(const Concentration& gas);
    static void setMeasuredGas(const Concentration& gas);
    static bool displayTargetGas();
    static bool displayMeasurementGas();
    static void setAborted(unsigned long step);
    static void setFinishing();
    static bool getFinishing();

    // The texts are written into out, which holds n characters, terminating 0 included.
    static void getTargetValueString(unsigned short* out, std::size_t n);
    static void getMeasuredValueString(unsigned short* out, std::size_t n);
    static void getTargetTypeString(unsigned short* out, std::size_t n);
    static void getMeasuredTypeString(unsigned short* out, std::size_t n);

    // The gas name of a concentration kind, "XX" for kinds without a name.
    static const char* typeToString(unsigned int kind);
};
