// The server's pieces that need no network: command line, password file, MJPEG cutting,
// camera format choices, processor load, test pattern and tone.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "core/access/login_guard.h"
#include "core/access/password_file.h"
#include "core/codecs/jpeg_encode.h"
#include "core/codecs/jpeg_frame.h"
#include "core/protocol/handshake.h"
#include "server/cpu_load.h"
#include "server/known_sources.h"
#include "server/log_folder.h"
#include "server/mjpeg_splitter.h"
#include "server/options.h"
#include "server/sound_sink.h"
#include "server/sound_source.h"
#include "server/test_pattern.h"
#include "server/v4l2_format.h"
#include "server/visitor_log.h"

namespace vantik {
namespace {

// Gives a path that is unique per process and per test name, so parallel runs and different tests
// never share files. It must be called inside a running test, because current_test_info() is null
// otherwise.
std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            (name + "-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
        .string();
}

// parse_server_options takes the argument strings and returns an optional options value plus an
// error text. A repeated --video keeps every value, in order.
TEST(ServerOptions, AcceptedCommandLines) {
    const auto parsed = parse_server_options({"--listen", "127.0.0.1:0", "--password-file", "pw",
                                              "--video", "test", "--video", "mjpeg:-", "--audio-in",
                                              "wav:in.wav", "--audio-out", "null", "--message",
                                              "hi", "--cpu-interval", "0.5", "--max-clients", "4"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    const ServerOptions& o = *parsed.options;
    EXPECT_EQ(o.listen_address, ipv4_address(0x7F000001));
    EXPECT_EQ(o.listen_port, 0);
    EXPECT_EQ(o.password_file, "pw");
    EXPECT_EQ(o.video, (std::vector<std::string>{"test", "mjpeg:-"}));
    EXPECT_EQ(o.audio_in, "wav:in.wav");
    EXPECT_EQ(o.audio_out, "null");
    EXPECT_EQ(o.message, "hi");
    EXPECT_DOUBLE_EQ(o.cpu_interval_seconds, 0.5);
    EXPECT_EQ(o.max_clients, 4);

    // With only --password-file given, these are the defaults: any address (0), port 57011, no
    // video and no state dir.
    const auto defaults = parse_server_options({"--password-file", "pw"});
    ASSERT_TRUE(defaults.options);
    EXPECT_EQ(defaults.options->code_page.name(), "WINDOWS-1252");
    const auto cyrillic = parse_server_options({"--password-file", "pw", "--code-page", "CP1251"});
    ASSERT_TRUE(cyrillic.options) << cyrillic.error;
    EXPECT_EQ(cyrillic.options->code_page.name(), "CP1251");
    EXPECT_EQ(defaults.options->listen_address, ipv4_address(0));
    EXPECT_EQ(defaults.options->listen_port, 57011);
    EXPECT_TRUE(defaults.options->video.empty());
    EXPECT_EQ(defaults.options->audio_out_limit, 256u * 1024 * 1024);  // finite unless asked
    EXPECT_TRUE(defaults.options->state_dir.empty());
    const auto state = parse_server_options({"--password-file", "pw", "--state-dir", "/var/x"});
    ASSERT_TRUE(state.options) << state.error;
    EXPECT_EQ(state.options->state_dir, "/var/x");
    // An explicit 0 limit is accepted and stored as 0.
    EXPECT_EQ(parse_server_options({"--password-file", "pw", "--audio-out-limit", "0"})
                  .options->audio_out_limit,
              0u);

    const auto sound =
        parse_server_options({"--password-file", "pw", "--audio-in", "file:a.ogg", "--audio-out",
                              "wav:b.flac", "--audio-out-limit", "1000000"});
    ASSERT_TRUE(sound.options) << sound.error;
    EXPECT_EQ(sound.options->audio_in, "file:a.ogg");
    EXPECT_EQ(sound.options->audio_out_limit, 1000000u);
    // Refused forms: a negative value, a unit suffix, an empty value, and 99999999999999999999,
    // which is larger than the 64-bit maximum of about 1.8e19. Each error names the option.
    for (const char* bad : {"-1", "12k", "", "99999999999999999999"}) {
        const auto refused =
            parse_server_options({"--password-file", "pw", "--audio-out-limit", std::string(bad)});
        EXPECT_FALSE(refused.options) << bad;
        EXPECT_NE(refused.error.find("--audio-out-limit"), std::string::npos) << bad;
    }

    // --help alone is accepted, so the rule that --password-file is required does not apply when
    // help is asked for.
    const auto help = parse_server_options({"--help"});
    ASSERT_TRUE(help.options);
    EXPECT_TRUE(help.options->help);
}

// IPv6 addresses need brackets before the port. Port 0 and 65535, the ends of the range, both
// parse.
TEST(ServerOptions, ListenAddressesOfBothFamilies) {
    const struct {
        const char* text;
        const char* address;
        int port;
    } cases[] = {
        {"0.0.0.0:57011", "0.0.0.0", 57011},
        {"127.0.0.1:0", "127.0.0.1", 0},
        {"[::]:57011", "::", 57011},
        {"[::1]:65535", "::1", 65535},
    };
    for (const auto& c : cases) {
        IpAddress address;
        int port = -1;
        ASSERT_TRUE(parse_listen_address(c.text, address, port)) << c.text;
        EXPECT_EQ(address, *parse_ip_address(c.address)) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

// Each refusal is checked by finding the reason text inside the error. Host names are not
// resolved, 65536 is one past the top port, a missing port, an unbracketed IPv6 address, a
// bracketed IPv4 address and an unclosed bracket are all refused.
TEST(ServerOptions, RefusedCommandLines) {
    struct Case {
        std::vector<std::string> arguments;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {{}, "--password-file is required"},
        {{"--video", "test"}, "--password-file is required"},
        {{"--password-file"}, "needs a value"},
        {{"--password-file", "pw", "--listen", "localhost:1"}, "--listen"},
        {{"--password-file", "pw", "--listen", "1.2.3.4:65536"}, "--listen"},
        {{"--password-file", "pw", "--listen", "1.2.3.4"}, "--listen"},
        {{"--password-file", "pw", "--listen", "::1:57011"}, "--listen"},
        {{"--password-file", "pw", "--listen", "[::1]"}, "--listen"},
        {{"--password-file", "pw", "--listen", "[1.2.3.4]:1"}, "--listen"},
        {{"--password-file", "pw", "--listen", "[::1:1"}, "--listen"},
        {{"--password-file", "pw", "--video", "usb"}, "--video"},
        {{"--password-file", "pw", "--video", "mjpeg:"}, "--video"},
        {{"--password-file", "pw", "--audio-in", "mic"}, "--audio-in"},
        {{"--password-file", "pw", "--audio-in", "file:"}, "--audio-in"},
        {{"--password-file", "pw", "--audio-out", "tone"}, "--audio-out"},
        {{"--password-file", "pw", "--cpu-interval", "-1"}, "--cpu-interval"},
        {{"--password-file", "pw", "--cpu-interval", "nan"}, "--cpu-interval"},
        {{"--password-file", "pw", "--max-clients", "0"}, "--max-clients"},
        {{"--password-file", "pw", "--max-clients", "3x"}, "--max-clients"},
        {{"--password-file", "pw", "--port", "1"}, "unknown option --port"},
        {{"--password-file", "pw", "stray"}, "unexpected argument"},
        {{"--password-file", "pw", "--code-page", "KLINGON"}, "--code-page"},
        {{"--password-file", "pw", "--code-page", "UTF-16"}, "--code-page"},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_server_options(c.arguments);
        EXPECT_FALSE(parsed.options) << c.reason;
        EXPECT_NE(parsed.error.find(c.reason), std::string::npos) << parsed.error;
    }
    // Eleven --video sources are refused; no error text is checked for this case.
    std::vector<std::string> eleven = {"--password-file", "pw"};
    for (int i = 0; i < 11; ++i) {
        eleven.insert(eleven.end(), {"--video", "test"});
    }
    EXPECT_FALSE(parse_server_options(eleven).options);
}

TEST(ServerOptions, HelpNamesEveryOption) {
    // The help must name every option, the default code page and port, and the source spellings.
    const std::string help = server_help_text();
    for (const char* option : {"--listen", "--password-file", "--video", "--audio-in",
                               "--audio-out", "--audio-out-limit", "--message", "--cpu-interval",
                               "--max-clients", "--code-page", "--state-dir", "WINDOWS-1252",
                               "--help", "mjpeg:PATH", "v4l2:DEVICE", "wav:FILE", "57011"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

// The password comes out as bytes of the chosen code page, whether the file holds UTF-8 or bytes
// already in that code page. A character the code page lacks makes the whole file fail, with an
// error naming the character, its code point and the code page.
TEST(ServerPasswordFile, PasswordComesAsBytesOfTheCodePage) {
    struct Case {
        const char* what;
        const char* code_page;
        std::string content;
        std::optional<std::string> password;  // nullopt: refused
    };
    const std::vector<Case> cases = {
        {"UTF-8 file", "WINDOWS-1252", "p\xC3\xA4ssw\xC3\xB6rd\n", "p\xE4ssw\xF6rd"},
        {"file in the code page already", "WINDOWS-1252", "p\xE4ssw\xF6rd\n", "p\xE4ssw\xF6rd"},
        {"UTF-8 file, Windows-1251", "CP1251", "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C\n",
         "\xEF\xE0\xF0\xEE\xEB\xFC"},
        {"character the code page lacks", "WINDOWS-1252", "has\xC5\x82o\n", std::nullopt},
    };
    const std::string path = temp_path("server-password-code-page");
    for (const Case& c : cases) {
        // Truncation makes each case overwrite the previous content.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        const PasswordFile file =
            read_password_file(path, ::getegid(), CodePage::named(c.code_page).value());
        EXPECT_EQ(file.ok, c.password.has_value()) << c.what;
        if (c.password) {
            EXPECT_EQ(file.password, *c.password) << c.what;
        } else {
            EXPECT_NE(file.error.find("\"\xC5\x82\" (U+0142) is not in code page WINDOWS-1252"),
                      std::string::npos)
                << file.error;
        }
    }
    std::filesystem::remove(path);
}

// Only the first line counts: both LF and CR LF are stripped, and inner spaces are kept.
TEST(ServerPasswordFile, FirstLineWithoutItsLineEnd) {
    struct Case {
        std::string content;
        bool ok;
        std::string password;
        const char* error;
    };
    // A password of kPasswordCapacity - 1 bytes is accepted and one more byte is refused. The
    // error text shows 292 against 291, so kPasswordCapacity is 292 here. A 5000-byte file with no
    // line end fails a separate 4096-byte size limit.
    const std::string longest(kPasswordCapacity - 1, 'p');
    const std::vector<Case> cases = {
        {"secret\n", true, "secret", ""},
        {"secret", true, "secret", ""},
        {"se cret\r\nsecond line\n", true, "se cret", ""},
        {longest + "\n", true, longest, ""},
        {longest + "p\n", false, "",
         "the password is 292 bytes long; clients can send at most 291"},
        {std::string(5000, 'p'), false, "", "longer than 4096 bytes"},
        {"\nsecret\n", false, "", "empty first line"},
        {"", false, "", "empty first line"},
    };
    const std::string path = temp_path("server-password");
    for (const Case& c : cases) {
        // Removing the file first makes each case start from a new file.
        std::filesystem::remove(path);
        std::ofstream(path, std::ios::binary) << c.content;
        const PasswordFile file = read_password_file(path, ::getegid());
        EXPECT_EQ(file.ok, c.ok) << c.content.substr(0, 20);
        EXPECT_EQ(file.password, c.password);
        // For the accepted cases the expected error is empty, and find of an empty string returns
        // 0, so this check always passes for them.
        EXPECT_NE(file.error.find(c.error), std::string::npos) << file.error;
    }
    std::filesystem::remove(path);
    // A missing file fails with its path in the error.
    const PasswordFile missing = read_password_file(path, ::getegid());
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.error.find(path), std::string::npos);
}

// No warning for owner-only access or for group read by the server's own group. Group read by some
// other group warns with "group ", and any read by others warns with "others"; each warning comes
// with chmod advice.
TEST(ServerPasswordFile, WarnsOnlyAboutReadersBeyondOwnerAndServerGroup) {
    struct Case {
        mode_t mode;
        bool file_in_server_group;
        const char* exposure;  // empty: no warning
    };
    const Case cases[] = {
        {0600, true, ""},        {0640, true, ""},  // the package's root:vantik 0640
        {0640, false, "group "}, {0604, true, "others"}, {0644, true, "others"},
    };
    const std::string path = temp_path("server-password");
    std::ofstream(path) << "secret\n";
    struct stat info {};
    // The file is stat-ed once; chmod changes only the mode, so st_gid stays valid for every case.
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    for (const Case& c : cases) {
        ::chmod(path.c_str(), c.mode);
        // The server's group is the file's own, or one the file does not belong to.
        const gid_t server_group = c.file_in_server_group ? info.st_gid : info.st_gid + 1;
        const PasswordFile file = read_password_file(path, server_group);
        ASSERT_TRUE(file.ok);
        if (*c.exposure == '\0') {
            EXPECT_TRUE(file.exposure.empty()) << std::oct << c.mode << " " << file.exposure;
        } else {
            // rfind with position 0 returning 0 means the exposure text starts with the expected
            // word.
            EXPECT_EQ(file.exposure.rfind(c.exposure, 0), 0u) << std::oct << c.mode;
            EXPECT_NE(file.advice.find("chmod"), std::string::npos);
        }
    }
    std::filesystem::remove(path);
}

TEST(ServerLoginGuard, FailuresGrowTheDelayLockTheAddressOutAndAreForgotten) {
    LoginGuardLimits limits;
    limits.deny_delay_ms = 100;
    limits.max_deny_delay_ms = 350;
    limits.lockout_failures = 4;
    limits.lockout_ms = 200;
    limits.failure_memory_ms = 60000;
    limits.max_addresses = 6;
    LoginGuard guard(limits);
    // Delays grow with the failure count: 100 ms, then 200 ms. By the third failure the delay has
    // reached the 350 ms ceiling, and it stays there at 40.
    EXPECT_EQ(guard.deny_delay_ms(1), 100);
    EXPECT_EQ(guard.deny_delay_ms(2), 200);
    EXPECT_EQ(guard.deny_delay_ms(3), 350);  // the ceiling
    EXPECT_EQ(guard.deny_delay_ms(40), 350);

    const IpAddress kGuesser = ipv4_address(0x0A000001);
    std::uint32_t now = 1000;
    // Three failures stay below lockout_failures of 4, so the address is slowed but never locked
    // out.
    for (int failure = 1; failure <= 3; ++failure) {
        EXPECT_EQ(guard.record_failure(kGuesser, now), failure);
        EXPECT_EQ(guard.locked_out_for(kGuesser, now), 0u);
    }
    // The wait after the third failure equals deny_delay_ms(3) and has run out exactly 350 ms
    // later.
    EXPECT_EQ(guard.delay_left(kGuesser, now), 350u);
    EXPECT_EQ(guard.delay_left(kGuesser, now + 350), 0u);
    // The fourth failure locks the address out for lockout_ms, 200 ms; other addresses are not
    // affected.
    EXPECT_EQ(guard.record_failure(kGuesser, now), 4);
    EXPECT_EQ(guard.locked_out_for(kGuesser, now), 200u);
    EXPECT_EQ(guard.locked_out_for(ipv4_address(0x0A000002), now), 0u);  // another address

    // After the lock-out one more failure locks the address again.
    now += 250;
    EXPECT_EQ(guard.locked_out_for(kGuesser, now), 0u);
    EXPECT_EQ(guard.record_failure(kGuesser, now), 4);
    EXPECT_GT(guard.locked_out_for(kGuesser, now), 0u);

    // A success forgets the address, not its prefix; old failures are forgotten; the
    // table stays within its bound.
    guard.record_success(kGuesser);
    EXPECT_EQ(guard.failures(kGuesser, now), 0);
    EXPECT_EQ(guard.prefix_failures(kGuesser, now), 5);
    // failure_memory_ms later, the prefix's failures are gone.
    EXPECT_EQ(guard.prefix_failures(kGuesser, now + 60000), 0);
    // The shift puts the counter into the third byte, so each of the five addresses lies in its
    // own /24. sources() stays at the max_addresses bound of 6.
    for (std::uint32_t address = 1; address <= 5; ++address) {
        guard.record_failure(ipv4_address(0x0B000000 + (address << 8)), now);
    }
    EXPECT_EQ(guard.sources(), 6u);
}

// A guesser taking a fresh address for every guess meets its prefix's count: slowed by
// the prefix's delay, then locked out with the whole prefix, while another prefix is not.
TEST(ServerLoginGuard, FreshAddressesOfOnePrefixShareItsCountAndLockOut) {
    LoginGuardLimits limits;
    limits.deny_delay_ms = 100;
    limits.lockout_failures = 2;
    limits.prefix_lockout_failures = 8;
    LoginGuard guard(limits);
    const std::uint32_t now = 5000;
    const IpAddress v6 = *parse_ip_address("2001:db8:1:2::7");
    // IPv6 failures are grouped by /64 and IPv4 failures by /24.
    EXPECT_EQ(prefix_text(v6), "2001:db8:1:2::/64");
    EXPECT_EQ(prefix_text(ipv4_address(0xC0000263)), "192.0.2.0/24");
    // Each fresh address fails only once, below lockout_failures of 2, so only the shared prefix
    // count grows: seven failures leave it open, and the eighth reaches prefix_lockout_failures of
    // 8.
    for (int i = 1; i <= 7; ++i) {
        const IpAddress fresh = *parse_ip_address("2001:db8:1:2::" + std::to_string(100 + i));
        EXPECT_EQ(guard.record_failure(fresh, now), 1);
        EXPECT_EQ(guard.locked_out_for(v6, now), 0u) << i;
    }
    EXPECT_EQ(guard.prefix_failures(v6, now), 7);
    EXPECT_GT(guard.delay_left(v6, now), 0u);  // an address never seen waits for its prefix
    guard.record_failure(*parse_ip_address("2001:db8:1:2::99"), now);
    EXPECT_GT(guard.locked_out_for(v6, now), 0u);
    // An address that logged in before answers for its own failures only.
    EXPECT_EQ(guard.locked_out_for(v6, now, false), 0u);
    EXPECT_EQ(guard.delay_left(v6, now, false), 0u);
    // This address differs in the fourth group, so it lies in another /64 and is neither delayed
    // nor locked.
    EXPECT_EQ(guard.locked_out_for(*parse_ip_address("2001:db8:1:3::7"), now), 0u);
    EXPECT_EQ(guard.delay_left(*parse_ip_address("2001:db8:1:3::7"), now), 0u);
}

// Unknown (false) and known (true) sources draw on separate budgets. At 2 per second, one turn
// comes back every 500 ms: at +499 ms none has, at +500 ms one has, a given-back turn adds one
// more, and then the budget is empty.
TEST(ServerLoginGuard, KnownAndUnknownSourcesHaveBudgetsOfTheirOwn) {
    LoginGuardLimits limits;
    limits.guesses_per_second = 2;
    limits.known_guesses_per_second = 2;
    LoginGuard guard(limits);
    std::uint32_t now = 100;
    // Guessers spend the unknown budget; the known one is untouched.
    EXPECT_TRUE(guard.take_turn(false, now));
    EXPECT_TRUE(guard.take_turn(false, now));
    EXPECT_FALSE(guard.take_turn(false, now));
    EXPECT_TRUE(guard.take_turn(true, now));
    // A turn comes back every 500 ms, and a right answer gives its turn back.
    EXPECT_FALSE(guard.take_turn(false, now + 499));
    EXPECT_TRUE(guard.take_turn(false, now + 500));
    guard.give_back_turn(false);
    EXPECT_TRUE(guard.take_turn(false, now + 500));
    EXPECT_FALSE(guard.take_turn(false, now + 500));
}

TEST(ServerSoundSink, EachStreamGetsAFileNamedAfterItsStart) {
    const std::int64_t start = 1'797'170'709;  // 2026-12-13 14:05:09 UTC
    const std::string folder = temp_path("sink-names");
    std::filesystem::create_directories(folder + "/a.d");
    // The start time goes before the extension, or at the end when there is none; the dot in the
    // folder name is not taken for an extension.
    EXPECT_EQ(stream_file_path(folder + "/rec.wav", start),
              folder + "/rec-2026-12-13T14-05-09Z.wav");
    EXPECT_EQ(stream_file_path(folder + "/a.d/rec", start),
              folder + "/a.d/rec-2026-12-13T14-05-09Z");
    // A name taken already, by a file or a link, is never written through.
    std::ofstream(folder + "/rec-2026-12-13T14-05-09Z.wav") << "earlier";
    // A dangling link still takes the name: the plain name and -2 are taken, so -3 is chosen.
    std::filesystem::create_symlink("/nonexistent", folder + "/rec-2026-12-13T14-05-09Z-2.wav");
    EXPECT_EQ(stream_file_path(folder + "/rec.wav", start),
              folder + "/rec-2026-12-13T14-05-09Z-3.wav");
    std::string error;
    // make_file_sink refuses a path that exists, reports the system's "File exists" text, and
    // leaves the old content unchanged.
    EXPECT_EQ(make_file_sink(folder + "/rec-2026-12-13T14-05-09Z.wav", 22050, 1, 0, error),
              nullptr);
    EXPECT_NE(error.find("File exists"), std::string::npos) << error;
    std::ifstream earlier(folder + "/rec-2026-12-13T14-05-09Z.wav");
    std::string text;
    std::getline(earlier, text);
    EXPECT_EQ(text, "earlier");
    std::filesystem::remove_all(folder);
}

TEST(ServerKnownSources, RememberedAcrossRestartsBoundedAndForgotten) {
    const std::string path = temp_path("known-sources");
    constexpr std::int64_t kDay = 24 * 60 * 60;
    const std::int64_t start = 1'800'000'000;
    const IpAddress user = ipv4_address(0xC0000205);  // 192.0.2.5
    const IpAddress v6 = *parse_ip_address("2001:db8::5");
    std::string error;
    {
        // The block scope destroys this object before the file is read again, and afterwards no
        // path + ".new" file is left behind.
        KnownSources known(path, 6, 30 * kDay);
        // A missing file loads as empty and still succeeds.
        ASSERT_TRUE(known.load(start, error)) << error;  // no file yet: empty
        EXPECT_FALSE(known.knows_address(user, start));
        ASSERT_TRUE(known.remember(user, start, error)) << error;
        ASSERT_TRUE(known.remember(v6, start + 20 * kDay, error)) << error;
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    KnownSources again(path, 6, 30 * kDay);
    ASSERT_TRUE(again.load(start + 25 * kDay, error)) << error;
    EXPECT_TRUE(again.knows_address(user, start + 25 * kDay));
    EXPECT_FALSE(again.knows_address(ipv4_address(0xC0000206), start + 25 * kDay));
    // Remembering an address also makes its prefix known. A neighbour in the same /24, or in the
    // same IPv6 /64, is known by prefix; an address in another /64 is not.
    EXPECT_TRUE(again.knows_prefix(ipv4_address(0xC0000206), start + 25 * kDay));
    EXPECT_TRUE(again.knows_prefix(*parse_ip_address("2001:db8::77"), start + 25 * kDay));
    EXPECT_FALSE(again.knows_prefix(*parse_ip_address("2001:db8:0:1::5"), start + 25 * kDay));
    // 30 days without a login: forgotten, in memory and, after a load, in the file too.
    EXPECT_FALSE(again.knows_address(user, start + 30 * kDay));
    KnownSources later(path, 6, 30 * kDay);
    ASSERT_TRUE(later.load(start + 31 * kDay, error));
    EXPECT_EQ(later.size(), 2u);  // the IPv6 address and its prefix
    // Bounded: the oldest logins give way.
    for (std::uint32_t i = 1; i <= 5; ++i) {
        ASSERT_TRUE(
            later.remember(ipv4_address(0x0A000000 + (i << 8)), start + 31 * kDay + i, error));
    }
    EXPECT_EQ(later.size(), 6u);
    EXPECT_FALSE(later.knows_address(v6, start + 32 * kDay));
    // A line that is not an entry is skipped, not fatal.
    {
        std::ofstream file(path, std::ios::app);
        file << "not-an-address 12\n\n10.9.9.9\n";
    }
    KnownSources damaged(path, 6, 30 * kDay);
    EXPECT_TRUE(damaged.load(start + 32 * kDay, error));
    EXPECT_EQ(damaged.size(), 6u);
    std::filesystem::remove(path);
}

// Lines from many sources together stay within the bound; what is left out is summed up
// once per summary period, with its number of sources.
TEST(ServerVisitorLog, AllVisitorLinesTogetherAreBoundedAndSummedUp) {
    // now advances one ms every two lines, so 6001 lines arrive over 3000 ms from 6001 distinct
    // addresses.
    VisitorLog log(10000, 3, 4096, 20, 10000);
    std::uint32_t now = 50;
    int written = 0;
    // 2000 lines a second from fresh addresses for three seconds.
    for (int i = 0; i <= 6000; ++i) {
        now = 50 + static_cast<std::uint32_t>(i / 2);
        const IpAddress from = ipv4_address(0x0A000000 + static_cast<std::uint32_t>(i));
        written += static_cast<int>(
            log.add(from, "client " + std::to_string(i) + ": connected", now).size());
        written += static_cast<int>(log.flush(now).size());
    }
    // 80 lines are written, so 6001 - 80 = 5921 are left out, each from its own address.
    EXPECT_EQ(written, 20 + 3 * 20);  // the burst, then 20 a second
    EXPECT_TRUE(log.flush(now + 100).empty());
    // The first line left out came at 60 ms.
    EXPECT_TRUE(log.flush(60 + 9999).empty());
    const std::vector<std::string> summary = log.flush(60 + 10000);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0], "visitors: 5921 lines left out in the last 10 s, from 5921 sources");
    // Nothing was left out in the next period, so no summary follows.
    EXPECT_TRUE(log.flush(60 + 20000).empty());
}

TEST(ServerLogFolder, AlikeLinesFromOneAddressAreCountedNotWritten) {
    // Here only the first two alike lines from one address in a window are written. Lines that
    // differ only in the client number and port count as alike.
    LogFolder folder(1000, 2, 8);
    const IpAddress kAddress = ipv4_address(0x7F000005);
    std::vector<std::string> written;
    auto add = [&](const IpAddress& address, const std::string& line, std::uint32_t now) {
        for (const std::string& out : folder.add(address, line, now)) {
            written.push_back(out);
        }
    };
    // Of the ten alike lines, two are written and eight are counted.
    for (int i = 0; i < 10; ++i) {
        add(kAddress,
            "client " + std::to_string(i) + " 127.0.0.5:4000" + std::to_string(i) +
                ": login denied",
            100 + i);
    }
    add(kAddress, "client 10 127.0.0.5:40010: dropped: no hello", 200);             // another kind
    add(ipv4_address(0x7F000006), "client 11 127.0.0.6:40011: login denied", 200);  // another
    const IpAddress ipv6 = *parse_ip_address("2001:db8::5");
    for (int i = 0; i < 3; ++i) {
        add(ipv6,
            "client 2" + std::to_string(i) + " [2001:db8::5]:5000" + std::to_string(i) +
                ": login denied",
            300);
    }
    // Written: 2 alike IPv4 lines, the other kind, the other address, and 2 IPv6 lines, making
    // six.
    ASSERT_EQ(written.size(), 6u);
    EXPECT_TRUE(folder.flush(900).empty());  // the windows are not over yet
    // The window opened at 100 ms closes at 1100 ms. The summary gives the count and quotes the
    // last line it folded.
    const std::vector<std::string> summary = folder.flush(1100);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0],
              "127.0.0.5: 8 more lines in the last 1 s like: client 9 127.0.0.5:40009: login "
              "denied");
    // The IPv6 window opened at 300 ms, so its summary of one folded line comes at 1300 ms.
    EXPECT_EQ(folder.flush(1300),
              std::vector<std::string>{"2001:db8::5: 1 more lines in the last 1 s like: client 22 "
                                       "[2001:db8::5]:50002: login denied"});
    // A new window writes again.
    add(kAddress, "client 12 127.0.0.5:40012: login denied", 1200);
    EXPECT_EQ(written.back(), "client 12 127.0.0.5:40012: login denied");
}

std::vector<std::uint8_t> small_jpeg(int width, int height, std::uint8_t shade) {
    // A uniform image of one shade, encoded at quality 75.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3, shade);
    return encode_jpeg_rgb(rgb.data(), width, height, 75);
}

// An image with an APP1 segment that holds a whole embedded JPEG (as a thumbnail would):
// its end marker must not end the outer image.
std::vector<std::uint8_t> jpeg_with_thumbnail(const std::vector<std::uint8_t>& outer,
                                              const std::vector<std::uint8_t>& thumbnail) {
    // Keeps the outer image's first two bytes, inserts an APP1 segment whose big-endian length
    // counts its own two length bytes plus the payload, then appends the rest of the outer image.
    // A 600-byte thumbnail gives length 602, bytes 0x02 0x5A; the thumbnail must stay within 65533
    // bytes.
    std::vector<std::uint8_t> image(outer.begin(), outer.begin() + 2);
    const std::size_t length = thumbnail.size() + 2;
    image.insert(image.end(), {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8),
                               static_cast<std::uint8_t>(length & 0xFF)});
    image.insert(image.end(), thumbnail.begin(), thumbnail.end());
    image.insert(image.end(), outer.begin() + 2, outer.end());
    return image;
}

TEST(ServerMjpegSplitter, CutsWholeImagesWhateverTheChunkSize) {
    const auto a = small_jpeg(16, 16, 10);
    const auto b = jpeg_with_thumbnail(small_jpeg(24, 8, 200), small_jpeg(8, 8, 90));
    const auto c = small_jpeg(8, 40, 128);
    // Leading junk, including 0xFF 0x00, is not an image start, and the noise after each image
    // must be skipped.
    std::vector<std::uint8_t> stream = {'j', 'u', 'n', 'k', 0xFF, 0x00};
    for (const auto* image : {&a, &b, &c}) {
        stream.insert(stream.end(), image->begin(), image->end());
        stream.insert(stream.end(), {0x00, 0xFF});  // noise between images
    }
    // Chunks of 1 and 7 bytes split markers across feed calls, so the splitter must carry its
    // state between calls; the whole stream in one call must give the same three images.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
        MjpegSplitter splitter;
        std::vector<std::vector<std::uint8_t>> images;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            const std::size_t n = std::min(chunk, stream.size() - at);
            splitter.feed(std::span(stream).subspan(at, n), images);
        }
        ASSERT_EQ(images.size(), 3u) << "chunk " << chunk;
        EXPECT_EQ(images[0], a);
        EXPECT_EQ(images[1], b);
        EXPECT_EQ(images[2], c);
    }
}

TEST(ServerMjpegSplitter, TruncatedImageIsHeldAndRunawayDataIsDropped) {
    const auto a = small_jpeg(16, 16, 10);
    MjpegSplitter splitter;
    std::vector<std::vector<std::uint8_t>> images;
    // An image missing its last byte is held, not emitted. reset discards it, so the next full
    // image comes out alone.
    splitter.feed(std::span(a).first(a.size() - 1), images);
    EXPECT_TRUE(images.empty());
    splitter.reset();
    splitter.feed(a, images);
    ASSERT_EQ(images.size(), 1u);

    // An image start followed by endless entropy data never grows past the cap.
    images.clear();
    // The image is kept without its two-byte end marker, then 20 MiB of marker-free filler
    // follows. The held data never passes kMaxMjpegImage, and a full image fed afterwards is still
    // cut out whole.
    std::vector<std::uint8_t> start(a.begin(), a.end() - 2);
    splitter.feed(start, images);
    const std::vector<std::uint8_t> filler(1 << 20, 0x55);
    for (int i = 0; i < 20; ++i) {
        splitter.feed(filler, images);
        EXPECT_LE(splitter.pending(), kMaxMjpegImage);
    }
    EXPECT_TRUE(images.empty());
    splitter.feed(a, images);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0], a);
}

