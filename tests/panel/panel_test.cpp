/*
 * Checks the Panel, which holds local CPU, remote CPU, uplink and downlink histories and turns
 * byte counters into kilobytes per second. panel_init records the starting byte counters and a CPU
 * source. panel_sample and panel_tick push new values into the histories. panel_draw converts each
 * chart's position through the given function and returns the four charts in a fixed order.
 */
#include "core/panel/panel.h"

#include <gtest/gtest.h>

#include <memory>

namespace vantik {
namespace {

// Dialog units to pixels, as a window with a 2 x 2 pixel unit would convert them.
ChartPoint doubled(int x, int y) {
    // Doubling keeps expected pixel positions easy to predict.
    return {2 * x, 2 * y};
}

ProcessorTimesSource steady_load() {
    // The counter is shared, so each call returns larger totals. Every reading adds 100 idle and
    // 300 user, which the meter turns into 74.
    auto readings = std::make_shared<std::uint64_t>(0);
    return [readings](std::vector<ProcessorTimes>& out) {
        *readings += 1;
        out = {{*readings * 100, *readings * 300}};
        return true;
    };
}

TEST(Panel, BeforeAnyTickChartsAreEmptyAndShowZero) {
    Panel panel;
    // With a nullptr source the CPU samples are 0.
    panel_init(panel, 5000, 7000, nullptr);
    auto charts = panel_draw(panel, doubled);
    ASSERT_EQ(charts.size(), 4u);
    for (const ChartDrawing& chart : charts) {
        EXPECT_TRUE(chart.curve.empty()) << chart.title.text;
        EXPECT_EQ(chart.digits.size(), 1u) << chart.title.text;
        EXPECT_EQ(chart.digits[0].glyph, 0) << chart.title.text;
    }
}

TEST(Panel, ChartsInOrderAtTheirCorners) {
    Panel panel;
    panel_init(panel, 0, 0, nullptr);
    auto charts = panel_draw(panel, doubled);
    struct Expected {
        const char* title;
        const char* unit;
        ChartPoint corner;
        ChartStyle style;
    };
    const Expected expected[] = {
        {"LOCAL CPU", "%", {462, 84}, cpu_chart_style()},
        {"REM CPU", "%", {372, 84}, cpu_chart_style()},
        {"UPLINK", "KB/s", {462, 160}, traffic_chart_style()},
        {"DOWNLINK", "KB/s", {372, 160}, traffic_chart_style()},
    };
    ASSERT_EQ(charts.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(charts[i].title.text, expected[i].title);
        EXPECT_EQ(charts[i].unit.text, expected[i].unit);
        EXPECT_EQ(charts[i].background, (ChartRect{expected[i].corner.x, expected[i].corner.y,
                                                   kChartWidth, kChartHeight}));
        EXPECT_EQ(charts[i].style, expected[i].style);
    }
}

struct TrafficCase {
    const char* what;
    std::uint32_t last_received;
    std::uint32_t received;
    std::uint32_t last_sent;
    std::uint32_t sent;
    std::int32_t downlink;
    std::int32_t uplink;
};

TEST(Panel, TrafficInKilobytesPerSecond) {
    // A rate is the unsigned 32-bit difference from the last counter, divided by 1024. For
    // example, 0x300 - 0xFFFFFF00 wraps to 1024 and gives 1, and 2047 - 0xFFFFFFFF wraps to 2048
    // and gives 2.
    const TrafficCase cases[] = {
        {"3000 bytes show as 2", 1000, 4000, 0, 0, 2, 0},
        {"below 1024 shows 0", 0, 1023, 0, 1024, 0, 1},
        {"a counter wrap is harmless", 0xFFFFFF00u, 0x300u, 0xFFFFFFFFu, 2047, 1, 2},
        {"directions are kept apart", 0, 10240, 0, 20480, 10, 20},
    };
    for (const auto& c : cases) {
        Panel panel;
        panel_init(panel, c.last_received, c.last_sent, nullptr);
        panel_sample(panel, 0, c.received, c.sent);
        EXPECT_EQ(panel.downlink_history.last, c.downlink) << c.what;
        EXPECT_EQ(panel.uplink_history.last, c.uplink) << c.what;
        // Each sample stores the new counters as the baseline for the next one.
        EXPECT_EQ(panel.last_bytes_received, c.received) << c.what;
        EXPECT_EQ(panel.last_bytes_sent, c.sent) << c.what;
    }
}

TEST(Panel, TickPushesTheMeterAndRemoteValuesWaitForIt) {
    Panel panel;
    panel_init(panel, 0, 0, steady_load());
    // The remote value appears in last at once, and after the tick the remote history holds
    // exactly one entry.
    panel_push_remote_cpu(panel, 42);
    EXPECT_EQ(panel.remote_cpu_history.last, 42);
    EXPECT_EQ(panel.local_cpu_history.count, 0);
    // 2048 bytes since the zero baseline give a downlink of 2 KB/s.
    panel_tick(panel, 2048, 0);
    EXPECT_EQ(panel.local_cpu_history.last, 74);  // user +300, idle +100 per reading
    EXPECT_EQ(panel.downlink_history.last, 2);
    EXPECT_EQ(panel.remote_cpu_history.count, 1);
}

TEST(Panel, TrafficChartScaledToItsPeak) {
    Panel panel;
    panel_init(panel, 0, 0, nullptr);
    std::uint32_t received = 0;
    // This pushes 0, 500 and 0 KB of downlink, so 500 becomes the peak the chart is scaled to.
    for (std::uint32_t kb : {0u, 500u, 0u}) {
        received += kb * 1024;
        panel_sample(panel, 0, received, 0);
    }
    auto charts = panel_draw(panel, doubled);
    // Index 3 is DOWNLINK in panel_draw's order.
    const ChartDrawing& downlink = charts[3];
    ASSERT_EQ(downlink.curve.size(), 3u);
    EXPECT_EQ(downlink.curve[1].y, 160 + 11);  // the 500 at the top line
    EXPECT_EQ(downlink.curve[2].y, 160 + 36);
}

}  // namespace
}  // namespace vantik
