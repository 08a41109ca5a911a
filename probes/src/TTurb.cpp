/*
 * Turns calls for a turbidity sensor's values and settings into register reads and writes on the
 * shared bus client. Apart from the polling read, a register method makes one client call and
 * hands its result to account(), which logs a failure and keeps failCount. Results pass through a
 * local or a base helper, so the caller's variable changes only on success; the time-out and the
 * device time become 0 on failure instead. The polling read is built from two of these methods and
 * uses failCount to decide when to give up.
 */
#include "probes/TTurb.h"

#include "basis/Log.h"
#include "toolbox/ModBusClient.h"
#include "toolbox/Utils.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint16_t kRegMeasurementTimeout = 1;
// ModBus registers hold 16 bits, so texts and 32-bit values span several: the 10 serial bytes fill
// 10..14, the firmware version 15..19, and the 64-byte description starts at 106 and ends at 137.
// Floats and 32-bit integers take two registers, hence the steps of 2 from 402 to 406.
constexpr uint16_t kRegSerialNumber = 10;
constexpr uint16_t kRegFirmwareVersion = 15;
constexpr uint16_t kRegSubtype = 20;
constexpr uint16_t kRegSelfTrigger = 100;
constexpr uint16_t kRegSelfTriggerInterval = 101;
constexpr uint16_t kRegDeviceTime = 104;
constexpr uint16_t kRegDescription = 106;
constexpr uint16_t kRegParameterIndex = 400;
constexpr uint16_t kRegPostProcessing = 401;
constexpr uint16_t kRegOffset = 402;
constexpr uint16_t kRegScaling = 404;
constexpr uint16_t kRegMovingAvg = 406;
constexpr uint16_t kRegTurbidityFNU = 1000;
constexpr uint16_t kRegTurbidityMgL = 1002;
constexpr uint16_t kRegScaledTurbidityFNU = 1500;
constexpr uint16_t kRegScaledTurbidityMgL = 1502;

// These are the byte counts requested from the client whatever buffer size the caller passes, so
// the caller's buffer must hold at least as many.
constexpr uint16_t kSerialBytes = 10;
constexpr uint16_t kFirmwareBytes = 10;
constexpr uint16_t kSubtypeBytes = 4;
constexpr uint16_t kDescriptionBytes = 64;

// Written to switch a flag on; the flag getters accept any non-zero value as on.
constexpr uint16_t kFlagOn = 0xFF00;
constexpr uint16_t kTrigger = 1;

// A register value at or above this is polled again after the shortest pause.
constexpr unsigned short kLongTimeout = 30;
constexpr unsigned long kPollStepUs = 10000; // 10 ms per unit of the time-out register

} // namespace

TTurb::TTurb(ModBusClient* bus, unsigned char address) : TriosSensor(bus, address) {}

TTurb::~TTurb() = default;

// A stored 0 can mean a time-out of 0 or a failed read, so callers that act on the value must
// check the result first, as GetPollTurbidityFNU does.
bool TTurb::GetMeasurementTimeout(unsigned short* timeout) {
    uint16_t v = 0;
    const bool ok = bus->ReadShorts(address, kRegMeasurementTimeout, 1, &v);
    *timeout = ok ? v : 0;
    return account(ok, "TTurb: Failed to read measurement timeout at 1\n");
}

// Writes to the same register that GetMeasurementTimeout reads. It goes through
// WriteSingleRegister, whereas the other 16-bit writes here use WriteShort. It does not wait for
// the measurement.
bool TTurb::TriggerMeasurement() {
    return account(bus->WriteSingleRegister(address, kRegMeasurementTimeout, kTrigger),
                   "TTurb: Failed to start single measurement\n");
}

// The size argument is ignored. To print the result as a string, pass a zeroed buffer of at least
// 11 bytes, since the 10 bytes arrive without a terminator.
bool TTurb::GetSerialNumber(unsigned char* buf, unsigned long) {
    return account(bus->ReadString(address, kRegSerialNumber, kSerialBytes, buf),
                   "TTurb: Failed to read serial number at 10\n");
}

