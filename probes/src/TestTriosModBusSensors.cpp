/*
 * Prints a report of the turbidity and pH sensors to standard output. For each sensor given, the
 * serial number read serves as the presence test; a sensor that answers then has its clock and
 * description set and its registers read one by one. It is not a passive check: the settings
 * written stay in the sensors, and failed calls count in the drivers' failCount. It blocks for the
 * bus calls and fixed pauses, so it must run on the thread that uses the bus client.
 */
#include "probes/TestTriosModBusSensors.h"

#include "probes/TTurb.h"
#include "probes/TpH_D.h"
#include "toolbox/Utils.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Far larger than the longest text the drivers read, 64 bytes, so a zeroed buffer always keeps a
// terminator behind the text.
constexpr size_t kTextBytes = 1000;
constexpr unsigned kDescriptionSettleS = 2;
constexpr unsigned kSelfTriggerSettleS = 5;

const char* onOff(bool on) {
    return on ? "On" : "Off";
}

// The numbers printed keep their previous content when a read fails (the device time and the
// measurement time-out are set to 0 by the drivers then); one float serves every float line.
struct Readings {
    // Has no initial value; it must go through clearedText() before str() is used.
    unsigned char text[kTextBytes];
    long deviceTime = 0;
    unsigned short shortValue = 0;
    int intValue = 0;
    bool flag = false;
    float value = 0.0f;

    // The drivers copy text without a terminator, so the zeroes supply it. Clearing also keeps a
    // failed read from printing the previous text.
    unsigned char* clearedText() {
        memset(text, 0, sizeof text);
        return text;
    }
    const char* str() const { return reinterpret_cast<const char*>(text); }
};

// Prints the query line and, when the sensor answers, its serial number and firmware version;
// false when it is not present.
bool readIdentity(TriosSensor& s, const char* name, Readings& r) {
    printf("Querying %s sensor ... ", name);
    // Only this result is checked; later failures show up merely as old, empty or zero values in
    // the report.
    if (!s.GetSerialNumber(r.clearedText(), kTextBytes)) {
        printf(" NOT PRESENT\n");
        return false;
    }
    printf(" PRESENT\n");
    printf("  Serial number                      : %s\n", r.str());
    s.GetFirmwareVersion(r.clearedText(), kTextBytes);
    printf("  Firmware version                   : %s\n", r.str());
    return true;
}

// Sets the device time to now and the description, printing what the sensor reads back.
void setTimeAndDescription(TriosSensor& s, const char* description, Readings& r) {
    const long now = static_cast<long>(time(nullptr));
    // The result is ignored and the next line prints the time sent, not the time accepted. The
    // read-back below is what shows whether the clock took it, and may already be a second later.
    s.SetDeviceTime(now);
    printf("  Setting Device time (secs)         : %ld\n", now);
    s.GetDeviceTime(&r.deviceTime);
    printf("  Device time (secs)                 : %ld\n", r.deviceTime);

    s.SetDeviceDescription(description);
    // Gives the sensor time between the write and the read-back of the description.
    ZELsleep(kDescriptionSettleS);
    s.GetDeviceDescription(r.clearedText(), kTextBytes);
    printf("  Device Description                 : %s\n", r.str());
}

void readTurbidity(TTurb& s, Readings& r) {
    if (!readIdentity(s, "TTurb", r))
        return;
    s.GetSubtype(r.clearedText(), kTextBytes);
    printf("  Subtype                            : %s\n", r.str());

    setTimeAndDescription(s, "Tolvane ZEL HVR - TTurb", r);

    s.GetMeasurementTimeout(&r.shortValue);
    printf("  Measurement timeout                : %d\n", r.shortValue);

    // Self trigger is left on after the report; the previous setting is neither read nor restored.
    s.SetSelfTrigger(true);
    ZELsleep(kSelfTriggerSettleS);
    s.GetSelfTrigger(&r.flag);
    printf("  Self Trigger                       : %s\n", onOff(r.flag));
    s.GetSelfTriggerInterval(&r.intValue);
    printf("  Self Trigger Interval              : %d\n", r.intValue);
    s.GetMovingAvg(&r.intValue);
    printf("  Moving Average                     : %d\n", r.intValue);
    s.GetParameterIndex(&r.shortValue);
    printf("  Parameter Index                    : %d\n", r.shortValue);
    // The flag still holds the self-trigger state, so if this read fails after an On above, the
    // line prints On as well.
    s.GetPostProcessing(&r.flag);
    printf("  Post Processing                    : %s\n", onOff(r.flag));

    s.GetOffset(&r.value);
    printf("  Offset                             : %f\n", r.value);
    s.GetScaling(&r.value);
    printf("  Scaling                            : %f\n", r.value);
    // The four turbidity values come from separate bus exchanges without polling, so they need not
    // belong to the same measurement.
    s.GetTurbidityFNU(&r.value);
    printf("  Turbidity (FNU)                    : %f\n", r.value);
    s.GetScaledTurbidityFNU(&r.value);
    printf("  Scaled Turbidity (FNU)             : %f\n", r.value);
    s.GetTurbidityMgL(&r.value);
    printf("  Turbidity (mg/l)                    : %f\n", r.value);
    s.GetScaledTurbidityMgL(&r.value);
    printf("  Scaled Turbidity (mg/l)             : %f\n", r.value);
}

// Beyond the clock and description this only reads; the calibration registers are not written.
void readPh(TpH_D& s, Readings& r) {
    if (!readIdentity(s, "TpH-D", r))
        return;

    setTimeAndDescription(s, "Tolvane ZEL HVR - TpH-D", r);

    s.GetMeasurementTimeout(&r.shortValue);
    printf("  Measurement timeout                : %d\n", r.shortValue);
    s.GetParameterIndex(&r.shortValue);
    printf("  Parameter Index                    : %d\n", r.shortValue);
    s.GetMovingAvg(&r.shortValue);
    printf("  Moving Average                     : %d\n", r.shortValue);

    s.GetOffset(&r.value);
    printf("  Offset                             : %f\n", r.value);
    s.GetScaling(&r.value);
    printf("  Scaling                            : %f\n", r.value);
    s.GetpH(&r.value);
    printf("  pH                                 : %f\n", r.value);
    s.GetScaledpH(&r.value);
    printf("  Scaled pH                          : %f\n", r.value);
    s.GetTemperature(&r.value);
    printf("  Temperature                         : %f\n", r.value);
    s.GetScaledTemperature(&r.value);
    printf("  Scaled Temperature                  : %f\n", r.value);
    s.GetSQI(&r.value);
    printf("  Quality Index                       : %f\n", r.value);
}

} // namespace

// Either pointer may be null, and that sensor is then skipped without a line.
void TestTriosModBusSensors(TTurb* turbidity, TpH_D* ph) {
    // Shared by both sensors, so a failed pH offset read prints the last float left by the
    // turbidity report.
    Readings readings;
    if (turbidity != nullptr)
        readTurbidity(*turbidity, readings);
    if (ph != nullptr)
        readPh(*ph, readings);
    // Pushes the report out at once even when standard output is a pipe or file and therefore
    // fully buffered.
    fflush(stdout);
}
