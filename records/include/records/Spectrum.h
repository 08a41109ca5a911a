#pragma once

// A spectrum of wavelength and count pairs (no program of the system exchanges or stores one).
//
// Byte form (no class header when written with the ByteStream operators below):
//   u32 size, u32 tag, u32 header[11], size x (f32 wavelength, f32 counts)
//   then, only when header[0] is the marker 0xdeadbeef, the extended fields of class version 7:
//   u32 class version, u32 extWords[4], 8 extBytes, f32 extFloats[4], char text[99], u32 word5,
//   u32 word6, u32 word7  (155 bytes)
// A reader takes the extended fields up to the stored class version.
//
// Pixels live in blocks of 16800 bytes (2100 pixels) from a process-wide free list that only
// grows; blocks are zeroed when taken new and when given back. A spectrum therefore holds at
// most MaxPixels pixels: a size above that (constructor, setWLs or a stored size) is refused
// with std::length_error, never written past the block.
//
// One spectrum belongs to one thread at a time; the pixel store is shared under mMemMutex.

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "basis/ByteStream.h"
#include "basis/Mutex.h"
#include "basis/Serializeable.h"

struct spectrumpixel {
    float wavelength;
    float counts;
};

std::ostream& operator<<(std::ostream& os, const spectrumpixel& pixel);

class zelspectrum : public ZELSerializeable {
public:
    static constexpr unsigned char ClassId = 137;
    static constexpr std::uint32_t ClassVersion = 7;
    static constexpr std::uint32_t Marker = 0xdeadbeefu;
    static constexpr std::size_t BlockBytes = 16800;
    static constexpr std::size_t MaxPixels = BlockBytes / sizeof(spectrumpixel); // 2100
    static constexpr std::size_t TextSize = 99;
    static constexpr std::size_t HeaderBytes = 52;    // size, tag, header
    static constexpr std::size_t ExtendedBytes = 155; // the fields after the marker

    // No pixels and no block, marker set, class version 7.
    zelspectrum();
    // As above with n zero pixels in a block of its own; n above MaxPixels throws.
    explicit zelspectrum(std::size_t n);
    // Every field and the pixels, in a block of its own; word7 of the copy is 0.
    zelspectrum(const zelspectrum& other);
    zelspectrum& operator=(const zelspectrum&) = delete;
    ~zelspectrum() override;

    std::uint32_t getSize() const { return size; }

    // Pixel i for i below getSize(); any other index throws std::out_of_range.
    spectrumpixel& operator[](std::size_t i);
    const spectrumpixel& operator[](std::size_t i) const;

    // size = n and the wavelengths of pixels 0 to n-1; n above the former size first exchanges
    // the block for a fresh zeroed one (counts lost). n above MaxPixels throws.
    void setWLs(const float* wavelengths, std::size_t n);
    // Counts of pixels 0 to n-1; n above getSize() throws std::out_of_range.
    void assignCounts(const float* counts, std::size_t n);

    // A block of MaxPixels zero pixels from the store (the size asked does not change it), and
    // giving one back (null is ignored).
    static spectrumpixel* AllocPixelMem(std::size_t n);
    static void ReleasePixelMem(spectrumpixel* pixels);

    void serialize(std::ostream& os) const override;
    // Gives back the current block and takes a new one; a stored size above MaxPixels throws
    // std::length_error and leaves an empty spectrum.
    void deserialize(std::istream& is) override;
    void serialize2(std::ostream&) const override {}
    void deserialize2(std::istream&) override {}
    int classID() const override { return ClassId; }
    std::uint32_t classVersion() const override { return version; }

    std::uint32_t tag = 0;
    std::uint32_t header[11] = {Marker, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::uint32_t extWords[4] = {0, 0, 0, 0};
    std::uint8_t extBytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    float extFloats[4];
    char text[TextSize] = {};
    std::uint32_t word5 = 0;
    std::uint32_t word6 = 0;
    std::uint32_t word7 = 0;

    // Pixel store: first free block, blocks taken from the heap so far, and the lock of both.
    static spectrumpixel* mFreeList;
    static std::size_t mAllocs;
    static Mutex mMemMutex;

private:
    std::uint32_t size = 0;
    std::uint32_t version = ClassVersion;
    spectrumpixel* pixels = nullptr;
};

// The spectrum's byte form, without the class header.
ByteStream& operator<<(ByteStream& stream, const zelspectrum& spectrum);
ByteStream& operator>>(ByteStream& stream, zelspectrum& spectrum);
