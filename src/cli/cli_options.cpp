/*
 * Turns the argument list into CliOptions, a help request or a usage error, and checks all it can
 * before any connection is made. parse_cli_options first scans every argument for --help or -h. It
 * then reads global options, each with a value, until the first argument not starting with "--",
 * and takes that argument as HOST[:PORT] through parse_address. Next come the command name, the
 * command's options and at most one file argument. command_takes filters options per command as
 * they are read, and check_command then checks the whole combination; the audio format table maps
 * the six format texts to rates and channel counts in both directions.
 */
#include "cli/cli_options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/access/host_port.h"

namespace vantik::cli {

namespace {

// One accepted audio format text, with the sample rate in hertz and the channel count it stands
// for.
struct AudioFormatName {
    const char* text;
    std::uint32_t sample_rate;
    int channels;
};

// The order here is the index audio_format_index returns and the order audio_format_text searches;
// for example "2x22" is index 3, 22050 Hz, 2 channels.
constexpr AudioFormatName kAudioFormats[] = {{"1x11", 11025, 1}, {"2x11", 11025, 2},
                                             {"1x22", 22050, 1}, {"2x22", 22050, 2},
                                             {"1x44", 44100, 1}, {"2x44", 44100, 2}};

// Parses the whole string in base 10. Trailing characters, as in "12x", or a value outside long
// long's range (errno set by strtoll) give nullopt.
std::optional<std::int64_t> parse_integer(const std::string& text) {
    // An empty string must be refused here: strtoll would leave end at the terminating '\0' and
    // the check below would accept it as 0.
    if (text.empty()) {
        return std::nullopt;
    }
    // strtoll only sets errno on failure, so a value left from an earlier call would make a good
    // number look bad.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

// Accepts a finite number in (0, 1e7]; "0", "-1", "inf", "nan", "1e8" and "2s" all give nullopt.
// Used for both --timeout and --seconds.
std::optional<double> parse_seconds(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(value) || value <= 0 || value > 1e7) {
        return std::nullopt;
    }
    return value;
}

// Exact, case-sensitive match, so "Info" is an unknown command.
std::optional<CommandName> command_name(const std::string& text) {
    if (text == "info") {
        return CommandName::info;
    }
    if (text == "snapshot") {
        return CommandName::snapshot;
    }
    if (text == "watch") {
        return CommandName::watch;
    }
    if (text == "listen") {
        return CommandName::listen;
    }
    if (text == "say") {
        return CommandName::say;
    }
    if (text == "record") {
        return CommandName::record;
    }
    return std::nullopt;
}

// Lowercases only the text's characters, so the suffix must be written in lower case: "SHOT.JPG"
// ends with ".jpg", but a suffix holding capital letters never matches.
bool ends_with_nocase(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        const char c = text[text.size() - suffix.size() + i];
        if (std::tolower(static_cast<unsigned char>(c)) != suffix[i]) {
            return false;
        }
    }
    return true;
}

// The options each command takes besides its file argument.
bool command_takes(CommandName command, const std::string& option) {
    // The video and audio groups decide the shared options below; info falls in neither group.
    const bool video = command == CommandName::snapshot || command == CommandName::watch;
    const bool audio = command == CommandName::listen || command == CommandName::say;
    // record has a list of its own: it alone takes --audio and --no-audio, and it does not take
    // --format or --bpp.
    if (command == CommandName::record) {
        return option == "--device" || option == "--size" || option == "--quality" ||
               option == "--audio" || option == "--no-audio" || option == "--frames" ||
               option == "--seconds";
    }
    // --device applies to every command that reaches this point, info included.
    if (option == "--device") {
        return true;
    }
    if (option == "--format") {
        return video || audio;
    }
    if (option == "--bpp" || option == "--size" || option == "--quality") {
        return video;
    }
    // Among the commands that reach this point, only watch takes --frames; record's own list also
    // has it.
    if (option == "--frames") {
        return command == CommandName::watch;
    }
    if (option == "--seconds") {
        return command == CommandName::watch || command == CommandName::listen ||
               command == CommandName::say;
    }
    // Any other option is refused after the command, the global options included, so they must
    // come before HOST.
    return false;
}

// Splits HOST[:PORT] by the core's rule.
std::optional<UsageError> parse_address(const std::string& text, CliOptions& options) {
    // split_host_port reports one error kind; the switch turns each kind into its message, and
    // only none goes on.
    const HostPort address = split_host_port(text);
    switch (address.error) {
        case HostPortError::brackets:
            return UsageError{"invalid address '" + text +
                              "' (an IPv6 address is written [ADDRESS] or [ADDRESS]:PORT)"};
        case HostPortError::port:
            return UsageError{"invalid port in '" + text + "' (1 to 65535)"};
        case HostPortError::no_host:
            return UsageError{"missing host"};
        case HostPortError::none:
            break;
    }
    // The 63-character limit applies to the host part alone, after any port has been split off.
    if (address.host.size() > 63) {
        return UsageError{"host name too long (at most 63 characters)"};
    }
    // The port is optional; without one, options.port keeps kDefaultPort.
    if (address.port) {
        options.port = *address.port;
    }
    options.host = address.host;
    return std::nullopt;
}

// Runs after every option is read and checks what depends on the command as a whole: whether a
// file argument is present, the device range for the device's kind, the output file's extension
// and the required stop option.
std::optional<UsageError> check_command(CliOptions& options, bool has_path) {
    // The name only labels messages; the last branch stands for say.
    const std::string name = options.command == CommandName::info       ? "info"
                             : options.command == CommandName::snapshot ? "snapshot"
                             : options.command == CommandName::watch    ? "watch"
                             : options.command == CommandName::listen   ? "listen"
                             : options.command == CommandName::record   ? "record"
                                                                        : "say";
    // info and watch take no file; snapshot, listen, say and record need exactly one.
    const bool wants_path =
        options.command == CommandName::snapshot || options.command == CommandName::listen ||
        options.command == CommandName::say || options.command == CommandName::record;
    if (wants_path && !has_path) {
        return UsageError{name + ": missing file argument"};
    }
    if (!wants_path && has_path) {
        return UsageError{name + ": unexpected argument '" + options.path + "'"};
    }
    if (options.device) {
        // info counts as video here because its --device opens a video device.
        const bool video =
            options.command == CommandName::info || options.command == CommandName::snapshot ||
            options.command == CommandName::watch || options.command == CommandName::record;
        // For example, snapshot --device -1 or --device 10 fails here, while listen --device -1
        // passes as the Default device.
        if (video && (*options.device < 0 || *options.device > 9)) {
            return UsageError{"--device: video devices are 0 to 9"};
        }
        if (!video && *options.device < -1) {
            return UsageError{"--device: audio devices are -1 (Default) and up"};
        }
    }
    switch (options.command) {
        case CommandName::snapshot:
            // The check ignores case, so OUT.PNG passes.
            if (!ends_with_nocase(options.path, ".jpg") &&
                !ends_with_nocase(options.path, ".ppm") &&
                !ends_with_nocase(options.path, ".png")) {
                return UsageError{"snapshot: OUT must end in .jpg, .ppm or .png"};
            }
            break;
        case CommandName::watch:
            // watch needs at least one limit; either one alone is enough.
            if (!options.frames && !options.seconds) {
                return UsageError{"watch: give --frames N or --seconds S"};
            }
            break;
        case CommandName::listen:
            if (!options.seconds) {
                return UsageError{"listen: give --seconds S"};
            }
            // listen shares say's --format check.
            [[fallthrough]];
        case CommandName::say:
            // --format stays free text until here; for snapshot and watch it is not checked, and
            // for listen and say it must be one of the six table entries.
            if (options.format && !audio_format_index(*options.format)) {
                return UsageError{name + ": --format must be 1x11, 2x11, 1x22, 2x22, 1x44 or 2x44"};
            }
            break;
        case CommandName::record:
            if (!ends_with_nocase(options.path, ".mkv")) {
                return UsageError{"record: OUT must end in .mkv"};
            }
            if (!options.frames && !options.seconds) {
                return UsageError{"record: give --frames N or --seconds S"};
            }
            // Giving both options is refused, rather than letting one of them override the other.
            if (options.audio && options.no_audio) {
                return UsageError{"record: give --audio F or --no-audio, not both"};
            }
            if (options.audio && !audio_format_index(*options.audio)) {
                return UsageError{"record: --audio must be 1x11, 2x11, 1x22, 2x22, 1x44 or 2x44"};
            }
            break;
        case CommandName::info:
            break;
    }
    return std::nullopt;
}

}  // namespace

