// Target and measured gas of a gas calibration and their texts.

#include "panelui/CalibrationGasses.h"

#include <cstdio>

namespace {

Concentration targetGas;
Concentration measuredGas;
bool targetSet = false;
bool measurementSet = false;
unsigned long abortedStep = 0;
bool finishing = false;

void widen(const char* s, unsigned short* out, std::size_t n) {
    if (out == nullptr || n == 0)
        return;
    std::size_t i = 0;
    for (; s[i] != 0 && i + 1 < n; ++i)
        out[i] = static_cast<unsigned char>(s[i]);
    out[i] = 0;
}

void ConcentrationValueToString(const Concentration& c, unsigned short* out, std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(c.getConcentrationPPM()));
    widen(buf, out, n);
}

} // namespace

void CalibrationGasses::initialize() {
    resetGasses();
}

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
    widen(typeToString(targetGas.getKind()), out, n);
}

void CalibrationGasses::getMeasuredTypeString(unsigned short* out, std::size_t n) {
    widen(typeToString(measuredGas.getKind()), out, n);
}
