#pragma once
// The command line of vantik-server. parse_server_options never exits or prints: it
// returns the options or the reason they were refused, and the caller decides.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/text/code_page.h"
#include "platform/ip_address.h"

namespace vantik {

inline constexpr int kDefaultServerPort = 57011;
// 256 MiB: 25 minutes of the fastest stream (44100 Hz stereo), 100 of 22050 Hz mono.
inline constexpr std::uint64_t kDefaultAudioOutLimit = 256ull * 1024 * 1024;

struct ServerOptions {
    IpAddress listen_address = ipv4_address(0);  // 0.0.0.0: every interface
    int listen_port = kDefaultServerPort;        // 0 = any free port
    std::string password_file;
    std::vector<std::string> video;     // one source each: "test", "mjpeg:PATH", "v4l2:DEVICE"
    std::string audio_in = "default";   // default | tone | file:FILE | wav:FILE | none
    std::string audio_out = "default";  // default | null | wav:FILE
    // Bytes of sound one wav: stream takes; 0: no bound.
    std::uint64_t audio_out_limit = kDefaultAudioOutLimit;
    std::string message;                // sent as "Aux "/"Msg " after login; empty: none
    double cpu_interval_seconds = 2.0;  // 0: never send the processor load
    int max_clients = 32;
    // Where the server keeps what it learns (the known sources); empty: the folder systemd
    // names in $STATE_DIRECTORY, else nothing is kept.
    std::string state_dir;
    CodePage code_page;  // the clients' code page: password, device names and texts
    bool help = false;
};

struct ParsedOptions {
    std::optional<ServerOptions> options;  // set on success
    std::string error;                     // why the command line was refused
};

ParsedOptions parse_server_options(const std::vector<std::string>& arguments);

// Parses "A.B.C.D:PORT" or "[IPV6-ADDRESS]:PORT" (PORT 0 to 65535). False when the text is
// anything else.
bool parse_listen_address(const std::string& text, IpAddress& address, int& port);

// The --help text.
std::string server_help_text();

}  // namespace vantik
