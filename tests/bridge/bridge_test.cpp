// vantik-bridge between a real vantik-server (test pattern and tone) and real clients on
// loopback: ffprobe and ffmpeg over RTSP and HTTP, raw HTTP viewers, headless Chromium.
// The phonebook holds one camera that answers and one on a closed port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "bridge/http_reader.h"
#include "cli/cli_process.h"
#include "core/codecs/jpeg_frame.h"

namespace vantik {
namespace {

using namespace std::chrono_literals;
using testing::CliProcess;
using testing::HttpReply;
using testing::MjpegViewer;
using testing::TempDir;

constexpr char kPassword[] = "open sesame";
constexpr char kWrongPassword[] = "guessed wrong";
constexpr char kCamera[] = "/camera/Test%20camera";
constexpr char kRtspPath[] = "/Test%20camera";

// A loopback port that nothing listens on.
int closed_port() {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(sock);
    return ntohs(address.sin_port);
}

// The number after `marker` on a line of the process's standard error, once written.
int port_from_log(const CliProcess& process, const std::string& marker) {
    int port = 0;
    testing::eventually([&] {
        const std::string err = process.err_so_far();
        const std::size_t at = err.find(marker);
        if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
            port = std::atoi(err.c_str() + at + marker.size());
        }
        return port != 0;
    });
    return port;
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// A TCP connection to 127.0.0.1:`port` from the loopback address `source`.
int connect_from(const std::string& source, int port) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

// The lean RTSP player of these tests.
std::string rtsp_player() {
    const char* source = std::getenv("VANTIK_SOURCE_DIR");
    return std::string(source != nullptr ? source : ".") + "/tests/bridge/rtsp_player.py";
}

// Runs a shell command, bounded in time; its standard output and error.
std::string run_tool(const std::string& command, int seconds = 60) {
    const std::string bounded = "timeout -k 5 " + std::to_string(seconds) + " " + command + " 2>&1";
    std::FILE* pipe = ::popen(bounded.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    ::pclose(pipe);
    return out;
}

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::write_file(dir_.file("password"), std::string(kPassword) + "\n");
        server_ = std::make_unique<CliProcess>(
            std::vector<std::string>{"--listen", "127.0.0.1:0", "--password-file",
                                     dir_.file("password"), "--video", "test", "--audio-in", "tone",
                                     "--audio-out", "null"},
            dir_, "vantik-server");
        camera_port_ = port_from_log(*server_, "listening on 127.0.0.1:");
        gone_port_ = closed_port();
        const int camera_port = camera_port_;
        ASSERT_GT(camera_port, 0) << server_->err_so_far();
        // Audio format 2 is 1x22: 22050 Hz, mono.
        testing::write_file(dir_.file("book.csv"),
                            "Test camera;127.0.0.1;" + std::to_string(camera_port) + ";" +
                                kPassword + ";yes;0;75;0;0;2;0\n" + "Gone;127.0.0.1;" +
                                std::to_string(gone_port_) + ";nope;yes;0;50;0;0;0;0\n" +
                                "Wrong key;127.0.0.1;" + std::to_string(camera_port) + ";" +
                                kWrongPassword + ";yes;0;50;0;0;0;0\n");
        bridge_ = std::make_unique<CliProcess>(
            std::vector<std::string>{"--phonebook", dir_.file("book.csv"), "--http", "127.0.0.1:0",
                                     "--rtsp", "127.0.0.1:0", "--idle", "2"},
            dir_, "vantik-bridge");
        http_ = port_from_log(*bridge_, "HTTP on 127.0.0.1:");
        rtsp_ = port_from_log(*bridge_, "RTSP on 127.0.0.1:");
        ASSERT_GT(http_, 0) << bridge_->err_so_far();
        ASSERT_GT(rtsp_, 0) << bridge_->err_so_far();
    }

    void TearDown() override {
        bridge_->terminate();
        const testing::CliResult bridge = bridge_->wait(30000);
        EXPECT_EQ(bridge.status, 0) << bridge.err;
        EXPECT_EQ(bridge.err.find(kPassword), std::string::npos) << bridge.err;
        EXPECT_EQ(bridge.err.find(kWrongPassword), std::string::npos) << bridge.err;
        // No library complained: a critical of GLib's is a misuse of it.
        EXPECT_EQ(bridge.err.find("GLib-"), std::string::npos) << bridge.err;
        server_->terminate();
        server_->wait(20000);
    }

    std::string rtsp_url() const { return "rtsp://127.0.0.1:" + std::to_string(rtsp_) + kRtspPath; }
    std::string http_url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(http_) + path;
    }
    int logins() const { return count(server_->err_so_far(), "login granted"); }

