// The real vantik-cli against hostile and stalled servers, one table of them: each run
// ends on time with the status and text it should, and its peak resident size stays
// within twice what a run against an honest server takes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/cli_process.h"
#include "connection/scripted_peer.h"
#include "core/audio/sound_file.h"
#include "core/codecs/jpeg_encode.h"
#include "core/protocol/catalogue.h"
#include "core/protocol/transport.h"
#include "faults/faults_support.h"
#include "platform/private_network.h"

namespace vantik {
namespace {

using namespace std::chrono_literals;
using testing::CliProcess;
using testing::CliResult;
using testing::ScriptedPeer;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Must match the password the peer expects in serve_login, because the constructor writes this
// same string to the password file that run() passes to the program.
constexpr char kPassword[] = "hostile";
// 64 MiB: both the amount of zeros fed to deflate in bomb() and the uncompressed length its header
// claims, so the claim matches what the payload really inflates to.
constexpr std::uint32_t kBombSize = 64u * 1024 * 1024;

// A uniform 64x48 RGB picture encoded at quality 75; its size matches the "--size 64x48" of the
// snapshot and watch commands.
Bytes test_jpeg() {
    Bytes rgb(64 * 48 * 3, 0x55);
    return encode_jpeg_rgb(rgb.data(), 64, 48, 75);
}

// A message whose compressed payload of some 64 KiB inflates to 64 MiB, made without
// holding the 64 MiB.
Bytes bomb(Transport& transport, FourCC class_code, FourCC kind_code) {
    // Static, so the compression runs once per process and every later bomb() call reuses the same
    // packed bytes.
    static const Bytes packed = [] {
        z_stream stream{};
        EXPECT_EQ(deflateInit(&stream, 9), Z_OK);
        Bytes zeros(64 * 1024, 0);
        // The output buffer is set once and never refilled, so the whole compressed stream must
        // fit in 256 KiB; if it did not, the deflate calls below would not return Z_OK and
        // Z_STREAM_END as the EXPECTs require.
        Bytes out(256 * 1024);
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        // The same 64 KiB of zeros is fed again and again: fed runs 0, 65536, … up to kBombSize,
        // so 64 MiB / 64 KiB = 1024 chunks are compressed.
        for (std::uint32_t fed = 0; fed < kBombSize; fed += zeros.size()) {
            stream.next_in = zeros.data();
            stream.avail_in = static_cast<uInt>(zeros.size());
            EXPECT_EQ(deflate(&stream, Z_NO_FLUSH), Z_OK);
        }
        // With output room left, Z_FINISH ends the stream in this one call, and total_out is then
        // the exact compressed size.
        EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
        out.resize(stream.total_out);
        deflateEnd(&stream);
        return out;
    }();
    // The header carries the transport's current send sequence, so the client sees no gap in the
    // numbering; the payload length is the compressed size and the uncompressed length is the 64
    // MiB claim.
    Bytes bytes = testing::raw_header(class_code, kind_code, transport.send_sequence,
                                      static_cast<std::uint32_t>(packed.size()), kBombSize);
    bytes.insert(bytes.end(), packed.begin(), packed.end());
    // Advanced by hand because send_raw bypasses the numbering, and later peer.send calls must
    // continue from here.
    ++transport.send_sequence;
    return bytes;
}

// Reads and drops whatever the client still sends until it closes the link.
bool closed_by_client(ScriptedPeer& peer, std::chrono::milliseconds timeout) {
    // Polls in 100 ms steps; a recv of 0 (orderly close) or an error counts as closed, and false
    // means the deadline passed with the link still open.
    const auto until = Clock::now() + timeout;
    std::uint8_t bytes[4096];
    while (Clock::now() < until) {
        if (!transport_wait_readable(peer.transport(), 100)) {
            continue;
        }
        if (::recv(peer.transport().sock, bytes, sizeof bytes, 0) <= 0) {
            return true;
        }
    }
    return false;
}

// Exchanges Prev and Medv, then waits for the client's AuRq and never answers it, which leaves the
// client waiting for its login.
void serve_hello(ScriptedPeer& peer) {
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.expect(kClassConn, kKindPrev));
    ASSERT_TRUE(peer.send(kClassConn, kKindMedv));
    ASSERT_TRUE(peer.expect(kClassAuth, kKindAuRq));
}

// After the login the client asks for the video list and then the two audio device lists; these
// are only awaited here, and answering them is left to the caller.
void serve_login(ScriptedPeer& peer) {
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.login_with_password(kPassword));
    ASSERT_TRUE(peer.expect(kClassVidS, kKindRqLs));
    ASSERT_TRUE(peer.expect(kClassARxS, kKindDsRq));
    ASSERT_TRUE(peer.expect(kClassATxS, kKindDsRq));
}

