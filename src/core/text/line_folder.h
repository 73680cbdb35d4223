#pragma once
// Keeps a flood of alike lines from flooding a log or a terminal. The caller names each
// line's kind (lines of one kind are alike). Of each kind, the first `lines_per_window` of
// a window of `window_ms` are let through and the rest only counted; when the window has
// ended, a Fold tells how many were held back and the latest of them. At most `max_kinds`
// kinds are followed; when full, the one begun longest ago is summed up and dropped. The
// time comes from the caller (milliseconds that may wrap), so tests drive it. Not locked:
// the caller serialises.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vantik {

// Lines of one kind held back during one window.
struct Fold {
    std::string kind;
    int count = 0;
    std::string last;  // the latest line held back
};

class LineFolder {
public:
    LineFolder(int window_ms, int lines_per_window, std::size_t max_kinds)
        : window_ms_(window_ms), lines_per_window_(lines_per_window), max_kinds_(max_kinds) {}

    struct Outcome {
        std::vector<Fold> folds;  // windows that ended before this line, to tell first
        bool pass = false;        // the line itself is let through
    };
    // A `line` of `kind` at `now`.
    Outcome add(const std::string& kind, const std::string& line, std::uint32_t now);
    // The folds of windows that have ended by `now`; their kinds are forgotten.
    std::vector<Fold> flush(std::uint32_t now);
    // Every fold still open, whether or not its window has ended; everything is forgotten.
    std::vector<Fold> flush_all();

    int window_ms() const { return window_ms_; }

private:
    struct Window {
        std::uint32_t start = 0;
        int passed = 0;
        int folded = 0;
        std::string last;
    };

    int window_ms_;
    int lines_per_window_;
    std::size_t max_kinds_;
    std::map<std::string, Window> windows_;
};

// `line` with its digits left out: lines that differ only in numbers (ports, counts,
// client numbers) are of one kind.
std::string without_digits(const std::string& line);

}  // namespace vantik
