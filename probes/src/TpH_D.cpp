/*
 * Maps a pH sensor's measurements, settings, calibration controls and error words to fixed
 * registers on the shared bus client. Values travel through the client or the base class's
 * single-value helpers, and the result goes to account(), which keeps the failure count the owner
 * watches. The methods hold no state of their own and do not call one another, so any sequence,
 * such as a calibration, is up to the caller.
 */
#include "probes/TpH_D.h"

#include "toolbox/ModBusClient.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint16_t kRegMeasurementTimeout = 1;
constexpr uint16_t kRegSerialNumber = 15;
constexpr uint16_t kRegFirmwareVersion = 20;
constexpr uint16_t kRegDeviceTime = 107;
// The 64-byte description takes 32 registers, 109..140, directly after the two registers of the
// clock at 107.
constexpr uint16_t kRegDescription = 109;
constexpr uint16_t kRegParameterIndex = 400;
constexpr uint16_t kRegMovingAvg = 401;
constexpr uint16_t kRegOffset = 402;
constexpr uint16_t kRegScaling = 404;
// The floats from here to 1004 take two registers each, so pH fills 1000 and 1001 and the
// temperature starts at 1002.
constexpr uint16_t kRegPH = 1000;
constexpr uint16_t kRegTemperature = 1002;
constexpr uint16_t kRegSQI = 1004;
constexpr uint16_t kRegScaledPH = 1500;
constexpr uint16_t kRegScaledTemperature = 1502;
constexpr uint16_t kRegFSMControl = 5000;
constexpr uint16_t kRegFSMParameter = 5001;
constexpr uint16_t kRegFSMStatus = 5002;
constexpr uint16_t kRegPermanentErrors = 5100;
constexpr uint16_t kRegPermanentWarnings = 5101;
constexpr uint16_t kRegTemporaryErrors = 5102;
constexpr uint16_t kRegTemporaryWarnings = 5103;

constexpr uint16_t kDescriptionBytes = 64;
constexpr uint16_t kFSMStatusMask = 0xFF;

} // namespace

TpH_D::TpH_D(ModBusClient* bus, unsigned char address) : TriosSensor(bus, address) {}

TpH_D::~TpH_D() = default;

// Check the result before using the value: 0 is stored on failure and may also be a genuine
// reading.
bool TpH_D::GetMeasurementTimeout(unsigned short* timeout) {
    uint16_t v = 0;
    const bool ok = bus->ReadShorts(address, kRegMeasurementTimeout, 1, &v);
    *timeout = ok ? v : 0;
    return account(ok, "TpH_D: Failed to read measurement timeout at 1\n");
}

bool TpH_D::GetSerialNumber(unsigned char* buf, unsigned long size) {
    // Tested before the client call because the read always copies 20 bytes: a size of 19 is
    // refused, 20 is accepted. A buffer of exactly 20 has no room for a terminator, so printing
    // the text needs at least 21 zeroed bytes.
    if (size < kIdentityBytes)
        return false;
    return account(bus->ReadString(address, kRegSerialNumber, kIdentityBytes, buf),
                   "TpH_D: Failed to read serial number at 15\n");
}

bool TpH_D::GetFirmwareVersion(unsigned char* buf, unsigned long size) {
    // This early return bypasses account(), so a caller's wrong size does not push a working
    // sensor towards being counted as lost.
    if (size < kIdentityBytes)
        return false;
    return account(bus->ReadString(address, kRegFirmwareVersion, kIdentityBytes, buf),
                   "TpH_D: Failed to read firmware version at 20\n");
}

bool TpH_D::GetDeviceTime(long* seconds) {
    uint32_t v = 0;
    // The unsigned local avoids sign extension: 0x80000000 becomes 2147483648 where long has 64
    // bits.
    const bool ok = bus->ReadInts(address, kRegDeviceTime, 1, &v);
    *seconds = ok ? static_cast<long>(v) : 0;
    return account(ok, "TpH_D: Failed to read device time at 107\n");
}

bool TpH_D::SetDeviceTime(long seconds) {
    // Drops everything above 32 bits, so a negative time wraps: -1 is sent as 0xFFFFFFFF.
    const auto low = static_cast<uint32_t>(seconds);
    return account(bus->WriteInt(address, kRegDeviceTime, static_cast<int>(low)),
                   "TpH_D: Failed to write device time at 107\n");
}

// The size argument is ignored and 64 bytes are always requested. A description that fills them
// all has no terminator, so a caller printing it needs a larger, zeroed buffer.
bool TpH_D::GetDeviceDescription(unsigned char* buf, unsigned long) {
    return account(bus->ReadString(address, kRegDescription, kDescriptionBytes, buf),
                   "TpH_D: Failed to read device description at 109\n");
}

// The text must be non-null and terminated. With 70 characters, 63 are copied and byte 64 stays
// zero; with 10, the other 54 bytes are zeroes that clear what an older text left behind.
bool TpH_D::SetDeviceDescription(const char* text) {
    uint8_t block[kDescriptionBytes] = {0};
    // A longer text is cut without a line; the last byte always stays zero.
    memcpy(block, text, std::min<size_t>(strlen(text), kDescriptionBytes - 1));
    return account(bus->WriteString(address, kRegDescription, block, kDescriptionBytes),
                   "TpH_D: Failed to write device description at 109\n");
}