TEST(ServerMjpegSplitter, DimensionsFromTheFrameHeader) {
    int width = 0;
    int height = 0;
    const auto with_thumbnail = jpeg_with_thumbnail(small_jpeg(40, 24, 0), small_jpeg(8, 8, 0));
    // The size comes from the outer frame header, not from the 8x8 thumbnail inside APP1.
    ASSERT_TRUE(jpeg_dimensions(with_thumbnail, width, height));
    EXPECT_EQ(width, 40);
    EXPECT_EQ(height, 24);
    const std::vector<std::uint8_t> not_jpeg = {0x89, 'P', 'N', 'G'};
    EXPECT_FALSE(jpeg_dimensions(not_jpeg, width, height));
    const auto image = small_jpeg(40, 24, 0);
    // Twenty bytes do not reach the frame header, so the size cannot be read.
    EXPECT_FALSE(jpeg_dimensions(std::span(image).first(20), width, height));
}

// MJPEG wins over YUYV whatever order they are offered in; with neither offered, or nothing
// offered, the result is 0.
TEST(ServerV4l2, PixelFormatPrefersMjpegThenYuyv) {
    struct Case {
        std::vector<std::uint32_t> offered;
        std::uint32_t chosen;
    };
    const std::vector<Case> cases = {
        {{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG}, V4L2_PIX_FMT_MJPEG},
        {{V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUYV}, V4L2_PIX_FMT_YUYV},
        {{V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_H264}, 0},
        {{}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_v4l2_pixel_format(c.offered), c.chosen);
    }
}

