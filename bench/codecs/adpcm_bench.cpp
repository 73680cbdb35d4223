// Throughput of the ADPCM coder in MB of PCM per second, mono and stereo, with a memcpy of
// the same PCM bytes in the same run as a yardstick. Goal: decoding mono reaches 400 MB/s.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/codecs/adpcm.h"

namespace {

// Each call codes 1 MiB of PCM, 524288 16-bit samples, for one channel or two.
constexpr std::uint32_t kPcmBytes = 1 << 20;  // 1 MiB of PCM a call

std::vector<std::int16_t> speech_like_pcm() {
    // A few tones plus noise, so the step index moves as it does with real sound.
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 600);
    std::vector<std::int16_t> pcm(kPcmBytes / 2);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        // Samples are spaced as at 22050 a second.
        const double t = double(i) / 22050.0;
        const double v = 8000 * std::sin(2 * 3.14159265 * 300 * t) +
                         3000 * std::sin(2 * 3.14159265 * 1700 * t) + noise(rng);
        // Clamped to the int16 range before rounding, so noise peaks saturate instead of wrapping.
        pcm[i] = static_cast<std::int16_t>(std::lround(std::fmax(-32768, std::fmin(32767, v))));
    }
    return pcm;
}

void BM_AdpcmEncode(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const std::vector<std::int16_t> pcm = speech_like_pcm();
    // A quarter of the PCM size, 262144 bytes for the 1 MiB input.
    std::vector<std::uint8_t> coded(kPcmBytes / 4);
    // Not reset between iterations, so each call continues from the state the previous one left.
    vantik::AdpcmState codec{};
    for (auto _ : state) {
        vantik::adpcm_encode(channels, pcm.data(), kPcmBytes, codec, coded.data());
        // DoNotOptimize and ClobberMemory keep the coded output from being optimised away.
        benchmark::DoNotOptimize(coded.data());
        benchmark::ClobberMemory();
    }
    // Counts PCM bytes in every benchmark, so encode, decode and memcpy rates share one unit.
    state.SetBytesProcessed(state.iterations() * std::int64_t{kPcmBytes});
}

void BM_AdpcmDecode(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const std::vector<std::int16_t> pcm = speech_like_pcm();
    std::vector<std::uint8_t> coded(kPcmBytes / 4);
    vantik::AdpcmState encoder{};
    // Encoded once outside the loop with its own state; only decoding is timed.
    vantik::adpcm_encode(channels, pcm.data(), kPcmBytes, encoder, coded.data());
    std::vector<std::int16_t> out(kPcmBytes / 2);
    vantik::AdpcmState codec{};
    for (auto _ : state) {
        vantik::adpcm_decode(channels, coded.data(), kPcmBytes / 4, codec, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{kPcmBytes});
}

void BM_MemcpyPcm(benchmark::State& state) {
    const std::vector<std::int16_t> pcm = speech_like_pcm();
    std::vector<std::int16_t> out(pcm.size());
    for (auto _ : state) {
        std::memcpy(out.data(), pcm.data(), kPcmBytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{kPcmBytes});
}

BENCHMARK(BM_AdpcmEncode)->Arg(1)->Arg(2);
BENCHMARK(BM_AdpcmDecode)->Arg(1)->Arg(2);
BENCHMARK(BM_MemcpyPcm);

// Keeps each run's bytes per second so main can print the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> mb_per_s;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto bytes = run.counters.find("bytes_per_second");
            // Only plain iteration runs without errors; aggregates and failed runs are skipped.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred &&
                bytes != run.counters.end()) {
                // Keyed by full name with the argument, e.g. BM_AdpcmDecode/1; bytes_per_second
                // divided by 1e6 gives MB/s.
                mb_per_s[run.benchmark_name()] = bytes->second.value / 1e6;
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

    // operator[] yields 0 for a benchmark excluded by a filter, so its column prints 0.
    const double memcpy_rate = reporter.mb_per_s["BM_MemcpyPcm"];
    std::printf("\n%-16s %12s %12s %14s\n", "ADPCM", "mono MB/s", "stereo MB/s", "memcpy MB/s");
    for (const char* op : {"Encode", "Decode"}) {
        const std::string name = std::string("BM_Adpcm") + op;
        std::printf("%-16s %12.0f %12.0f %14.0f\n", op, reporter.mb_per_s[name + "/1"],
                    reporter.mb_per_s[name + "/2"], memcpy_rate);
    }
    // The goal is measured in MB of PCM produced per second by mono decoding.
    const double mono_decode = reporter.mb_per_s["BM_AdpcmDecode/1"];
    std::printf("mono decode %.0f MB/s of PCM: goal >= 400 %s\n", mono_decode,
                mono_decode >= 400 ? "met" : "NOT met");
    return 0;
}
