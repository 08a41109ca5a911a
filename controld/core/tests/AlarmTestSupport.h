#pragma once

// Shared helpers of the alarm tests: readable lines for what the alarm database and the alarm
// server emit, and serialised measured values as the signal processor sends them.

#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/Signal.h"
#include "basis/Var.h"
#include "records/EventMsg.h"
#include "records/MeasuredValue.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace alarmtest {

using Lines = std::vector<std::string>;

inline EventMsg decodeEvent(const Var& value) {
    ByteBuf buffer = value.toByteBufType();
    EXPECT_EQ(buffer.bytesWritten(), EventMsg::ObjectSize);
    ByteStream in(&buffer);
    EventMsg message;
    in >> message;
    return message;
}

// One emitted signal as a line: "event: <text>", "alarms: <word>", "warnings: <word>",
// "TPA alarm: <p>", "TPA cleared: <p>", "standby request", "alarms cleared", or the name.
inline std::string describe(unsigned short id, const Var& value) {
    switch (id) {
    case Signal::ZEZ_EVENT:
        return "event: " + decodeEvent(value).asText();
    case Signal::ZEZ_USER_GET_ALARM_STATES_ACK:
        return "alarms: " + std::to_string(value.toInt32Type());
    case Signal::ZEZ_USER_GET_WARNING_STATES_ACK:
        return "warnings: " + std::to_string(value.toInt32Type());
    case Signal::ZEZ_SPE_TPA_ALARM:
        return "TPA alarm: " + std::to_string(value.toInt32Type());
    case Signal::ZEZ_SPE_TPA_ALARM_CLEARED:
        return "TPA cleared: " + std::to_string(value.toInt32Type());
    case Signal::ZEZ_SPE_STANDBY_REQ:
        EXPECT_EQ(value.type, Var::CharType);
        return "standby request";
    case Signal::ZEZ_USER_ALARMS_CLEARED:
        EXPECT_EQ(value.type, Var::CharType);
        return "alarms cleared";
    default:
        return Signal::getName(id);
    }
}

// Collects lines from any thread.
class Recorder {
public:
    void onSignal(const Var& value, unsigned short id) {
        std::string line = describe(id, value);
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(std::move(line));
    }
    Lines take() {
        std::lock_guard<std::mutex> lock(mutex);
        Lines out;
        out.swap(lines);
        return out;
    }

private:
    std::mutex mutex;
    Lines lines;
};

template <class Value> Var measured(Signal::MeasuredType::Kind_t kind, float v) {
    Value value(v);
    value.setKind(kind);
    ByteBuf buffer(64);
    ByteStream out(&buffer);
    out << value;
    return Var(buffer);
}

inline Signal::MeasuredType::Kind_t pressureKind(int point) {
    return static_cast<Signal::MeasuredType::Kind_t>(Signal::MeasuredType::PRESSURE_SP1 + point -
                                                     1);
}

inline Signal::MeasuredType::Kind_t temperatureKind(int point) {
    return static_cast<Signal::MeasuredType::Kind_t>(Signal::MeasuredType::TEMPERATURE_SP1 + point -
                                                     1);
}

} // namespace alarmtest
