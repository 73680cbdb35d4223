/*
 * Owns the listening socket and one thread per logged-in client. start() loads the known sources,
 * then binds. run() hands the socket and the stop wake-up descriptor to the Visitors loop, which
 * calls start_session for each login. stop() raises the context's stopping flag, signals the
 * wake-up and shuts down every live client socket. reap() joins the threads whose finished flag is
 * set, or all of them. clients_mutex_ guards the client list and each client's sock field.
 */
#include "server/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <system_error>

#include "server/visitors.h"

namespace vantik {

// An empty state_dir gives KnownSources an empty path.
Server::Server(ServerConfig config, std::vector<std::unique_ptr<VideoFeed>> feeds) {
    context_.config = std::move(config);
    context_.feeds = std::move(feeds);
    const std::string& folder = context_.config.state_dir;
    known_ =
        std::make_unique<KnownSources>(folder.empty() ? std::string() : folder + "/known-sources");
}

// Client threads are stopped and joined before the listening socket is closed.
Server::~Server() {
    stop();
    reap(true);
    if (listen_sock_ >= 0) {
        ::close(listen_sock_);
    }
}

bool Server::start(const IpAddress& address, int port, std::string& error) {
    // A send to a peer that has gone would otherwise raise SIGPIPE and end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Known sources are loaded before any socket exists, so a failure here leaves nothing to
    // close.
    if (!known_->load(static_cast<std::int64_t>(std::time(nullptr)), error)) {
        return false;
    }
    listen_sock_ = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_sock_ < 0) {
        error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    const int off = 0;
    ::setsockopt(listen_sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // With V6ONLY off, an IPv6 socket also accepts IPv4 clients as mapped addresses.
    if (address.family == AF_INET6) {
        ::setsockopt(listen_sock_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    sockaddr_storage local{};
    socklen_t length = to_socket_address(address, port, local);
    if (::bind(listen_sock_, reinterpret_cast<sockaddr*>(&local), length) < 0 ||
        ::listen(listen_sock_, 512) < 0) {
        error = std::string("cannot listen on the port: ") + std::strerror(errno);
        ::close(listen_sock_);
        listen_sock_ = -1;
        return false;
    }
    // Reads back the bound address so that port 0 reports the port the system chose.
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
        // A sock of -1 means the client thread has closed it already; it clears the field under
        // this same mutex.
        if (!client.finished.load() && client.sock >= 0) {
            ::shutdown(client.sock, SHUT_RDWR);
        }
    }
}

void Server::reap(bool all) {
    // Ended clients are moved out under the lock and joined outside it. A finishing thread takes
    // clients_mutex_ to clear its sock, so joining under the lock could deadlock.
    std::list<Client> ended;
    {
        std::lock_guard lock(clients_mutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            // The next iterator is taken first because splice moves the current node into another
            // list.
            auto next = std::next(it);
            if (all || it->finished.load()) {
                ended.splice(ended.end(), clients_, it);
            }
            it = next;
        }
    }
    for (Client& client : ended) {
        if (client.thread.joinable()) {
            client.thread.join();
        }
    }
}

bool Server::start_session(std::unique_ptr<Transport>& link, int id, std::string& error) {
    reap(false);
    std::lock_guard lock(clients_mutex_);
    // std::list keeps this Client at a fixed address while others are added or removed, so the
    // lambda can hold a reference to it.
    Client& client = clients_.emplace_back();
    client.sock = link->sock;
    // The raw pointer lets the copyable std::function carry the transport; the thread body takes
    // ownership.
    Transport* const moved = link.get();
    std::function<void()> body = [this, &client, id, moved] {
        std::unique_ptr<Transport> owned(moved);
        run_session(context_, *owned, id);
        {
            // No shutdown from stop() may reach the descriptor once it is closed.
            std::lock_guard done(clients_mutex_);
            client.sock = -1;
        }
        transport_close(std::move(owned));
        // finished is set last, after the descriptor is closed and cleared.
        client.finished = true;
    };
    try {
        // A start_thread hook in the config replaces std::thread when set.
        client.thread =
            context_.config.start_thread ? context_.config.start_thread(body) : std::thread(body);
    } catch (const std::system_error& failure) {
        // On failure, the just-added client is removed and the caller still owns link, because
        // release has not run.
        clients_.pop_back();
        error = std::string("cannot start a thread for the client: ") + failure.what();
        return false;
    }
    link.release();  // the thread owns it now
    return true;
}

void Server::run() {
    Visitors visitors(context_, *known_,
                      [this](std::unique_ptr<Transport>& link, int id, std::string& error) {
                          return start_session(link, id, error);
                      });
    visitors.run(listen_sock_, stop_wakeup_.fd());
    // Waits for every client thread after the visitors' loop returns.
    reap(true);
}

}  // namespace vantik
