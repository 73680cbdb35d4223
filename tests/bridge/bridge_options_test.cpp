// The bridge's command line, its camera list and its log.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "bridge/bridge_log.h"
#include "bridge/bridge_options.h"
#include "bridge/camera.h"
#include "bridge/camera_list.h"
#include "cli/cli_process.h"

namespace vantik::bridge {
namespace {

// With no arguments both servers listen on loopback, the idle time is 10, the code page is
// WINDOWS-1252 and there is no phonebook.
TEST(BridgeOptionsTest, DefaultsAreLoopback) {
    const BridgeParse parsed = parse_bridge_options({});
    const auto* options = std::get_if<BridgeOptions>(&parsed);
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->http.text(), "127.0.0.1:8080");
    EXPECT_EQ(options->rtsp.text(), "127.0.0.1:8554");
    EXPECT_EQ(options->idle_seconds, 10);
    EXPECT_EQ(options->code_page.name(), "WINDOWS-1252");
    EXPECT_FALSE(options->phonebook.has_value());
}

TEST(BridgeOptionsTest, CamerasPairWithTheirPasswordFiles) {
    // Each --password-file belongs to the --camera before it; the hosts cover IPv4, a name with a
    // port, bracketed IPv6 with a port, bare IPv6 and a camera name holding "=".
    const BridgeParse parsed = parse_bridge_options({"--camera",        "door=10.0.0.5",
                                                     "--password-file", "/a",
                                                     "--camera",        "yard=cam.example:6000",
                                                     "--password-file", "/b",
                                                     "--camera",        "six=[::1]:6001",
                                                     "--password-file", "/c",
                                                     "--camera",        "bare=fe80::2",
                                                     "--password-file", "/d",
                                                     "--camera",        "a=b=10.0.0.9:7000",
                                                     "--password-file", "/e",
                                                     "--http",          "[::1]:0",
                                                     "--idle",          "3"});
    const auto* options = std::get_if<BridgeOptions>(&parsed);
    ASSERT_NE(options, nullptr) << std::get<UsageError>(parsed).text;
    ASSERT_EQ(options->cameras.size(), 5u);
    EXPECT_EQ(options->cameras[0].name, "door");
    EXPECT_EQ(options->cameras[0].host, "10.0.0.5");
    EXPECT_EQ(options->cameras[0].port, kDefaultCameraPort);
    EXPECT_EQ(options->cameras[0].password_file, "/a");
    EXPECT_EQ(options->cameras[1].host, "cam.example");
    EXPECT_EQ(options->cameras[1].port, 6000);
    EXPECT_EQ(options->cameras[1].password_file, "/b");
    EXPECT_EQ(options->cameras[2].host, "::1");
    EXPECT_EQ(options->cameras[2].port, 6001);
    // Bare IPv6 is taken whole as the host, since its colons cannot mark a port, and the default
    // port is used.
    EXPECT_EQ(options->cameras[3].host, "fe80::2");
    EXPECT_EQ(options->cameras[3].port, kDefaultCameraPort);
    // Split at the last "=": a name may hold one, a host never does.
    EXPECT_EQ(options->cameras[4].name, "a=b");
    EXPECT_EQ(options->cameras[4].host, "10.0.0.9");
    EXPECT_EQ(options->cameras[4].port, 7000);
    // The host is stored without brackets; text() puts them back around IPv6.
    EXPECT_EQ(options->http.host, "::1");
    EXPECT_EQ(options->http.text(), "[::1]:0");
    EXPECT_EQ(options->idle_seconds, 3);
    // Both are off unless named on the command line.
    EXPECT_FALSE(options->talk);
    EXPECT_FALSE(options->access_password_file);
}

TEST(BridgeOptionsTest, BrowserClientOptions) {
    // Listening on all addresses is accepted here because an access password file is given.
    const BridgeParse parsed = parse_bridge_options(
        {"--talk", "--http", "0.0.0.0:8080", "--access-password-file", "/etc/access"});
    const auto* options = std::get_if<BridgeOptions>(&parsed);
    ASSERT_NE(options, nullptr) << std::get<UsageError>(parsed).text;
    EXPECT_TRUE(options->talk);
    EXPECT_EQ(options->access_password_file.value_or(""), "/etc/access");
    for (const char* host : {"127.0.0.1", "127.4.5.6", "::1"}) {
        EXPECT_TRUE(is_loopback(host)) << host;
    }
    for (const char* host : {"0.0.0.0", "::", "10.0.0.1", "::2", "128.0.0.1"}) {
        EXPECT_FALSE(is_loopback(host)) << host;
    }
}

TEST(BridgeOptionsTest, RefusesBadCommandLines) {
    // Each line alone must be refused; the three --http lines beyond loopback fail only for lack
    // of an access password file.
    const std::vector<std::vector<std::string>> cases = {
        {"--camera", "door=10.0.0.5"},                       // no password file
        {"--camera", "door", "--password-file", "/a"},       // no host
        {"--camera", "=h", "--password-file", "/a"},         // no name
        {"--camera", "d=h:70000", "--password-file", "/a"},  // port out of range
        {"--camera", "d=h:0", "--password-file", "/a"},      // port zero
        {"--camera", "d=[::1", "--password-file", "/a"},     // unclosed bracket
        {"--camera", "d=[::1]x", "--password-file", "/a"},   // junk after the bracket
        {"--http", "localhost:80"},                          // not numeric
        {"--rtsp", "127.0.0.1"},                             // no port
        {"--http", "127.0.0.1:99999"},                       // port out of range
        {"--idle", "-1"},                                    // negative
        {"--max-viewers", "0"},                              // nobody
        {"--http", "0.0.0.0:8080"},                          // beyond loopback, no password
        {"--http", "[::]:8080"},                             // the same in IPv6
        {"--http", "192.168.1.2:8080"},                      // the same on one address
        {"--bogus"},                                         // unknown
        {"stray"},                                           // positional
    };
    for (const auto& arguments : cases) {
        const BridgeParse parsed = parse_bridge_options(arguments);
        // Only the first argument is shown on failure, so several --camera cases print alike.
        EXPECT_TRUE(std::holds_alternative<UsageError>(parsed)) << arguments[0];
    }
    // --help yields a HelpRequest, neither options nor an error.
    EXPECT_TRUE(std::holds_alternative<HelpRequest>(parse_bridge_options({"--help"})));
}

TEST(BridgeOptionsTest, HelpTellsHowToExposeIt) {
    // std::get throws if the result is not a HelpRequest, which fails the test.
    const auto help = std::get<HelpRequest>(parse_bridge_options({"--help"}));
    EXPECT_NE(help.text.find("reverse proxy with TLS"), std::string::npos);
}

// Semicolon-separated rows: name, host, port, password, a saved flag, then numbers; the first
// row's fields six, seven, eight and ten are read back below.
TEST(CameraListTest, SavedPasswordsOnlyAndUniqueNames) {
    testing::TempDir dir;
    testing::write_file(dir.file("book.csv"),
                        "Door;10.0.0.5;57011;secret;yes;2;80;1;0;3;0\n"
                        "No password;10.0.0.6;57011;;yes;0;50;0;0;0;0\n"
                        "Not saved;10.0.0.7;57011;pw;no;0;50;0;0;0;0\n"
                        "Door;10.0.0.8;57011;other;yes;0;50;0;0;0;0\n");
    // The trailing newline must not become part of the password.
    testing::write_file(dir.file("pw"), "from file\n");
    ::chmod(dir.file("pw").c_str(), 0600);
    ::chmod(dir.file("book.csv").c_str(), 0600);
    // Phonebook rows come first and then the command-line cameras; a later duplicate name is
    // dropped, so both the book's second "Door" and the command-line "Door" give way to the first.
    const CameraList list = load_cameras(
        dir.file("book.csv"),
        {{"Yard", "127.0.0.1", 6000, dir.file("pw")}, {"Door", "127.0.0.1", 6001, dir.file("pw")}},
        CodePage());
    ASSERT_TRUE(list.error.empty()) << list.error;
    ASSERT_EQ(list.cameras.size(), 2u);
    EXPECT_EQ(list.cameras[0].name, "Door");
    EXPECT_EQ(list.cameras[0].password, "secret");
    EXPECT_EQ(list.cameras[0].video_device, 2);
    EXPECT_EQ(list.cameras[0].video_quality, 80);
    EXPECT_EQ(list.cameras[0].audio_rx_device, 1);
    EXPECT_EQ(list.cameras[0].audio_rx_format, 3);
    EXPECT_EQ(list.cameras[1].name, "Yard");
    EXPECT_EQ(list.cameras[1].password, "from file");
    // The two later "Door"s, and the two contacts without a saved password, by name.
    ASSERT_EQ(list.warnings.size(), 4u);
    EXPECT_NE(list.warnings[0].find("\"No password\" has no saved password"), std::string::npos);
    EXPECT_NE(list.warnings[1].find("\"Not saved\" has no saved password"), std::string::npos);
    // No warning may show a password.
    for (const std::string& warning : list.warnings) {
        EXPECT_EQ(warning.find("secret"), std::string::npos);
        EXPECT_EQ(warning.find("other"), std::string::npos);
    }

    // A password file and a phonebook with saved passwords that others can read.
    ::chmod(dir.file("pw").c_str(), 0644);
    // An empty phonebook path loads only the command-line camera; its file now at 0644 gives the
    // single warning.
    const CameraList open = load_cameras("", {{"Yard", "h", 1, dir.file("pw")}}, CodePage());
    ASSERT_EQ(open.warnings.size(), 1u);
    EXPECT_NE(open.warnings[0].find("can be read by others (chmod o-r"), std::string::npos);
    ::chmod(dir.file("book.csv").c_str(), 0644);
    const CameraList book = load_cameras(dir.file("book.csv"), {}, CodePage());
    // The book alone gives three warnings (two missing passwords, one duplicate) plus the
    // permissions warning, which comes last.
    ASSERT_EQ(book.warnings.size(), 4u);
    EXPECT_NE(book.warnings.back().find("holds saved passwords and can be read by others"),
              std::string::npos);

    // A missing password file is an error naming its path.
    const CameraList missing =
        load_cameras("", {{"Yard", "h", 1, dir.file("nothing")}}, CodePage());
    EXPECT_NE(missing.error.find(dir.file("nothing")), std::string::npos);
}

TEST(BridgeOptionsTest, LoopbackAddressesAreToldApart) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true}, {"127.5.0.9", true}, {"::1", true},
        {"0.0.0.0", false},  {"::", false},       {"192.168.1.2", false},
    };
    for (const auto& [host, loopback] : cases) {
        EXPECT_EQ(is_loopback(host), loopback) << host;
    }
}

