/*
 * Runs the phonebook reachability test through a ReachRows: each row's host is resolved, its first
 * address gets one ICMP echo through ping_host when an echo socket for that family opens,
 * otherwise a TCP connection to the row's port through tcp_probe, and the row is marked answered
 * or no_answer. A process-wide flag, claimed by RunGuard for the whole walk, turns a second
 * concurrent test away.
 */
#include "core/phonebook/reachability.h"

#include "core/protocol/transport.h"

#include <atomic>
#include <utility>
#include <vector>

namespace vantik {

namespace {

// Held while a test walks the rows; process-wide, so two threads never test at once.
std::atomic<bool> test_running{false};

// Claims test_running by exchange; acquired only when the flag was false before, and only an
// acquiring guard clears it, so a refused test never releases a running one's claim.
class RunGuard {
public:
    RunGuard() : acquired_(!test_running.exchange(true)) {}
    ~RunGuard() {
        if (acquired_) {
            test_running.store(false);
        }
    }
    // Copying would let two guards clear the flag.
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;
    bool acquired() const { return acquired_; }

private:
    bool acquired_;
};

}  // namespace

// Taking the socket by value means it is destroyed, and so closed, when this returns.
bool ping_host(EchoSocket socket, const IpAddress& address, int timeout_ms) {
    return socket.echo(address, timeout_ms);
}

// A completed connection alone counts as an answer; nothing is sent over it.
bool tcp_probe(const IpAddress& address, int port, int timeout_ms) {
    std::unique_ptr<Transport> transport = transport_connect(address, port, -1, timeout_ms);
    if (!transport) {
        return false;
    }
    transport_close(std::move(transport));
    return true;
}

ReachTestOutcome reachability_test(ReachRows& rows) {
    const RunGuard guard;
    if (!guard.acquired()) {
        return ReachTestOutcome::already_running;
    }
    // Positions are asked for afresh on each step, so rows changed meanwhile are followed by
    // position; a negative position ends the walk.
    for (int position = rows.next_row(ReachRows::kBeforeFirst); position >= 0;
         position = rows.next_row(position)) {
        const std::string host = cut_text(rows.row_host(position));
        const std::vector<IpAddress> addresses = resolve_host(host);
        // An unresolvable host leaves the row's mark as it was.
        if (addresses.empty()) {
            continue;
        }
        const IpAddress& address = addresses.front();
        std::optional<EchoSocket> socket = EchoSocket::open(address.family);
        bool answered = false;
        if (socket) {
            answered = ping_host(std::move(*socket), address, kPingTimeoutMs);
        } else {
            // Fallback path: a port outside 1..65535, such as 0 from an unparsable CSV number,
            // skips the row unmarked.
            const int port = rows.row_port(position);
            if (port < 1 || port > 65535) {
                continue;
            }
            answered = tcp_probe(address, port, kPingTimeoutMs);
        }
        rows.set_row_mark(position, answered ? ReachMark::answered : ReachMark::no_answer);
    }
    return ReachTestOutcome::finished;
}

}  // namespace vantik