// Answers the three list requests with a single name each; send results are not checked.
void serve_lists(ScriptedPeer& peer, const std::string& name) {
    const std::vector<std::string> names{name};
    peer.send(kClassVidS, kKindList, build_video_device_list(names));
    peer.send(kClassARxS, kKindDevs, build_input_device_list(names));
    peer.send(kClassATxS, kKindDevs, build_output_device_list(names));
}

// Of the client's Conn, GetF, SetQ and Strt, only Conn is answered; Bgin then tells the client the
// stream has started.
void serve_until_streaming(ScriptedPeer& peer) {
    serve_login(peer);
    peer.send(kClassVidS, kKindList, build_video_device_list(std::vector<std::string>{"cam"}));
    ASSERT_TRUE(peer.expect(kClassVidS, kKindConn));
    peer.send(kClassVidS, kKindConn);
    ASSERT_TRUE(peer.expect(kClassVidS, kKindGetF));
    ASSERT_TRUE(peer.expect(kClassVidS, kKindSetQ));
    ASSERT_TRUE(peer.expect(kClassVidS, kKindStrt));
    peer.send(kClassVidS, kKindBgin);
}

// The polite end of a snapshot, then the link's close.
void serve_snapshot_end(ScriptedPeer& peer) {
    // This runs after the frames, so the client's Stop is what ends the snapshot; the 30 s close
    // wait stays under each case's `longest`.
    ASSERT_TRUE(peer.expect(kClassVidS, kKindStop));
    peer.send(kClassVidS, kKindEnd);
    ASSERT_TRUE(peer.expect(kClassVidS, kKindDisc));
    peer.send(kClassVidS, kKindDisc);
    EXPECT_TRUE(closed_by_client(peer, 30s));
}

// The stream starts as mono at 11025 Hz, the same as long.wav; the peer returns after the first
// Data block and reads nothing more.
void serve_sound_start(ScriptedPeer& peer) {
    serve_login(peer);
    serve_lists(peer, "speaker");
    ASSERT_TRUE(peer.expect(kClassATxS, kKindOpen));
    peer.send(kClassATxS, kKindBgin, build_stream_start(StreamParams{-1, 11025, 1}));
    ASSERT_TRUE(peer.expect(kClassATxS, kKindData));
}

// Unlike serve_sound_start this waits for no data, since the server sends the sound and the case
// chooses the stream parameters.
void serve_listen_start(ScriptedPeer& peer, StreamParams params) {
    serve_login(peer);
    serve_lists(peer, "microphone");
    ASSERT_TRUE(peer.expect(kClassARxS, kKindOpen));
    peer.send(kClassARxS, kKindBgin, build_stream_start(params));
}

// An empty line in the middle fails, because parsing an empty string throws; a final newline adds
// no extra line, so it passes.
bool valid_json_lines(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        try {
            if (nlohmann::json::parse(line).is_discarded()) {
                return false;
            }
        } catch (const nlohmann::json::exception&) {
            return false;
        }
    }
    return true;
}

// One row of the test table, run by the loop at the end of the test.
struct Case {
    const char* name;
    std::vector<std::string> command;
    std::function<void(ScriptedPeer&)> serve;
    int status;
    // An empty string is found at position 0 of any text, so "" passes the check in the loop.
    const char* output_part;  // in standard output or error; "" for none
    // From the start to the exit: generous for a busy machine, yet well short of the
    // minute after which the run would be killed as hung.
    std::chrono::milliseconds longest;
    std::function<void(const CliResult&, const TempDir&)> check;
    // The program connects to "camera.test", whose IPv6 address drops every SYN and
    // whose IPv4 address is the server's, in a network namespace of the test's own.
    bool silent_ipv6_name = false;
    // Inserted between the fixed options and the host, e.g. {"--code-page", "UTF-8"}.
    std::vector<std::string> globals;  // options before the host
};