TEST(CameraListTest, TextsInTheCodePageBecomeUtf8) {
    testing::TempDir dir;
    // A phonebook of the original system: "K\xFCche" and "p\xE4ss" in Windows-1252.
    testing::write_file(dir.file("book.csv"),
                        "K\xFC"
                        "che;10.0.0.5;57011;p\xE4ss;yes;0;50;0;0;0;0\n");
    testing::write_file(dir.file("pw"), "w\xF6rd\n");
    ::chmod(dir.file("pw").c_str(), 0600);
    // Both the phonebook texts and the password file are converted from the default code page.
    const CameraList list =
        load_cameras(dir.file("book.csv"), {{"Yard", "h", 1, dir.file("pw")}}, CodePage());
    ASSERT_EQ(list.cameras.size(), 2u) << list.error;
    EXPECT_EQ(list.cameras[0].name,
              "K\xC3\xBC"
              "che");
    EXPECT_EQ(list.cameras[0].password, "p\xC3\xA4ss");
    EXPECT_EQ(list.cameras[1].password, "w\xC3\xB6rd");

    // CP1251 is accepted and its name kept as given; UTF-16 is refused as a usage error.
    const BridgeParse cyrillic = parse_bridge_options({"--code-page", "CP1251"});
    ASSERT_NE(std::get_if<BridgeOptions>(&cyrillic), nullptr);
    EXPECT_EQ(std::get<BridgeOptions>(cyrillic).code_page.name(), "CP1251");
    const BridgeParse unknown = parse_bridge_options({"--code-page", "UTF-16"});
    ASSERT_NE(std::get_if<UsageError>(&unknown), nullptr);
}

