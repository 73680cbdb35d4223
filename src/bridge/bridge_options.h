#pragma once
// The command line of vantik-bridge. parse_bridge_options never prints or exits: it returns
// the options, a help request or the reason they were refused.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/text/code_page.h"

namespace vantik::bridge {

inline constexpr int kDefaultCameraPort = 57011;
// Connections waiting to be accepted, on the HTTP and the RTSP address alike.
inline constexpr int kListenQueue = 128;

// A listening address: a numeric IPv4 or IPv6 address (IPv6 in brackets) and a port.
struct ListenAddress {
    std::string host;
    int port = 0;
    // "127.0.0.1:8080" or "[::1]:8554"; also for a camera's host name and port.
    std::string text() const;
};

// A --camera NAME=HOST[:PORT] with the --password-file that follows it.
struct CameraOption {
    std::string name;
    std::string host;
    int port = kDefaultCameraPort;
    std::string password_file;
};

struct BridgeOptions {
    std::optional<std::string> phonebook;  // none: the desktop client's own file
    std::vector<CameraOption> cameras;
    ListenAddress http{"127.0.0.1", 8080};
    ListenAddress rtsp{"127.0.0.1", 8554};
    int idle_seconds = 10;
    CodePage code_page;    // of the servers and of a phonebook file that is not UTF-8
    int max_viewers = 64;  // HTTP streams and snapshots at once
    // The browser client: talk-back allowed, and the password of the HTTP side (needed
    // when it listens beyond loopback).
    bool talk = false;
    std::optional<std::string> access_password_file;
};

struct HelpRequest {
    std::string text;
};
struct UsageError {
    std::string text;
};
using BridgeParse = std::variant<BridgeOptions, HelpRequest, UsageError>;

BridgeParse parse_bridge_options(const std::vector<std::string>& arguments);

// Whether a numeric address is a loopback one (127.0.0.0/8, ::1).
bool is_loopback(const std::string& host);

// Parses "ADDR:PORT" with a numeric address; false for anything else.
bool parse_listen_address(const std::string& text, ListenAddress& address);

}  // namespace vantik::bridge
