#pragma once
// The reachability test: one ICMP echo request to the host of every phonebook row, in
// display order, marking each row answered or no answer.
//
// The test runs on a thread of its own and reaches the rows only through a ReachRows,
// which the GUI implements by carrying each call out on its own thread and waiting for it.
// Rows are addressed by position, so rows added, deleted or sorted meanwhile are followed
// by position. At most one test runs in the process at a time; a second one ends at once.
#include <cstdint>
#include <string>

#include "core/phonebook/phonebook.h"
#include "platform/icmp.h"

namespace vantik {

inline constexpr int kPingTimeoutMs = 1000;

// The rows as the reachability test sees them.
class ReachRows {
public:
    static constexpr int kBeforeFirst = -1;

    virtual ~ReachRows() = default;
    // The position of the row after `position` in display order (kBeforeFirst gives the
    // first row), or a negative number when there is none.
    virtual int next_row(int position) = 0;
    // The host text the row at `position` shows.
    virtual std::string row_host(int position) = 0;
    // Sets the mark of the row at `position`.
    virtual void set_row_mark(int position, ReachMark mark) = 0;
};

enum class ReachTestOutcome { finished, already_running };

// Walks the rows: a host that does not resolve to an IPv4 address (a dotted address, else
// the first address of the name), the address 0.0.0.0 and an echo socket that cannot be
// opened leave the row's mark unchanged; otherwise the row is marked by ping_host() with
// kPingTimeoutMs. Host texts are cut to 63 bytes. Returns already_running, doing nothing,
// when another test is running in this process.
ReachTestOutcome reachability_test(ReachRows& rows);

// Sends one echo request to `address` (IPv4, network byte order) and tells whether its echo
// reply came within `timeout_ms`. The socket is closed on return.
bool ping_host(EchoSocket socket, std::uint32_t address, int timeout_ms);

// The IPv4 address of `host` in network byte order: a dotted address as it stands, else the
// first address the resolver gives for the name. False when there is none.
bool resolve_ipv4(const std::string& host, std::uint32_t& address);

}  // namespace vantik
