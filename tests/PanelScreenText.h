#pragma once

// Reading the simulated panel's screen as a person does: the block characters that "zelsim ctl
// screen" prints back to pixels, and a text looked for on them as the panel's own fonts draw
// it: plain, inverted (a head line, a value being edited) or framed by the dotted box of a
// selected menu line.

#include "panelui/Font.h"
#include "panelui/Graphics.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace systest {

// 80 rows of 128 pixels, true lit.
struct PanelPixels {
    static constexpr int kWidth = 128;
    static constexpr int kHeight = 80;
    std::vector<std::vector<bool>> rows;

    bool complete() const {
        if (rows.size() != static_cast<size_t>(kHeight))
            return false;
        for (const auto& row : rows)
            if (row.size() != static_cast<size_t>(kWidth))
                return false;
        return true;
    }
};

// The block-character screen back to pixels: each line two pixel rows (upper and lower half
// block, full block, space); empty when a line holds anything else.
inline PanelPixels decodePanelBlocks(const std::string& text) {
    static const std::pair<std::string, std::pair<bool, bool>> kGlyphs[] = {
        {" ", {false, false}},
        {"\u2580", {true, false}},
        {"\u2584", {false, true}},
        {"\u2588", {true, true}}};
    PanelPixels pixels;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<bool> upper, lower;
        for (size_t at = 0; at < line.size();) {
            bool known = false;
            for (const auto& [glyph, lit] : kGlyphs) {
                if (line.compare(at, glyph.size(), glyph) == 0) {
                    upper.push_back(lit.first);
                    lower.push_back(lit.second);
                    at += glyph.size();
                    known = true;
                    break;
                }
            }
            if (!known)
                return {};
        }
        pixels.rows.push_back(std::move(upper));
        pixels.rows.push_back(std::move(lower));
    }
    return pixels;
}

// One line of text as a font draws it: the rectangle from its first to its last lit pixel.
struct TextImage {
    int width = 0;
    int height = 0;
    std::vector<std::vector<bool>> rows;
};

inline TextImage renderPanelText(Font& font, const std::string& text) {
    unsigned char buffer[Graphics::kBytes];
    std::memset(buffer, 0, sizeof buffer);
    int x = 0;
    for (unsigned char c : text)
        x += font.drawChar(x, 0, c, buffer);
    auto lit = [&](int px, int py) {
        return (buffer[py * Graphics::kRowBytes + px / 8] & (0x80 >> (px % 8))) != 0;
    };
    int left = Graphics::kWidth, right = -1, top = Graphics::kHeight, bottom = -1;
    for (int py = 0; py < Graphics::kHeight; ++py)
        for (int px = 0; px < Graphics::kWidth; ++px)
            if (lit(px, py)) {
                left = std::min(left, px);
                right = std::max(right, px);
                top = std::min(top, py);
                bottom = std::max(bottom, py);
            }
    TextImage image;
    if (right < 0)
        return image;
    image.width = right - left + 1;
    image.height = bottom - top + 1;
    for (int py = top; py <= bottom; ++py) {
        std::vector<bool> row;
        for (int px = left; px <= right; ++px)
            row.push_back(lit(px, py));
        image.rows.push_back(std::move(row));
    }
    return image;
}

enum class Shown { No, Plain, Inverted, Framed };

namespace detail {
// A dotted rule (lit and dark pixels in turn) over columns [x, x + w) of row y.
inline bool dottedRow(const PanelPixels& screen, int x, int w, int y) {
    if (y < 0 || y >= PanelPixels::kHeight || w < 2)
        return false;
    const auto& row = screen.rows[static_cast<size_t>(y)];
    for (int c = x; c + 1 < x + w; ++c)
        if (row[static_cast<size_t>(c)] == row[static_cast<size_t>(c) + 1])
            return false;
    return true;
}
} // namespace detail

// Where the text stands on the screen in one of the panel's text fonts: plain (lit on dark),
// inverted (dark on lit), framed (plain, with the dotted box of a selected line just above
// and below it), or not at all.
inline Shown findPanelText(const PanelPixels& screen, const std::string& text) {
    if (!screen.complete())
        return Shown::No;
    Shown found = Shown::No;
    for (Font* font : {&Font::normalFont, &Font::tinyReadoutFont, &Font::normalReadoutFont,
                       &Font::largeReadoutFont}) {
        const TextImage image = renderPanelText(*font, text);
        if (image.width == 0)
            continue;
        for (int oy = 0; oy + image.height <= PanelPixels::kHeight; ++oy)
            for (int ox = 0; ox + image.width <= PanelPixels::kWidth; ++ox)
                for (const bool inverted : {false, true}) {
                    bool same = true;
                    for (int y = 0; same && y < image.height; ++y)
                        for (int x = 0; same && x < image.width; ++x)
                            same = (screen.rows[static_cast<size_t>(oy + y)]
                                               [static_cast<size_t>(ox + x)] != inverted) ==
                                   image.rows[static_cast<size_t>(y)][static_cast<size_t>(x)];
                    if (!same)
                        continue;
                    if (inverted)
                        return Shown::Inverted;
                    bool over = false, under = false;
                    for (int gap = 1; gap <= 6; ++gap) {
                        over = over || detail::dottedRow(screen, ox, image.width, oy - gap);
                        under = under || detail::dottedRow(screen, ox, image.width,
                                                           oy + image.height - 1 + gap);
                    }
                    if (over && under)
                        return Shown::Framed;
                    found = Shown::Plain;
                }
    }
    return found;
}

} // namespace systest
