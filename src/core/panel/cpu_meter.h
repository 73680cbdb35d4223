#pragma once
// How busy the local processors were between two samples, as a whole percentage:
// user time over idle plus user time, summed over all processors. Kernel time counts
// neither as busy nor in the total.
//
// The meter reads through a ProcessorTimesSource, by default /proc/stat; tests inject
// their own. A reading that fails makes that sample 0 and keeps the previous reading
// as the baseline, so the next good sample covers the whole time since the last good
// one. Without a source every sample is 0. One meter belongs to one thread.
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/cpu_times.h"

namespace vantik {

// Fills the per-processor times; false when they cannot be read.
using ProcessorTimesSource = std::function<bool(std::vector<ProcessorTimes>&)>;

struct CpuMeter {
    std::uint64_t previous_total = 0;  // idle + user over all processors, last good reading
    std::uint64_t previous_busy = 0;   // user over all processors, last good reading
    ProcessorTimesSource query;        // empty: every sample is 0
};

// The source that reads /proc/stat.
ProcessorTimesSource system_processor_times();

// Clears the meter, keeps `source` and takes a first reading as the baseline.
void cpu_meter_init(CpuMeter& meter, ProcessorTimesSource source = system_processor_times());

// Percentage since the previous good reading: (busy delta x 100) / (total delta + 1),
// truncated toward zero. 0 when the reading fails, and 0 (with the new reading as the
// baseline) when the total went backwards, as when a processor goes offline.
std::int32_t cpu_meter_sample(CpuMeter& meter);

}  // namespace vantik
