/*
 * Measures overall CPU load from the first line of /proc/stat. parse_cpu_totals splits its
 * counters into idle time (idle plus iowait) and busy time (the other fields among the first
 * eight). CpuLoadMeter keeps the previous reading, so each sample() reports the load since the
 * previous call, or since construction for the first call.
 */
#include "server/cpu_load.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace vantik {

std::optional<CpuTotals> parse_cpu_totals(std::string_view proc_stat) {
    const auto end = proc_stat.find('\n');
    std::string line(proc_stat.substr(0, end));
    std::istringstream in(line);
    std::string label;
    in >> label;
    if (label != "cpu") {
        return std::nullopt;
    }
    // user nice system idle iowait irq softirq steal (guest time is inside user and nice)
    std::uint64_t fields[8] = {};
    int count = 0;
    while (count < 8 && in >> fields[count]) {
        ++count;
    }
    // With fewer than four numbers there is no idle field, so the line is rejected.
    if (count < 4) {
        return std::nullopt;
    }
    CpuTotals totals;
    totals.idle = fields[3] + fields[4];
    for (int i = 0; i < count; ++i) {
        if (i != 3 && i != 4) {
            totals.busy += fields[i];
        }
    }
    return totals;
}

int cpu_load_percent(const CpuTotals& before, const CpuTotals& after) {
    // A counter that went down counts as no time spent.
    const std::uint64_t busy = after.busy >= before.busy ? after.busy - before.busy : 0;
    const std::uint64_t idle = after.idle >= before.idle ? after.idle - before.idle : 0;
    if (busy + idle == 0) {
        return 0;
    }
    // Rounds to the nearest percent: busy 1 and idle 2 give (100 + 1) / 3 = 33.
    return static_cast<int>((busy * 100 + (busy + idle) / 2) / (busy + idle));
}

namespace {
CpuTotals read_totals() {
    std::ifstream file("/proc/stat");
    std::string line;
    std::getline(file, line);
    // An unreadable or malformed line gives all-zero totals.
    return parse_cpu_totals(line).value_or(CpuTotals{});
}
}  // namespace

CpuLoadMeter::CpuLoadMeter() : last_(read_totals()) {}

int CpuLoadMeter::sample() {
    const CpuTotals now = read_totals();
    const int percent = cpu_load_percent(last_, now);
    last_ = now;
    return percent;
}

}  // namespace vantik
