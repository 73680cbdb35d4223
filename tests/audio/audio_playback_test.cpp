#include "core/audio/audio_playback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio_test_support.h"
#include "core/audio/memory_backend.h"

namespace vantik {
namespace {

using test::StderrCapture;
using test::wait_until;

constexpr std::uint32_t kRate = 11025;
constexpr std::size_t kCodedBlock = 384;  // 64 ms at 11025 Hz mono, coded
constexpr char kUnderflow[] = "Wave output buffer underflow\n";

// A mono playback on a stalled in-memory device, and a coded sine cut into blocks.
class PlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        stream_ = test::encode_all(1, test::sine_pcm(kRate, 1, 60 * kCodedBlock * 2));
        playback_ = audio_playback_open(device_, kRate, 1, nullptr);
        ASSERT_TRUE(playback_);
    }
    void TearDown() override {
        device_.set_output_auto_complete(true);
        audio_playback_close(std::move(playback_));
        EXPECT_EQ(device_.outputs_open(), 0);
        EXPECT_EQ(device_.closed_with_pending(), 0);
    }

    const std::uint8_t* block(std::size_t i) const { return stream_.data() + i * kCodedBlock; }
    bool write(std::size_t i) { return audio_playback_write(*playback_, block(i), kCodedBlock); }
    // What blocks [from, to) of the stream decode to, when every block is decoded in order.
    std::vector<std::uint8_t> decoded(std::size_t from, std::size_t to) const {
        const std::vector<std::uint8_t> all = test::decode_all(1, stream_);
        return {all.begin() + static_cast<std::ptrdiff_t>(from * kCodedBlock * 4),
                all.begin() + static_cast<std::ptrdiff_t>(to * kCodedBlock * 4)};
    }
    // Finishes buffers one by one until `bytes` have been played.
    bool play_until(std::size_t bytes) {
        return wait_until([&] {
            device_.complete_output(1);
            return device_.played().size() >= bytes;
        });
    }

    MemoryAudioBackend device_;
    std::vector<std::uint8_t> stream_;
    std::unique_ptr<AudioPlayback> playback_;
};

TEST_F(PlaybackTest, HoldsBackUntil25BlocksThenPlaysInOrderAndPrebuffersAfterUnderflow) {
    StderrCapture stderr_lines;
    for (std::size_t i = 0; i < 24; ++i) {
        ASSERT_TRUE(write(i));
    }
    test::let_workers_run();
    EXPECT_EQ(device_.output_submits(), 0) << "24 blocks must stay silent";

    ASSERT_TRUE(write(24));
    ASSERT_TRUE(wait_until([&] { return device_.output_pending() == 4; }));
    ASSERT_TRUE(play_until(25 * kCodedBlock * 4));
    EXPECT_EQ(device_.played(), decoded(0, 25));
    EXPECT_EQ(device_.max_output_pending(), 4);

    // The queue ran dry: one underflow line, then silence until 25 blocks wait again.
    ASSERT_TRUE(wait_until([&] { return stderr_lines.count(kUnderflow) == 1; }));
    for (std::size_t i = 25; i < 49; ++i) {
        ASSERT_TRUE(write(i));
    }
    test::let_workers_run();
    EXPECT_EQ(device_.output_submits(), 25);
    EXPECT_EQ(stderr_lines.count(kUnderflow), 1);
    ASSERT_TRUE(write(49));
    ASSERT_TRUE(play_until(50 * kCodedBlock * 4));
    EXPECT_EQ(device_.played(), decoded(0, 50));
}

