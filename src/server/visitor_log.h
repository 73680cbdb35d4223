#pragma once
// The log lines about visitors (connections not logged in yet), bounded however many
// sources they come from. Each line first passes the LogFolder (a few alike lines per
// address and window, the rest counted); what comes out is then bounded in all to
// `lines_per_second` (a bucket holding one second's worth). Lines beyond it are left out
// and counted with their sources; one summary line every `summary_ms` says how many were
// left out and from how many sources. Lines about logged-in clients do not pass here and
// are never dropped. Not locked: the caller serialises. Times are monotonic milliseconds
// passed in, so tests drive the clock.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/ip_address.h"
#include "server/log_folder.h"

namespace vantik {

class VisitorLog {
public:
    VisitorLog(int fold_window_ms, int fold_lines, std::size_t max_kinds, int lines_per_second,
               int summary_ms);

    // The lines to write now for `line` about a visitor from `address`.
    std::vector<std::string> add(const IpAddress& address, const std::string& line,
                                 std::uint32_t now);
    // Folded summaries whose window has ended and, every `summary_ms` when lines were left
    // out, the summary of those.
    std::vector<std::string> flush(std::uint32_t now);

private:
    // Keeps the lines the bound lets through; counts the rest against `address`.
    void bound(const IpAddress& address, std::vector<std::string>& lines, std::uint32_t now);

    LogFolder folder_;
    std::int64_t per_second_;
    std::int64_t credit_;  // thousandths of a line; a second's worth at most
    std::uint32_t refilled_at_ = 0;
    bool started_ = false;
    int summary_ms_;
    std::uint32_t summary_start_ = 0;
    std::uint64_t left_out_ = 0;
    std::set<IpAddress> left_out_sources_;  // at most kMaxCountedSources
};

}  // namespace vantik
