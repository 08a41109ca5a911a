// The read side of the model's feeds: sample-point type and state, the state word as text, the
// clock, the diagnostics progress and the measured turbidity of a running calibration.

#include <cstdio>
#include <ctime>

#include "panelui/Font.h"
#include "panelui/ParamData.h"
#include "records/NumberText.h"

#include "PanelTextCopy.h"

namespace {

using Guard = std::lock_guard<std::mutex>;
using paneltext::putText;

// Sample point index 0..3 of a temperature (130-133) or pressure (134-137) id, or -1.
int samplePointOf(int id) {
    // The pressure ids start again at point 0, so 130 and 134 both give 0 and share one type entry
    // and one enabled entry.
    if (id >= 130 && id <= 133)
        return id - 130;
    if (id >= 134 && id <= 137)
        return id - 134;
    return -1;
}

} // namespace

void ParamData::paramDataGetType(ParameterID id, int* out) {
    const int k = samplePointOf(id);
    if (k < 0 || out == nullptr)
        return;
    // An id outside 130..137 or a null pointer has returned by now with *out untouched, so the
    // caller must preset it.
    Guard g(mutex());
    *out = samplePointType[k];
}

void ParamData::paramDataGetEnabled(ParameterID id, bool* out) {
    const int k = samplePointOf(id);
    if (k < 0 || out == nullptr)
        return;
    Guard g(mutex());
    *out = samplePointEnabled[k];
}

void ParamData::paramDataGetStateAsText(unsigned short* buf, unsigned n, int stateWord) {
    char text[48];
    // The state is in the low byte, the sample point in bits 8 to 11, and bit 15 picks average
    // over live. For example, 0x8302 is state 2 with point 3 and bit 15 set, which gives "Sample
    // Point 3 Average".
    const int point = (stateWord >> 8) & 0x0f;
    switch (stateWord & 0xff) {
    case 2:
        // Without a point number, state 2 reads the same as state 1.
        if (point == 0)
            std::snprintf(text, sizeof text, "Starting");
        else
            std::snprintf(text, sizeof text,
                          (stateWord & 0x8000) ? "Sample Point %d Average" : "Sample Point %d Live",
                          point);
        break;
    case 1:
        std::snprintf(text, sizeof text, "Starting");
        break;
    case 3:
        std::snprintf(text, sizeof text, "Stopping");
        break;
    case 5:
        std::snprintf(text, sizeof text, "Calibrating");
        break;
    case 6:
        std::snprintf(text, sizeof text, "Verifying");
        break;
    default:
        std::snprintf(text, sizeof text, "Standby");
        break;
    }
    putText(buf, n, text);
}

void ParamData::paramDataGetTimeAsText(char* buf, unsigned n, int, int) {
    if (buf == nullptr || n == 0)
        return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own struct, where localtime may share one static result
    // between threads.
    localtime_r(&now, &local);
    std::snprintf(buf, n, "%02d:%02d", local.tm_hour, local.tm_min);
}

void ParamData::getDiagnosticsText(unsigned short* buf, unsigned n) {
    char text[32];
    {
        Guard g(mutex());
        // Both numbers are read under one lock so that they belong together, and a count of 0
        // gives dots instead of a fraction over zero.
        if (diagnosticsCount == 0)
            std::snprintf(text, sizeof text, "...");
        else
            std::snprintf(text, sizeof text, " %d/%d", diagnosticsProgress, diagnosticsCount);
    }
    putText(buf, n, text);
}

void ParamData::getTurbCalibrationMeasuredValue(unsigned short* buf, unsigned n) {
    char text[64];
    {
        Guard g(mutex());
        std::snprintf(text, sizeof text, "%.1f FNU", ZELShownFixed(turbidityMeasured, 1));
    }
    putText(buf, n, text);
}