TEST_F(PlaybackTest, FullQueueDropsTheNewestBlockButKeepsDecoding) {
    for (std::size_t i = 0; i < 25; ++i) {
        ASSERT_TRUE(write(i));
    }
    ASSERT_TRUE(wait_until([&] { return device_.output_pending() == 4; }));
    // 4 blocks are at the stalled device and 21 queued: 29 more fill the queue's 50 slots.
    for (std::size_t i = 25; i < 54; ++i) {
        ASSERT_TRUE(write(i)) << "block " << i;
    }
    EXPECT_FALSE(write(54));

    // One buffer finishes, the worker moves one block to the device, one slot frees up.
    device_.complete_output(1);
    ASSERT_TRUE(wait_until([&] { return device_.output_submits() == 5; }));
    ASSERT_TRUE(write(55));
    ASSERT_TRUE(play_until(55 * kCodedBlock * 4));

    // Block 55 decodes as it would have after block 54: the decoder went over the dropped one.
    std::vector<std::uint8_t> expected = decoded(0, 54);
    const std::vector<std::uint8_t> last = decoded(55, 56);
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(device_.played(), expected);
}

TEST_F(PlaybackTest, CloseWhilePrebufferingReturnsPromptlyAndPlaysNothing) {
    for (std::size_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(write(i));
    }
    test::let_workers_run();  // the worker is in its idle pause
    const auto start = std::chrono::steady_clock::now();
    audio_playback_close(std::move(playback_));
    const auto took = std::chrono::steady_clock::now() - start;
    // About one 50 ms pause; the generous bound only rules out waiting for sound that
    // never plays (the device here completes nothing).
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(device_.output_submits(), 0);
    EXPECT_TRUE(device_.played().empty());
    EXPECT_EQ(device_.outputs_open(), 0);
}

TEST_F(PlaybackTest, CloseWhilePlayingDropsWhatTheDeviceHasNotPlayed) {
    for (std::size_t i = 0; i < 30; ++i) {
        ASSERT_TRUE(write(i));
    }
    ASSERT_TRUE(wait_until([&] { return device_.output_pending() == 4; }));
    device_.complete_output(1);
    // The device stalls with three buffers: close must not wait for them to play.
    audio_playback_close(std::move(playback_));
    EXPECT_EQ(device_.played(), decoded(0, 1));
    EXPECT_EQ(device_.output_pending(), 0);
    EXPECT_EQ(device_.outputs_open(), 0);
}

