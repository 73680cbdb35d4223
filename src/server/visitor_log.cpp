/*
 * Bounds the visitor log lines. Every line first goes through folder_, and then bound() applies a
 * token bucket to what comes out. Each line costs 1000 thousandths, and the bucket refills at
 * per_second_ thousandths per millisecond, which is per_second_ lines a second. Dropped lines are
 * counted together with the addresses they came from. flush() adds one summary line once
 * summary_ms have passed since the first dropped line.
 */
#include "server/visitor_log.h"

#include <algorithm>

namespace vantik {

namespace {
// Caps how many distinct addresses are remembered; at the cap, the summary says "at least".
constexpr std::size_t kMaxCountedSources = 65536;
}  // namespace

// Both rates are raised to at least 1, and the bucket starts full: one second's worth.
VisitorLog::VisitorLog(int fold_window_ms, int fold_lines, std::size_t max_kinds,
                       int lines_per_second, int summary_ms)
    : folder_(fold_window_ms, fold_lines, max_kinds),
      per_second_(std::max(1, lines_per_second)),
      credit_(per_second_ * 1000),
      summary_ms_(std::max(1, summary_ms)) {}

void VisitorLog::bound(const IpAddress& address, std::vector<std::string>& lines,
                       std::uint32_t now) {
    // The first call sets the refill baseline, so time before it earns no credit.
    if (!started_) {
        started_ = true;
        refilled_at_ = now;
    }
    // Unsigned subtraction keeps the elapsed time right when the millisecond clock wraps. Example:
    // 10 lines a second and 250 ms elapsed give 2500 thousandths, which is two lines and a half.
    credit_ = std::min<std::int64_t>(per_second_ * 1000,
                                     credit_ + std::int64_t{now - refilled_at_} * per_second_);
    refilled_at_ = now;
    std::vector<std::string> kept;
    for (std::string& line : lines) {
        if (credit_ >= 1000) {
            credit_ -= 1000;
            kept.push_back(std::move(line));
            continue;
        }
        // The summary period starts at the first line left out.
        if (left_out_ == 0) {
            summary_start_ = now;
        }
        ++left_out_;
        if (left_out_sources_.size() < kMaxCountedSources) {
            left_out_sources_.insert(address);
        }
    }
    lines = std::move(kept);
}

std::vector<std::string> VisitorLog::add(const IpAddress& address, const std::string& line,
                                         std::uint32_t now) {
    std::vector<std::string> lines = folder_.add(address, line, now);
    bound(address, lines, now);
    return lines;
}

std::vector<std::string> VisitorLog::flush(std::uint32_t now) {
    std::vector<std::string> lines = folder_.flush(now);
    // Folded summaries are charged against the empty address.
    bound(IpAddress{}, lines, now);
    // The summary is written once summary_ms have passed since the first drop; after that the
    // counts start again.
    if (left_out_ > 0 && now - summary_start_ >= static_cast<std::uint32_t>(summary_ms_)) {
        const std::size_t sources = left_out_sources_.size();
        lines.push_back("visitors: " + std::to_string(left_out_) + " lines left out in the last " +
                        std::to_string((summary_ms_ + 999) / 1000) + " s, from " +
                        (sources >= kMaxCountedSources ? "at least " : "") +
                        std::to_string(sources) + " sources");
        left_out_ = 0;
        left_out_sources_.clear();
    }
    return lines;
}

}  // namespace vantik
