// The command line and the JSON lines of vantik-cli.
#include "cli/cli_options.h"

#include <gtest/gtest.h>

#include "cli/json_line.h"
#include "cli/password_input.h"

namespace vantik::cli {
namespace {

// One full snapshot command line: --password-file and --events come before host:port, the command
// follows, then its options and the output path. Values stay as the text given, e.g. quality "80"
// and size "640x480", and the file name keeps its case.
TEST(CliOptions, AcceptedCommandLines) {
    const auto parsed = parse_cli_options(
        {"--password-file", "pw", "--events", "-", "cam.local:6000", "snapshot", "--device", "3",
         "--format", "MJPG", "--size", "640x480", "--quality", "80", "out.PNG"});
    const auto* options = std::get_if<CliOptions>(&parsed);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->password_file, "pw");
    EXPECT_EQ(options->events_path, "-");
    EXPECT_EQ(options->host, "cam.local");
    EXPECT_EQ(options->port, 6000);
    EXPECT_EQ(options->command, CommandName::snapshot);
    EXPECT_EQ(options->device, 3);
    EXPECT_EQ(options->format, "MJPG");
    // No --bpp was given, so this optional stays empty.
    EXPECT_FALSE(options->bpp);
    EXPECT_EQ(options->size, "640x480");
    EXPECT_EQ(options->quality, "80");
    EXPECT_EQ(options->path, "out.PNG");
    // With no --code-page the code page is WINDOWS-1252.
    EXPECT_EQ(options->code_page.name(), "WINDOWS-1252");

    const auto plain = parse_cli_options({"127.0.0.1", "listen", "--seconds", "1.5", "a.wav"});
    ASSERT_TRUE(std::holds_alternative<CliOptions>(plain));
    // Host text without :port gives kDefaultPort, and --seconds is read as a number, here 1.5.
    EXPECT_EQ(std::get<CliOptions>(plain).port, kDefaultPort);
    EXPECT_DOUBLE_EQ(*std::get<CliOptions>(plain).seconds, 1.5);
    // No --device given, so the optional stays empty.
    EXPECT_FALSE(std::get<CliOptions>(plain).device);

    // --help after the command yields a HelpRequest instead of options.
    EXPECT_TRUE(std::holds_alternative<HelpRequest>(parse_cli_options({"h", "info", "--help"})));

    const auto cyrillic = parse_cli_options({"--code-page", "CP1251", "127.0.0.1", "info"});
    ASSERT_TRUE(std::holds_alternative<CliOptions>(cyrillic));
    // The code page name is kept as written, "CP1251".
    EXPECT_EQ(std::get<CliOptions>(cyrillic).code_page.name(), "CP1251");

    // --no-audio takes no value: the file argument after it stays the file.
    const auto record = parse_cli_options(
        {"h", "record", "--device", "2", "--frames", "30", "--no-audio", "yard.MKV"});
    const auto* recording = std::get_if<CliOptions>(&record);
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->command, CommandName::record);
    EXPECT_EQ(recording->device, 2);
    EXPECT_EQ(recording->frames, 30);
    EXPECT_TRUE(recording->no_audio);
    EXPECT_EQ(recording->path, "yard.MKV");
    // --audio takes a text such as "2x22" and stores it unchanged; no_audio stays false without
    // its flag.
    const auto with_sound =
        parse_cli_options({"h", "record", "--audio", "2x22", "--seconds", "1", "a.mkv"});
    ASSERT_TRUE(std::holds_alternative<CliOptions>(with_sound));
    EXPECT_EQ(std::get<CliOptions>(with_sound).audio, "2x22");
    EXPECT_FALSE(std::get<CliOptions>(with_sound).no_audio);
}

// Brackets set off an IPv6 address so that a port can follow, and they are stripped from host.
// Without brackets, text with more than one colon is all address. A zone such as %eth0 is kept.
TEST(CliOptions, HostAndPortForms) {
    const struct {
        const char* text;
        const char* host;
        int port;
    } cases[] = {
        {"cam.local", "cam.local", kDefaultPort},
        {"cam.local:6000", "cam.local", 6000},
        {"10.0.0.7:80", "10.0.0.7", 80},
        {"[::1]:57012", "::1", 57012},
        {"[::1]", "::1", kDefaultPort},
        {"::1", "::1", kDefaultPort},  // more than one colon and no brackets: all address
        {"[fe80::1%eth0]:554", "fe80::1%eth0", 554},
        {"2001:db8::7", "2001:db8::7", kDefaultPort},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_cli_options({c.text, "info"});
        const auto* options = std::get_if<CliOptions>(&parsed);
        ASSERT_TRUE(options) << c.text;
        EXPECT_EQ(options->host, c.host) << c.text;
        EXPECT_EQ(options->port, c.port) << c.text;
    }
}

