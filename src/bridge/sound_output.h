#pragma once
// The bridge's sound card: what the connection would play on a speaker is handed, block by
// block, to a SoundSink instead. Each buffer counts as played once its duration has passed
// after the one before it, so the playback in front of it runs at the camera's pace as it
// would on a real device, with no bursts. There is no microphone: inputs do not open.
#include <chrono>
#include <cstdint>
#include <memory>

#include "bridge/camera.h"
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
    explicit SoundOutputBackend(SoundSink& sink) : sink_(sink) {}
    std::unique_ptr<AudioInputDevice> open_input(std::uint32_t sample_rate, int channels) override;
    std::unique_ptr<AudioOutputDevice> open_output(std::uint32_t sample_rate,
                                                   int channels) override;

private:
    SoundSink& sink_;
};

}  // namespace vantik::bridge
