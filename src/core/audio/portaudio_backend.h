#pragma once
// The real default sound devices, through PortAudio (which reaches ALSA, PulseAudio,
// PipeWire or JACK).
//
// PortAudio is initialised once per process, on the first open. The messages ALSA and JACK
// print while probing are dropped through those libraries' own error hooks (for the whole
// process, which reaches them only through PortAudio); standard error is left alone. Each device is
// a blocking PortAudio stream served by a thread of its own that works through the submitted
// buffers in order: output writes them back to back and marks each done once the stream has taken
// it; input reads the stream into each in turn. While no buffer is waiting the stream is left
// alone: output underruns into silence, input overruns and loses that sound. Closing an output lets
// its sound play out without holding up other devices' opening and closing.
#include "core/audio/audio_device.h"

namespace vantik {

class PortAudioBackend : public AudioBackend {
public:
    std::unique_ptr<AudioInputDevice> open_input(std::uint32_t sample_rate, int channels) override;
    std::unique_ptr<AudioOutputDevice> open_output(std::uint32_t sample_rate,
                                                   int channels) override;
};

}  // namespace vantik
