// vantik-cli: a headless client for camera servers on the same engine as the desktop
// client. See usage_text() for the command line.
#include <algorithm>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli_commands.h"
#include "cli/cli_options.h"
#include "cli/cli_record.h"
#include "cli/cli_view.h"
#include "cli/password_input.h"
#include "core/audio/sound_file.h"
#include "core/audio/sound_file_backend.h"
#include "core/connection/connection.h"
#include "core/recording/sound_tap.h"

namespace vantik::cli {
namespace {

int usage_error(const std::string& text) {
    std::fprintf(stderr, "vantik-cli: %s\nTry 'vantik-cli --help' for more information.\n",
                 text.c_str());
    return kExitUsage;
}

// say: the file must be a readable sound file; it is converted to the stream's format,
// which is --format when given, else the one of the six nearest the file's own (its
// channels, up to two, and the lowest rate that loses nothing, at most 44 kHz).
std::optional<std::string> check_say_input(CliOptions& options) {
    SoundFileReader reader;
    std::string error;
    if (!reader.open(options.path, SoundFormat{}, &error)) {
        return error;
    }
    if (!options.format) {
        const SoundFormat own = reader.file_format();
        std::uint32_t rate = 44100;
        for (const std::uint32_t offered : {22050u, 11025u}) {
            if (own.sample_rate <= offered) {
                rate = offered;
            }
        }
        options.format = audio_format_text(rate, own.channels >= 2 ? 2 : 1);
    }
    return std::nullopt;
}

// Waits until the login is complete or has ended; the engine's login deadline (--timeout,
// the time spent typing a password at the terminal not counted) bounds the wait.
CliState wait_for_login(CliView& view) {
    return view.wait_until([](const CliState& s) { return s.logged_in; },
                           std::chrono::steady_clock::time_point::max());
}

int run(int argc, char** argv) {
    const ParseResult parsed = parse_cli_options(std::vector<std::string>(argv + 1, argv + argc));
    if (std::holds_alternative<HelpRequest>(parsed)) {
        std::fputs(usage_text(), stdout);
        return kExitOk;
    }
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        return usage_error(error->text);
    }
    CliOptions options = std::get<CliOptions>(parsed);

    std::optional<std::string> password;
    if (options.password_file) {
        std::string error;
        password = read_password_file(*options.password_file, &error);
        if (!password) {
            return usage_error(error);
        }
        password = options.code_page.text_to_utf8(*password);
        if (const std::optional<std::string> missing =
                options.code_page.describe_missing(*password)) {
            return usage_error("the password in " + *options.password_file +
                               " cannot be sent: " + *missing);
        }
        if (const std::optional<std::string> problem =
                password_problem(options.code_page.from_utf8(*password).value_or(*password))) {
            return usage_error("password file " + *options.password_file + ": " + *problem);
        }
    }
    if (options.command == CommandName::say) {
        if (std::optional<std::string> error = check_say_input(options)) {
            return usage_error(*error);
        }
    }
    std::FILE* events = nullptr;
    if (options.events_path) {
        events =
            *options.events_path == "-" ? stdout : std::fopen(options.events_path->c_str(), "w");
        if (events == nullptr) {
            return usage_error("can't write events to " + *options.events_path);
        }
    }

    ContactFields fields;
    fields.name = options.host;
    fields.host = options.host;
    fields.port = options.port;
    // The view answers every challenge: the file's password once, or the terminal.
    fields.save_password = 0;
    fields.video_device = options.device.value_or(0);
    auto contact = std::make_shared<Contact>(fields, options.code_page);

    const bool say = options.command == CommandName::say;
    const bool listen = options.command == CommandName::listen;
    // record plays the received sound nowhere, in real time, while the tap copies it.
    const bool record = options.command == CommandName::record;
    SoundFileBackend audio(say ? options.path : std::string(), listen   ? options.path
                                                               : record ? "/dev/null"
                                                                        : std::string());
    SoundTap tap(audio);
    std::atomic<int> active{0};
    auto view = std::make_shared<CliView>(events, password, options.code_page);
    if (record) {
        take_stop_signals();
    }
    ConnectionOptions connection_options;
    connection_options.decode_frames = decodes_pictures(options);
    // The engine keeps the login's deadline and names its passing.
    connection_options.login_timeout_ms =
        static_cast<int>(std::clamp(options.login_timeout * 1000, 1.0, 2e9));
    connection_options.handshake_timeout_ms = connection_options.login_timeout_ms;
    const ConnectionHandle handle =
        start_connection(contact, view, tap, active, std::move(connection_options));

    const CliState login = wait_for_login(*view);
    int status = kExitOk;
    if (!login.logged_in) {
        if (login.connect_error) {
            std::fprintf(stderr, "%s\n", login.connect_error->c_str());
        } else if (login.password_refused) {
            std::fprintf(stderr, "Access denied\n");
        } else {
            std::fprintf(stderr, "Login failed\n");
        }
        status = kExitFailed;
    } else {
        status = run_command(options, *view, handle, tap);
    }
    // The close cuts short whatever the connection thread waits for; the view, the
    // sound files and the event file stay until it has ended.
    handle.post(ClientWindowCloseCommand{});
    while (!handle.wait_ended(std::chrono::hours(1))) {
    }
    view->flush_folded();
    if (events != nullptr && events != stdout) {
        std::fclose(events);
    }
    return status;
}

}  // namespace
}  // namespace vantik::cli

int main(int argc, char** argv) {
    return vantik::cli::run(argc, argv);
}
