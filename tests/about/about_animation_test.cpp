/*
 * Tests for the about screen: its 320 × 160 canvas of three bytes per pixel, stored bottom row
 * first in blue, green, red order with y = 0 on top; the smoothing pass, the green sparks, the
 * block-letter text, the font and the pages. AboutAnimation draws its random numbers through an
 * injected AboutRandom, so the tests script spark places with cycle() and sparks_at(). Expected
 * values are traced by hand through the smoothing weights. The smoothing itself is checked against
 * reference_smooth, a direct transcription of its definition.
 */
#include "core/about/about_animation.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/about/about_font.h"

namespace vantik {
namespace {

using Canvas = std::vector<std::uint8_t>;

// An all-zero canvas of kAboutCanvasSize bytes; most tests start from one, and a fresh animation's
// display must equal it.
Canvas black() {
    return Canvas(kAboutCanvasSize, 0);
}

// Hands out the given numbers in a cycle.
AboutRandom cycle(std::vector<std::uint32_t> numbers) {
    // The lambda owns its copy of the numbers and its index, and i % size wraps, so {157, 317}
    // yields 157, 317, 157, 317 and so on; it needs at least one number.
    return [numbers, i = std::size_t{0}]() mutable { return numbers[i++ % numbers.size()]; };
}

// Random numbers that put every green-128 spark at (x1, y1) and every green-64 spark at
// (x2, y2).
AboutRandom sparks_at(int x1, int y1, int x2, int y2) {
    // Each coordinate is passed less one because the animation puts a spark at the drawn number
    // plus one, and it draws row, column for the green-128 spark, then row, column for the
    // green-64 one.
    return cycle({static_cast<std::uint32_t>(y1 - 1), static_cast<std::uint32_t>(x1 - 1),
                  static_cast<std::uint32_t>(y2 - 1), static_cast<std::uint32_t>(x2 - 1)});
}

// The smoothing straight from its definition: all 25 neighbours, bounds checked.
Canvas reference_smooth(const Canvas& work) {
    // Only rows dy = -2 to 0 weigh anything, so a pixel sees itself and the two rows above, and
    // the 255 at dy = -1 pulls the row above down by one; inside the canvas the weights sum to 11
    // + 269 + 11 = 291.
    const int weights[5][5] = {
        {1, 2, 5, 2, 1}, {2, 5, 255, 5, 2}, {1, 2, 5, 2, 1}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0},
    };
    Canvas display = black();
    for (int y = 0; y < kAboutHeight; ++y) {
        for (int x = 0; x < kAboutWidth; ++x) {
            for (int c = 0; c < 3; ++c) {
                long sum = 0;
                long weight_sum = 0;
                for (int dy = -2; dy <= 2; ++dy) {
                    for (int dx = -2; dx <= 2; ++dx) {
                        int nx = x + dx;
                        int ny = y + dy;
                        // Neighbours off the canvas are left out of weight_sum too, so the edges
                        // renormalise: the top row keeps only its own row, weighing 11.
                        if (nx < 0 || nx >= kAboutWidth || ny < 0 || ny >= kAboutHeight) {
                            continue;
                        }
                        int w = weights[dy + 2][dx + 2];
                        // Row ny is stored at memory row 159 - ny, 960 bytes (320 × 3) each, with
                        // channel c at 3 * nx + c.
                        sum += w * work[(159 - ny) * 960 + 3 * nx + c];
                        weight_sum += w;
                    }
                }
                // The integer division truncates, as do the expected values below, e.g. 128 × 255
                // / 291 = 112; the pixel's own weight 5 is always in range, so the zero guard
                // never fires.
                display[(159 - y) * 960 + 3 * x + c] =
                    weight_sum == 0 ? 0 : static_cast<std::uint8_t>(sum / weight_sum);
            }
        }
    }
    return display;
}

TEST(AboutCanvas, BottomUpBgrLayout) {
    Canvas canvas = black();
    about_set_pixel(canvas.data(), 5, 0, {10, 20, 30});
    about_set_pixel(canvas.data(), 319, 159, {1, 2, 3});
    // (5, 0) is the top row, stored last as memory row 159, and offset 3 × 5 = 15 holds blue.
    EXPECT_EQ(canvas[159 * 960 + 15], 30);  // blue first
    EXPECT_EQ(canvas[159 * 960 + 16], 20);
    EXPECT_EQ(canvas[159 * 960 + 17], 10);
    EXPECT_EQ(canvas[3 * 319 + 2], 1);  // the bottom row comes first in memory
    EXPECT_EQ(about_pixel(canvas.data(), 5, 0), (AboutColour{10, 20, 30}));
    // Writes outside columns 0 to 319 and rows 0 to 159 change nothing, and reads there give the
    // default all-zero colour.
    about_set_pixel(canvas.data(), 320, 0, {255, 255, 255});  // ignored
    about_set_pixel(canvas.data(), 0, -1, {255, 255, 255});
    EXPECT_EQ(about_pixel(canvas.data(), 320, 0), (AboutColour{}));
}

TEST(AboutSmooth, MatchesTheDefinitionEverywhere) {
    std::mt19937 engine(7);
    std::uniform_int_distribution<int> byte(0, 255);
    // Rounds 0 and 1 use random bytes; round 2 sets every byte to 255, where every weighted
    // average must come back as 255.
    for (int round = 0; round < 3; ++round) {
        Canvas work = black();
        for (auto& b : work) {
            b = static_cast<std::uint8_t>(round == 2 ? 255 : byte(engine));
        }
        Canvas display = black();
        about_smooth(work.data(), display.data());
        ASSERT_EQ(display, reference_smooth(work)) << "round " << round;
    }
}

TEST(AboutSmooth, TopRowIsAHorizontalAverageOfItself) {
    Canvas work = black();
    about_set_pixel(work.data(), 100, 0, {0, 200, 0});
    Canvas display = black();
    about_smooth(work.data(), display.data());
    // Only its own row reaches row 0, weighing 1 + 2 + 5 + 2 + 1 = 11: 200 × 5 / 11 = 90 and 200 ×
    // 2 / 11 = 36; one row down the weights are 269 + 11 = 280, giving 200 × 255 / 280 = 182.
    EXPECT_EQ(about_pixel(display.data(), 100, 0).green, 200 * 5 / 11);
    EXPECT_EQ(about_pixel(display.data(), 101, 0).green, 200 * 2 / 11);
    EXPECT_EQ(about_pixel(display.data(), 100, 1).green, 200 * 255 / 280);
}

TEST(AboutAnimation, SparkSinksOneRowAsGreen112) {
    // After one frame each spark sits one row lower, scaled by 255/291; its neighbours get at most
    // 128 × 5 / 291 = 2 from the side weight 5.
    AboutAnimation about(sparks_at(100, 50, 200, 100));
    about.frame();
    const std::uint8_t* d = about.display();
    EXPECT_EQ(about_pixel(d, 100, 51), (AboutColour{0, 112, 0}));  // 128 x 255 / 291
    for (int y = 48; y <= 54; ++y) {
        for (int x = 97; x <= 103; ++x) {
            if (x == 100 && y == 51) {
                continue;
            }
            EXPECT_LE(about_pixel(d, x, y).green, 2) << x << "," << y;
        }
    }
    EXPECT_EQ(about_pixel(d, 200, 101), (AboutColour{0, 56, 0}));  // 64 x 255 / 291
}

TEST(AboutAnimation, SparkKeepsSinkingAndFading) {
    // Frame 1 sparks at (100, 50); later frames spark far away.
    std::vector<std::uint32_t> numbers = {49, 99, 99, 199};
    // Twenty copies of the four numbers in all cover frame 1's draws; after them the final four,
    // sparks at (10, 10) and (300, 10), serve every later frame.
    for (int i = 0; i < 19; ++i) {
        numbers.insert(numbers.end(), {49, 99, 99, 199});
    }
    numbers.insert(numbers.end(), {9, 9, 9, 299});
    // Past the end, size - 4 + i % 4 cycles over the last four; size is 84, a multiple of 4, so
    // the row, column order stays aligned.
    AboutAnimation about([numbers, i = std::size_t{0}]() mutable {
        return numbers[i < numbers.size() ? i++ : numbers.size() - 4 + (i++ % 4)];
    });
    // 256 is above any byte, so frame 1 always passes the fading check.
    int previous = 256;
    for (int frame = 1; frame <= 5; ++frame) {
        about.frame();
        int row = 50 + frame;
        int green = about_pixel(about.display(), 100, row).green;
        EXPECT_LT(green, previous) << "frame " << frame;
        // The spark's row must be the brightest of rows 40 to 69 in column 100, proving the peak
        // moved exactly one row per frame.
        for (int y = 40; y < 70; ++y) {
            if (y != row) {
                EXPECT_LT(about_pixel(about.display(), 100, y).green, green)
                    << "frame " << frame << " row " << y;
            }
        }
        previous = green;
    }
}

// From a black start, frame 1 holds only smoothed sparks: no red or blue, nothing above a
// green-128 spark's 112, and at most 40 pixels at or above 56.
TEST(AboutAnimation, FirstFrameHoldsOnlySoftenedSparks) {
    AboutAnimation about(cycle({12345, 678, 91011, 1213, 1415, 1617, 1819, 2021}));
    about.frame();
    int bright = 0;
    for (int y = 0; y < kAboutHeight; ++y) {
        for (int x = 0; x < kAboutWidth; ++x) {
            AboutColour c = about_pixel(about.display(), x, y);
            EXPECT_EQ(c.red, 0);
            EXPECT_EQ(c.blue, 0);
            EXPECT_LE(c.green, 112);
            if (c.green >= 56) {
                ++bright;
            }
        }
    }
    EXPECT_GE(bright, 1);
    EXPECT_LE(bright, 40);
}

TEST(AboutAnimation, SparksStayOffTheOutermostRowsAndColumns) {
    // The largest numbers the ranges allow: row 158, column 318. Smoothed one row down
    // they reach row 159 but never column 319.
    AboutAnimation about(cycle({157, 317}));
    about.frame();
    EXPECT_GT(about_pixel(about.display(), 318, 159).green, 0);
    // At column 318 the dx = +2 neighbours fall off, so the weights sum to 10 + 267 + 10 = 287;
    // both sparks land on (318, 158), and 64 × 255 / 287 = 56 means the green-64 one is left
    // there.
    EXPECT_EQ(about_pixel(about.display(), 318, 159).green, 64 * 255 / 287);
    AboutAnimation low(cycle({0, 0}));
    low.frame();
    // {0, 0} puts both sparks at (1, 1), the lowest place the ranges allow.
    EXPECT_GT(low.display()[(159 - 2) * 960 + 3 * 1 + 1], 0);  // (1, 1) moved to (1, 2)
    // Row 0 averages only itself, so nothing from row 1 rises into it.
    EXPECT_EQ(about_pixel(low.display(), 1, 0).green, 0);
}

struct TextCase {
    std::string text;
    int left;
};

TEST(AboutText, LinesAreCentred) {
    // Lines are centred on 24 pixels per character: "vantik 2" needs 8 × 24 = 192 and starts at
    // (320 - 192) / 2 = 64; "1" starts at 148, but its empty first glyph column puts the first red
    // pixel at 152.
    const TextCase cases[] = {
        {"vantik 2", 64}, {"openssl", 76}, {"fun", 124}, {"zlib", 112},
        {"have", 112},    {"1", 152},  // the digit 1 has no cell in its first column
    };
    for (const auto& c : cases) {
        Canvas canvas = black();
        about_draw_text(canvas.data(), c.text, 20, {255, 255, 255});
        int left = kAboutWidth;
        int top = kAboutHeight;
        int bottom = -1;
        for (int y = 0; y < kAboutHeight; ++y) {
            for (int x = 0; x < kAboutWidth; ++x) {
                if (about_pixel(canvas.data(), x, y).red != 0) {
                    left = std::min(left, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
            }
        }
        EXPECT_EQ(left, c.left) << c.text;
        EXPECT_EQ(top, 20) << c.text;
        // Seven glyph rows of four pixels reach row 47 at most.
        EXPECT_LE(bottom, 20 + 27) << c.text;
    }
}

TEST(AboutText, CellsAreFourByFourBlocksAdvancingBy24) {
    Canvas canvas = black();
    about_draw_text(canvas.data(), "ii", 20, {0, 255, 0});
    // "I" is 0E 04 04 ...: the top row fills glyph columns 1 to 3, four pixels each.
    // Two characters start at x = 136 and x = 160.
    for (int start : {136, 160}) {
        for (int x = start; x < start + 20; ++x) {
            bool set = x >= start + 4 && x < start + 16;
            for (int y = 20; y < 24; ++y) {
                EXPECT_EQ(about_pixel(canvas.data(), x, y).green, set ? 255 : 0) << x << "," << y;
            }
        }
    }
}

TEST(AboutText, OverlongLinesAreClipped) {
    Canvas canvas = black();
    // Forty characters need 960 pixels, so the line starts at (320 - 960) / 2 = -320; cells past
    // either edge are cut, not wrapped, and the buffer is not resized.
    about_draw_text(canvas.data(), "wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww", 150,
                    {255, 255, 255});
    EXPECT_EQ(canvas.size(), kAboutCanvasSize);
    EXPECT_EQ(about_pixel(canvas.data(), 8, 150).red, 255);  // a cell cut at the left edge
}

TEST(AboutFont, CharacterMapping) {
    for (char c = 'a'; c <= 'z'; ++c) {
        EXPECT_EQ(about_glyph(c), about_glyph(static_cast<char>(c - 'a' + 'A'))) << c;
    }
    EXPECT_EQ(about_glyph(','), about_glyph('.'));
    const AboutGlyph blank{};
    // Characters without a glyph, a non-ASCII byte among them, draw blank.
    for (char c : {' ', '!', '-', '@', '\0', static_cast<char>(0xC3)}) {
        EXPECT_EQ(about_glyph(c), blank) << static_cast<int>(c);
    }
    EXPECT_NE(about_glyph('0'), about_glyph('O'));
    EXPECT_EQ(about_glyph('Q'), (AboutGlyph{0x0E, 0x11, 0x11, 0x11, 0x11, 0x0E, 0x03}));

    Canvas lower = black();
    Canvas upper = black();
    about_draw_text(lower.data(), "vantik 2", 20, {255, 255, 255});
    about_draw_text(upper.data(), "VANTIK 2", 20, {255, 255, 255});
    // Case does not matter in drawn text.
    EXPECT_EQ(lower, upper);
}

TEST(AboutPages, LinesFitAndUseTheirColours) {
    EXPECT_EQ(about_page(0).size(), 1u);
    EXPECT_EQ(about_page(0)[0].text, "vantik 2");
    EXPECT_EQ(about_page(0)[0].colour, (AboutColour{255, 255, 255}));
    EXPECT_EQ(about_page(1)[0].colour, (AboutColour{255, 0, 255}));
    ASSERT_EQ(about_page(3).size(), 2u);
    EXPECT_EQ(about_page(3)[0].colour, (AboutColour{255, 255, 0}));
    EXPECT_EQ(about_page(3)[1].colour, (AboutColour{255, 0, 0}));
    EXPECT_EQ(about_page(3)[1].top, 80);
    ASSERT_EQ(about_page(10).size(), 2u);
    EXPECT_EQ(about_page(10)[1].text, "fun");
    EXPECT_EQ(about_page(10)[1].colour, (AboutColour{255, 128, 0}));
    for (int page : {2, 4, 9, 11, 12}) {
        EXPECT_TRUE(about_page(page).empty()) << page;
    }
    // Thirteen characters fit: 13 × 24 = 312 of the 320 columns.
    for (int page = 0; page <= 12; ++page) {
        for (const AboutLine& line : about_page(page)) {
            EXPECT_LE(line.text.size(), 13u) << line.text;
            EXPECT_TRUE(line.top == 20 || line.top == 80) << line.text;
        }
    }
}

// Only text carries red: sparks are green alone, and every page colour tested has red 255.
bool has_red(const std::uint8_t* canvas) {
    for (int y = 0; y < kAboutHeight; ++y) {
        for (int x = 0; x < kAboutWidth; ++x) {
            if (about_pixel(canvas, x, y).red != 0) {
                return true;
            }
        }
    }
    return false;
}

TEST(AboutAnimation, FirstPageOnThe65thFrameAndTheCycleRepeats) {
    AboutAnimation about(cycle({3, 5, 7, 11, 13}));
    // The counter starts at -64 and steps once per frame; page text first shows after it reaches
    // 1.
    EXPECT_EQ(about.counter(), -64);
    for (int frame = 1; frame <= 64; ++frame) {
        about.frame();
    }
    EXPECT_FALSE(has_red(about.display()));  // sparks only, no text yet
    EXPECT_EQ(about.counter(), 0);
    about.frame();
    EXPECT_TRUE(has_red(about.display()));  // "vantik 2" in white
    EXPECT_EQ(about.counter(), 1);
    // A black-on-black start again after page 12: counter 832 wraps to 0.
    for (int frame = 66; frame <= 64 + 832; ++frame) {
        about.frame();
    }
    EXPECT_EQ(about.counter(), 832);
    about.frame();
    EXPECT_EQ(about.counter(), 0);
}

// Animations share no state: a new one starts at -64 with a black display however far an earlier
// one ran.
TEST(AboutAnimation, ReopeningStartsFromBlack) {
    AboutAnimation first(cycle({1, 2, 3}));
    for (int i = 0; i < 70; ++i) {
        first.frame();
    }
    AboutAnimation second(cycle({1, 2, 3}));
    EXPECT_EQ(second.counter(), -64);
    EXPECT_EQ(Canvas(second.display(), second.display() + kAboutCanvasSize), black());
}

}  // namespace
}  // namespace vantik
