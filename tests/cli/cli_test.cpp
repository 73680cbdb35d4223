// vantik-cli end to end: the built program against a server played by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "cli/cli_process.h"
#include "connection/scripted_peer.h"
#include "core/audio/sound_file.h"
#include "core/codecs/adpcm.h"
#include "core/codecs/jpeg_encode.h"
#include "core/protocol/byte_order.h"

namespace vantik {
namespace {

using namespace std::chrono_literals;
using testing::CliProcess;
using testing::CliResult;
using testing::ScriptedPeer;
using testing::TempDir;

constexpr char kPassword[] = "pa55 word";

// Splits the payload into little-endian signed 32-bit values, four bytes at a time; a tail shorter
// than four bytes is dropped, so a 9-byte payload gives two values. The tests compare the result
// with the numbers the client must send, such as a device index, or a device, rate and channel
// count.
std::vector<std::int32_t> le32_values(const Message& message) {
    std::vector<std::int32_t> values;
    for (std::size_t at = 0; at + 4 <= message.payload.size(); at += 4) {
        values.push_back(load_le32s(message.payload.data() + at));
    }
    return values;
}

// A 64x48 JPEG at quality 75 from a repeating byte pattern (byte i holds i*7 cut to eight bits),
// so each frame the tests send has the size serve_video_open announces.
std::vector<std::uint8_t> test_jpeg() {
    std::vector<std::uint8_t> rgb(64 * 48 * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        rgb[i] = static_cast<std::uint8_t>(i * 7);
    }
    return encode_jpeg_rgb(rgb.data(), 64, 48, 75);
}

// Makes `samples` 16-bit samples of a sine with amplitude 8000, copied two bytes each in host byte
// order; one period is about 2π·9 ≈ 57 samples, and sine_pcm(5512) gives 11024 bytes.
std::vector<std::uint8_t> sine_pcm(std::size_t samples) {
    std::vector<std::uint8_t> pcm(samples * 2);
    for (std::size_t i = 0; i < samples; ++i) {
        const auto value = static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(i) / 9));
        std::memcpy(pcm.data() + i * 2, &value, 2);
    }
    return pcm;
}

// Each test starts vantik-cli as a child process with args() and plays the server's side through
// peer_ in the exact order the client sends its requests. A test that runs the program a second
// time calls new_peer() first and serves the new run through that peer.
class CliTest : public ::testing::Test {
protected:
    CliTest() {
        new_peer();
        testing::write_file(password_file(), std::string(kPassword) + "\n");
        // Readable by the owner alone, or the program warns about it.
        ::chmod(password_file().c_str(), 0600);
    }

    // A fresh server for the next run of the program.
    void new_peer() {
        // Replacing peer_ destroys the previous peer, and address() then reports the new peer's
        // port.
        peer_ = std::make_unique<ScriptedPeer>();
        peer_->skip_keepalives = true;
    }

    std::string password_file() const { return dir_.file("password"); }
    std::string address() const { return "127.0.0.1:" + std::to_string(peer_->port()); }
    std::vector<std::string> args(std::vector<std::string> command) const {
        std::vector<std::string> all{"--password-file", password_file(), "--events",
                                     dir_.file("events"), address()};
        all.insert(all.end(), command.begin(), command.end());
        return all;
    }

    // Accepts the client, logs it in and answers its device list requests.
    void serve_login_and_lists() {
        ASSERT_TRUE(peer_->accept());
        ASSERT_TRUE(peer_->login_with_password(kPassword));
        // The three requests are expected in this order: video list, then the receive and the
        // transmit audio device requests.
        ASSERT_TRUE(peer_->expect(kClassVidS, kKindRqLs));
        ASSERT_TRUE(peer_->expect(kClassARxS, kKindDsRq));
        ASSERT_TRUE(peer_->expect(kClassATxS, kKindDsRq));
        // The empty second name is dropped from the printed list while the indexes keep their
        // places, so the output lists 0 and 2; the event log keeps it as "".
        peer_->send(kClassVidS, kKindList,
                    build_video_device_list(std::vector<std::string>{"Pattern", "", "Cam \"2\""}));
        peer_->send(kClassARxS, kKindDevs,
                    build_input_device_list(std::vector<std::string>{"Mic"}));
        peer_->send(kClassATxS, kKindDevs,
                    build_output_device_list(std::vector<std::string>{"Speaker", "Phones"}));
    }

