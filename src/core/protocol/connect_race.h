#pragma once
// Connecting to a host with several addresses, as RFC 8305 ("Happy Eyeballs") races them:
// the addresses are tried in an order that alternates the families, starting with the
// family of the resolver's first choice; the next attempt starts when the one before has
// failed or after `stagger`, whichever comes first; the first connection made wins and
// every other attempt is dropped. Each attempt lasts `attempt_timeout_ms` at most; nothing
// waits past `deadline`, nor once `cancel_fd` (when not -1) is readable.
#include <chrono>
#include <memory>
#include <vector>

#include "core/protocol/transport.h"
#include "platform/ip_address.h"

namespace vantik {

inline constexpr std::chrono::milliseconds kConnectStagger{250};

// The order of the attempts: the families alternate, each in the resolver's order.
std::vector<IpAddress> interleave_families(const std::vector<IpAddress>& addresses);

// The winning connection, or null when every attempt failed or timed out, the deadline
// passed or the cancel came.
std::unique_ptr<Transport> connect_race(
    const std::vector<IpAddress>& addresses, int port, int cancel_fd, int attempt_timeout_ms,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
    std::chrono::milliseconds stagger = kConnectStagger);

}  // namespace vantik
