#pragma once
// Cumulative per-processor times since boot, in units of 100 ns, from /proc/stat.
// "user" is time in user mode (niced included); "idle" is time with nothing to run
// (waiting for I/O included). Kernel time is not reported.
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantik {

struct ProcessorTimes {
    std::uint64_t idle = 0;
    std::uint64_t user = 0;
};

// Parses the text of /proc/stat: one entry per "cpuN" line, in file order; the "cpu"
// summary line is skipped. `ticks_per_second` is the kernel's clock tick (USER_HZ).
// False when no processor line is found or a processor line is malformed.
bool parse_processor_times(std::string_view text, std::uint64_t ticks_per_second,
                           std::vector<ProcessorTimes>& out);

// Reads /proc/stat now. False when it cannot be read or parsed; `out` is then empty.
bool read_processor_times(std::vector<ProcessorTimes>& out);

}  // namespace vantik