// Linear scan over the six entries; the bound 6 is kAudioFormats' length. The match is exact, so
// "1X11" gives nullopt.
std::optional<std::int32_t> audio_format_index(const std::string& text) {
    for (std::int32_t i = 0; i < 6; ++i) {
        if (text == kAudioFormats[i].text) {
            return i;
        }
    }
    return std::nullopt;
}

// Leaves sample_rate and channels untouched when the text is no format; "1x44", for example, sets
// 44100 and 1.
bool audio_format_values(const std::string& text, std::uint32_t& sample_rate, int& channels) {
    const std::optional<std::int32_t> index = audio_format_index(text);
    if (!index) {
        return false;
    }
    sample_rate = kAudioFormats[*index].sample_rate;
    channels = kAudioFormats[*index].channels;
    return true;
}

// Reverse lookup of the table; a pair not in it, such as 48000 Hz with 2 channels, gives nullopt.
std::optional<std::string> audio_format_text(std::uint32_t sample_rate, int channels) {
    for (const AudioFormatName& format : kAudioFormats) {
        if (format.sample_rate == sample_rate && format.channels == channels) {
            return std::string(format.text);
        }
    }
    return std::nullopt;
}

ParseResult parse_cli_options(const std::vector<std::string>& arguments) {
    CliOptions options;
    std::size_t i = 0;
    // The value after the option at i; i moves onto it.
    auto next_value = [&]() -> std::optional<std::string> {
        if (i + 1 >= arguments.size()) {
            return std::nullopt;
        }
        return arguments[++i];
    };
    // --help anywhere wins over every error, even after an unknown command or as another option's
    // value: "--events --help" gives help.
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            return HelpRequest{};
        }
    }

    // Global options, then HOST[:PORT] and the command.
    for (; i < arguments.size() && arguments[i].rfind("--", 0) == 0; ++i) {
        const std::string option = arguments[i];
        // Every global option takes a value, and that value may itself start with "--". A lone
        // "--timeout" at the end is a usage error.
        std::optional<std::string> value = next_value();
        if (!value) {
            return UsageError{option + " needs a value"};
        }
        if (option == "--password-file") {
            options.password_file = *value;
        } else if (option == "--events") {
            options.events_path = *value;
        } else if (option == "--timeout") {
            const std::optional<double> seconds = parse_seconds(*value);
            if (!seconds) {
                return UsageError{"--timeout needs a positive number of seconds"};
            }
            options.login_timeout = *seconds;
        } else if (option == "--code-page") {
            // CodePage::named decides whether the name can be used; nullopt means it is refused.
            const std::optional<CodePage> code_page = CodePage::named(*value);
            if (!code_page) {
                return UsageError{"--code-page: '" + *value +
                                  "' is no code page the system's iconv converts (e.g. "
                                  "WINDOWS-1252, CP1251, ISO-8859-2)"};
            }
            options.code_page = *code_page;
        } else {
            // Command options given before HOST land here: "--device 1 host info" reports --device
            // as an unknown option.
            return UsageError{"unknown option '" + option + "'"};
        }
    }
    if (i >= arguments.size()) {
        return UsageError{"missing HOST[:PORT]"};
    }
    // The first argument not starting with "--" is taken as the address, and i moves past it in
    // the same expression.
    if (std::optional<UsageError> error = parse_address(arguments[i++], options)) {
        return *error;
    }
    if (i >= arguments.size()) {
        return UsageError{"missing command"};
    }
    // Only the address position was checked for "--", so "host --frames" reports '--frames' as an
    // unknown command.
    const std::optional<CommandName> command = command_name(arguments[i]);
    if (!command) {
        return UsageError{"unknown command '" + arguments[i] + "'"};
    }
    options.command = *command;
    ++i;

    // Tracks the single positional argument; a second one is refused.
    bool has_path = false;
    for (; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Anything not starting with "--", including "-" and "-x", is taken as the file argument.
        if (argument.rfind("--", 0) != 0) {
            if (has_path) {
                return UsageError{"unexpected argument '" + argument + "'"};
            }
            options.path = argument;
            has_path = true;
            continue;
        }
        // This check runs before the value is read, so an option the command does not take fails
        // even when it is the last argument.
        if (!command_takes(options.command, argument)) {
            return UsageError{"option '" + argument + "' does not apply to this command"};
        }
        // --no-audio is the only command option without a value.
        if (argument == "--no-audio") {
            options.no_audio = true;
            continue;
        }
        std::optional<std::string> value = next_value();
        if (!value) {
            return UsageError{argument + " needs a value"};
        }
        if (argument == "--device") {
            const std::optional<std::int64_t> device = parse_integer(*value);
            // -1 is allowed for the audio Default device. The 1000000 bound keeps the cast to
            // int32 lossless, and check_command narrows the range further by command.
            if (!device || *device < -1 || *device > 1000000) {
                return UsageError{"--device needs a device number"};
            }
            options.device = static_cast<std::int32_t>(*device);
        } else if (argument == "--format") {
            // format, audio, bpp and size are kept as text; of these, only the audio format texts
            // are checked later.
            options.format = *value;
        } else if (argument == "--audio") {
            options.audio = *value;
        } else if (argument == "--bpp") {
            options.bpp = *value;
        } else if (argument == "--size") {
            options.size = *value;
        } else if (argument == "--quality") {
            // Checked as 0 to 100 but stored as the text given, so "050" stays "050".
            const std::optional<std::int64_t> quality = parse_integer(*value);
            if (!quality || *quality < 0 || *quality > 100) {
                return UsageError{"--quality needs a number from 0 to 100"};
            }
            options.quality = *value;
        } else if (argument == "--frames") {
            const std::optional<std::int64_t> frames = parse_integer(*value);
            if (!frames || *frames < 1) {
                return UsageError{"--frames needs a positive number"};
            }
            options.frames = *frames;
        } else if (argument == "--seconds") {
            // On a bad value, seconds becomes nullopt just before the error returns; the options
            // are discarded anyway.
            options.seconds = parse_seconds(*value);
            if (!options.seconds) {
                return UsageError{"--seconds needs a positive number"};
            }
        }
    }
    // The positional and combination rules need the whole list, so they run last.
    if (std::optional<UsageError> error = check_command(options, has_path)) {
        return *error;
    }
    return options;
}

