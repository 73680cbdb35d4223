/*
 * Turns the server's command-line words into a ServerOptions and also holds the help text. Each
 * value is checked as it is read, and the first bad one ends parsing with a message that names the
 * option. Options come in "--name value" pairs; --help and -h are the only ones without a value. A
 * repeated option keeps its last value, except --video, which adds to a list. The required
 * password file is checked after all words are read, and not when help was asked for.
 */
#include "server/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace vantik {

namespace {

// The same limit appears as a written 10 in the refusal message and the help text.
constexpr std::size_t kMaxVideoSources = 10;  // the device list has ten entries

bool starts_with(const std::string& text, const char* prefix) {
    // rfind from position 0 can only match at the start, so this tests for a prefix.
    return text.rfind(prefix, 0) == 0;
}

// Values are checked only by form, and no file or device is opened here. "mjpeg:" alone is refused
// because the text must be longer than its 6-character prefix.
bool valid_video(const std::string& source) {
    if (source == "test") {
        return true;
    }
    if (starts_with(source, "mjpeg:")) {
        return source.size() > 6;
    }
    if (starts_with(source, "v4l2:")) {
        return source.size() > 5;
    }
    return false;
}

// The same check by form: "wav:" and "file:" need something after them.
bool valid_audio_in(const std::string& source) {
    return source == "default" || source == "tone" || source == "none" ||
           (starts_with(source, "wav:") && source.size() > 4) ||
           (starts_with(source, "file:") && source.size() > 5);
}

bool valid_audio_out(const std::string& sink) {
    return sink == "default" || sink == "null" || (starts_with(sink, "wav:") && sink.size() > 4);
}

// The whole text must be a base-10 number. errno catches overflow of long, and the range is
// checked last. strtol skips leading blanks and takes a sign, so " 12" and "+12" pass when in
// range.
bool parse_int(const std::string& text, long low, long high, long& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

bool parse_byte_count(const std::string& text, long long& value) {
    // A sign is refused here, but leading blanks still pass through strtoll.
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    // The upper bound 2^62 is 4611686018427387904 bytes.
    return errno == 0 && *end == '\0' && value >= 0 && value <= (1LL << 62);
}

}  // namespace

bool parse_listen_address(const std::string& text, IpAddress& address, int& port) {
    // The last colon is the one before the port, so colons inside a bracketed IPv6 address stay in
    // the host: "[::1]:57011" splits into "[::1]" and "57011".
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    // An IPv6 address is written in brackets, an IPv4 one without.
    std::string host = text.substr(0, colon);
    // Needs at least the two brackets; "[]" gives an empty host, which does not parse.
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) {
        host = host.substr(1, host.size() - 2);
    }
    const std::optional<IpAddress> parsed = parse_ip_address(host);
    if (!parsed || (parsed->family == AF_INET6) != bracketed) {
        return false;
    }
    long value = 0;
    // Port 0 is allowed; the help text says it picks a free port.
    if (!parse_int(text.substr(colon + 1), 0, 65535, value)) {
        return false;
    }
    // The outputs change only once both parts have parsed.
    address = *parsed;
    port = static_cast<int>(value);
    return true;
}

