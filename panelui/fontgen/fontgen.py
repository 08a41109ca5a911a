#!/usr/bin/env python3
"""Generates the panel's glyph tables (panelui/link/src/FontGlyphs.inc).

Source artwork: the misc-fixed bitmap fonts of the Debian package xfonts-base (6x10, 4x6,
7x14, 10x20 and 12x24, ISO 10646 encodings), which are in the public domain ("Public domain
font. Share and enjoy."). The PCF files are turned into BDF with pcf2bdf (Debian package
pcf2bdf). The panel's own symbols are drawn here.

The glyphs are cut to their ink, placed on the panel's line heights and then given the metrics
the panel software depends on (advance widths, heights and offsets of the listed glyphs, the
line heights 9, 5, 9, 14, 41 and 9, fixed-width digits in the read-out fonts).

Usage (developers only; the output is committed):
    apt-get install xfonts-base pcf2bdf
    python3 panelui/fontgen/fontgen.py > panelui/link/src/FontGlyphs.inc
"""

import gzip
import os
import subprocess
import sys
import tempfile

FONT_DIR = "/usr/share/fonts/X11/misc"

# Windows-1252 characters drawn for the codes 0x80..0x8B of the panel's 8-bit texts.
CP1252 = {0x80: 0x20AC, 0x82: 0x201A, 0x83: 0x0192, 0x84: 0x201E, 0x85: 0x2026, 0x86: 0x2020,
          0x87: 0x2021, 0x88: 0x02C6, 0x89: 0x2030, 0x8A: 0x0160, 0x8B: 0x2039}

TEXT_CODES = list(range(0x20, 0x81)) + list(range(0x82, 0x8C)) + list(range(0xA1, 0x180))
TINY_CODES = [0x20, 0x28, 0x29] + list(range(0x2B, 0x3B)) + [0x3C]
DIGIT12_CODES = list(range(0x2B, 0x2F)) + list(range(0x30, 0x3A)) + list(range(0x82, 0x88))
DIGIT20_CODES = list(range(0x2B, 0x2F)) + [0x3A] + list(range(0x30, 0x3A)) + list(range(0x82, 0x88))
TEXT12_CODES = [c for c in range(0x21, 0x7F) if c not in DIGIT12_CODES]
TEXT20_CODES = (list(range(0x41, 0x5B)) + list(range(0x61, 0x7B)) + list(range(0x7B, 0x7F)) +
                [0x21, 0x25, 0x28, 0x29, 0x2F, 0x3C, 0x3E])
SYMBOL_CODES = list(range(0x20, 0x24)) + list(range(0x30, 0x43))