// The defaults stated here are port 57011, a 20 s timeout and format 1x11. They match
// kDefaultPort, kDefaultLoginTimeout and the value_or in CliRecording::start, so a change to one
// needs the others.
const char* usage_text() {
    return R"(Usage: vantik-cli [--password-file FILE] [--events FILE|-] [--code-page NAME]
                  [--timeout S] HOST[:PORT] COMMAND [options]

A headless client for Vantik camera servers. Connects to HOST (a dotted IPv4 address, an
IPv6 address or a host name; with a port, an IPv6 address is written in brackets:
[::1]:57011) on PORT (57011 when not given), logs in and runs one command.

Global options:
  --password-file FILE  take the password from the first line of FILE; without it the
                        password is asked for on the terminal, without echo. It is never
                        taken from the command line. A password is at most 291 bytes; a
                        longer or an empty one is refused, and a file that others may
                        read is warned about.
  --events FILE|-       write every event the client windows would get as one JSON object
                        per line to FILE ("-": standard output). Each object has the key
                        "event" and the event's fields:
                          error (text, title), logged_in, client_window (title),
                          connection_lost, remote_cpu (value), server_message (text),
                          server_error (text), video_devices (names, selected),
                          audio_rx_devices, audio_tx_devices (names with "Default" first,
                          selected), video_window (open, and title when open),
                          video_stream (running), video_format (format, bpp, resolution,
                          no_internal_decoder), video_frame (width, height),
                          audio_rx_stream, audio_tx_stream (running), local_error (text),
                          validation (text)
                        The lines are always valid UTF-8: bytes of a server text that are
                        not become U+FFFD.
  --timeout S           give up when the login is not complete within S seconds
                        (default 20)
  --code-page NAME      the 8-bit code page the server sends and expects texts in, as the
                        system's iconv names it (default WINDOWS-1252; e.g. CP1251,
                        ISO-8859-2). Device names and server texts are read in it, and
                        the password is sent as its bytes in it: a password holding a
                        character the code page lacks is refused. A password file that
                        is not UTF-8 is read as written in the code page.
  --help                show this text