    // The server's side of opening video device `device` and reporting its format.
    void serve_video_open(std::int32_t device) {
        Message open;
        ASSERT_TRUE(peer_->expect(kClassVidS, kKindConn, &open));
        // The open request must carry the device index alone, nothing more.
        EXPECT_EQ(le32_values(open), std::vector<std::int32_t>{device});
        peer_->send(kClassVidS, kKindConn);
        ASSERT_TRUE(peer_->expect(kClassVidS, kKindGetF));
        // Tests that start streaming later expect Strt to repeat these same five values.
        peer_->send(kClassVidS, kKindFmt,
                    build_video_format(VideoFormat{0, 0x47504A4D, 24, 64, 48}));
    }

    // Stop and close as a server answers them.
    void serve_video_close() {
        // Stop is answered with End and Disc with Disc, in that order; a client sending anything
        // else fails expect().
        ASSERT_TRUE(peer_->expect(kClassVidS, kKindStop));
        peer_->send(kClassVidS, kKindEnd);
        ASSERT_TRUE(peer_->expect(kClassVidS, kKindDisc));
        peer_->send(kClassVidS, kKindDisc);
    }

    TempDir dir_;
    std::unique_ptr<ScriptedPeer> peer_;
};

// With --device 2 the client opens device 2, reads its format and disconnects without starting a
// stream; expect_closed() checks it hung up after the Disc exchange.
TEST_F(CliTest, InfoPrintsTheListsAndTheCaptureFormat) {
    CliProcess cli(args({"info", "--device", "2"}), dir_);
    serve_login_and_lists();
    serve_video_open(2);
    ASSERT_TRUE(peer_->expect(kClassVidS, kKindDisc));
    peer_->send(kClassVidS, kKindDisc);
    EXPECT_TRUE(peer_->expect_closed());
    const CliResult result = cli.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("  0: Pattern\n  2: Cam \"2\"\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("  -1: Default\n  0: Mic\n"), std::string::npos);
    EXPECT_NE(result.out.find("  -1: Default\n  0: Speaker\n  1: Phones\n"), std::string::npos);
    EXPECT_NE(result.out.find("format: MJPG\n  bits per pixel: 24\n  resolution: 64x48\n"),
              std::string::npos);

    // Each expected line is searched for on its own, so other events and the order of events do
    // not matter.
    const std::string events = testing::read_file(dir_.file("events"));
    const std::string host_title = "127.0.0.1 - Vantik 2";
    // The video_devices event carries ten names, the three sent padded with empty strings, and
    // selected is 2 from --device; host_title appears in both window events.
    for (const std::string& line : {
             std::string("{\"event\":\"logged_in\"}\n"),
             "{\"event\":\"client_window\",\"title\":\"" + host_title + "\"}\n",
             std::string(
                 "{\"event\":\"video_devices\",\"names\":[\"Pattern\",\"\",\"Cam \\\"2\\\"\","
                 "\"\",\"\",\"\",\"\",\"\",\"\",\"\"],\"selected\":2}\n"),
             std::string("{\"event\":\"audio_rx_devices\",\"names\":[\"Default\",\"Mic\"],"
                         "\"selected\":0}\n"),
             "{\"event\":\"video_window\",\"open\":true,\"title\":\"Cam \\\"2\\\" @ " + host_title +
                 "\"}\n",
             std::string("{\"event\":\"video_format\",\"format\":\"MJPG\",\"bpp\":24,"
                         "\"resolution\":\"64x48\",\"no_internal_decoder\":false}\n"),
             std::string("{\"event\":\"video_window\",\"open\":false}\n"),
         }) {
        EXPECT_NE(events.find(line), std::string::npos) << line << "\nin\n" << events;
    }
}

// The peer logs in but never answers the list requests; the client must still finish within the
// 30-second wait, exit 0 and print "(no answer)" for the video list.
TEST_F(CliTest, InfoWaitsOnlyAFewSecondsForMissingLists) {
    CliProcess cli(args({"info"}), dir_);
    ASSERT_TRUE(peer_->accept());
    ASSERT_TRUE(peer_->login_with_password(kPassword));
    const CliResult result = cli.wait(30000);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Video devices:\n  (no answer)\n"), std::string::npos) << result.out;
}

TEST_F(CliTest, SnapshotSavesTheFirstFrameInEachFormat) {
    const std::vector<std::uint8_t> jpeg = test_jpeg();
    // A fresh peer and client run per name, and the saved format follows the file's extension.
    for (const std::string name : {"shot.jpg", "shot.ppm", "shot.png"}) {
        SCOPED_TRACE(name);
        new_peer();
        CliProcess cli(args({"snapshot", "--quality", "80", dir_.file(name)}), dir_);
        serve_login_and_lists();
        serve_video_open(0);
        Message quality;
        Message start;
        ASSERT_TRUE(peer_->expect(kClassVidS, kKindSetQ, &quality));
        ASSERT_TRUE(peer_->expect(kClassVidS, kKindStrt, &start));
        EXPECT_EQ(le32_values(quality), std::vector<std::int32_t>{80});
        // Strt repeats the format the server reported in serve_video_open, and SetQ carries the
        // --quality value.
        EXPECT_EQ(le32_values(start), (std::vector<std::int32_t>{0, 0x47504A4D, 24, 64, 48}));
        peer_->send(kClassVidS, kKindBgin);
        // The three-byte frame is no picture; the client has to pass over it and save the JPEG
        // that follows.
        peer_->send(kClassVidS, kKindFram, std::vector<std::uint8_t>{1, 2, 3});  // not a picture
        peer_->send(kClassVidS, kKindFram, jpeg);
        serve_video_close();
        const CliResult result = cli.wait();
        EXPECT_EQ(result.status, 0) << result.err;
        const std::string saved = testing::read_file(dir_.file(name));
        if (name == "shot.jpg") {
            // The JPEG is written as received, byte for byte.
            EXPECT_EQ(saved, std::string(jpeg.begin(), jpeg.end()));
        } else if (name == "shot.ppm") {
            EXPECT_EQ(saved.rfind("P6\n64 48\n255\n", 0), 0u);
            // The PPM header "P6\n64 48\n255\n" is 13 bytes, followed by 64·48·3 = 9216 bytes of
            // RGB, 9229 in all.
            EXPECT_EQ(saved.size(), 13 + 64 * 48 * 3);
        } else {
            // A PNG starts with an 8-byte signature and its IHDR chunk; width and height sit
            // big-endian at offsets 16 and 20, so 24 bytes are needed to read both.
            ASSERT_GE(saved.size(), 24u);
            EXPECT_EQ(saved.substr(0, 8), "\x89PNG\r\n\x1a\n");
            EXPECT_EQ(load_be32(reinterpret_cast<const std::uint8_t*>(saved.data()) + 16), 64u);
            EXPECT_EQ(load_be32(reinterpret_cast<const std::uint8_t*>(saved.data()) + 20), 48u);
        }
    }
}

TEST_F(CliTest, SnapshotRefusesAnInvalidFormatBeforeStarting) {
    CliProcess cli(args({"snapshot", "--format", "ABCDE", dir_.file("x.jpg")}), dir_);
    serve_login_and_lists();
    serve_video_open(0);
    // The bad format is refused after the device is open but before SetQ or Strt, so the next
    // request the peer sees is Disc; the run then exits 2 and logs a validation event.
    ASSERT_TRUE(peer_->expect(kClassVidS, kKindDisc));  // no SetQ, no Strt
    peer_->send(kClassVidS, kKindDisc);
    const CliResult result = cli.wait();
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("Invalid format"), std::string::npos) << result.err;
    EXPECT_NE(testing::read_file(dir_.file("events"))
                  .find("{\"event\":\"validation\",\"text\":\"Invalid format\"}\n"),
              std::string::npos);
}

