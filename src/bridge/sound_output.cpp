#include "bridge/sound_output.h"

#include <deque>
#include <utility>

namespace vantik::bridge {

namespace {

// The blocks a playback holds back before it starts, and so about how long ago the first
// block of a run arrived when it is submitted (see AudioPlayback).
constexpr int kPlaybackPrebufferBlocks = 25;

class PacedOutput : public AudioOutputDevice {
public:
    PacedOutput(SoundSink& sink, std::uint32_t sample_rate, int channels)
        : sink_(sink), sample_rate_(sample_rate), channels_(channels) {}

    void submit(AudioBuffer& buffer) override {
        const std::size_t frames = buffer.length / (2u * static_cast<std::uint32_t>(channels_));
        const auto duration = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(frames) / sample_rate_));
        const Clock::time_point now = Clock::now();
        if (finish_ < now) {
            // A new run: the device had nothing left to play.
            finish_ = now;
            captured_ = now - duration * kPlaybackPrebufferBlocks;
        }
        SoundBlock block;
        block.samples = reinterpret_cast<const std::int16_t*>(buffer.data);
        block.frames = frames;
        block.sample_rate = static_cast<int>(sample_rate_);
        block.channels = channels_;
        block.captured = captured_;
        sink_.on_sound(block);
        captured_ += duration;
        finish_ += duration;
        playing_.emplace_back(&buffer, finish_);
    }

    bool is_done(AudioBuffer& buffer) override {
        for (auto it = playing_.begin(); it != playing_.end(); ++it) {
            if (it->first == &buffer) {
                if (Clock::now() < it->second) {
                    return false;
                }
                playing_.erase(it);
                return true;
            }
        }
        return true;
    }

private:
    SoundSink& sink_;
    const std::uint32_t sample_rate_;
    const int channels_;
    Clock::time_point finish_;    // when the last buffer submitted has played
    Clock::time_point captured_;  // arrival of the next buffer's first sample
    std::deque<std::pair<AudioBuffer*, Clock::time_point>> playing_;
};

}  // namespace

std::unique_ptr<AudioInputDevice> SoundOutputBackend::open_input(std::uint32_t sample_rate,
                                                                 int channels) {
    return talk_ ? talk_->open(sample_rate, channels) : nullptr;
}

std::unique_ptr<AudioOutputDevice> SoundOutputBackend::open_output(std::uint32_t sample_rate,
                                                                   int channels) {
    return std::make_unique<PacedOutput>(sink_, sample_rate, channels);
}

}  // namespace vantik::bridge
