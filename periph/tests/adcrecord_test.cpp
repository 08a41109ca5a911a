#include "periph/AdcRecord.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>
#include <vector>

using namespace Periph;

TEST(AdcRecord, KeyByteAndSignedBigEndianCount) {
    struct Case {
        unsigned char bytes[4];
        unsigned char key;
        int value;
    };
    const Case cases[] = {
        {{0x18, 0x7F, 0xFF, 0xFF}, 0x18, 8388607},  // positive full scale
        {{0x18, 0x80, 0x00, 0x00}, 0x18, -8388608}, // negative full scale
        {{0x08, 0x00, 0x00, 0x01}, 0x08, 1},        {{0x78, 0xFF, 0xFF, 0xFF}, 0x78, -1},
        {{0x38, 0x01, 0x02, 0x03}, 0x38, 0x010203}, // byte order
        {{0xFF, 0x00, 0x00, 0x00}, 0xFF, 0},        // the key is not interpreted
    };
    for (const Case& c : cases) {
        AdcSampleRecord r = parseAdcRecord(c.bytes);
        EXPECT_EQ(r.key, c.key);
        EXPECT_EQ(r.value, c.value)
            << std::hex << int(c.bytes[1]) << int(c.bytes[2]) << int(c.bytes[3]);
    }
}

TEST(AdcRecord, MultiplexerKeyOfAChannel) {
    const unsigned char expected[8] = {0x08, 0x18, 0x28, 0x38, 0x48, 0x58, 0x68, 0x78};
    for (unsigned char ch = 0; ch < 8; ++ch)
        EXPECT_EQ(adcMultiplexerKey(ch), expected[ch]);
    EXPECT_EQ(adcMultiplexerKey(0x13), 0x38); // only the low nibble counts
    EXPECT_EQ(adcMultiplexerKey(0xF7), 0x78);
}

TEST(AdcRecordReader, CompletesARecordSplitAcrossWrites) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const unsigned char first[] = {0x18, 0x7F};
    const unsigned char rest[] = {0xFF, 0xFF, 0x08, 0x00, 0x00, 0x01};
    ASSERT_EQ(write(p[1], first, sizeof first), 2);
    // The reader waits for the rest of the record instead of applying half of it.
    std::vector<unsigned> pauses;
    ASSERT_EQ(write(p[1], rest, sizeof rest), 6);
    unsigned char rec[4];
    readAdcRecord(p[0], rec, [&](unsigned ms) { pauses.push_back(ms); });
    EXPECT_EQ(parseAdcRecord(rec).value, 8388607);
    readAdcRecord(p[0], rec, [&](unsigned ms) { pauses.push_back(ms); });
    EXPECT_EQ(parseAdcRecord(rec).key, 0x08);
    EXPECT_EQ(parseAdcRecord(rec).value, 1);
    EXPECT_TRUE(pauses.empty());
    close(p[0]);
    close(p[1]);
}

// Fault: a read of the node that keeps failing was repeated at once, for ever, holding a core
// at full load. Now each failed read pauses, twice as long each time up to a bound.
TEST(AdcRecordReader, FailingReadsBackOffUntilTheNodeDeliversAgain) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const unsigned char record[] = {0x28, 0x00, 0x01, 0x00};
    ASSERT_EQ(write(p[1], record, sizeof record), 4);
    // The write end of a pipe: every read fails with EBADF.
    int q[2];
    ASSERT_EQ(pipe(q), 0);
    int failing = q[1];

    std::vector<unsigned> pauses;
    unsigned char rec[4];
    testing::internal::CaptureStderr();
    readAdcRecord(failing, rec, [&](unsigned ms) {
        pauses.push_back(ms);
        if (pauses.size() == 12)
            dup2(p[0], failing); // the node recovers: the same descriptor now delivers
    });
    std::string err = testing::internal::GetCapturedStderr();

    const std::vector<unsigned> expected = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1000, 1000};
    EXPECT_EQ(pauses, expected);
    EXPECT_EQ(parseAdcRecord(rec).key, 0x28);
    EXPECT_EQ(parseAdcRecord(rec).value, 0x100);
    // One report for the whole run of failures, not one per try.
    EXPECT_NE(err.find("read of the ADC node failed"), std::string::npos);
    EXPECT_EQ(err.find("read of the ADC node failed"), err.rfind("read of the ADC node failed"));
    close(failing);
    close(q[0]);
    close(p[0]);
    close(p[1]);
}