TEST_F(CliTest, WatchCountsFramesAndStaysWhenTheServerIsSilent) {
    {
        CliProcess cli(
            args({"watch", "--frames", "3", "--format", "MJPG", "--bpp", "0", "--size", "64x48"}),
            dir_);
        serve_login_and_lists();
        Message open;
        ASSERT_TRUE(peer_->expect(kClassVidS, kKindConn, &open));
        peer_->send(kClassVidS, kKindConn);
        ASSERT_TRUE(peer_->expect(kClassVidS, kKindGetF));
        // With format, bits per pixel and size given on the command line, the client sends SetQ
        // and Strt right after GetF, and this peer never sends Fmt.
        ASSERT_TRUE(peer_->expect(kClassVidS, kKindSetQ));  // no need to wait for "Fmt "
        ASSERT_TRUE(peer_->expect(kClassVidS, kKindStrt));
        peer_->send(kClassVidS, kKindBgin);
        for (int i = 0; i < 3; ++i) {
            peer_->send(kClassVidS, kKindFram, test_jpeg());
        }
        serve_video_close();
        const CliResult result = cli.wait();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("frames: 3\n"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("decode time: mean "), std::string::npos);
        EXPECT_NE(result.out.find("bytes received: "), std::string::npos);
    }
    // This second run checks that --seconds 1 ends the program after at least a second even when
    // nothing arrives, with zero frames and status 0.
    new_peer();  // one that never answers the video requests
    const auto started = std::chrono::steady_clock::now();
    CliProcess cli(args({"watch", "--seconds", "1"}), dir_);
    ASSERT_TRUE(peer_->accept());
    ASSERT_TRUE(peer_->login_with_password(kPassword));
    const CliResult result = cli.wait();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("frames: 0\n"), std::string::npos) << result.out;
}

