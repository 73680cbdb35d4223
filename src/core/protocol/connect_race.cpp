/*
 * Opens one TCP connection to whichever of several addresses answers first, racing non-blocking
 * attempts. Addresses alternate between families, and a new attempt starts each stagger interval,
 * or at once when none is running or one has failed. Each pass polls all running sockets plus an
 * optional cancel descriptor. The first socket that connects is switched back to blocking and
 * handed to transport_adopt, and every other socket is closed. The race ends at a winner, the
 * deadline, a cancel, a poll error or when all addresses have failed; with no winner it returns
 * null.
 */
#include "core/protocol/connect_race.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace vantik {

namespace {

using Clock = std::chrono::steady_clock;

// gives_up is the earlier of the attempt's own bound and the overall deadline.
struct Attempt {
    int sock = -1;
    IpAddress address;
    Clock::time_point gives_up;
};

// Starts a non-blocking connection; -1 when it failed at once.
int start_attempt(const IpAddress& address, int port) {
    // A length of 0 means the address could not be turned into a socket address.
    sockaddr_storage peer{};
    const socklen_t length = to_socket_address(address, port, peer);
    if (length == 0) {
        return -1;
    }
    const int sock =
        ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (sock < 0) {
        return -1;
    }
    // EINPROGRESS is the normal non-blocking result, and EINTR also leaves the connect under way;
    // either way poll later reports the outcome.
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&peer), length) == 0 ||
        errno == EINPROGRESS || errno == EINTR) {
        return sock;
    }
    ::close(sock);
    return -1;
}

// Called after poll flags the socket; SO_ERROR then tells a finished handshake apart from a
// refused or failed one.
bool connected(int sock) {
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// A time_point of max gives -1, which makes poll wait indefinitely. Rounding up keeps poll from
// waking just short of the target: 0.3 ms left gives 1, and a past time gives 0.
int milliseconds_until(Clock::time_point when) {
    if (when == Clock::time_point::max()) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

}  // namespace

// Keeps order within each group: [A6, B6, C4], with IPv6 first, gives A6, C4, B6. Every family
// other than the first's forms the second group.
std::vector<IpAddress> interleave_families(const std::vector<IpAddress>& addresses) {
    if (addresses.empty()) {
        return {};
    }
    const int first_family = addresses.front().family;
    std::vector<IpAddress> first;
    std::vector<IpAddress> other;
    for (const IpAddress& address : addresses) {
        (address.family == first_family ? first : other).push_back(address);
    }
    std::vector<IpAddress> order;
    order.reserve(addresses.size());
    for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) {
            order.push_back(first[i]);
        }
        if (i < other.size()) {
            order.push_back(other[i]);
        }
    }
    return order;
}

std::unique_ptr<Transport> connect_race(const std::vector<IpAddress>& addresses, int port,
                                        int cancel_fd, int attempt_timeout_ms,
                                        Clock::time_point deadline,
                                        std::chrono::milliseconds stagger) {
    const std::vector<IpAddress> order = interleave_families(addresses);
    std::vector<Attempt> running;
    std::size_t next = 0;
    Clock::time_point next_start = Clock::now();
    std::unique_ptr<Transport> winner;

    while (!winner) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            break;
        }
        // The next address starts on time, or at once when nothing else is under way.
        if (next < order.size() && (now >= next_start || running.empty())) {
            const int sock = start_attempt(order[next], port);
            if (sock >= 0) {
                // A negative attempt_timeout_ms leaves the attempt bounded only by the deadline.
                const Clock::time_point bound =
                    attempt_timeout_ms < 0 ? Clock::time_point::max()
                                           : now + std::chrono::milliseconds(attempt_timeout_ms);
                running.push_back({sock, order[next], std::min(bound, deadline)});
            }
            // The index advances even when the start failed, and the next pass starts the
            // following address at once if nothing is running.
            ++next;
            next_start = now + stagger;
            continue;
        }
        // No attempt is running and no address is left to try.
        if (running.empty()) {
            break;  // every address failed
        }
        // Wait for an attempt to finish, the next start, an attempt's bound or the cancel.
        Clock::time_point wake = next < order.size() ? next_start : deadline;
        for (const Attempt& attempt : running) {
            wake = std::min(wake, attempt.gives_up);
        }
        std::vector<pollfd> fds;
        for (const Attempt& attempt : running) {
            fds.push_back({attempt.sock, POLLOUT, 0});
        }
        // The cancel descriptor is appended last, so fds[i] matches running[i] and fds.back() is
        // the cancel.
        if (cancel_fd >= 0) {
            fds.push_back({cancel_fd, POLLIN, 0});
        }
        const int ready = ::poll(fds.data(), fds.size(), milliseconds_until(wake));
        // On EINTR no revents are set, so this pass closes only attempts whose bound has passed.
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (cancel_fd >= 0 && fds.back().revents != 0) {
            break;
        }
        const Clock::time_point after = Clock::now();
        std::vector<Attempt> still;
        for (std::size_t i = 0; i < running.size(); ++i) {
            const Attempt& attempt = running[i];
            // POLLERR and POLLHUP also set revents, and connected() separates success from
            // failure. Only the first success wins, and if clearing O_NONBLOCK fails the socket is
            // closed instead. Once a winner exists, the rest are closed in the same pass.
            if (fds[i].revents != 0 && !winner && connected(attempt.sock) &&
                ::fcntl(attempt.sock, F_SETFL, ::fcntl(attempt.sock, F_GETFL) & ~O_NONBLOCK) == 0) {
                winner = transport_adopt(attempt.sock, attempt.address, port);
            } else if (fds[i].revents != 0 || after >= attempt.gives_up || winner) {
                ::close(attempt.sock);
                // A failed attempt lets the next address start at once.
                next_start = std::min(next_start, after);
            } else {
                still.push_back(attempt);
            }
        }
        running = std::move(still);
    }
    // Reached after a deadline, cancel or poll error with attempts still open; after a win nothing
    // remains here.
    for (const Attempt& attempt : running) {
        ::close(attempt.sock);
    }
    return winner;
}

}  // namespace vantik
