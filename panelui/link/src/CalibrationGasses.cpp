// Target and measured gas of a gas calibration and their texts.

#include "panelui/CalibrationGasses.h"

#include <cstdio>

#include "PanelTextCopy.h"
#include "records/NumberText.h"

namespace {

// Keeps the target and measured concentration of one gas calibration in file-wide variables and
// turns them into panel text. The setters store a value and mark it as present; the display
// functions report that mark, which tells a real 0 ppm from a value not yet set. All callers share
// this one state without a lock, and resetGasses clears it for the next calibration.
Concentration targetGas;
Concentration measuredGas;
bool targetSet = false;
bool measurementSet = false;
unsigned long abortedStep = 0;
bool finishing = false;

using paneltext::putText;

void ConcentrationValueToString(const Concentration& c, unsigned short* out, std::size_t n) {
    char buf[32];
    // snprintf cuts the number to 31 characters plus the terminator; the caller's own limit n is
    // applied by putText.
    std::snprintf(buf, sizeof buf, "%.2f", ZELShownFixed(c.getConcentrationPPM(), 2));
    putText(out, n, buf);
}

} // namespace

void CalibrationGasses::initialize() {
    resetGasses();
}

// Values, marks, aborted step and finishing flag go back together. The finishing flag has no other
// way back to false.
void CalibrationGasses::resetGasses() {
    targetGas = Concentration(0.0f);
    measuredGas = Concentration(0.0f);
    targetSet = measurementSet = finishing = false;
    abortedStep = 0;
}

unsigned long CalibrationGasses::displayAborted() {
    return abortedStep;
}

void CalibrationGasses::setTargetGas(const Concentration& gas) {
    targetGas = gas;
    targetSet = true;
}

void CalibrationGasses::setMeasuredGas(const Concentration& gas) {
    measuredGas = gas;
    measurementSet = true;
}

bool CalibrationGasses::displayTargetGas() {
    return targetSet;
}
bool CalibrationGasses::displayMeasurementGas() {
    return measurementSet;
}
void CalibrationGasses::setAborted(unsigned long step) {
    abortedStep = step;
}
void CalibrationGasses::setFinishing() {
    finishing = true;
}
bool CalibrationGasses::getFinishing() {
    return finishing;
}

void CalibrationGasses::getTargetValueString(unsigned short* out, std::size_t n) {
    ConcentrationValueToString(targetGas, out, n);
}

void CalibrationGasses::getMeasuredValueString(unsigned short* out, std::size_t n) {
    ConcentrationValueToString(measuredGas, out, n);
}

// Returns string literals, so nothing is to be freed; a kind outside the four cases gives "XX".
const char* CalibrationGasses::typeToString(unsigned int kind) {
    switch (kind) {
    case 0x40001:
        return "SO2";
    case 0x40002:
        return "NO2";
    case 0x40003:
        return "NH3";
    case 0x40006:
        return "NO";
    default:
        return "XX";
    }
}

void CalibrationGasses::getTargetTypeString(unsigned short* out, std::size_t n) {
    putText(out, n, typeToString(targetGas.getKind()));
}

void CalibrationGasses::getMeasuredTypeString(unsigned short* out, std::size_t n) {
    putText(out, n, typeToString(measuredGas.getKind()));
}