ParsedOptions parse_server_options(const std::vector<std::string>& arguments) {
    ServerOptions options;
    ParsedOptions result;
    // Returns a copy of result with only the error set, so its options stay empty.
    auto refuse = [&result](std::string why) {
        result.error = std::move(why);
        return result;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        if (name == "--help" || name == "-h") {
            // Help does not end parsing; a bad option later on is still refused.
            options.help = true;
            continue;
        }
        // Any other word must be an option name.
        if (!starts_with(name, "--")) {
            return refuse("unexpected argument '" + name + "'");
        }
        if (i + 1 >= arguments.size()) {
            return refuse("option " + name + " needs a value");
        }
        // The next word is always taken as the value, even one that starts with "--": "--message
        // --x" sets the message to "--x".
        const std::string& value = arguments[++i];
        if (name == "--listen") {
            if (!parse_listen_address(value, options.listen_address, options.listen_port)) {
                return refuse("--listen wants IPV4-ADDRESS:PORT or [IPV6-ADDRESS]:PORT, not '" +
                              value + "'");
            }
        } else if (name == "--password-file") {
            options.password_file = value;
        } else if (name == "--video") {
            if (!valid_video(value)) {
                return refuse("--video wants test, mjpeg:PATH or v4l2:DEVICE, not '" + value + "'");
            }
            // Checked before adding, so the eleventh --video is the one refused.
            if (options.video.size() == kMaxVideoSources) {
                return refuse("at most 10 --video sources");
            }
            options.video.push_back(value);
        } else if (name == "--audio-in") {
            if (!valid_audio_in(value)) {
                return refuse("--audio-in wants default, tone, file:FILE, wav:FILE or none, not '" +
                              value + "'");
            }
            options.audio_in = value;
        } else if (name == "--audio-out") {
            if (!valid_audio_out(value)) {
                return refuse("--audio-out wants default, null or wav:FILE, not '" + value + "'");
            }
            options.audio_out = value;
        } else if (name == "--audio-out-limit") {
            long long bytes = 0;
            if (!parse_byte_count(value, bytes)) {
                return refuse("--audio-out-limit wants a number of bytes from 0 to 2^62, not '" +
                              value + "'");
            }
            // The bound of 2^62 keeps the value non-negative, so the conversion to unsigned is
            // exact.
            options.audio_out_limit = static_cast<std::uint64_t>(bytes);
        } else if (name == "--message") {
            options.message = value;
        } else if (name == "--cpu-interval") {
            char* end = nullptr;
            const double seconds = std::strtod(value.c_str(), &end);
            // The empty test is needed because strtod on "" leaves end on the terminating zero,
            // which would pass the next test. isfinite refuses "inf" and "nan", and 86400 s is one
            // day.
            if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 ||
                seconds > 86400) {
                return refuse("--cpu-interval wants seconds from 0 to 86400, not '" + value + "'");
            }
            options.cpu_interval_seconds = seconds;
        } else if (name == "--max-clients") {
            long count = 0;
            // Between 1 and 1000 clients.
            if (!parse_int(value, 1, 1000, count)) {
                return refuse("--max-clients wants a number from 1 to 1000, not '" + value + "'");
            }
            options.max_clients = static_cast<int>(count);
        } else if (name == "--state-dir") {
            if (value.empty()) {
                // An empty folder is refused here. An empty --password-file is not refused here,
                // but is caught later as missing.
                return refuse("--state-dir wants a folder");
            }
            options.state_dir = value;
        } else if (name == "--code-page") {
            const std::optional<CodePage> code_page = CodePage::named(value);
            if (!code_page) {
                return refuse(
                    "--code-page wants a code page the system's iconv converts "
                    "(e.g. WINDOWS-1252, CP1251, ISO-8859-2), not '" +
                    value + "'");
            }
            options.code_page = *code_page;
        } else {
            return refuse("unknown option " + name);
        }
    }
    // Checked only after every word, so the order of options does not matter. With --help no
    // password file is needed.
    if (!options.help && options.password_file.empty()) {
        return refuse("--password-file is required (there is no built-in password)");
    }
    // The only path that sets options; every refusal leaves them unset.
    result.options = std::move(options);
    return result;
}

