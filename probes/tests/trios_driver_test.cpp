// The TriOS ModBus drivers against a recording bus client: which client call each method makes
// (register, count, type), its exact failure line, the failure count, the poll of a triggered
// turbidity measurement and the register read-out. No bus time is spent.

#include "FakeBus.h"
#include "OutputLines.h"
#include "probes/TTurb.h"
#include "probes/TestTriosModBusSensors.h"
#include "probes/TpH_D.h"

#include <functional>
#include <gtest/gtest.h>
#include <sstream>

namespace {

// The two addresses differ so that checkMethods can tell which unit a driver put in its call.
constexpr unsigned char kTurbAddress = 40;
constexpr unsigned char kPhAddress = 21;

// One row of the method tables. The callable holds references to the driver and fixture of the
// running test, so a table must not outlive that test.
struct MethodCase {
    const char* name;
    std::function<bool()> call;
    const char* op;
    unsigned reg;
    // Counted in items of the call's own type, not in registers: a float at 402 has count 1
    // although the next one starts at 404. For strings it is bytes, as the 64-byte description
    // block shows.
    unsigned count;
    // Compared character for character, the newline included, so a driver's wording cannot change
    // without changing its row here.
    const char* failureLine;
};

class DriverTest : public ::testing::Test {
protected:
    // fakeBus() hands every test the same object, so calls, log lines and planned failures of the
    // test before would otherwise still be there.
    void SetUp() override { fakeBus().reset(); }

    // Each method makes exactly the one client call of its case; success clears failCount,
    // failure logs the exact line and counts.
    void checkMethods(TriosSensor& sensor, unsigned unit, const std::vector<MethodCase>& cases) {
        FakeBus& f = fakeBus();
        for (const MethodCase& c : cases) {
            SCOPED_TRACE(c.name);
            f.reset();
            // The count starts above zero because a success that forgot to clear it would go
            // unnoticed from 0. The failing half below then starts from the 0 checked here, so its
            // 1 is exactly one added failure.
            sensor.failCount = 3;
            EXPECT_TRUE(c.call());
            // ASSERT rather than EXPECT, since the next lines index the first call. It leaves
            // checkMethods only; the rows after it are then not run.
            ASSERT_EQ(f.calls.size(), 1u);
            EXPECT_EQ(f.calls[0].op, c.op);
            EXPECT_EQ(f.calls[0].unit, unit);
            EXPECT_EQ(f.calls[0].reg, c.reg);
            EXPECT_EQ(f.calls[0].count, c.count);
            EXPECT_EQ(sensor.failCount, 0);
            EXPECT_TRUE(f.log.empty());

            f.reset();
            // Planned after the reset, so that it applies to the next client call and nothing
            // else.
            f.failNext(1);
            EXPECT_FALSE(c.call());
            // Still one call: the driver method itself does not repeat a failed request.
            EXPECT_EQ(f.calls.size(), 1u);
            EXPECT_EQ(sensor.failCount, 1);
            ASSERT_EQ(f.log.size(), 1u);
            EXPECT_EQ(f.log[0], c.failureLine);
        }
    }

