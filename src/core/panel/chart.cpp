/*
 * Turns a History and a scale into a ChartDrawing of plain shapes, and a value into digit cells
 * plus a unit text. draw_chart calls draw_number for the printed value and fills every other list
 * itself, so its result depends only on its arguments.
 */
#include "core/panel/chart.h"

#include "core/panel/digit_glyphs.h"

namespace vantik {

// Built once on first use and returned by reference, so the reference stays valid for the rest of
// the program.
const ChartStyle& cpu_chart_style() {
    static const ChartStyle style = {{255, 255, 0}, {96, 96, 0}, {128, 128, 0}, {192, 192, 0}};
    return style;
}

const ChartStyle& traffic_chart_style() {
    static const ChartStyle style = {{255, 0, 255}, {96, 0, 64}, {128, 0, 128}, {192, 0, 192}};
    return style;
}

NumberDrawing draw_number(int x, int y, std::int32_t value, std::string_view unit) {
    NumberDrawing number;
    std::string text = std::to_string(value);
    for (char c : text) {
        int glyph = c == '-' ? kMinusGlyph : c - '0';
        number.digits.push_back({{x, y + 2}, glyph});
        // Each character takes one 5-pixel cell, so x ends just past the last cell: 42 at x = 0
        // gives cells at 0 and 5, then x = 10 and the unit at 15.
        x += kGlyphWidth;
    }
    number.unit = {{x + 5, y}, std::string(unit)};
    return number;
}

ChartDrawing draw_chart(int x, int y, const ChartStyle& style, const History& history,
                        std::int32_t maximum, std::string_view title, std::string_view unit) {
    if (maximum < 1) {
        maximum = 1;
    }
    ChartDrawing chart;
    chart.style = style;
    chart.background = {x, y, kChartWidth, kChartHeight};
    chart.title = {{x + 5, y}, std::string(title)};

    NumberDrawing number = draw_number(x + 5, y + 36, history.last, unit);
    chart.digits = std::move(number.digits);
    chart.unit = std::move(number.unit);

    for (int i = 0; i <= 8; ++i) {
        chart.grid.push_back({{x + 8 * i, y + 11}, {x + 8 * i, y + 36}});
    }
    for (int k = 0; k <= 5; ++k) {
        chart.grid.push_back({{x, y + 11 + 5 * k}, {x + 64, y + 11 + 5 * k}});
    }

    for (int i = 0; i < history.count; ++i) {
        std::int64_t v = history_at(history, i);
        if (v < 0) {
            v = 0;
        }
        if (v > maximum) {
            v = maximum;
        }
        // Puts the newest sample at x + 64 and each older one 2 pixels further left: with 33
        // samples i = 0 lands on x, and with one sample it lands on x + 64.
        int px = x + 2 * i - 2 * history.count + 66;
        // v is 64-bit, so v * 25 cannot overflow: with maximum 100 and v 50 the point is 1250 /
        // 100 = 12 pixels above y + 36.
        int py = y + 36 - static_cast<int>(v * 25 / maximum);
        chart.curve.push_back({px, py});
    }

    chart.frame = {
        {{x, y}, {x + 64, y}}, {{x + 64, y}, {x + 64, y + 47}}, {{x + 64, y + 47}, {x, y + 47}},
        {{x, y + 47}, {x, y}}, {{x, y + 11}, {x + 63, y + 11}}, {{x, y + 36}, {x + 63, y + 36}},
    };
    return chart;
}

}  // namespace vantik
