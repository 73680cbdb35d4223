#include "core/phonebook/reachability.h"

#include <atomic>
#include <utility>
#include <vector>

namespace vantik {

namespace {

// Held while a test walks the rows; process-wide, so two threads never test at once.
std::atomic<bool> test_running{false};

class RunGuard {
public:
    RunGuard() : acquired_(!test_running.exchange(true)) {}
    ~RunGuard() {
        if (acquired_) {
            test_running.store(false);
        }
    }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;
    bool acquired() const { return acquired_; }

private:
    bool acquired_;
};

}  // namespace

bool ping_host(EchoSocket socket, const IpAddress& address, int timeout_ms) {
    return socket.echo(address, timeout_ms);
}

ReachTestOutcome reachability_test(ReachRows& rows) {
    const RunGuard guard;
    if (!guard.acquired()) {
        return ReachTestOutcome::already_running;
    }
    for (int position = rows.next_row(ReachRows::kBeforeFirst); position >= 0;
         position = rows.next_row(position)) {
        const std::string host = cut_text(rows.row_host(position));
        const std::vector<IpAddress> addresses = resolve_host(host);
        if (addresses.empty()) {
            continue;
        }
        const IpAddress& address = addresses.front();
        std::optional<EchoSocket> socket = EchoSocket::open(address.family);
        if (!socket) {
            continue;
        }
        const bool answered = ping_host(std::move(*socket), address, kPingTimeoutMs);
        rows.set_row_mark(position, answered ? ReachMark::answered : ReachMark::no_answer);
    }
    return ReachTestOutcome::finished;
}

}  // namespace vantik
