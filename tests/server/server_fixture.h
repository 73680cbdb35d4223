/*
 * Starts a real Server inside the test process on a port the system picks, runs its loop on a
 * background thread, and gives tests a blocking client built from the core transport and protocol
 * calls. RunningServer routes each server log line through the config's log callback into a list
 * guarded by a mutex and wakes a condition variable, so tests can wait until some text has
 * appeared a given number of times. TestClient owns one Transport. Its waiting loops read messages
 * until one matches, a read fails or the deadline passes, and they skip everything else. hello
 * must come before login, and hello_and_login runs them in that order.
 */
#pragma once
// A vantik-server running in this process on 127.0.0.1 (or another address) with a free
// port, and a client made of the core protocol code that talks to it message by message.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/catalogue.h"
#include "core/protocol/handshake.h"
#include "core/protocol/transport.h"
#include "platform/clock.h"
#include "server/server.h"
#include "server/video_source.h"

namespace vantik::testing {

// Default listen address for RunningServer and the connect address for IPv4 clients.
inline const IpAddress kLoopback = ipv4_address(0x7F000001);
// Default deadline for every wait here; next_auth_answer always uses it.
inline constexpr int kPatience = 15000;  // ms: generous, the machine is shared

// Owns the server, its run thread and the captured log. The mutex and condition variable make it
// neither copyable nor movable, which matters because both the log callback and the run thread
// capture this.
class RunningServer {
public:
    // Builds one VideoFeed for each argument that make_video_source accepts. A refused argument is
    // dropped and its error text is thrown away, so a bad spec only shows up as fewer feeds.
    explicit RunningServer(ServerConfig config, const std::vector<std::string>& video = {"test"},
                           const IpAddress& listen = kLoopback) {
        std::vector<std::unique_ptr<VideoFeed>> feeds;
        for (const std::string& argument : video) {
            std::string error;
            auto source = make_video_source(argument, error);
            if (source) {
                feeds.push_back(std::make_unique<VideoFeed>(std::move(source)));
            }
        }
        start(std::move(config), std::move(feeds), listen);
    }

    // Serves one source made by the test.
    RunningServer(ServerConfig config, std::unique_ptr<VideoSource> source) {
        std::vector<std::unique_ptr<VideoFeed>> feeds;
        feeds.push_back(std::make_unique<VideoFeed>(std::move(source)));
        // Serves exactly the given source, always on loopback.
        start(std::move(config), std::move(feeds), kLoopback);
    }

    // Stops the server before joining its thread. When start failed, no thread was launched,
    // joinable() is false, and only stop runs.
    ~RunningServer() {
        server_->stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // False when Server::start failed; port() and server() still reach the constructed Server in
    // that case.
    bool started() const { return started_; }
    // The port the server reports, which is the one to dial because start asks for port 0.
    int port() const { return server_->port(); }
    Server& server() { return *server_; }

    // Log lines containing `text` so far.
    int count_log(const std::string& text) {
        // The log callback appends from the server's side, so every read of lines_ takes the same
        // mutex.
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(
            lines_.begin(), lines_.end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    // Returns a copy taken under the lock, so lines logged later do not change it.
    std::vector<std::string> log_lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // Waits until `count` log lines containing `text` have been written.
    bool wait_for_count(const std::string& text, int count, int timeout_ms = kPatience) {
        std::unique_lock lock(mutex_);
        // The predicate counts matching lines, not occurrences: a line holding the text twice
        // counts once. It is checked before any waiting, so lines already logged count, and a
        // count of zero or less returns true at once. It returns false on timeout.
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
                       return line.find(text) != std::string::npos;
                   }) >= count;
        });
    }

    // Waits until a log line containing `text` has been written.
    bool wait_for_log(const std::string& text, int timeout_ms = kPatience) {
        std::unique_lock lock(mutex_);
        // wait_for with a predicate checks first, so a line logged before the call returns true
        // without waiting.
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
                return line.find(text) != std::string::npos;
            });
        });
    }

private:
    void start(ServerConfig config, std::vector<std::unique_ptr<VideoFeed>> feeds,
               const IpAddress& listen) {
        // Must be set before the Server is built, because config is moved into it. Each line is
        // appended and all waiters are woken under the lock.
        config.log = [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            changed_.notify_all();
        };
        server_ = std::make_unique<Server>(std::move(config), std::move(feeds));
        std::string error;
        // Port 0 lets the system choose a free port; the error text is discarded and only started_
        // records the outcome.
        started_ = server_->start(listen, 0, error);
        if (started_) {
            // The thread captures this and server_; the destructor joins it before either goes
            // away.
            thread_ = std::thread([this] { server_->run(); });
        }
    }

    std::unique_ptr<Server> server_;
    std::thread thread_;
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Every log line is kept for the object's whole lifetime; nothing removes lines.
    std::vector<std::string> lines_;
};

