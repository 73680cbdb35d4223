// What recording costs the client: processor time per frame of the work a frame takes
// while it is only shown (decoding the received JPEG, as the connection engine does)
// against the same while it is also recorded (the JPEG and the frame's share of the
// received sound handed to a Recorder, which muxes and writes them on its own threads).
//
// 640x480 quality-75 frames of the server's test pattern, pre-encoded, arrive at 100 a
// second, with the received sound in blocks of 40 ms; as drawn (flat colours, which decode
// fast) and with a camera's sensor noise added (which decodes like a real scene). Blocks of
// showing and of recording alternate in one process; each is timed in the process's
// processor time, which counts the recorder's threads too, from before the recording
// starts until its file is finished.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/codecs/jpeg_encode.h"
#include "core/codecs/jpeg_frame.h"
#include "core/recording/recorder.h"
#include "server/test_pattern.h"

namespace vantik {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFramesPerSecond = 100;
constexpr int kFramesPerBlock = 300;
constexpr std::uint32_t kSoundRate = 22050;

constexpr int kFramesPerSoundBlock = 4;

// A second of the test pattern's frames, JPEG-encoded; with `noise`, each pixel off by up
// to +-12 levels as a camera's sensor makes it.
std::vector<std::vector<std::uint8_t>> encode_frames(bool noise) {
    std::vector<std::vector<std::uint8_t>> all;
    std::vector<std::uint8_t> rgb;
    std::mt19937 random(7);
    for (std::uint32_t i = 0; i < 60; ++i) {
        render_test_pattern(kWidth, kHeight, i, 12 * 3600, rgb);
        if (noise) {
            for (std::uint8_t& level : rgb) {
                level = static_cast<std::uint8_t>(std::clamp(
                    static_cast<int>(level) + static_cast<int>(random() % 25) - 12, 0, 255));
            }
        }
        all.push_back(encode_jpeg_rgb(rgb.data(), kWidth, kHeight, 75));
    }
    return all;
}

double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One block of frames at the pace of a stream; the processor time per frame. With a
// recording path, every frame and its sound go into a recording there too.
double run_block(const std::vector<std::vector<std::uint8_t>>& frames,
                 const std::string* recording_path, std::int64_t& dropped) {
    const double start_cpu = process_cpu_ms();
    std::unique_ptr<Recorder> recorder;
    if (recording_path != nullptr) {
        std::string error;
        recorder = Recorder::start(*recording_path, RecordingFormat{}, error);
        if (!recorder) {
            std::fprintf(stderr, "recording: %s\n", error.c_str());
            std::exit(1);
        }
    }
    // The received sound of a few frames' time, 16-bit mono.
    const std::vector<std::uint8_t> sound(2 * kSoundRate * kFramesPerSoundBlock / kFramesPerSecond,
                                          0);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kFramesPerBlock; ++i) {
        const std::vector<std::uint8_t>& jpeg = frames[static_cast<std::size_t>(i) % frames.size()];
        std::int32_t width = 0;
        std::int32_t height = 0;
        auto pixels = decode_jpeg_frame(jpeg.data(), jpeg.size(), width, height);
        benchmark::DoNotOptimize(pixels.get());
        if (recorder) {
            recorder->add_picture(jpeg, width, height);
            if (i % kFramesPerSoundBlock == 0) {
                recorder->add_sound(SoundTrack::received, sound, kSoundRate, 1);
            }
        }
        std::this_thread::sleep_until(
            start + std::chrono::microseconds((i + 1) * 1000000 / kFramesPerSecond));
    }
    if (recorder) {
        const RecordingSummary summary = recorder->finish();
        dropped += summary.dropped_pictures;
        if (!summary.error.empty()) {
            std::fprintf(stderr, "recording: %s\n", summary.error.c_str());
            std::exit(1);
        }
    }
    return (process_cpu_ms() - start_cpu) / kFramesPerBlock;
}

void BM_RecordingCost(benchmark::State& state) {
    char folder[] = "/tmp/vantik-recording-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = std::string(folder) + "/bench.mkv";
    const std::vector<std::vector<std::uint8_t>> frames = encode_frames(state.range(0) != 0);
    std::size_t bytes = 0;
    for (const auto& frame : frames) {
        bytes += frame.size();
    }
    double showing = 0;
    double recording = 0;
    std::int64_t dropped = 0;
    int pairs = 0;
    for (auto _ : state) {
        showing += run_block(frames, nullptr, dropped);
        recording += run_block(frames, &path, dropped);
        ++pairs;
    }
    std::remove(path.c_str());
    ::rmdir(folder);
    state.counters["showing_cpu_ms_per_frame"] = showing / pairs;
    state.counters["recording_cpu_ms_per_frame"] = recording / pairs;
    state.counters["ratio"] = recording / showing;
    state.counters["dropped_pictures"] = static_cast<double>(dropped);
    state.counters["jpeg_kib"] =
        static_cast<double>(bytes) / static_cast<double>(frames.size()) / 1024.0;
}
// Argument: 0 the test pattern as drawn, 1 with sensor noise.
BENCHMARK(BM_RecordingCost)->Arg(0)->Arg(1)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantik

BENCHMARK_MAIN();