// Space, "/", "?", "#" and "%" become upper-case %XX; letters, digits, "-", "_", "." and "~" stay;
// each byte of a multi-byte UTF-8 letter is encoded separately.
TEST(CameraListTest, NamesArePercentEncodedForPaths) {
    EXPECT_EQ(percent_encode("Front door"), "Front%20door");
    EXPECT_EQ(percent_encode("a/b?c#d%"), "a%2Fb%3Fc%23d%25");
    EXPECT_EQ(percent_encode("K\xC3\xBC"
                             "che-1_x.y~"),
              "K%C3%BCche-1_x.y~");
}

// A library's line that repeats is written once and then counted; the bridge's own lines
// and a different library line end the count.
TEST(BridgeLogTest, LibraryLinesArePrefixedTimedAndFolded) {
    testing::TempDir dir;
    const std::string path = dir.file("log");
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    // Flushed before the swap so that earlier buffered output does not end up in the log file.
    std::fflush(stderr);
    // The old standard error is kept so it can be put back afterwards.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    route_library_log();
    // 370 identical warnings: one is written and 369 are counted.
    for (int i = 0; i < 370; ++i) {
        g_warning("Server reached connection limit");
    }
    // A different library line ends the count and is written itself.
    g_message("another line");
    log_line("own line");
    // Debug lines must not reach the log at all.
    g_debug("not shown");
    // Called before standard error is put back, so that whatever it writes lands in the file.
    flush_library_log();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    const std::string log = testing::read_file(path);
    const std::vector<std::string> expected = {
        " glib warning: Server reached connection limit\n",
        " (the line above came 369 more times)\n",
        " glib message: another line\n",
        " own line\n",
    };
    // Each search starts after the previous match, so the lines must appear in this order.
    std::size_t at = 0;
    for (const std::string& line : expected) {
        const std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in\n" << log;
        // "vantik-bridge: HH:MM:SS" before each.
        const std::size_t start = log.rfind('\n', found);
        // The text from the start of the line up to the match, which must be the prefix and a
        // time.
        const std::string head = log.substr(start == std::string::npos ? 0 : start + 1,
                                            found - (start == std::string::npos ? 0 : start + 1));
        // The prefix plus an eight-character time is 23 characters long.
        EXPECT_EQ(head.size(), std::string("vantik-bridge: 12:34:56").size()) << head;
        EXPECT_EQ(head.rfind("vantik-bridge: ", 0), 0u) << head;
        at = found + line.size();
    }
    EXPECT_EQ(log.find("not shown"), std::string::npos);
    // Exactly four newlines means nothing else was written to the log.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
}

}  // namespace
}  // namespace vantik::bridge
