#pragma once
// Audio devices backed by sound files (sound_file.h), running in real time.
//
// Output: every submitted buffer is appended to the file (WAV, or FLAC by its name) at once
// and counts as played when its duration has passed after the buffer before it; the header
// is complete when the device closes. Each open creates (truncates) the file.
// Input: the file (WAV, FLAC, Ogg, ... at any rate and channel count) is the microphone,
// converted to the format asked for. Buffers are filled back to back from it, each done when
// its duration has passed after the one before; nothing is skipped. At the end of the file
// the last buffer is done part full, and the source has ended.
#include <string>

#include "core/audio/audio_device.h"

namespace vantik {

class SoundFileBackend : public AudioBackend {
public:
    // An empty path makes that direction fail to open.
    SoundFileBackend(std::string input_path, std::string output_path);

    std::unique_ptr<AudioInputDevice> open_input(std::uint32_t sample_rate, int channels) override;
    std::unique_ptr<AudioOutputDevice> open_output(std::uint32_t sample_rate,
                                                   int channels) override;

private:
    std::string input_path_;
    std::string output_path_;
};

}  // namespace vantik
