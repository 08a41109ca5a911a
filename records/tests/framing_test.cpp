// Byte-exact forms of every record kind, their read-back, and the refusal of truncated records.

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <ios>

#include "RecordBytes.h"
#include "records/EventMsg.h"
#include "records/GpsLocation.h"
#include "records/LightSourceRecord.h"
#include "records/MeasuredValue.h"
#include "records/MeasurementRecord.h"
#include "records/NetworkInfo.h"
#include "records/Spectrum.h"
#include "records/TestRecord.h"
#include "records/TimeStamp.h"
#include "records/VersionInfo.h"

namespace {

// These are the little-endian bytes of the quiet NaN 0x7FC00000, which stands for a missing float
// in the records.
const std::string NaN = "00 00 C0 7F";
// An embedded extension is a 32-bit class version followed by a 16-bit size. The size counts the
// base fields too: 8 + 6 = 14 (0x0E) for a time stamp, and 16 + 6 = 22 (0x16) for the position
// below.
const std::string TsExt = "01 00 00 00 0E 00";
const std::string GpsExt = "01 00 00 00 16 00";

GpsLocation framedNowhere() {
    float n = GpsLocation::noPosition();
    return GpsLocation(n, n, n, n);
}

TimeStamp stamp(std::int32_t seconds, std::int32_t nanoseconds) {
    TimeStamp t(seconds);
    t.nanoseconds = nanoseconds;
    return t;
}

// Each row serves three tests: write must give expected, reread must turn expected into itself,
// and reread must throw when the last byte is cut off.
struct Case {
    const char* name;
    std::function<Bytes()> write;
    // Reads the bytes into a fresh object of the same kind (with the same client) and writes
    // that object again.
    std::function<Bytes(const Bytes&)> reread;
    std::string expected;
};

// Fresh T built by make(), read with or without class header, written the same way.
template <class T>
std::function<Bytes(const Bytes&)> rereadAs(std::function<T()> make, bool asObject) {
    return [make, asObject](const Bytes& in) {
        T record = make();
        // readInto returns the number of bytes left over, so 0 means the record took its whole
        // input. On truncated input it throws before this comparison is made.
        EXPECT_EQ(readInto(record, in, asObject), 0u);
        return bytesOf(record, asObject);
    };
}

EventMsg pressureEvent() {
    // The four bytes of the seconds differ, so a wrong byte order would show: 0x11223344 is
    // written as 44 33 22 11.
    EventMsg m(stamp(0x11223344, 0), framedNowhere(), 0x40303080);
    m.setZelStat(0, 12.4f);
    return m;
}

EventMsg baseEvent() {
    EventMsg m;
    // Client 0 leaves out all extensions, so this record ends after its four data slots, at 44
    // bytes.
    m.setClient(0);
    return m;
}

MeasurementRecord measurement(unsigned short client) {
    MeasurementRecord r(TimeStamp(0x100), framedNowhere());
    // One value is set and the other fifteen stay NaN, so the expected bytes also show where
    // SAMPLE_POINT is stored: first in the array.
    r.setValue(MeasurementRecord::SAMPLE_POINT, 1.0f);
    r.setClient(client);
    return r;
}

LightSourceRecord lamp(unsigned short client) {
    LightSourceRecord r(TimeStamp(0x10), 7, 0x0102030405060708L);
    // The first argument adds to the operating time and the second to the accumulated time. Adding
    // 0 keeps the accumulated time at its given pattern, whose eight distinct bytes show the byte
    // order.
    r.updateOperatingTime(3, 0);
    r.setClient(client);
    return r;
}

// Gives the base-form case an empty reader. With its default client the reader would expect an
// extension after the base fields and fail at the end of the input.
MeasurementRecord measurementClient(unsigned short client) {
    MeasurementRecord r;
    r.setClient(client);
    return r;
}

LightSourceRecord lampClient(unsigned short client) {
    LightSourceRecord r;
    r.setClient(client);
    return r;
}

zelspectrum onePixel(bool marker) {
    zelspectrum s(1);
    s[0].wavelength = 1.0f;
    s[0].counts = 2.0f;
    if (!marker)
        s.header[0] = 0;
    return s;
}

// The kind is written in front of the value as a 32-bit number, so TEMPERATURE_SP1 appears as 05
// 00 02 00 ahead of the float.
template <class T> T valueOf(float v, Signal::MeasuredType::Kind_t kind) {
    T value(v);
    value.setKind(kind);
    return value;
}

// Where it matters, the fresh objects start with values other than the expected ones, such as a
// position of zeros or DSPTiming(5.0f). A reader that skipped a field would then write different
// bytes back and fail.
std::vector<Case> cases() {
    return {
        {"TimeStampBase", [] { return bytesOf(stamp(0x01020304, 5)); },
         rereadAs<TimeStamp>([] { return TimeStamp(); }, false), "04 03 02 01 05 00 00 00"},
        {"TimeStampExtension",
         [] {
             // The extension is written by serialize2 on its own, apart from the base fields, so
             // this case needs its own stream. Its 6 bytes fit easily into the 16 reserved.
             ByteBuf buf(16);
             ByteStream out(&buf);
             TimeStamp().serialize2(out);
             return written(buf);
         },
         [](const Bytes& in) {
             TimeStamp t;
             ByteBuf buf(in.data(), in.size());
             ByteStream s(&buf);
             t.deserialize2(s);
             ByteBuf back(16);
             ByteStream out(&back);
             t.serialize2(out);
             return written(back);
         },
         TsExt},
        {"GpsLocationNoPosition", [] { return bytesOf(framedNowhere()); },
         rereadAs<GpsLocation>([] { return GpsLocation(0, 0, 0, 0); }, false), rep(NaN, 4)},
        {"EventMsgFull", [] { return bytesOf(pressureEvent()); },
         rereadAs<EventMsg>([] { return EventMsg(); }, false),
         "44 33 22 11 00 00 00 00" + rep(NaN, 4) + "80 30 30 40 66 66 46 41" + rep("00", 12) +
             "02 00 00 00 1A 00" + TsExt + GpsExt},
        {"EventMsgBase", [] { return bytesOf(baseEvent()); },
         rereadAs<EventMsg>([] { return baseEvent(); }, false),
         rep("00", 8) + rep(NaN, 4) + "FF FF FF FF" + rep("00", 16)},
        {"EventMsgObject", [] { return bytesOf(pressureEvent(), true); },
         rereadAs<EventMsg>([] { return EventMsg(); }, true),
         "04 02 00 00 00 44 33 22 11 00 00 00 00" + rep(NaN, 4) + "80 30 30 40 66 66 46 41" +
             rep("00", 12) + "02 00 00 00 1A 00" + TsExt + GpsExt},
        {"MeasurementFull", [] { return bytesOf(measurement(MeasurementRecord::DefaultClient)); },
         rereadAs<MeasurementRecord>([] { return MeasurementRecord(); }, false),
         "01 00 00 00 00 01 00 00 00 00 00 00" + rep(NaN, 4) + "00 00 80 3F" + rep(NaN, 15) +
             "00 00 00 00 4A 00" + TsExt + GpsExt},
        {"MeasurementBase", [] { return bytesOf(measurement(0)); },
         rereadAs<MeasurementRecord>([] { return measurementClient(0); }, false),
         "01 00 00 00 00 01 00 00 00 00 00 00" + rep(NaN, 4) + "00 00 80 3F" + rep(NaN, 15) +
             "00 00 00 00"},
        {"MeasurementObject",
         [] { return bytesOf(measurement(MeasurementRecord::DefaultClient), true); },
         rereadAs<MeasurementRecord>([] { return MeasurementRecord(); }, true),
         "03 01 00 00 00 01 00 00 00 00 01 00 00 00 00 00 00" + rep(NaN, 4) + "00 00 80 3F" +
             rep(NaN, 15) + "00 00 00 00 4A 00" + TsExt + GpsExt},
        {"LightSourceFull", [] { return bytesOf(lamp(LightSourceRecord::DefaultClient)); },
         rereadAs<LightSourceRecord>([] { return LightSourceRecord(); }, false),
         "10 00 00 00 00 00 00 00 07 00 00 00 03 00 00 00 02 00 00 00 16 00" + TsExt +
             "08 07 06 05 04 03 02 01"},
        {"LightSourceBase", [] { return bytesOf(lamp(0)); },
         rereadAs<LightSourceRecord>([] { return lampClient(0); }, false),
         "10 00 00 00 00 00 00 00 07 00 00 00 03 00 00 00"},
        {"TemperatureValueRecord",
         [] {
             return bytesOf(valueOf<Temperature>(21.5f, Signal::MeasuredType::TEMPERATURE_SP1),
                            true);
         },
         rereadAs<Temperature>([] { return Temperature(); }, true),
         "01 01 00 00 00 05 00 02 00 00 00 AC 41"},
        {"ConcentrationValueRecord",
         [] { return bytesOf(valueOf<Concentration>(2.0f, Signal::MeasuredType::CONC_PH), true); },
         rereadAs<Concentration>([] { return Concentration(); }, true),
         "00 01 00 00 00 0D 00 04 00 00 00 00 40"},
        {"PressureValueRecord",
         [] {
             return bytesOf(valueOf<Pressure>(-1.0f, Signal::PressureTypes::PRESSURE_SP4), true);
         },
         rereadAs<Pressure>([] { return Pressure(); }, true),
         "02 01 00 00 00 06 00 01 00 00 00 80 BF"},
        {"VoltageValueRecord",
         [] {
             // The kind is given as a bare number and cast. 0x30004 comes out as 04 00 03 00.
             return bytesOf(
                 valueOf<Voltage>(0.5f, static_cast<Signal::MeasuredType::Kind_t>(0x30004)), true);
         },
         rereadAs<Voltage>([] { return Voltage(); }, true),
         "8B 01 00 00 00 04 00 03 00 00 00 00 3F"},
        {"LevelObject",
         [] {
             return bytesOf(
                 Level(valueOf<Temperature>(21.5f, Signal::MeasuredType::TEMPERATURE_SP1), 0.25f,
                       -3.5f),
                 true);
         },
         rereadAs<Level>([] { return Level(Temperature(), 0, 0); }, true),
         "85 01 00 00 00 05 00 02 00 00 00 AC 41 00 00 80 3E 00 00 60 C0"},
        {"DSPTimingObject", [] { return bytesOf(DSPTiming(), true); },
         rereadAs<DSPTiming>([] { return DSPTiming(5.0f); }, true),
         "01 01 00 00 00 00 00 00 00 00 00 80 3F"},
        {"VersionInfoObject", [] { return bytesOf(VersionInfo::fromUInt32(0x0697B857), true); },
         rereadAs<VersionInfo>([] { return VersionInfo(); }, true), "8A 01 00 00 00 57 B8 97 06"},
        {"TestRecord",
         [] {
             // Only the time is set, so the remaining bytes pin down the defaults: 0F 0F 3F,
             // sixteen bytes of FF and four floats of -1.
             TestRecord r;
             r.timeStamp = TimeStamp(0x20);
             return bytesOf(r);
         },
         rereadAs<TestRecord>([] { return TestRecord(); }, false),
         "20 00 00 00 00 00 00 00 0F 0F 3F" + rep("FF", 16) + rep("00 00 80 BF", 4)},
        {"SpectrumWithoutMarker", [] { return bytesOf(onePixel(false)); },
         rereadAs<zelspectrum>([] { return zelspectrum(); }, false),
         "01 00 00 00" + rep("00", 48) + "00 00 80 3F 00 00 00 40"},
        {"SpectrumWithMarker", [] { return bytesOf(onePixel(true)); },
         rereadAs<zelspectrum>([] { return zelspectrum(); }, false),
         "01 00 00 00 00 00 00 00 EF BE AD DE" + rep("00", 40) + "00 00 80 3F 00 00 00 40" +
             "07 00 00 00" + rep("00", 24) + rep(NaN, 4) + rep("00", 99 + 12)},
        {"IPInfoObject", [] { return bytesOf(IPInfo(), true); },
         rereadAs<IPInfo>([] { return IPInfo(); }, true), "87 01 00 00 00"},
        {"CANInfoObject", [] { return bytesOf(CANInfo(), true); },
         rereadAs<CANInfo>([] { return CANInfo(); }, true), "86 01 00 00 00"},
    };
}

class RecordForm : public testing::TestWithParam<Case> {};

TEST_P(RecordForm, WritesExactBytes) {
    // Passing the expected text through hexBytes and hexOf evens out its spacing, and comparing
    // hex strings makes a failure readable.
    EXPECT_EQ(hexOf(GetParam().write()), hexOf(hexBytes(GetParam().expected)));
}

TEST_P(RecordForm, ReadsBackToTheSameBytes) {
    // Reading starts from the golden bytes and not from write(), so a mistake made alike in writer
    // and reader cannot cancel out.
    Bytes bytes = hexBytes(GetParam().expected);
    EXPECT_EQ(hexOf(GetParam().reread(bytes)), hexOf(bytes));
}

TEST_P(RecordForm, TruncatedRecordThrows) {
    Bytes bytes = hexBytes(GetParam().expected);
    // Removing an element from an empty container is undefined, so an empty expectation has to
    // stop the test here.
    ASSERT_FALSE(bytes.empty());
    // One missing byte is the hardest cut to notice. For IPInfo and CANInfo, which are written as
    // a bare 5-byte header, it falls inside the header itself.
    bytes.pop_back();
    EXPECT_THROW(GetParam().reread(bytes), std::ios_base::failure);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, RecordForm, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(RecordSizes, GoldenValues) {
    EXPECT_EQ(EventMsg::ClassId, 4);
    EXPECT_EQ(EventMsg::Size, 26);
    EXPECT_EQ(EventMsg::recordSize, 62);
    // 62 is 44 bytes of base fields plus three extensions of 6 bytes. The class header adds 5 to
    // make 67, and client 0 leaves just the 44.
    EXPECT_EQ(bytesOf(EventMsg()).size(), 62u);
    EXPECT_EQ(bytesOf(EventMsg(), true).size(), 67u);
    EXPECT_EQ(bytesOf(baseEvent()).size(), 44u);
    EXPECT_EQ(MeasurementRecord::ClassId, 3);
    EXPECT_EQ(MeasurementRecord::Size, 74);
    EXPECT_EQ(MeasurementRecord::recordSize, 110);
    // 110 is 96 bytes of base fields, a 2-byte size and the 12 bytes of the two embedded
    // extensions. Here the version precedes the time, so the size alone opens the extension.
    EXPECT_EQ(bytesOf(MeasurementRecord()).size(), 110u);
    EXPECT_EQ(LightSourceRecord::ClassId, 141);
    EXPECT_EQ(LightSourceRecord::Size, 22);
    EXPECT_EQ(LightSourceRecord::recordSize, 36);
    EXPECT_EQ(bytesOf(LightSourceRecord()).size(), 36u);
    EXPECT_EQ(TimeStamp::ClassId, 136);
    EXPECT_EQ(GpsLocation::ClassId, 131);
    EXPECT_EQ(VersionInfo::ClassId, 138);
    EXPECT_EQ(TestRecord::ClassId, 140);
    EXPECT_EQ(zelspectrum::ClassId, 137);
    EXPECT_EQ(bytesOf(Temperature(), true).size(), 13u);
}

TEST(RecordDefaults, ClientsAndVersions) {
    TimeStamp t;
    EXPECT_EQ(t.seconds, 0);
    EXPECT_EQ(t.nanoseconds, 0);
    EXPECT_EQ(t.classVersion(), 1u);
    EXPECT_EQ(t.getClient(), 14);
    TimeStamp given(1234);
    EXPECT_EQ(given.seconds, 1234);
    EXPECT_EQ(given.nanoseconds, 0);
    EXPECT_EQ(given.getClient(), 14);
    EXPECT_EQ(framedNowhere().getClient(), 22);
    EXPECT_EQ(EventMsg().getClient(), 62);
    EXPECT_EQ(EventMsg().classVersion(), 2u);
    // The default client is Size (74) here, whereas EventMsg and LightSourceRecord use their full
    // recordSize. The values are not interchangeable.
    EXPECT_EQ(MeasurementRecord().getClient(), 74);
    EXPECT_EQ(LightSourceRecord().getClient(), 36);
    EXPECT_EQ(LightSourceRecord().classVersion(), 2u);
}

// Concentration starts at 0 but the other measured values start at 1, so a fresh object is not a
// neutral zero reading.
TEST(RecordDefaults, MeasuredValueStartValues) {
    EXPECT_EQ(Concentration().getConcentrationPPM(), 0.0f);
    EXPECT_EQ(Temperature().getTemperatureC(), 1.0f);
    EXPECT_EQ(Pressure().getPressureBar(), 1.0f);
    EXPECT_EQ(Voltage().getVoltageV(), 1.0f);
    EXPECT_EQ(Temperature().getKind(), 0u);
    EXPECT_EQ(DSPTiming().getTiming(), 1.0f);
}

TEST(RecordDefaults, ExtendedNh3Range) {
    EXPECT_EQ(Concentration::get_NH3_MAX_CONC(), 100.0f);
    Concentration::set_ExtendedNH3(true);
    EXPECT_EQ(Concentration::get_NH3_MAX_CONC(), 1000.0f);
    // The range switch is static and shared by the whole test program, so it is put back for the
    // tests that run later.
    Concentration::set_ExtendedNH3(false);
    EXPECT_EQ(Concentration::get_NH3_MAX_CONC(), 100.0f);
    EXPECT_EQ(Concentration::get_DIZ_MAX_CONC(), 2000.0f);
}

TEST(RecordDefaults, TimeStampNowIsTheWallClock) {
    timespec before{};
    clock_gettime(CLOCK_REALTIME, &before);
    TimeStamp t = TimeStamp::now();
    EXPECT_GE(t.seconds, static_cast<std::int32_t>(before.tv_sec));
    // The allowance of 5 seconds covers a slow or interrupted run between the two clock readings.
    EXPECT_LE(t.seconds, static_cast<std::int32_t>(before.tv_sec) + 5);
    EXPECT_GE(t.nanoseconds, 0);
    EXPECT_LT(t.nanoseconds, 1000000000);
}

// Extensions written by a newer writer are longer: the reader skips what it does not know and
// nothing more.
TEST(RecordExtension, TimeStampSkipsOnlyWhatANewerWriterAppended) {
    // The skip is the stored size minus the 14 bytes this version knows: 0x14 = 20 skips 6. A
    // stored size of 5 is smaller than that and must skip nothing, not wrap round to a huge count.
    struct {
        const char* stored;
        std::size_t skipped;
    } rows[] = {{"14 00", 6}, {"0E 00", 0}, {"05 00", 0}};
    for (auto& row : rows) {
        Bytes in = hexBytes("02 00 00 00 " + std::string(row.stored) + rep("EE", 6) + "AA");
        TimeStamp t;
        ByteBuf buf(in.data(), in.size());
        ByteStream s(&buf);
        t.deserialize2(s);
        // The 6 bytes are the version and size just read. Bytes beyond the skip stay in the
        // stream, because the next record starts there.
        EXPECT_EQ(buf.bytesRead(), 6 + row.skipped) << row.stored;
        // The object takes over the stored version 2, even though its own default is 1.
        EXPECT_EQ(t.classVersion(), 2u);
    }
}

TEST(RecordExtension, ClientZeroReadsAndWritesNoExtension) {
    TimeStamp t;
    t.setClient(0);
    ByteBuf buf(16);
    ByteStream out(&buf);
    t.serialize2(out);
    EXPECT_EQ(buf.bytesWritten(), 0u);
    t.deserialize2(out); // nothing to read, nothing read
    EXPECT_EQ(buf.bytesRead(), 0u);
}

TEST(RecordExtension, EventMsgSkipsALongerExtension) {
    Bytes in = bytesOf(pressureEvent());
    // Byte 48 is the low byte of the stored size, right behind the 4-byte version at 44. It was
    // 26, so 30 announces 4 extra bytes.
    in[48] = 30; // stored Size 30: four more bytes follow the embedded extensions
    in.insert(in.end(), {0xEE, 0xEE, 0xEE, 0xEE, 0xAA});
    EventMsg m;
    // The single byte left is the 0xAA put behind the extra ones. A result of 0 would mean the
    // reader ran into the next record, and 5 that it skipped nothing.
    EXPECT_EQ(readInto(m, in), 1u);
    EXPECT_EQ(m.code, 0x40303080u);
}

TEST(RecordExtension, MeasurementSkipsALongerExtension) {
    Bytes in = bytesOf(measurement(MeasurementRecord::DefaultClient));
    // The base fields take 96 bytes, so the size starts here. Storing 77 announces 3 bytes beyond
    // the known 74.
    in[96] = 74 + 3;
    in.insert(in.end(), {0xEE, 0xEE, 0xEE, 0xAA});
    MeasurementRecord r;
    EXPECT_EQ(readInto(r, in), 1u);
    EXPECT_EQ(r.value(MeasurementRecord::SAMPLE_POINT), 1.0f);
}

TEST(RecordExtension, LightSourceVersion1HasNoAccumulatedTime) {
    // The stored size 0x0E = 14 is 8 less than the current 22, the length of the accumulated time
    // that version 1 lacks. The reader takes 16 + 6 + 6 = 28 bytes and must leave the AA alone,
    // not read it as the start of that field.
    Bytes in = hexBytes("10 00 00 00 00 00 00 00 07 00 00 00 03 00 00 00 01 00 00 00 0E 00" +
                        TsExt + "AA");
    LightSourceRecord r;
    EXPECT_EQ(readInto(r, in), 1u); // 28 bytes taken
    EXPECT_EQ(r.classVersion(), 1u);
    EXPECT_EQ(r.getAccumulatedTime(), 0);
    EXPECT_EQ(r.getValue(), 7);
    EXPECT_EQ(r.opTimeAsText(), "3");
}

TEST(RecordExtension, LightSourceStoredSize30SkipsEightBytes) {
    Bytes in = bytesOf(lamp(LightSourceRecord::DefaultClient));
    // The size follows 16 bytes of base fields and the 4-byte version. Raising it from 22 to 30
    // adds 8 unknown bytes after the accumulated time, just as long as that field, so the last
    // check proves that the right eight were kept.
    in[20] = 30;
    in.insert(in.end(), {1, 2, 3, 4, 5, 6, 7, 8, 0xAA});
    LightSourceRecord r;
    EXPECT_EQ(readInto(r, in), 1u);
    EXPECT_EQ(r.getAccumulatedTime(), 0x0102030405060708L);
}

TEST(LightSource, OperatingTimeAndValidity) {
    LightSourceRecord r;
    // Calling it twice shows that both times are added up and not replaced: 5 + 5 = 10 for each.
    r.updateOperatingTime(5, 5);
    r.updateOperatingTime(5, 5);
    EXPECT_EQ(r.opTimeAsText(), "10");
    EXPECT_EQ(r.getAccumulatedTime(), 10);
    // Operating time alone does not make the record valid. It needs a time stamp that is not zero.
    EXPECT_FALSE(r.isValid());
    r.setTimeStamp(TimeStamp(1));
    EXPECT_TRUE(r.isValid());
}

} // namespace
