/*
 * Tests the recorder end to end. Each test starts a Recorder on a path inside a fresh temporary
 * directory, feeds it JPEG pictures and PCM sound blocks, calls finish, and compares the returned
 * summary with what the media-probing helpers find in the written files. The fixture creates the
 * directory in SetUp and removes it in TearDown, so every file a test writes goes with it. The
 * cases cover two sound tracks at different rates, a picture size change that splits the output
 * into a numbered second file, bursts of pictures, write failures reported through the stop
 * handler, and paths that cannot be created. A last test checks that SoundTap copies device audio
 * into a sink only while one is attached.
 */
#include "core/recording/recorder.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/audio/memory_backend.h"
#include "core/codecs/jpeg_encode.h"
#include "core/recording/sound_tap.h"
#include "recording/media_probe.h"

namespace vantik {
namespace {

namespace fs = std::filesystem;

// Encodes a flat RGB image whose every byte is shade as a JPEG at quality 80, so pictures with
// different shades differ in content; 320x240 makes a 230400-byte RGB buffer.
std::vector<std::uint8_t> picture(int width, int height, int shade) {
    // Casting width to size_t before multiplying keeps the product from being computed in int.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3,
                                  static_cast<std::uint8_t>(shade));
    return encode_jpeg_rgb(rgb.data(), width, height, 80);
}

// 20 ms of a 440 Hz tone, 16-bit little-endian.
std::vector<std::uint8_t> tone_block(std::uint32_t rate, int channels, std::size_t& phase) {
    // phase carries over between calls so each block continues the sine where the last stopped;
    // rate/50 samples is 20 ms, e.g. 441 at 22050 Hz, or 220 at 11025 Hz after integer division.
    std::vector<std::uint8_t> pcm;
    for (std::uint32_t i = 0; i < rate / 50; ++i, ++phase) {
        const auto sample = static_cast<std::int16_t>(
            8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(phase) / rate));
        for (int c = 0; c < channels; ++c) {
            // Low byte first, written once per channel, so both stereo channels carry the same
            // value; a 441-sample mono block is 882 bytes.
            pcm.push_back(static_cast<std::uint8_t>(sample & 0xFF));
            pcm.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xFF));
        }
    }
    return pcm;
}

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the XXXXXX in place, so pattern names the created directory once it
        // succeeds.
        char pattern[] = "/tmp/vantik-recording-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // About `seconds` of 30 pictures a second, sound fed by `sound` after each picture.
    template <typename Sound>
    void feed(Recorder& recorder, double seconds, int width, int height, Sound sound) {
        // Waiting until start + 33*(i+1) ms, rather than sleeping 33 ms after each picture, stops
        // slow iterations from adding up drift.
        const auto start = std::chrono::steady_clock::now();
        // The product is truncated: 3.0 seconds gives 90 pictures, 1.0 gives 30, 0.5 gives 15.
        for (int i = 0; i < static_cast<int>(seconds * 30); ++i) {
            const auto jpeg = picture(width, height, (i * 7) % 256);
            recorder.add_picture(jpeg, width, height);
            sound();
            std::this_thread::sleep_until(start + std::chrono::milliseconds(33 * (i + 1)));
        }
    }

    // Returns the first stream whose codec_type matches, or null; the pointer refers into probe
    // and is valid only while probe lives.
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
    std::size_t sent_phase = 0;
    int pictures = 0;
    // Only the received track is announced before feeding; the sent track is added without it.
    recorder->sound_started(SoundTrack::received);
    feed(*recorder, 3.0, 320, 240, [&] {
        // Received sound comes late, half a second of it at once, as from a busy machine:
        // it goes where its samples say, without gaps.
        if (++pictures % 15 == 0) {
            for (int i = 0; i < 25; ++i) {
                recorder->add_sound(SoundTrack::received, tone_block(22050, 1, phase), 22050, 1);
            }
        }
        // Sent sound in another format, converted.
        if (pictures % 2 == 0) {
            recorder->add_sound(SoundTrack::sent, tone_block(11025, 2, sent_phase), 11025, 2);
        }
    });
    const RecordingSummary summary = recorder->finish();
    // Measured after finish, so it bounds from above how long the file may last.
    const double recorded_for =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(summary.error, "");
    // 90 is the 3.0 seconds fed at 30 pictures a second.
    EXPECT_EQ(summary.pictures, 90);
    EXPECT_EQ(summary.dropped_pictures, 0);
    ASSERT_EQ(summary.files.size(), 1u);
    EXPECT_EQ(summary.files[0].path, path);
    EXPECT_EQ(summary.files[0].pictures, 90);

    const nlohmann::json probe = testing::probe_media(path);
    ASSERT_FALSE(probe.is_discarded());
    EXPECT_NE(probe["format"].value("format_name", "").find("matroska"), std::string::npos);
    const nlohmann::json* video = stream_of(probe, "video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->value("codec_name", ""), "mjpeg");
    EXPECT_EQ(video->value("width", 0), 320);
    EXPECT_EQ(video->value("height", 0), 240);
    EXPECT_EQ(std::stoi(video->value("nb_read_frames", "0")), 90);
    std::vector<std::string> names;
    for (const auto& stream : probe["streams"]) {
        if (stream.value("codec_type", "") == "audio") {
            names.push_back(stream["tags"].value("title", ""));
            EXPECT_EQ(stream.value("sample_rate", ""), "22050");
            EXPECT_EQ(stream.value("channels", 0), 1);
        }
    }
    // The received track is expected as the first audio stream, titled "Camera sound", and the
    // sent track second.
    EXPECT_EQ(names, (std::vector<std::string>{"Camera sound", "Sent sound"}));
    // The file lasts as long as the pictures came in: three seconds at least, longer when a
    // busy machine fed them late, never longer than the recording was open.
    const double duration = std::stod(probe["format"].value("duration", "0"));
    EXPECT_GT(duration, 2.5);
    EXPECT_LT(duration, recorded_for + 0.5);
    // The late sound left no gap: silence only before its stream began.
    for (const auto& [from, to] : testing::silences(path, 0, 0.05)) {
        // A silence may appear only at the very start, within the first 10 ms.
        EXPECT_LT(from, 0.01) << "silence from " << from << " to " << to;
    }
    // An empty string from decode_errors means the file decoded without complaint.
    EXPECT_EQ(testing::decode_errors(path), "");
}

