#pragma once
// The panel's 5 x 7 digit glyphs. Digits 0 to 9 make the 50 x 7 digit strip (digit d
// at x = 5d); glyph 10 is the minus sign, which has no place in the strip and is
// painted from this table the same way. Rows run top to bottom; in each row the value
// 16 is the leftmost pixel. Set pixels take the digit colour, clear ones leave the
// background.
#include <array>
#include <cstdint>

namespace vantik {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;
inline constexpr int kMinusGlyph = 10;
inline constexpr int kDigitStripWidth = 10 * kGlyphWidth;

using DigitGlyph = std::array<std::uint8_t, kGlyphHeight>;

// Glyphs 0 to 10.
const std::array<DigitGlyph, 11>& digit_glyphs();

// Whether pixel (column, row) of a glyph is set; false outside the 5 x 7 cell.
bool digit_glyph_pixel(int glyph, int column, int row);

// Whether pixel (x, y) of the 50 x 7 digit strip is set.
bool digit_strip_pixel(int x, int y);

}  // namespace vantik
