// Cost of decode_jpeg_frame against a bare libjpeg decode of the same bytes with the same
// parameters (RGB out, floating-point IDCT, one row a call) into one buffer allocated once.
// The ratio is the wrapper's price: memory source, error recovery, the picture's allocation
// and the timing line. Goal: ratio <= 1.05. Run with 2>/dev/null to drop the timing lines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "core/codecs/jpeg_encode.h"
#include "core/codecs/jpeg_frame.h"

namespace {

const int kSizes[][2] = {{640, 480}, {1920, 1080}};

// A camera-like frame: smooth shading with fine noise, JPEG quality 80.
std::vector<std::uint8_t> test_frame(int width, int height) {
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> grain(-6, 6);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / width + grain(rng), 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / height + grain(rng), 0, 255));
            p[2] = static_cast<std::uint8_t>(
                std::clamp(((x / 40 + y / 40) % 2) * 160 + 40 + grain(rng), 0, 255));
        }
    }
    return vantik::encode_jpeg_rgb(rgb.data(), width, height, 80);
}

void BM_DecodeJpegFrame(benchmark::State& state) {
    const auto& size = kSizes[state.range(0)];
    const std::vector<std::uint8_t> jpeg = test_frame(size[0], size[1]);
    for (auto _ : state) {
        std::int32_t width = 0;
        std::int32_t height = 0;
        auto picture = vantik::decode_jpeg_frame(jpeg.data(), jpeg.size(), width, height);
        if (picture == nullptr) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(picture.get());
    }
    state.SetLabel(std::to_string(size[0]) + "x" + std::to_string(size[1]));
}

void BM_BareLibjpeg(benchmark::State& state) {
    const auto& size = kSizes[state.range(0)];
    const std::vector<std::uint8_t> jpeg = test_frame(size[0], size[1]);
    const std::size_t row_bytes = static_cast<std::size_t>(size[0]) * 3;
    std::vector<std::uint8_t> picture(row_bytes * size[1]);
    jpeg_error_mgr err;
    for (auto _ : state) {
        jpeg_decompress_struct cinfo;
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
        jpeg_read_header(&cinfo, TRUE);
        cinfo.out_color_space = JCS_RGB;
        cinfo.dct_method = JDCT_FLOAT;
        jpeg_start_decompress(&cinfo);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = picture.data() + cinfo.output_scanline * row_bytes;
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        benchmark::DoNotOptimize(picture.data());
    }
    state.SetLabel(std::to_string(size[0]) + "x" + std::to_string(size[1]));
}

// Interleaved so both sides of each ratio see the same machine load; the summary takes the
// fastest of the repetitions, the one least disturbed by other work on the machine.
BENCHMARK(BM_DecodeJpegFrame)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_BareLibjpeg)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_DecodeJpegFrame)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_BareLibjpeg)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5);

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms_per_frame;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                // CPU time: on a shared machine the wall clock mostly measures the others.
                const double ms = run.GetAdjustedCPUTime() /
                                  benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
                const auto [it, fresh] =
                    ms_per_frame.emplace(run.run_name.function_name + "/" + run.run_name.args, ms);
                if (!fresh && ms < it->second) {
                    it->second = ms;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-13s %20s %16s %8s\n", "CPU per frame", "decode_jpeg_frame", "bare libjpeg",
                "ratio");
    for (int i = 0; i < 2; ++i) {
        const std::string arg = "/" + std::to_string(i);
        const double framed = reporter.ms_per_frame["BM_DecodeJpegFrame" + arg];
        const double bare = reporter.ms_per_frame["BM_BareLibjpeg" + arg];
        const std::string size = std::to_string(kSizes[i][0]) + "x" + std::to_string(kSizes[i][1]);
        std::printf("%-13s %17.3f ms %13.3f ms %8.3f\n", size.c_str(), framed, bare,
                    bare > 0 ? framed / bare : 0.0);
    }
    std::printf("goal: ratio <= 1.05\n");
    return 0;
}
