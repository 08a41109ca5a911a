/*
 * Holds wavelength and count pairs in a fixed-size block from a shared pool, and stores them in a
 * layout that grows with the version. AllocPixelMem and ReleasePixelMem pass blocks through one
 * free list under mMemMutex; released blocks stay in that list for reuse and do not return to the
 * heap. An object owns its block until the destructor releases it. Wavelengths must be set before
 * counts, because setWLs sets the size that assignCounts checks against.
 */
#include "records/Spectrum.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "Wire.h"
#include "records/GpsLocation.h"

spectrumpixel* zelspectrum::mFreeList = nullptr;
std::size_t zelspectrum::mAllocs = 0;
Mutex zelspectrum::mMemMutex;

namespace {

// A pooled block: the free-list link, then the pixels.
struct PixelBlock {
    // Points at the pixels of the next free block, not at its start; blockOf leads from there to
    // that block's own link.
    spectrumpixel* next;
    spectrumpixel pixels[zelspectrum::MaxPixels];
};

// ReleasePixelMem clears BlockBytes bytes, so a mismatch would leave old pixels behind or write
// past the array.
static_assert(sizeof(PixelBlock::pixels) == zelspectrum::BlockBytes);

// Steps back from the pixel array to the block around it, so it works only on pointers that
// AllocPixelMem returned.
PixelBlock* blockOf(spectrumpixel* pixels) {
    return reinterpret_cast<PixelBlock*>(reinterpret_cast<unsigned char*>(pixels) -
                                         offsetof(PixelBlock, pixels));
}

void refuseSize(std::size_t n) {
    if (n > zelspectrum::MaxPixels)
        throw std::length_error("zelspectrum: more pixels than a block holds");
}

} // namespace

std::ostream& operator<<(std::ostream& os, const spectrumpixel& pixel) {
    return os << "WL= " << pixel.wavelength << " CNT= " << pixel.counts;
}

// The requested count is ignored because every block has room for MaxPixels; callers must keep the
// count within that bound. The pixels are zero either way: a new block is value-initialized and a
// reused one was cleared on release.
spectrumpixel* zelspectrum::AllocPixelMem(std::size_t) {
    MutexLocker lock(mMemMutex);
    if (mFreeList) {
        spectrumpixel* pixels = mFreeList;
        mFreeList = blockOf(pixels)->next;
        blockOf(pixels)->next = nullptr;
        return pixels;
    }
    PixelBlock* block = new PixelBlock{};
    // Counted after new has succeeded, so this is the number of blocks created, not the number of
    // calls.
    ++mAllocs;
    return block->pixels;
}

void zelspectrum::ReleasePixelMem(spectrumpixel* pixels) {
    if (!pixels)
        return;
    // Clearing needs no lock, since the block is not in the list yet and still belongs to the
    // caller.
    std::memset(pixels, 0, BlockBytes);
    MutexLocker lock(mMemMutex);
    blockOf(pixels)->next = mFreeList;
    mFreeList = pixels;
}

zelspectrum::zelspectrum() {
    for (float& f : extFloats)
        f = GpsLocation::noPosition();
}

zelspectrum::zelspectrum(std::size_t n) : zelspectrum() {
    refuseSize(n);
    pixels = AllocPixelMem(n);
    size = static_cast<std::uint32_t>(n);
}

zelspectrum::zelspectrum(const zelspectrum& other)
    : ZELSerializeable(other), tag(other.tag), word5(other.word5), word6(other.word6),
      size(other.size), version(other.version) {
    std::memcpy(header, other.header, sizeof header);
    std::memcpy(extWords, other.extWords, sizeof extWords);
    std::memcpy(extBytes, other.extBytes, sizeof extBytes);
    std::memcpy(extFloats, other.extFloats, sizeof extFloats);
    std::memcpy(text, other.text, sizeof text);
    if (other.pixels) {
        // The copy takes a block of its own; with a shared one, both destructors would put the
        // same block into the free list.
        pixels = AllocPixelMem(size);
        std::memcpy(pixels, other.pixels, size * sizeof(spectrumpixel));
    }
}

zelspectrum::~zelspectrum() {
    ReleasePixelMem(pixels);
}

spectrumpixel& zelspectrum::operator[](std::size_t i) {
    // The limit is size, not the capacity of the block: with 3 pixels in use, index 3 throws.
    if (i >= size || !pixels)
        throw std::out_of_range("Subscript out of range");
    return pixels[i];
}

