#pragma once
// The listening side of vantik-server: binds a TCP port and serves it. Connections that
// have not logged in are all served by the visitors' loop on the thread that calls run()
// (visitors.h); a client that logs in gets a thread of its own (session.h), at most
// config.max_clients of them. A thread that cannot be started refuses that one client
// with a log line. stop() may be called from any thread (a signal thread, a test): it
// wakes the loop and every client, and run() returns once all client threads have ended.
//
// The sources that logged in are kept in "known-sources" in config.state_dir (none kept
// when it is empty).
//
// The process must not die of SIGPIPE; start() sets it to be ignored.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ip_address.h"
#include "server/known_sources.h"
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
    // address. Also reads the known sources; an unreadable file is an error.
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
    // Joins the threads of clients that have ended (all: waits for every one).
    void reap(bool all);
    bool start_session(std::unique_ptr<Transport>& link, int id, std::string& error);

    ServerContext context_;
    std::unique_ptr<KnownSources> known_;
    int listen_sock_ = -1;
    int port_ = 0;
    Wakeup stop_wakeup_;
    std::mutex clients_mutex_;
    std::list<Client> clients_;
};

}  // namespace vantik
