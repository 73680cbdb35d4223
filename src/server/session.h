#pragma once
// One logged-in client of the server, served on a thread of its own from "Gran" to close.
// Until "Gran" a connection is a visitor, served by the visitors' loop (visitors.h).
//
// The thread alone uses the client's Transport: it waits in poll() for the socket, its
// video wake-up and its timers, receives one message at a time and answers it, sends
// the newest video image when one is ready, and sends or plays sound blocks as they come
// due. It begins by sending "Auth"/"Gran". Unknown classes and kinds are ignored; a
// receive that fails (closed link, bad magic or sequence, oversized or corrupt payload)
// ends this client only.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/access/login_guard.h"
#include "core/audio/audio_device.h"
#include "core/protocol/transport.h"
#include "core/text/code_page.h"
#include "server/options.h"
#include "server/video_feed.h"
#include "server/visitor_log.h"

namespace vantik {

// Largest payload taken from a client. Clients send requests of a few bytes and sound
// blocks of a few kilobytes, so a client cannot make the server hold 64 MiB per link.
inline constexpr std::uint32_t kMaxClientPayload = 256u * 1024u;
// Largest payload taken before the login: the hello, "AuRq" and the 16-byte response.
inline constexpr std::uint32_t kMaxLoginPayload = 64;

struct ServerConfig {
    std::string password;  // its bytes in `code_page`, as the login digest takes them
    // The clients' code page: device names and texts are sent in it.
    CodePage code_page;
    std::string audio_in = "none";   // default | tone | file:FILE | wav:FILE | none
    std::string audio_out = "null";  // default | null | wav:FILE
    std::string message;             // "Aux "/"Msg " after login; empty: none
    int cpu_interval_ms = 2000;      // 0: no "Aux "/"CPU "
    int max_clients = 32;            // logged-in clients served at once
    // Connections not logged in yet (visitors.h): places for unknown sources, places
    // for known ones, and the most from one address or one unknown prefix.
    int max_visitors = 32;
    int max_known_visitors = 8;
    int max_visitors_per_address = 4;
    int max_visitors_per_prefix = 16;
    int hello_grace_ms = 1000;       // a newcomer without a hello is not pushed out before
    int hello_deadline_ms = 10000;   // from the accept to the hello
    int answer_deadline_ms = 60000;  // from a challenge to its response: a person types
    int login_deadline_ms = 15000;   // from the hello or a "Deny" to asking for a challenge
    int keepalive_interval_ms = 30000;
    int silence_limit_ms = 90000;    // a client heard from no longer than this is dropped
    int max_failures = 3;            // failed logins after which the link is closed
    LoginGuardLimits guard;          // failures per address and guesses judged in all
    int log_fold_window_ms = 10000;  // lines of visitors from one address: a few per window
    int log_fold_lines = 3;
    int visitor_log_lines_per_second = 20;  // all visitors' lines together
    int visitor_log_summary_ms = 10000;     // how often the lines left out are summed up
    // Where the server keeps what it learns (the known sources); empty: nothing is kept.
    std::string state_dir;
    int socket_timeout_ms = 10000;  // a send or a started receive that stalls this long fails
    // Most bytes of sound a wav: output takes from one stream; 0: no bound.
    std::uint64_t audio_out_limit = kDefaultAudioOutLimit;
    // The real sound devices for "default"; null refuses them.
    std::shared_ptr<AudioBackend> audio_backend;
    // One line per connection event; empty: standard error.
    std::function<void(const std::string&)> log;
    // Starts a logged-in client's thread; throws std::system_error when it cannot (as
    // std::thread does). Empty: std::thread.
    std::function<std::thread(std::function<void()>)> start_thread;
};

// What all sessions share. Owned by the Server; outlives every session.
struct ServerContext {
    ServerConfig config;
    std::vector<std::unique_ptr<VideoFeed>> feeds;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> frames_sent{0};
    std::atomic<int> places_taken{0};  // logged-in clients
    LoginGuard guard{config.guard};
    std::mutex wav_output_mutex;  // one client at a time writes a wav: output
    bool wav_output_busy = false;

    void log(const std::string& line) const;
    // A line about a visitor from `address`: folded and bounded (visitor_log.h).
    void log_visitor(const IpAddress& address, const std::string& line);
    // Writes the summaries that are due.
    void flush_visitor_log();

private:
    std::mutex visitor_log_mutex_;
    std::unique_ptr<VisitorLog> visitor_log_;
};

// Serves one client that has just logged in (its place among `max_clients` already
// taken; the session gives it back) until it leaves, fails, is dropped or the server
// stops. The caller closes the transport afterwards.
void run_session(ServerContext& context, Transport& transport, int client_id);

}  // namespace vantik
