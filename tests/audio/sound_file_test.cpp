/*
 * Checks read_sound_file, write_sound_file and the SoundFileBackend file devices, each test in a
 * fresh temporary folder from the fixture. Tones are written straight through libsndfile in
 * several formats, then read back through read_sound_file at a requested rate and channel count
 * and judged by length, zero-crossing pitch and agreement between channels. Sixteen-bit files must
 * come back byte for byte, and anything unreadable must fail with an error that starts with its
 * path. The backend tests run a file microphone through capture, the coder and playback into a
 * file speaker, then check the speaker's discard and the microphone's conversion and refusals.
 */
#include "core/audio/sound_file.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "audio_test_support.h"
#include "core/audio/audio_capture.h"
#include "core/audio/audio_playback.h"
#include "core/audio/sound_file_backend.h"

namespace vantik {
namespace {

using test::StderrCapture;
using test::wait_until;

// A scratch folder removed after each test.
class SoundFileTest : public ::testing::Test {
protected:
    // Pairs a label for SCOPED_TRACE with the input path handed to the code under test; an empty
    // input means no file at all.
    struct Case {
        const char* what;
        std::string input;
    };

    // mkdtemp fills in the XXXXXX of the array in place, so pattern names the new folder once it
    // returns non-null.
    void SetUp() override {
        char pattern[] = "/tmp/vantik-sound-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // remove_all also takes the files and the folder.wav directory that the tests create.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A name holding slashes, such as "no/such/dir.wav", gives a path whose folders do not exist,
    // which is how the write refusals are provoked.
    std::string path(const char* name) const { return (dir_ / name).string(); }

    // Writes the bytes with no header, for hand-made bad files; an empty vector leaves an empty
    // file.
    void write_bytes(const std::string& file, const std::vector<std::uint8_t>& bytes) const {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    std::filesystem::path dir_;
};

// Writes `seconds` of a `pitch` Hz sine at half scale on every channel, in libsndfile's
// `format` (a major format with its sample encoding).
void write_tone(const std::string& file, int format, int rate, int channels, double seconds,
                double pitch) {
    // Zeroed first, then the three fields libsndfile needs for writing are set.
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
    // sf_strerror with a null handle reports why the last open failed.
    ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
    // The frame count is truncated: 1.5 s at 22050 Hz gives 33075 frames.
    const auto frames = static_cast<std::size_t>(seconds * rate);
    // Interleaved layout: sample c of frame i sits at i * channels + c.
    std::vector<float> samples(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        // The phase advances by 2π·pitch/rate per frame; half scale keeps every sample within
        // ±0.5.
        const float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * pitch * i / rate));
        for (int c = 0; c < channels; ++c) {
            samples[i * channels + c] = v;
        }
    }
    // A fatal assertion here returns only from this helper, not from the calling test.
    ASSERT_EQ(sf_writef_float(out, samples.data(), static_cast<sf_count_t>(frames)),
              static_cast<sf_count_t>(frames));
    // Closing completes the file so that it can be reopened for reading.
    sf_close(out);
}

// The pitch of the first channel: rising zero crossings per second, over the middle of the
// sound (the resampler's run-in and run-out left out).
double measured_pitch(const std::vector<std::uint8_t>& pcm, int rate, int channels) {
    // pcm holds interleaved 16-bit samples, so dividing the sample count by channels gives frames.
    const std::vector<std::int16_t> samples = test::to_samples(pcm);
    const std::size_t frames = samples.size() / static_cast<std::size_t>(channels);
    const std::size_t first = frames / 10;
    // The first and last tenth are skipped: with 33075 frames, first is 3307 and last is 29768.
    const std::size_t last = frames - frames / 10;
    int crossings = 0;
    // Only channel 0 is read (index i * channels); a crossing counts when a negative sample is
    // followed by one at zero or above.
    for (std::size_t i = first + 1; i < last; ++i) {
        if (samples[(i - 1) * channels] < 0 && samples[i * channels] >= 0) {
            ++crossings;
        }
    }
    // Crossings times rate over frames is crossings per second: 1200 crossings over 26461 frames
    // at 22050 Hz gives about 1000 Hz.
    return crossings * static_cast<double>(rate) / static_cast<double>(last - first);
}

// Each kind is written by write_tone and read back at kind.wanted; a zero field in wanted keeps
// the file's own value.
TEST_F(SoundFileTest, FilesOfEveryKindArriveAtTheRateAndChannelsAskedFor) {
    struct Kind {
        const char* what;
        const char* name;
        int format;
        int rate;
        int channels;
        SoundFormat wanted;
    };
    const Kind kinds[] = {
        {"16-bit WAV, same format",
         "a.wav",
         SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         22050,
         1,
         {22050, 1}},
        {"16-bit WAV, stereo 48 kHz to mono 22 kHz",
         "b.wav",
         SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         48000,
         2,
         {22050, 1}},
        {"24-bit WAV, 96 kHz to 44.1 kHz stereo",
         "c.wav",
         SF_FORMAT_WAV | SF_FORMAT_PCM_24,
         96000,
         1,
         {44100, 2}},
        {"32-bit WAV, 8 kHz up to 11 kHz",
         "d.wav",
         SF_FORMAT_WAV | SF_FORMAT_PCM_32,
         8000,
         2,
         {11025, 2}},
        {"float WAV, 44.1 kHz to 11 kHz",
         "e.wav",
         SF_FORMAT_WAV | SF_FORMAT_FLOAT,
         44100,
         2,
         {11025, 1}},
        {"FLAC, six channels at 32 kHz",
         "f.flac",
         SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
         32000,
         6,
         {22050, 2}},
        {"Ogg Vorbis, 48 kHz stereo",
         "g.ogg",
         SF_FORMAT_OGG | SF_FORMAT_VORBIS,
         48000,
         2,
         {22050, 1}},
        {"file's own format", "h.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 16000, 3, {}},
    };
    // A 1 kHz tone sits well below the Nyquist limit of the lowest rate asked for (11025 Hz, limit
    // about 5.5 kHz).
    constexpr double kSeconds = 1.5;
    constexpr double kPitch = 1000.0;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.what);
        write_tone(path(kind.name), kind.format, kind.rate, kind.channels, kSeconds, kPitch);
        SoundFormat format;
        std::vector<std::uint8_t> pcm;
        std::string error;
        ASSERT_TRUE(read_sound_file(path(kind.name), kind.wanted, format, pcm, &error)) << error;
        // Falls back to the file's rate and channel count where wanted is zero, so the "file's own
        // format" case expects 16000 Hz and 3 channels.
        const SoundFormat expected{kind.wanted.sample_rate ? kind.wanted.sample_rate
                                                           : static_cast<std::uint32_t>(kind.rate),
                                   kind.wanted.channels ? kind.wanted.channels : kind.channels};
        EXPECT_EQ(format.sample_rate, expected.sample_rate);
        EXPECT_EQ(format.channels, expected.channels);
        // Two bytes per 16-bit sample, then divided by channels to get frames.
        const double frames = static_cast<double>(pcm.size()) / 2 / expected.channels;
        // The length may be off by 1% of a second: at 22050 Hz that is 33075 ± 220.5 frames.
        EXPECT_NEAR(frames, kSeconds * expected.sample_rate, expected.sample_rate * 0.01);
        // The 2% tolerance accepts 980 to 1020 Hz.
        EXPECT_NEAR(measured_pitch(pcm, static_cast<int>(expected.sample_rate), expected.channels),
                    kPitch, kPitch * 0.02);
        // Every channel carries the tone: the last one's samples follow the first's.
        const std::vector<std::int16_t> samples = test::to_samples(pcm);
        // Integer division then multiplication lands on the first sample of a frame: 66150 samples
        // over 2 channels gives 33074.
        const std::size_t middle = samples.size() / 2 / expected.channels * expected.channels;
        // Compares the first and last channel of that same frame, within 300 steps of 16-bit
        // sample value.
        EXPECT_NEAR(samples[middle], samples[middle + expected.channels - 1], 300);
    }
}

// write_sound_file must pick the container from the extension and store 16-bit PCM, so reading
// back at the file's own format returns the exact bytes.
TEST_F(SoundFileTest, SixteenBitSoundComesBackExactlyFromWavAndFlac) {
    struct Kind {
        const char* name;
        int major;
    };
    // The upper-case ".FLAC" expects the extension to be matched without regard to case.
    const Kind kinds[] = {{"a.wav", SF_FORMAT_WAV}, {"b.FLAC", SF_FORMAT_FLAC}};
    const SoundFormat formats[] = {{11025, 1}, {22050, 2}, {44100, 2}};
    for (const Kind& kind : kinds) {
        for (const SoundFormat& format : formats) {
            SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(format.sample_rate));
            const std::vector<std::uint8_t> pcm =
                test::sine_pcm(format.sample_rate, format.channels, 999);
            std::string error;
            ASSERT_TRUE(write_sound_file(path(kind.name), format, pcm.data(), pcm.size(), &error))
                << error;
            // Opened directly with libsndfile so that the container and encoding are checked
            // independently of read_sound_file.
            SF_INFO info{};
            SNDFILE* written = sf_open(path(kind.name).c_str(), SFM_READ, &info);
            ASSERT_NE(written, nullptr);
            sf_close(written);
            EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, kind.major);
            EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);

