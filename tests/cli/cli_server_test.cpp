// vantik-cli against the real vantik-server on loopback: the two programs agree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cli/cli_process.h"
#include "core/audio/sound_file.h"
#include "core/codecs/jpeg_frame.h"
#include "platform/ipv6_loopback.h"
#include "recording/media_probe.h"

namespace vantik {
namespace {

using testing::CliProcess;
using testing::CliResult;
using testing::TempDir;

// The port a starting vantik-server reports for `address` (as --listen writes it); empty
// when it reports none in time.
std::string listening_port(const CliProcess& server, const std::string& address = "127.0.0.1") {
    const std::string marker = "listening on " + address + ":";
    std::string port;
    testing::eventually([&] {
        const std::string err = server.err_so_far();
        const std::size_t at = err.find(marker);
        if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
            port = err.substr(at + marker.size(), err.find('\n', at) - at - marker.size());
        }
        return !port.empty();
    });
    return port;
}

class CliServerTest : public ::testing::Test {
protected:
    void SetUp() override { start_server("127.0.0.1"); }

    // Starts the server on `address` (as --listen writes it) and a free port.
    void start_server(const std::string& address) {
        testing::write_file(dir_.file("password"), "open sesame\n");
        server_ = std::make_unique<CliProcess>(
            std::vector<std::string>{"--listen", address + ":0", "--password-file",
                                     dir_.file("password"), "--video", "test", "--audio-in", "tone",
                                     "--audio-out", "wav:" + dir_.file("spoken.wav"), "--message",
                                     "welcome"},
            dir_, "vantik-server");
        port_ = listening_port(*server_, address);
        ASSERT_FALSE(port_.empty()) << server_->err_so_far();
    }

    void TearDown() override {
        if (server_) {
            server_->terminate();
            server_->wait(20000);
        }
    }

    // Runs vantik-cli against the server reached at `host` (as the command line writes it).
    CliResult run(std::vector<std::string> command, const std::string& host = "127.0.0.1") {
        std::vector<std::string> all{"--password-file", dir_.file("password"), "--events",
                                     dir_.file("events"), host + ":" + port_};
        all.insert(all.end(), command.begin(), command.end());
        return testing::run_cli(all, dir_);
    }

    TempDir dir_;
    std::unique_ptr<CliProcess> server_;
    std::string port_;
};

TEST_F(CliServerTest, InfoSnapshotAndWatch) {
    const CliResult info = run({"info", "--device", "0"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Capture format of video device 0:"), std::string::npos) << info.out;
    EXPECT_NE(testing::read_file(dir_.file("events"))
                  .find("{\"event\":\"server_message\",\"text\":\"welcome\"}"),
              std::string::npos);

    const CliResult snapshot = run({"snapshot", "--size", "320x240", dir_.file("shot.jpg")});
    EXPECT_EQ(snapshot.status, 0) << snapshot.err;
    const std::string jpeg = testing::read_file(dir_.file("shot.jpg"));
    std::int32_t width = 0;
    std::int32_t height = 0;
    EXPECT_TRUE(decode_jpeg_frame(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size(),
                                  width, height));
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);

    const CliResult watch = run({"watch", "--frames", "5"});
    EXPECT_EQ(watch.status, 0) << watch.err;
    EXPECT_NE(watch.out.find("frames: 5\n"), std::string::npos) << watch.out;
}

// listen writes FLAC by the file's name; say converts a file at a rate and channel count
// none of the streams use (48 kHz stereo) to the nearest one, 44.1 kHz stereo.
TEST_F(CliServerTest, ListenAndSay) {
    const CliResult listen =
        run({"listen", "--format", "1x22", "--seconds", "3", dir_.file("heard.flac")});
    EXPECT_EQ(listen.status, 0) << listen.err;
    EXPECT_EQ(testing::read_file(dir_.file("heard.flac")).substr(0, 4), "fLaC");
    SoundFormat format;
    std::vector<std::uint8_t> heard;
    std::string error;
    ASSERT_TRUE(read_sound_file(dir_.file("heard.flac"), {}, format, heard, &error)) << error;
    EXPECT_EQ(format.sample_rate, 22050u);
    EXPECT_EQ(format.channels, 1);
    EXPECT_GT(heard.size(), 22050u);  // more than half a second of the tone was played

    std::vector<std::uint8_t> pcm(48000 * 2 * 2);  // one second
    for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
        const auto value =
            static_cast<std::int16_t>(6000 * std::sin(static_cast<double>(i / 2) / 10));
        std::memcpy(pcm.data() + i * 2, &value, 2);
    }
    ASSERT_TRUE(write_sound_file(dir_.file("say.wav"), SoundFormat{48000, 2}, pcm.data(),
                                 pcm.size(), &error));
    const CliResult say = run({"say", dir_.file("say.wav")});
    EXPECT_EQ(say.status, 0) << say.err;
    // The server completes the file once it has played the stream to its end, which may
    // come after vantik-cli has exited: most of the second arrives, in time.
    std::vector<std::uint8_t> spoken;
    // The server writes each stream to a file of its own, named after its start time.
    const auto spoken_file = [&] {
        std::string found;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("spoken-") && name.ends_with(".wav")) {
                found = entry.path().string();
            }
        }
        return found;
    };
    EXPECT_TRUE(testing::eventually([&] {
        const std::string file = spoken_file();
        return !file.empty() && read_sound_file(file, {}, format, spoken, &error) &&
               spoken.size() > 44100u * 4 / 2;
    })) << error
        << ", " << spoken.size() << " bytes";
    EXPECT_EQ(format.sample_rate, 44100u);
    EXPECT_EQ(format.channels, 2);
}