// A TCP connection to the server on the loopback address of `from`'s family (127.0.0.1 or
// ::1) from the address `from` (bound before connecting, so the server sees another source
// address); null on failure.
inline std::unique_ptr<Transport> connect_from(const IpAddress& from, int port) {
    // The destination follows the family of from, so bind and connect always use one family.
    const IpAddress to = from.family == AF_INET6 ? ipv6_loopback() : kLoopback;
    sockaddr_storage local{};
    // Port 0 in the local address lets the system pick the source port, keeping only the source
    // address fixed.
    const socklen_t local_length = to_socket_address(from, 0, local);
    sockaddr_storage server{};
    const socklen_t server_length = to_socket_address(to, port, server);
    const int sock = ::socket(from.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Short-circuit order: bind only runs on a valid socket, and connect only runs after bind
    // succeeds.
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&local), local_length) != 0 ||
        ::connect(sock, reinterpret_cast<sockaddr*>(&server), server_length) != 0) {
        // Only a descriptor that was actually opened is closed before returning null.
        if (sock >= 0) {
            ::close(sock);
        }
        return nullptr;
    }
    // Hands the connected descriptor to transport_adopt together with the server's address and
    // port.
    return transport_adopt(sock, to, port);
}

// Holds one connection to the server. transport_ is null when connecting failed, and every member
// except connected() dereferences it, so callers check connected() first.
class TestClient {
public:
    explicit TestClient(int port) : transport_(transport_connect(kLoopback, port)) {}
    TestClient(int port, const IpAddress& from) : transport_(connect_from(from, port)) {}
    // Passes ownership of the transport to transport_close when the client goes away.
    ~TestClient() { transport_close(std::move(transport_)); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return transport_ != nullptr; }
    Transport& transport() { return *transport_; }

    // The payload defaults to empty; the result is whatever send_message reports.
    bool send(FourCC class_code, FourCC kind_code, const Bytes& payload = {}) {
        return send_message(*transport_, OutgoingMessage{class_code, kind_code, payload});
    }

    // The next message of this class and kind; others on the way are skipped.
    std::optional<Message> expect(FourCC class_code, FourCC kind_code, int timeout_ms = kPatience) {
        // The budget is measured from one monotonic start and recomputed on each pass, so time
        // spent on skipped messages counts against it. With 15000 ms and 14000 ms already gone,
        // the next wait gets 1000. Unsigned subtraction gives the right elapsed time even if the
        // clock value wraps.
        const std::uint32_t start = monotonic_ms();
        for (;;) {
            const int left = timeout_ms - static_cast<int>(monotonic_ms() - start);
            // Short-circuit: with no time left, it returns without waiting on the transport.
            if (left <= 0 || !transport_wait_readable(*transport_, left)) {
                return std::nullopt;
            }
            Message message;
            // Any failed receive, including the server closing the link, ends the wait with
            // nullopt.
            if (!receive_message(*transport_, message)) {
                return std::nullopt;
            }
            if (message.class_code == class_code && message.kind_code == kind_code) {
                return message;
            }
        }
    }

    // True when the server closes the link within the time (messages before are skipped).
    bool closed_by_server(int timeout_ms = kPatience) {
        const std::uint32_t start = monotonic_ms();
        for (;;) {
            const int left = timeout_ms - static_cast<int>(monotonic_ms() - start);
            // Running out of time with the link still open gives false.
            if (left <= 0 || !transport_wait_readable(*transport_, left)) {
                return false;
            }
            Message message;
            // Any receive failure counts as closure, not only an orderly close.
            if (!receive_message(*transport_, message)) {
                return true;
            }
        }
    }

    // Sends the opening connection message and waits for the server's kKindMedv reply; messages
    // before that reply are skipped.
    bool hello() {
        return send(kClassConn, kKindPrev) && expect(kClassConn, kKindMedv).has_value();
    }

    // One login attempt: true on "Gran", false on "Deny" or a lost link.
    bool login(const std::string& password) {
        if (!send(kClassAuth, kKindAuRq)) {
            return false;
        }
        // Order: request, then the server's challenge, then the response, then the verdict. A
        // missing or malformed challenge gives false without sending a response.
        const auto challenge_message = expect(kClassAuth, kKindChal);
        if (!challenge_message) {
            return false;
        }
        const auto challenge = parse_challenge(challenge_message->payload);
        if (!challenge) {
            return false;
        }
        // Only the value derived from the password and the challenge goes on the wire, never the
        // password itself.
        const auto response = auth_response(password, *challenge);
        if (!send(kClassAuth, kKindResp, build_response(response))) {
            return false;
        }
        return next_auth_answer() == kKindGran;
    }

    // "Gran" or "Deny", whichever comes first; 0 when neither does.
    FourCC next_auth_answer() {
        const std::uint32_t start = monotonic_ms();
        for (;;) {
            // Uses the fixed kPatience budget; this wait has no timeout parameter.
            const int left = kPatience - static_cast<int>(monotonic_ms() - start);
            if (left <= 0 || !transport_wait_readable(*transport_, left)) {
                return 0;
            }
            Message message;
            if (!receive_message(*transport_, message)) {
                return 0;
            }
            // Other messages, including other auth kinds, are skipped.
            if (message.class_code == kClassAuth &&
                (message.kind_code == kKindGran || message.kind_code == kKindDeny)) {
                return message.kind_code;
            }
        }
    }

    // Short-circuit: login runs only after hello succeeds.
    bool hello_and_login(const std::string& password) { return hello() && login(password); }

private:
    std::unique_ptr<Transport> transport_;
};

}  // namespace vantik::testing