bool TTurb::GetFirmwareVersion(unsigned char* buf, unsigned long) {
    return account(bus->ReadString(address, kRegFirmwareVersion, kFirmwareBytes, buf),
                   "TTurb: Failed to read firmware version at 15\n");
}

bool TTurb::GetSubtype(unsigned char* buf, unsigned long) {
    return account(bus->ReadString(address, kRegSubtype, kSubtypeBytes, buf),
                   "TTurb: Failed to read firmware version at 20\n");
}

bool TTurb::GetSelfTrigger(bool* on) {
    uint16_t v = 0;
    const bool ok = bus->ReadShorts(address, kRegSelfTrigger, 1, &v);
    if (ok)
        *on = v != 0;
    return account(ok, "TTurb: Failed to read self trigger at 100\n");
}

bool TTurb::SetSelfTrigger(bool on) {
    return account(bus->WriteShort(address, kRegSelfTrigger, on ? kFlagOn : 0),
                   "TTurb: Failed to write self trigger at 100\n");
}

// The register pair is read as unsigned and cast to int, so a value above 2147483647 would come
// out negative.
bool TTurb::GetSelfTriggerInterval(int* interval) {
    uint32_t v = 0;
    const bool ok = bus->ReadInts(address, kRegSelfTriggerInterval, 1, &v);
    if (ok)
        *interval = static_cast<int>(v);
    return account(ok, "TTurb: Failed to read self trigger interval at 101\n");
}

bool TTurb::SetSelfTriggerInterval(int interval) {
    return account(bus->WriteInt(address, kRegSelfTriggerInterval, interval),
                   "TTurb: Failed to write self trigger interval at 101\n");
}

bool TTurb::GetDeviceTime(long* seconds) {
    uint32_t v = 0;
    // Reading into an unsigned variable keeps times from 2^31 on positive where long has 64 bits.
    const bool ok = bus->ReadInts(address, kRegDeviceTime, 1, &v);
    *seconds = ok ? static_cast<long>(v) : 0;
    return account(ok, "TTurb: Failed to read device time at 104\n");
}

bool TTurb::SetDeviceTime(long seconds) {
    // Keeps the low 32 bits, so 4294967301 is sent as 5. The later cast to int only suits the
    // client's parameter type; the bit pattern stays the same.
    const auto low = static_cast<uint32_t>(seconds);
    return account(bus->WriteInt(address, kRegDeviceTime, static_cast<int>(low)),
                   "TTurb: Failed to write device time at 104\n");
}

bool TTurb::GetDeviceDescription(unsigned char* buf, unsigned long) {
    return account(bus->ReadString(address, kRegDescription, kDescriptionBytes, buf),
                   "TTurb: Failed to read device description at 106\n");
}

// The text must be non-null and terminated, because strlen reads it. The whole block is sent
// whatever the length, so a 23-character text is followed by 41 zero bytes that overwrite the rest
// of a longer earlier description.
bool TTurb::SetDeviceDescription(const char* text) {
    uint8_t block[kDescriptionBytes] = {0};
    const size_t len = strlen(text);
    if (len > kDescriptionBytes)
        ZELLogMsg(LogToBoth, "%s", "TTurb: Too long device description - truncated to 64 bytes\n");
    // The last byte always stays zero.
    memcpy(block, text, std::min<size_t>(len, kDescriptionBytes - 1));
    return account(bus->WriteString(address, kRegDescription, block, kDescriptionBytes),
                   "TTurb: Failed to write device description at 106\n");
}

bool TTurb::GetParameterIndex(unsigned short* index) {
    uint16_t v = 0;
    const bool ok = bus->ReadShorts(address, kRegParameterIndex, 1, &v);
    if (ok)
        *index = v;
    return account(ok, "TTurb: Failed to read parameter idnex at 400\n");
}

bool TTurb::SetParameterIndex(unsigned short index) {
    return account(bus->WriteShort(address, kRegParameterIndex, index),
                   "TTurb: Failed to write parameter index at 400\n");
}