// The streams ffprobe finds of one type.
std::vector<nlohmann::json> streams_of(const nlohmann::json& probe, const std::string& type) {
    std::vector<nlohmann::json> found;
    if (probe.is_object() && probe.contains("streams")) {
        for (const auto& stream : probe["streams"]) {
            if (stream.value("codec_type", "") == type) {
                found.push_back(stream);
            }
        }
    }
    return found;
}

// The number printed after `label` in `out`, -1 when it is missing.
long long printed(const std::string& out, const std::string& label) {
    const std::size_t at = out.find(label + ": ");
    return at == std::string::npos ? -1 : std::stoll(out.substr(at + label.size() + 2));
}

TEST_F(CliServerTest, RecordWritesMjpegAtTheStreamsRateWithAndWithoutSound) {
    const CliResult record = run({"record", "--size", "320x240", "--audio", "1x22", "--frames",
                                  "150", dir_.file("yard.mkv")});
    ASSERT_EQ(record.status, 0) << record.err;
    EXPECT_EQ(printed(record.out, "pictures dropped"), 0) << record.out;
    const long long pictures = printed(record.out, "pictures recorded");
    EXPECT_EQ(pictures, 150) << record.out;
    const nlohmann::json probe = testing::probe_media(dir_.file("yard.mkv"));
    ASSERT_FALSE(probe.is_discarded());
    EXPECT_NE(probe["format"].value("format_name", "").find("matroska"), std::string::npos);
    const auto video = streams_of(probe, "video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].value("codec_name", ""), "mjpeg");
    EXPECT_EQ(video[0].value("width", 0), 320);
    EXPECT_EQ(video[0].value("height", 0), 240);
    // Every picture received is in the file, and the file lasts as long as the stream ran
    // (however fast the busy machine let it run): so its pictures come at the rate they
    // arrived.
    const double duration = std::stod(probe["format"].value("duration", "0"));
    EXPECT_EQ(std::stoll(video[0].value("nb_read_frames", "0")), pictures);
    const double fps = printed(record.out, "frames per second");
    EXPECT_NEAR(static_cast<double>(pictures) / duration, fps, fps * 0.2 + 1) << record.out;
    const auto sound = streams_of(probe, "audio");
    ASSERT_EQ(sound.size(), 1u);
    EXPECT_EQ(sound[0].value("sample_rate", ""), "22050");
    EXPECT_EQ(sound[0].value("channels", 0), 1);
    EXPECT_GT(testing::sound_peak_db(dir_.file("yard.mkv"), 0), -30) << "the tone, not silence";
    EXPECT_EQ(testing::decode_errors(dir_.file("yard.mkv")), "");
    // The received sound went into the file only: nothing else was written.
    EXPECT_FALSE(std::ifstream(dir_.file("yard.wav")).good());

    const CliResult quiet = run({"record", "--no-audio", "--frames", "10", dir_.file("quiet.mkv")});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    const nlohmann::json quiet_probe = testing::probe_media(dir_.file("quiet.mkv"));
    EXPECT_EQ(streams_of(quiet_probe, "video").size(), 1u);
    EXPECT_TRUE(streams_of(quiet_probe, "audio").empty());
    EXPECT_EQ(testing::decode_errors(dir_.file("quiet.mkv")), "");

    const CliResult avi = run({"record", "--seconds", "1", dir_.file("yard.avi")});
    EXPECT_EQ(avi.status, 2);
    EXPECT_NE(avi.err.find(".mkv"), std::string::npos) << avi.err;
}

TEST_F(CliServerTest, RecordingOfAServerThatDiesIsPlayableAndFailsWithStatusOne) {
    CliProcess record({"--password-file", dir_.file("password"), "127.0.0.1:" + port_, "record",
                       "--seconds", "60", dir_.file("cut.mkv")},
                      dir_);
    // Let it record a while, then the server goes away.
    ASSERT_TRUE(testing::eventually([&] {
        return testing::read_file(dir_.file("cut.mkv")).size() >= 100000;
    })) << record.err_so_far();
    server_->kill();
    const CliResult result = record.wait(60000);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_GT(printed(result.out, "pictures recorded"), 0) << result.out;
    const nlohmann::json probe = testing::probe_media(dir_.file("cut.mkv"));
    ASSERT_EQ(streams_of(probe, "video").size(), 1u);
    EXPECT_GT(std::stoll(streams_of(probe, "video")[0].value("nb_read_frames", "0")), 0);
    EXPECT_EQ(testing::decode_errors(dir_.file("cut.mkv")), "");
}

TEST_F(CliServerTest, WrongPasswordFailsWithStatusOne) {
    testing::write_file(dir_.file("wrong"), "guess\n");
    const CliResult result = testing::run_cli(
        {"--password-file", dir_.file("wrong"), "127.0.0.1:" + port_, "info"}, dir_);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Access denied"), std::string::npos) << result.err;
}

// A server keeping "pässwörd" in its code page and a client given it in UTF-8 (or the
// other way round) agree on the login, and the server's texts arrive readable.
TEST(CliServerCodePage, PasswordsAndTextsMeetInTheServersCodePage) {
    struct Case {
        const char* what;
        const char* code_page;
        std::string server_password;  // the server's password file
        std::string client_password;  // the client's
        std::string message;          // given to the server, UTF-8
        int status;
        std::string err;  // part of the client's standard error
    };
    const std::string utf8 = "p\xC3\xA4ssw\xC3\xB6rd\n";
    const std::string cp1252 = "p\xE4ssw\xF6rd\n";
    const std::string cafe = "caf\xC3\xA9 \xE2\x82\xAC";
    const std::vector<Case> cases = {
        {"server file in Windows-1252", "WINDOWS-1252", cp1252, utf8, cafe, 0,
         "Server message: " + cafe},
        {"client file in Windows-1252", "WINDOWS-1252", utf8, cp1252, cafe, 0,
         "Server message: " + cafe},
        {"Windows-1251 on both sides", "CP1251",
         "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C\n", "\xEF\xE0\xF0\xEE\xEB\xFC\n",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", 0,
         "Server message: \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"character the code page lacks", "WINDOWS-1252", utf8, "has\xC5\x82o\n", cafe, 2,
         "cannot be sent: \"\xC5\x82\" (U+0142) is not in code page WINDOWS-1252"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        testing::write_file(dir.file("server-password"), c.server_password);
        testing::write_file(dir.file("client-password"), c.client_password);
        CliProcess server(
            {"--listen", "127.0.0.1:0", "--password-file", dir.file("server-password"),
             "--code-page", c.code_page, "--message", c.message},
            dir, "vantik-server");
        const std::string port = listening_port(server);
        ASSERT_FALSE(port.empty()) << server.err_so_far();
        const CliResult result =
            testing::run_cli({"--password-file", dir.file("client-password"), "--code-page",
                              c.code_page, "127.0.0.1:" + port, "info"},
                             dir);
        EXPECT_EQ(result.status, c.status) << c.what << ": " << result.err;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << c.what << ": " << result.err;
        server.terminate();
        server.wait(20000);
    }
}

// The server on an IPv6 address, started by each test.
class CliServerIpv6Test : public CliServerTest {
protected:
    void SetUp() override {
        if (!testing::has_ipv6_loopback()) {
            GTEST_SKIP() << testing::kNoIpv6Loopback;
        }
    }
};

TEST_F(CliServerIpv6Test, ClientReachesServerOnIpv6Loopback) {
    start_server("[::1]");
    const CliResult info = run({"info", "--device", "0"}, "[::1]");
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Capture format of video device 0:"), std::string::npos) << info.out;
    EXPECT_NE(server_->err_so_far().find("client 1 [::1]:"), std::string::npos)
        << server_->err_so_far();
}

TEST_F(CliServerIpv6Test, DualStackListenIsReachedOverBothFamilies) {
    start_server("[::]");
    const CliResult over_ipv4 = run({"info"}, "127.0.0.1");
    EXPECT_EQ(over_ipv4.status, 0) << over_ipv4.err;
    const CliResult over_ipv6 = run({"info"}, "[::1]");
    EXPECT_EQ(over_ipv6.status, 0) << over_ipv6.err;
    // An IPv4 client is named by its IPv4 address, as on an IPv4 socket.
    EXPECT_NE(server_->err_so_far().find("client 1 127.0.0.1:"), std::string::npos)
        << server_->err_so_far();
    EXPECT_NE(server_->err_so_far().find("client 2 [::1]:"), std::string::npos)
        << server_->err_so_far();
}

}  // namespace
}  // namespace vantik