    ModBusClient client;
    // The scratch members below serve as output arguments for the getters. They start at zero in
    // each test but keep their last value within it, so a test that checks whether a call stored
    // something presets them first.
    unsigned char text[1000] = {0};
    unsigned short u16 = 0;
    int i32 = 0;
    long seconds = 0;
    bool flag = false;
    float value = 0.0f;
};

TEST_F(DriverTest, TurbidityMethodsMakeOneCallEach) {
    TTurb t(&client, kTurbAddress);
    // The rows check register, count and call type but not the values written;
    // ValuesAreDecodedAndEncoded covers those. Register 1 has two uses: reading it gives the
    // measurement timeout, writing it triggers a measurement, and the trigger is the one write
    // here that goes through WriteSingleRegister.
    const std::vector<MethodCase> cases = {
        {"GetMeasurementTimeout", [&] { return t.GetMeasurementTimeout(&u16); }, "ReadShorts", 1, 1,
         "TTurb: Failed to read measurement timeout at 1\n"},
        {"TriggerMeasurement", [&] { return t.TriggerMeasurement(); }, "WriteSingleRegister", 1, 1,
         "TTurb: Failed to start single measurement\n"},
        {"GetSerialNumber", [&] { return t.GetSerialNumber(text, sizeof text); }, "ReadString", 10,
         10, "TTurb: Failed to read serial number at 10\n"},
        {"GetFirmwareVersion", [&] { return t.GetFirmwareVersion(text, sizeof text); },
         "ReadString", 15, 10, "TTurb: Failed to read firmware version at 15\n"},
        {"GetSubtype", [&] { return t.GetSubtype(text, sizeof text); }, "ReadString", 20, 4,
         "TTurb: Failed to read firmware version at 20\n"},
        {"GetSelfTrigger", [&] { return t.GetSelfTrigger(&flag); }, "ReadShorts", 100, 1,
         "TTurb: Failed to read self trigger at 100\n"},
        {"SetSelfTrigger", [&] { return t.SetSelfTrigger(false); }, "WriteShort", 100, 1,
         "TTurb: Failed to write self trigger at 100\n"},
        {"GetSelfTriggerInterval", [&] { return t.GetSelfTriggerInterval(&i32); }, "ReadInts", 101,
         1, "TTurb: Failed to read self trigger interval at 101\n"},
        {"SetSelfTriggerInterval", [&] { return t.SetSelfTriggerInterval(60); }, "WriteInt", 101, 1,
         "TTurb: Failed to write self trigger interval at 101\n"},
        {"GetDeviceTime", [&] { return t.GetDeviceTime(&seconds); }, "ReadInts", 104, 1,
         "TTurb: Failed to read device time at 104\n"},
        {"SetDeviceTime", [&] { return t.SetDeviceTime(1700000000); }, "WriteInt", 104, 1,
         "TTurb: Failed to write device time at 104\n"},
        {"GetDeviceDescription", [&] { return t.GetDeviceDescription(text, sizeof text); },
         "ReadString", 106, 64, "TTurb: Failed to read device description at 106\n"},
        {"SetDeviceDescription", [&] { return t.SetDeviceDescription("x"); }, "WriteString", 106,
         64, "TTurb: Failed to write device description at 106\n"},
        {"GetParameterIndex", [&] { return t.GetParameterIndex(&u16); }, "ReadShorts", 400, 1,
         "TTurb: Failed to read parameter idnex at 400\n"},
        {"SetParameterIndex", [&] { return t.SetParameterIndex(2); }, "WriteShort", 400, 1,
         "TTurb: Failed to write parameter index at 400\n"},
        {"GetPostProcessing", [&] { return t.GetPostProcessing(&flag); }, "ReadShorts", 401, 1,
         "TTurb: Failed to read post processing at 401\n"},
        {"SetPostProcessing", [&] { return t.SetPostProcessing(true); }, "WriteShort", 401, 1,
         "TTurb: Failed to write post processing at 401B\n"},
        {"GetOffset", [&] { return t.GetOffset(&value); }, "ReadFloats", 402, 1,
         "TTurb: Failed to read offset at 402\n"},
        {"SetOffset", [&] { return t.SetOffset(0.5f); }, "WriteFloat", 402, 1,
         "TTurb: Failed to write offset at 402\n"},
        {"GetScaling", [&] { return t.GetScaling(&value); }, "ReadFloats", 404, 1,
         "TTurb: Failed to read scaling at 404\n"},
        {"SetScaling", [&] { return t.SetScaling(2.0f); }, "WriteFloat", 404, 1,
         "TTurb: Failed to write scaling at 404\n"},
        {"GetMovingAvg", [&] { return t.GetMovingAvg(&i32); }, "ReadInts", 406, 1,
         "TTurb: Failed to read moving average at 406\n"},
        {"SetMovingAvg", [&] { return t.SetMovingAvg(4); }, "WriteInt", 406, 1,
         "TTurb: Failed to write moving average at 406\n"},
        {"GetTurbidityFNU", [&] { return t.GetTurbidityFNU(&value); }, "ReadFloats", 1000, 1,
         "TTurb: Failed to turbidity (FNU) at 1000\n"},
        {"GetTurbidityMgL", [&] { return t.GetTurbidityMgL(&value); }, "ReadFloats", 1002, 1,
         "TTurb: Failed to turbidity(mg/l) at 1002\n"},
        {"GetScaledTurbidityFNU", [&] { return t.GetScaledTurbidityFNU(&value); }, "ReadFloats",
         1500, 1, "TTurb: Failed to scaled turbidity (FNU) at 1500\n"},
        {"GetScaledTurbidityMgL", [&] { return t.GetScaledTurbidityMgL(&value); }, "ReadFloats",
         1502, 1, "TTurb: Failed to scaled turbidity(mg/l) at 1502\n"},
    };
    checkMethods(t, kTurbAddress, cases);
}

TEST_F(DriverTest, PhMethodsMakeOneCallEach) {
    TpH_D p(&client, kPhAddress);
    // The register layout is not that of the turbidity sensor: the clock is at 107 instead of 104,
    // the description at 109 instead of 106, and the moving average is a short at 401 instead of
    // an int at 406. The serial number is asked for with exactly 20 bytes, the smallest size the
    // method accepts. The four error and warning reads share one wording, so only the register
    // number tells their log lines apart.
    const std::vector<MethodCase> cases = {
        {"GetMeasurementTimeout", [&] { return p.GetMeasurementTimeout(&u16); }, "ReadShorts", 1, 1,
         "TpH_D: Failed to read measurement timeout at 1\n"},
        {"GetSerialNumber", [&] { return p.GetSerialNumber(text, 20); }, "ReadString", 15, 20,
         "TpH_D: Failed to read serial number at 15\n"},
        {"GetFirmwareVersion", [&] { return p.GetFirmwareVersion(text, sizeof text); },
         "ReadString", 20, 20, "TpH_D: Failed to read firmware version at 20\n"},
        {"GetDeviceTime", [&] { return p.GetDeviceTime(&seconds); }, "ReadInts", 107, 1,
         "TpH_D: Failed to read device time at 107\n"},
        {"SetDeviceTime", [&] { return p.SetDeviceTime(1700000000); }, "WriteInt", 107, 1,
         "TpH_D: Failed to write device time at 107\n"},
        {"GetDeviceDescription", [&] { return p.GetDeviceDescription(text, sizeof text); },
         "ReadString", 109, 64, "TpH_D: Failed to read device description at 109\n"},
        {"SetDeviceDescription", [&] { return p.SetDeviceDescription("x"); }, "WriteString", 109,
         64, "TpH_D: Failed to write device description at 109\n"},
        {"GetParameterIndex", [&] { return p.GetParameterIndex(&u16); }, "ReadShorts", 400, 1,
         "TpH_D: Failed to read parameter index at 400\n"},
        {"SetParameterIndex", [&] { return p.SetParameterIndex(3); }, "WriteShort", 400, 1,
         "TpH_D: Failed to write parameter index at 400\n"},
        {"GetMovingAvg", [&] { return p.GetMovingAvg(&u16); }, "ReadShorts", 401, 1,
         "TpH_D: Failed to read moving average at 401\n"},
        {"SetMovingAvg", [&] { return p.SetMovingAvg(5); }, "WriteShort", 401, 1,
         "TpH_D: Failed to write moving average at 401\n"},
        {"GetOffset", [&] { return p.GetOffset(&value); }, "ReadFloats", 402, 1,
         "TpH_D: Failed to read offset at 402\n"},
        {"SetOffset", [&] { return p.SetOffset(0.1f); }, "WriteFloat", 402, 1,
         "TpH_D: Failed to write offset at 402\n"},
        {"GetScaling", [&] { return p.GetScaling(&value); }, "ReadFloats", 404, 1,
         "TpH_D: Failed to read scaling at 404\n"},
        {"SetScaling", [&] { return p.SetScaling(1.1f); }, "WriteFloat", 404, 1,
         "TpH_D: Failed to write scaling at 404\n"},
        {"GetpH", [&] { return p.GetpH(&value); }, "ReadFloats", 1000, 1,
         "TPh_D: Failed to read pH at 1000\n"},
        {"SetpH", [&] { return p.SetpH(7.0f); }, "WriteFloat", 1000, 1,
         "TPh_D: Failed to write pH at 1000\n"},
        {"GetTemperature", [&] { return p.GetTemperature(&value); }, "ReadFloats", 1002, 1,
         "TPh_D: Failed to read temperature at 1002\n"},
        {"SetTemperature", [&] { return p.SetTemperature(21.5f); }, "WriteFloat", 1002, 1,
         "TpH_D: Failed to write temperature at 1002\n"},
        {"GetSQI", [&] { return p.GetSQI(&value); }, "ReadFloats", 1004, 1,
         "TpH_D: Failed to read sensor quality index at 1004\n"},
        {"GetScaledpH", [&] { return p.GetScaledpH(&value); }, "ReadFloats", 1500, 1,
         "TpH_D: Failed to read scaled pH at 1500\n"},
        {"GetScaledTemperature", [&] { return p.GetScaledTemperature(&value); }, "ReadFloats", 1502,
         1, "TpH_D: Failed to read scaled temperature at 1502\n"},
        {"SetFSMControl", [&] { return p.SetFSMControl(257); }, "WriteShort", 5000, 1,
         "TpH_D: Failed to write FSM Control at 5000\n"},
        {"SetFSMParameter", [&] { return p.SetFSMParameter(259); }, "WriteShort", 5001, 1,
         "TpH_D: Failed to write FSM Parameter at 5001\n"},
        {"GetFSMStatus", [&] { return p.GetFSMStatus(&u16); }, "ReadShorts", 5002, 1,
         "TpH_D: Failed to read FSM status at 5002\n"},
        {"GetPermanentErrors", [&] { return p.GetPermanentErrors(&u16); }, "ReadShorts", 5100, 1,
         "TpH_D: Failed to read Permanent errors at 5100\n"},
        {"GetPermanentWarnings", [&] { return p.GetPermanentWarnings(&u16); }, "ReadShorts", 5101,
         1, "TpH_D: Failed to read Permanent errors at 5101\n"},
        {"GetTemporaryErrors", [&] { return p.GetTemporaryErrors(&u16); }, "ReadShorts", 5102, 1,
         "TpH_D: Failed to read Permanent errors at 5102\n"},
        {"GetTemporaryWarnings", [&] { return p.GetTemporaryWarnings(&u16); }, "ReadShorts", 5103,
         1, "TpH_D: Failed to read Permanent errors at 5103\n"},
    };
    checkMethods(p, kPhAddress, cases);
}

TEST_F(DriverTest, ValuesAreDecodedAndEncoded) {
    FakeBus& f = fakeBus();
    TTurb t(&client, kTurbAddress);
    TpH_D p(&client, kPhAddress);

    // Flags: any non-zero register reads as on; on is written as 0xFF00 with function 16.
    f.regs[100] = 0x0001;
    // The register holds 1, not the 0xFF00 that the driver writes, so a getter that compared with
    // 0xFF00 would fail here.
    ASSERT_TRUE(t.GetSelfTrigger(&flag));
    EXPECT_TRUE(flag);
    f.regs[401] = 0;
    // Preset to the opposite of the expected result, so that the getter has to store false itself.
    flag = true;
    ASSERT_TRUE(t.GetPostProcessing(&flag));
    EXPECT_FALSE(flag);
    ASSERT_TRUE(t.SetSelfTrigger(true));
    EXPECT_EQ(f.calls.back().op, "WriteShort");
    EXPECT_EQ(f.calls.back().value, 0xFF00u);
    ASSERT_TRUE(t.SetPostProcessing(false));
    EXPECT_EQ(f.calls.back().value, 0u);
    ASSERT_TRUE(t.TriggerMeasurement());
    EXPECT_EQ(f.calls.back().value, 1u);

    // The device clock: the u32 widened to long, and the low 32 bits written.
    f.setU32(104, 0xFFFFFFF0u);
    ASSERT_TRUE(t.GetDeviceTime(&seconds));
    // 0xFFFFFFF0 is 4294967280 unsigned. Going through a signed 32-bit int on the way to long
    // would give -16.
    EXPECT_EQ(seconds, 4294967280L);
    ASSERT_TRUE(p.SetDeviceTime(0x100000005L));
    // 0x100000005 is 2^32 + 5; the upper half is dropped and 5 is written.
    EXPECT_EQ(f.calls.back().value, 5u);

    // Only the low byte of the calibration status.
    f.regs[5002] = 0x0102;
    ASSERT_TRUE(p.GetFSMStatus(&u16));
    // 0x0102 masked to its low byte gives 2; the 1 in the high byte must not reach the caller.
    EXPECT_EQ(u16, 2);

    f.setFloat(1000, 6.85f);
    ASSERT_TRUE(p.GetpH(&value));
    EXPECT_FLOAT_EQ(value, 6.85f);
    // The moving average is signed, unlike the clock: -3 lies in the registers as 0xFFFFFFFD and
    // has to come back as -3.
    f.setU32(406, static_cast<uint32_t>(-3));
    ASSERT_TRUE(t.GetMovingAvg(&i32));
    EXPECT_EQ(i32, -3);
}

TEST_F(DriverTest, FailedReadsStoreZeroOnlyForTimeAndTimeout) {
    FakeBus& f = fakeBus();
    TTurb t(&client, kTurbAddress);
    TpH_D p(&client, kPhAddress);
    // More failures than the test makes calls, so each read below fails.
    f.failNext(100);

    // The presets are non-zero so that a stored 0 can be told from an untouched variable.
    seconds = 77;
    EXPECT_FALSE(t.GetDeviceTime(&seconds));
    EXPECT_EQ(seconds, 0);
    seconds = 77;
    EXPECT_FALSE(p.GetDeviceTime(&seconds));
    EXPECT_EQ(seconds, 0);
    u16 = 9;
    EXPECT_FALSE(t.GetMeasurementTimeout(&u16));
    EXPECT_EQ(u16, 0);
    u16 = 9;
    EXPECT_FALSE(p.GetMeasurementTimeout(&u16));
    EXPECT_EQ(u16, 0);

    // From here on the getters leave the caller's variable as it was. A caller that reuses a
    // variable therefore sees its previous content after a failure and has to look at the return
    // value.
    value = 1.25f;
    EXPECT_FALSE(t.GetOffset(&value));
    EXPECT_EQ(value, 1.25f);
    u16 = 0xBEEF;
    EXPECT_FALSE(p.GetPermanentWarnings(&u16));
    EXPECT_EQ(u16, 0xBEEF);
    EXPECT_EQ(f.log.back(), "TpH_D: Failed to read Permanent errors at 5101\n");
    flag = true;
    EXPECT_FALSE(t.GetSelfTrigger(&flag));
    EXPECT_TRUE(flag);
    u16 = 4;
    EXPECT_FALSE(p.GetFSMStatus(&u16));
    EXPECT_EQ(u16, 4);
}

TEST_F(DriverTest, FailCountCountsConsecutiveFailures) {
    FakeBus& f = fakeBus();
    TTurb t(&client, kTurbAddress);
    EXPECT_EQ(t.failCount, 0);
    EXPECT_FALSE(t.enabled);

    // Five failures in a row give 5, and one success, even of a different method, takes the count
    // straight back to 0 rather than down by one.
    f.failNext(5);
    for (int i = 0; i < 5; ++i)
        t.GetMeasurementTimeout(&u16);
    EXPECT_EQ(t.failCount, 5);
    EXPECT_TRUE(t.SetOffset(0.0f)); // any method's success
    EXPECT_EQ(t.failCount, 0);

    // Six failures pass the 5 of the first round, so the count has no cap there, and a trigger is
    // still sent however many calls have failed before it.
    f.failNext(6);
    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE(t.TriggerMeasurement());
    EXPECT_EQ(t.failCount, 6);
}

TEST_F(DriverTest, PhIdentityReadsNeedTwentyBytes) {
    FakeBus& f = fakeBus();
    TpH_D p(&client, kPhAddress);
    // A buffer of 19 bytes is refused before the bus is used. Starting from 2 shows that such a
    // refusal neither counts as a sensor failure nor clears earlier ones.
    p.failCount = 2;
    EXPECT_FALSE(p.GetSerialNumber(text, 19));
    EXPECT_FALSE(p.GetFirmwareVersion(text, 19));
    EXPECT_TRUE(f.calls.empty());
    EXPECT_TRUE(f.log.empty());
    EXPECT_EQ(p.failCount, 2);

    f.setText(15, "TPH-00815\0\0\0\0\0\0\0\0\0\0\0");
    EXPECT_TRUE(p.GetSerialNumber(text, 20));
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_EQ(f.calls[0].reg, 15u);
    EXPECT_EQ(f.calls[0].count, 20u);
    // The comparison stops at the first zero byte, so the zeros that follow the nine characters in
    // the 20-byte answer do not matter.
    EXPECT_STREQ(reinterpret_cast<char*>(text), "TPH-00815");
}

TEST_F(DriverTest, DescriptionIsCutToSixtyThreeCharactersAndEndsInZero) {
    FakeBus& f = fakeBus();
    TTurb t(&client, kTurbAddress);
    TpH_D p(&client, kPhAddress);
    const std::string truncation = "TTurb: Too long device description - truncated to 64 bytes\n";
    // The lengths lie on both sides of the limit. The sensor is held by its base class, so one
    // loop can drive both drivers.
    struct Case {
        TriosSensor* sensor;
        size_t length;
        bool logged;
    };
    // Only the turbidity driver logs a cut, and only above 64 characters. At exactly 64 it also
    // loses the last character, to make room for the closing zero, but logs nothing; the pH driver
    // cuts 100 characters silently.
    const Case cases[] = {
        {&t, 70, true}, {&t, 64, false}, {&t, 10, false}, {&p, 100, false}, {&p, 63, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        f.reset();
        std::string textIn;
        for (size_t i = 0; i < c.length; ++i)
            textIn += static_cast<char>('A' + i % 26);
        ASSERT_TRUE(c.sensor->SetDeviceDescription(textIn.c_str()));
        ASSERT_EQ(f.calls.size(), 1u);
        // A reference into the fake's call list, good only until the reset at the start of the
        // next round.
        const std::vector<uint8_t>& block = f.calls[0].raw;
        ASSERT_EQ(block.size(), 64u);
        // For 70 characters 63 are kept and byte 63 is zero; for 10 characters bytes 10 to 63 are
        // all zero, so nothing of a longer, older description stays in the sensor.
        const size_t kept = std::min<size_t>(c.length, 63);
        EXPECT_EQ(std::string(block.begin(), block.begin() + kept), textIn.substr(0, kept));
        for (size_t i = kept; i < 64; ++i)
            EXPECT_EQ(block[i], 0) << "byte " << i;
        EXPECT_EQ(f.log.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(f.log[0], truncation);
        }
    }
}

TEST_F(DriverTest, PollWaitsForTheTriggeredMeasurement) {
    // One course of the wait: register 1 is polled until it answers 0, then register 1000 is read.
    // The sleeps are recorded by the fake and not taken.
    struct Case {
        const char* name;
        std::vector<uint16_t> timeouts; // what register 1 answers, poll by poll
        int failedPolls;                // polls that fail before the answers start
        size_t polls;
        std::vector<unsigned long> sleepsUs;
    };
    // An answer below 30 is slept in units of 10 ms: 5 gives 50000 us and 29 gives 290000 us. From
    // 30 upwards the sleep is a flat 10000 us. After ten polls the wait gives up and reads the
    // value all the same, so "never ready" has ten sleeps where "ready on the tenth poll" has
    // nine. A failed poll is followed by the next one without a sleep, and five of them are still
    // tolerated.
    const std::vector<Case> cases = {
        {"ready at once", {0}, 0, 1, {}},
        {"5 then ready", {5, 0}, 0, 2, {50000}},
        {"30 or more sleeps 10 ms", {30, 1000, 0}, 0, 3, {10000, 10000}},
        {"ready on the tenth poll",
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 0},
         0,
         10,
         std::vector<unsigned long>(9, 10000)},
        {"never ready", std::vector<uint16_t>(10, 29), 0, 10,
         std::vector<unsigned long>(10, 290000)},
        {"failed polls go on at once", {0}, 2, 3, {}},
        {"five failed polls, then ready", {0}, 5, 6, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBus& f = fakeBus();
        f.reset();
        TTurb t(&client, kTurbAddress);
        f.setFloat(1000, 12.5f);
        // The planned failures are used up first; only then do the polls take their answers from
        // the list for register 1.
        f.failNext(c.failedPolls);
        f.answers[1].assign(c.timeouts.begin(), c.timeouts.end());
        value = 0.0f;
        EXPECT_TRUE(t.GetPollTurbidityFNU(&value));
        EXPECT_FLOAT_EQ(value, 12.5f);
        // The polls plus the one final read of the turbidity.
        ASSERT_EQ(f.calls.size(), c.polls + 1);
        for (size_t i = 0; i < c.polls; ++i) {
            EXPECT_EQ(f.calls[i].op, "ReadShorts");
            EXPECT_EQ(f.calls[i].reg, 1u);
        }
        EXPECT_EQ(f.calls.back().op, "ReadFloats");
        EXPECT_EQ(f.calls.back().reg, 1000u);
        EXPECT_EQ(f.usleeps, c.sleepsUs);
        // Failed polls have raised the count on the way, up to 5 in the last case; the first
        // success sets it back to 0.
        EXPECT_EQ(t.failCount, 0);
    }
}

// A silent sensor held the measuring loop for ten polls and a read, each a pair of client
// time-outs (two minutes on the instrument): the wait now ends once the sensor counts as lost.
TEST_F(DriverTest, PollOfASilentSensorEndsOnceItCountsAsLost) {
    // What decides is the driver's running failure count, not the number of polls in this wait, so
    // failures from before the wait shorten it.
    struct Case {
        const char* name;
        int failedBefore; // failures in a row before the wait (a failed trigger is one)
        size_t polls;
    };
    // The wait ends when a failed poll brings the count above 5: from 0 that takes six polls, from
    // 1 five. The check follows the poll, so a sensor already at 6 is still asked once, which
    // gives it a chance to be found again.
    for (const Case& c : {Case{"from a working sensor", 0, 6}, Case{"after a failed trigger", 1, 5},
                          Case{"already lost", 6, 1}}) {
        SCOPED_TRACE(c.name);
        FakeBus& f = fakeBus();
        f.reset();
        TTurb t(&client, kTurbAddress);
        t.failCount = c.failedBefore;
        // Enough to cover ten polls and a read, so it is the driver that ends the loop and not a
        // lack of failures.
        f.failNext(100);
        value = 3.0f;
        EXPECT_FALSE(t.GetPollTurbidityFNU(&value));
        EXPECT_EQ(value, 3.0f);
        EXPECT_EQ(f.calls.size(), c.polls);
        // No ReadFloats among the calls: once the sensor is lost the final read is left out, and
        // the caller's value stays as it was.
        for (const BusCall& call : f.calls)
            EXPECT_EQ(call.op, "ReadShorts");
        EXPECT_EQ(t.failCount, c.failedBefore + static_cast<int>(c.polls));
    }
}

TEST_F(DriverTest, PollFailureIsTheFinalReadsFailure) {
    FakeBus& f = fakeBus();
    TTurb t(&client, kTurbAddress);
    f.answers[1] = {0};
    // The poll succeeds and the read after it fails. The poll has cleared the count, so the 1
    // expected below comes from the read alone.
    f.outcomes = {true, false};
    value = 3.0f;
    EXPECT_FALSE(t.GetPollTurbidityFNU(&value));
    EXPECT_EQ(value, 3.0f);
    EXPECT_EQ(t.failCount, 1);
    EXPECT_EQ(f.log.back(), "TTurb: Failed to turbidity (FNU) at 1000\n");
}

// ---- the read-out ----

using probetest::lines;

// Loads the fake with one turbidity sensor's registers. The numbers differ from one another so
// that a printed line fed from the wrong register shows up. Register 100 is left out because the
// read-out writes it itself. With two characters to a register, the ten-character texts at 10 and
// 15 end just before the next text begins.
void fillTurbidity(FakeBus& f) {
    f.setText(10, "TT-0004711");
    f.setText(15, "ABCDEFGHIJ"); // a firmware text longer than the subtype
    f.setText(20, "TURB");
    f.regs[1] = 0;
    f.regs[400] = 2;
    f.regs[401] = 0xFF00;
    f.setU32(101, 30);
    f.setU32(406, 4);
    f.setFloat(402, 0.5f);
    f.setFloat(404, 1.25f);
    f.setFloat(1000, 10.0f);
    f.setFloat(1002, 15.0f);
    f.setFloat(1500, 13.0f);
    f.setFloat(1502, 19.5f);
}

TEST_F(DriverTest, ReadOutPrintsEveryRegisterOfBothSensors) {
    FakeBus& f = fakeBus();
    TTurb t(&client, kTurbAddress);
    TpH_D p(&client, kPhAddress);
    fillTurbidity(f);

    ::testing::internal::CaptureStdout();
    // The null pointer leaves out the pH part, so the 19 lines and the two sleeps belong to the
    // turbidity sensor alone.
    TestTriosModBusSensors(&t, nullptr);
    const std::vector<std::string> out = lines(::testing::internal::GetCapturedStdout());

    ASSERT_EQ(out.size(), 19u);
    EXPECT_EQ(out[0], "Querying TTurb sensor ...  PRESENT");
    EXPECT_EQ(out[1], "  Serial number                      : TT-0004711");
    EXPECT_EQ(out[2], "  Firmware version                   : ABCDEFGHIJ");
    EXPECT_EQ(out[3], "  Subtype                            : TURB"); // nothing of the older text
    // rfind with position 0 can match only at the start of the line, so this tests the prefix. The
    // seconds after it come from the running clock and cannot be written down here.
    EXPECT_EQ(out[4].rfind("  Setting Device time (secs)         : ", 0), 0u);
    EXPECT_EQ(out[5].rfind("  Device time (secs)                 : ", 0), 0u);
    // The clock reads back what was set.
    EXPECT_EQ(out[5].substr(out[5].rfind(' ')), out[4].substr(out[4].rfind(' ')));
    EXPECT_EQ(out[6], "  Device Description                 : Tolvane ZEL HVR - TTurb");
    EXPECT_EQ(out[7], "  Measurement timeout                : 0");
    // On because the read-out switches self-triggering on before it reads the flag back.
    EXPECT_EQ(out[8], "  Self Trigger                       : On");
    EXPECT_EQ(out[9], "  Self Trigger Interval              : 30");
    EXPECT_EQ(out[10], "  Moving Average                     : 4");
    EXPECT_EQ(out[11], "  Parameter Index                    : 2");
    EXPECT_EQ(out[12], "  Post Processing                    : On");
    EXPECT_EQ(out[13], "  Offset                             : 0.500000");
    EXPECT_EQ(out[14], "  Scaling                            : 1.250000");
    EXPECT_EQ(out[15], "  Turbidity (FNU)                    : 10.000000");
    EXPECT_EQ(out[16], "  Scaled Turbidity (FNU)             : 13.000000");
    EXPECT_EQ(out[17], "  Turbidity (mg/l)                    : 15.000000");
    EXPECT_EQ(out[18], "  Scaled Turbidity (mg/l)             : 19.500000");
    // A wait of 2 s and one of 5 s for this sensor; the pH part below has a single one of 2 s.
    EXPECT_EQ(f.sleeps, (std::vector<unsigned>{2, 5}));

    // The pH part; the fake has one image for every unit.
    f.reset();
    // The pH serial number is read as 20 bytes from register 15, which runs on into the firmware
    // text at 20. The zero after its nine characters is what ends the printed text there.
    f.setText(15, "TPH-00815");
    f.setText(20, "1.4.2");
    f.setFloat(402, 0.0f);
    f.setFloat(404, 1.0f);
    f.setFloat(1000, 7.25f);
    f.setFloat(1002, 18.0f);
    f.setFloat(1004, 97.0f);
    f.setFloat(1500, 7.5f);
    f.setFloat(1502, 18.5f);
    // The same register is the post-processing flag for the turbidity sensor and the moving
    // average for the pH sensor, so it needs its own value here.
    f.regs[401] = 3;
    ::testing::internal::CaptureStdout();
    TestTriosModBusSensors(nullptr, &p);
    const std::vector<std::string> ph = lines(::testing::internal::GetCapturedStdout());
    ASSERT_EQ(ph.size(), 16u);
    EXPECT_EQ(ph[0], "Querying TpH-D sensor ...  PRESENT");
    EXPECT_EQ(ph[1], "  Serial number                      : TPH-00815");
    EXPECT_EQ(ph[2], "  Firmware version                   : 1.4.2");
    EXPECT_EQ(ph[5], "  Device Description                 : Tolvane ZEL HVR - TpH-D");
    EXPECT_EQ(ph[6], "  Measurement timeout                : 0");
    EXPECT_EQ(ph[8], "  Moving Average                     : 3");
    EXPECT_EQ(ph[11], "  pH                                 : 7.250000");
    EXPECT_EQ(ph[12], "  Scaled pH                          : 7.500000");
    EXPECT_EQ(ph[13], "  Temperature                         : 18.000000");
    EXPECT_EQ(ph[14], "  Scaled Temperature                  : 18.500000");
    EXPECT_EQ(ph[15], "  Quality Index                       : 97.000000");
    EXPECT_EQ(f.sleeps, (std::vector<unsigned>{2}));
}

TEST_F(DriverTest, ReadOutSkipsAnAbsentSensorAndNullPointers) {
    FakeBus& f = fakeBus();
    TTurb t(&client, kTurbAddress);
    TpH_D p(&client, kPhAddress);

    ::testing::internal::CaptureStdout();
    // With both pointers null the read-out prints nothing and does not touch the bus.
    TestTriosModBusSensors(nullptr, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(f.calls.empty());

    // The turbidity sensor does not answer its serial number; the pH sensor answers nothing.
    f.failNext(2);
    ::testing::internal::CaptureStdout();
    TestTriosModBusSensors(&t, &p);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Querying TTurb sensor ...  NOT PRESENT\n"
                                                        "Querying TpH-D sensor ...  NOT PRESENT\n");
    // One call for each sensor: the serial number serves as the presence check, and when it fails
    // the rest of that sensor's part is skipped, its waits included. The absent turbidity sensor
    // does not keep the pH sensor from being tried.
    EXPECT_EQ(f.calls.size(), 2u);
    EXPECT_TRUE(f.sleeps.empty());
}

TEST_F(DriverTest, ReadOutKeepsTheLastNumberWhenAReadFails) {
    FakeBus& f = fakeBus();
    TTurb t(&client, kTurbAddress);
    fillTurbidity(f);
    // Calls: serial, firmware, subtype, set time, get time, set description, get
    // description, timeout, set self trigger, get self trigger, interval, moving average,
    // parameter index, post processing, offset, scaling (fails), ...
    f.outcomes.assign(15, true);
    // The sixteenth outcome, which by the order above falls on the scaling. A bus call added to or
    // removed from the read-out before that point would move the failure to another line.
    f.outcomes.push_back(false);
    ::testing::internal::CaptureStdout();
    TestTriosModBusSensors(&t, nullptr);
    const std::vector<std::string> out = lines(::testing::internal::GetCapturedStdout());
    // A failed read in the middle neither ends the read-out nor drops its line.
    ASSERT_EQ(out.size(), 19u);
    EXPECT_EQ(out[13], "  Offset                             : 0.500000");
    // The float getters store nothing on failure and the read-out prints the same variable again,
    // so the 0.5 read as offset appears in place of the 1.25 held at 404.
    EXPECT_EQ(out[14], "  Scaling                            : 0.500000"); // the offset again
}

} // namespace
