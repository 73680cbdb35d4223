#pragma once
// The performance panel of a connection: local and remote processor load and the
// traffic in both directions, each a History drawn as a strip chart.
//
// The owner calls panel_init once, panel_tick every 1000 ms with the link's byte
// counters, panel_push_remote_cpu when the server reports its load, and paints what
// panel_draw returns. Traffic is pushed in KB/s: the counter difference (modulo 2^32,
// so a wrap is harmless) divided by 1024, rounded down. Not thread-safe: one owner.
#include <cstdint>
#include <functional>
#include <vector>

#include "core/panel/chart.h"
#include "core/panel/cpu_meter.h"
#include "core/panel/history.h"

namespace vantik {

struct Panel {
    CpuMeter cpu_meter;
    std::uint32_t last_bytes_received = 0;  // the link's counters at the last sample
    std::uint32_t last_bytes_sent = 0;
    History local_cpu_history;
    History remote_cpu_history;
    History downlink_history;
    History uplink_history;
};

// Fresh histories, the counters as baselines, and the CPU meter's first reading.
void panel_init(Panel& panel, std::uint32_t bytes_received, std::uint32_t bytes_sent,
                ProcessorTimesSource cpu_source = system_processor_times());

// The server's reported load; drawn at the next tick.
void panel_push_remote_cpu(Panel& panel, std::int32_t value);

// One sample: pushes `local_cpu` and the traffic since the last sample.
void panel_sample(Panel& panel, std::int32_t local_cpu, std::uint32_t bytes_received,
                  std::uint32_t bytes_sent);

// panel_sample with the CPU meter's reading.
void panel_tick(Panel& panel, std::uint32_t bytes_received, std::uint32_t bytes_sent);

// Converts a point in the client window's dialog units to pixels.
using DialogToPixels = std::function<ChartPoint(int x, int y)>;

// The four charts in drawing order, each at its corner (dialog units, converted):
// "LOCAL CPU" (231, 42) and "REM CPU" (186, 42) scaled to 100 with "%",
// "UPLINK" (231, 80) and "DOWNLINK" (186, 80) scaled to their peak with "KB/s".
std::vector<ChartDrawing> panel_draw(const Panel& panel, const DialogToPixels& to_pixels);

}  // namespace vantik
