#include "SoakCheck.h"

#include "basis/SysPath.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The bytes read as a text: all of them, or up to the first 0 byte among them.
std::string textOf(const uint8_t* bytes, size_t count) {
    const void* end = std::memchr(bytes, 0, count);
    return std::string(reinterpret_cast<const char*>(bytes),
                       end != nullptr ? static_cast<const uint8_t*>(end) - bytes : count);
}

// Reads `count` bytes from `reg` of `unit`; when line is given, prints it with the text.
bool readText(ModBusClient& client, unsigned char unit, uint16_t reg, uint16_t count,
              const char* line, std::FILE* out) {
    uint8_t bytes[64];
    if (count > sizeof bytes || !client.ReadString(unit, reg, count, bytes))
        return false;
    if (line != nullptr)
        std::fprintf(out, line, textOf(bytes, count).c_str());
    return true;
}

bool onePass(ModBusClient& client, std::FILE* out) {
    if (!readText(client, kTTurbUnit, 10, 20, "TTurb Serial: %s\n", out))
        return false;
    if (!readText(client, kTpHUnit, 10, 20, "TpH-D Serial: %s\n", out))
        return false;
    if (!readText(client, kTTurbUnit, 20, 10, "TTurb FW: %s\n", out))
        return false;
    if (!readText(client, kTTurbUnit, 106, 64, nullptr, out)) // device description
        return false;
    uint32_t movingAverage = 0;
    if (!client.ReadInts(kTTurbUnit, 406, 1, &movingAverage))
        return false;
    std::fprintf(out, "TTurb Moving Avg: %d\n", static_cast<int>(movingAverage));
    return readText(client, kTTurbUnit, 20, 4, "TTurb Subtype: %s\n", out);
}

} // namespace

int runSoakPasses(ModBusClient& client, int passes, std::FILE* out) {
    for (int pass = 1; pass <= passes; ++pass) {
        if (!onePass(client, out)) {
            std::fprintf(out, "FAILED %d\n", pass);
            std::fflush(out);
            return kSoakFailed;
        }
        std::fflush(out);
    }
    return 0;
}

int runProbecheck(int argc, char** argv, int passes, std::FILE* err) {
    if (argc > 1) {
        std::fprintf(err, "Usage: %s\n", argv[0]);
        return kSoakFailed;
    }
    // Off the board and without a sysroot, the sensor bus would be this machine's own.
    if (const int refused = ZELRefuseOffPlatform("probecheck"))
        return refused;
    ModBusClient client;
    if (!client.OpenSerial()) {
        if (client.SerialLineInUse())
            std::fprintf(err,
                         "probecheck: the sensor bus %s is in use by another program "
                         "(sigprocd?); stop it first\n",
                         ModBusClient::kDefaultSerialDevice);
        return kSoakFailed;
    }
    return runSoakPasses(client, passes, err);
}