TEST(PlaybackFormats, EachPayloadQueuesFourTimesItsSizeDecodedWithTheStreamState) {
    struct Case {
        std::uint32_t rate;
        int channels;
        std::size_t coded_block;
    };
    const Case cases[] = {{11025, 1, 384}, {22050, 2, 1472}, {44100, 2, 2880}, {8000, 1, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        StderrCapture underflow_lines;
        MemoryAudioBackend device;  // stalled while the blocks are written
        const std::vector<std::uint8_t> stream = test::encode_all(
            c.channels, test::sine_pcm(c.rate, c.channels, 26 * c.coded_block * 2 / c.channels));
        auto playback = audio_playback_open(device, c.rate, c.channels, nullptr);
        ASSERT_TRUE(playback);
        for (std::size_t i = 0; i < 26; ++i) {
            ASSERT_TRUE(audio_playback_write(*playback, stream.data() + i * c.coded_block,
                                             static_cast<std::uint32_t>(c.coded_block)));
        }
        // Only now does the device play: had it played the first 25 blocks before this
        // thread (held back on a busy machine) wrote the 26th, the queue would have run dry
        // and held the last block back for the next 25.
        device.set_output_auto_complete(true);
        device.complete_output(4);
        ASSERT_TRUE(wait_until([&] { return device.played().size() == stream.size() * 4; }));
        audio_playback_close(std::move(playback));
        EXPECT_EQ(device.played(), test::decode_all(c.channels, stream));
    }
}

TEST(PlaybackFormats, TwoPlaybacksKeepTheirOwnDecoderAndDevice) {
    StderrCapture underflow_lines;
    MemoryAudioBackend first_device;
    MemoryAudioBackend second_device;
    first_device.set_output_auto_complete(true);
    second_device.set_output_auto_complete(true);
    const std::vector<std::uint8_t> first = test::encode_all(1, test::sine_pcm(11025, 1, 25 * 768));
    const std::vector<std::uint8_t> second =
        test::encode_all(2, test::sine_pcm(11025, 2, 25 * 384, 3000.0));
    auto a = audio_playback_open(first_device, 11025, 1, nullptr);
    auto b = audio_playback_open(second_device, 11025, 2, nullptr);
    ASSERT_TRUE(a && b);
    for (std::size_t i = 0; i < 25; ++i) {
        // Interleaved writes: a shared decoder state would garble both streams.
        ASSERT_TRUE(audio_playback_write(*a, first.data() + i * 384, 384));
        ASSERT_TRUE(audio_playback_write(*b, second.data() + i * 384, 384));
    }
    ASSERT_TRUE(wait_until([&] {
        return first_device.played().size() == first.size() * 4 &&
               second_device.played().size() == second.size() * 4;
    }));
    audio_playback_close(std::move(a));
    audio_playback_close(std::move(b));
    EXPECT_EQ(first_device.played(), test::decode_all(1, first));
    EXPECT_EQ(second_device.played(), test::decode_all(2, second));
}

TEST(PlaybackOpen, FailsWithItsTextAndLeavesNothingOpen) {
    struct Case {
        const char* what;
        std::uint32_t rate;
        int channels;
        bool device_refuses;
    };
    const Case cases[] = {
        {"no channels", 11025, 0, false},
        {"three channels", 11025, 3, false},
        {"negative channels", 11025, -1, false},
        {"device refuses the format", 11025, 2, true},
        {"rate of zero", 0, 1, false},
        {"rate below the range", 3999, 1, false},
        {"rate above the range", 192001, 2, false},
        {"rate a hostile server asks for", 0xFFFFFFFF, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryAudioBackend device;
        device.refuse_output(c.device_refuses);
        std::string error = "untouched";
        EXPECT_EQ(audio_playback_open(device, c.rate, c.channels, &error), nullptr);
        EXPECT_EQ(error, "Can't open audio output device");
        EXPECT_EQ(device.outputs_open(), 0);
        EXPECT_EQ(audio_playback_open(device, c.rate, c.channels, nullptr), nullptr);
    }
}

TEST(PlaybackOpen, SuccessClearsTheErrorTextAndCloseOfNullDoesNothing) {
    MemoryAudioBackend device;
    std::string error = "stale";
    auto playback = audio_playback_open(device, 44100, 2, &error);
    ASSERT_TRUE(playback);
    EXPECT_EQ(error, "");
    EXPECT_EQ(device.outputs_open(), 1);
    audio_playback_close(std::move(playback));
    EXPECT_EQ(device.outputs_open(), 0);
    audio_playback_close(nullptr);
}

TEST(PlaybackOpen, TakesEveryRateWithinTheRange) {
    for (const std::uint32_t rate :
         {kLowestSampleRate, 8000u, 44100u, 96000u, kHighestSampleRate}) {
        SCOPED_TRACE(rate);
        MemoryAudioBackend device;
        auto playback = audio_playback_open(device, rate, 1, nullptr);
        EXPECT_TRUE(playback);
        audio_playback_close(std::move(playback));
    }
}

TEST(PlaybackFormats, BlockOfMoreThanASecondIsDroppedUndecoded) {
    const std::pair<std::uint32_t, int> formats[] = {{4000, 1}, {11025, 2}, {192000, 2}};
    for (const auto& [rate, channels] : formats) {
        SCOPED_TRACE(rate);
        MemoryAudioBackend device;
        auto playback = audio_playback_open(device, rate, channels, nullptr);
        ASSERT_TRUE(playback);
        const std::uint32_t second = rate * static_cast<std::uint32_t>(channels) / 2;
        EXPECT_EQ(max_sound_block(rate, channels), second);
        const std::vector<std::uint8_t> huge(second + 1, 0x77);
        EXPECT_FALSE(audio_playback_write(*playback, huge.data(), second + 1));
        EXPECT_EQ(playback->decoder.channel[0].predicted, 0);
        EXPECT_EQ(playback->decoder.channel[0].index, 0);
        EXPECT_TRUE(audio_playback_write(*playback, huge.data(), second));
        audio_playback_close(std::move(playback));
    }
}

}  // namespace
}  // namespace vantik
