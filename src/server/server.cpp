#include "server/server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace vantik {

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

void Server::run() {
    while (!context_.stopping.load()) {
        pollfd fds[2] = {{listen_sock_, POLLIN, 0}, {stop_wakeup_.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, 1000);
        reap(false);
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
        const IpAddress peer_address =
            from_socket_address(reinterpret_cast<sockaddr&>(peer), &peer_port);
        auto transport = transport_adopt(sock, peer_address, peer_port);
        if (!transport) {
            continue;
        }
        transport->max_payload = kMaxClientPayload;
        std::lock_guard lock(clients_mutex_);
        if (static_cast<int>(clients_.size()) >= context_.config.max_clients) {
            context_.log("client " + std::to_string(id) + " " +
                         endpoint_text(peer_address, peer_port) + ": refused: already " +
                         std::to_string(clients_.size()) + " clients");
            transport_close(std::move(transport));
            continue;
        }
        Client& client = clients_.emplace_back();
        client.sock = sock;
        client.thread = std::thread([this, &client, id, moved = transport.release()] {
            std::unique_ptr<Transport> link(moved);
            run_session(context_, *link, id);
            {
                // No shutdown from stop() may reach the descriptor once it is closed.
                std::lock_guard done(clients_mutex_);
                client.sock = -1;
            }
            transport_close(std::move(link));
            client.finished = true;
        });
    }
    reap(true);
}

}  // namespace vantik
