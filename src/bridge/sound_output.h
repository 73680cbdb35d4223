#pragma once
// The bridge's sound card: what the connection would play on a speaker is handed, block by
// block, to a SoundSink instead. Each buffer counts as played once its duration has passed
// after the one before it, so the playback in front of it runs at the camera's pace as it
// would on a real device, with no bursts. The microphone is the camera's TalkLine, when it
// has one (talk-back from a browser); without it inputs do not open.
#include <chrono>
#include <cstdint>
#include <memory>

#include "bridge/camera.h"
#include "bridge/talk_line.h"
#include "core/audio/audio_device.h"

namespace vantik::bridge {

class SoundSink {
public:
    virtual ~SoundSink() = default;
    // Called on the playback's worker thread with every buffer as it starts playing.
    virtual void on_sound(const SoundBlock& block) = 0;
};

class SoundOutputBackend : public AudioBackend {
public:
    explicit SoundOutputBackend(SoundSink& sink, std::shared_ptr<TalkLine> talk = nullptr)
        : sink_(sink), talk_(std::move(talk)) {}
    std::unique_ptr<AudioInputDevice> open_input(std::uint32_t sample_rate, int channels) override;
    std::unique_ptr<AudioOutputDevice> open_output(std::uint32_t sample_rate,
                                                   int channels) override;

private:
    SoundSink& sink_;
    std::shared_ptr<TalkLine> talk_;
};

}  // namespace vantik::bridge
