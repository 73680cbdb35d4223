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
#include "server/video_feed.h"

namespace vantik {

// Largest payload taken from a client. Clients send requests of a few bytes and sound
// blocks of a few kilobytes, so a client cannot make the server hold 64 MiB per link.
inline constexpr std::uint32_t kMaxClientPayload = 256u * 1024u;

struct ServerConfig {
    std::string password;  // its bytes in `code_page`, as the login digest takes them
    // The clients' code page: device names and texts are sent in it.
    CodePage code_page;
    std::string audio_in = "none";   // default | tone | file:FILE | wav:FILE | none
    std::string audio_out = "null";  // default | null | wav:FILE
    std::string message;             // "Aux "/"Msg " after login; empty: none
    int cpu_interval_ms = 2000;      // 0: no "Aux "/"CPU "
    int max_clients = 32;
    int keepalive_interval_ms = 30000;
    int silence_limit_ms = 90000;  // a client heard from no longer than this is dropped
    int handshake_timeout_ms = 20000;
    int deny_delay_ms = 1000;       // pause before the first "Deny"; doubles with each failure
    int max_failures = 3;           // failed logins after which the link is closed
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
    std::mutex wav_output_mutex;  // one client at a time writes a wav: output
    bool wav_output_busy = false;

    void log(const std::string& line) const;
};

// Serves one accepted client until it leaves, fails, is dropped or the server stops.
// The caller closes the transport afterwards.
void run_session(ServerContext& context, Transport& transport, int client_id);

}  // namespace vantik