bool TTurb::GetPostProcessing(bool* on) {
    uint16_t v = 0;
    const bool ok = bus->ReadShorts(address, kRegPostProcessing, 1, &v);
    if (ok)
        *on = v != 0;
    return account(ok, "TTurb: Failed to read post processing at 401\n");
}

bool TTurb::SetPostProcessing(bool on) {
    return account(bus->WriteShort(address, kRegPostProcessing, on ? kFlagOn : 0),
                   "TTurb: Failed to write post processing at 401B\n");
}

// On failure readFloat leaves the caller's value alone, so an old offset can survive a false
// result.
bool TTurb::GetOffset(float* offset) {
    return account(readFloat(kRegOffset, offset), "TTurb: Failed to read offset at 402\n");
}

bool TTurb::SetOffset(float offset) {
    return account(bus->WriteFloat(address, kRegOffset, offset),
                   "TTurb: Failed to write offset at 402\n");
}

bool TTurb::GetScaling(float* scaling) {
    return account(readFloat(kRegScaling, scaling), "TTurb: Failed to read scaling at 404\n");
}

bool TTurb::SetScaling(float scaling) {
    return account(bus->WriteFloat(address, kRegScaling, scaling),
                   "TTurb: Failed to write scaling at 404\n");
}

// The moving average is a 32-bit value at 406 here, but a 16-bit one at 401 in the pH driver; the
// two are not interchangeable.
bool TTurb::GetMovingAvg(int* average) {
    uint32_t v = 0;
    const bool ok = bus->ReadInts(address, kRegMovingAvg, 1, &v);
    if (ok)
        *average = static_cast<int>(v);
    return account(ok, "TTurb: Failed to read moving average at 406\n");
}

bool TTurb::SetMovingAvg(int average) {
    return account(bus->WriteInt(address, kRegMovingAvg, average),
                   "TTurb: Failed to write moving average at 406\n");
}

// Reads the register as it stands, without triggering a measurement or waiting for one.
bool TTurb::GetTurbidityFNU(float* fnu) {
    return account(readFloat(kRegTurbidityFNU, fnu), "TTurb: Failed to turbidity (FNU) at 1000\n");
}

bool TTurb::GetTurbidityMgL(float* mgl) {
    return account(readFloat(kRegTurbidityMgL, mgl), "TTurb: Failed to turbidity(mg/l) at 1002\n");
}

// The scaled value comes from the sensor; this driver does not apply the offset or scaling itself.
bool TTurb::GetScaledTurbidityFNU(float* fnu) {
    return account(readFloat(kRegScaledTurbidityFNU, fnu),
                   "TTurb: Failed to scaled turbidity (FNU) at 1500\n");
}

bool TTurb::GetScaledTurbidityMgL(float* mgl) {
    return account(readFloat(kRegScaledTurbidityMgL, mgl),
                   "TTurb: Failed to scaled turbidity(mg/l) at 1502\n");
}

// Waits for the time-out register to reach 0, then reads the turbidity; it starts no measurement
// itself. failCount carries over from earlier calls: entering with 5, one failed poll makes it 6
// and ends the call, while entering with 0 takes six failures in a row. A successful poll clears
// the count. On a false result the caller's value is unchanged.
bool TTurb::GetPollTurbidityFNU(float* fnu) {
    for (int poll = 0; poll < kMaxPolls; ++poll) {
        unsigned short timeout = 0;
        if (!GetMeasurementTimeout(&timeout)) {
            if (failCount.load() >= kLostAfterFailures)
                return false; // lost: more polls would only hold the measuring loop
            continue;         // the next poll follows at once
        }
        if (timeout == 0)
            return GetTurbidityFNU(fnu);
        // A time-out of 12 sleeps 120 ms and 29 sleeps 290 ms, the longest pause; 30 or more
        // sleeps only 10 ms before asking again.
        ZELusleep(timeout < kLongTimeout ? timeout * kPollStepUs : kPollStepUs);
    }
    // Reached when the polls are used up without a 0. The register is read anyway, so a true
    // result does not prove that the time-out had run down.
    return GetTurbidityFNU(fnu);
}
