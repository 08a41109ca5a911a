// Spectrum records: pixel access, the pooled pixel store and the versioned byte form.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ios>
#include <stdexcept>

#include "RecordBytes.h"
#include "records/Spectrum.h"

namespace {

// Exercises zelspectrum through its pixel operators, its block pool and its stored bytes. Setting
// wavelengths decides the size, counts must then fit that size, and blocks given back by destroyed
// spectra serve later ones. The byte form is 52 bytes, then 8 per pixel, then a 155-byte extension
// that is present when header[0] is set; the tests edit such bytes at fixed offsets and read them
// back.
TEST(Spectrum, PixelAccessWithinTheSize) {
    zelspectrum s(3);
    EXPECT_EQ(s.getSize(), 3u);
    const float wl[] = {200.0f, 201.5f};
    // Setting two wavelengths also shrinks the spectrum from three pixels to two, which is why
    // three counts are refused below.
    s.setWLs(wl, 2);
    EXPECT_EQ(s.getSize(), 2u);
    const float counts[] = {1.0f, 2.0f, 3.0f};
    try {
        s.assignCounts(counts, 3);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(),
                     "Subscript out of range, increase Wavelengths before assigment please!");
    }
    s.assignCounts(counts, 2);
    EXPECT_EQ(s[1].wavelength, 201.5f);
    EXPECT_EQ(s[1].counts, 2.0f);
    EXPECT_THROW(s[2], std::out_of_range);
    // The const reference selects the read-only subscript operator, which throws with a message of
    // its own.
    const zelspectrum& view = s;
    EXPECT_EQ(view[1].counts, 2.0f);
    try {
        (void)view[2];
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Read Subscript out of range:");
    }
    EXPECT_THROW(zelspectrum()[0], std::out_of_range);
}

// Going from one pixel to two does not carry old pixels over, so counts must be assigned after the
// wavelengths.
TEST(Spectrum, GrowingTheWavelengthsTakesAFreshBlock) {
    zelspectrum s(1);
    s[0].counts = 9.0f;
    const float wl[] = {1.0f, 2.0f};
    s.setWLs(wl, 2);
    EXPECT_EQ(s[0].counts, 0.0f); // counts lost with the old block
    EXPECT_EQ(s[1].wavelength, 2.0f);
}

TEST(Spectrum, CopyHasItsOwnPixelsAndNoWord7) {
    zelspectrum s(2);
    s[0].wavelength = 5.0f;
    s.word6 = 6;
    s.word7 = 7;
    s.text[0] = 'a';
    zelspectrum c(s);
    EXPECT_EQ(c[0].wavelength, 5.0f);
    EXPECT_EQ(c.word6, 6u);
    EXPECT_EQ(c.word7, 0u);
    EXPECT_EQ(c.text[0], 'a');
    c[0].wavelength = 1.0f;
    EXPECT_EQ(s[0].wavelength, 5.0f);
}

TEST(Spectrum, ReleasedBlocksAreReusedZeroed) {
    spectrumpixel* first;
    {
        zelspectrum s(4);
        s[3].counts = 42.0f;
        // Kept for its address alone; the pixel it points to goes back to the pool when s is
        // destroyed at the end of this scope.
        first = &s[0];
    }
    // Taken after the first spectrum has been released, so an unchanged count proves that the next
    // one was served without a new allocation.
    std::size_t allocs = zelspectrum::mAllocs;
    zelspectrum again(4);
    EXPECT_EQ(&again[0], first);
    EXPECT_EQ(again[3].counts, 0.0f);
    EXPECT_EQ(zelspectrum::mAllocs, allocs);
}

