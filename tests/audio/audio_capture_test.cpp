/*
 * Tests the capture side of the audio layer against an in-memory device that stalls until told to
 * complete buffers, so each test decides exactly when recordings arrive. Capture is opened on the
 * device, its coded blocks are pulled with non-blocking reads, and it is closed. After each close
 * the tests check that no device is left open and none was closed with buffers still pending. The
 * tests cover block sizing, coding continuity, end of source, overflow handling, close ordering
 * and open failures.
 */
#include "core/audio/audio_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio_test_support.h"
#include "core/audio/memory_backend.h"

namespace vantik {
namespace {

using test::StderrCapture;
using test::wait_until;

constexpr char kOverflow[] = "Wave input buffer overflow\n";

// The size is rate × channels × 2 bytes × 0.064, rounded up to a multiple of 256. For example,
// 11025 mono gives 1411.2 bytes, which rounds up to 1536 (6 × 256), and 8000 mono gives exactly
// 1024.
TEST(CaptureBlockSize, SixtyFourMillisecondsRoundedUpTo256Bytes) {
    struct Case {
        std::uint32_t rate;
        int channels;
        std::uint32_t bytes;
    };
    const Case cases[] = {
        {11025, 1, 1536}, {11025, 2, 3072},  {22050, 1, 3072}, {22050, 2, 5888},
        {44100, 1, 5888}, {44100, 2, 11520}, {8000, 1, 1024},  {4000, 1, 512},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(audio_block_size(c.rate, c.channels), c.bytes) << c.rate << " x " << c.channels;
    }
}

TEST(CaptureRead, DeliversEachRecordedBlockCodedWithTheStreamState) {
    struct Case {
        std::uint32_t rate;
        int channels;
        // This is a quarter of the PCM block size: 1536 / 4 = 384, 5888 / 4 = 1472 and 11520 / 4 =
        // 2880.
        std::size_t coded_block;
    };
    const Case cases[] = {{11025, 1, 384}, {22050, 2, 1472}, {44100, 2, 2880}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        MemoryAudioBackend device;
        const std::size_t blocks = 8;
        const std::vector<std::uint8_t> pcm =
            test::sine_pcm(c.rate, c.channels, blocks * c.coded_block * 2 / c.channels);
        device.feed_input(pcm);
        auto capture = audio_capture_open(device, c.rate, c.channels, nullptr);
        ASSERT_TRUE(capture);

        std::vector<std::uint8_t> block;
        EXPECT_FALSE(audio_capture_read(*capture, block)) << "nothing recorded yet";
        EXPECT_TRUE(block.empty());

        std::vector<std::uint8_t> coded;
        ASSERT_TRUE(wait_until([&] {
            // The device stalls, so each poll lets one buffer complete and then drains whatever
            // reads are ready.
            device.complete_input(1);
            while (audio_capture_read(*capture, block)) {
                EXPECT_EQ(block.size(), c.coded_block);
                coded.insert(coded.end(), block.begin(), block.end());
            }
            return coded.size() >= blocks * c.coded_block;
        }));
        // Capture keeps no more than four buffers at the device at once.
        EXPECT_LE(device.max_input_pending(), 4);
        // Close waits for the buffers still at the device, so they must fill on their own.
        device.set_input_auto_complete(true);
        audio_capture_close(std::move(capture));
        // More than eight blocks may have been read, and only the first eight come from the fed
        // signal.
        coded.resize(blocks * c.coded_block);
        // The blocks match one encoder run over the whole stream, so the coder state carries
        // across blocks.
        EXPECT_EQ(coded, test::encode_all(c.channels, pcm));
        EXPECT_EQ(device.inputs_open(), 0);
        EXPECT_EQ(device.closed_with_pending(), 0);
    }
}

TEST(CaptureRead, ASourceThatEndsIsDeliveredToItsLastBytesThenFinished) {
    MemoryAudioBackend device;
    // Two full blocks and 6 bytes: the last recording codes to one byte, its last 2 bytes lost.
    const std::vector<std::uint8_t> pcm = test::sine_pcm(11025, 1, 2 * 768 + 3);
    device.feed_input(pcm);
    // Ending the input is what lets the capture report finished once everything is delivered.
    device.end_input();
    auto capture = audio_capture_open(device, 11025, 1, nullptr);
    ASSERT_TRUE(capture);
    std::vector<std::size_t> sizes;
    std::vector<std::uint8_t> coded;
    std::vector<std::uint8_t> block;
    ASSERT_TRUE(wait_until([&] {
        while (audio_capture_read(*capture, block)) {
            sizes.push_back(block.size());
            coded.insert(coded.end(), block.begin(), block.end());
        }
        return audio_capture_finished(*capture);
    }));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{384, 384, 1}));
    EXPECT_EQ(coded, test::encode_all(1, pcm));
    // A finished capture yields nothing further.
    EXPECT_FALSE(audio_capture_read(*capture, block));
    audio_capture_close(std::move(capture));
    EXPECT_EQ(device.closed_with_pending(), 0);
}

