// The real vantik-cli against a scripted server that breaks the link or lies: the program
// reports the lost connection once (event log, standard error, exit status 1), survives
// what it can drop, and never hangs.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>

#include "cli/cli_process.h"
#include "connection/scripted_peer.h"
#include "core/codecs/jpeg_encode.h"
#include "core/protocol/catalogue.h"
#include "core/protocol/transport.h"
#include "faults/faults_support.h"

namespace vantik {
namespace {

using namespace std::chrono_literals;
using testing::CliProcess;
using testing::CliResult;
using testing::ScriptedPeer;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Written to the password file the CLI reads and also passed to login_with_password, so both sides
// use the same string.
constexpr char kPassword[] = "faulty";

Bytes test_jpeg() {
    // The 64 x 48 size matches the --size in the commands, which the snapshot's byte count check
    // relies on.
    Bytes rgb(64 * 48 * 3, 0x55);
    return encode_jpeg_rgb(rgb.data(), 64, 48, 75);
}

// Reads and drops whatever the client still sends until it closes the link.
bool closed_by_client(ScriptedPeer& peer, std::chrono::milliseconds timeout) {
    // Polls in 100 ms steps until the deadline; data that arrives is read and discarded, and only
    // recv returning 0 (end of stream) or an error counts as closed.
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::uint8_t bytes[4096];
    while (std::chrono::steady_clock::now() < until) {
        if (!transport_wait_readable(peer.transport(), 100)) {
            continue;
        }
        if (::recv(peer.transport().sock, bytes, sizeof bytes, 0) <= 0) {
            return true;
        }
    }
    return false;
}

int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    // Each search restarts one byte past the previous hit, so overlapping matches all count: "aa"
    // occurs twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class CliFaults : public ::testing::Test {
protected:
    // Written in the fixture's constructor, so the file exists before any test starts the CLI.
    CliFaults() { testing::write_file(dir_.file("password"), std::string(kPassword) + "\n"); }

    std::vector<std::string> args(const ScriptedPeer& peer, std::vector<std::string> command,
                                  const std::string& events = "events") const {
        // The options and the server address come first, then the command words are appended.
        std::vector<std::string> all{"--password-file", dir_.file("password"), "--events",
                                     dir_.file(events), "127.0.0.1:" + std::to_string(peer.port())};
        all.insert(all.end(), command.begin(), command.end());
        return all;
    }

    // Login, the three lists, the video device opened and its stream started.
    static void serve_until_streaming(ScriptedPeer& peer) {
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(peer.login_with_password(kPassword));
        // The three list requests are expected in this order; only the video list is answered,
        // with the one device "cam".
        ASSERT_TRUE(peer.expect(kClassVidS, kKindRqLs));
        ASSERT_TRUE(peer.expect(kClassARxS, kKindDsRq));
        ASSERT_TRUE(peer.expect(kClassATxS, kKindDsRq));
        // The send results are not checked; a failed send shows up as the next expect failing.
        peer.send(kClassVidS, kKindList, build_video_device_list(std::vector<std::string>{"cam"}));
        ASSERT_TRUE(peer.expect(kClassVidS, kKindConn));
        peer.send(kClassVidS, kKindConn);
        ASSERT_TRUE(peer.expect(kClassVidS, kKindGetF));
        ASSERT_TRUE(peer.expect(kClassVidS, kKindSetQ));
        ASSERT_TRUE(peer.expect(kClassVidS, kKindStrt));
        peer.send(kClassVidS, kKindBgin);
    }