std::string server_help_text() {
    // The numbers written here, such as the 10 video sources and the 1 to 1000 clients, are plain
    // text, so they must be changed by hand when the checks above change.
    return R"(Usage: vantik-server [--listen ADDR:PORT] --password-file FILE [--video SRC]...
                     [--audio-in SRC] [--audio-out SINK] [--audio-out-limit BYTES]
                     [--message TEXT]
                     [--cpu-interval SECONDS] [--max-clients N] [--code-page NAME]
                     [--state-dir DIR]

A camera server for the Vantik client: video as JPEG frames, sound both ways as
IMA ADPCM, over the Vantik protocol on one TCP connection per client.

Options:
  --listen ADDR:PORT     Address and TCP port to listen on (default 0.0.0.0:57011): an
                         IPv4 address, or an IPv6 address in brackets ([::1]:57011;
                         [::]:57011 takes IPv4 clients too). Port 0 picks a free port.
                         The bound address is printed on standard error as "listening
                         on ADDR:PORT".
  --password-file FILE   Required. The first line of FILE (without its line end) is the
                         password clients must prove, at most 291 bytes (what clients
                         can send). A warning is printed when the file can be read by
                         others, or by a group that is not the server's own.
  --video SRC            Adds one entry to the video device list (at most 10), named
                         after its source:
                           test          an animated test pattern (colour bars, moving
                                         bar, frame counter and time) at any size
                           mjpeg:PATH    concatenated JPEG images from a file (looped at
                                         30 frames per second), a FIFO, or - for standard
                                         input; e.g. ffmpeg ... -f mjpeg - | vantik-server
                                         --video mjpeg:- ...
                           v4l2:DEVICE   a V4L2 camera such as /dev/video0 (MJPEG when the
                                         camera offers it, else YUYV encoded here)
  --audio-in SRC         Sound sent to clients: default (the default input device),
                         tone (a 440 Hz sine), file:FILE (a sound file, looped: WAV with
                         16, 24 or 32-bit integer or float samples, FLAC or Ogg, at any
                         rate and channel count, converted to each stream's), wav:FILE
                         (the same) or none. Default: default. A file that cannot be
                         read is refused at start-up.
  --audio-out SINK       Where clients' sound goes: default (the default output device),
                         null (discarded) or wav:FILE (16-bit PCM; FLAC when FILE ends in
                         .flac, else WAV), taken at the pace of real time: a client
                         sending faster is stopped with an error. Default: default.
                         Each stream gets a file of its own, named FILE with its start
                         time added (rec.wav: rec-2026-12-13T14-05-09Z.wav); a WAV
                         file's header is kept valid while it is written.
  --audio-out-limit BYTES
                         Most bytes of sound one wav: stream may write (default 268435456,
                         256 MiB; 0: no limit); a stream that would write more is stopped
                         with an error.
  --message TEXT         Text sent to every client after it has logged in.
  --cpu-interval SECONDS How often the processor load is sent (default 2; 0: never).
  --max-clients N        Logged-in clients served at once (default 32); more are turned
                         away at the login. Connections still logging in have a pool of
                         the same size of their own (at most 4 per address, 16 per /24
                         or /64 prefix) and 8 more places for sources that logged in
                         before. A connection has 10 s to say hello, 60 s to answer a
                         challenge and 15 s for each other step.
  --state-dir DIR        Folder where the server keeps the sources that logged in
                         (file known-sources; forgotten after 30 days). Default: the
                         folder in $STATE_DIRECTORY (set by systemd), else none.
  --code-page NAME       The 8-bit code page clients send and expect texts in, as the
                         system's iconv names it (default WINDOWS-1252; e.g. CP1251,
                         ISO-8859-2). The password is checked over its bytes in it; a
                         password file in UTF-8 is converted, any other is taken as
                         written in it. Device names and texts are sent in it.
  --help                 This text.

Each connection event (connect, login granted or denied, streams opened and closed,
disconnects and why) is one line on standard error; before the login, alike lines
from one address are folded into a count and all such lines together are bounded
to 20 a second, with a summary of what was left out every 10 s. Wrong passwords slow down their address
(1 s, doubling to 8 s; 10 lock it out for 10 minutes, 40 lock out its /24 or /64
prefix) and at most 2 a second are judged in all, known sources apart. Each video source makes at most 4 different streams and at most
1920 x 1080 pixels a picture of the test pattern; more is refused with an error
text. SIGINT or SIGTERM stops the server.
)";
}

}  // namespace vantik
