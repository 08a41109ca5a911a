// The log file header bytes and the slot write plan that keeps a killed writer from leaving a
// torn record that reads as valid.

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "journal/LogFormat.h"

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace format_test {

namespace {

using JRN::LogFileHeader;
using JRN::SlotWriteStep;

TEST(LogFileHeader, EncodesPackedLittleEndianFields) {
    unsigned char raw[LogFileHeader::Size];
    LogFileHeader::make("ZEL DIZ EL", 62, 65000).encode(raw);
    const unsigned char expected[LogFileHeader::Size] = {
        'Z', 'E', 'L', ' ', 'D', 'I', 'Z', ' ', 'E', 'L', 0, 0, 1, 0, 0x3E, 0, 0xE8, 0xFD};
    EXPECT_EQ(0, std::memcmp(raw, expected, sizeof raw));

    const LogFileHeader back = LogFileHeader::decode(raw);
    EXPECT_TRUE(back.cookieIs("ZEL DIZ EL"));
    EXPECT_FALSE(back.cookieIs("ZEL DIZ ML"));
    EXPECT_FALSE(back.cookieIs("ZEL DIZ E"));
    EXPECT_EQ(1, back.version);
    EXPECT_EQ(62, back.recordSize);
    EXPECT_EQ(65000, back.recordCount);
    EXPECT_EQ(18u + 64899u * 62u, JRN::slotOffset(64899, 62));
}

TEST(LogFileHeader, CookieComparesAsTextOfAtMostTwelveBytes) {
    unsigned char raw[LogFileHeader::Size] = {};
    std::memcpy(raw, "ZEL DIZ LS\0garbage", 12);
    EXPECT_TRUE(LogFileHeader::decode(raw).cookieIs("ZEL DIZ LS"));
    std::memcpy(raw, "ZEL DIZ LSxy", 12); // no NUL inside the field
    EXPECT_FALSE(LogFileHeader::decode(raw).cookieIs("ZEL DIZ LS"));
}

std::int32_t commitValue(const unsigned char* slot, std::size_t commitOffset) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | slot[commitOffset + static_cast<std::size_t>(i)];
    return static_cast<std::int32_t>(v);
}

// Applies `length` bytes of a step to the image, as far as `cut` (an absolute file offset).
void apply(std::vector<unsigned char>& image, const SlotWriteStep& step, const unsigned char* rec,
           std::size_t recordSize, std::size_t commitOffset, std::uint64_t cut) {
    std::vector<unsigned char> data(step.length);
    switch (step.kind) {
    case SlotWriteStep::WholeRecord:
        std::memcpy(data.data(), rec, recordSize);
        break;
    case SlotWriteStep::MarkedRecord:
        std::memcpy(data.data(), rec, recordSize);
        data[commitOffset + 3] = JRN::CommitMark;
        break;
    case SlotWriteStep::MarkInvalid:
        data[0] = JRN::CommitMark;
        break;
    case SlotWriteStep::CommitByte:
        data[0] = rec[commitOffset + 3];
        break;
    }
    for (std::size_t i = 0; i < step.length && step.offset + i < cut; ++i)
        image[step.offset + i] = data[i];
}

struct Kind {
    std::size_t recordSize;
    std::size_t commitOffset;
};

// Every slot position across a page boundary, every step cut at every page boundary it
// crosses (a kill cuts a write only there): each state on the way is the old record, the new
// one, or a slot whose seconds are not above 0.
TEST(SlotWritePlan, NoCutLeavesAValidMixOfTwoRecords) {
    constexpr std::size_t page = 4096;
    for (const Kind kind : {Kind{62, 0}, Kind{110, 4}, Kind{36, 0}}) {
        std::vector<unsigned char> oldRec(kind.recordSize), newRec(kind.recordSize);
        for (std::size_t i = 0; i < kind.recordSize; ++i) {
            oldRec[i] = static_cast<unsigned char>(0x11 + i);
            newRec[i] = static_cast<unsigned char>(0xA0 + i);
        }
        // Valid seconds in both (top byte below 0x80).
        oldRec[kind.commitOffset + 3] = 0x65;
        newRec[kind.commitOffset + 3] = 0x66;

        for (std::uint64_t start = page - kind.recordSize; start <= page; ++start) {
            SlotWriteStep steps[JRN::MaxSlotWriteSteps];
            const std::size_t n =
                JRN::planSlotWrite(start, kind.recordSize, kind.commitOffset, page, steps);
            const bool crosses = start < page && start + kind.recordSize > page;
            ASSERT_EQ(crosses, n > 1) << start;
            if (!crosses) {
                EXPECT_EQ(SlotWriteStep::WholeRecord, steps[0].kind);
            }

            std::vector<unsigned char> image(2 * page, 0);
            std::memcpy(image.data() + start, oldRec.data(), kind.recordSize);
            for (std::size_t s = 0; s < n; ++s) {
                // Cut points: nothing written, at each page boundary inside the step, all.
                std::vector<std::uint64_t> cuts = {steps[s].offset};
                for (std::uint64_t b = page; b < steps[s].offset + steps[s].length; b += page)
                    if (b > steps[s].offset)
                        cuts.push_back(b);
                for (const std::uint64_t cut : cuts) {
                    std::vector<unsigned char> trial = image;
                    apply(trial, steps[s], newRec.data(), kind.recordSize, kind.commitOffset, cut);
                    const unsigned char* slot = trial.data() + start;
                    const bool asOld = std::memcmp(slot, oldRec.data(), kind.recordSize) == 0;
                    const bool asNew = std::memcmp(slot, newRec.data(), kind.recordSize) == 0;
                    EXPECT_TRUE(asOld || asNew || commitValue(slot, kind.commitOffset) <= 0)
                        << "record " << kind.recordSize << " at " << start << " step " << s
                        << " cut " << cut;
                }
                apply(image, steps[s], newRec.data(), kind.recordSize, kind.commitOffset, ~0ull);
            }
            EXPECT_EQ(0, std::memcmp(image.data() + start, newRec.data(), kind.recordSize))
                << start;
        }
    }
}

} // namespace

} // namespace format_test
