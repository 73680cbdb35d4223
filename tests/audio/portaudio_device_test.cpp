// The real device layer through PortAudio and ALSA, with ALSA's default device pointed at
// files: what is played lands in one raw file, the microphone hears another.
#include "core/audio/portaudio_backend.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "audio_test_support.h"
#include "core/audio/audio_capture.h"
#include "core/audio/audio_playback.h"

namespace vantik {
namespace {

using test::StderrCapture;
using test::wait_until;

std::vector<std::uint8_t> read_all(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A HOME of the test's own whose .asoundrc makes the default device a pair of files. ALSA
// reads it when PortAudio first starts, so it is set up before any test of this program runs.
// ALSA_CONFIG_PATH names it as ALSA's only configuration: PortAudio then probes no other
// plugins (whose modules would otherwise be loaded, leak a little and be unloaded).
class PortAudioFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/vantik-alsa-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home_ = pattern;
        std::ofstream asoundrc(home_ / ".asoundrc");
        asoundrc << "pcm.!default {\n"
                    "    type asym\n"
                    "    playback.pcm {\n"
                    "        type file\n"
                    "        slave.pcm { type null }\n"
                    "        file \""
                 << played_file().string()
                 << "\"\n"
                    "        format \"raw\"\n"
                    "    }\n"
                    "    capture.pcm {\n"
                    "        type file\n"
                    "        slave.pcm { type null }\n"
                    "        file \"/dev/null\"\n"
                    "        infile \""
                 << heard_file().string()
                 << "\"\n"
                    "    }\n"
                    "}\n";
        // PortAudio probes the devices when it starts, so the microphone's file exists from
        // the beginning.
        std::ofstream heard(heard_file(), std::ios::binary);
        heard.write(reinterpret_cast<const char*>(heard_sound().data()),
                    static_cast<std::streamsize>(heard_sound().size()));
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("ALSA_CONFIG_PATH", (home_ / ".asoundrc").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(home_); }

    static std::filesystem::path played_file() { return home_ / "played.raw"; }
    static std::filesystem::path heard_file() { return home_ / "heard.raw"; }
    static const std::vector<std::uint8_t>& heard_sound() {
        static const std::vector<std::uint8_t> sound = test::sine_pcm(11025, 1, 20 * 768);
        return sound;
    }

    static inline std::filesystem::path home_;
};

TEST_F(PortAudioFiles, PlaybackPutsTheDecodedStreamOnTheDevice) {
    const std::size_t blocks = 30;
    const std::vector<std::uint8_t> stream =
        test::encode_all(1, test::sine_pcm(11025, 1, blocks * 768));
    PortAudioBackend backend;
    StderrCapture underflow_lines;
    std::string error;
    auto playback = audio_playback_open(backend, 11025, 1, &error);
    ASSERT_TRUE(playback) << error;
    for (std::size_t i = 0; i < blocks; ++i) {
        ASSERT_TRUE(audio_playback_write(*playback, stream.data() + i * 384, 384));
    }
    ASSERT_TRUE(test::flush_playback(*playback, underflow_lines));
    audio_playback_close(std::move(playback));

    // The device may add silence before the stream; the stream itself is intact.
    const std::vector<std::uint8_t> expected = test::decode_all(1, stream);
    const std::vector<std::uint8_t> played = read_all(played_file());
    const auto found = std::search(played.begin(), played.end(), expected.begin(), expected.end());
    ASSERT_NE(found, played.end()) << "decoded stream not found in " << played.size() << " bytes";
    EXPECT_EQ((found - played.begin()) % 2, 0) << "samples out of step";
    EXPECT_TRUE(std::all_of(played.begin(), found, [](std::uint8_t b) { return b == 0; }));
}

// A discarded device lets go of its buffers without playing them: of three seconds handed
// over after the discard, the file gets nothing. (The file device here plays faster than
// real time, so buffers handed over before the discard may well have played already.)
TEST_F(PortAudioFiles, DiscardLetsGoOfBuffersUnplayed) {
    PortAudioBackend backend;
    std::unique_ptr<AudioOutputDevice> device = backend.open_output(4000, 1);
    ASSERT_TRUE(device);
    device->discard();
    std::vector<std::uint8_t> second(8000, 0x10);  // one second of sound
    AudioBuffer buffers[3];
    for (AudioBuffer& buffer : buffers) {
        buffer.data = second.data();
        buffer.length = static_cast<std::uint32_t>(second.size());
        device->submit(buffer);
    }
    EXPECT_TRUE(wait_until([&] {
        return std::all_of(std::begin(buffers), std::end(buffers),
                           [&](AudioBuffer& b) { return device->is_done(b); });
    }));
    device.reset();
    // The file starts afresh with each device.
    const std::vector<std::uint8_t> played = read_all(played_file());
    EXPECT_EQ(std::count(played.begin(), played.end(), 0x10), 0) << played.size() << " bytes";
}

TEST_F(PortAudioFiles, CaptureDeliversCodedBlocksOfWhatTheDeviceHears) {
    const std::size_t blocks = 12;
    PortAudioBackend backend;
    std::string error;
    auto capture = audio_capture_open(backend, 11025, 1, &error);
    ASSERT_TRUE(capture) << error;
    std::vector<std::uint8_t> coded;
    std::vector<std::uint8_t> block;
    ASSERT_TRUE(wait_until([&] {
        while (coded.size() < blocks * 384 && audio_capture_read(*capture, block)) {
            EXPECT_EQ(block.size(), 384u);
            coded.insert(coded.end(), block.begin(), block.end());
        }
        return coded.size() >= blocks * 384;
    }));
    audio_capture_close(std::move(capture));

    // The blocks decode back to the start of what the device heard, within the codec's error.
    const std::vector<std::int16_t> decoded = test::to_samples(test::decode_all(1, coded));
    const std::vector<std::int16_t> input = test::to_samples(heard_sound());
    ASSERT_EQ(decoded.size(), blocks * 768);
    int worst = 0;
    for (std::size_t i = 32; i < decoded.size(); ++i) {  // after the coder has found its step
        worst = std::max(worst, std::abs(decoded[i] - input[i]));
    }
    EXPECT_LT(worst, 1000) << "decoded sound strays from the input (amplitude 8000)";
}

}  // namespace
}  // namespace vantik
