#pragma once

// A recording stand-in for the sensor bus client, for the driver tests. libprobes resolves
// ModBusClient, ZELLogMsg, ZELusleep and ZELsleep from the program that loads it; a test
// program that includes this header (once) provides them itself, so every client call, log
// line and sleep of the drivers is seen here and no bus time is spent.
//
// Reads answer from a register image with the client's encodings (16-bit values big-endian,
// 32-bit values high word first, texts two bytes per register), writes store into it. Each
// call takes the next planned outcome (success when none is planned); a failed call touches
// no output. Single-threaded, like the drivers.

#include "toolbox/ModBusClient.h"
#include "toolbox/Utils.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

struct BusCall {
    std::string op; // client method name
    unsigned unit = 0;
    unsigned reg = 0;
    unsigned count = 0;       // as passed: registers, values or bytes
    uint32_t value = 0;       // single-value writes: the value's bits
    std::vector<uint8_t> raw; // WriteString: the bytes
};

struct FakeBus {
    std::vector<BusCall> calls;
    std::deque<bool> outcomes;                        // planned results, oldest first
    std::map<uint16_t, uint16_t> regs;                // the register image
    std::map<uint16_t, std::deque<uint16_t>> answers; // ReadShorts answers queued per register
    std::vector<std::string> log;                     // ZELLogMsg lines as formatted
    std::vector<unsigned long> usleeps;               // ZELusleep arguments
    std::vector<unsigned> sleeps;                     // ZELsleep arguments

    void reset() { *this = FakeBus(); }

    void record(const char* op, unsigned unit, unsigned reg, unsigned count, uint32_t value = 0) {
        BusCall call;
        call.op = op;
        call.unit = unit;
        call.reg = reg;
        call.count = count;
        call.value = value;
        calls.push_back(std::move(call));
    }

    void failNext(int n) {
        for (int i = 0; i < n; ++i)
            outcomes.push_back(false);
    }

    bool outcome() {
        if (outcomes.empty())
            return true;
        const bool ok = outcomes.front();
        outcomes.pop_front();
        return ok;
    }

    void setU32(uint16_t reg, uint32_t v) {
        regs[reg] = static_cast<uint16_t>(v >> 16);
        regs[static_cast<uint16_t>(reg + 1)] = static_cast<uint16_t>(v & 0xFFFF);
    }
    uint32_t u32(uint16_t reg) {
        return (static_cast<uint32_t>(regs[reg]) << 16) | regs[static_cast<uint16_t>(reg + 1)];
    }
    void setFloat(uint16_t reg, float f) {
        uint32_t bits;
        memcpy(&bits, &f, sizeof bits);
        setU32(reg, bits);
    }
    float getFloat(uint16_t reg) {
        const uint32_t bits = u32(reg);
        float f;
        memcpy(&f, &bits, sizeof f);
        return f;
    }
    void setText(uint16_t reg, const std::string& bytes) {
        for (size_t i = 0; i < bytes.size(); i += 2) {
            const auto hi = static_cast<uint8_t>(bytes[i]);
            const auto lo = i + 1 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) : 0;
            regs[static_cast<uint16_t>(reg + i / 2)] = static_cast<uint16_t>((hi << 8) | lo);
        }
    }
    std::string text(uint16_t reg, size_t bytes) {
        std::string out;
        for (size_t i = 0; i < bytes; ++i) {
            const uint16_t v = regs[static_cast<uint16_t>(reg + i / 2)];
            out += static_cast<char>(i % 2 == 0 ? v >> 8 : v & 0xFF);
        }
        return out;
    }
};

inline FakeBus& fakeBus() {
    static FakeBus bus;
    return bus;
}

// ---- what libprobes binds to ----

ModBusClient::ModBusClient() = default;
ModBusClient::~ModBusClient() = default;

bool ModBusClient::ReadShorts(uint8_t unit, uint16_t reg, uint16_t count, uint16_t* out) {
    FakeBus& f = fakeBus();
    f.record("ReadShorts", unit, reg, count);
    if (!f.outcome())
        return false;
    for (uint16_t i = 0; i < count; ++i) {
        const auto r = static_cast<uint16_t>(reg + i);
        auto& queued = f.answers[r];
        if (!queued.empty()) {
            f.regs[r] = queued.front();
            queued.pop_front();
        }
        out[i] = f.regs[r];
    }
    return true;
}

bool ModBusClient::ReadInts(uint8_t unit, uint16_t reg, uint16_t count, uint32_t* out) {
    FakeBus& f = fakeBus();
    f.record("ReadInts", unit, reg, count);
    if (!f.outcome())
        return false;
    for (uint16_t i = 0; i < count; ++i)
        out[i] = f.u32(static_cast<uint16_t>(reg + 2 * i));
    return true;
}

bool ModBusClient::ReadFloats(uint8_t unit, uint16_t reg, uint16_t count, float* out) {
    FakeBus& f = fakeBus();
    f.record("ReadFloats", unit, reg, count);
    if (!f.outcome())
        return false;
    for (uint16_t i = 0; i < count; ++i)
        out[i] = f.getFloat(static_cast<uint16_t>(reg + 2 * i));
    return true;
}

bool ModBusClient::ReadString(uint8_t unit, uint16_t reg, uint16_t bytes, uint8_t* out) {
    FakeBus& f = fakeBus();
    f.record("ReadString", unit, reg, bytes);
    if (!f.outcome())
        return false;
    const std::string t = f.text(reg, bytes);
    memcpy(out, t.data(), bytes);
    return true;
}

bool ModBusClient::WriteSingleRegister(uint8_t unit, uint16_t reg, uint16_t value) {
    FakeBus& f = fakeBus();
    f.record("WriteSingleRegister", unit, reg, 1, value);
    if (!f.outcome())
        return false;
    f.regs[reg] = value;
    return true;
}

bool ModBusClient::WriteShort(uint8_t unit, uint16_t reg, uint16_t value) {
    FakeBus& f = fakeBus();
    f.record("WriteShort", unit, reg, 1, value);
    if (!f.outcome())
        return false;
    f.regs[reg] = value;
    return true;
}

bool ModBusClient::WriteInt(uint8_t unit, uint16_t reg, int value) {
    FakeBus& f = fakeBus();
    f.record("WriteInt", unit, reg, 1, static_cast<uint32_t>(value));
    if (!f.outcome())
        return false;
    f.setU32(reg, static_cast<uint32_t>(value));
    return true;
}

bool ModBusClient::WriteFloat(uint8_t unit, uint16_t reg, float value) {
    FakeBus& f = fakeBus();
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    f.record("WriteFloat", unit, reg, 1, bits);
    if (!f.outcome())
        return false;
    f.setU32(reg, bits);
    return true;
}

bool ModBusClient::WriteString(uint8_t unit, uint16_t reg, const uint8_t* data, size_t len) {
    FakeBus& f = fakeBus();
    f.record("WriteString", unit, reg, static_cast<unsigned>(len));
    f.calls.back().raw.assign(data, data + len);
    if (!f.outcome())
        return false;
    f.setText(reg, std::string(reinterpret_cast<const char*>(data), len));
    return true;
}

void ZELLogMsg(int, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fakeBus().log.emplace_back(line);
}

extern "C" int ZELusleep(unsigned long microseconds) {
    fakeBus().usleeps.push_back(microseconds);
    return 0;
}

extern "C" int ZELsleep(unsigned seconds) {
    fakeBus().sleeps.push_back(seconds);
    return 0;
}
