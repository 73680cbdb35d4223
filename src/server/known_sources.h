#pragma once
// The sources that logged in successfully: each address and its prefix (source_prefix())
// with the time of its latest login, kept in a small text file so they stay known across
// restarts. A visitor from a known source has places of its own among the visitors and
// its answers are judged in a budget of their own (server.h).
//
// A source is known when its address is remembered, or when its prefix is and the
// address itself has no failed logins (the caller asks the LoginGuard). At most
// `max_entries` entries are held; when full, the one that logged in longest ago gives
// way. Entries without a login for `memory_s` seconds are forgotten.
//
// The file holds one line per entry, "ADDRESS-OR-PREFIX SECONDS" (a prefix written as
// "192.0.2.0/24"), SECONDS since the epoch; unreadable lines are skipped. It is rewritten
// whole at each change, into a temporary file that then replaces it, so a crash leaves
// the old or the new file, never half of one. Times are wall-clock seconds passed in.
// Safe to use from any thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/ip_address.h"

namespace vantik {

class KnownSources {
public:
    // `path` empty: remembered in memory only.
    KnownSources(std::string path, std::size_t max_entries = 1024,
                 std::int64_t memory_s = 30LL * 24 * 60 * 60);

    // Reads the file; a missing file is an empty list. False (and `error`) when it exists
    // but cannot be read.
    bool load(std::int64_t now_s, std::string& error);
    // Whether the address itself, or only its prefix, is remembered.
    bool knows_address(const IpAddress& address, std::int64_t now_s);
    bool knows_prefix(const IpAddress& address, std::int64_t now_s);
    // A successful login from `address`: remembers it and its prefix and rewrites the
    // file. False (and `error`) when the file could not be written.
    bool remember(const IpAddress& address, std::int64_t now_s, std::string& error);
    std::size_t size() const;

private:
    using Key = std::pair<IpAddress, bool>;  // address or prefix, true for a prefix
    void forget_old(std::int64_t now_s);
    void make_room();
    bool save(std::string& error) const;

    std::string path_;
    std::size_t max_entries_;
    std::int64_t memory_s_;
    mutable std::mutex mutex_;
    std::map<Key, std::int64_t> entries_;  // last login, seconds since the epoch
};

}  // namespace vantik