bool TpH_D::GetParameterIndex(unsigned short* index) {
    uint16_t v = 0;
    const bool ok = bus->ReadShorts(address, kRegParameterIndex, 1, &v);
    if (ok)
        *index = v;
    return account(ok, "TpH_D: Failed to read parameter index at 400\n");
}

bool TpH_D::SetParameterIndex(unsigned short index) {
    return account(bus->WriteShort(address, kRegParameterIndex, index),
                   "TpH_D: Failed to write parameter index at 400\n");
}

// One 16-bit register here, unlike the turbidity driver's 32-bit moving average, hence the
// unsigned short in the interface.
bool TpH_D::GetMovingAvg(unsigned short* average) {
    uint16_t v = 0;
    const bool ok = bus->ReadShorts(address, kRegMovingAvg, 1, &v);
    if (ok)
        *average = v;
    return account(ok, "TpH_D: Failed to read moving average at 401\n");
}

bool TpH_D::SetMovingAvg(unsigned short average) {
    return account(bus->WriteShort(address, kRegMovingAvg, average),
                   "TpH_D: Failed to write moving average at 401\n");
}

bool TpH_D::GetOffset(float* offset) {
    return account(readFloat(kRegOffset, offset), "TpH_D: Failed to read offset at 402\n");
}

// The value is sent as given, with no range check; the same holds for the other float setters
// here.
bool TpH_D::SetOffset(float offset) {
    return account(bus->WriteFloat(address, kRegOffset, offset),
                   "TpH_D: Failed to write offset at 402\n");
}

bool TpH_D::GetScaling(float* scaling) {
    return account(readFloat(kRegScaling, scaling), "TpH_D: Failed to read scaling at 404\n");
}

bool TpH_D::SetScaling(float scaling) {
    return account(bus->WriteFloat(address, kRegScaling, scaling),
                   "TpH_D: Failed to write scaling at 404\n");
}

// Reads the register once, without waiting for the measurement time-out to run down.
bool TpH_D::GetpH(float* pH) {
    return account(readFloat(kRegPH, pH), "TPh_D: Failed to read pH at 1000\n");
}

// Writes to the same register that GetpH reads, so this is not a local override but changes what
// the sensor receives for its pH.
bool TpH_D::SetpH(float pH) {
    return account(bus->WriteFloat(address, kRegPH, pH), "TPh_D: Failed to write pH at 1000\n");
}

bool TpH_D::GetTemperature(float* celsius) {
    return account(readFloat(kRegTemperature, celsius),
                   "TPh_D: Failed to read temperature at 1002\n");
}

bool TpH_D::SetTemperature(float celsius) {
    return account(bus->WriteFloat(address, kRegTemperature, celsius),
                   "TpH_D: Failed to write temperature at 1002\n");
}

bool TpH_D::GetSQI(float* quality) {
    return account(readFloat(kRegSQI, quality),
                   "TpH_D: Failed to read sensor quality index at 1004\n");
}

// The sensor supplies the scaled value; the offset and scaling are not applied in this code.
bool TpH_D::GetScaledpH(float* pH) {
    return account(readFloat(kRegScaledPH, pH), "TpH_D: Failed to read scaled pH at 1500\n");
}

bool TpH_D::GetScaledTemperature(float* celsius) {
    return account(readFloat(kRegScaledTemperature, celsius),
                   "TpH_D: Failed to read scaled temperature at 1502\n");
}

// A true result says only that the write succeeded, not that the state machine has finished the
// command; its progress has to be read with GetFSMStatus.
bool TpH_D::SetFSMControl(unsigned short command) {
    return account(bus->WriteShort(address, kRegFSMControl, command),
                   "TpH_D: Failed to write FSM Control at 5000\n");
}

// Control and parameter are sent in separate bus writes, so one can succeed while the other fails;
// the caller should check both results.
bool TpH_D::SetFSMParameter(unsigned short parameter) {
    return account(bus->WriteShort(address, kRegFSMParameter, parameter),
                   "TpH_D: Failed to write FSM Parameter at 5001\n");
}

bool TpH_D::GetFSMStatus(unsigned short* status) {
    uint16_t v = 0;
    const bool ok = bus->ReadShorts(address, kRegFSMStatus, 1, &v);
    // The upper byte is dropped, so a register value of 0x0312 is stored as 0x12. On failure the
    // old status remains, and a polling loop must test the result, or it may act on a stale state.
    if (ok)
        *status = v & kFSMStatusMask;
    return account(ok, "TpH_D: Failed to read FSM status at 5002\n");
}

// The four error and warning words sit in adjacent registers but are read by separate calls, so
// together they are not a snapshot of one moment. On failure the caller's word is unchanged, so an
// old 0 must not be taken as a fresh reading.
bool TpH_D::GetPermanentErrors(unsigned short* word) {
    return account(readShort(kRegPermanentErrors, word),
                   "TpH_D: Failed to read Permanent errors at 5100\n");
}

bool TpH_D::GetPermanentWarnings(unsigned short* word) {
    return account(readShort(kRegPermanentWarnings, word),
                   "TpH_D: Failed to read Permanent errors at 5101\n");
}

bool TpH_D::GetTemporaryErrors(unsigned short* word) {
    return account(readShort(kRegTemporaryErrors, word),
                   "TpH_D: Failed to read Permanent errors at 5102\n");
}

bool TpH_D::GetTemporaryWarnings(unsigned short* word) {
    return account(readShort(kRegTemporaryWarnings, word),
                   "TpH_D: Failed to read Permanent errors at 5103\n");
}