const spectrumpixel& zelspectrum::operator[](std::size_t i) const {
    if (i >= size || !pixels)
        throw std::out_of_range("Read Subscript out of range:");
    return pixels[i];
}

void zelspectrum::setWLs(const float* wavelengths, std::size_t n) {
    refuseSize(n);
    // A block is exchanged only when the count grows or none is held. Going from 10 to 20 pixels
    // therefore resets the counts to zero, while going from 20 to 10 keeps the first 10 counts.
    if (n > size || (n > 0 && !pixels)) {
        ReleasePixelMem(pixels);
        pixels = AllocPixelMem(n);
    }
    size = static_cast<std::uint32_t>(n);
    for (std::size_t i = 0; i < n; ++i)
        pixels[i].wavelength = wavelengths[i];
}

void zelspectrum::assignCounts(const float* counts, std::size_t n) {
    // Checked before the loop, so a refused call changes nothing. Fewer counts than pixels are
    // accepted and leave the remaining ones as they were.
    if (n > size)
        throw std::out_of_range(
            "Subscript out of range, increase Wavelengths before assigment please!");
    for (std::size_t i = 0; i < n; ++i)
        pixels[i].counts = counts[i];
}

void zelspectrum::serialize(std::ostream& os) const {
    recwire::putU32(os, size);
    recwire::putU32(os, tag);
    for (std::uint32_t w : header)
        recwire::putU32(os, w);
    for (std::uint32_t i = 0; i < size; ++i) {
        recwire::putF32(os, pixels[i].wavelength);
        recwire::putF32(os, pixels[i].counts);
    }
    // The first header word decides, here and in deserialize, whether a versioned part follows;
    // without Marker the record ends after the pixels.
    if (header[0] != Marker)
        return;
    recwire::putU32(os, version);
    for (std::uint32_t w : extWords)
        recwire::putU32(os, w);
    recwire::putBytes(os, extBytes, sizeof extBytes);
    for (float f : extFloats)
        recwire::putF32(os, f);
    recwire::putBytes(os, text, sizeof text);
    recwire::putU32(os, word5);
    recwire::putU32(os, word6);
    recwire::putU32(os, word7);
}

void zelspectrum::deserialize(std::istream& is) {
    ReleasePixelMem(pixels);
    // Cleared before the first read that can throw, otherwise the destructor would release the
    // same block a second time.
    pixels = nullptr;
    size = 0;
    std::uint32_t stored = recwire::getU32(is);
    // The block holds MaxPixels; a longer stored spectrum is refused before anything is read
    // into the block.
    refuseSize(stored);
    pixels = AllocPixelMem(stored);
    tag = recwire::getU32(is);
    for (std::uint32_t& w : header)
        w = recwire::getU32(is);
    for (std::uint32_t i = 0; i < stored; ++i) {
        pixels[i].wavelength = recwire::getF32(is);
        pixels[i].counts = recwire::getF32(is);
        // Raised pixel by pixel, so that after a truncated read size covers just the pixels that
        // arrived complete.
        size = i + 1;
    }
    size = stored;
    if (header[0] != Marker)
        return;
    version = recwire::getU32(is);
    unsigned major = recwire::majorOf(version);
    // Later majors append fields, so an older record ends at one of these returns: major 3, for
    // example, stops after extFloats. Fields it lacks keep the values the object had before.
    if (major < 2)
        return;
    for (std::uint32_t& w : extWords)
        w = recwire::getU32(is);
    recwire::getBytes(is, extBytes, sizeof extBytes);
    if (major < 3)
        return;
    for (float& f : extFloats)
        f = recwire::getF32(is);
    if (major < 4)
        return;
    recwire::getBytes(is, text, sizeof text);
    // The text is NUL-terminated by contract; a stored one may not be.
    text[TextSize - 1] = '\0';
    if (major < 5)
        return;
    word5 = recwire::getU32(is);
    if (major < 6)
        return;
    word6 = recwire::getU32(is);
    if (major < 7)
        return;
    word7 = recwire::getU32(is);
}

ByteStream& operator<<(ByteStream& stream, const zelspectrum& spectrum) {
    spectrum.serialize(stream);
    return stream;
}

ByteStream& operator>>(ByteStream& stream, zelspectrum& spectrum) {
    spectrum.deserialize(stream);
    return stream;
}
