#pragma once
// The real default sound devices, through PortAudio (which reaches ALSA, PulseAudio,
// PipeWire or JACK).
//
// PortAudio is initialised once per process, on the first open, with its probing messages
// kept off standard error. Each device is a PortAudio stream whose callback works through the
// submitted buffers in order: output plays them back to back (silence while none is waiting)
// and marks each done once consumed; input fills them in turn and drops what arrives while
// none is waiting.
#include "core/audio/audio_device.h"

namespace vantik {

class PortAudioBackend : public AudioBackend {
public:
    std::unique_ptr<AudioInputDevice> open_input(std::uint32_t sample_rate, int channels) override;
    std::unique_ptr<AudioOutputDevice> open_output(std::uint32_t sample_rate,
                                                   int channels) override;
};

}  // namespace vantik
