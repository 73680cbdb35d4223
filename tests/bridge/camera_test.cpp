// The bridge's camera against a vantik-server running in this process: one connection
// for every viewer, pictures and sound passed on, closing when idle, failures as state.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "bridge/camera.h"
#include "core/codecs/jpeg_frame.h"
#include "server/server_fixture.h"

namespace vantik::bridge {
namespace {

using namespace std::chrono_literals;
using testing::RunningServer;

constexpr char kPassword[] = "camera test";

ServerConfig server_config(const std::string& audio_in) {
    ServerConfig config;
    config.password = kPassword;
    config.audio_in = audio_in;
    config.cpu_interval_ms = 0;
    return config;
}

CameraSettings settings_for(int port, const std::string& password = kPassword) {
    CameraSettings settings;
    settings.name = "test";
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.password = password;
    settings.audio_rx_format = 2;  // 1x22
    return settings;
}

CameraTiming quick_timing() {
    CameraTiming timing;
    timing.idle = 300ms;
    timing.first_retry = 50ms;
    timing.longest_retry = 200ms;
    return timing;
}

class Recorder : public CameraListener {
public:
    void on_picture(const std::shared_ptr<const Picture>& picture) override {
        std::lock_guard lock(mutex_);
        ++pictures_;
        last_number_ = picture->number;
    }
    void on_sound(const SoundBlock& block) override {
        std::lock_guard lock(mutex_);
        frames_ += block.frames;
        rate_ = block.sample_rate;
        channels_ = block.channels;
    }
    int pictures() {
        std::lock_guard lock(mutex_);
        return pictures_;
    }
    std::size_t sound_frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    SoundFormat format() {
        std::lock_guard lock(mutex_);
        return {rate_, channels_};
    }

private:
    std::mutex mutex_;
    int pictures_ = 0;
    std::uint64_t last_number_ = 0;
    std::size_t frames_ = 0;
    int rate_ = 0;
    int channels_ = 0;
};

template <typename Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = 60s) {
    const auto end = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(CameraTest, ViewersShareOneConnectionThatClosesWhenIdle) {
    RunningServer server(server_config("tone"));
    ASSERT_TRUE(server.started());
    Camera camera(settings_for(server.port()), quick_timing());
    Recorder recorder;
    camera.add_listener(&recorder);
    EXPECT_EQ(camera.status().state, "idle");

    camera.add_viewer();
    camera.add_viewer();
    const auto first = camera.wait_picture(0, Clock::now() + 60s);
    ASSERT_NE(first, nullptr);
    std::int32_t width = 0;
    std::int32_t height = 0;
    EXPECT_TRUE(read_jpeg_size(first->jpeg.data(), first->jpeg.size(), width, height));
    EXPECT_EQ(first->width, width);
    EXPECT_EQ(first->height, height);
    // A viewer that asks again gets a newer picture, never the same one twice.
    const auto second = camera.wait_picture(first->number, Clock::now() + 60s);
    ASSERT_NE(second, nullptr);
    EXPECT_GT(second->number, first->number);
    EXPECT_EQ(camera.status().state, "streaming");
    EXPECT_EQ(camera.status().viewers, 2);

    // The microphone comes through at the contact's format, at its own pace.
    EXPECT_TRUE(eventually([&] { return recorder.sound_frames() >= 22050 / 2; }));
    EXPECT_EQ(recorder.format().sample_rate, 22050);
    EXPECT_EQ(recorder.format().channels, 1);
    EXPECT_GT(recorder.pictures(), 0);

    camera.remove_viewer();
    camera.remove_viewer();
    EXPECT_TRUE(eventually([&] { return camera.status().state == "idle"; }));
    // The server sees the bridge leave: "disconnected" when it reads the close first,
    // "dropped" when a picture it was sending meets the closed link first (a busy machine
    // can order them either way).
    EXPECT_TRUE(eventually([&] {
        return server.count_log("disconnected") + server.count_log("dropped") > 0;
    })) << ::testing::PrintToString(server.log_lines());
    camera.remove_listener(&recorder);
}

TEST(CameraTest, FailuresBecomeTheStateAndWaitersHearOfThem) {
    RunningServer server(server_config("none"));
    ASSERT_TRUE(server.started());
    struct Case {
        const char* what;
        int port;
        const char* password;
        const char* state;
    };
    // Nothing listens on port 1 of loopback.
    const Case cases[] = {
        {"closed port", 1, kPassword, "Can't connect to 127.0.0.1:1"},
        {"wrong password", server.port(), "wrong", "Access denied"},
    };
    for (const Case& c : cases) {
        Camera camera(settings_for(c.port, c.password), quick_timing());
        camera.add_viewer();
        EXPECT_EQ(camera.wait_picture(0, Clock::now() + 20s, true), nullptr) << c.what;
        EXPECT_EQ(camera.status().state, c.state) << c.what;
        // A refused password waits minutes, not the growing pause of other failures.
        if (std::string(c.state) == "Access denied") {
            EXPECT_GT(camera.status().retry_in, 60s);
        } else {
            EXPECT_LE(camera.status().retry_in, quick_timing().longest_retry);
        }
        camera.remove_viewer();
    }
}

TEST(CameraTest, ShutDownWakesWaiters) {
    Camera camera(settings_for(1), quick_timing());
    std::thread waiter([&] { EXPECT_EQ(camera.wait_picture(0, Clock::now() + 60s), nullptr); });
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    camera.shut_down();
    waiter.join();
    EXPECT_LT(Clock::now() - start, 30s);
}

}  // namespace
}  // namespace vantik::bridge
