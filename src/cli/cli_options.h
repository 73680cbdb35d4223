#pragma once
// The command line of vantik-cli: global options, HOST[:PORT], one command and its
// options. Parsing checks everything that can be checked before connecting.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/text/code_page.h"

namespace vantik::cli {

inline constexpr int kDefaultPort = 57011;
inline constexpr double kDefaultLoginTimeout = 20;  // seconds, the handshake's own default

enum class CommandName { info, snapshot, watch, listen, say, record };

struct CliOptions {
    std::optional<std::string> password_file;
    std::optional<std::string> events_path;       // "-" for standard output
    CodePage code_page;                           // the server's code page
    double login_timeout = kDefaultLoginTimeout;  // --timeout: seconds until logged in
    std::string host;
    int port = kDefaultPort;
    CommandName command = CommandName::info;

    std::optional<std::int32_t> device;  // video 0..9; audio -1 (Default) and up
    // Video stream options, as the video window's fields would hold them.
    std::optional<std::string> format;  // listen/say: the audio format text
    std::optional<std::string> audio;   // record: the audio format text of the sound track
    bool no_audio = false;              // record: no sound track
    bool no_decode = false;             // watch: pictures' sizes read from headers only
    std::optional<std::string> bpp;
    std::optional<std::string> size;
    std::optional<std::string> quality;
    std::optional<std::int64_t> frames;
    std::optional<double> seconds;
    std::string path;  // OUT for snapshot, listen and record, IN.wav for say
};

struct HelpRequest {};
struct UsageError {
    std::string text;
};

using ParseResult = std::variant<CliOptions, HelpRequest, UsageError>;

ParseResult parse_cli_options(const std::vector<std::string>& arguments);

// Whether the command decodes the pictures it receives (record and watch --no-decode
// read only each picture's size from its header).
bool decodes_pictures(const CliOptions& options);

// The whole --help text.
const char* usage_text();

// Index 0..5 of "1x11", "2x11", "1x22", "2x22", "1x44", "2x44"; nullopt for anything else.
std::optional<std::int32_t> audio_format_index(const std::string& text);
// The sample rate and channel count of an audio format text; false for anything else.
bool audio_format_values(const std::string& text, std::uint32_t& sample_rate, int& channels);
// The text of an audio format for a sample rate and channel count, if it is one of the six.
std::optional<std::string> audio_format_text(std::uint32_t sample_rate, int channels);

}  // namespace vantik::cli
