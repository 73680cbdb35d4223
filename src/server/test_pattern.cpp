/*
 * Draws the test picture into a top-down RGB buffer in a fixed order, each step painting over the
 * last. It lays one row of eight colour bars and copies it down the top half, fills the bottom
 * half with the field colour, then paints the moving bar over the field. Last, it writes the frame
 * counter and the clock as text with a small built-in bitmap font. draw_text looks up each
 * character's glyph and paints every set font pixel as a scale-sized square through fill_rect.
 * fill_rect clips to the picture, so text or bars past an edge are cut off.
 */
#include "server/test_pattern.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace vantik {

namespace {

// 5 x 7 glyphs, one byte a row, bit 4 the leftmost pixel.
struct Glyph {
    char c;
    std::uint8_t rows[7];
};

// Only digits and the colon are present, the characters the counter and clock produce; find_glyph
// gives null for any other character.
constexpr Glyph kGlyphs[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
};

const Glyph* find_glyph(char c) {
    for (const Glyph& glyph : kGlyphs) {
        if (glyph.c == c) {
            return &glyph;
        }
    }
    return nullptr;
}

// Clips the rectangle to [0, width) by [0, height) before writing, so a rectangle wholly outside
// writes nothing; rgb must already hold width * height * 3 bytes.
void fill_rect(std::vector<std::uint8_t>& rgb, int width, int height, int x0, int y0, int w, int h,
               Rgb colour) {
    const int x1 = std::min(width, x0 + w);
    const int y1 = std::min(height, y0 + h);
    for (int y = std::max(0, y0); y < y1; ++y) {
        // The first clipped pixel of row y, three bytes a pixel.
        std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * width + std::max(0, x0)) * 3;
        for (int x = std::max(0, x0); x < x1; ++x) {
            *p++ = colour.r;
            *p++ = colour.g;
            *p++ = colour.b;
        }
    }
}

// Draws `text` with its top-left corner at (x, y), each font pixel `scale` pixels square.
void draw_text(std::vector<std::uint8_t>& rgb, int width, int height, int x, int y, int scale,
               const std::string& text, Rgb colour) {
    for (char c : text) {
        if (const Glyph* glyph = find_glyph(c)) {
            for (int row = 0; row < 7; ++row) {
                for (int column = 0; column < 5; ++column) {
                    // 0x10 >> column selects bit 4 for column 0 down to bit 0 for column 4, so the
                    // high bit is the leftmost pixel.
                    if (glyph->rows[row] & (0x10 >> column)) {
                        fill_rect(rgb, width, height, x + column * scale, y + row * scale, scale,
                                  scale, colour);
                    }
                }
            }
        }
        // Each character takes six font pixels, five of glyph and one of gap; a character without
        // a glyph still advances, leaving a blank cell.
        x += 6 * scale;
    }
}

}  // namespace

int test_pattern_bar_x(int width, std::uint32_t frame) {
    // The position repeats every 60 frames; the 64-bit product keeps (frame % 60) * width from
    // overflowing. Width 640, frame 75: 15 * 640 / 60 = 160.
    return static_cast<int>(static_cast<std::uint64_t>(frame % 60) * width / 60);
}

void render_test_pattern(int width, int height, std::uint32_t frame, int seconds_of_day,
                         std::vector<std::uint8_t>& rgb) {
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
    rgb.resize(row_bytes * static_cast<std::size_t>(height));
    // With an odd height the bottom part gets the extra row; a height of 1 gives top 0 and no bars
    // at all.
    const int top = height / 2;

    // Colour bars: one row, copied down the top half.
    if (top > 0) {
        for (int x = 0; x < width; ++x) {
            // x * 8 / width maps a column to bar 0 .. 7. At width 640, x = 79 gives bar 0 and x =
            // 80 gives bar 1.
            const Rgb colour = kTestPatternBars[static_cast<std::size_t>(x) * 8 / width];
            rgb[x * 3] = colour.r;
            rgb[x * 3 + 1] = colour.g;
            rgb[x * 3 + 2] = colour.b;
        }
        for (int y = 1; y < top; ++y) {
            // Every bar row is the same, so the first row is copied rather than computed again.
            std::memcpy(rgb.data() + y * row_bytes, rgb.data(), row_bytes);
        }
    }

    fill_rect(rgb, width, height, 0, top, width, height - top, kTestPatternField);
    // The bar is at least one pixel wide even when width / 8 is 0.
    fill_rect(rgb, width, height, test_pattern_bar_x(width, frame), top, std::max(1, width / 8),
              height - top, kTestPatternBars[0]);

    // Counter and clock: two lines of 6 and 8 characters in the left five eighths.
    const int scale = std::max(1, std::min(width * 5 / 8 / (8 * 6), (height - top) / 20));
    // The scale above fits eight characters of six font pixels into five eighths of the width and
    // twenty font rows into the bottom half. At 640 x 480: 400 / 48 = 8 and 240 / 20 = 12, so 8.
    char counter[16];
    // The modulo keeps the counter to six digits, wrapping from 999999 to 000000.
    std::snprintf(counter, sizeof counter, "%06u", static_cast<unsigned>(frame % 1000000));
    char clock[16];
    // Brings any value, negative ones too, into 0 .. 86399: -1 becomes 86399, shown as 23:59:59.
    const int seconds = ((seconds_of_day % 86400) + 86400) % 86400;
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    const Rgb ink = {200, 200, 200};
    const int margin = scale * 2;
    draw_text(rgb, width, height, margin, top + margin, scale, counter, ink);
    // Nine font pixels below the counter: seven rows of glyph plus two of gap.
    draw_text(rgb, width, height, margin, top + margin + 9 * scale, scale, clock, ink);
}

}  // namespace vantik