class HostileServer : public ::testing::Test {
protected:
    // Each run reads the same two files: a 0600 password file and a silent 30-second WAV.
    HostileServer() {
        testing::write_file(dir_.file("password"), std::string(kPassword) + "\n");
        ::chmod(dir_.file("password").c_str(), 0600);
        // 11025 samples a second * 2 bytes * 30 s = 661500 bytes of zeros.
        const Bytes silence(11025 * 2 * 30, 0);  // 30 seconds
        std::string error;
        EXPECT_TRUE(write_sound_file(dir_.file("long.wav"), SoundFormat{11025, 1}, silence.data(),
                                     silence.size(), &error))
            << error;
    }

    // Runs the program against `serve`; the result and how long the run took.
    CliResult run(const std::vector<std::string>& command,
                  const std::function<void(ScriptedPeer&)>& serve, Clock::duration& took,
                  const std::string& host = "127.0.0.1",
                  const std::vector<std::string>& globals = {}) {
        ScriptedPeer peer;
        // Keepalives from the client are passed over, so expect() calls see only the messages the
        // script names.
        peer.skip_keepalives = true;
        // "--timeout 2" sets the 2-second deadline that texts such as "no login within 2 seconds"
        // quote.
        std::vector<std::string> all{"--password-file",   dir_.file("password"), "--events",
                                     dir_.file("events"), "--timeout",           "2"};
        all.insert(all.end(), globals.begin(), globals.end());
        // The port comes from the peer, which is already listening before the program starts.
        all.push_back(host + ":" + std::to_string(peer.port()));
        all.insert(all.end(), command.begin(), command.end());
        // The clock starts before the process is launched, so `took` includes startup as well as
        // the whole exchange.
        const Clock::time_point started = Clock::now();
        CliProcess cli(all, dir_);
        // The script runs on this thread while the program runs in its own process; wait() is
        // reached only after the script returns or an ASSERT inside it aborts it.
        serve(peer);
        const CliResult result = cli.wait(60000);
        took = Clock::now() - started;
        return result;
    }

    // run() inside a network namespace where "camera.test" has a silent IPv6 address and
    // the server's IPv4 one; nullopt (with the reason in `skipped`) when none can be made.
    std::optional<CliResult> run_on_silent_ipv6_name(const Case& c, Clock::duration& took,
                                                     std::string& skipped) {
        testing::PrivateNetwork network;
        network.hosts = "::1 camera.test\n127.0.0.1 camera.test\n";
        network.silent_ipv6_tcp = true;
        // The child reports the result as text: "status peak ms", a newline, then standard output,
        // a NUL, and standard error. The code below takes that text apart again.
        const testing::ChildResult child = testing::run_in_private_network(network, [&] {
            Clock::duration inner{};
            const CliResult r = run(c.command, c.serve, inner, "camera.test");
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(inner).count();
            return std::to_string(r.status) + " " + std::to_string(r.peak_rss_kb) + " " +
                   std::to_string(ms) + "\n" + r.out + '\0' + r.err;
        });
        // A namespace that cannot be made is not a failure: the case is reported as not checked.
        if (child.skipped) {
            skipped = child.text;
            return std::nullopt;
        }
        EXPECT_FALSE(child.failed) << child.text;
        CliResult result;
        long long ms = 0;
        std::istringstream head(child.text.substr(0, child.text.find('\n')));
        head >> result.status >> result.peak_rss_kb >> ms;
        took = std::chrono::milliseconds(ms);
        const std::string rest = child.text.substr(child.text.find('\n') + 1);
        result.out = rest.substr(0, rest.find('\0'));
        // With no NUL in the text, standard error is taken to be empty.
        result.err = rest.find('\0') == std::string::npos ? "" : rest.substr(rest.find('\0') + 1);
        return result;
    }

    TempDir dir_;
};

