#pragma once
// The machine's processor load for "Aux "/"CPU ": the share of time, over all processors,
// not spent idle (or waiting for I/O) between two readings of /proc/stat's "cpu" line.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantik {

struct CpuTotals {
    std::uint64_t busy = 0;
    std::uint64_t idle = 0;
};

// Parses the summary "cpu" line of /proc/stat's text; nullopt when it is missing or bad.
std::optional<CpuTotals> parse_cpu_totals(std::string_view proc_stat);

// Percent 0 .. 100 busy between two readings; 0 when no time passed.
int cpu_load_percent(const CpuTotals& before, const CpuTotals& after);

// Reads /proc/stat and returns the load since the previous call (since construction for
// the first call).
class CpuLoadMeter {
public:
    CpuLoadMeter();
    int sample();

private:
    CpuTotals last_;
};

}  // namespace vantik
