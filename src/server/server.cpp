#include "server/server.h"

#include <arpa/inet.h>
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

bool Server::start(std::uint32_t address, int port, std::string& error) {
    std::signal(SIGPIPE, SIG_IGN);
    listen_sock_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_sock_ < 0) {
        error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    ::setsockopt(listen_sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listen_sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
        ::listen(listen_sock_, 64) < 0) {
        error = std::string("cannot listen on the port: ") + std::strerror(errno);
        ::close(listen_sock_);
        listen_sock_ = -1;
        return false;
    }
    socklen_t length = sizeof local;
    ::getsockname(listen_sock_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    context_.log(std::string("listening on ") + text + ":" + std::to_string(port_));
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
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int sock =
            ::accept4(listen_sock_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (sock < 0) {
            continue;
        }
        const int id = next_client_id_++;
        auto transport = transport_adopt(sock, ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port));
        if (!transport) {
            continue;
        }
        transport->max_payload = kMaxClientPayload;
        std::lock_guard lock(clients_mutex_);
        if (static_cast<int>(clients_.size()) >= context_.config.max_clients) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            context_.log("client " + std::to_string(id) + " " + text + ":" +
                         std::to_string(ntohs(peer.sin_port)) + ": refused: already " +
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