// Fault: a stored or requested size above the 2100 pixels of a block was written past the block.
TEST(Spectrum, MoreThanABlockIsRefused) {
    EXPECT_NO_THROW(zelspectrum(zelspectrum::MaxPixels));
    EXPECT_THROW(zelspectrum(zelspectrum::MaxPixels + 1), std::length_error);
    zelspectrum s(1);
    std::vector<float> wl(zelspectrum::MaxPixels + 1, 1.0f);
    EXPECT_THROW(s.setWLs(wl.data(), wl.size()), std::length_error);
    // The refused call leaves the old size in place.
    EXPECT_EQ(s.getSize(), 1u);

    Bytes stored = hexBytes("35 08 00 00" + rep("00", 48)); // size 2101
    // Pads the record to the full length that 2101 pixels would need, 52 + 16808 + 155 bytes, so
    // the read is refused for its size and not for missing data.
    stored.resize(stored.size() + 8 * 2101 + 155);
    zelspectrum read(3);
    EXPECT_THROW(readInto(read, stored), std::length_error);
    // Unlike a refused setWLs, a refused read does not keep the earlier three pixels: the spectrum
    // ends up empty.
    EXPECT_EQ(read.getSize(), 0u);
    EXPECT_THROW(read[0], std::out_of_range);
}

TEST(Spectrum, SizesOfTheByteForm) {
    zelspectrum s(3);
    EXPECT_EQ(bytesOf(s).size(), 52u + 3 * 8 + 155);
    // Clearing the marker drops the 155-byte extension: 231 bytes become 76.
    s.header[0] = 0;
    EXPECT_EQ(bytesOf(s).size(), 52u + 3 * 8);
    ByteBuf buf(600);
    ByteStream out(&buf);
    out << s; // no class header
    EXPECT_EQ(buf.bytesWritten(), 52u + 3 * 8);
    zelspectrum back;
    ByteStream in(&buf);
    in >> back;
    // The new spectrum started with the marker set; reading replaces it with the stored 0, so the
    // reader knows that no extension follows.
    EXPECT_EQ(back.getSize(), 3u);
    EXPECT_EQ(back.header[0], 0u);
}

TEST(Spectrum, ReadsTheExtendedFieldsOfItsStoredVersion) {
    zelspectrum s(0);
    s.extWords[0] = 11;
    s.extFloats[0] = 1.5f;
    s.text[0] = 'T';
    s.word5 = 5;
    Bytes bytes = bytesOf(s);
    // With no pixels the extension starts right at offset 52, and its first four bytes are the
    // class version.
    bytes[52] = 3; // stored class version 3: stops after extFloats
    std::size_t v3Length = 52 + 4 + 16 + 8 + 16;
    // The extra byte at offset 96 is the stored 'T'. A reader that went on past version 3 would
    // put it into text, and the result below would not be 1 byte left over.
    bytes.resize(v3Length + 1); // and one byte that does not belong to the record
    zelspectrum read;
    EXPECT_EQ(readInto(read, bytes), 1u);
    EXPECT_EQ(read.classVersion(), 3u);
    EXPECT_EQ(read.extWords[0], 11u);
    EXPECT_EQ(read.extFloats[0], 1.5f);
    EXPECT_EQ(read.text[0], '\0');
    EXPECT_EQ(read.word5, 0u);

    // The same 97 bytes are now consumed up to offset 56, leaving 41 unread.
    bytes[52] = 1; // version 1: nothing after the class version
    EXPECT_EQ(readInto(read, bytes), bytes.size() - 56);
}

TEST(Spectrum, StoredTextIsAlwaysTerminated) {
    zelspectrum s(0);
    Bytes bytes = bytesOf(s);
    // Fills the whole text field, leaving no zero byte in the stored form; the reader has to end
    // the text itself, at the cost of the last character.
    for (std::size_t i = 0; i < zelspectrum::TextSize; ++i)
        bytes[52 + 4 + 16 + 8 + 16 + i] = 'A';
    zelspectrum read;
    readInto(read, bytes);
    EXPECT_EQ(std::strlen(read.text), zelspectrum::TextSize - 1);
}

TEST(Spectrum, PixelText) {
    std::ostringstream out;
    out << spectrumpixel{250.5f, 3.0f};
    EXPECT_EQ(out.str(), "WL= 250.5 CNT= 3");
}

// A default spectrum carries the marker, so it is written with its extension even though it has no
// pixels.
TEST(Spectrum, NewSpectrumFields) {
    zelspectrum s;
    EXPECT_EQ(s.getSize(), 0u);
    EXPECT_EQ(s.header[0], zelspectrum::Marker);
    EXPECT_EQ(s.classVersion(), 7u);
    EXPECT_TRUE(std::isnan(s.extFloats[3]));
    EXPECT_EQ(s.text[0], '\0');
}

} // namespace
