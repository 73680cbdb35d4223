/*
 * Ties the CPU meter and the link's byte counters to four Histories. panel_init sets the
 * baselines. panel_tick or panel_sample pushes one value into the local CPU history and one into
 * each traffic history, while panel_push_remote_cpu fills the fourth on its own. panel_draw turns
 * all four into charts in a fixed order.
 */
#include "core/panel/panel.h"

namespace vantik {

void panel_init(Panel& panel, std::uint32_t bytes_received, std::uint32_t bytes_sent,
                ProcessorTimesSource cpu_source) {
    // Resetting first clears every history and counter before the meter takes its baseline
    // reading.
    panel = Panel{};
    cpu_meter_init(panel.cpu_meter, std::move(cpu_source));
    panel.last_bytes_received = bytes_received;
    panel.last_bytes_sent = bytes_sent;
}

void panel_push_remote_cpu(Panel& panel, std::int32_t value) {
    history_push(panel.remote_cpu_history, value);
}

void panel_sample(Panel& panel, std::int32_t local_cpu, std::uint32_t bytes_received,
                  std::uint32_t bytes_sent) {
    history_push(panel.local_cpu_history, local_cpu);
    // Unsigned subtraction wraps: a last count of 4294967000 and a new count of 200 give 496
    // bytes, which is 0 KB/s after dividing by 1024. The quotient is at most 4194303, so it fits
    // an int32.
    std::uint32_t received = bytes_received - panel.last_bytes_received;
    history_push(panel.downlink_history, static_cast<std::int32_t>(received / 1024));
    panel.last_bytes_received = bytes_received;
    std::uint32_t sent = bytes_sent - panel.last_bytes_sent;
    history_push(panel.uplink_history, static_cast<std::int32_t>(sent / 1024));
    panel.last_bytes_sent = bytes_sent;
}

void panel_tick(Panel& panel, std::uint32_t bytes_received, std::uint32_t bytes_sent) {
    panel_sample(panel, cpu_meter_sample(panel.cpu_meter), bytes_received, bytes_sent);
}

std::vector<ChartDrawing> panel_draw(const Panel& panel, const DialogToPixels& to_pixels) {
    struct Placement {
        int x;
        int y;
        const History& history;
        bool traffic;
        const char* title;
    };
    const Placement placements[] = {
        {231, 42, panel.local_cpu_history, false, "LOCAL CPU"},
        {186, 42, panel.remote_cpu_history, false, "REM CPU"},
        {231, 80, panel.uplink_history, true, "UPLINK"},
        {186, 80, panel.downlink_history, true, "DOWNLINK"},
    };
    std::vector<ChartDrawing> charts;
    for (const Placement& p : placements) {
        ChartPoint corner = to_pixels(p.x, p.y);
        if (p.traffic) {
            // Traffic charts scale to their own peak, which history_push keeps at 1 or more; CPU
            // charts use a fixed 100.
            charts.push_back(draw_chart(corner.x, corner.y, traffic_chart_style(), p.history,
                                        p.history.peak, p.title, "KB/s"));
        } else {
            charts.push_back(
                draw_chart(corner.x, corner.y, cpu_chart_style(), p.history, 100, p.title, "%"));
        }
    }
    return charts;
}

}  // namespace vantik
