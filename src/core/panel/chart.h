#pragma once
// What one 65 x 48 strip chart of the performance panel draws, as plain shapes in
// pixels, listed in painting order: background, title, digits, unit, grid, curve,
// frame. A painter draws each list one to one in the colour the ChartStyle names.
//
// Lines include both end points. The curve is a polyline through its points (the
// newest point lies on the frame's right edge, which is drawn over it). Texts are
// placed by the top-left corner of their text cell, in the chart font.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/panel/history.h"

namespace vantik {

inline constexpr int kChartWidth = 65;
inline constexpr int kChartHeight = 48;
inline constexpr const char* kChartFontFace = "Courier New";
inline constexpr int kChartFontHeight = 13;  // pixels, normal weight

struct PanelColour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const PanelColour&) const = default;
};

struct ChartStyle {
    PanelColour text;  // title, digits, unit and curve
    PanelColour background;
    PanelColour grid;
    PanelColour frame;
    bool operator==(const ChartStyle&) const = default;
};

// Yellow on olive, for "LOCAL CPU" and "REM CPU".
const ChartStyle& cpu_chart_style();
// Magenta on purple, for "UPLINK" and "DOWNLINK".
const ChartStyle& traffic_chart_style();

struct ChartPoint {
    int x = 0;
    int y = 0;
    bool operator==(const ChartPoint&) const = default;
};

struct ChartLine {
    ChartPoint from;
    ChartPoint to;
    bool operator==(const ChartLine&) const = default;
};

struct ChartRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ChartRect&) const = default;
};

struct ChartText {
    ChartPoint at;
    std::string text;
    bool operator==(const ChartText&) const = default;
};

// A 5 x 7 digit cell: glyph 0 to 9 from the digit strip, or kMinusGlyph.
struct DigitCell {
    ChartPoint at;
    int glyph = 0;
    bool operator==(const DigitCell&) const = default;
};

struct NumberDrawing {
    std::vector<DigitCell> digits;
    ChartText unit;
};

// A value in decimal at (x, y): one 5-pixel cell per character at (x + 5i, y + 2), then
// the unit text at (x + 5, y) past the last cell. A negative value starts with a minus
// cell (kMinusGlyph), since the strip only holds the digits.
NumberDrawing draw_number(int x, int y, std::int32_t value, std::string_view unit);

struct ChartDrawing {
    ChartStyle style;
    ChartRect background;           // style.background
    ChartText title;                // style.text
    std::vector<DigitCell> digits;  // style.text
    ChartText unit;                 // style.text
    std::vector<ChartLine> grid;    // style.grid: nine vertical, six horizontal
    std::vector<ChartPoint> curve;  // style.text; empty without samples
    std::vector<ChartLine> frame;   // style.frame
};

// The chart at (x, y). Samples are clamped to 0 ... maximum and drawn two pixels apart,
// oldest first, the newest at x + 64: y + 36 for 0, y + 11 for the maximum (integer
// division). The number printed is history.last, unclamped. A maximum below 1 is taken
// as 1.
ChartDrawing draw_chart(int x, int y, const ChartStyle& style, const History& history,
                        std::int32_t maximum, std::string_view title, std::string_view unit);

}  // namespace vantik
