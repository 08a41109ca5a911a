#pragma once

// Screen tests: a part of the frame buffer as a bitmap, saved and loaded as PNG, and compared
// with a golden image in tests/golden/. A failing comparison writes the actual and expected
// images to screen-failures/ in the test's working directory (ctest runs it in the build
// folder) and prints both as text. ZEL_UPDATE_GOLDEN=1 in the environment rewrites the golden
// images instead of comparing.

#include "panelui/Graphics.h"
#include "panelui/Widget.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <png.h>
#include <string>
#include <vector>

namespace screentest {

struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> lit; // one byte per pixel, row by row: 1 lit, 0 dark

    bool at(int x, int y) const { return lit[static_cast<size_t>(y * width + x)] != 0; }
    bool operator==(const Bitmap&) const = default;
};

inline Bitmap capture(int x, int y, int w, int h,
                      const unsigned char* buf = Graphics::frameBuffer) {
    Bitmap b{w, h, std::vector<uint8_t>(static_cast<size_t>(w * h))};
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const int px = x + c;
            const int py = y + r;
            b.lit[static_cast<size_t>(r * w + c)] =
                (buf[py * Graphics::kRowBytes + px / 8] & (0x80 >> (px % 8))) != 0 ? 1 : 0;
        }
    return b;
}
inline Bitmap capture(const Widget& w) {
    return capture(w.getX(), w.getY(), w.getWidth(), w.getHeight());
}
inline Bitmap captureScreen() {
    return capture(0, 0, Graphics::kWidth, Graphics::kHeight);
}

// The number of lit pixels in a bitmap.
inline int litCount(const Bitmap& b) {
    int n = 0;
    for (uint8_t p : b.lit)
        n += p;
    return n;
}

inline std::string toText(const Bitmap& b) {
    std::string out;
    for (int y = 0; y < b.height; ++y) {
        for (int x = 0; x < b.width; ++x)
            out += b.at(x, y) ? '#' : '.';
        out += '\n';
    }
    return out;
}

// Dark pixels on a light panel, one image pixel per display pixel.
inline bool savePng(const Bitmap& b, const std::string& path) {
    std::vector<png_byte> gray(b.lit.size());
    for (size_t i = 0; i < gray.size(); ++i)
        gray[i] = b.lit[i] ? 0x10 : 0xE8;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(b.width);
    image.height = static_cast<png_uint_32>(b.height);
    image.format = PNG_FORMAT_GRAY;
    const int ok = png_image_write_to_file(&image, path.c_str(), 0, gray.data(), 0, nullptr);
    png_image_free(&image);
    return ok != 0;
}

inline std::optional<Bitmap> loadPng(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0)
        return std::nullopt;
    image.format = PNG_FORMAT_GRAY;
    std::vector<png_byte> gray(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, gray.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return std::nullopt;
    }
    Bitmap b{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    b.lit.resize(gray.size());
    for (size_t i = 0; i < gray.size(); ++i)
        b.lit[i] = gray[i] < 0x80 ? 1 : 0;
    png_image_free(&image);
    return b;
}

inline std::filesystem::path goldenDir(const char* testFile) {
    return std::filesystem::path(testFile).parent_path() / "golden";
}

// Compares actual with golden/<name>.png beside the test source.
inline ::testing::AssertionResult matchesGolden(const Bitmap& actual, const std::string& name,
                                                const char* testFile) {
    const auto golden = goldenDir(testFile) / (name + ".png");
    const char* update = std::getenv("ZEL_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        std::filesystem::create_directories(golden.parent_path());
        if (!savePng(actual, golden.string()))
            return ::testing::AssertionFailure() << "cannot write " << golden;
        return ::testing::AssertionSuccess();
    }
    const std::optional<Bitmap> expected = loadPng(golden.string());
    if (expected && *expected == actual)
        return ::testing::AssertionSuccess();

    const std::filesystem::path out = std::filesystem::current_path() / "screen-failures";
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    const auto actualPath = out / (name + ".actual.png");
    const auto expectedPath = out / (name + ".expected.png");
    savePng(actual, actualPath.string());
    auto failure = ::testing::AssertionFailure();
    failure << "screen " << name << " differs from " << golden << "\nactual image: " << actualPath;
    if (expected) {
        savePng(*expected, expectedPath.string());
        failure << "\nexpected image: " << expectedPath << "\nexpected (" << expected->width
                << " x " << expected->height << "):\n"
                << toText(*expected);
    } else {
        failure << "\nno golden image (ZEL_UPDATE_GOLDEN=1 writes it)";
    }
    failure << "\nactual (" << actual.width << " x " << actual.height << "):\n" << toText(actual);
    return failure;
}

} // namespace screentest

#define EXPECT_SCREEN(bitmap, name)                                                                \
    EXPECT_TRUE(::screentest::matchesGolden((bitmap), (name), __FILE__))