// Each command line must yield a UsageError with a non-empty text. The cases include ports 0 and
// 70000, malformed brackets, a 64-character host, --password on the command line, unsupported file
// types, out-of-range device and quality, an option with its value missing at the end, 48 kHz
// formats, --audio together with --no-audio, and --format for record.
TEST(CliOptions, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"host"},
        {"host", "dance"},
        {"--password", "secret", "host", "info"},
        {"--events"},
        {"--code-page", "KLINGON", "127.0.0.1", "info"},
        {"--code-page", "UTF-16", "127.0.0.1", "info"},
        {"host:0", "info"},
        {"host:70000", "info"},
        {"host:12ab", "info"},
        {":57011", "info"},
        {"[::1]:0", "info"},
        {"[::1]:", "info"},
        {"[::1", "info"},
        {"[::1]x", "info"},
        {"[::1]57011", "info"},
        {"[]:57011", "info"},
        {std::string(64, 'h'), "info"},
        {"host", "info", "extra"},
        {"host", "info", "--seconds", "2"},
        {"host", "snapshot"},
        {"host", "snapshot", "out.gif"},
        {"host", "snapshot", "--quality", "101", "out.jpg"},
        {"host", "snapshot", "--device", "10", "out.jpg"},
        {"host", "snapshot", "--device", "x", "out.jpg"},
        {"host", "watch"},
        {"host", "watch", "--frames", "0"},
        {"host", "watch", "--seconds", "-1"},
        {"host", "watch", "--seconds", "nan"},
        {"host", "listen", "out.wav"},
        {"host", "listen", "--seconds", "1", "--format", "1x48", "out.wav"},
        {"host", "say", "--device", "-2", "in.wav"},
        {"host", "say", "--size", "1x1", "in.wav"},
        {"host", "say", "in.wav", "--device"},
        {"host", "record", "--seconds", "5", "out.avi"},
        {"host", "record", "--seconds", "5"},
        {"host", "record", "out.mkv"},
        {"host", "record", "--seconds", "5", "--audio", "1x48", "out.mkv"},
        {"host", "record", "--seconds", "5", "--audio", "1x11", "--no-audio", "out.mkv"},
        {"host", "record", "--seconds", "5", "--format", "MJPG", "out.mkv"},
        {"host", "record", "--frames", "5", "--device", "10", "out.mkv"},
    };
    // Joins the words with spaces for SCOPED_TRACE, so that a failure names the command line it
    // came from.
    for (const auto& arguments : cases) {
        std::string line;
        for (const std::string& word : arguments) {
            line += word + " ";
        }
        SCOPED_TRACE(line);
        const auto parsed = parse_cli_options(arguments);
        ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
        EXPECT_FALSE(std::get<UsageError>(parsed).text.empty());
    }
}

// Format texts are channels x kHz. "1x11" is index 0 and "2x44" is index 5; lookups are
// case-sensitive, so "2X44" fails.
TEST(CliOptions, AudioFormats) {
    EXPECT_EQ(audio_format_index("1x11"), 0);
    EXPECT_EQ(audio_format_index("2x44"), 5);
    EXPECT_FALSE(audio_format_index("2X44"));
    // Maps 22050 Hz, 2 channels back to "2x22". 48000 Hz and 3 channels have no text and give an
    // empty result.
    EXPECT_EQ(audio_format_text(22050, 2), "2x22");
    std::uint32_t rate = 0;
    int channels = 0;
    // "2x44" unpacks to 44100 Hz and 2 channels.
    EXPECT_TRUE(audio_format_values("2x44", rate, channels));
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(channels, 2);
    EXPECT_FALSE(audio_format_values("2x48", rate, channels));
    EXPECT_FALSE(audio_format_text(48000, 2));
    EXPECT_FALSE(audio_format_text(11025, 3));
}

TEST(JsonLine, EscapesTextsAndReplacesBytesThatAreNotUtf8) {
    const struct {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"plain", "plain"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"line\nnext\ttab\r", "line\\nnext\\ttab\\r"},
        {std::string("\x01\x1b]0;title\x07", 11), "\\u0001\\u001b]0;title\\u0007"},
        {"K\xc3\xa4mera \xff", "K\xc3\xa4mera \xef\xbf\xbd"},
        {"cut \xe2\x82", "cut \xef\xbf\xbd"},
    };
    // Each text goes into a server_message event. The expected line puts "event" first, then the
    // fields in the order they were set, and ends with a newline.
    for (const auto& c : cases) {
        JsonObject object = event_object("server_message");
        object["text"] = c.text;
        EXPECT_EQ(json_line(object),
                  "{\"event\":\"server_message\",\"text\":\"" + c.escaped + "\"}\n")
            << c.escaped;
    }
    // Arrays, negative integers and booleans are written without spaces, and an empty string in
    // the array stays "".
    JsonObject devices = event_object("video_devices");
    devices["names"] = std::vector<std::string>{"a", ""};
    devices["selected"] = -1;
    devices["ok"] = true;
    EXPECT_EQ(json_line(devices),
              "{\"event\":\"video_devices\",\"names\":[\"a\",\"\"],\"selected\":-1,\"ok\":true}\n");
    // An event with no other fields is just its name.
    EXPECT_EQ(json_line(event_object("logged_in")), "{\"event\":\"logged_in\"}\n");
}

// 291 bytes is the longest password accepted. 292 is refused with a message that names the limit,
// and an empty password is refused too.
TEST(PasswordProblem, RefusesEmptyAndOverLongPasswordsNamingTheLimit) {
    EXPECT_FALSE(password_problem("secret"));
    EXPECT_FALSE(password_problem(std::string(291, 'x')));
    EXPECT_TRUE(password_problem(""));
    const std::optional<std::string> long_one = password_problem(std::string(292, 'x'));
    ASSERT_TRUE(long_one);
    EXPECT_NE(long_one->find("291"), std::string::npos) << *long_one;
}

}  // namespace
}  // namespace vantik::cli
