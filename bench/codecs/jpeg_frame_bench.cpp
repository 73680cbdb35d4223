// Cost of decode_jpeg_frame against a bare libjpeg decode of the same bytes with the same
// parameters (RGB out, floating-point IDCT, one row a call) into one buffer allocated once.
// The ratio is the wrapper's price: memory source, error recovery, the picture's allocation
// and the timing line. Goal: ratio <= 1.05. Run with 2>/dev/null to drop the timing lines.
//
// The two decodes alternate frame by frame, each timed in the thread's processor time, so
// both sides of the ratio see the same machine at the same moments; the ratio is that of the
// two sums. The median of five repetitions is reported.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The baseline: libjpeg's own memory source and error manager, the buffer allocated once.
void bare_decode(const std::vector<std::uint8_t>& jpeg, std::vector<std::uint8_t>& picture,
                 std::size_t row_bytes) {
    jpeg_error_mgr err;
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

void BM_DecodeAgainstBare(benchmark::State& state) {
    const auto& size = kSizes[state.range(0)];
    const std::vector<std::uint8_t> jpeg = test_frame(size[0], size[1]);
    const std::size_t row_bytes = static_cast<std::size_t>(size[0]) * 3;
    std::vector<std::uint8_t> picture(row_bytes * size[1]);
    double framed_ms = 0;
    double bare_ms = 0;
    for (auto _ : state) {
        const double t0 = thread_cpu_ms();
        std::int32_t width = 0;
        std::int32_t height = 0;
        auto decoded = vantik::decode_jpeg_frame(jpeg.data(), jpeg.size(), width, height);
        if (decoded == nullptr) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(decoded.get());
        decoded.reset();  // releasing the picture is part of the wrapper's price
        const double t1 = thread_cpu_ms();
        bare_decode(jpeg, picture, row_bytes);
        const double t2 = thread_cpu_ms();
        framed_ms += t1 - t0;
        bare_ms += t2 - t1;
    }
    const auto frames = static_cast<double>(state.iterations());
    state.counters["framed_ms"] = framed_ms / frames;
    state.counters["bare_ms"] = bare_ms / frames;
    state.counters["ratio"] = bare_ms > 0 ? framed_ms / bare_ms : 0.0;
    state.SetLabel(std::to_string(size[0]) + "x" + std::to_string(size[1]));
}

BENCHMARK(BM_DecodeAgainstBare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5);

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    struct Figures {
        double framed_ms = 0;
        double bare_ms = 0;
        double ratio = 0;
    };
    Figures median[2];

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                const int index = run.run_name.args == "1" ? 1 : 0;
                median[index] = {run.counters.at("framed_ms"), run.counters.at("bare_ms"),
                                 run.counters.at("ratio")};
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
        const auto& figures = reporter.median[i];
        const std::string size = std::to_string(kSizes[i][0]) + "x" + std::to_string(kSizes[i][1]);
        std::printf("%-13s %17.3f ms %13.3f ms %8.3f\n", size.c_str(), figures.framed_ms,
                    figures.bare_ms, figures.ratio);
    }
    std::printf("goal: ratio <= 1.05 (median of five repetitions, decodes alternating)\n");
    return 0;
}
