#include "core/phonebook/reachability.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <utility>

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

bool resolve_ipv4(const std::string& host, std::uint32_t& address) {
    const in_addr_t dotted = ::inet_addr(host.c_str());
    if (dotted != INADDR_NONE) {
        address = dotted;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_RAW;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return true;
}

bool ping_host(EchoSocket socket, std::uint32_t address, int timeout_ms) {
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
        std::uint32_t address = 0;
        if (!resolve_ipv4(host, address) || address == INADDR_ANY) {
            continue;
        }
        std::optional<EchoSocket> socket = EchoSocket::open();
        if (!socket) {
            continue;
        }
        const bool answered = ping_host(std::move(*socket), address, kPingTimeoutMs);
        rows.set_row_mark(position, answered ? ReachMark::answered : ReachMark::no_answer);
    }
    return ReachTestOutcome::finished;
}

}  // namespace vantik
