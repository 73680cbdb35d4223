#pragma once
// The reachability test: one ICMP echo request to the host of every phonebook row, in
// display order, marking each row answered or no answer. Where the program may not open
// an echo socket (unprivileged ICMP off and no raw sockets, the usual desktop case), a
// TCP connection to the contact's port stands in for the echo.
//
// The test runs on a thread of its own and reaches the rows only through a ReachRows,
// which the GUI implements by carrying each call out on its own thread and waiting for it.
// Rows are addressed by position, so rows added, deleted or sorted meanwhile are followed
// by position. At most one test runs in the process at a time; a second one ends at once.
#include <cstdint>
#include <string>

#include "core/phonebook/phonebook.h"
#include "platform/icmp.h"
#include "platform/ip_address.h"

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
    // The contact's port of the row at `position`.
    virtual int row_port(int position) = 0;
    // Sets the mark of the row at `position`.
    virtual void set_row_mark(int position, ReachMark mark) = 0;
};

enum class ReachTestOutcome { finished, already_running };

// Walks the rows: each host is pinged at the first address resolve_host() gives (ICMP for
// IPv4, ICMPv6 for IPv6). A host without an address (unresolvable, 0.0.0.0 or ::) and an
// echo socket that cannot be opened leave the row's mark unchanged; otherwise the row is
// marked by ping_host() with kPingTimeoutMs. Host texts are cut to 63 bytes. Returns
// already_running, doing nothing, when another test is running in this process.
ReachTestOutcome reachability_test(ReachRows& rows);

// Sends one echo request to `address` (of the socket's family) and tells whether its echo
// reply came within `timeout_ms`. The socket is closed on return.
bool ping_host(EchoSocket socket, const IpAddress& address, int timeout_ms);

// Tells whether a TCP connection to `address` and `port` is made within `timeout_ms`;
// the connection is closed at once.
bool tcp_probe(const IpAddress& address, int port, int timeout_ms);

}  // namespace vantik
