#include "server/server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "platform/clock.h"

namespace vantik {

namespace {
constexpr int kEndedVisitorWaitMs = 500;
constexpr std::uint32_t kHelloGraceMs = 500;  // a newcomer's time to say hello
}  // namespace

Server::Server(ServerConfig config, std::vector<std::unique_ptr<VideoFeed>> feeds) {
    context_.config = std::move(config);
    context_.feeds = std::move(feeds);
}

Server::~Server() {
    stop();
    reap(true);
    if (listen_sock_ >= 0) {
        ::close(listen_sock_);
    }
}

bool Server::start(const IpAddress& address, int port, std::string& error) {
    std::signal(SIGPIPE, SIG_IGN);
    listen_sock_ = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_sock_ < 0) {
        error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    const int off = 0;
    ::setsockopt(listen_sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address.family == AF_INET6) {
        ::setsockopt(listen_sock_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    sockaddr_storage local{};
    socklen_t length = to_socket_address(address, port, local);
    if (::bind(listen_sock_, reinterpret_cast<sockaddr*>(&local), length) < 0 ||
        ::listen(listen_sock_, 64) < 0) {
        error = std::string("cannot listen on the port: ") + std::strerror(errno);
        ::close(listen_sock_);
        listen_sock_ = -1;
        return false;
    }
    length = sizeof local;
    ::getsockname(listen_sock_, reinterpret_cast<sockaddr*>(&local), &length);
    const IpAddress bound = from_socket_address(reinterpret_cast<sockaddr&>(local), &port_);
    context_.log("listening on " + endpoint_text(bound, port_));
    return true;
}

void Server::stop() {
    context_.stopping = true;
    stop_wakeup_.signal();
    std::lock_guard lock(clients_mutex_);
    for (Client& client : clients_) {
        if (!client.finished.load() && client.sock >= 0) {
            ::shutdown(client.sock, SHUT_RDWR);
        }
    }
}

void Server::reap(bool all) {
    std::list<Client> ended;
    {
        std::lock_guard lock(clients_mutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            auto next = std::next(it);
            if (all || it->finished.load()) {
                ended.splice(ended.end(), clients_, it);
            }
            it = next;
        }
    }
    for (Client& client : ended) {
        client.thread.join();
    }
}

bool Server::end_visitor(Client& client, Standing why) {
    Standing visiting = Standing::visiting;
    if (client.finished.load() || client.sock < 0 ||
        !client.control.standing.compare_exchange_strong(visiting, why)) {
        return false;
    }
    ::shutdown(client.sock, SHUT_RDWR);
    return true;
}

int Server::end_late_visitors() {
    const std::uint32_t now = monotonic_ms();
    const auto deadline = static_cast<std::uint32_t>(context_.config.login_deadline_ms);
    std::uint32_t next = 1000;
    std::lock_guard lock(clients_mutex_);
    for (Client& client : clients_) {
        if (client.control.standing.load() != Standing::visiting) {
            continue;
        }
        const std::uint32_t spent = now - client.control.accepted_ms;
        if (spent >= deadline) {
            end_visitor(client, Standing::past_deadline);
        } else {
            next = std::min(next, deadline - spent);
        }
    }
    return static_cast<int>(next);
}

bool Server::admit_visitor(const IpAddress& address, const std::string& name) {
    const ServerConfig& config = context_.config;
    const std::uint32_t locked = context_.guard.locked_out_for(address);
    if (locked > 0) {
        context_.log_visitor(address, name + ": refused: address locked out for " +
                                          std::to_string((locked + 999) / 1000) +
                                          " s more after failed logins");
        return false;
    }
    std::map<IpAddress, std::vector<Client*>> visitors;
    std::size_t count = 0;
    for (Client& client : clients_) {
        if (client.control.standing.load() == Standing::visiting && !client.finished.load()) {
            visitors[client.address].push_back(&client);  // oldest first
            ++count;
        }
    }
    const auto same = visitors.find(address);
    if (same != visitors.end() &&
        static_cast<int>(same->second.size()) >= config.max_visitors_per_address) {
        context_.log_visitor(address, name + ": refused: already " +
                                          std::to_string(same->second.size()) +
                                          " connections from this address logging in");
        return false;
    }
    if (static_cast<int>(count) >= config.max_visitors) {
        // Who gives way, first to last: a visitor silent for longer than it takes to say
        // hello, one from an address with failed logins, one that came a moment ago and
        // has not said hello yet, one that said hello from an address without failures.
        // Among equals, one of the address with the most visitors, and of those the one
        // that came first. So a real user, who says hello at once from a clean address,
        // goes last, and a stream of newcomers pushes out each other before it.
        using Rank = std::tuple<int, std::size_t, int>;  // smaller gives way first
        const std::uint32_t now = monotonic_ms();
        Client* chosen = nullptr;
        Rank lowest{};
        for (const auto& [from, clients] : visitors) {
            const bool failed = context_.guard.has_failures(from);
            for (Client* client : clients) {
                int standing = 3;
                if (!client->control.said_hello.load()) {
                    standing = now - client->control.accepted_ms >= kHelloGraceMs ? 0 : 2;
                }
                if (failed) {
                    standing = std::min(standing, 1);
                }
                const Rank rank{standing, SIZE_MAX - clients.size(), client->id};
                if (!chosen || rank < lowest) {
                    chosen = client;
                    lowest = rank;
                }
            }
        }
        if (chosen) {
            end_visitor(*chosen, Standing::crowded_out);
        }
    }
    return true;
}

void Server::run() {
    int wait = 1000;
    while (!context_.stopping.load()) {
        pollfd fds[2] = {{listen_sock_, POLLIN, 0}, {stop_wakeup_.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, wait);
        reap(false);
        wait = end_late_visitors();
        context_.flush_folded_log();
        if (ready <= 0 || !(fds[0].revents & POLLIN) || context_.stopping.load()) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int sock =
            ::accept4(listen_sock_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (sock < 0) {
            continue;
        }
        const int id = next_client_id_++;
        int peer_port = 0;
        const IpAddress address =
            from_socket_address(reinterpret_cast<sockaddr&>(peer), &peer_port);
        auto transport = transport_adopt(sock, address, peer_port);
        if (!transport) {
            continue;
        }
        const std::string name =
            "client " + std::to_string(id) + " " + endpoint_text(address, peer_port);
        std::unique_lock lock(clients_mutex_);
        // Visitors ended to make room take a moment to go; the accept waits for them.
        const std::size_t most = static_cast<std::size_t>(context_.config.max_clients) +
                                 2 * static_cast<std::size_t>(context_.config.max_visitors);
        const auto open = [this] {
            return std::count_if(clients_.begin(), clients_.end(),
                                 [](const Client& client) { return !client.finished.load(); });
        };
        if (!client_ended_.wait_for(lock, std::chrono::milliseconds(kEndedVisitorWaitMs),
                                    [&] { return static_cast<std::size_t>(open()) < most; })) {
            context_.log_visitor(
                address, name + ": refused: " + std::to_string(most) + " connections are open");
            transport_close(std::move(transport));
            continue;
        }
        if (!admit_visitor(address, name)) {
            transport_close(std::move(transport));
            continue;
        }
        Client& client = clients_.emplace_back();
        client.sock = sock;
        client.id = id;
        client.address = address;
        client.control.accepted_ms = monotonic_ms();
        client.thread = std::thread([this, &client, id, moved = transport.release()] {
            std::unique_ptr<Transport> link(moved);
            run_session(context_, *link, id, client.control);
            {
                // No shutdown from stop() may reach the descriptor once it is closed.
                std::lock_guard done(clients_mutex_);
                client.sock = -1;
            }
            transport_close(std::move(link));
            std::lock_guard done(clients_mutex_);
            client.finished = true;
            client_ended_.notify_all();
        });
    }
    reap(true);
}

}  // namespace vantik