            SoundFormat read_format;
            std::vector<std::uint8_t> read_pcm;
            // An empty wanted format asks for no conversion, which is why the bytes must match
            // exactly.
            ASSERT_TRUE(read_sound_file(path(kind.name), {}, read_format, read_pcm, &error))
                << error;
            EXPECT_EQ(read_format.sample_rate, format.sample_rate);
            EXPECT_EQ(read_format.channels, format.channels);
            EXPECT_EQ(read_pcm, pcm);
        }
    }
}

TEST_F(SoundFileTest, WhatIsNotASoundFileIsRefusedWithItsName) {
    write_bytes(path("empty.wav"), {});
    write_bytes(path("text.wav"), {'h', 'e', 'l', 'l', 'o', '\n'});
    // A FLAC marker followed by a cut-off header.
    write_bytes(path("cut.flac"), {'f', 'L', 'a', 'C', 0, 0});
    // A directory with a sound file's name, which must be refused like a bad file.
    std::filesystem::create_directory(path("folder.wav"));
    const Case cases[] = {
        {"missing", path("missing.wav")}, {"empty", path("empty.wav")},
        {"text", path("text.wav")},       {"cut FLAC header", path("cut.flac")},
        {"a folder", path("folder.wav")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SoundFormat format;
        std::vector<std::uint8_t> pcm;
        std::string error;
        EXPECT_FALSE(read_sound_file(c.input, {}, format, pcm, &error));
        // rfind at position 0 finds the prefix only when error starts with the path followed by ":
        // ".
        EXPECT_EQ(error.rfind(c.input + ": ", 0), 0u) << error;
        // Longer than the path plus ": " means some reason text follows.
        EXPECT_GT(error.size(), c.input.size() + 2) << "a reason follows the name";
    }
    std::string error;
    // No data at all; the failure comes from the missing folder and must name the file.
    EXPECT_FALSE(write_sound_file(path("no/such/dir.wav"), {8000, 1}, nullptr, 0, &error));
    EXPECT_NE(error.find("no/such/dir.wav"), std::string::npos) << error;
}

// The microphone reads a sound file in real time; what it hears goes through the coder and
// out through a playback that writes another file.
TEST_F(SoundFileTest, FileMicrophoneToFileSpeakerCarriesTheSoundInOrder) {
    const std::size_t blocks = 30;  // more than playback holds back (25), about 2 s
    const std::vector<std::uint8_t> pcm = test::sine_pcm(11025, 1, blocks * 768);
    ASSERT_TRUE(write_sound_file(path("in.wav"), {11025, 1}, pcm.data(), pcm.size(), nullptr));
    // The first argument is the input file and the second the output; an empty string leaves that
    // side without a file.
    SoundFileBackend microphone(path("in.wav"), "");
    SoundFileBackend speaker("", path("out.wav"));

    // Keeps the playback's underflow lines off the terminal while the test runs.
    StderrCapture underflow_lines;
    std::string error;
    auto capture = audio_capture_open(microphone, 11025, 1, &error);
    ASSERT_TRUE(capture) << error;
    auto playback = audio_playback_open(speaker, 11025, 1, &error);
    ASSERT_TRUE(playback) << error;

    std::vector<std::uint8_t> sent;
    std::vector<std::uint8_t> block;
    // Each poll drains every block that is ready and writes it on to playback at once; polling
    // ends when capture reports it has finished.
    ASSERT_TRUE(wait_until([&] {
        while (audio_capture_read(*capture, block)) {
            EXPECT_EQ(block.size(), 384u);
            sent.insert(sent.end(), block.begin(), block.end());
            EXPECT_TRUE(audio_playback_write(*playback, block.data(),
                                             static_cast<std::uint32_t>(block.size())));
        }
        return audio_capture_finished(*capture);
    }));
    audio_capture_close(std::move(capture));
    // What was sent must equal coding the whole file, so no block is lost, repeated or reordered.
    EXPECT_EQ(sent, test::encode_all(1, pcm));

    ASSERT_TRUE(test::flush_playback(*playback, underflow_lines));
    audio_playback_close(std::move(playback));
    SoundFormat format;
    std::vector<std::uint8_t> played;
    ASSERT_TRUE(read_sound_file(path("out.wav"), {}, format, played, &error)) << error;
    EXPECT_EQ(format.sample_rate, 11025u);
    EXPECT_EQ(format.channels, 1);
    // The file speaker is compared against decoding of the blocks actually sent, which is what the
    // playback was given.
    const std::vector<std::uint8_t> expected = test::decode_all(1, sent);
    ASSERT_GE(played.size(), expected.size());
    played.resize(expected.size());  // what follows is the flush
    EXPECT_EQ(played, expected);
}

// The file speaker plays in real time, but a discard lets go of its buffers at once: the
// file already holds them.
TEST_F(SoundFileTest, FileSpeakerLetsGoOfItsBuffersOnDiscard) {
    SoundFileBackend speaker("", path("out.wav"));
    std::unique_ptr<AudioOutputDevice> device = speaker.open_output(4000, 1);
    ASSERT_TRUE(device);
    // At 4000 Hz mono 16-bit, 8000 bytes last one second, so the three buffers take three seconds
    // to play.
    std::vector<std::uint8_t> second(8000, 0x10);
    // All three buffers point at the same memory; only the completion of each is tracked.
    AudioBuffer buffers[3];
    for (AudioBuffer& buffer : buffers) {
        buffer.data = second.data();
        buffer.length = static_cast<std::uint32_t>(second.size());
        device->submit(buffer);
    }
    EXPECT_FALSE(device->is_done(buffers[2]));  // three seconds from now
    // After the discard every buffer must report done at once.
    device->discard();
    for (AudioBuffer& buffer : buffers) {
        EXPECT_TRUE(device->is_done(buffer));
    }
    device.reset();
    SoundFormat format;
    std::vector<std::uint8_t> played;
    std::string error;
    ASSERT_TRUE(read_sound_file(path("out.wav"), {}, format, played, &error)) << error;
    // The discard does not shorten the file: all three buffers' bytes are in it.
    EXPECT_EQ(played.size(), 3 * second.size());
}

// A file at another rate and channel count than the stream is converted on the way in;
// what cannot be opened at all is refused.
TEST_F(SoundFileTest, FileMicrophoneConvertsAndRefusesWhatItCannotOpen) {
    const std::vector<std::uint8_t> pcm = test::sine_pcm(22050, 2, 22050);  // one second
    ASSERT_TRUE(write_sound_file(path("in.flac"), {22050, 2}, pcm.data(), pcm.size(), nullptr));
    SoundFileBackend converting(path("in.flac"), "");
    // Opened at half the file's rate and with one channel instead of two, so the device has to
    // convert.
    auto device = converting.open_input(11025, 1);
    ASSERT_NE(device, nullptr);
    // One 4000-byte block is reused for every submit.
    std::vector<std::uint8_t> memory(4000);
    std::size_t recorded = 0;
    // Submits, waits for the buffer and adds what it recorded, until the device reports its source
    // has ended.
    while (!device->source_ended()) {
        AudioBuffer buffer;
        buffer.data = memory.data();
        buffer.length = static_cast<std::uint32_t>(memory.size());
        device->submit(buffer);
        ASSERT_TRUE(wait_until([&] { return device->is_done(buffer); }));
        recorded += buffer.recorded;
    }
    // One second at 11025 Hz mono is 22050 bytes; 200 bytes either way are allowed.
    EXPECT_NEAR(static_cast<double>(recorded), 11025 * 2, 200);  // one second, mono

    const Case inputs[] = {
        {"missing file", path("none.wav")},
        {"not a sound file", path("junk.wav")},
        {"no file given", ""},
    };
    // A file starting with the RIFF marker but cut short after three more bytes.
    write_bytes(path("junk.wav"), {'R', 'I', 'F', 'F', 1, 2, 3});
    for (const Case& c : inputs) {
        SCOPED_TRACE(c.what);
        SoundFileBackend backend(c.input, "");
        std::string error;
        EXPECT_EQ(audio_capture_open(backend, 11025, 1, &error), nullptr);
        // Unlike read_sound_file, the capture open reports a fixed message without the path.
        EXPECT_EQ(error, "Can't open audio input device");
    }
    // The input is valid and only the output folder is missing, so only the playback open fails.
    SoundFileBackend no_speaker(path("in.flac"), path("no/such/dir.wav"));
    std::string error;
    EXPECT_EQ(audio_playback_open(no_speaker, 11025, 1, &error), nullptr);
    EXPECT_EQ(error, "Can't open audio output device");
}

}  // namespace
}  // namespace vantik
