#pragma once
// Helpers shared by the audio tests: a stderr catcher for the debug lines, polling with a
// generous time-out, and PCM / ADPCM test signals.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio_playback.h"
#include "core/codecs/adpcm.h"

namespace vantik::test {

// The underflow and overflow lines these tests count are debug output: switched on for
// the whole test program before any test starts a thread.
inline const bool debug_output_switched_on = ::setenv("VANTIK_DEBUG", "1", 1) == 0;

// Points file descriptor 2 at a temporary file while alive; text() reads what arrived.
class StderrCapture {
public:
    StderrCapture() {
        char path[] = "/tmp/vantik-stderr-XXXXXX";
        fd_ = ::mkstemp(path);
        ::unlink(path);
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd_, STDERR_FILENO);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(fd_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const {
        std::string out;
        char chunk[4096];
        off_t at = 0;
        for (;;) {
            const ssize_t n = ::pread(fd_, chunk, sizeof chunk, at);
            if (n <= 0) {
                return out;
            }
            out.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
    }

    int count(const std::string& line) const {
        const std::string all = text();
        int found = 0;
        for (std::size_t at = all.find(line); at != std::string::npos;
             at = all.find(line, at + line.size())) {
            ++found;
        }
        return found;
    }

private:
    int fd_ = -1;
    int saved_ = -1;
};

// Polls `done` every few milliseconds for up to `limit`; true once it holds.
template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A few idle pauses of the audio workers, to let a wrong submission happen if it would.
inline void let_workers_run() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// Interleaved 16-bit sines as little-endian bytes; the right channel at a different pitch.
inline std::vector<std::uint8_t> sine_pcm(std::uint32_t rate, int channels, std::size_t frames,
                                          double amplitude = 8000.0) {
    std::vector<std::uint8_t> pcm;
    pcm.reserve(frames * 2 * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            const double pitch = c == 0 ? 440.0 : 660.0;
            const double t = static_cast<double>(i) / rate;
            const auto v = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * pitch * t));
            const auto u = static_cast<std::uint16_t>(v);
            pcm.push_back(static_cast<std::uint8_t>(u & 0xFF));
            pcm.push_back(static_cast<std::uint8_t>(u >> 8));
        }
    }
    return pcm;
}

inline std::vector<std::int16_t> to_samples(const std::vector<std::uint8_t>& pcm) {
    std::vector<std::int16_t> samples(pcm.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
    }
    return samples;
}

inline std::vector<std::uint8_t> to_bytes(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> pcm;
    for (std::int16_t s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        pcm.push_back(static_cast<std::uint8_t>(u & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return pcm;
}

// One coder run over a whole stream, from the zero state.
inline std::vector<std::uint8_t> encode_all(int channels, const std::vector<std::uint8_t>& pcm) {
    const std::vector<std::int16_t> samples = to_samples(pcm);
    std::vector<std::uint8_t> out(pcm.size() / 4);
    AdpcmState state{};
    adpcm_encode(channels, samples.data(), static_cast<std::uint32_t>(samples.size() * 2), state,
                 out.data());
    return out;
}

inline std::vector<std::uint8_t> decode_all(int channels, const std::vector<std::uint8_t>& adpcm) {
    std::vector<std::int16_t> samples(adpcm.size() * 2);
    AdpcmState state{};
    adpcm_decode(channels, adpcm.data(), static_cast<std::uint32_t>(adpcm.size()), state,
                 samples.data());
    return to_bytes(samples);
}

// Makes sure every block written to a mono `playback` so far has gone to its device: writes
// 25 more blocks (coded silence, so prebuffering cannot hold anything back) and waits for the
// underflow that follows once the queue has run dry. False when it never comes.
inline bool flush_playback(AudioPlayback& playback, const StderrCapture& lines) {
    const char* underflow = "Wave output buffer underflow\n";
    const int before = lines.count(underflow);
    const std::vector<std::uint8_t> silence(384, 0);
    for (int i = 0; i < 25; ++i) {
        audio_playback_write(playback, silence.data(), 384);
    }
    // An underflow from before the flush also means the earlier blocks had all gone.
    return wait_until([&] { return lines.count(underflow) > before; });
}

}  // namespace vantik::test
