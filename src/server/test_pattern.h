#pragma once
// The animated test picture of "--video test", drawn at any size as top-down RGB.
//
// Layout, chosen so a viewer (or a test) can recognise it from regions alone:
// - top half: eight fixed vertical colour bars, left to right white, yellow, cyan, green,
//   magenta, red, blue, black (kTestPatternBars);
// - bottom half: a dark grey field with a white bar, one eighth of the width, that moves
//   right by width / 60 per frame (a full sweep every 60 frames), and in the field's left
//   part the frame counter (6 digits) above the time of day (HH:MM:SS), in light grey.
#include <array>
#include <cstdint>
#include <vector>

namespace vantik {

struct Rgb {
    std::uint8_t r, g, b;
};

inline constexpr std::array<Rgb, 8> kTestPatternBars = {{{255, 255, 255},
                                                         {255, 255, 0},
                                                         {0, 255, 255},
                                                         {0, 255, 0},
                                                         {255, 0, 255},
                                                         {255, 0, 0},
                                                         {0, 0, 255},
                                                         {0, 0, 0}}};
inline constexpr Rgb kTestPatternField = {48, 48, 48};

// Draws frame number `frame` at `seconds_of_day` (0 .. 86399) into `rgb`, resized to
// width * height * 3. width and height must be at least 1.
void render_test_pattern(int width, int height, std::uint32_t frame, int seconds_of_day,
                         std::vector<std::uint8_t>& rgb);

// Left edge of the moving bar in frame `frame` for a picture `width` wide.
int test_pattern_bar_x(int width, std::uint32_t frame);

}  // namespace vantik
