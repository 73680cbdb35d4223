#pragma once
// Audio devices backed by WAV files, running in real time.
//
// Output: every submitted buffer is appended to the WAV file at once and counts as played
// when its duration has passed after the buffer before it; the header gets its sizes when the
// device closes. Each open creates (truncates) the file.
// Input: the WAV file is the microphone. Buffers are filled back to back from the file, each
// done when its duration has passed after the one before; nothing is skipped. At the end of
// the data the last buffer is done part full, and the source has ended. The file's format
// must equal the one asked for, else the open fails.
#include <string>

#include "core/audio/audio_device.h"

namespace vantik {

class WavFileBackend : public AudioBackend {
public:
    // An empty path makes that direction fail to open.
    WavFileBackend(std::string input_path, std::string output_path);

    std::unique_ptr<AudioInputDevice> open_input(std::uint32_t sample_rate, int channels) override;
    std::unique_ptr<AudioOutputDevice> open_output(std::uint32_t sample_rate,
                                                   int channels) override;

private:
    std::string input_path_;
    std::string output_path_;
};

}  // namespace vantik
