#include "server/log_folder.h"

#include <algorithm>

namespace vantik {

std::string LogFolder::summary(const Kind& kind, const Window& window) const {
    return address_text(kind.first) + ": " + std::to_string(window.folded) +
           " more lines in the last " + std::to_string((window_ms_ + 999) / 1000) +
           " s like: " + window.last;
}

std::vector<std::string> LogFolder::add(const IpAddress& address, const std::string& line,
                                        std::uint32_t now) {
    std::vector<std::string> out;
    Kind kind{address, {}};
    for (char c : line) {
        if (c < '0' || c > '9') {
            kind.second += c;
        }
    }
    auto found = windows_.find(kind);
    if (found != windows_.end() &&
        now - found->second.start >= static_cast<std::uint32_t>(window_ms_)) {
        if (found->second.folded > 0) {
            out.push_back(summary(kind, found->second));
        }
        windows_.erase(found);
        found = windows_.end();
    }
    if (found == windows_.end()) {
        if (!windows_.empty() && windows_.size() >= max_kinds_) {
            const auto oldest = std::max_element(
                windows_.begin(), windows_.end(), [now](const auto& a, const auto& b) {
                    return now - a.second.start < now - b.second.start;
                });
            if (oldest->second.folded > 0) {
                out.push_back(summary(oldest->first, oldest->second));
            }
            windows_.erase(oldest);
        }
        found = windows_.emplace(kind, Window{now, 0, 0, {}}).first;
    }
    Window& window = found->second;
    if (window.written < lines_per_window_) {
        ++window.written;
        out.push_back(line);
    } else {
        ++window.folded;
        window.last = line;
    }
    return out;
}

std::vector<std::string> LogFolder::flush(std::uint32_t now) {
    std::vector<std::string> out;
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (now - it->second.start >= static_cast<std::uint32_t>(window_ms_)) {
            if (it->second.folded > 0) {
                out.push_back(summary(it->first, it->second));
            }
            it = windows_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

}  // namespace vantik
