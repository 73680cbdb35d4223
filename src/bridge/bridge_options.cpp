/*
 * Turns vantik-bridge's arguments into BridgeOptions with CLI11, then checks what CLI11 cannot. It
 * checks that --camera and --password-file come in equal numbers, that each camera and listening
 * address parses, that an HTTP address beyond loopback has an access password, and that the code
 * page is known. Every refusal comes back as a UsageError with its text, and --help as a
 * HelpRequest, so the caller decides what to print.
 */
#include "bridge/bridge_options.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>

#include "core/access/host_port.h"

namespace vantik::bridge {

namespace {

constexpr char kDescription[] =
    R"(Serves every camera of a phonebook (the contacts with a saved password) and
every --camera to browsers, media players and video recorders:
  http://ADDR:PORT/                             every camera (the wall)
  http://ADDR:PORT/camera/NAME/                 one camera: picture, sound, talk-back
  http://ADDR:PORT/cameras                      JSON list of the cameras and their state
  http://ADDR:PORT/camera/NAME/stream.mjpg      MJPEG stream
  http://ADDR:PORT/camera/NAME/snapshot.jpg     newest picture
  rtsp://ADDR:PORT/NAME                         RTP/JPEG video and L16 sound
NAME is the contact's name, percent-encoded. One connection per camera serves every
viewer; it opens with the first viewer and closes --idle seconds after the last.

The bridge listens on loopback only unless told otherwise. Beyond loopback its HTTP side
needs --access-password-file, and browsers give a page the microphone only over https://
(or on localhost): put a reverse proxy with TLS in front of it (see the manual). The bridge keeps no state of its own per camera, so several bridges can share the
cameras behind one proxy, and for large audiences it can feed an existing media server.)";

// Accepts only a whole decimal number from 0 to 65535: "80x" fails because from_chars stops before
// the end, and "-1" or "70000" fail the range check.
bool parse_port(const std::string& text, int& port) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) {
        return false;
    }
    port = value;
    return true;
}

// NAME=HOST[:PORT], split at the last "=" (a name may hold one, a host never does); the
// host as vantik-cli takes it.
std::optional<CameraOption> parse_camera(const std::string& text, std::string& error) {
    const std::size_t equals = text.rfind('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) {
        error = "--camera wants NAME=HOST[:PORT], not '" + text + "'";
        return std::nullopt;
    }
    CameraOption camera;
    camera.name = text.substr(0, equals);
    const HostPort address = split_host_port(text.substr(equals + 1));
    switch (address.error) {
        case HostPortError::brackets:
            error = "invalid address in '" + text +
                    "' (an IPv6 address is written [ADDRESS] or [ADDRESS]:PORT)";
            return std::nullopt;
        case HostPortError::port:
            error = "invalid port in '" + text + "' (1 to 65535)";
            return std::nullopt;
        case HostPortError::no_host:
            error = "--camera wants NAME=HOST[:PORT], not '" + text + "'";
            return std::nullopt;
        case HostPortError::none:
            break;
    }
    camera.host = address.host;
    // Without a port the camera gets kDefaultCameraPort.
    camera.port = address.port.value_or(kDefaultCameraPort);
    return camera;
}

}  // namespace

std::string ListenAddress::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool is_loopback(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool parse_listen_address(const std::string& text, ListenAddress& address) {
    // Splitting at the last colon keeps an IPv6 address whole: "[::1]:8554" gives "[::1]" and
    // "8554". Without brackets, "::1:8554" splits into "::1" and "8554", and "::1" then fails as
    // IPv4.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    std::string host = text.substr(0, colon);
    int port = 0;
    if (!parse_port(text.substr(colon + 1), port)) {
        return false;
    }
    unsigned char buffer[16];
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // The stored host has no brackets; text() adds them back.
        host = host.substr(1, host.size() - 2);
        if (inet_pton(AF_INET6, host.c_str(), buffer) != 1) {
            return false;
        }
    } else if (inet_pton(AF_INET, host.c_str(), buffer) != 1) {
        return false;
    }
    address = {host, port};
    return true;
}

BridgeParse parse_bridge_options(const std::vector<std::string>& arguments) {
    CLI::App app(kDescription, "vantik-bridge");
    app.get_formatter()->column_width(36);
    BridgeOptions options;
    std::string phonebook;
    std::vector<std::string> cameras;
    std::vector<std::string> password_files;
    // The defaults are handed to CLI11 as text, so --help shows them and an option not given
    // parses back to the same address below.
    std::string http = options.http.text();
    std::string rtsp = options.rtsp.text();
    app.add_option("--phonebook", phonebook,
                   "phonebook CSV file (default: the desktop client's own)");
    app.add_option("--camera", cameras, "a camera NAME=HOST[:PORT] (port 57011 when not given)");
    app.add_option("--password-file", password_files,
                   "the password of the --camera before it: the file's first line");
    app.add_option("--http", http, "HTTP listening address")->capture_default_str();
    app.add_option("--rtsp", rtsp, "RTSP listening address")->capture_default_str();
    app.add_option("--idle", options.idle_seconds,
                   "seconds a camera stays connected after its last viewer left")
        ->capture_default_str()
        ->check(CLI::Range(0, 86400));
    // The default code page goes in by name for the same reason; CodePage::named turns the text
    // back into a code page further down.
    std::string code_page(options.code_page.name());
    app.add_option("--code-page", code_page,
                   "code page of the servers' texts and of a phonebook that is not UTF-8")
        ->capture_default_str();
    app.add_option("--max-viewers", options.max_viewers, "HTTP streams and snapshots at once")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));

    app.add_flag("--talk", options.talk,
                 "let the camera pages speak through the cameras' speakers (talk-back)");
    std::string access_password_file;
    app.add_option("--access-password-file", access_password_file,
                   "password for the HTTP side (pages, streams, snapshots): the file's first "
                   "line; needed to listen beyond loopback");

    // CLI11's vector form of parse reads its arguments from the back, so they are handed over
    // reversed to keep their order.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return HelpRequest{app.help()};
    } catch (const CLI::ParseError& error) {
        return UsageError{error.what()};
    }

    if (!phonebook.empty()) {
        options.phonebook = phonebook;
    }
    // Cameras and password files are paired by position, the i-th --camera with the i-th
    // --password-file, whatever other options lie between them.
    if (cameras.size() != password_files.size()) {
        return UsageError{"each --camera needs its own --password-file"};
    }
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        std::string error;
        std::optional<CameraOption> camera = parse_camera(cameras[i], error);
        if (!camera) {
            return UsageError{error};
        }
        camera->password_file = password_files[i];
        options.cameras.push_back(*camera);
    }
    if (!parse_listen_address(http, options.http)) {
        return UsageError{"--http wants ADDR:PORT with a numeric address, not '" + http + "'"};
    }
    if (!parse_listen_address(rtsp, options.rtsp)) {
        return UsageError{"--rtsp wants ADDR:PORT with a numeric address, not '" + rtsp + "'"};
    }
    // A given password file is taken even on loopback; only the HTTP address is checked against
    // loopback, the RTSP one is not.
    if (!access_password_file.empty()) {
        options.access_password_file = access_password_file;
    } else if (!is_loopback(options.http.host)) {
        return UsageError{"--http " + options.http.text() +
                          " listens beyond loopback: give it --access-password-file"};
    }
    // Checked last, so any earlier error is the one reported.
    const std::optional<CodePage> named = CodePage::named(code_page);
    if (!named) {
        return UsageError{"--code-page: unknown or unusable code page '" + code_page + "'"};
    }
    options.code_page = *named;
    return options;
}

}  // namespace vantik::bridge