TEST_F(RecorderTest, APictureSizeChangeGoesOnInANewFileBesideTheFirst) {
    const std::string path = (dir_ / "yard.mkv").string();
    std::string error;
    auto recorder = Recorder::start(path, RecordingFormat{}, error);
    ASSERT_TRUE(recorder) << error;
    std::size_t phase = 0;
    // 1.0 second at 160x120 gives 30 pictures; the 0.5 seconds at 320x240 after it give 15, for 45
    // in all.
    feed(*recorder, 1.0, 160, 120,
         [&] { recorder->add_sound(SoundTrack::received, tone_block(22050, 1, phase), 22050, 1); });
    feed(*recorder, 0.5, 320, 240,
         [&] { recorder->add_sound(SoundTrack::received, tone_block(22050, 1, phase), 22050, 1); });
    const RecordingSummary summary = recorder->finish();
    EXPECT_EQ(summary.error, "");
    EXPECT_EQ(summary.pictures, 45);
    EXPECT_EQ(summary.dropped_pictures, 0);
    const std::string second = (dir_ / "yard part 2.mkv").string();
    ASSERT_EQ(summary.files.size(), 2u);
    EXPECT_EQ(summary.files[0].path, path);
    EXPECT_EQ(summary.files[1].path, second);
    // The dot in the directory is not taken for an extension: a file name without one simply gets
    // the suffix appended.
    EXPECT_EQ(recording_part_path("/a.b/c", 3), "/a.b/c part 3");
    const struct {
        std::string path;
        int width;
        int pictures;
    } files[] = {{path, 160, 30}, {second, 320, 15}};
    for (const auto& file : files) {
        const nlohmann::json probe = testing::probe_media(file.path);
        ASSERT_NE(stream_of(probe, "video"), nullptr) << file.path;
        EXPECT_EQ(stream_of(probe, "video")->value("width", 0), file.width);
        EXPECT_EQ(std::stoi(stream_of(probe, "video")->value("nb_read_frames", "0")),
                  file.pictures);
        ASSERT_NE(stream_of(probe, "audio"), nullptr) << file.path;
        EXPECT_EQ(testing::decode_errors(file.path), "") << file.path;
        // Each file starts at its own first picture.
        EXPECT_LT(testing::picture_times(file.path).front(), 0.01);
    }
    // Later additions and a second finish change nothing.
    recorder->add_picture(picture(160, 120, 0), 160, 120);
    EXPECT_EQ(recorder->finish().pictures, 45);
}

