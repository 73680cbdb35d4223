// vantik-server: serves video and sound to Vantik clients. See --help.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/audio/portaudio_backend.h"
#include "server/options.h"
#include "core/access/password_file.h"
#include "server/server.h"
#include "server/sound_source.h"
#include "server/video_source.h"

using namespace vantik;

int main(int argc, char** argv) {
    // argv[0], the program's own name, is skipped.
    const ParsedOptions parsed =
        parse_server_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        std::fprintf(stderr, "vantik-server: %s\nTry 'vantik-server --help'.\n",
                     parsed.error.c_str());
        // Status 2 means a bad command line; 1 means a failure during start-up.
        return 2;
    }
    const ServerOptions& options = *parsed.options;
    if (options.help) {
        std::fputs(server_help_text().c_str(), stdout);
        return 0;
    }

    // The effective group is passed so the check can tell the server's own group from others. A
    // file others can read only gets a warning below and does not stop start-up.
    const PasswordFile password =
        read_password_file(options.password_file, ::getegid(), options.code_page);
    if (!password.ok) {
        std::fprintf(stderr, "vantik-server: %s\n", password.error.c_str());
        return 1;
    }
    if (!password.exposure.empty()) {
        std::fprintf(stderr, "vantik-server: warning: %s can be read by %s (%s)\n",
                     options.password_file.c_str(), password.exposure.c_str(),
                     password.advice.c_str());
    }

    // SIGINT and SIGTERM are taken by a signalfd, blocked before any thread starts so
    // every thread inherits the mask: they stop the server in order instead of killing it.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Created before any feed or the server exists, so every thread started later shares the
    // blocked mask.
    const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

    // Each --video argument becomes one feed, in command-line order. The first one that cannot be
    // made ends start-up with status 1.
    std::vector<std::unique_ptr<VideoFeed>> feeds;
    for (const std::string& argument : options.video) {
        std::string error;
        auto source = make_video_source(argument, error);
        if (!source) {
            std::fprintf(stderr, "vantik-server: --video %s: %s\n", argument.c_str(),
                         error.c_str());
            return 1;
        }
        feeds.push_back(std::make_unique<VideoFeed>(std::move(source)));
    }

    // Only a file source, which gives a non-empty path, is checked here, so an unreadable file is
    // refused before the server listens.
    if (const std::string path = sound_file_path(options.audio_in); !path.empty()) {
        std::string error;
        if (!check_sound_file(path, error)) {
            std::fprintf(stderr, "vantik-server: --audio-in: %s\n", error.c_str());
            return 1;
        }
    }

    ServerConfig config;
    config.password = password.password;
    config.code_page = options.code_page;
    config.audio_in = options.audio_in;
    config.audio_out = options.audio_out;
    config.audio_out_limit = options.audio_out_limit;
    config.message = options.message;
    // Seconds become milliseconds rounded to the nearest: 2 gives 2000 and 0.0004 gives 0.
    config.cpu_interval_ms = static_cast<int>(std::lround(options.cpu_interval_seconds * 1000));
    config.max_clients = options.max_clients;
    // The pool for connections still logging in gets the same size as the pool for logged-in
    // clients.
    config.max_visitors = options.max_clients;
    config.state_dir = options.state_dir;
    // --state-dir wins over STATE_DIRECTORY. From "a:b" only "a" is used.
    if (const char* folders = std::getenv("STATE_DIRECTORY"); config.state_dir.empty() && folders) {
        const std::string list = folders;  // systemd may name several, separated by ':'
        config.state_dir = list.substr(0, list.find(':'));
    }
    // The PortAudio backend is made only when either direction names the default device.
    if (options.audio_in == "default" || options.audio_out == "default") {
        config.audio_backend = std::make_shared<PortAudioBackend>();
    }

    Server server(std::move(config), std::move(feeds));
    std::string error;
    if (!server.start(options.listen_address, options.listen_port, error)) {
        std::fprintf(stderr, "vantik-server: %s\n", error.c_str());
        return 1;
    }
    // The server runs on its own thread, while this thread waits on the signalfd.
    std::thread serving([&server] { server.run(); });
    signalfd_siginfo info{};
    // The read is retried while it fails, and returns once SIGINT or SIGTERM arrives.
    while (::read(signal_fd, &info, sizeof info) < 0) {
    }
    server.context().log(std::string("stopping on ") +
                         (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
    // stop() comes first so run() can return; join then waits for it, so "stopped" is logged only
    // after serving has ended.
    server.stop();
    serving.join();
    server.context().log("stopped");
    return 0;
}
