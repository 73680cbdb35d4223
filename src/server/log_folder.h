#pragma once
// Keeps a flood of connections from one address from flooding the log. Lines are alike
// when they come from the same address and differ only in their digits (client numbers,
// ports, counts). Of alike lines, the first `lines_per_window` of each window are written
// and the rest only counted; the count comes out as one line when the window has ended
// ("ADDRESS: N more lines like: LAST ONE"). At most `max_kinds` kinds of line are
// followed; when full, the one begun longest ago is summed up and dropped. Not locked:
// the caller serialises.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/ip_address.h"

namespace vantik {

class LogFolder {
public:
    LogFolder(int window_ms, int lines_per_window, std::size_t max_kinds)
        : window_ms_(window_ms), lines_per_window_(lines_per_window), max_kinds_(max_kinds) {}

    // The lines to write now for `line` from `address` at `now`: the line itself, after
    // the summary of the address's previous window when that had folded lines; or nothing
    // when this line is folded.
    std::vector<std::string> add(const IpAddress& address, const std::string& line,
                                 std::uint32_t now);
    // Summaries of windows that have ended by `now`; their kinds are forgotten.
    std::vector<std::string> flush(std::uint32_t now);

private:
    struct Window {
        std::uint32_t start = 0;
        int written = 0;
        int folded = 0;
        std::string last;  // the latest folded line
    };
    using Kind = std::pair<IpAddress, std::string>;  // address, line without digits
    std::string summary(const Kind& kind, const Window& window) const;

    int window_ms_;
    int lines_per_window_;
    std::size_t max_kinds_;
    std::map<Kind, Window> windows_;
};

}  // namespace vantik