    nlohmann::json camera_entry(const std::string& name) {
        const HttpReply reply = testing::http_get(http_, "/cameras");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.find(kPassword), std::string::npos);
        for (const auto& camera : nlohmann::json::parse(reply.body, nullptr, false)) {
            if (camera.value("name", "") == name) {
                return camera;
            }
        }
        return {};
    }

    // A vantik-server on the camera's port again, as after a restart.
    void restart_server() {
        server_ = std::make_unique<CliProcess>(
            std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(camera_port_),
                                     "--password-file", dir_.file("password"), "--video", "test",
                                     "--audio-in", "tone", "--audio-out", "null"},
            dir_, "vantik-server");
    }

    TempDir dir_;
    int camera_port_ = 0;
    int gone_port_ = 0;
    std::unique_ptr<CliProcess> server_;
    std::unique_ptr<CliProcess> bridge_;
    int http_ = 0;
    int rtsp_ = 0;
};

TEST_F(BridgeTest, SnapshotIsTheCamerasJpegAndTheListTellsTheCamerasApart) {
    const HttpReply snapshot = testing::http_get(http_, std::string(kCamera) + "/snapshot.jpg");
    ASSERT_EQ(snapshot.status, 200) << snapshot.head << snapshot.body;
    EXPECT_NE(snapshot.head.find("Content-Type: image/jpeg"), std::string::npos);
    std::int32_t width = 0;
    std::int32_t height = 0;
    EXPECT_TRUE(decode_jpeg_frame(reinterpret_cast<const std::uint8_t*>(snapshot.body.data()),
                                  snapshot.body.size(), width, height));
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);

    // Failure texts name the port: a host may run several cameras.
    const std::string cant_connect = "Can't connect to 127.0.0.1:" + std::to_string(gone_port_);
    const HttpReply gone = testing::http_get(http_, "/camera/Gone/snapshot.jpg");
    EXPECT_EQ(gone.status, 503);
    EXPECT_NE(gone.body.find(cant_connect), std::string::npos) << gone.body;

    const nlohmann::json reachable = camera_entry("Test camera");
    EXPECT_EQ(reachable.value("width", 0), 640);
    EXPECT_EQ(reachable.value("height", 0), 480);
    EXPECT_NE(reachable.value("state", ""), cant_connect);
    const nlohmann::json unreachable = camera_entry("Gone");
    EXPECT_EQ(unreachable.value("state", ""), cant_connect);
    EXPECT_EQ(unreachable.value("width", -1), 0);

    const HttpReply refused = testing::http_get(http_, "/camera/Wrong%20key/snapshot.jpg");
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find("Access denied"), std::string::npos) << refused.body;
    EXPECT_EQ(camera_entry("Wrong key").value("state", ""), "Access denied");

    // Escapes of characters that need none, in either case, name the same camera.
    EXPECT_EQ(testing::http_get(http_, "/camera/%54est%20camera/snapshot.jpg").status, 200);
    EXPECT_EQ(testing::http_get(http_, "/camera/Nobody/stream.mjpg").status, 404);
    EXPECT_EQ(testing::http_get(http_, "/nothing").status, 404);
    const HttpReply page = testing::http_get(http_, "/");
    EXPECT_EQ(page.status, 200);
    // The wall, which lists the cameras from /cameras.
    EXPECT_NE(page.body.find("/web/wall.js"), std::string::npos);
    EXPECT_EQ(page.body.find(kPassword), std::string::npos);
}

TEST_F(BridgeTest, UnreachableCameraIsTriedAgainWithGrowingPauses) {
    MjpegViewer viewer(http_, "/camera/Gone/stream.mjpg");
    bool third = false;
    for (int i = 0; i < 300 && !third; ++i) {
        std::this_thread::sleep_for(100ms);
        third = bridge_->err_so_far().find("trying again in 4.00 s") != std::string::npos;
    }
    const std::string log = bridge_->err_so_far();
    EXPECT_TRUE(third) << log;
    EXPECT_LT(log.find("trying again in 1.00 s"), log.find("trying again in 2.00 s")) << log;
    // The viewer waits for the camera, shown a picture that says why meanwhile.
    EXPECT_GE(viewer.pictures(), 1);
    EXPECT_FALSE(viewer.closed());
}

