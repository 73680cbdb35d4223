#pragma once
// The About box's animation: dim green sparks on black that sink one row per frame
// while softening, and every 64 frames a page of blocky text that melts the same way.
//
// The canvas is 320 x 160 pixels, 24 bits, bottom row first (960 bytes per row, each
// pixel blue, green, red): pixel (x, y), row 0 at the top, starts at byte
// (159 - y) * 960 + 3x. The window calls frame() every 50 ms and blits display() as
// it stands (for example as a BGR888 image, mirrored vertically).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantik {

inline constexpr int kAboutWidth = 320;
inline constexpr int kAboutHeight = 160;
inline constexpr int kAboutStride = 3 * kAboutWidth;
inline constexpr std::size_t kAboutCanvasSize = std::size_t{kAboutStride} * kAboutHeight;
inline constexpr int kAboutFramePeriodMs = 50;
inline constexpr const char* kAboutTitle = "About Vantik 2";

struct AboutColour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const AboutColour&) const = default;
};

// Non-negative random numbers; the animation takes them modulo small ranges.
using AboutRandom = std::function<std::uint32_t()>;

// A generator seeded from the millisecond clock, so each opening sparks differently.
AboutRandom about_default_random();

// Pixel access on a canvas of kAboutCanvasSize bytes; writes outside it are ignored.
AboutColour about_pixel(const std::uint8_t* canvas, int x, int y);
void about_set_pixel(std::uint8_t* canvas, int x, int y, AboutColour colour);

// One line of text, centred: x = (320 - 24 n) / 2 truncated; glyph rows start at `top`.
// Cells that fall outside the canvas are clipped.
void about_draw_text(std::uint8_t* canvas, std::string_view text, int top, AboutColour colour);

struct AboutLine {
    std::string text;  // at most 13 characters
    int top = 0;       // 20 for the first line, 80 for the second
    AboutColour colour;
};

// The lines of page 0 to 12 (pages without text give none).
std::vector<AboutLine> about_page(int page);

// display := work softened and moved down one row. Each colour byte is the weighted
// mean, truncated, of its 5 x 5 neighbourhood inside the canvas, with the weights
//   two rows above  1 2   5 2 1
//   the row above   2 5 255 5 2
//   the same row    1 2   5 2 1
// and nothing from the rows below. Both buffers hold kAboutCanvasSize bytes and must
// not overlap.
void about_smooth(const std::uint8_t* work, std::uint8_t* display);

class AboutAnimation {
public:
    // Starts black with the counter at -64: page 0 appears on the 65th frame.
    explicit AboutAnimation(AboutRandom random = about_default_random());

    // One frame: copy the display, scatter 20 sparks of green 128 and 20 of green 64
    // (never on the outermost rows or columns), draw the page when the counter is a
    // multiple of 64 (after page 12 the counter restarts at 0), count, and smooth.
    void frame();

    const std::uint8_t* display() const { return display_.data(); }
    int counter() const { return counter_; }

private:
    AboutRandom random_;
    std::vector<std::uint8_t> work_;
    std::vector<std::uint8_t> display_;
    int counter_ = -64;
};

}  // namespace vantik
