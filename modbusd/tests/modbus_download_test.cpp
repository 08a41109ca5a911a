// The measurement download end to end inside the process: a ModBus client writes the times,
// a fake controller answers as the measurement-log service does, and the client reads the
// extract's size and window back through the registers.

#include "download_test_util.h"
#include "modbus_test_util.h"

#include <cstdlib>
#include <ctime>

using namespace mbtest;
using namespace dltest;
using namespace Signal;

namespace {

Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes writeRegs(std::uint16_t reg, const Bytes& values) {
    const auto n = static_cast<std::uint8_t>(values.size());
    return Bytes{0,
                 0x10,
                 0,
                 0,
                 0,
                 static_cast<std::uint8_t>(7 + n),
                 0x11,
                 0x10,
                 static_cast<std::uint8_t>(reg >> 8),
                 static_cast<std::uint8_t>(reg),
                 0,
                 static_cast<std::uint8_t>(n / 2),
                 n} +
           values;
}
Bytes writeReply(std::uint16_t reg, std::uint8_t count) {
    return {0,
            0x10,
            0,
            0,
            0,
            6,
            0x11,
            0x10,
            static_cast<std::uint8_t>(reg >> 8),
            static_cast<std::uint8_t>(reg),
            0,
            count};
}
Bytes readRegs(std::uint16_t reg, std::uint8_t count) {
    return {0,
            3,
            0,
            0,
            0,
            6,
            0x11,
            3,
            static_cast<std::uint8_t>(reg >> 8),
            static_cast<std::uint8_t>(reg),
            0,
            count};
}
Bytes readReply(const std::string& data) {
    const auto n = static_cast<std::uint8_t>(data.size());
    return Bytes{0, 3, 0, 0, 0, static_cast<std::uint8_t>(3 + n), 0x11, 3, n} +
           Bytes(data.begin(), data.end());
}
Bytes exception(std::uint8_t function, std::uint8_t code) {
    return {0, function, 0, 0, 0, 3, 0x11, static_cast<std::uint8_t>(function | 0x80), code};
}

const Bytes SizeBusy = exception(3, 6);

class RegisterDownloadTest : public ModBusTest {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        ModBusTest::SetUp();
    }
    void configure(ModBusIfConfig& config) override { config.downloadTimeoutMs = 500; }

