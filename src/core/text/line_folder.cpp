/*
 * Rate-limits alike lines per kind: add decides for each line whether it passes, opening a Window
 * for a kind on that kind's first line and closing it once window_ms has passed since then, while
 * flush and flush_all close windows when the caller asks. All three return Fold records only for
 * windows that held something back. A closed kind starts afresh with its next line. The map of
 * windows is the only state the three calls share.
 */
#include "core/text/line_folder.h"

#include <algorithm>

namespace vantik {

LineFolder::Outcome LineFolder::add(const std::string& kind, const std::string& line,
                                    std::uint32_t now) {
    Outcome out;
    auto found = windows_.find(kind);
    // Unsigned subtraction survives the clock wrapping: start 0xFFFFFF00 and now 0x100 give 0x200,
    // so 512 ms have passed.
    if (found != windows_.end() &&
        now - found->second.start >= static_cast<std::uint32_t>(window_ms_)) {
        if (found->second.folded > 0) {
            out.folds.push_back({kind, found->second.folded, found->second.last});
        }
        windows_.erase(found);
        found = windows_.end();
    }
    if (found == windows_.end()) {
        // The largest elapsed time marks the window begun longest ago; the empty check keeps a
        // max_kinds of 0 from searching an empty map.
        if (!windows_.empty() && windows_.size() >= max_kinds_) {
            const auto oldest = std::max_element(
                windows_.begin(), windows_.end(), [now](const auto& a, const auto& b) {
                    return now - a.second.start < now - b.second.start;
                });
            if (oldest->second.folded > 0) {
                out.folds.push_back({oldest->first, oldest->second.folded, oldest->second.last});
            }
            windows_.erase(oldest);
        }
        found = windows_.emplace(kind, Window{now, 0, 0, {}}).first;
    }
    Window& window = found->second;
    // With lines_per_window 2, the first two lines pass and the next three are only counted, which
    // later gives a Fold of 3 with the fifth line as last.
    if (window.passed < lines_per_window_) {
        ++window.passed;
        out.pass = true;
    } else {
        ++window.folded;
        window.last = line;
    }
    return out;
}

std::vector<Fold> LineFolder::flush(std::uint32_t now) {
    std::vector<Fold> out;
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (now - it->second.start >= static_cast<std::uint32_t>(window_ms_)) {
            if (it->second.folded > 0) {
                out.push_back({it->first, it->second.folded, it->second.last});
            }
            it = windows_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

std::vector<Fold> LineFolder::flush_all() {
    std::vector<Fold> out;
    for (const auto& [kind, window] : windows_) {
        if (window.folded > 0) {
            out.push_back({kind, window.folded, window.last});
        }
    }
    windows_.clear();
    return out;
}

std::string without_digits(const std::string& line) {
    std::string kind;
    for (const char c : line) {
        if (c < '0' || c > '9') {
            kind += c;
        }
    }
    return kind;
}

}  // namespace vantik