TEST_F(RecorderTest, PicturesWithinAMillisecondGetRisingTimesAndNoPictureLeavesNoFile) {
    const std::string path = (dir_ / "burst.mkv").string();
    std::string error;
    auto recorder = Recorder::start(path, RecordingFormat{false, false, 22050, 1}, error);
    ASSERT_TRUE(recorder) << error;
    const auto jpeg = picture(160, 120, 50);
    // No pacing here, so all 20 pictures arrive almost at once and the recorder must still give
    // them strictly rising times.
    for (int i = 0; i < 20; ++i) {
        recorder->add_picture(jpeg, 160, 120);
    }
    EXPECT_EQ(recorder->finish().pictures, 20);
    const std::vector<double> times = testing::picture_times(path);
    ASSERT_EQ(times.size(), 20u);
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GT(times[i], times[i - 1]) << "picture " << i;
    }
    // Copying the file's packets finds their times in order.
    const std::string copied = testing::command_output("ffmpeg -nostdin -v warning -i '" + path +
                                                       "' -c copy -f matroska -y /dev/null 2>&1");
    // The substring matches ffmpeg's warnings about timestamps that do not rise monotonically.
    EXPECT_EQ(copied.find("monoton"), std::string::npos) << copied;
    EXPECT_EQ(testing::decode_errors(path), "");

    const std::string empty = (dir_ / "empty.mkv").string();
    auto idle = Recorder::start(empty, RecordingFormat{}, error);
    ASSERT_TRUE(idle) << error;
    std::size_t phase = 0;
    // The idle recorder gets sound but no picture, and finishing it must leave no file at the
    // path.
    idle->add_sound(SoundTrack::received, tone_block(22050, 1, phase), 22050, 1);
    const RecordingSummary summary = idle->finish();
    EXPECT_EQ(summary.pictures, 0);
    EXPECT_TRUE(summary.files.empty());
    EXPECT_FALSE(fs::exists(empty));
}

// Writing that fails stops the recording by itself, within a second, and the file is
// finished up to its last whole picture.
TEST_F(RecorderTest, WritingThatFailsStopsTheRecordingWithTheReason) {
    struct Case {
        const char* name;
        bool size_limit;  // else the file is deleted
        int error;
    };
    // One case limits the file size; the other deletes the file while it is being written.
    for (const Case& c : {Case{"file-size limit", true, EFBIG}, Case{"deleted", false, ENOENT}}) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir_ / (std::string(c.name) + ".mkv")).string();
        rlimit unlimited{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
        if (c.size_limit) {
            rlimit small = unlimited;
            // Caps the size of files this process writes at 150000 bytes; the expected reason is
            // strerror(EFBIG).
            small.rlim_cur = 150000;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        std::string error;
        auto recorder = Recorder::start(path, RecordingFormat{}, error);
        ASSERT_TRUE(recorder) << error;
        std::mutex mutex;
        std::condition_variable told;
        std::string reason;
        // The handler stores the reason under the mutex and wakes the loop below, which waits on
        // the same condition.
        recorder->set_stop_handler([&](const std::string& text) {
            std::lock_guard lock(mutex);
            reason = text;
            told.notify_all();
        });
        std::size_t phase = 0;
        // The 60-second cap keeps the loop from running on forever when no stop is reported.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
            {
                std::unique_lock lock(mutex);
                // wait_for also paces the pictures about 33 ms apart, and returns true once a
                // reason has been stored.
                if (told.wait_for(lock, std::chrono::milliseconds(33),
                                  [&] { return !reason.empty(); })) {
                    break;
                }
            }
            // 640x480 pictures make the file grow quickly toward the limit.
            recorder->add_picture(picture(640, 480, (i * 37) % 256), 640, 480);
            recorder->add_sound(SoundTrack::received, tone_block(22050, 1, phase), 22050, 1);
            // After the 21st picture the file is removed from under the recorder, and the expected
            // reason is ENOENT.
            if (!c.size_limit && i == 20) {
                fs::remove(path);
            }
        }
        // The limit is restored before finish and the probes, so only the recording's own writes
        // ran into it.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
        const RecordingSummary summary = recorder->finish();
        EXPECT_EQ(reason, std::strerror(c.error));
        EXPECT_EQ(summary.error, reason);
        if (c.size_limit) {
            // The counts say what the file holds, and the file is whole.
            ASSERT_EQ(summary.files.size(), 1u);
            const nlohmann::json probe = testing::probe_media(path);
            ASSERT_NE(stream_of(probe, "video"), nullptr);
            EXPECT_GT(summary.pictures, 0);
            // The picture count in the summary must equal the frames the probe can read back.
            EXPECT_EQ(std::stoi(stream_of(probe, "video")->value("nb_read_frames", "0")),
                      summary.pictures);
            EXPECT_LE(fs::file_size(path), 150000u);
            EXPECT_EQ(testing::decode_errors(path), "");
        }
    }
}

