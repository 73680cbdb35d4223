/*
 * Measures processor load as the share of user time in idle plus user time between two readings.
 * The CpuMeter keeps the sums of the last good reading as the baseline, and cpu_meter_init takes
 * the first one so that cpu_meter_sample has something to compare against.
 */
#include "core/panel/cpu_meter.h"

namespace vantik {

namespace {

struct Reading {
    std::uint64_t total = 0;
    std::uint64_t busy = 0;
};

bool take_reading(const CpuMeter& meter, Reading& reading) {
    if (!meter.query) {
        return false;
    }
    std::vector<ProcessorTimes> times;
    if (!meter.query(times)) {
        return false;
    }
    reading = {};
    for (const ProcessorTimes& t : times) {
        reading.total += t.idle;
        reading.busy += t.user;
    }
    reading.total += reading.busy;
    return true;
}

}  // namespace

ProcessorTimesSource system_processor_times() {
    return read_processor_times;
}

void cpu_meter_init(CpuMeter& meter, ProcessorTimesSource source) {
    meter = CpuMeter{};
    meter.query = std::move(source);
    Reading reading;
    if (take_reading(meter, reading)) {
        meter.previous_total = reading.total;
        meter.previous_busy = reading.busy;
    }
}

std::int32_t cpu_meter_sample(CpuMeter& meter) {
    Reading reading;
    if (!take_reading(meter, reading)) {
        return 0;
    }
    // The unsigned difference cast to signed makes a total that went backwards negative. The + 1
    // keeps the divisor at least 1: busy delta 50 and total delta 99 give 5000 / 100 = 50.
    auto delta_total = static_cast<std::int64_t>(reading.total - meter.previous_total) + 1;
    auto delta_busy = static_cast<std::int64_t>(reading.busy - meter.previous_busy);
    meter.previous_total = reading.total;
    meter.previous_busy = reading.busy;
    if (delta_total <= 0) {
        return 0;
    }
    return static_cast<std::int32_t>(delta_busy * 100 / delta_total);
}

}  // namespace vantik
