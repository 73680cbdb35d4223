/*
 * Wraps a LineFolder whose kinds are the address text, a line break and the line with its digits
 * removed. It turns each fold that LineFolder reports into one summary line.
 */
#include "server/log_folder.h"

namespace vantik {

std::string LogFolder::summary(const Fold& fold) const {
    // The kind begins with the address text, so cutting at the first line break gives the address
    // back.
    const std::string address = fold.kind.substr(0, fold.kind.find('\n'));
    return address + ": " + std::to_string(fold.count) + " more lines in the last " +
           std::to_string((folder_.window_ms() + 999) / 1000) + " s like: " + fold.last;
}

std::vector<std::string> LogFolder::add(const IpAddress& address, const std::string& line,
                                        std::uint32_t now) {
    const LineFolder::Outcome outcome =
        folder_.add(address_text(address) + "\n" + without_digits(line), line, now);
    std::vector<std::string> out;
    for (const Fold& fold : outcome.folds) {
        out.push_back(summary(fold));
    }
    if (outcome.pass) {
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> LogFolder::flush(std::uint32_t now) {
    std::vector<std::string> out;
    for (const Fold& fold : folder_.flush(now)) {
        out.push_back(summary(fold));
    }
    return out;
}

}  // namespace vantik