TEST_F(BridgeTest, FfprobeReadsRtspVideoAndSoundAndTheMjpegStream) {
    const std::string rtsp = run_tool(
        "ffprobe -v error -rtsp_transport tcp -show_entries "
        "stream=codec_name,codec_type,width,height,sample_rate,channels -of compact '" +
        rtsp_url() + "'");
    EXPECT_NE(rtsp.find("codec_name=mjpeg|codec_type=video|width=640|height=480"),
              std::string::npos)
        << rtsp << bridge_->err_so_far();
    EXPECT_NE(rtsp.find("codec_name=pcm_s16be|codec_type=audio|sample_rate=22050|channels=1"),
              std::string::npos)
        << rtsp;

    const std::string mjpeg = run_tool(
        "ffprobe -v error -f mjpeg -show_entries stream=codec_name,width,height -of compact '" +
        http_url(std::string(kCamera) + "/stream.mjpg") + "'");
    EXPECT_NE(mjpeg.find("codec_name=mjpeg|width=640|height=480"), std::string::npos) << mjpeg;
}

TEST_F(BridgeTest, EightHttpViewersAndAnRtspClientShareOneLogin) {
    std::vector<std::unique_ptr<MjpegViewer>> viewers;
    for (int i = 0; i < 8; ++i) {
        viewers.push_back(
            std::make_unique<MjpegViewer>(http_, std::string(kCamera) + "/stream.mjpg"));
    }
    // ffmpeg records three seconds of the RTSP stream, sound included, meanwhile.
    const std::string recording = dir_.file("recording.mkv");
    const std::string ffmpeg = run_tool("ffmpeg -v error -rtsp_transport tcp -i '" + rtsp_url() +
                                        "' -t 3 -c copy -y '" + recording + "'");
    const std::string streams = run_tool(
        "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + recording + "'");
    EXPECT_NE(streams.find("video"), std::string::npos)
        << ffmpeg << streams << bridge_->err_so_far();
    EXPECT_NE(streams.find("audio"), std::string::npos) << ffmpeg << streams;

    // Every viewer keeps receiving pictures, however slowly a busy machine lets them come.
    for (auto& viewer : viewers) {
        EXPECT_TRUE(testing::eventually([&] { return viewer->pictures() >= 30; }))
            << viewer->pictures();
        EXPECT_FALSE(viewer->closed());
    }
    EXPECT_EQ(camera_entry("Test camera").value("state", ""), "streaming");
    EXPECT_EQ(logins(), 1) << server_->err_so_far();
    viewers.clear();

    // Nobody left: the connection closes after --idle 2 seconds. The server logs it as
    // "disconnected" when it reads the close first, "dropped" when a picture it was sending
    // meets the closed link first (a busy machine can order them either way).
    EXPECT_TRUE(testing::eventually([&] {
        const std::string log = server_->err_so_far();
        return log.find(": disconnected") != std::string::npos ||
               log.find(": dropped") != std::string::npos;
    })) << server_->err_so_far();
}

TEST_F(BridgeTest, StalledViewerNeitherSlowsOthersNorStays) {
    MjpegViewer stalled(http_, std::string(kCamera) + "/stream.mjpg", false);
    std::this_thread::sleep_for(2s);  // its buffers fill up
    MjpegViewer first(http_, std::string(kCamera) + "/stream.mjpg");
    MjpegViewer second(http_, std::string(kCamera) + "/stream.mjpg");
    // All three are counted (the stalled one until the stall limit below)...
    EXPECT_TRUE(
        testing::eventually([&] { return camera_entry("Test camera").value("viewers", 0) == 3; }));
    // ...and the reading ones receive pictures, however slowly a busy machine lets them come.
    EXPECT_TRUE(testing::eventually([&] { return first.pictures() >= 40; })) << first.pictures();
    EXPECT_TRUE(testing::eventually([&] { return second.pictures() >= 40; })) << second.pictures();
    // Dropped once it has taken nothing for the stall limit (10 s). Its own socket cannot
    // tell: the bridge's hang-up waits behind the bytes it never read.
    int viewers = 3;
    for (int i = 0; i < 300 && viewers != 2; ++i) {
        std::this_thread::sleep_for(100ms);
        viewers = camera_entry("Test camera").value("viewers", 0);
    }
    EXPECT_EQ(viewers, 2);
    EXPECT_FALSE(first.closed());
    EXPECT_EQ(logins(), 1);
}

// 40 players that die without TEARDOWN (SIGKILL) leave no session behind for good: a new
// player gets in once their sessions time out. A camera that cannot stream is answered
// 503 with the reason; escapes match in any case.
TEST_F(BridgeTest, CrashedRtspPlayersFreeTheirPlacesAndRefusalsSayWhy) {
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(rtsp_);
    const std::string refused =
        run_tool("python3 '" + rtsp_player() + "' '" + base + "/Wrong%20key' --once");
    EXPECT_NE(refused.find("RTSP/1.0 503 Service Unavailable"), std::string::npos) << refused;
    EXPECT_NE(refused.find("Camera unavailable: Access denied"), std::string::npos) << refused;
    const std::string escaped =
        run_tool("python3 '" + rtsp_player() + "' '" + base + "/%54est%20camera' --once");
    EXPECT_NE(escaped.find("playing"), std::string::npos) << escaped;

    std::vector<std::unique_ptr<CliProcess>> players;
    for (int i = 0; i < 40; ++i) {
        players.push_back(std::make_unique<CliProcess>(
            std::vector<std::string>{rtsp_player(), rtsp_url()}, dir_, "/usr/bin/python3"));
    }
    // 32 sessions at most: 32 play, the others are turned away.
    int playing = 0;
    for (int i = 0; i < 1200 && playing < 32; ++i) {
        std::this_thread::sleep_for(100ms);
        playing = 0;
        for (const auto& player : players) {
            playing += player->err_so_far().find("playing") != std::string::npos ? 1 : 0;
        }
    }
    EXPECT_EQ(playing, 32);
    for (const auto& player : players) {
        player->kill();
        player->wait(10000);
    }
    bool in = false;
    for (int i = 0; i < 120 && !in; ++i) {
        in = run_tool("python3 '" + rtsp_player() + "' '" + rtsp_url() + "' --once")
                 .find("playing") != std::string::npos;
        if (!in) {
            std::this_thread::sleep_for(1s);
        }
    }
    EXPECT_TRUE(in) << bridge_->err_so_far();
}

// Slow clients from ten addresses, each opening more connections than it may and sending
// its request a byte at a time: every one is closed within the header deadline, and a
// viewer from another address gets in meanwhile.
TEST_F(BridgeTest, SlowClientsFromManyAddressesCannotLockViewersOut) {
    std::vector<int> slow;
    for (int source = 2; source < 12; ++source) {
        for (int i = 0; i < 10; ++i) {
            const int sock = connect_from("127.0.0." + std::to_string(source), http_);
            if (sock >= 0) {
                slow.push_back(sock);
            }
        }
    }
    MjpegViewer viewer(http_, std::string(kCamera) + "/stream.mjpg");
    EXPECT_EQ(testing::http_get(http_, "/cameras").status, 200);
    // A byte every half second; a closed connection fails to take it at last.
    std::vector<bool> open(slow.size(), true);
    int still_open = static_cast<int>(slow.size());
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: yes\r\n\r\n";
    for (std::size_t step = 0; step < 240 && still_open > 0; ++step) {
        still_open = 0;
        for (std::size_t i = 0; i < slow.size(); ++i) {
            if (open[i]) {
                const char byte = head[std::min(step, head.size() - 3)];
                open[i] = ::send(slow[i], &byte, 1, MSG_NOSIGNAL) == 1;
                still_open += open[i] ? 1 : 0;
            }
        }
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(still_open, 0);
    for (int sock : slow) {
        ::close(sock);
    }
    for (int i = 0; i < 300 && viewer.pictures() < 10; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(viewer.pictures(), 10);
    EXPECT_FALSE(viewer.closed());
    EXPECT_NE(bridge_->err_so_far().find("HTTP: too many connections from 127.0.0.2"),
              std::string::npos)
        << bridge_->err_so_far();

    // A request that announces a body of a gigabyte loses its connection before the bridge
    // takes much of it.
    const int liar = connect_from("127.0.0.12", http_);
    ASSERT_GE(liar, 0);
    const std::string lie =
        "GET /cameras HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n";
    ::send(liar, lie.data(), lie.size(), MSG_NOSIGNAL);
    const std::string block(65536, 'a');
    std::size_t sent = 0;
    while (sent < 1000000000 && ::send(liar, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
        sent += block.size();
    }
    EXPECT_LT(sent, 100000000u);
    ::close(liar);
}

// The camera's server stops and comes back under an MJPEG viewer: the viewer stays, gets
// pictures that say the camera is away, then the camera's pictures on the same response.
TEST_F(BridgeTest, MjpegViewerOutlastsACameraOutage) {
    const int sock = connect_from("127.0.0.1", http_);
    ASSERT_GE(sock, 0);
    const std::string request =
        std::string("GET ") + kCamera + "/stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(sock, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string received;
    // Reads until `part` has been seen in JPEGs after `from`; the JPEGs found since `from`.
    auto read_until = [&](std::size_t from, const std::function<bool(const std::string&)>& done) {
        char buffer[65536];
        for (int i = 0; i < 1200; ++i) {
            std::size_t at = from;
            std::size_t start = 0;
            while ((start = received.find("\xFF\xD8", at)) != std::string::npos) {
                const std::size_t end = received.find("\r\n--vantikpicture", start);
                if (end == std::string::npos) {
                    break;
                }
                if (done(received.substr(start, end - start))) {
                    return end;
                }
                at = end;
            }
            pollfd fd{sock, POLLIN, 0};
            if (::poll(&fd, 1, 100) > 0) {
                const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    return std::string::npos;  // closed: the viewer was dropped
                }
                received.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return std::string::npos;
    };
    // Grey with light text, or the colour bars of the test pattern.
    auto is_placeholder = [](const std::string& jpeg) {
        std::int32_t width = 0;
        std::int32_t height = 0;
        const auto rgb = decode_jpeg_frame(reinterpret_cast<const std::uint8_t*>(jpeg.data()),
                                           jpeg.size(), width, height);
        if (!rgb) {
            return false;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height * 3; i += 3) {
            const int hi = std::max({rgb[i], rgb[i + 1], rgb[i + 2]});
            const int lo = std::min({rgb[i], rgb[i + 1], rgb[i + 2]});
            if (hi - lo > 60) {
                return false;
            }
        }
        return width == 640 && height == 480;  // the camera's last size
    };
    std::size_t at = read_until(0, [&](const std::string& jpeg) { return !is_placeholder(jpeg); });
    ASSERT_NE(at, std::string::npos) << "no picture of the camera";

    server_->kill();
    server_->wait(10000);
    int placeholders = 0;
    at = read_until(at, [&](const std::string& jpeg) {
        placeholders += is_placeholder(jpeg) ? 1 : 0;
        return placeholders >= 2;
    });
    ASSERT_NE(at, std::string::npos) << bridge_->err_so_far();

    restart_server();
    at = read_until(at, [&](const std::string& jpeg) { return !is_placeholder(jpeg); });
    EXPECT_NE(at, std::string::npos) << bridge_->err_so_far();
    ::close(sock);
}

// Ten viewers of a camera whose password is wrong: one login attempt, and the list says
// how long the camera waits before the next.
TEST_F(BridgeTest, WrongPasswordIsTriedOnceForManyViewers) {
    std::vector<std::unique_ptr<MjpegViewer>> viewers;
    for (int i = 0; i < 10; ++i) {
        viewers.push_back(std::make_unique<MjpegViewer>(http_, "/camera/Wrong%20key/stream.mjpg"));
        EXPECT_EQ(testing::http_get(http_, "/camera/Wrong%20key/snapshot.jpg").status, 503);
        std::this_thread::sleep_for(300ms);
    }
    const nlohmann::json entry = camera_entry("Wrong key");
    EXPECT_EQ(entry.value("state", ""), "Access denied");
    EXPECT_GT(entry.value("retry_in", 0), 60);
    EXPECT_EQ(count(server_->err_so_far(), "login denied"), 1) << server_->err_so_far();
}

// The wall at "/" in headless Chromium shows the test pattern's colour bars. With
// VANTIK_BRIDGE_SCREENSHOT set, the picture is also kept there.
TEST_F(BridgeTest, StatusPageRendersInChromiumWithTheStream) {
    // The stream runs before the page loads, so the first picture is there at once.
    MjpegViewer warm(http_, std::string(kCamera) + "/stream.mjpg");
    const std::string shot = dir_.file("status.png");
    const std::string out = run_tool(
        "chromium --headless --no-sandbox --disable-gpu --hide-scrollbars "
        "--user-data-dir='" +
            dir_.file("chromium") +
            "' --window-size=800,460 "
            "--virtual-time-budget=4000 --screenshot='" +
            shot + "' '" + http_url("/") + "'",
        90);
    std::FILE* file = std::fopen(shot.c_str(), "rb");
    ASSERT_NE(file, nullptr) << out;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_stdio(&image, file));
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    std::fclose(file);
    // Saturated yellow, cyan, magenta ... pixels come only from the colour bars.
    std::size_t coloured = 0;
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
        const int hi = std::max({pixels[i], pixels[i + 1], pixels[i + 2]});
        const int lo = std::min({pixels[i], pixels[i + 1], pixels[i + 2]});
        coloured += hi - lo > 150 ? 1 : 0;
    }
    EXPECT_GT(coloured, pixels.size() / 3 / 50) << out;
    if (const char* keep = std::getenv("VANTIK_BRIDGE_SCREENSHOT")) {
        std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
    }
}

}  // namespace
}  // namespace vantik