    // The index of the n-th (from 0) signal with this id the controller received, -1 if none
    // came in time.
    int waitForNth(unsigned short id, int n) {
        int found = -1;
        eventually([&] {
            int seen = 0;
            auto all = controller->received();
            for (std::size_t i = 0; i < all.size(); ++i)
                if (all[i].id == id && seen++ == n) {
                    found = static_cast<int>(i);
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<unsigned char> payload(int index) {
        return bytesOf(controller->received()[index].value);
    }

    // Writes the start and the end time in one request.
    void startDownload(RawClient& c, std::uint32_t start, std::uint32_t end) {
        ASSERT_EQ(c.transact(writeRegs(10000, be32(start) + be32(end))), writeReply(10000, 4));
    }
    // Polls register 10006 until it no longer answers busy.
    Bytes sizeWhenReady(RawClient& c) {
        Bytes r;
        eventually([&] { return (r = c.transact(readRegs(10006, 2))) != SizeBusy; });
        return r;
    }
    Bytes sizeReply(std::size_t size) {
        return readReply(std::string(reinterpret_cast<const char*>(be32(size).data()), 4));
    }
};

TEST_F(RegisterDownloadTest, WholeDownloadAndItsWindowReadBackThroughTheRegisters) {
    RawClient c(port());
    ASSERT_TRUE(c.ok());
    controller->clear();
    startDownload(c, Base, Base + 86400);
    const int range = waitForNth(USER_ZEZ_GET_MEASUREMENT_LOG_RANGE_DATES, 0);
    ASSERT_GE(range, 0);
    Bytes expected;
    putLe(expected, Base, 4);
    putLe(expected, Base + 86400, 4);
    EXPECT_EQ(payload(range), expected);
    // Busy until the last line is written.
    EXPECT_EQ(c.transact(readRegs(10006, 2)), SizeBusy);
    EXPECT_EQ(c.transact(writeRegs(10004, be32(0))), exception(0x10, 6));

    controller->send(ZEZ_USER_GET_MEASUREMENT_LOG_RANGE_ACK, rangeReply(3, 600));
    const int records = waitForNth(USER_ZEZ_GET_MEASUREMENT_LOG_RECORDS, 0);
    ASSERT_GE(records, 0);
    expected.clear();
    putLe(expected, 3, 4);
    putLe(expected, 600, 4);
    putLe(expected, 110, 2);
    EXPECT_EQ(payload(records), expected);
    controller->send(ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK, recordsReply(3, 417));
    controller->send(ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK, recordsReply(420, 183));

    const std::string text = extract(3, 600);
    EXPECT_EQ(sizeWhenReady(c), sizeReply(text.size()));
    EXPECT_EQ(sim::SysRoot::get().readFile("/tmp/ModBusMeasurements"), text);

    struct Window {
        std::uint32_t offset;
        std::uint16_t reg;
        std::uint8_t count;
        std::string data;
    };
    const std::size_t mid = text.size() / 2;
    const Window windows[] = {
        {0, 10008, 19, text.substr(0, 38)},
        {0, 10009, 1, text.substr(2, 2)},
        {0, 10107, 1, text.substr(198, 2)},
        {static_cast<std::uint32_t>(mid), 10008, 100, text.substr(mid, 200)},
        {static_cast<std::uint32_t>(text.size() - 4), 10008, 2, text.substr(text.size() - 4)},
    };
    for (const Window& w : windows) {
        ASSERT_EQ(c.transact(writeRegs(10004, be32(w.offset))), writeReply(10004, 2));
        EXPECT_EQ(c.transact(readRegs(w.reg, w.count)), readReply(w.data))
            << w.offset << " " << w.reg;
    }
    // The size and the window in one read; past the window nothing is served.
    EXPECT_EQ(c.transact(readRegs(10006, 4)),
              readReply(std::string(reinterpret_cast<const char*>(be32(text.size()).data()), 4) +
                        text.substr(text.size() - 4)));
    // A window that starts inside the extract and reaches past its end: the bytes present,
    // then 0. One that starts at the end is refused.
    EXPECT_EQ(c.transact(readRegs(10008, 3)),
              readReply(text.substr(text.size() - 4) + std::string(2, '\0')));
    EXPECT_EQ(c.transact(readRegs(10010, 1)), exception(3, 3));
    ASSERT_EQ(c.transact(writeRegs(10004, be32(0))), writeReply(10004, 2));
    EXPECT_EQ(c.transact(readRegs(10107, 2)), exception(3, 2));
    // An offset at the end is taken, one byte further refused (and kept).
    EXPECT_EQ(c.transact(writeRegs(10004, be32(text.size()))), writeReply(10004, 2));
    EXPECT_EQ(c.transact(writeRegs(10004, be32(text.size() + 1))), exception(0x10, 3));
    // A new start time alone leaves no extract.
    ASSERT_EQ(c.transact(writeRegs(10000, be32(Base))), writeReply(10000, 2));
    EXPECT_EQ(c.transact(readRegs(10006, 2)), exception(3, 7));
    EXPECT_EQ(c.transact(readRegs(10008, 1)), exception(3, 7));
}

// Fault: a window that reached one byte past the extract's end was refused, so the last byte
// of an odd-sized extract could be read only by overlapping an earlier window. A window that
// starts inside the extract gives the bytes present and 0 after them; exception 3 only for a
// window that starts at or past the end.
TEST_F(RegisterDownloadTest, WindowAtTheEndGivesTheLastBytesThenZeros) {
    RawClient c(port());
    ASSERT_TRUE(c.ok());
    startDownload(c, Base, Base + 86400);
    ASSERT_GE(waitForNth(USER_ZEZ_GET_MEASUREMENT_LOG_RANGE_DATES, 0), 0);
    controller->send(ZEZ_USER_GET_MEASUREMENT_LOG_RANGE_ACK, rangeReply(0, 35));
    ASSERT_GE(waitForNth(USER_ZEZ_GET_MEASUREMENT_LOG_RECORDS, 0), 0);
    controller->send(ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK, recordsReply(0, 35));
    const std::string text = extract(0, 35);
    ASSERT_EQ(sizeWhenReady(c), sizeReply(text.size()));
    ASSERT_GT(text.size(), 200u);
    const std::string zero(1, '\0');
    struct Window {
        std::size_t back; // the offset, counted back from the end
        std::uint16_t reg;
        std::uint8_t count;
        std::string data; // empty: exception 3
    };
    const Window windows[] = {
        {1, 10008, 1, text.substr(text.size() - 1) + zero},
        {61, 10008, 31, text.substr(text.size() - 61) + zero},
        {3, 10008, 2, text.substr(text.size() - 3) + zero},
        {5, 10008, 100, text.substr(text.size() - 5) + std::string(195, '\0')},
        {5, 10009, 3, text.substr(text.size() - 3) + std::string(3, '\0')},
        {0, 10008, 1, ""},
        {2, 10009, 1, ""},
        {2, 10010, 1, ""},
    };
    for (const Window& w : windows) {
        ASSERT_EQ(c.transact(writeRegs(10004, be32(static_cast<std::uint32_t>(text.size() -
                                                                            w.back)))),
                  writeReply(10004, 2));
        EXPECT_EQ(c.transact(readRegs(w.reg, w.count)),
                  w.data.empty() ? exception(3, 3) : readReply(w.data))
            << "offset size - " << w.back << ", register " << w.reg << " x " << int(w.count);
    }
}

// The service-tool server sends every reply to every client.
TEST_F(RegisterDownloadTest, ForeignRecordsRepliesAreNotWritten) {
    RawClient c(port());
    ASSERT_TRUE(c.ok());
    startDownload(c, Base, Base + 600);
    ASSERT_GE(waitForNth(USER_ZEZ_GET_MEASUREMENT_LOG_RANGE_DATES, 0), 0);
    controller->send(ZEZ_USER_GET_MEASUREMENT_LOG_RANGE_ACK, rangeReply(0, 3));
    ASSERT_GE(waitForNth(USER_ZEZ_GET_MEASUREMENT_LOG_RECORDS, 0), 0);
    controller->send(ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK, recordsReply(0, 3, 110, false));
    controller->send(ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK, recordsReply(0, 3, 96));
    controller->send(ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK, recordsReply(1, 5));
    controller->send(ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK, recordsReply(0, 3));
    const std::string text = extract(0, 3);
    EXPECT_EQ(sizeWhenReady(c), sizeReply(text.size()));
    EXPECT_EQ(sim::SysRoot::get().readFile("/tmp/ModBusMeasurements"), text);
}

TEST_F(RegisterDownloadTest, DownloadWhoseRepliesStopEndsAfterTheTimeOut) {
    RawClient c(port());
    ASSERT_TRUE(c.ok());
    startDownload(c, Base, Base + 600);
    ASSERT_GE(waitForNth(USER_ZEZ_GET_MEASUREMENT_LOG_RANGE_DATES, 0), 0);
    controller->send(ZEZ_USER_GET_MEASUREMENT_LOG_RANGE_ACK, rangeReply(0, 500));
    ASSERT_GE(waitForNth(USER_ZEZ_GET_MEASUREMENT_LOG_RECORDS, 0), 0);
    controller->send(ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK, recordsReply(0, 417));
    const std::string text = extract(0, 417);
    ASSERT_TRUE(eventually(
        [&] { return sim::SysRoot::get().readFile("/tmp/ModBusMeasurements") == text; }));
    EXPECT_EQ(c.transact(readRegs(10006, 2)), SizeBusy);
    // The watch looks once a second of the pool's time; the time-out is 500 ms.
    for (int tick = 0; tick < 20; ++tick)
        pool.handleWakeUp();
    EXPECT_EQ(sizeWhenReady(c), sizeReply(text.size()));
}

TEST_F(RegisterDownloadTest, LostControllerLinkEndsTheDownload) {
    RawClient c(port());
    ASSERT_TRUE(c.ok());
    startDownload(c, Base, Base + 600);
    ASSERT_GE(waitForNth(USER_ZEZ_GET_MEASUREMENT_LOG_RANGE_DATES, 0), 0);
    EXPECT_EQ(c.transact(readRegs(10006, 2)), SizeBusy);
    controller.reset();
    EXPECT_EQ(sizeWhenReady(c), sizeReply(header().size()));
}

} // namespace
