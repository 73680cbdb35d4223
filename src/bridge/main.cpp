// vantik-bridge: serves the cameras of a phonebook over HTTP (MJPEG, snapshots, a status
// page and a JSON list) and RTSP, one upstream connection per camera. See --help.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <variant>

#include "bridge/bridge_log.h"
#include "bridge/bridge_options.h"
#include "bridge/camera.h"
#include "bridge/camera_list.h"
#include "bridge/http_server.h"
#include "bridge/rtsp_server.h"
#include "bridge/web_client.h"

namespace vantik::bridge {
namespace {

// Exit statuses: 0 after a normal stop or --help, 1 when the bridge cannot run, 2 for a usage
// error.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Prints the message and a hint toward --help on stderr, then yields the usage status so callers
// can return it directly.
int usage_error(const std::string& text) {
    std::fprintf(stderr, "vantik-bridge: %s\nTry 'vantik-bridge --help' for more information.\n",
                 text.c_str());
    return kExitUsage;
}

int run(int argc, char** argv) {
    const BridgeParse parsed =
        parse_bridge_options(std::vector<std::string>(argv + 1, argv + argc));
    if (const auto* help = std::get_if<HelpRequest>(&parsed)) {
        std::fputs(help->text.c_str(), stdout);
        return kExitOk;
    }
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        return usage_error(error->text);
    }
    const BridgeOptions& options = std::get<BridgeOptions>(parsed);
    route_library_log();

    // SIGINT and SIGTERM end the bridge; every thread started from here on blocks them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // The signals stay pending until sigwait below takes them, so their default action, which
    // would end the process without the shutdown steps, never runs.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A write to a peer that has closed its socket then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    // Without --camera and --phonebook, the desktop client's phonebook.
    std::string phonebook = options.phonebook.value_or(
        options.cameras.empty() ? client_phonebook_path() : std::string());
    // A load error is reported like a bad option, exit status 2.
    const CameraList list = load_cameras(phonebook, options.cameras, options.code_page);
    if (!list.error.empty()) {
        return usage_error(list.error);
    }
    for (const std::string& warning : list.warnings) {
        log_line(warning);
    }
    if (list.cameras.empty()) {
        log_line("no cameras: no contact with a saved password in " +
                 (phonebook.empty() ? std::string("the phonebook") : phonebook) +
                 " and no --camera");
        return kExitFailed;
    }

    // Only the idle time comes from the options; the other timing fields keep their defaults.
    CameraTiming timing;
    timing.idle = std::chrono::seconds(options.idle_seconds);
    // `cameras` owns the Camera objects and `pointers` lends them to the servers and web client,
    // so the owners are cleared only after every user has stopped.
    std::vector<std::unique_ptr<Camera>> cameras;
    std::vector<Camera*> pointers;
    for (const CameraSettings& settings : list.cameras) {
        cameras.push_back(std::make_unique<Camera>(settings, timing));
        pointers.push_back(cameras.back().get());
        log_line("camera \"" + settings.name + "\" at " +
                 ListenAddress{settings.host, settings.port}.text() + ", path /" +
                 percent_encode(settings.name));
    }

    HttpLimits http_limits;
    http_limits.max_viewers = options.max_viewers;
    WebClient web;
    HttpServer http(pointers, http_limits);
    RtspServer rtsp(pointers, RtspLimits{});
    std::string error;
    std::vector<std::string> web_warnings;
    // The web client registers its pages and hooks before the HTTP server starts, as the server
    // requires.
    if (!web.attach(http, pointers, options, web_warnings, error)) {
        log_line(error);
        return kExitFailed;
    }
    for (const std::string& warning : web_warnings) {
        log_line(warning);
    }
    // If HTTP fails, RTSP is never started; on return the destructors stop whatever did start.
    if (!http.start(options.http, error) || !rtsp.start(options.rtsp, error)) {
        log_line(error);
        return kExitFailed;
    }
    // http.port() reports the bound port, which differs from the option when it asked for port 0.
    log_line("HTTP on " + ListenAddress{options.http.host, http.port()}.text());
    log_line("RTSP on " + ListenAddress{options.rtsp.host, rtsp.port()}.text());
    if (!is_loopback(options.rtsp.host)) {
        log_line("warning: listening beyond loopback on " + options.rtsp.text() +
                 "; RTSP has no login of its own: put a reverse proxy with TLS and "
                 "authentication in front of it, or listen on 127.0.0.1");
    }
    if (!is_loopback(options.http.host)) {
        // Only with an access password (see the options).
        log_line("warning: listening beyond loopback on " + options.http.text() +
                 "; the access password and the pictures travel in the clear, and browsers "
                 "give the microphone only to https:// pages: put a reverse proxy with TLS "
                 "in front of it");
    }

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    log_line(std::string("stopping on ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
    // Cameras shut down first, then the servers and web client stop, and only then are the cameras
    // freed.
    for (Camera* camera : pointers) {
        camera->shut_down();
    }
    http.stop();
    web.close();
    rtsp.stop();
    cameras.clear();
    // Connection threads end on their own once told to; wait for them, within bounds.
    for (int i = 0; i < 100 && active_connections() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    flush_library_log();
    log_line("stopped");
    return kExitOk;
}

}  // namespace
}  // namespace vantik::bridge

int main(int argc, char** argv) {
    return vantik::bridge::run(argc, argv);
}
