#pragma once
// Keeps a flood of connections from one address from flooding the log. Lines are alike
// when they come from the same address and differ only in their digits (client numbers,
// ports, counts). Of alike lines, the first `lines_per_window` of each window are written
// and the rest only counted; the count comes out as one line when the window has ended
// ("ADDRESS: N more lines like: LAST ONE"). At most `max_kinds` kinds of line are
// followed; when full, the one begun longest ago is summed up and dropped. Not locked:
// the caller serialises.
#include <cstdint>
#include <string>
#include <vector>

#include "core/text/line_folder.h"
#include "platform/ip_address.h"

namespace vantik {

class LogFolder {
public:
    LogFolder(int window_ms, int lines_per_window, std::size_t max_kinds)
        : folder_(window_ms, lines_per_window, max_kinds) {}

    // The lines to write now for `line` from `address` at `now`: the line itself, after
    // the summary of the address's previous window when that had folded lines; or nothing
    // when this line is folded.
    std::vector<std::string> add(const IpAddress& address, const std::string& line,
                                 std::uint32_t now);
    // Summaries of windows that have ended by `now`; their kinds are forgotten.
    std::vector<std::string> flush(std::uint32_t now);

private:
    std::string summary(const Fold& fold) const;

    LineFolder folder_;  // kinds: the address's text, a line break, the line without digits
};

}  // namespace vantik