TEST(ServerV4l2, SizeIsExactElseSmallestCoveringElseLargest) {
    const std::vector<FrameSize> offered = {{640, 480}, {320, 240}, {1280, 720}, {160, 120}};
    struct Case {
        FrameSize wanted;
        FrameSize chosen;
    };
    // 300x200 gets 320x240, the smallest size covering both sides. 800x600 gets 1280x720, the only
    // size that covers it. 1920x1080 is covered by nothing and gets the largest. 100x500 gets
    // 1280x720, the only size with height of at least 500.
    const Case cases[] = {
        {{320, 240}, {320, 240}},    {{300, 200}, {320, 240}},  {{800, 600}, {1280, 720}},
        {{1920, 1080}, {1280, 720}}, {{100, 500}, {1280, 720}},
    };
    for (const Case& c : cases) {
        const FrameSize chosen = choose_v4l2_size(offered, c.wanted);
        EXPECT_EQ(chosen, c.chosen) << c.wanted.width << "x" << c.wanted.height;
    }
    // With nothing offered, the wanted size comes back unchanged.
    EXPECT_EQ(choose_v4l2_size({}, FrameSize{333, 222}), (FrameSize{333, 222}));
}

TEST(ServerV4l2, YuyvBecomesRgb) {
    struct Case {
        std::uint8_t y, u, v;
        Rgb rgb;
    };
    // Y of 16 and 235 with neutral chroma (128) give black and white, so the input is
    // limited-range; each case is expected within 3 levels.
    const Case cases[] = {
        {235, 128, 128, {255, 255, 255}}, {16, 128, 128, {0, 0, 0}},   {81, 90, 240, {255, 0, 0}},
        {145, 54, 34, {0, 255, 0}},       {41, 240, 110, {0, 0, 255}},
    };
    for (const Case& c : cases) {
        // Two pixels a row, two rows, with 4 padding bytes at the end of each row.
        const std::uint8_t yuyv[] = {c.y, c.u, c.y, c.v, 9, 9, 9, 9,
                                     c.y, c.u, c.y, c.v, 9, 9, 9, 9};
        std::vector<std::uint8_t> rgb;
        // The stride of 8 bytes is wider than 2 pixels times 2 bytes, so the conversion must step
        // rows by stride; the padding bytes never reach the output.
        yuyv_to_rgb(yuyv, 2, 2, 8, rgb);
        ASSERT_EQ(rgb.size(), 12u);
        for (int pixel = 0; pixel < 4; ++pixel) {
            EXPECT_NEAR(rgb[pixel * 3], c.rgb.r, 3) << int(c.y);
            EXPECT_NEAR(rgb[pixel * 3 + 1], c.rgb.g, 3) << int(c.y);
            EXPECT_NEAR(rgb[pixel * 3 + 2], c.rgb.b, 3) << int(c.y);
        }
    }
}

