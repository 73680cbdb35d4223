/*
 * Turns /proc/stat into per-processor idle and user times. read_processor_times reads the file
 * into memory and takes the clock tick from sysconf. parse_processor_times walks the text line by
 * line, takes the first four or five numbers of each cpuN line and converts ticks to 100-ns units.
 */
#include "platform/cpu_times.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace vantik {

namespace {

constexpr std::uint64_t kUnitsPerSecond = 10'000'000;  // 100-ns units

// Reads the next decimal field after blanks; false when there is none.
bool next_number(std::string_view line, std::size_t& pos, std::uint64_t& value) {
    while (pos < line.size() && line[pos] == ' ') {
        ++pos;
    }
    // A field that does not start with a digit, or a line that has ended, makes the caller treat
    // the line as malformed.
    if (pos >= line.size() || line[pos] < '0' || line[pos] > '9') {
        return false;
    }
    value = 0;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(line[pos] - '0');
        ++pos;
    }
    return true;
}

}  // namespace

bool parse_processor_times(std::string_view text, std::uint64_t ticks_per_second,
                           std::vector<ProcessorTimes>& out) {
    out.clear();
    if (ticks_per_second == 0) {
        return false;
    }
    // For example, 100 ticks per second gives 100,000 units per tick.
    std::uint64_t scale = kUnitsPerSecond / ticks_per_second;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is still parsed; the loop ends once the rest is empty.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // "cpuN user nice system idle iowait ...": the summary line "cpu " is skipped.
        if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') {
            continue;
        }
        std::size_t pos = 3;
        // Skips the processor number; the fields follow it.
        while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
            ++pos;
        }
        std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
        if (!next_number(line, pos, user) || !next_number(line, pos, nice) ||
            !next_number(line, pos, system) || !next_number(line, pos, idle)) {
            // One malformed processor line discards every entry found so far.
            out.clear();
            return false;
        }
        next_number(line, pos, iowait);  // absent on very old kernels
        // For example, user 50, nice 10, idle 900 and iowait 100 at 100 Hz give idle 1000 *
        // 100,000 = 100,000,000 units (10 s) and user 6,000,000.
        out.push_back({(idle + iowait) * scale, (user + nice) * scale});
    }
    return !out.empty();
}

bool read_processor_times(std::vector<ProcessorTimes>& out) {
    out.clear();
    std::FILE* file = std::fopen("/proc/stat", "r");
    if (file == nullptr) {
        return false;
    }
    std::string text;
    char buffer[4096];
    std::size_t n;
    // /proc/stat holds a few lines per processor; a bound keeps a strange file harmless.
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < (1u << 22)) {
        text.append(buffer, n);
    }
    std::fclose(file);
    long ticks = sysconf(_SC_CLK_TCK);
    // Checked after the file is read, so a bad tick rate also leaves `out` empty.
    if (ticks <= 0) {
        return false;
    }
    return parse_processor_times(text, static_cast<std::uint64_t>(ticks), out);
}

}  // namespace vantik