def load_bdf(name):
    """{code: (advance, set of lit (x, y) with y upwards from the baseline)}."""
    with tempfile.NamedTemporaryFile(suffix=".bdf") as tmp:
        subprocess.run(["pcf2bdf", "-o", tmp.name, os.path.join(FONT_DIR, name + ".pcf.gz")],
                       check=True)
        lines = open(tmp.name, encoding="latin-1").read().splitlines()
    glyphs = {}
    i = 0
    while i < len(lines):
        if lines[i].startswith("STARTCHAR"):
            code, adv, bbx, rows = None, 0, None, []
            i += 1
            while not lines[i].startswith("ENDCHAR"):
                f = lines[i].split()
                if f[0] == "ENCODING":
                    code = int(f[1])
                elif f[0] == "DWIDTH":
                    adv = int(f[1])
                elif f[0] == "BBX":
                    bbx = tuple(int(v) for v in f[1:5])
                elif f[0] == "BITMAP":
                    i += 1
                    while not lines[i].startswith("ENDCHAR"):
                        rows.append(int(lines[i], 16) if lines[i] else 0)
                        i += 1
                    continue
                i += 1
            w, h, xo, yo = bbx
            bits = ((w + 7) // 8) * 8
            pixels = set()
            for r, value in enumerate(rows):
                for x in range(w):
                    if value & (1 << (bits - 1 - x)):
                        pixels.add((xo + x, yo + h - 1 - r))
            glyphs[code] = (adv, pixels)
        i += 1
    return glyphs


class Glyph:
    """Advance width, rows of the bitmap (top first, each a list of 0/1) and offset."""

    def __init__(self, width, rows, offset):
        self.width, self.rows, self.offset = width, rows, offset

    @property
    def height(self):
        return len(self.rows)

    def key(self):
        return (self.width, self.offset, tuple(tuple(r) for r in self.rows))


def cut(pixels, advance, descent, proportional):
    """The glyph of a source character on a line whose bottom is descent rows below the
    baseline; descenders below the line are cut off."""
    ink = [(x, y) for (x, y) in pixels if y >= -descent]
    if not ink:
        return Glyph(advance, [], 0)
    x0 = min(x for x, _ in ink) if proportional else 0
    x1 = max(x for x, _ in ink)
    y0 = min(y for _, y in ink)
    y1 = max(y for _, y in ink)
    width = (x1 - x0 + 2) if proportional else advance
    rows = [[1 if (x0 + c, y) in ink else 0 for c in range(max(width - 1, x1 - x0 + 1))]
            for y in range(y1, y0 - 1, -1)]
    rows = [r[:width] for r in rows]
    return Glyph(width, rows, y0 + descent)


def resample(glyph, ink_width, height, width, offset):
    """Scales the glyph's ink (nearest neighbour) to ink_width x height, advance width."""
    src = glyph.rows
    if not src:
        return Glyph(width, [], 0)
    sw = max(len(r) for r in src)
    src_ink = max((c for r in src for c, v in enumerate(r) if v), default=0) + 1
    sw = min(sw, src_ink)
    rows = []
    for y in range(height):
        # Centre sampling: a dropped row or column comes from the middle, not the edge.
        sy = (2 * y + 1) * len(src) // (2 * height)
        rows.append([src[sy][sx] if sx < len(src[sy]) else 0
                     for sx in ((2 * x + 1) * sw // (2 * ink_width) for x in range(ink_width))]
                    + [0] * max(0, width - ink_width))
    return Glyph(width, [r[:max(width, ink_width)] for r in rows], offset)


def source(font, code):
    return font.get(CP1252.get(code, code)) or font.get(0x3F)


def family(font, codes, descent, proportional, fixed=None):
    out = {}
    for code in codes:
        adv, pixels = source(font, code)
        g = cut(pixels, fixed or adv, descent, proportional and fixed is None)
        out[code] = g
    return out


def drawn(*lines):
    """Glyph rows from lines of '#' (ink) and '.', with one clear column after them."""
    return [[1 if c == "#" else 0 for c in line] + [0] for line in lines]


def symbols():
    """The panel's symbols, 9 rows high: our own simple artwork."""
    def box(w, h, fill=False):
        return [[1 if fill or x in (0, w - 1) or y in (0, h - 1) else 0 for x in range(w)]
                for y in range(h)]

    art = {}
    art[0x20] = Glyph(3, [], 0)
    art[0x21] = Glyph(9, [[1 if abs(x - 4) <= y // 2 else 0 for x in range(8)] for y in range(9)], 0)
    art[0x22] = Glyph(9, [[1 if abs(x - 4) <= (8 - y) // 2 else 0 for x in range(8)] for y in range(9)], 0)
    art[0x23] = Glyph(120, [[1 if y in (0, 8) or x in (0, 119) else 0 for x in range(120)]
                            for y in range(9)], 0)
    for i, code in enumerate(range(0x30, 0x43)):
        w = 6 + (i % 7)
        if code == 0x41:
            w = 10  # the alarm bell
            rows = [[1 if (y < 7 and abs(x - 4.5) <= 1 + y * 0.6) or (y == 8 and 4 <= x <= 5)
                     else 0 for x in range(w)] for y in range(9)]
        else:
            rows = box(w, 9, fill=(i % 3 == 0))
            for y in range(2, 7):
                if i % 3 != 0 and 1 <= (y + i) % w < w - 1:
                    rows[y][(y + i) % w] = 1
        art[code] = Glyph(w + 1, [r + [0] for r in rows], 0)

    # The head-line symbols, each narrow enough for its place in the head line: bell, warning
    # exclamation mark, maintenance wrench and the three LAN states.
    lan_top = ("###....###", "#.#....#.#", "###....###", ".#......#.", ".#......#.")
    art[0x30] = Glyph(9, drawn("...##...", "..####..", ".######.", ".######.", ".######.",
                               ".######.", "########", "........", "...##..."), 0)
    art[0x31] = Glyph(4, drawn("###", "###", "###", "###", ".#.", ".#.", "...", ".#.", "###"), 0)
    art[0x32] = Glyph(9, drawn(".....##.", "....#..#", ".....#.#", "....####", "...###..",
                               "..###...", ".###....", "###.....", "##......"), 0)
    art[0x3F] = Glyph(11, drawn(*lan_top, ".#.#.#.##.", "....##....", "..........",
                                "....##...."), 0)
    art[0x40] = Glyph(11, drawn(*lan_top, ".##....##.", "...#..#...", "....##....",
                                "...#..#..."), 0)
    art[0x42] = Glyph(11, drawn(*lan_top, ".########.", "....##....", "....##....",
                                "....##...."), 0)
    return art


def check(glyphs, codes, expected_height, name):
    height = max(glyphs[c].height + glyphs[c].offset for c in codes if c < 256)
    if height != expected_height:
        sys.exit(f"{name}: line height {height}, expected {expected_height}")


def main():
    f6x10, f4x6, f7x14, f10x20, f12x24 = (load_bdf(n) for n in
                                          ("6x10", "4x6", "7x14", "10x20", "12x24"))
    text9 = family(f6x10, TEXT_CODES, 1, True)
    text9[0x20] = Glyph(3, [], 0)
    text9[0x2E] = Glyph(2, [[1, 0]], 1)
    # The panel's own marks in its 8-bit texts: a one-pixel space, and the alarm, warning and
    # maintenance symbols that start the text of an event.
    text9[0x80] = Glyph(1, [], 0)
    text9[0x88] = Glyph(8, drawn("...#...", "..###..", ".#####.", ".#####.", ".#####.",
                                 "#######", ".......", "...#..."), 1)
    text9[0x89] = Glyph(8, drawn("...#...", "..#.#..", "..#.#..", ".#.#.#.", ".#.#.#.",
                                 "#.....#", "#..#..#", "#######"), 1)
    text9[0x8B] = Glyph(8, drawn("....##.", "...#..#", "....#.#", "...###.", "..###..",
                                 ".###...", "###....", "##....."), 1)
    for code in list(range(0x30, 0x3A)) + [0x41]:
        text9[code] = resample(text9[code], 5, 7, 6, 1)
    # A colon of two plain dots: the emboldened one reads as a double dagger, and a clock
    # "hh:mm" must fit the head line's 28 pixels.
    text9[0x3A] = Glyph(3, drawn("##", "##", "..", "..", "##", "##"), 1)
    for code, g in text9.items():
        # Nothing reaches above the 9-row line.
        if g.height + g.offset > 9:
            g.rows = g.rows[g.height + g.offset - 9:]

    tiny = family(f4x6, TINY_CODES, 0, False, fixed=4)
    for code, g in tiny.items():
        if g.height + g.offset > 5:
            g.rows = g.rows[g.height + g.offset - 5:]

    text12 = family(f7x14, TEXT12_CODES, 2, True)
    digit12 = {c: resample(family(f7x14, [c], 2, False, fixed=7)[c], 7, 12, 8, 2)
               if 0x30 <= c <= 0x39 else family(f7x14, [c], 2, False, fixed=8)[c]
               for c in DIGIT12_CODES}
    text12[0x3A] = Glyph(4, drawn("##", "##", "..", "..", "..", "..", "##", "##"), 3)
    for g in list(text12.values()) + list(digit12.values()):
        if g.height + g.offset > 14:
            g.rows = g.rows[g.height + g.offset - 14:]

    text20 = family(f10x20, TEXT20_CODES, 3, True)
    for code in range(0x7B, 0x7F):
        g = text20[code]
        ink = max(len(r) for r in g.rows) if g.rows else 1
        text20[code] = resample(g, max(ink - 1, 1), 38, g.width, 3)
    digit20 = {}
    for code in DIGIT20_CODES:
        g = family(f12x24, [code], 3, False, fixed=14)[code]
        if 0x30 <= code <= 0x39:
            g = resample(g, 12, 20, 14, 3)
        digit20[code] = g
    for g in list(text20.values()) + list(digit20.values()):
        if g.height + g.offset > 41:
            g.rows = g.rows[g.height + g.offset - 41:]

    symbol = symbols()

    # The fonts as rows of (code, family, code of the glyph in the family).
    fonts = {
        "normal": [(c, "Text9", c) for c in TEXT_CODES],
        "tinyReadout": [(c, "Digit5", c) for c in TINY_CODES],
        "largeReadout": [(c, "Digit12" if c in digit12 else "Text12" if c in text12 else
                          "Text9", c) for c in TEXT_CODES],
        "hugeReadout": [(c, "Digit20" if c in digit20 else "Text20" if c in text20 else
                         "Text9", c) for c in TEXT_CODES],
        "symbolix": [(c, "Symbol", c) for c in SYMBOL_CODES],
    }
    families = {"Text9": text9, "Digit5": tiny, "Text12": text12, "Digit12": digit12,
                "Text20": text20, "Digit20": digit20, "Symbol": symbol}

    check(text9, TEXT_CODES, 9, "normal")
    check(tiny, TINY_CODES, 5, "tinyReadout")
    check({**text9, **text12, **digit12}, TEXT_CODES, 14, "largeReadout")
    check({**text9, **text20, **digit20}, TEXT_CODES, 41, "hugeReadout")
    check(symbol, SYMBOL_CODES, 9, "symbolix")

    out = sys.stdout
    out.write("// Generated by panelui/fontgen/fontgen.py from the public-domain misc-fixed fonts\n"
              "// of xfonts-base; do not edit. Each glyph: advance width, height, offset, then\n"
              "// the bitmap in 8-pixel-wide column strips of height bytes each.\n\n")
    count = 0
    for fname, glyphs in families.items():
        for code in sorted(glyphs):
            g = glyphs[code]
            data = [g.width, g.height, g.offset]
            strips = (g.width + 7) // 8 if g.rows else 0
            for s in range(strips):
                for r in g.rows:
                    byte = 0
                    for b in range(8):
                        x = s * 8 + b
                        if x < len(r) and r[x]:
                            byte |= 0x80 >> b
                    data.append(byte)
            out.write(f"static const unsigned char glyph{fname}_{code:04X}[] = {{"
                      + ", ".join(str(v) for v in data) + "};\n")
            count += 1
    out.write(f"\n// {count} glyphs.\n")
    for fontname, rows in fonts.items():
        out.write(f"\nstatic const GlyphRow rows_{fontname}[] = {{\n")
        for code, fam, gc in rows:
            if fontname == "largeReadout" and code == 0x80:
                out.write(f"    {{0x{code:04X}, kEmptyGlyph}},\n")
            else:
                out.write(f"    {{0x{code:04X}, glyph{fam}_{gc:04X}}},\n")
        out.write("};\n")


if __name__ == "__main__":
    main()
