// One About animation frame against a baseline in the same run: the same frame with the
// smoothing written straight from its definition (all 25 weights, bounds checked per
// neighbour). Prints both times and their ratio; the frame's goal is under 1 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/about/about_animation.h"

namespace {

using vantik::kAboutCanvasSize;
using vantik::kAboutHeight;
using vantik::kAboutWidth;

// Recomputes every channel of every pixel as a weighted mean of its 5x5 neighbourhood, reading
// from work and writing to display, with a bounds check for each neighbour.
void definition_smooth(const std::uint8_t* work, std::uint8_t* display) {
    // Indexed [dy + 2][dx + 2]; the last two rows are zero, so neighbours at dy 1 and 2 are
    // visited and checked but add nothing.
    static const int weights[5][5] = {
        {1, 2, 5, 2, 1}, {2, 5, 255, 5, 2}, {1, 2, 5, 2, 1}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0},
    };
    for (int y = 0; y < kAboutHeight; ++y) {
        for (int x = 0; x < kAboutWidth; ++x) {
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                int weight_sum = 0;
                for (int dy = -2; dy <= 2; ++dy) {
                    for (int dx = -2; dx <= 2; ++dx) {
                        int nx = x + dx;
                        int ny = y + dy;
                        // Neighbours outside the canvas leave both sums, so edge pixels divide by
                        // less: at (0, 0) only dy 0..2 and dx 0..2 remain, and weight_sum is 5 + 2
                        // + 1 = 8.
                        if (nx < 0 || nx >= kAboutWidth || ny < 0 || ny >= kAboutHeight) {
                            continue;
                        }
                        // Rows are addressed from the bottom, 159 - ny, at 960 bytes a row and 3
                        // bytes a pixel; the write below uses the same layout.
                        sum += weights[dy + 2][dx + 2] * work[(159 - ny) * 960 + 3 * nx + c];
                        weight_sum += weights[dy + 2][dx + 2];
                    }
                }
                display[(159 - y) * 960 + 3 * x + c] =
                    static_cast<std::uint8_t>(weight_sum == 0 ? 0 : sum / weight_sum);
            }
        }
    }
}

void BM_AboutFrame(benchmark::State& state) {
    vantik::AboutAnimation about;
    for (int i = 0; i < 100; ++i) {  // some text and sparks on the canvas
        about.frame();
    }
    for (auto _ : state) {
        about.frame();
        benchmark::DoNotOptimize(about.display());
    }
}
BENCHMARK(BM_AboutFrame);

void BM_BaselineFrameFromDefinition(benchmark::State& state) {
    std::vector<std::uint8_t> work(kAboutCanvasSize, 0);
    std::vector<std::uint8_t> display(kAboutCanvasSize, 0);
    unsigned seed = 1;
    for (auto _ : state) {
        // Each iteration starts from the previous result, so the smoothed image carries over from
        // frame to frame.
        std::memcpy(work.data(), display.data(), kAboutCanvasSize);
        for (int i = 0; i < 40; ++i) {
            // A linear congruential step seeded with 1, so every run draws the same 40 positions;
            // x falls in 1..318 and y in 1..158, e.g. the first seed, 1103527590, gives (175, 91).
            seed = seed * 1103515245u + 12345u;
            vantik::about_set_pixel(work.data(), static_cast<int>(seed % 318) + 1,
                                    static_cast<int>((seed >> 16) % 158) + 1, {0, 128, 0});
        }
        definition_smooth(work.data(), display.data());
        benchmark::DoNotOptimize(display.data());
    }
}
BENCHMARK(BM_BaselineFrameFromDefinition);

struct Times {
    double real_ns = 0;
    double cpu_ns = 0;
};

// Keeps each benchmark's time per iteration (the mean when repeated) for the ratio
// printed at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Keeps single runs (empty aggregate name) and the mean of repeated runs, keyed by
            // function name, so a later match overwrites an earlier one.
            if (run.aggregate_name.empty() || run.aggregate_name == "mean") {
                // Adjusted times are per iteration in the benchmark's time unit; neither benchmark
                // sets one, so they are nanoseconds, which main divides by 1e6.
                times[run.run_name.function_name] = {run.GetAdjustedRealTime(),
                                                     run.GetAdjustedCPUTime()};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Times> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto frame = reporter.times.find("BM_AboutFrame");
    auto baseline = reporter.times.find("BM_BaselineFrameFromDefinition");
    // Either benchmark can be excluded by a filter flag; the summary then prints nothing.
    if (frame != reporter.times.end() && baseline != reporter.times.end()) {
        const Times& f = frame->second;
        const Times& b = baseline->second;
        std::printf("About frame: %.3f ms real, %.3f ms CPU (goal under 1 ms)\n", f.real_ns / 1e6,
                    f.cpu_ns / 1e6);
        std::printf("Baseline frame from the definition: %.3f ms real, %.3f ms CPU\n",
                    b.real_ns / 1e6, b.cpu_ns / 1e6);
        // The speed-up is baseline CPU time over frame CPU time, e.g. 4.0 ms against 0.5 ms prints
        // 8.0x.
        if (f.cpu_ns > 0) {
            std::printf("Speed-up over the baseline (CPU time): %.1fx\n", b.cpu_ns / f.cpu_ns);
        }
    }
    return 0;
}
