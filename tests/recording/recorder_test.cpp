#include "core/recording/recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/audio/memory_backend.h"
#include "core/codecs/jpeg_encode.h"
#include "core/recording/sound_tap.h"
#include "recording/media_probe.h"

namespace vantik {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> picture(int width, int height, int shade) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3,
                                  static_cast<std::uint8_t>(shade));
    return encode_jpeg_rgb(rgb.data(), width, height, 80);
}

// 20 ms of a 440 Hz tone, 16-bit little-endian.
std::vector<std::uint8_t> tone_block(std::uint32_t rate, int channels, std::size_t& phase) {
    std::vector<std::uint8_t> pcm;
    for (std::uint32_t i = 0; i < rate / 50; ++i, ++phase) {
        const auto sample = static_cast<std::int16_t>(
            8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(phase) / rate));
        for (int c = 0; c < channels; ++c) {
            pcm.push_back(static_cast<std::uint8_t>(sample & 0xFF));
            pcm.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xFF));
        }
    }
    return pcm;
}

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vantik-recording-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // About `seconds` of 30 pictures a second, sound fed by `sound` after each picture.
    template <typename Sound>
    void feed(Recorder& recorder, double seconds, int width, int height, Sound sound) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < static_cast<int>(seconds * 30); ++i) {
            const auto jpeg = picture(width, height, (i * 7) % 256);
            recorder.add_picture(jpeg, width, height);
            sound();
            std::this_thread::sleep_until(start + std::chrono::milliseconds(33 * (i + 1)));
        }
    }

    static const nlohmann::json* stream_of(const nlohmann::json& probe, const char* type) {
        for (const auto& stream : probe["streams"]) {
            if (stream.value("codec_type", "") == type) {
                return &stream;
            }
        }
        return nullptr;
    }

    fs::path dir_;
};

