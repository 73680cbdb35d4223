/*
 * Animates the about box on a bottom-up canvas of three bytes per pixel, stored blue, green, red.
 * Each frame() copies the displayed canvas into the work canvas, sprinkles green dots on it, draws
 * the current page's text, and smooths work back into display. The smoothing weighs the pixel one
 * row above at 255 of 291, so whatever is drawn drifts one row towards higher y per frame while it
 * fades and spreads.
 */
#include "core/about/about_animation.h"

#include <cstring>
#include <random>

#include "core/about/about_font.h"
#include "platform/clock.h"

namespace vantik {

namespace {

// Weights by row offset -2, -1, 0 (the rows below weigh nothing) and column offset
// -2 ... +2.
constexpr int kWeights[3][5] = {
    {1, 2, 5, 2, 1},
    {2, 5, 255, 5, 2},
    {1, 2, 5, 2, 1},
};
// The sum of all fifteen weights: 11 + 269 + 11.
constexpr std::uint32_t kFullWeight = 291;

std::uint8_t* row_of(std::uint8_t* canvas, int y) {
    // Row y is stored at index kAboutHeight - 1 - y, so y 0 is the last row in memory.
    return canvas + static_cast<std::size_t>(kAboutHeight - 1 - y) * kAboutStride;
}

const std::uint8_t* row_of(const std::uint8_t* canvas, int y) {
    return canvas + static_cast<std::size_t>(kAboutHeight - 1 - y) * kAboutStride;
}

// The weighted mean for one byte from the definition, with the neighbours that lie
// inside the canvas. Used near the edges, where the weight sum is not 291.
std::uint8_t smooth_byte_at_edge(const std::uint8_t* work, int x, int y, int channel) {
    std::uint32_t sum = 0;
    std::uint32_t weights = 0;
    for (int dy = -2; dy <= 0; ++dy) {
        int ny = y + dy;
        if (ny < 0) {
            continue;
        }
        const std::uint8_t* row = row_of(work, ny);
        for (int dx = -2; dx <= 2; ++dx) {
            int nx = x + dx;
            if (nx < 0 || nx >= kAboutWidth) {
                continue;
            }
            auto w = static_cast<std::uint32_t>(kWeights[dy + 2][dx + 2]);
            sum += w * row[3 * nx + channel];
            weights += w;
        }
    }
    // Example: at x 0, y 0 only the same row and columns 0 to 2 count, with weights 5 + 2 + 1 = 8,
    // so the weighted sum is divided by 8.
    return weights == 0 ? 0 : static_cast<std::uint8_t>(sum / weights);
}

void smooth_row_at_edge(const std::uint8_t* work, std::uint8_t* out, int y, int from_x, int to_x) {
    for (int x = from_x; x < to_x; ++x) {
        for (int c = 0; c < 3; ++c) {
            out[3 * x + c] = smooth_byte_at_edge(work, x, y, c);
        }
    }
}

}  // namespace

AboutRandom about_default_random() {
    // The engine, seeded from the monotonic clock, lives inside the lambda, so each copy of the
    // returned function keeps its own sequence.
    return [engine = std::minstd_rand(monotonic_ms())]() mutable {
        return static_cast<std::uint32_t>(engine());
    };
}

AboutColour about_pixel(const std::uint8_t* canvas, int x, int y) {
    if (x < 0 || x >= kAboutWidth || y < 0 || y >= kAboutHeight) {
        return {};
    }
    const std::uint8_t* p = row_of(canvas, y) + 3 * x;
    return {p[2], p[1], p[0]};
}

void about_set_pixel(std::uint8_t* canvas, int x, int y, AboutColour colour) {
    if (x < 0 || x >= kAboutWidth || y < 0 || y >= kAboutHeight) {
        return;
    }
    std::uint8_t* p = row_of(canvas, y) + 3 * x;
    p[0] = colour.blue;
    p[1] = colour.green;
    p[2] = colour.red;
}

void about_draw_text(std::uint8_t* canvas, std::string_view text, int top, AboutColour colour) {
    // Centres the text: the left edge is half the width left over after size times kAboutAdvance.
    // A text wider than the canvas starts at a negative x, and its pixels off the canvas are
    // dropped.
    int x = (kAboutWidth - kAboutAdvance * static_cast<int>(text.size())) / 2;
    for (char c : text) {
        const AboutGlyph& glyph = about_glyph(c);
        for (int r = 0; r < kAboutGlyphRows; ++r) {
            for (int i = 0; i < kAboutGlyphColumns; ++i) {
                // The highest of the glyph's kAboutGlyphColumns bits is the leftmost column, and
                // each set bit becomes a square of kAboutCellSize pixels.
                if (((glyph[static_cast<std::size_t>(r)] >> (kAboutGlyphColumns - 1 - i)) & 1) ==
                    0) {
                    continue;
                }
                for (int py = 0; py < kAboutCellSize; ++py) {
                    for (int px = 0; px < kAboutCellSize; ++px) {
                        about_set_pixel(canvas, x + kAboutCellSize * i + px,
                                        top + kAboutCellSize * r + py, colour);
                    }
                }
            }
        }
        x += kAboutAdvance;
    }
}

std::vector<AboutLine> about_page(int page) {
    const AboutColour green = {0, 255, 0};
    switch (page) {
        case 0:
            return {{"vantik 2", 20, {255, 255, 255}}};
        case 1:
            return {{"vantik team", 20, {255, 0, 255}}};
        case 3:
            return {{"made on", 20, {255, 255, 0}}, {"planet earth", 80, {255, 0, 0}}};
        case 5:
            return {{"using", 20, {0, 255, 255}}};
        case 6:
            return {{"openssl", 20, green}};
        case 7:
            return {{"zlib", 20, green}};
        case 8:
            return {{"jpeglib", 20, green}};
        case 10:
            return {{"have", 20, {0, 0, 255}}, {"fun", 80, {255, 128, 0}}};
        // Pages 2, 4, 9, 11 and 12 draw nothing, leaving gaps in which the previous text drifts
        // away.
        default:
            return {};
    }
}

void about_smooth(const std::uint8_t* work, std::uint8_t* display) {
    // The two top rows lack rows above them: every byte from the definition.
    for (int y = 0; y < 2; ++y) {
        smooth_row_at_edge(work, row_of(display, y), y, 0, kAboutWidth);
    }
    // Below them the full weight applies everywhere but the two columns at each side.
    // The rows two above and the same row share their weights, so they are added first.
    constexpr int kFirst = 3 * 2;
    constexpr int kLast = kAboutStride - 3 * 2;
    // The rows widened once, so each byte costs ten additions and one division.
    std::uint32_t outer[kAboutStride];
    std::uint32_t above[kAboutStride];
    for (int y = 2; y < kAboutHeight; ++y) {
        const std::uint8_t* above2_row = row_of(work, y - 2);
        const std::uint8_t* above_row = row_of(work, y - 1);
        const std::uint8_t* same_row = row_of(work, y);
        std::uint8_t* out = row_of(display, y);
        for (int i = 0; i < kAboutStride; ++i) {
            // Rows y - 2 and y carry the same weights 1, 2, 5, 2, 1, so their sum is formed once
            // per byte. In a flat area of value v this gives 22v from outer and 269v from above,
            // 291v in all, so the output stays v.
            outer[i] = static_cast<std::uint32_t>(above2_row[i]) + same_row[i];
            above[i] = above_row[i];
        }
        for (int i = kFirst; i < kLast; ++i) {
            // A byte's neighbours one and two pixels over lie 3 and 6 bytes away in the same
            // channel. A lone 255 in the row above yields 255 * 255 / 291 = 223 here.
            std::uint32_t sum = outer[i - 6] + outer[i + 6] + 2 * (outer[i - 3] + outer[i + 3]) +
                                5 * outer[i] + 2 * (above[i - 6] + above[i + 6]) +
                                5 * (above[i - 3] + above[i + 3]) + 255u * above[i];
            out[i] = static_cast<std::uint8_t>(sum / kFullWeight);
        }
        // The two columns at each side lack neighbours on one side, so they are recomputed from
        // the definition.
        smooth_row_at_edge(work, out, y, 0, 2);
        smooth_row_at_edge(work, out, y, kAboutWidth - 2, kAboutWidth);
    }
}

AboutAnimation::AboutAnimation(AboutRandom random)
    : random_(std::move(random)), work_(kAboutCanvasSize, 0), display_(kAboutCanvasSize, 0) {}

void AboutAnimation::frame() {
    std::memcpy(work_.data(), display_.data(), kAboutCanvasSize);

    for (int i = 0; i < 20; ++i) {
        // Dots land at y 1 to 158 and x 1 to 318, with 20 of each of the two green shades per
        // frame.
        int y = static_cast<int>(random_() % 158) + 1;
        int x = static_cast<int>(random_() % 318) + 1;
        about_set_pixel(work_.data(), x, y, {0, 128, 0});
        y = static_cast<int>(random_() % 158) + 1;
        x = static_cast<int>(random_() % 318) + 1;
        about_set_pixel(work_.data(), x, y, {0, 64, 0});
    }

    // A page is drawn once every 64 frames; counter 192 draws page 3, "made on" and "planet
    // earth".
    if (counter_ >= 0 && counter_ % 64 == 0) {
        if (counter_ / 64 > 12) {
            // At counter 832 this sets -1 and the increment below makes it 0, so the next frame
            // draws page 0 again and the pages repeat every 833 frames.
            counter_ = -1;
        } else {
            for (const AboutLine& line : about_page(counter_ / 64)) {
                about_draw_text(work_.data(), line.text, line.top, line.colour);
            }
        }
    }
    counter_ += 1;

    // The smoothed result replaces display, which the next frame copies again.
    about_smooth(work_.data(), display_.data());
}

}  // namespace vantik
