#pragma once
// The listening side of vantik-server: binds a TCP port, accepts clients and serves each
// on a thread of its own (session.h), at most config.max_clients at once; more are
// accepted and closed at once with a log line. stop() may be called from any thread
// (a signal thread, a test): it wakes the accept loop and every client, and run()
// returns once all client threads have ended.
//
// The process must not die of SIGPIPE; start() sets it to be ignored.
#include <atomic>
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
    };
    void reap(bool all);

    ServerContext context_;
    int listen_sock_ = -1;
    int port_ = 0;
    Wakeup stop_wakeup_;
    std::mutex clients_mutex_;
    std::list<Client> clients_;
    int next_client_id_ = 1;
};

}  // namespace vantik