TEST(ServerCpuLoad, ParsesTheSummaryLineAndComputesPercent) {
    // From these numbers, busy is 150 (100 + 50) and idle is 850 (800 + 50). The per-processor
    // cpu0 line is ignored.
    const auto before = parse_cpu_totals("cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 1 2 3 4\n");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->busy, 150u);
    EXPECT_EQ(before->idle, 850u);
    const auto after = parse_cpu_totals("cpu  400 0 150 1300 50 0 0 0 0 0\n");
    ASSERT_TRUE(after);
    // Busy rises by 400 and idle by 500, so the load is 400 of 900, 44.4%, reported as 44.
    EXPECT_EQ(cpu_load_percent(*before, *after), 44);  // 400 busy of 900
    EXPECT_EQ(cpu_load_percent(*after, *after), 0);
    EXPECT_EQ(cpu_load_percent(*after, *before), 0);  // a counter going back is no load
    // Refused input: empty text, only a per-processor line, a summary line with too few fields,
    // and a line of another name.
    for (const char* bad : {"", "cpu0 1 2 3 4\n", "cpu 1 2 3\n", "intr 1 2 3 4 5\n"}) {
        EXPECT_FALSE(parse_cpu_totals(bad)) << bad;
    }
    CpuLoadMeter meter;
    // Samples the live machine, so only the 0 to 100 range is checked.
    const int percent = meter.sample();
    EXPECT_GE(percent, 0);
    EXPECT_LE(percent, 100);
}

