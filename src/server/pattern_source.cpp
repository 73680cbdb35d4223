// The "--video test" source: the test pattern drawn at every size asked for, 30 a second.
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "server/test_pattern.h"
#include "server/video_source.h"

namespace vantik {

namespace {

// 33 ms gives 1000 / 33, about 30 frames a second.
constexpr std::uint32_t kFrameIntervalMs = 33;  // about 30 pictures a second
constexpr FrameSize kDefaultSize = {640, 480};

// Seconds since local midnight; for example, 13:05:20 gives 13*3600 + 5*60 + 20 = 47120. It is
// passed to the pattern as its clock.
int seconds_of_day() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

class PatternSource final : public VideoSource {
public:
    std::string name() const override { return "Test pattern"; }

    FrameSize current_size() const override {
        std::lock_guard lock(mutex_);
        return size_;
    }

    bool resizable() const override { return true; }

    bool capture(const std::vector<FrameSize>& sizes, std::vector<SourceFrame>& frames,
                 const std::atomic<bool>& stop) override {
        // Wait for the next tick; a late caller is not made to catch up.
        for (;;) {
            const std::uint32_t now = monotonic_ms();
            // Unsigned subtraction gives the right gap even when the millisecond counter wraps.
            const std::uint32_t waited = now - last_frame_ms_;
            if (!started_ || waited >= kFrameIntervalMs) {
                // A caller less than two intervals late keeps the fixed cadence, while a later one
                // restarts it from now. With last 1000: now 1040 sets 1033, and now 1100 sets
                // 1100.
                last_frame_ms_ = started_ && waited < 2 * kFrameIntervalMs
                                     ? last_frame_ms_ + kFrameIntervalMs
                                     : now;
                started_ = true;
                break;
            }
            if (stop.load()) {
                return false;
            }
            // Sleeps only the rest of the interval (waited 10 gives 23 ms), then loops to look at
            // the stop flag again.
            std::this_thread::sleep_for(std::chrono::milliseconds(kFrameIntervalMs - waited));
        }
        const int clock = seconds_of_day();
        for (const FrameSize& size : sizes) {
            SourceFrame frame;
            frame.size = size;
            render_test_pattern(size.width, size.height, counter_, clock, frame.rgb);
            frames.push_back(std::move(frame));
        }
        // The counter moves once per tick, so every size drawn in one call shows the same frame
        // number.
        ++counter_;
        // An empty request leaves the reported size as it was.
        if (!sizes.empty()) {
            std::lock_guard lock(mutex_);
            size_ = sizes.back();
        }
        return true;
    }

private:
    // Guards only size_, which current_size reads; the other fields are touched only inside
    // capture.
    mutable std::mutex mutex_;
    FrameSize size_ = kDefaultSize;
    std::uint32_t counter_ = 0;
    std::uint32_t last_frame_ms_ = 0;
    bool started_ = false;
};

}  // namespace

std::unique_ptr<VideoSource> make_test_pattern_source() {
    return std::make_unique<PatternSource>();
}

}  // namespace vantik
