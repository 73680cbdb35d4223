/*
 * Checks the pixel layout that draw_chart and draw_number compute for a panel chart at a given
 * corner, and the glyph tables the digits are drawn from. A chart is a 65 by 48 box. The title is
 * at the top, a grid band from 11 to 36 pixels down holds the history curve, and the latest value
 * is printed below it as five-pixel digit cells followed by the unit. Every expectation is written
 * relative to the corner (kX, kY), so the tests check offsets rather than absolute positions.
 */
#include "core/panel/chart.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "core/panel/digit_glyphs.h"

namespace vantik {
namespace {

// The corner is nonzero, so any offset that forgets to add it shows up as a mismatch.
constexpr int kX = 10;
constexpr int kY = 20;

// Pushes the values in order, so the first value becomes the oldest kept one.
History history_of(const std::vector<std::int32_t>& values) {
    History h;
    for (std::int32_t v : values) {
        history_push(h, v);
    }
    return h;
}

TEST(DrawChart, EmptyHistoryShowsGridFrameAndZero) {
    ChartDrawing chart = draw_chart(kX, kY, cpu_chart_style(), History{}, 100, "LOCAL CPU", "%");
    EXPECT_EQ(chart.background, (ChartRect{kX, kY, 65, 48}));
    EXPECT_EQ(chart.title, (ChartText{{kX + 5, kY}, "LOCAL CPU"}));
    // With no samples the printed value is 0, in one cell 5 pixels right and 38 down. The unit
    // follows one empty cell after that cell's 5-pixel width, at 5 + 5 + 5 = 15.
    EXPECT_EQ(chart.digits, (std::vector<DigitCell>{{{kX + 5, kY + 38}, 0}}));
    EXPECT_EQ(chart.unit, (ChartText{{kX + 15, kY + 36}, "%"}));
    EXPECT_TRUE(chart.curve.empty());
    EXPECT_EQ(chart.style, cpu_chart_style());
}

TEST(DrawChart, GridAndFrameLines) {
    ChartDrawing chart = draw_chart(kX, kY, cpu_chart_style(), History{}, 100, "REM CPU", "%");
    std::vector<ChartLine> grid;
    for (int i = 0; i <= 8; ++i) {
        grid.push_back({{kX + 8 * i, kY + 11}, {kX + 8 * i, kY + 36}});
    }
    for (int k = 0; k <= 5; ++k) {
        grid.push_back({{kX, kY + 11 + 5 * k}, {kX + 64, kY + 11 + 5 * k}});
    }
    EXPECT_EQ(chart.grid, grid);
    // The border runs around 0..64 by 0..47, while the two band edges stop one pixel short, at 63.
    const std::vector<ChartLine> frame = {
        {{kX, kY}, {kX + 64, kY}},           {{kX + 64, kY}, {kX + 64, kY + 47}},
        {{kX + 64, kY + 47}, {kX, kY + 47}}, {{kX, kY + 47}, {kX, kY}},
        {{kX, kY + 11}, {kX + 63, kY + 11}}, {{kX, kY + 36}, {kX + 63, kY + 36}},
    };
    EXPECT_EQ(chart.frame, frame);
}

struct CurveCase {
    const char* what;
    std::vector<std::int32_t> values;
    std::int32_t maximum;
    std::vector<int> y_offsets;  // of each point, oldest first
};

TEST(DrawChart, CurveClampsAndDividesInIntegers) {
    // Each y offset is 36 - 25 * value / maximum in integer division, clamped to 11..36. For
    // example, 50 of 100 gives 25 * 50 / 100 = 12, so 24, and 4 of 100 gives 1, so 35. The huge
    // case needs 1073741823 * 25 formed without 32-bit overflow.
    const CurveCase cases[] = {
        {"zero at the bottom, maximum at the top", {0, 100}, 100, {36, 11}},
        {"integer division", {50, 3, 99, 4}, 100, {24, 36, 12, 35}},
        {"above the maximum drawn at the top", {150, 101}, 100, {11, 11}},
        {"negative drawn at the bottom", {-20, -2147483647 - 1}, 100, {36, 36}},
        {"all-zero traffic scaled to 1", {0, 0, 0}, 1, {36, 36, 36}},
        {"a single 500 among zeros reaches the top", {0, 500, 0}, 500, {36, 11, 36}},
        {"huge values do not overflow", {2147483647, 1073741823}, 2147483647, {11, 24}},
        {"a maximum below 1 is taken as 1", {0, 1, 5}, 0, {36, 11, 11}},
    };
    for (const auto& c : cases) {
        History h = history_of(c.values);
        ChartDrawing chart =
            draw_chart(kX, kY, traffic_chart_style(), h, c.maximum, "UPLINK", "KB/s");
        ASSERT_EQ(chart.curve.size(), c.y_offsets.size()) << c.what;
        const int n = static_cast<int>(c.values.size());
        for (int i = 0; i < n; ++i) {
            // Points are 2 pixels apart and the newest (i = n - 1) lands at kX + 64. With n = 2
            // the oldest sits at kX + 62.
            EXPECT_EQ(chart.curve[i], (ChartPoint{kX + 2 * i - 2 * n + 66, kY + c.y_offsets[i]}))
                << c.what << " point " << i;
        }
    }
}

TEST(DrawChart, FullHistoryEndsAtTheRightEdge) {
    // Forty pushes leave 33 kept values, whose 2-pixel spacing spans exactly 0 to 64.
    std::vector<std::int32_t> values(40, 7);
    ChartDrawing chart =
        draw_chart(kX, kY, cpu_chart_style(), history_of(values), 100, "LOCAL CPU", "%");
    ASSERT_EQ(chart.curve.size(), 33u);
    EXPECT_EQ(chart.curve.front().x, kX);
    EXPECT_EQ(chart.curve.back().x, kX + 64);
}

TEST(DrawChart, PrintsTheLastValueUnclamped) {
    ChartDrawing chart =
        draw_chart(kX, kY, cpu_chart_style(), history_of({150}), 100, "REM CPU", "%");
    // The digits show 150 even though the curve clamps it. Three cells push the unit to 5 + 15 + 5
    // = 25.
    EXPECT_EQ(chart.digits,
              (std::vector<DigitCell>{
                  {{kX + 5, kY + 38}, 1}, {{kX + 10, kY + 38}, 5}, {{kX + 15, kY + 38}, 0}}));
    EXPECT_EQ(chart.unit.at, (ChartPoint{kX + 25, kY + 36}));
}

struct NumberCase {
    std::int32_t value;
    std::vector<int> glyphs;
};

TEST(DrawNumber, CellsOfFivePixelsThenUnit) {
    // Each digit sits in a 5-pixel cell 2 pixels below the number's top, and the unit starts one
    // empty cell after the last digit. A negative number begins with kMinusGlyph, and INT_MIN
    // prints its full magnitude, 2147483648.
    const NumberCase cases[] = {
        {0, {0}},
        {2, {2}},
        {1234567890, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0}},
        {-7, {kMinusGlyph, 7}},
        {INT_MIN, {kMinusGlyph, 2, 1, 4, 7, 4, 8, 3, 6, 4, 8}},
    };
    for (const auto& c : cases) {
        NumberDrawing number = draw_number(100, 200, c.value, "KB/s");
        ASSERT_EQ(number.digits.size(), c.glyphs.size()) << c.value;
        for (std::size_t i = 0; i < c.glyphs.size(); ++i) {
            EXPECT_EQ(number.digits[i],
                      (DigitCell{{100 + 5 * static_cast<int>(i), 202}, c.glyphs[i]}))
                << c.value;
        }
        const int after = 100 + 5 * static_cast<int>(c.glyphs.size());
        EXPECT_EQ(number.unit, (ChartText{{after + 5, 200}, "KB/s"})) << c.value;
    }
}

TEST(DigitGlyphs, StripHoldsTheTenDigitsFiveApart) {
    for (int d = 0; d <= 9; ++d) {
        bool any = false;
        for (int row = 0; row < kGlyphHeight; ++row) {
            for (int col = 0; col < kGlyphWidth; ++col) {
                // The strip places digit d's columns from 5 * d onward, so strip column 5 * d +
                // col must match the glyph table pixel for pixel.
                EXPECT_EQ(digit_strip_pixel(5 * d + col, row), digit_glyph_pixel(d, col, row));
                any = any || digit_glyph_pixel(d, col, row);
            }
        }
        EXPECT_TRUE(any) << d;
    }
    // Points past the ten digits, or below a glyph, read as unlit.
    EXPECT_FALSE(digit_strip_pixel(50, 3));
    EXPECT_FALSE(digit_strip_pixel(-1, 3));
    EXPECT_FALSE(digit_glyph_pixel(3, 0, 7));
    // Every glyph fits in five columns, and no two digits look alike.
    for (int a = 0; a <= kMinusGlyph; ++a) {
        for (std::uint8_t row : digit_glyphs()[a]) {
            // A row value below 32 uses at most its low five bits.
            EXPECT_LT(row, 32) << a;
        }
        // The outer loop runs up to and including kMinusGlyph, so the minus sign is also checked
        // against every digit.
        for (int b = a + 1; b <= kMinusGlyph; ++b) {
            EXPECT_NE(digit_glyphs()[a], digit_glyphs()[b]) << a << " " << b;
        }
    }
}

TEST(ChartStyles, Colours) {
    EXPECT_EQ(cpu_chart_style(),
              (ChartStyle{{255, 255, 0}, {96, 96, 0}, {128, 128, 0}, {192, 192, 0}}));
    EXPECT_EQ(traffic_chart_style(),
              (ChartStyle{{255, 0, 255}, {96, 0, 64}, {128, 0, 128}, {192, 0, 192}}));
}

}  // namespace
}  // namespace vantik