TEST_F(RecorderTest, AFileThatCannotBeCreatedIsRefusedWithTheReason) {
    // A directory already named folder.mkv makes creating a file at that path fail with EISDIR.
    fs::create_directory(dir_ / "folder.mkv");
    fs::create_directory(dir_ / "locked");
    // Without write permission, creating x.mkv inside locked fails with EACCES.
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const struct {
        fs::path path;
        int error;
    } cases[] = {{dir_ / "no-such-folder" / "x.mkv", ENOENT},
                 {dir_ / "folder.mkv", EISDIR},
                 {dir_ / "locked" / "x.mkv", EACCES}};
    for (const auto& c : cases) {
        if (c.error == EACCES && ::geteuid() == 0) {
            continue;  // permissions do not hold back the superuser
        }
        std::string error;
        auto recorder = Recorder::start(c.path.string(), RecordingFormat{}, error);
        EXPECT_FALSE(recorder) << c.path;
        // The reason given is exactly the strerror text for the expected errno.
        EXPECT_EQ(error, std::strerror(c.error)) << c.path;
    }
}

// Counts the bytes of each track it is given.
struct CountingSink : SoundSink {
    void sound_started(SoundTrack track) override { ++started[static_cast<int>(track)]; }
    void add_sound(SoundTrack track, std::span<const std::uint8_t> pcm, std::uint32_t rate,
                   int channels) override {
        bytes[static_cast<int>(track)] += pcm.size();
        last_rate = rate;
        last_channels = channels;
    }
    std::size_t bytes[2] = {0, 0};
    int started[2] = {0, 0};
    std::uint32_t last_rate = 0;
    int last_channels = 0;
};

TEST(SoundTap, CopiesWhatIsPlayedAndRecordedOnceAndOnlyWhileAttached) {
    MemoryAudioBackend memory;
    // Output buffers complete at once, so each submit can be copied straight away.
    memory.set_output_auto_complete(true);
    SoundTap tap(memory);
    auto sink = std::make_shared<CountingSink>();

    auto output = tap.open_output(11025, 2);
    ASSERT_TRUE(output);
    std::vector<std::uint8_t> block(440, 1);
    AudioBuffer played;
    played.data = block.data();
    played.length = static_cast<std::uint32_t>(block.size());
    // Submitted before attach, so none of its 440 bytes reach the sink.
    output->submit(played);  // not attached yet
    tap.attach(sink);
    output->submit(played);
    EXPECT_EQ(sink->bytes[0], 440u);
    EXPECT_EQ(sink->last_rate, 11025u);
    EXPECT_EQ(sink->last_channels, 2);

    // The output was opened before attach, so only this input begins a stream: started[1] becomes
    // 1 and started[0] stays 0.
    auto input = tap.open_input(22050, 1);
    ASSERT_TRUE(input);
    // Each device opened while attached begins a stream.
    EXPECT_EQ(sink->started[0], 0);
    EXPECT_EQ(sink->started[1], 1);
    // 1000 bytes are fed but the buffer holds 300, and complete_input(1) completes that one
    // buffer.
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
    // 300 bytes, the buffer's length rather than the 1000 fed, copied only once despite the two
    // polls.
    EXPECT_EQ(sink->bytes[1], 300u);

    // Attaching nullptr detaches the sink, so the later submit leaves its count at 440.
    tap.attach(nullptr);
    output->submit(played);
    EXPECT_EQ(sink->bytes[0], 440u);
}

}  // namespace
}  // namespace vantik