TEST(CaptureRead, ALiveMicrophoneNeverFinishes) {
    MemoryAudioBackend device;
    device.set_input_auto_complete(true);
    auto capture = audio_capture_open(device, 11025, 1, nullptr);
    ASSERT_TRUE(capture);
    std::vector<std::uint8_t> block;
    ASSERT_TRUE(wait_until([&] { return audio_capture_read(*capture, block); }));
    EXPECT_FALSE(audio_capture_finished(*capture));
    audio_capture_close(std::move(capture));
}

TEST(CaptureOverflow, OneLinePerEpisodeAndCaptureResumesAt25QueuedBlocks) {
    StderrCapture stderr_lines;
    MemoryAudioBackend device;
    device.set_input_auto_complete(true);  // a microphone that fills buffers at once
    auto capture = audio_capture_open(device, 11025, 1, nullptr);
    ASSERT_TRUE(capture);

    // Nobody reads: 50 blocks queue up, the next filled buffer is dropped with one line.
    ASSERT_TRUE(wait_until([&] { return stderr_lines.count(kOverflow) == 1; }));
    test::let_workers_run();
    const long submitted = device.input_submits();
    // No further line is written while capture stays held back.
    EXPECT_EQ(stderr_lines.count(kOverflow), 1);

    std::vector<std::uint8_t> block;
    for (int i = 0; i < 24; ++i) {
        ASSERT_TRUE(audio_capture_read(*capture, block)) << "block " << i;
        EXPECT_EQ(block.size(), 384u);
    }
    test::let_workers_run();
    // With 26 blocks still queued, no new buffer is handed to the device.
    EXPECT_EQ(device.input_submits(), submitted) << "resumed with 26 blocks queued";

    ASSERT_TRUE(audio_capture_read(*capture, block));  // 25 left: capture resumes
    ASSERT_TRUE(wait_until([&] { return device.input_submits() > submitted; }));
    // Still nobody reads past that, so the queue fills up again: a second episode.
    ASSERT_TRUE(wait_until([&] { return stderr_lines.count(kOverflow) == 2; }));

    audio_capture_close(std::move(capture));
    EXPECT_EQ(device.closed_with_pending(), 0);
}

TEST(CaptureClose, WaitsUntilTheBuffersAtTheDeviceAreFilled) {
    MemoryAudioBackend device;
    auto capture = audio_capture_open(device, 11025, 1, nullptr);
    ASSERT_TRUE(capture);
    ASSERT_TRUE(wait_until([&] { return device.input_pending() == 4; }));
    // These two are filled but never read, while two more remain pending at the device.
    device.complete_input(2);  // two blocks queued, never read
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        audio_capture_close(std::move(capture));
        closed = true;
    });
    test::let_workers_run();
    EXPECT_FALSE(closed) << "close returned with buffers still at the device";
    // Close must not resubmit the buffers it got back.
    EXPECT_EQ(device.input_pending(), 2) << "no new buffers after close";
    // Only after the last two buffers fill can the closer thread finish.
    device.complete_input(2);
    closer.join();
    EXPECT_EQ(device.inputs_open(), 0);
    EXPECT_EQ(device.closed_with_pending(), 0);
}

TEST(CaptureOpen, FailsWithItsTextAndOpensNoDevice) {
    struct Case {
        const char* what;
        std::uint32_t rate;
        int channels;
        bool device_refuses;
    };
    const Case cases[] = {
        {"no channels", 11025, 0, false},
        {"three channels", 11025, 3, false},
        {"negative channels", 11025, -2, false},
        {"device refuses the format", 11025, 1, true},
        {"rate below the range", 3999, 1, false},
        {"rate a hostile server asks for", 0x7FFFFFFF, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryAudioBackend device;
        device.refuse_input(c.device_refuses);
        // Open replaces any prior text in the error string on failure.
        std::string error = "untouched";
        EXPECT_EQ(audio_capture_open(device, c.rate, c.channels, &error), nullptr);
        EXPECT_EQ(error, "Can't open audio input device");
        EXPECT_EQ(device.opens(), 0);
        // A null error pointer is allowed and still yields no capture.
        EXPECT_EQ(audio_capture_open(device, c.rate, c.channels, nullptr), nullptr);
    }
}

TEST(CaptureOpen, SuccessClearsTheErrorTextAndCloseOfNullDoesNothing) {
    MemoryAudioBackend device;
    std::string error = "stale";
    auto capture = audio_capture_open(device, 22050, 2, &error);
    ASSERT_TRUE(capture);
    // Success sets the error text to an empty string.
    EXPECT_EQ(error, "");
    EXPECT_EQ(device.inputs_open(), 1);
    device.set_input_auto_complete(true);
    audio_capture_close(std::move(capture));
    EXPECT_EQ(device.inputs_open(), 0);
    // Closing a null capture returns without doing anything.
    audio_capture_close(nullptr);
}

}  // namespace
}  // namespace vantik
