#pragma once
// One client of the server, served on a thread of its own from accept to close.
//
// The thread alone uses the client's Transport: it waits in poll() for the socket, its
// video wake-up and its timers, receives one message at a time and answers it, sends
// the newest video image when one is ready, and sends or plays sound blocks as they come
// due. Order of a link: "Conn"/"Prev" answered by "Conn"/"Medv" (anything else closes
// it); then only "Conn" and "Auth" are served until "Auth"/"Gran"; then everything.
// Unknown classes and kinds are ignored; a receive that fails (closed link, bad magic or
// sequence, oversized or corrupt payload) ends this client only.
//
// Until "Gran" a client is a visitor: it has `login_deadline_ms` from the accept to log
// in, may send only plain messages of up to kMaxLoginPayload bytes, its responses wait
// for their turn at the LoginGuard, and its log lines are folded per address. At "Gran"
// it takes one of the `max_clients` places; with none free it gets an "Aux "/"Err " text
// instead and the link closes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/audio/audio_device.h"
#include "core/protocol/transport.h"
#include "core/text/code_page.h"
#include "server/log_folder.h"
#include "core/access/login_guard.h"
#include "server/video_feed.h"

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
    int max_visitors = 32;           // connections not logged in yet, all addresses together
    int max_visitors_per_address = 4;
    int login_deadline_ms = 15000;  // from the accept to "Gran", partial messages included
    int keepalive_interval_ms = 30000;
    int silence_limit_ms = 90000;    // a client heard from no longer than this is dropped
    int max_failures = 3;            // failed logins after which the link is closed
    LoginGuardLimits guard;          // failures per address and guesses judged in all
    int log_fold_window_ms = 10000;  // lines of visitors from one address: a few per window
    int log_fold_lines = 3;
    int socket_timeout_ms = 10000;  // a send or a started receive that stalls this long fails
    // Most bytes of sound a wav: output takes from one stream; 0: no bound.
    std::uint64_t audio_out_limit = 0;
    // The real sound devices for "default"; null refuses them.
    std::shared_ptr<AudioBackend> audio_backend;
    // One line per connection event; empty: standard error.
    std::function<void(const std::string&)> log;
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
    // A line about a visitor from `address`: folded with its address's other lines.
    void log_visitor(const IpAddress& address, const std::string& line);
    // Writes the summaries of folded lines whose window has ended.
    void flush_folded_log();

private:
    std::mutex fold_mutex_;
    std::unique_ptr<LogFolder> folder_;
};

// Where a connection stands, shared by its session and the accept loop. Each change away
// from `visiting` is made once, by whoever comes first (compare and exchange).
enum class Standing { visiting, logged_in, past_deadline, crowded_out };

struct ConnectionControl {
    std::uint32_t accepted_ms = 0;  // monotonic_ms() at the accept
    std::atomic<Standing> standing{Standing::visiting};
    std::atomic<bool> said_hello{false};  // the hello has been answered
};

// Serves one accepted client until it leaves, fails, is dropped or the server stops.
// The caller closes the transport afterwards. The accept loop may end a visitor from
// outside by setting its standing and shutting the socket down.
void run_session(ServerContext& context, Transport& transport, int client_id,
                 ConnectionControl& control);

}  // namespace vantik