TEST_F(CliTest, ListenWritesWhatWouldHaveBeenPlayed) {
    const std::string out = dir_.file("heard.wav");
    // Five seconds: time for some sound to arrive even when a busy machine holds this test
    // back; what the file holds is checked as a beginning of what was sent.
    CliProcess cli(args({"listen", "--device", "0", "--format", "1x11", "--seconds", "5", out}),
                   dir_);
    serve_login_and_lists();
    Message open;
    ASSERT_TRUE(peer_->expect(kClassARxS, kKindOpen, &open));
    // Open carries device 0 from --device and 11025 Hz mono from --format 1x11.
    EXPECT_EQ(le32_values(open), (std::vector<std::int32_t>{0, 11025, 1}));
    peer_->send(kClassARxS, kKindBgin, build_stream_start(StreamParams{0, 11025, 1}));

    // 40 blocks of 64 ms of coded sine, more than the playback holds back.
    const std::vector<std::uint8_t> pcm = sine_pcm(40 * 768);
    // The coded buffer is a quarter of the PCM byte count: 61440 PCM bytes (40·768 samples) become
    // 15360 coded bytes, sent as 40 messages of 384 bytes.
    std::vector<std::uint8_t> coded(pcm.size() / 4);
    AdpcmState encoder;
    adpcm_encode(1, reinterpret_cast<const std::int16_t*>(pcm.data()),
                 static_cast<std::uint32_t>(pcm.size()), encoder, coded.data());
    for (std::size_t at = 0; at < coded.size(); at += 384) {
        peer_->send(kClassARxS, kKindData, std::span(coded).subspan(at, 384));
    }
    ASSERT_TRUE(peer_->expect(kClassARxS, kKindClos));
    peer_->send(kClassARxS, kKindEnd);
    const CliResult result = cli.wait();
    EXPECT_EQ(result.status, 0) << result.err;

    // The test decodes what it sent with a fresh decoder; the file must equal a prefix of that, so
    // it may hold less than was sent but never other samples.
    std::vector<std::uint8_t> expected(coded.size() * 4);
    AdpcmState decoder;
    adpcm_decode(1, coded.data(), static_cast<std::uint32_t>(coded.size()), decoder,
                 reinterpret_cast<std::int16_t*>(expected.data()));
    SoundFormat format;
    std::vector<std::uint8_t> heard;
    std::string error;
    ASSERT_TRUE(read_sound_file(out, {}, format, heard, &error)) << error;
    EXPECT_EQ(format.sample_rate, 11025u);
    EXPECT_EQ(format.channels, 1);
    ASSERT_FALSE(heard.empty());
    ASSERT_LE(heard.size(), expected.size());
    EXPECT_TRUE(std::equal(heard.begin(), heard.end(), expected.begin()));
}

// Open carries -1 as the device and the file's 11025 Hz mono; every message until Clos must be
// ATxS/Data, and anything else fails the test.
TEST_F(CliTest, SaySendsTheWholeFileThenCloses) {
    const std::string in = dir_.file("speech.wav");
    const std::vector<std::uint8_t> pcm = sine_pcm(5512);  // half a second, 11024 bytes
    std::string error;
    ASSERT_TRUE(write_sound_file(in, SoundFormat{11025, 1}, pcm.data(), pcm.size(), &error));
    CliProcess cli(args({"say", in}), dir_);
    serve_login_and_lists();
    Message open;
    ASSERT_TRUE(peer_->expect(kClassATxS, kKindOpen, &open));
    EXPECT_EQ(le32_values(open), (std::vector<std::int32_t>{-1, 11025, 1}));
    peer_->send(kClassATxS, kKindBgin, build_stream_start(StreamParams{-1, 11025, 1}));

    std::vector<std::uint8_t> received;
    for (;;) {
        std::optional<Message> message = peer_->receive();
        ASSERT_TRUE(message);
        if (message->kind_code == kKindClos) {
            break;
        }
        ASSERT_EQ(testing::describe(*message), "ATxS/Data");
        received.insert(received.end(), message->payload.begin(), message->payload.end());
    }
    peer_->send(kClassATxS, kKindEnd);
    const CliResult result = cli.wait();
    EXPECT_EQ(result.status, 0) << result.err;

    // The whole file is encoded here in one pass with one encoder: 11024 PCM bytes give 2756 coded
    // bytes. The concatenated Data payloads must match exactly, so the client's encoder state runs
    // on unbroken from one message to the next.
    std::vector<std::uint8_t> expected(pcm.size() / 4);
    AdpcmState encoder;
    adpcm_encode(1, reinterpret_cast<const std::int16_t*>(pcm.data()),
                 static_cast<std::uint32_t>(pcm.size()), encoder, expected.data());
    EXPECT_EQ(received, expected);
}