Rgb pixel_at(const std::vector<std::uint8_t>& rgb, int width, int x, int y) {
    // Row-major RGB, three bytes per pixel.
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

void expect_near(Rgb actual, Rgb expected, int tolerance, const std::string& where) {
    EXPECT_NEAR(actual.r, expected.r, tolerance) << where;
    EXPECT_NEAR(actual.g, expected.g, tolerance) << where;
    EXPECT_NEAR(actual.b, expected.b, tolerance) << where;
}

TEST(ServerTestPattern, RegionsAreRecognisableAtEverySize) {
    const FrameSize sizes[] = {{320, 240}, {640, 480}, {176, 144}, {1920, 1080}};
    for (const FrameSize size : sizes) {
        std::vector<std::uint8_t> rgb;
        render_test_pattern(size.width, size.height, 7, 3600, rgb);
        ASSERT_EQ(rgb.size(), static_cast<std::size_t>(size.width) * size.height * 3);
        for (int bar = 0; bar < 8; ++bar) {
            // The centre of each eighth of the width: at 320 wide, bar 0 is at x = 20 and bar 7 at
            // x = 300.
            const int x = (2 * bar + 1) * size.width / 16;
            expect_near(pixel_at(rgb, size.width, x, size.height / 4), kTestPatternBars[bar], 0,
                        "bar " + std::to_string(bar));
        }
        // Bottom right corner: the grey field (the moving bar is elsewhere in frame 7).
        expect_near(pixel_at(rgb, size.width, size.width - 2, size.height - 2), kTestPatternField,
                    0, "field");
        // One pixel inside the moving bar's left edge for frame 7, on the bottom row.
        const int bar_x = test_pattern_bar_x(size.width, 7) + 1;
        expect_near(pixel_at(rgb, size.width, bar_x, size.height - 2), kTestPatternBars[0], 0,
                    "moving bar");

        // The same regions survive JPEG coding at a middling quality.
        const auto jpeg = encode_jpeg_rgb(rgb.data(), size.width, size.height, 50);
        std::int32_t width = 0;
        std::int32_t height = 0;
        const auto decoded = decode_jpeg_frame(jpeg.data(), jpeg.size(), width, height);
        ASSERT_TRUE(decoded);
        // Copies width * height * 3 bytes of the decoded image; the samples below reuse the
        // rendered height, so they rely on the decoded size matching.
        const std::vector<std::uint8_t> pixels(decoded.get(), decoded.get() + width * height * 3);
        for (int bar = 0; bar < 8; ++bar) {
            const int x = (2 * bar + 1) * size.width / 16;
            expect_near(pixel_at(pixels, width, x, size.height / 4), kTestPatternBars[bar], 12,
                        "coded bar " + std::to_string(bar));
        }
    }
}

TEST(ServerTestPattern, MovesFromFrameToFrameAndDrawsTinySizes) {
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> second;
    render_test_pattern(320, 240, 0, 0, first);
    render_test_pattern(320, 240, 1, 0, second);
    EXPECT_NE(first, second);
    // The bar moves between frames 0 and 1, and frame 60 lands where frame 0 did.
    EXPECT_NE(test_pattern_bar_x(320, 0), test_pattern_bar_x(320, 1));
    EXPECT_EQ(test_pattern_bar_x(320, 0), test_pattern_bar_x(320, 60));
    // Sizes too small for text or bars still give a whole picture (and stay in bounds).
    for (const FrameSize size :
         {FrameSize{1, 1}, FrameSize{2, 1}, FrameSize{7, 3}, FrameSize{3, 9}, FrameSize{4096, 2}}) {
        std::vector<std::uint8_t> rgb;
        // Large frame and second arguments at tiny sizes must still fill exactly width * height *
        // 3 bytes.
        render_test_pattern(size.width, size.height, 12345, 86399, rgb);
        EXPECT_EQ(rgb.size(), static_cast<std::size_t>(size.width) * size.height * 3);
    }
}

TEST(ServerTone, SineOfTheAskedFrequencyOnEveryChannel) {
    std::vector<std::int16_t> pcm;
    double phase = 0;
    // 11025 frames of 2 channels give 22050 interleaved samples, one second of sound.
    generate_tone(11025, 2, 440.0, phase, 11025, pcm);
    ASSERT_EQ(pcm.size(), 22050u);
    int crossings = 0;
    int peak = 0;
    // Both channels must match; one second at 440 Hz gives about 440 upward zero crossings, and
    // the peak near 16383 is about half of 16-bit full scale.
    for (std::size_t i = 0; i + 2 < pcm.size(); i += 2) {
        EXPECT_EQ(pcm[i], pcm[i + 1]);
        crossings += pcm[i] < 0 && pcm[i + 2] >= 0;
        peak = std::max(peak, std::abs(static_cast<int>(pcm[i])));
    }
    EXPECT_NEAR(crossings, 440, 1);
    EXPECT_NEAR(peak, 16383, 10);
    // The phase carries on: two blocks give the samples of one long block.
    std::vector<std::int16_t> next;
    // phase now holds where the first call stopped, so these 4 frames match frames 11025 to 11028
    // of one 11029-frame block, within 1.
    generate_tone(11025, 2, 440.0, phase, 4, next);
    std::vector<std::int16_t> whole;
    double whole_phase = 0;
    generate_tone(11025, 2, 440.0, whole_phase, 11029, whole);
    for (std::size_t i = 0; i < next.size(); ++i) {
        EXPECT_NEAR(next[i], whole[22050 + i], 1) << i;
    }
}

TEST(ServerTone, BlocksAreTwentyMillisecondsOfWholeAdpcmBytes) {
    struct Case {
        int rate;
        int frames;
    };
    // Each block is 20 ms rounded down to an even frame count, as these cases show: 11025 gives
    // 220.5, which becomes 220, and 22050 gives 441, which becomes 440.
    const Case cases[] = {{11025, 220}, {22050, 440}, {44100, 882}, {8000, 160}};
    for (const Case& c : cases) {
        EXPECT_EQ(audio_block_frames(c.rate), c.frames) << c.rate;
    }
}

}  // namespace
}  // namespace vantik