Commands:
  info [--device N]
      Print the server's video devices, audio input devices (for listen) and audio
      output devices (for say), waiting a few seconds at most for each list. With
      --device N, also open video device N and print its current capture format.

  snapshot [--device N] [--format TEXT] [--bpp N] [--size WxH] [--quality Q] OUT
      Open video device N (default 0), start the stream, save the first frame that
      decodes, stop and close. Options not given are taken from the server's current
      capture format; the quality defaults to 50. OUT ending in .jpg keeps the received
      JPEG bytes unchanged, .ppm writes the decoded picture (binary P6), .png a PNG file.

  watch [--device N] [--format TEXT] [--bpp N] [--size WxH] [--quality Q]
        (--frames N | --seconds S)
      Stream for N frames or S seconds (with both: whichever comes first; the time
      holds also when the server never answers) and print the frames received, frames
      per second, mean and max decode time and bytes received.

  listen [--device N] [--format F] --seconds S OUT
      Receive the server's sound from its input device N (-1 or none: Default) for S
      seconds and write what would have been played to OUT: a FLAC file when OUT ends
      in .flac, else a WAV file (16-bit PCM). F is one of 1x11, 2x11, 1x22, 2x22, 1x44,
      2x44 (channels x kHz; default 1x11).

  record [--device N] [--size WxH] [--quality Q] [--audio F|--no-audio]
         (--seconds S | --frames N) OUT.mkv
      Stream as watch does, with the server's sound from its Default input device in
      format F (as listen takes it; default 1x11) unless --no-audio, and record both
      into the Matroska file OUT.mkv: the received JPEG pictures unchanged with their
      arrival times, and the sound as it would have been played (here it plays
      nowhere). Prints the watch figures and the pictures recorded and dropped.

  say [--device N] [--format F] [--seconds S] IN
      Send the sound file IN (WAV with 16, 24 or 32-bit integer or float samples, FLAC
      or Ogg, at any rate and channel count) to the server's output device N (-1 or
      none: Default), converted to the stream's format, until the file ends, the server
      ends the stream or S seconds have passed. The format defaults to the one of the
      six above nearest the file's own.

Server texts and device names are printed with control characters escaped (\xNN).

Exit status: 0 on success, 1 when connecting, logging in or the command fails, the
login takes longer than --timeout, the link is lost or the server stops answering (the
reason on standard error, e.g. "Can't connect to 127.0.0.1"), 2 for a usage error.
)";
}

}  // namespace vantik::cli