TEST_F(CliTest, ServerTextsAreEscapedInTheEventLog) {
    CliProcess cli(args({"watch", "--seconds", "1"}), dir_);
    ASSERT_TRUE(peer_->accept());
    ASSERT_TRUE(peer_->login_with_password(kPassword));
    peer_->send_text(kClassAux, kKindMsg, "say \"hi\"\\\n\x01");
    peer_->send(kClassAux, kKindCpu, build_processor_load(17));
    const CliResult result = cli.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string events = testing::read_file(dir_.file("events"));
    EXPECT_NE(
        events.find("{\"event\":\"server_message\",\"text\":\"say \\\"hi\\\"\\\\\\n\\u0001\"}\n"),
        std::string::npos)
        << events;
    EXPECT_NE(events.find("{\"event\":\"remote_cpu\",\"value\":17}\n"), std::string::npos);
    EXPECT_NE(result.err.find("Server message: say \"hi\""), std::string::npos);
}

TEST_F(CliTest, FailuresAndTheirExitStatus) {
    // Nobody listens on a port once its listener is gone.
    int free_port = 0;
    {
        // The scoped peer takes a port and gives it up when it is destroyed, leaving a port
        // nothing listens on; the connection is refused there and the run exits 1.
        ScriptedPeer gone;
        free_port = gone.port();
    }
    const CliResult refused = testing::run_cli(
        {"--password-file", password_file(), "127.0.0.1:" + std::to_string(free_port), "info"},
        dir_);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Can't connect to 127.0.0.1\n");

    const CliResult unresolved =
        testing::run_cli({"--password-file", password_file(), "0.0.0.0", "info"}, dir_);
    EXPECT_EQ(unresolved.status, 1);
    EXPECT_EQ(unresolved.err, "Can't resolve 0.0.0.0\n");

    // A call without a password file and with a snapshot named out.gif exits 2, pointing to
    // --help.
    const CliResult usage = testing::run_cli({"127.0.0.1", "snapshot", "out.gif"}, dir_);
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("--help"), std::string::npos);

    const CliResult no_file =
        testing::run_cli({"--password-file", dir_.file("missing"), "127.0.0.1", "info"}, dir_);
    EXPECT_EQ(no_file.status, 2);

    // A sound file the client cannot read exits 2, and the message starts with the file's path and
    // ": ".
    testing::write_file(dir_.file("noise.wav"), "not a sound file");
    const CliResult bad_sound = testing::run_cli(
        {"--password-file", password_file(), "127.0.0.1", "say", dir_.file("noise.wav")}, dir_);
    EXPECT_EQ(bad_sound.status, 2);
    EXPECT_NE(bad_sound.err.find(dir_.file("noise.wav") + ": "), std::string::npos)
        << bad_sound.err;

    const CliResult help = testing::run_cli({"--help"}, dir_);
    EXPECT_EQ(help.status, 0);
    // --help alone exits 0 and its output starts with the usage line.
    EXPECT_EQ(help.out.rfind("Usage: vantik-cli", 0), 0u);
}

TEST_F(CliTest, WrongPasswordIsDenied) {
    // The client's file no longer holds kPassword, so the peer's login check fails and it answers
    // Deny.
    testing::write_file(password_file(), "wrong\n");
    CliProcess cli(args({"info"}), dir_);
    ASSERT_TRUE(peer_->accept());
    EXPECT_FALSE(peer_->login_with_password(kPassword));  // answers "Deny"
    // After the denial the client asks to authenticate again; the peer answers with a default
    // Challenge, and the client then closes the connection and exits 1 with "Access denied".
    ASSERT_TRUE(peer_->expect(kClassAuth, kKindAuRq));
    peer_->send(kClassAuth, kKindChal, build_challenge(Challenge{}));
    EXPECT_TRUE(peer_->expect_closed());
    const CliResult result = cli.wait();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Access denied\n");
}

}  // namespace
}  // namespace vantik