TEST_F(HostileServer, EveryRunEndsOnTimeWithItsStatusAndBoundedMemory) {
    const std::vector<std::string> snapshot{"snapshot", "--format", "MJPG",  "--bpp",
                                            "24",       "--size",   "64x48", dir_.file("shot.ppm")};
    // 13 bytes of PPM header ("P6\n", "64 48\n", "255\n" = 3 + 6 + 4) plus 64*48*3 bytes of RGB.
    const auto snapshot_saved = [](const CliResult&, const TempDir& dir) {
        EXPECT_EQ(testing::read_file(dir.file("shot.ppm")).size(), 13u + 64 * 48 * 3);
    };

    // The yardstick: the largest peak of three snapshots from an honest server. A run that
    // a busy machine lets start and end between two samples is measured at its first
    // megabytes, and one such yardstick would fail every case.
    Clock::duration took{};
    CliResult honest;
    // Three runs, keeping the one with the largest peak, so a single under-sampled run cannot set
    // the bound too low for every case.
    for (int i = 0; i < 3; ++i) {
        const CliResult once = run(
            snapshot,
            [](ScriptedPeer& peer) {
                serve_until_streaming(peer);
                peer.send(kClassVidS, kKindFram, test_jpeg());
                serve_snapshot_end(peer);
            },
            took);
        ASSERT_EQ(once.status, 0) << once.err;
        if (once.peak_rss_kb > honest.peak_rss_kb) {
            honest = once;
        }
    }
    // A peak of 0 would make the later 2x bound fail every case.
    ASSERT_GT(honest.peak_rss_kb, 0);

    const Case cases[] = {
        {"lying JPEG headers, then an honest frame", snapshot,
         [](ScriptedPeer& peer) {
             serve_until_streaming(peer);
             // 16384 x 5461 pixels of one grey component is 89,473,024 samples; a client that
             // allocated for the claim would break the 2x memory bound at the end of the loop.
             peer.send(kClassVidS, kKindFram, testing::jpeg_claiming(16384, 5461));
             peer.send(kClassVidS, kKindFram, testing::jpeg_claiming(16384, 5461, true));
             peer.send(kClassVidS, kKindFram, testing::jpeg_claiming(1024, 1024));
             peer.send(kClassVidS, kKindFram, testing::jpeg_claiming(1024, 1024, true));
             // Only this last frame decodes, and its 64x48 result is what snapshot_saved checks.
             peer.send(kClassVidS, kKindFram, test_jpeg());
             serve_snapshot_end(peer);
         },
         0, "Saved 64x48", 40s, snapshot_saved},
        {"device-list bombs of 64 MiB each",
         {"info"},
         [](ScriptedPeer& peer) {
             serve_login(peer);
             Transport& t = peer.transport();
             // Four bombs of 64 MiB each, on three list kinds and a server message, come before
             // the honest lists that the output must show.
             ASSERT_TRUE(peer.send_raw(bomb(t, kClassARxS, kKindDevs)));
             ASSERT_TRUE(peer.send_raw(bomb(t, kClassATxS, kKindDevs)));
             ASSERT_TRUE(peer.send_raw(bomb(t, kClassVidS, kKindList)));
             ASSERT_TRUE(peer.send_raw(bomb(t, kClassAux, kKindMsg)));
             serve_lists(peer, "honest");
             EXPECT_TRUE(closed_by_client(peer, 30s));
         },
         0,
         "",
         40s,
         [](const CliResult& result, const TempDir& dir) {
             EXPECT_NE(result.out.find("  0: honest\n"), std::string::npos) << result.out;
             // The events file must stay small, so nothing close to the inflated contents may be
             // written to it.
             EXPECT_LT(testing::read_file(dir.file("events")).size(), 4096u);
         }},
        {"silence after Medv",
         {"info"},
         [](ScriptedPeer& peer) {
             serve_hello(peer);
             EXPECT_TRUE(closed_by_client(peer, 30s));
         },
         1,
         "Login timed out",
         40s,
         nullptr},
        {"silence before Medv",
         {"info"},
         [](ScriptedPeer& peer) {
             // Only the client's Prev is read; Medv is never sent, so login stalls at the first
             // step.
             ASSERT_TRUE(peer.accept());
             ASSERT_TRUE(peer.expect(kClassConn, kKindPrev));
             EXPECT_TRUE(closed_by_client(peer, 30s));
         },
         1,
         "Login timed out: no login within 2 seconds",
         15s,
         [](const CliResult& result, const TempDir& dir) {
             // The deadline is the one error: no handshake failure besides it.
             const std::string events = testing::read_file(dir.file("events"));
             // Only the timeout may be reported, with no separate handshake error for the same
             // silence.
             EXPECT_EQ(events.find("handshake"), std::string::npos) << events;
             EXPECT_EQ(result.err.find("handshake"), std::string::npos) << result.err;
         }},
        {"half a Chal",
         {"info"},
         [](ScriptedPeer& peer) {
             serve_hello(peer);
             // The header claims kChallengeSize bytes but only 4 follow; the sequence is not
             // advanced because nothing else is sent.
             Bytes half = testing::raw_header(kClassAuth, kKindChal, peer.transport().send_sequence,
                                              kChallengeSize);
             half.insert(half.end(), 4, 0x42);
             ASSERT_TRUE(peer.send_raw(half));
             EXPECT_TRUE(closed_by_client(peer, 30s));
         },
         1,
         "Login timed out",
         40s,
         nullptr},
        {"stall in the middle of a frame",
         {"watch", "--seconds", "3", "--format", "MJPG", "--bpp", "24", "--size", "64x48"},
         [](ScriptedPeer& peer) {
             serve_until_streaming(peer);
             const Bytes frame = test_jpeg();
             peer.send(kClassVidS, kKindFram, frame);
             // After the complete frame, send_sequence is the next number the client expects; the
             // header claims the full frame size, and only 100 bytes follow.
             Bytes half = testing::raw_header(kClassVidS, kKindFram, peer.transport().send_sequence,
                                              static_cast<std::uint32_t>(frame.size()));
             half.insert(half.end(), frame.begin(), frame.begin() + 100);
             ASSERT_TRUE(peer.send_raw(half));
             EXPECT_TRUE(closed_by_client(peer, 30s));
         },
         1,
         "The server stopped answering",
         40s,
         [](const CliResult& result, const TempDir&) {
             // Only the complete first frame is counted; the cut-off one never is.
             EXPECT_NE(result.out.find("frames: 1\n"), std::string::npos) << result.out;
         }},
        {"server stops reading during say",
         {"say", "--seconds", "2", dir_.file("long.wav")},
         [](ScriptedPeer& peer) {
             // Reads nothing more: the peer stays silent until the program has ended.
             serve_sound_start(peer);
         },
         1,
         "The server stopped answering",
         40s,
         nullptr},
        {"unsolicited End during say",
         {"say", dir_.file("long.wav")},
         [](ScriptedPeer& peer) {
             serve_sound_start(peer);
             // End arrives without the client having asked for it, right after its first sound
             // block.
             peer.send(kClassATxS, kKindEnd);
             EXPECT_TRUE(closed_by_client(peer, 30s));
         },
         1,
         "The server ended the sound stream",
         40s,
         nullptr},
        {"escape sequences in texts and names",
         {"info"},
         [](ScriptedPeer& peer) {
             serve_login(peer);
             // The expected output shows ESC and BEL as \x1B and \x07, which is what the escape
             // check looks for.
             peer.send_text(kClassAux, kKindMsg, "\x1b]0;owned\x07\x1b[2J");
             peer.send_text(kClassAux, kKindErr, "bad \xff\xfe bytes\r\x1b[1A");
             serve_lists(peer, "cam\x1b[31mred");
             EXPECT_TRUE(closed_by_client(peer, 30s));
         },
         0,
         "Server message: \\x1B]0;owned\\x07\\x1B[2J",
         40s,
         [](const CliResult& result, const TempDir& dir) {
             for (const std::string* output : {&result.out, &result.err}) {
                 // Neither ESC nor carriage return may reach either stream; they must show only in
                 // the escaped \x form.
                 EXPECT_EQ(output->find('\x1b'), std::string::npos) << *output;
                 EXPECT_EQ(output->find('\r'), std::string::npos) << *output;
             }
             EXPECT_NE(result.out.find("cam\\x1B[31mred"), std::string::npos) << result.out;
             const std::string events = testing::read_file(dir.file("events"));
             // Each events line must still parse as JSON after the hostile texts and names are
             // written into it.
             EXPECT_TRUE(valid_json_lines(events)) << events;
             EXPECT_EQ(events.find('\x1b'), std::string::npos);
         }},
        {"direction controls in texts and names, UTF-8 server",
         {"info"},
         [](ScriptedPeer& peer) {
             serve_login(peer);
             // U+202E and U+2066 would make the texts read otherwise than they are.
             peer.send_text(kClassAux, kKindMsg,
                            "invoice\xE2\x80\xAE"
                            "fdp.exe");
             serve_lists(peer,
                         "cam\xE2\x81\xA6"
                         "era");
             EXPECT_TRUE(closed_by_client(peer, 30s));
         },
         0,
         "Server message: invoice\\xE2\\x80\\xAEfdp.exe",
         30s,
         [](const CliResult& result, const TempDir&) {
             for (const std::string* output : {&result.out, &result.err}) {
                 // The raw UTF-8 bytes of U+202E and U+2066 must not appear; only their \x escapes
                 // may.
                 EXPECT_EQ(output->find("\xE2\x80\xAE"), std::string::npos) << *output;
                 EXPECT_EQ(output->find("\xE2\x81\xA6"), std::string::npos) << *output;
             }
             EXPECT_NE(result.out.find("cam\\xE2\\x81\\xA6era"), std::string::npos) << result.out;
         },
         false,
         {"--code-page", "UTF-8"}},
        {"listen, a stream at 1000 Hz",
         {"listen", "--seconds", "5", dir_.file("heard.wav")},
         [](ScriptedPeer& peer) {
             serve_listen_start(peer, StreamParams{-1, 1000, 1});
             // 128 KiB of data after a refused stream; the expected status is 1 with the refusal
             // message.
             peer.send(kClassARxS, kKindData, Bytes(128 * 1024, 0x11));
             EXPECT_TRUE(closed_by_client(peer, 30s));
         },
         1,
         "Protocol error: Sound stream of 1000 Hz, 1 channels refused",
         15s,
         nullptr},
        {"listen, blocks of 128 KiB",
         {"listen", "--seconds", "5", dir_.file("heard.wav")},
         [](ScriptedPeer& peer) {
             serve_listen_start(peer, StreamParams{-1, 4000, 1});
             for (int i = 0; i < 4; ++i) {
                 // 128 * 1024 = 131072 bytes, the block size quoted in the expected refusal
                 // message.
                 peer.send(kClassARxS, kKindData, Bytes(128 * 1024, 0x11));
             }
             EXPECT_TRUE(closed_by_client(peer, 30s));
         },
         1,
         "Protocol error: Sound block of 131072 bytes refused: more than a second of sound",
         15s,
         nullptr},
        {"link lost during info",
         {"info"},
         [](ScriptedPeer& peer) {
             serve_login(peer);
             peer.send(kClassVidS, kKindList,
                       build_video_device_list(std::vector<std::string>{"cam"}));
             // The link closes after the video list and before the two audio lists arrive.
             peer.close();
         },
         1,
         "Connection lost",
         15s,
         [](const CliResult& result, const TempDir&) {
             // A lost link must be reported as such, with no list printed as "(no answer)".
             EXPECT_EQ(result.out.find("(no answer)"), std::string::npos) << result.out;
         }},
        {"frames queued after the stop",
         {"watch", "--seconds", "1", "--format", "MJPG", "--bpp", "24", "--size", "64x48"},
         [](ScriptedPeer& peer) {
             serve_until_streaming(peer);
             // Frames go on for 3 s after the program has asked to stop (more than the
             // 2 s of silence that would mean a server no longer answering).
             const Bytes frame = test_jpeg();
             // About 40 frames, one every 100 ms for 4 s, against a watch of 1 s; frames that
             // arrive after the stop must not read as a server that stopped answering.
             const Clock::time_point until = Clock::now() + 4s;
             while (Clock::now() < until) {
                 peer.send(kClassVidS, kKindFram, frame);
                 std::this_thread::sleep_for(100ms);
             }
             serve_snapshot_end(peer);
         },
         0,
         "frames: ",
         30s,
         nullptr},
        {"a name whose IPv6 address is silent",
         {"info"},
         [](ScriptedPeer& peer) {
             serve_login(peer);
             serve_lists(peer, "cam");
             EXPECT_TRUE(closed_by_client(peer, 30s));
         },
         0,
         "  0: cam\n",
         15s,
         nullptr,
         true},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<CliResult> ran;
        // Cases whose namespace cannot be made are noted in `skipped` and left out of the checks.
        if (c.silent_ipv6_name) {
            std::string why;
            ran = run_on_silent_ipv6_name(c, took, why);
            if (!ran) {
                skipped += std::string(c.name) + ": " + why + "; ";
                continue;
            }
        } else {
            ran = run(c.command, c.serve, took, "127.0.0.1", c.globals);
        }
        const CliResult& result = *ran;
        EXPECT_EQ(result.status, c.status) << result.err;
        // Searches standard output and error together, since the expected text may be in either.
        EXPECT_NE((result.out + result.err).find(c.output_part), std::string::npos)
            << result.out << result.err;
        // `took` was set by whichever run above was used.
        EXPECT_LT(took, c.longest);
        // Every case is held to twice the largest honest peak measured above.
        EXPECT_LE(result.peak_rss_kb, 2 * honest.peak_rss_kb)
            << "honest run: " << honest.peak_rss_kb << " KiB";
        if (c.check) {
            c.check(result, dir_);
        }
    }
    // Skipped cases do not fail the test; they are only printed.
    if (!skipped.empty()) {
        std::cout << "not checked: " << skipped << "\n";
    }
}

}  // namespace
}  // namespace vantik
