#pragma once
// The listening side of vantik-server: binds a TCP port, accepts clients and serves each
// on a thread of its own (session.h). stop() may be called from any thread (a signal
// thread, a test): it wakes the accept loop and every client, and run() returns once all
// client threads have ended.
//
// Connections that have not logged in (visitors) have a pool of their own, apart from the
// config.max_clients places of logged-in clients, so they can never take those places.
// At the accept, an address locked out by the LoginGuard or with max_visitors_per_address
// visitors already is closed at once; when the pool holds max_visitors, one visitor is
// ended to make room: one silent for longer than a hello takes, then one from an address
// with failed logins, then a newcomer, last one that said hello from a clean address;
// among equals the oldest of the address with the most. The accept loop also ends every
// visitor whose login deadline has passed, even one stuck half-way in a message. Threads
// are thus bounded by max_clients + 2 x max_visitors (ended visitors take a moment to go).
//
// The process must not die of SIGPIPE; start() sets it to be ignored.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ip_address.h"
#include "server/session.h"
#include "server/wakeup.h"

namespace vantik {

class Server {
public:
    Server(ServerConfig config, std::vector<std::unique_ptr<VideoFeed>> feeds);
    ~Server();  // stops and waits when still running
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens on an IPv4 or IPv6 address and port (0: any free port). An IPv6
    // socket is dual-stack: [::] takes IPv4 clients too, which are then seen by their IPv4
    // address.
    bool start(const IpAddress& address, int port, std::string& error);
    // The port actually bound, after start().
    int port() const { return port_; }
    // Serves until stop().
    void run();
    void stop();

    // Frames handed to clients so far, over all clients.
    std::uint64_t frames_sent() const { return context_.frames_sent.load(); }
    ServerContext& context() { return context_; }

private:
    struct Client {
        std::thread thread;
        std::atomic<bool> finished{false};
        int sock = -1;  // for stop(): shut down so a blocked send or receive returns
        int id = 0;     // in the order of the accepts
        IpAddress address;
        ConnectionControl control;
    };
    void reap(bool all);
    // Ends visitors past their deadline; ms until the next deadline (at most 1000).
    int end_late_visitors();
    // Whether a new connection from `address` may join the visitors, making room in the
    // pool when it is full. Called with clients_mutex_ held; logs a refusal.
    bool admit_visitor(const IpAddress& address, const std::string& name);
    // Ends a visitor from outside with the given standing; false when it had moved on.
    static bool end_visitor(Client& client, Standing why);

    ServerContext context_;
    int listen_sock_ = -1;
    int port_ = 0;
    Wakeup stop_wakeup_;
    std::mutex clients_mutex_;
    std::condition_variable client_ended_;
    std::list<Client> clients_;
    int next_client_id_ = 1;
};

}  // namespace vantik
