#include "XferCheck.h"

#include "basis/Log.h"
#include "toolbox/ModBusClient.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::uint8_t Unit = 11; // the server ignores the unit
constexpr std::uint16_t StartTimeRegister = 10000, EndTimeRegister = 10002, OffsetRegister = 10004,
                        ExtractSizeRegister = 10006, WindowRegister = 10008;
constexpr std::uint16_t WindowBytes = 38;
constexpr int CoilCount = 8;
constexpr auto PollInterval = std::chrono::seconds(1);

int usage(const char* program) {
    std::fprintf(stderr, "Usage: %s [-p PORT] [-w SECONDS] <SensorName>\n", program);
    return 255;
}

// A decimal number within [low, high]; false otherwise.
bool number(const char* text, long low, long high, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && out >= low && out <= high;
}

// Today (UTC date) at the given time of day, converted as local time without daylight saving.
std::time_t today(int hour, int minute, int second) {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    gmtime_r(&now, &t);
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = 0;
    return std::mktime(&t);
}

} // namespace

int runXfercheck(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "xfercheck";
    long port = ModBusClient::kDefaultTcpPort;
    long waitLimitS = 0;
    int opt;
    while ((opt = getopt(argc, argv, "p:w:")) != -1) {
        if (opt == 'p' && number(optarg, 1, 65535, port))
            continue;
        if (opt == 'w' && number(optarg, 1, 86400, waitLimitS))
            continue;
        return usage(program);
    }
    if (optind >= argc)
        return usage(program);

    ModBusClient client;
    if (!client.OpenNetwork(argv[optind], static_cast<std::uint16_t>(port)))
        return 255;

    bool coils[CoilCount] = {};
    client.ReadCoils(Unit, 0, CoilCount, coils); // a failed read shows as all "OFF"
    std::fprintf(stderr, "COILS: ");
    for (bool on : coils)
        std::fprintf(stderr, "%s ", on ? "ON" : "OFF");
    std::fprintf(stderr, "\n");

    const std::time_t start = today(0, 0, 0);
    const std::time_t end = today(23, 59, 59);
    // A refused write shows in the steps after it.
    client.WriteInt(Unit, StartTimeRegister, static_cast<int>(start));
    client.WriteInt(Unit, EndTimeRegister, static_cast<int>(end));
    ZELLogMsg(LogToStderr, "Time set to %d -> %d", static_cast<int>(start), static_cast<int>(end));

    // The server answers exception 6 while the extract is being written.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitLimitS);
    std::uint32_t size = 0;
    // The busy answers are expected while it waits: the client's report of each would only
    // bury the tool's own lines.
    const auto readSize = [&] {
        ZELLogSetQuiet(true);
        const bool read = client.ReadInts(Unit, ExtractSizeRegister, 1, &size);
        ZELLogSetQuiet(false);
        return read;
    };
    while (!readSize()) {
        const auto now = std::chrono::steady_clock::now();
        if (waitLimitS > 0 && now >= deadline) {
            ZELLogMsg(LogToStderr, "No file size after %ld s", waitLimitS);
            return 1;
        }
        std::this_thread::sleep_for(waitLimitS > 0 ? std::min<std::chrono::steady_clock::duration>(
                                                         PollInterval, deadline - now)
                                                   : PollInterval);
    }
    ZELLogMsg(LogToStderr, "File size is %d", static_cast<int>(size));

    client.WriteInt(Unit, OffsetRegister, static_cast<int>(size / 2));
    std::uint8_t text[WindowBytes + 1] = {};
    client.ReadString(Unit, WindowRegister, WindowBytes, text);
    text[WindowBytes] = 0;
    ZELLogMsg(LogToStderr, "Read %s", reinterpret_cast<const char*>(text));
    return 0;
}