    TempDir dir_;
};

// A 60-second watch, so ending under the 50 s bound checked below shows the fault ended it, not
// the timer.
const std::vector<std::string> kWatch{"watch", "--seconds", "60",     "--format", "MJPG",
                                      "--bpp", "24",        "--size", "64x48"};

// The link breaks while frames stream: one frame counted, the loss reported once, status 1,
// long before the minute the watch was asked for.
TEST_F(CliFaults, BrokenLinkWhileWatchingEndsWithConnectionLost) {
    struct Case {
        const char* name;
        std::function<Bytes(Transport&)> bytes;
        // True: the peer closes right after the broken bytes, so the client meets end of stream;
        // false: the link stays open and the client must refuse the bytes on its own.
        bool peer_closes;
    };
    const Bytes frame = test_jpeg();
    const auto next = [](Transport& t, FourCC kind, std::uint32_t length,
                         std::uint32_t inflated = 0) {
        // Each broken header uses the transport's current send_sequence, except in the
        // sequence-gap case; the inflated size defaults to 0.
        return testing::raw_header(kClassVidS, kind, t.send_sequence, length, inflated);
    };
    const Case cases[] = {
        {"dies mid-header",
         [&](Transport& t) {
             Bytes header = next(t, kKindFram, 5000);
             // The header claims 5000 bytes but stops after 13 bytes of the header itself.
             header.resize(13);
             return header;
         },
         true},
        {"dies mid-payload",
         [&](Transport& t) {
             Bytes bytes = next(t, kKindFram, static_cast<std::uint32_t>(frame.size()));
             // The header claims the whole frame, but only its first 100 bytes follow.
             bytes.insert(bytes.end(), frame.begin(), frame.begin() + 100);
             return bytes;
         },
         true},
        {"corrupt zlib",
         [&](Transport& t) {
             Bytes bytes = next(t, kKindFram, 300, 5000);
             // A header claiming 300 bytes that inflate to 5000, followed by 300 bytes of 0x5A.
             bytes.resize(bytes.size() + 300, 0x5A);
             return bytes;
         },
         false},
        {"sequence gap",
         [&](Transport& t) {
             // Two ahead of the current sequence, so one number is skipped.
             return testing::raw_header(kClassVidS, kKindFram, t.send_sequence + 2, 0);
         },
         false},
        {"payload above the cap", [&](Transport& t) { return next(t, kKindFram, kMaxPayload + 1); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        // The CLI runs on the real clock, so its keep-alives may arrive between any two expected
        // messages.
        peer.skip_keepalives = true;
        const auto started = std::chrono::steady_clock::now();
        CliProcess cli(args(peer, kWatch), dir_);
        serve_until_streaming(peer);
        // One honest frame first, which is the one the "frames: 1" check below counts.
        peer.send(kClassVidS, kKindFram, frame);
        ASSERT_TRUE(peer.send_raw(c.bytes(peer.transport())));
        if (c.peer_closes) {
            peer.close();
        } else {
            // Sent after the fault; the test waits for the client to close instead of reading it.
            peer.send(kClassVidS, kKindFram, frame);  // never read
            EXPECT_TRUE(closed_by_client(peer, 30s));
        }
        const CliResult result = cli.wait(40000);
        // Well under the 60-second watch, so a hang until the timer ran out would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("Connection lost\n"), std::string::npos) << result.err;
        EXPECT_NE(result.out.find("frames: 1\n"), std::string::npos) << result.out;
        const std::string events = testing::read_file(dir_.file("events"));
        // The loss must appear exactly once in the event log.
        EXPECT_EQ(occurrences(events, "\"connection_lost\""), 1) << events;
    }
}

// Frames and starts that lie are dropped; the first honest frame still makes the snapshot.
TEST_F(CliFaults, SnapshotSurvivesLyingMessages) {
    ScriptedPeer peer;
    peer.skip_keepalives = true;
    CliProcess cli(args(peer, {"snapshot", "--format", "MJPG", "--bpp", "24", "--size", "64x48",
                               dir_.file("shot.ppm")}),
                   dir_);
    serve_until_streaming(peer);
    // A stream start of only five bytes: four letters and a zero.
    const Bytes short_start{'B', 'g', 'i', 'n', 0};
    // Each lying message follows: a JPEG claiming 60000 x 60000, short stream starts, audio lists
    // of odd sizes, a 641-byte video list and 200 bytes of 0xFF, all before the honest frame.
    peer.send(kClassVidS, kKindFram, testing::jpeg_claiming(60000, 60000));
    peer.send(kClassARxS, kKindBgin, short_start);
    peer.send(kClassATxS, kKindBgin, short_start);
    peer.send(kClassARxS, kKindDevs, Bytes(47, 'a'));
    peer.send(kClassATxS, kKindDevs, Bytes(52 * 3 + 7, 'b'));
    peer.send(kClassVidS, kKindList, Bytes(641, 'c'));
    peer.send(kClassVidS, kKindFram, Bytes(200, 0xFF));
    peer.send(kClassVidS, kKindFram, test_jpeg());
    // After the honest frame, the stream stop and device disconnect are answered in turn before
    // the client closes the link.
    ASSERT_TRUE(peer.expect(kClassVidS, kKindStop));
    peer.send(kClassVidS, kKindEnd);
    ASSERT_TRUE(peer.expect(kClassVidS, kKindDisc));
    peer.send(kClassVidS, kKindDisc);
    EXPECT_TRUE(closed_by_client(peer, 30s));
    const CliResult result = cli.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string saved = testing::read_file(dir_.file("shot.ppm"));
    // rfind at position 0 tests for a prefix; the header is 3 + 6 + 4 = 13 bytes, so the file is
    // 13 + 64 * 48 * 3 = 9229 bytes.
    EXPECT_EQ(saved.rfind("P6\n64 48\n255\n", 0), 0u);
    EXPECT_EQ(saved.size(), 13u + 64 * 48 * 3);
    const std::string events = testing::read_file(dir_.file("events"));
    // The 47-byte receive list holds no full record, so only "Default" is listed.
    EXPECT_NE(events.find("{\"event\":\"audio_rx_devices\",\"names\":[\"Default\"],"),
              std::string::npos)
        << events;
    EXPECT_EQ(occurrences(events, "\"video_frame\""), 1) << events;
    // Both short stream starts were dropped, so no receive stream was reported.
    EXPECT_EQ(occurrences(events, "\"audio_rx_stream\""), 0) << events;
    EXPECT_EQ(occurrences(events, "\"connection_lost\""), 0) << events;
}

}  // namespace
}  // namespace vantik