TEST_F(RecorderTest, PicturesAndSoundMakeAFileThatProbesAndDecodes) {
    const std::string path = (dir_ / "yard.mkv").string();
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    auto recorder = Recorder::start(path, RecordingFormat{true, true, 22050, 1}, error);
    ASSERT_TRUE(recorder) << error;
    std::size_t phase = 0;
    int blocks = 0;
    feed(*recorder, 2.0, 320, 240, [&] {
        // Received sound at 22050 Hz mono; sent sound in another format, converted.
        recorder->add_sound(SoundTrack::received, tone_block(22050, 1, phase), 22050, 1);
        if (++blocks % 2 == 0) {
            recorder->add_sound(SoundTrack::sent, tone_block(11025, 2, phase), 11025, 2);
        }
    });
    const RecordingSummary summary = recorder->finish();
    const double recorded_for =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(summary.error, "");
    EXPECT_EQ(summary.pictures, 60);
    EXPECT_EQ(summary.dropped_pictures, 0);

    const nlohmann::json probe = testing::probe_media(path);
    ASSERT_FALSE(probe.is_discarded());
    EXPECT_NE(probe["format"].value("format_name", "").find("matroska"), std::string::npos);
    const nlohmann::json* video = stream_of(probe, "video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->value("codec_name", ""), "mjpeg");
    EXPECT_EQ(video->value("width", 0), 320);
    EXPECT_EQ(video->value("height", 0), 240);
    EXPECT_EQ(std::stoi(video->value("nb_read_frames", "0")), 60);
    int sound_tracks = 0;
    for (const auto& stream : probe["streams"]) {
        if (stream.value("codec_type", "") == "audio") {
            ++sound_tracks;
            EXPECT_EQ(stream.value("sample_rate", ""), "22050");
            EXPECT_EQ(stream.value("channels", 0), 1);
        }
    }
    EXPECT_EQ(sound_tracks, 2);
    // The file lasts as long as pictures and sound came in: two seconds at least, longer
    // when a busy machine fed them late, never longer than the recording was open.
    const double duration = std::stod(probe["format"].value("duration", "0"));
    EXPECT_GT(duration, 1.5);
    EXPECT_LT(duration, recorded_for + 0.5);
    EXPECT_EQ(testing::decode_errors(path), "");
}

TEST_F(RecorderTest, SilentSoundTrackKeepsPicturesFlowingAndAnOtherSizeIsDropped) {
    const std::string path = (dir_ / "quiet.mkv").string();
    std::string error;
    auto recorder = Recorder::start(path, RecordingFormat{}, error);
    ASSERT_TRUE(recorder) << error;
    feed(*recorder, 1.0, 160, 120, [] {});
    const auto other = picture(320, 240, 0);
    recorder->add_picture(other, 320, 240);
    const RecordingSummary summary = recorder->finish();
    EXPECT_EQ(summary.error, "");
    EXPECT_EQ(summary.pictures, 30);
    EXPECT_EQ(summary.dropped_pictures, 1);
    // Later additions and a second finish change nothing.
    recorder->add_picture(other, 160, 120);
    EXPECT_EQ(recorder->finish().pictures, 30);

    const nlohmann::json probe = testing::probe_media(path);
    ASSERT_NE(stream_of(probe, "video"), nullptr);
    ASSERT_NE(stream_of(probe, "audio"), nullptr);
    EXPECT_EQ(std::stoi(stream_of(probe, "video")->value("nb_read_frames", "0")), 30);
    EXPECT_EQ(testing::decode_errors(path), "");
}

// Pictures that arrive together, as a backlog does on a busy machine, still get times
// that rise in the file's millisecond steps, so every one of them decodes in order.
TEST_F(RecorderTest, PicturesArrivingTogetherKeepRisingTimes) {
    const std::string path = (dir_ / "burst.mkv").string();
    std::string error;
    auto recorder = Recorder::start(path, RecordingFormat{}, error);
    ASSERT_TRUE(recorder) << error;
    for (int i = 0; i < 20; ++i) {
        recorder->add_picture(picture(160, 120, i * 10), 160, 120);
    }
    EXPECT_EQ(recorder->finish().pictures, 20);
    const nlohmann::json probe = testing::probe_media(path);
    ASSERT_NE(stream_of(probe, "video"), nullptr);
    EXPECT_EQ(std::stoi(stream_of(probe, "video")->value("nb_read_frames", "0")), 20);
    EXPECT_EQ(testing::decode_errors(path), "");
}

TEST_F(RecorderTest, AFileThatCannotBeCreatedIsRefusedWithTheReason) {
    std::string error;
    auto recorder =
        Recorder::start((dir_ / "no-such-folder" / "x.mkv").string(), RecordingFormat{}, error);
    EXPECT_FALSE(recorder);
    EXPECT_NE(error, "");
}

// Counts the bytes of each track it is given.
struct CountingSink : SoundSink {
    void add_sound(SoundTrack track, std::span<const std::uint8_t> pcm, std::uint32_t rate,
                   int channels) override {
        bytes[static_cast<int>(track)] += pcm.size();
        last_rate = rate;
        last_channels = channels;
    }
    std::size_t bytes[2] = {0, 0};
    std::uint32_t last_rate = 0;
    int last_channels = 0;
};

TEST(SoundTap, CopiesWhatIsPlayedAndRecordedOnceAndOnlyWhileAttached) {
    MemoryAudioBackend memory;
    memory.set_output_auto_complete(true);
    SoundTap tap(memory);
    auto sink = std::make_shared<CountingSink>();

    auto output = tap.open_output(11025, 2);
    ASSERT_TRUE(output);
    std::vector<std::uint8_t> block(440, 1);
    AudioBuffer played;
    played.data = block.data();
    played.length = static_cast<std::uint32_t>(block.size());
    output->submit(played);  // not attached yet
    tap.attach(sink);
    output->submit(played);
    EXPECT_EQ(sink->bytes[0], 440u);
    EXPECT_EQ(sink->last_rate, 11025u);
    EXPECT_EQ(sink->last_channels, 2);

    auto input = tap.open_input(22050, 1);
    ASSERT_TRUE(input);
    memory.feed_input(std::vector<std::uint8_t>(1000, 2));
    std::vector<std::uint8_t> room(300);
    AudioBuffer recorded;
    recorded.data = room.data();
    recorded.length = static_cast<std::uint32_t>(room.size());
    input->submit(recorded);
    EXPECT_FALSE(input->is_done(recorded));
    ASSERT_EQ(memory.complete_input(1), 1);
    // Polled twice after it is done: copied once, with what was recorded.
    EXPECT_TRUE(input->is_done(recorded));
    EXPECT_TRUE(input->is_done(recorded));
    EXPECT_EQ(sink->bytes[1], 300u);

    tap.attach(nullptr);
    output->submit(played);
    EXPECT_EQ(sink->bytes[0], 440u);
}

}  // namespace
}  // namespace vantik
