#pragma once
// Where the sound sent to clients ("ARxS") comes from, in blocks of kAudioBlockMs.
//
// read_block() never waits: it returns the next block once its time has come, so the
// client's thread can poll it between messages. Each client's stream has a source of its
// own. The tone and the sound file are paced by the monotonic clock; a device is paced by
// its own recording.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/audio/audio_device.h"

namespace vantik {

// 20 ms blocks: 25 of them (what the client buffers before it plays) are half a second.
inline constexpr int kAudioBlockMs = 20;
inline constexpr double kToneFrequency = 440.0;

// Frames (samples per channel) in one block at `sample_rate`: an even count, so a mono
// block codes to whole ADPCM bytes.
int audio_block_frames(int sample_rate);

class SoundSource {
public:
    virtual ~SoundSource() = default;
    virtual int sample_rate() const = 0;
    virtual int channels() const = 0;
    // The next block of interleaved 16-bit samples if it is due now; false otherwise.
    virtual bool read_block(std::vector<std::int16_t>& pcm) = 0;
};

// A sine of `frequency` Hz at half of full scale, the same on every channel.
std::unique_ptr<SoundSource> make_tone_source(int sample_rate, int channels,
                                              double frequency = kToneFrequency);
// The file named by an --audio-in argument ("file:PATH" or "wav:PATH"); empty for the others.
std::string sound_file_path(const std::string& argument);
// True when `path` is a sound file the server can play; else false with its name and the
// reason in `error`. Done at start-up, so a bad file is refused before any client asks.
bool check_sound_file(const std::string& path, std::string& error);
// A sound file (sound_file.h: WAV, FLAC, Ogg, ...), played in a loop, converted to
// `sample_rate` and `channels`.
std::unique_ptr<SoundSource> make_file_source(const std::string& path, int sample_rate,
                                              int channels, std::string& error);
// The backend's default input device; null when it cannot be opened with this format.
std::unique_ptr<SoundSource> make_device_source(AudioBackend& backend, int sample_rate,
                                                int channels);

// Fills `frames` frames of a sine into `pcm` from `phase` (radians, advanced in place).
void generate_tone(int sample_rate, int channels, double frequency, double& phase, int frames,
                   std::vector<std::int16_t>& pcm);

}  // namespace vantik
