#pragma once
// Where the sound clients send ("ATxS") goes: nowhere, a WAV file, or the output device.
// play() never waits; a device that cannot keep up drops blocks instead of queueing them.
#include <cstdint>
#include <memory>
#include <string>

#include "core/audio/audio_device.h"

namespace vantik {

class SoundSink {
public:
    virtual ~SoundSink() = default;
    // Interleaved 16-bit samples.
    virtual void play(const std::int16_t* pcm, std::size_t samples) = 0;
};

std::unique_ptr<SoundSink> make_null_sink();
// Creates (truncates) `path`; the header gets its sizes when the sink is destroyed.
std::unique_ptr<SoundSink> make_wav_sink(const std::string& path, int sample_rate, int channels,
                                         std::string& error);
// The backend's default output device; null when it cannot be opened with this format.
std::unique_ptr<SoundSink> make_device_sink(AudioBackend& backend, int sample_rate, int channels);

}  // namespace vantik
