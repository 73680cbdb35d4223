// The browser client's parts that hold logic of their own: the talk line that stands in
// for the camera connection's microphone, the Origin check of the camera sockets and the
// comparison of access passwords.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "bridge/camera_socket.h"
#include "bridge/talk_line.h"
#include "bridge/web_access.h"

namespace vantik::bridge {
namespace {

struct Lent {
    std::vector<std::int16_t> samples;
    AudioBuffer buffer;
    explicit Lent(std::size_t count) : samples(count) {
        buffer.data = reinterpret_cast<std::uint8_t*>(samples.data());
        buffer.length = static_cast<std::uint32_t>(count * 2);
    }
};

TEST(TalkLineTest, FillsLentBuffersInOrderAndFlushesThePartOne) {
    TalkLine line;
    std::vector<SoundFormat> seen;
    line.set_observer([&](SoundFormat format) { seen.push_back(format); });
    const std::int16_t talk[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(line.write(talk, 6), 0u);  // closed: lost, as with no microphone
    {
        std::unique_ptr<AudioInputDevice> input = line.open(11025, 1);
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(line.open(11025, 1), nullptr);  // one input at a time
        EXPECT_EQ(line.format().sample_rate, 11025);
        Lent first(4);
        Lent second(4);
        input->submit(first.buffer);
        input->submit(second.buffer);
        EXPECT_EQ(line.write(talk, 6), 6u);
        EXPECT_TRUE(input->is_done(first.buffer));
        EXPECT_EQ(first.buffer.recorded, 8u);
        EXPECT_EQ(first.samples, (std::vector<std::int16_t>{1, 2, 3, 4}));
        EXPECT_FALSE(second.buffer.done.load());
        line.flush();
        EXPECT_TRUE(input->is_done(second.buffer));
        EXPECT_EQ(second.buffer.recorded, 4u);
        EXPECT_EQ(second.samples[1], 6);
        EXPECT_EQ(line.write(talk, 6), 0u);  // no buffer lent: lost
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].channels, 1);
    EXPECT_EQ(seen[1].channels, 0);  // closed with the device
    EXPECT_EQ(line.format().channels, 0);
    EXPECT_NE(line.open(22050, 2), nullptr);  // and open again
}

// Nobody talks: a buffer still comes back (empty) once its time has passed, so the
// connection's capture can always stop.
TEST(TalkLineTest, ASilentTalkerStillReturnsBuffers) {
    TalkLine line;
    std::unique_ptr<AudioInputDevice> input = line.open(8000, 1);
    ASSERT_NE(input, nullptr);
    Lent lent(80);  // 10 ms
    input->submit(lent.buffer);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!input->is_done(lent.buffer) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(lent.buffer.done.load());
    EXPECT_EQ(lent.buffer.recorded, 0u);
}

TEST(CameraSocketTest, OnlyTheBridgesOwnPageIsItsOrigin) {
    const struct {
        const char* origin;
        const char* host;
        bool same;
    } cases[] = {
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"https://cameras.example.org", "cameras.example.org", true},  // behind a TLS proxy
        {"HTTP://LocalHost:8080", "localhost:8080", true},
        {"http://[::1]:8080", "[::1]:8080", true},
        {"http://127.0.0.1:8081", "127.0.0.1:8080", false},  // another page on this machine
        {"http://localhost:8080", "127.0.0.1:8080", false},
        {"http://evil.example", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080.evil.example", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080/", "127.0.0.1:8080", false},
        {"null", "127.0.0.1:8080", false},  // a sandboxed frame or a file
        {"", "127.0.0.1:8080", false},
        {"http://", "", false},
        {"ws://127.0.0.1:8080", "127.0.0.1:8080", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_origin(c.origin, c.host), c.same) << c.origin << " for " << c.host;
    }
}

TEST(WebAccessTest, SecretsCompareWhole) {
    EXPECT_TRUE(same_secret("open sesame", "open sesame"));
    EXPECT_TRUE(same_secret("", ""));
    EXPECT_FALSE(same_secret("open sesame", "open sesam"));
    EXPECT_FALSE(same_secret("open sesam", "open sesame"));
    EXPECT_FALSE(same_secret("open sesame", "Open sesame"));
    EXPECT_FALSE(same_secret("", "x"));
    EXPECT_FALSE(same_secret(std::string("a\0b", 3), "a"));
}

}  // namespace
}  // namespace vantik::bridge
