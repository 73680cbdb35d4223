/*
 * Keeps a map from (address or prefix, prefix flag) to the time of the latest login, guarded by
 * one mutex. load fills the map from the file. remember stamps both keys, drops old and surplus
 * entries, then rewrites the file through save. knows_address and knows_prefix look an entry up
 * and compare its age with memory_s_. Entries are dropped only in load and remember; the lookups
 * leave stale entries in place and treat them as unknown.
 */
#include "server/known_sources.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/access/login_guard.h"

namespace vantik {

KnownSources::KnownSources(std::string path, std::size_t max_entries, std::int64_t memory_s)
    : path_(std::move(path)),
      max_entries_(std::max<std::size_t>(2, max_entries)),
      memory_s_(memory_s) {}

bool KnownSources::load(std::int64_t now_s, std::string& error) {
    std::lock_guard lock(mutex_);
    entries_.clear();
    if (path_.empty()) {
        return true;
    }
    std::ifstream file(path_);
    if (!file) {
        // A missing file counts as an empty list, not an error.
        if (errno == ENOENT) {
            return true;
        }
        error = "cannot read " + path_ + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    // Lines beyond max_entries_ are never read. A key that appears twice keeps its later time and
    // counts once.
    while (entries_.size() < max_entries_ && std::getline(file, line)) {
        std::istringstream fields(line);
        std::string source;
        std::int64_t seconds = 0;
        if (!(fields >> source >> seconds)) {
            continue;
        }
        const auto slash = source.find('/');
        const std::optional<IpAddress> address = parse_ip_address(source.substr(0, slash));
        if (!address) {
            continue;
        }
        const bool prefix = slash != std::string::npos;
        // The part before the slash goes through source_prefix, so the key is the one knows_prefix
        // builds. The text after the slash is not read.
        entries_[{prefix ? source_prefix(*address) : *address, prefix}] = seconds;
    }
    forget_old(now_s);
    return true;
}

void KnownSources::forget_old(std::int64_t now_s) {
    // An entry exactly memory_s_ old is dropped, which matches the strict < in the lookups. For
    // example, with 2592000 s and a login at 100, the entry is gone from 2592100.
    std::erase_if(entries_, [&](const auto& entry) { return now_s - entry.second >= memory_s_; });
}

bool KnownSources::knows_address(const IpAddress& address, std::int64_t now_s) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find({address, false});
    return found != entries_.end() && now_s - found->second < memory_s_;
}

bool KnownSources::knows_prefix(const IpAddress& address, std::int64_t now_s) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find({source_prefix(address), true});
    return found != entries_.end() && now_s - found->second < memory_s_;
}

void KnownSources::make_room() {
    // Removes the oldest login one at a time. On a tie in time, min_element takes the first in map
    // order.
    while (entries_.size() > max_entries_) {
        entries_.erase(
            std::min_element(entries_.begin(), entries_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
}

bool KnownSources::remember(const IpAddress& address, std::int64_t now_s, std::string& error) {
    std::lock_guard lock(mutex_);
    forget_old(now_s);
    entries_[{address, false}] = now_s;
    entries_[{source_prefix(address), true}] = now_s;
    make_room();
    // Without a path there is nothing to write, so it always succeeds.
    return path_.empty() || save(error);
}

bool KnownSources::save(std::string& error) const {
    std::string text;
    for (const auto& [key, seconds] : entries_) {
        text += (key.second ? prefix_text(key.first) : address_text(key.first)) + " " +
                std::to_string(seconds) + "\n";
    }
    const std::string temporary = path_ + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    std::size_t done = 0;
    // Writes until everything is done. A short write continues from where it stopped, EINTR
    // retries, and a zero or any other error stops the loop.
    while (written && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        written = n > 0 || (n < 0 && errno == EINTR);
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // The data reaches the disk before the rename, so the renamed file is never empty after a
    // crash.
    written = written && ::fsync(fd) == 0;
    if (fd >= 0 && ::close(fd) != 0) {
        written = false;
    }
    // The rename replaces the old file in one step. On failure the temporary file is removed and
    // the old file stays.
    if (!written || std::rename(temporary.c_str(), path_.c_str()) != 0) {
        error = "cannot write " + path_ + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::size_t KnownSources::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace vantik
