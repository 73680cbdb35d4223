#pragma once
// The About box's blocky 5 x 7 font: digits, capital letters, a dot and a blank. Each
// set cell is painted as a 4 x 4 block, so a glyph covers 20 x 28 pixels and characters
// advance by 24. Rows run top to bottom; in each row the value 16 is the leftmost cell.
#include <array>
#include <cstdint>

namespace vantik {

inline constexpr int kAboutGlyphColumns = 5;
inline constexpr int kAboutGlyphRows = 7;
inline constexpr int kAboutCellSize = 4;
inline constexpr int kAboutAdvance = 24;

using AboutGlyph = std::array<std::uint8_t, kAboutGlyphRows>;

// The glyph a character draws: '0'-'9' the digits, letters of either case the
// capitals, '.' and ',' the dot, ':' the colon, anything else the blank glyph (which draws
// nothing).
const AboutGlyph& about_glyph(char c);

}  // namespace vantik
