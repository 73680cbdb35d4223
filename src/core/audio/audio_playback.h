#pragma once
// AudioPlayback: the received IMA ADPCM stream, played on the output device.
//
// audio_playback_write() decodes each block at once with the playback's own decoder state
// (zero at open, carried across every block, dropped blocks included) and queues the PCM in a
// 51-slot single-producer single-consumer queue (at most 50 blocks). A worker thread hands
// queued blocks to the device, at most four at a time. It holds playback back until 25 blocks
// are queued, at open and again after every underflow; an underflow (a free device slot with
// nothing queued) writes "Wave output buffer underflow\n" to the debug output. Closing drops
// what has not played rather than wait for it.
//
// All functions are called from one thread (the connection thread).
#include <cstdint>
#include <memory>
#include <string>

#include "core/audio/audio_device.h"
#include "core/codecs/adpcm.h"

namespace vantik {

struct AudioPlaybackWorker;

// Closes on destruction as audio_playback_close does.
struct AudioPlayback {
    std::uint32_t sample_rate = 0;
    int channels = 0;
    std::unique_ptr<AudioPlaybackWorker> worker;
    AdpcmState decoder;  // zero at open, carried across every block

    AudioPlayback() = default;
    AudioPlayback(const AudioPlayback&) = delete;
    AudioPlayback& operator=(const AudioPlayback&) = delete;
    ~AudioPlayback();
};

// Opens the backend's default output device. channels must be 1 or 2. On failure returns null
// and sets *error_text (when given) to "Can't open audio output device"; on success clears it.
std::unique_ptr<AudioPlayback> audio_playback_open(AudioBackend& backend, std::uint32_t sample_rate,
                                                   int channels, std::string* error_text);

// Largest coded block of a stream: one second of sound (ADPCM carries two samples a byte),
// where a server's blocks carry tens of milliseconds. Fifty queued blocks then hold at most
// 50 seconds, 37 MiB at 192 kHz stereo; and no buffer keeps the device for long.
inline constexpr std::uint32_t max_sound_block(std::uint32_t sample_rate, int channels) {
    return sample_rate * static_cast<std::uint32_t>(channels) / 2;
}

// Decodes `bytes` bytes of ADPCM into a block of 4 * bytes PCM bytes and queues it. Returns
// false when the queue is full (the block is dropped; the decoder state has still advanced)
// or the block is over max_sound_block (dropped undecoded).
bool audio_playback_write(AudioPlayback& playback, const std::uint8_t* adpcm, std::uint32_t bytes);

// Closes the device within a fraction of a second: the device drops the sound it has not
// played yet (AudioOutputDevice::discard) and the queued blocks are released unplayed.
// Null does nothing.
void audio_playback_close(std::unique_ptr<AudioPlayback> playback);

}  // namespace vantik
