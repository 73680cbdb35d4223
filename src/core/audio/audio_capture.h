#pragma once
// AudioCapture: the local microphone, delivered as IMA ADPCM blocks.
//
// A worker thread keeps up to four buffers of audio_block_size() bytes with the input device
// and moves each filled one into a 51-slot single-producer single-consumer queue (at most 50
// blocks). The connection thread takes blocks out with audio_capture_read(), which codes them
// with the capture's own encoder state (zero at open, carried across every block). When the
// queue is full a filled buffer is dropped, "Wave input buffer overflow\n" goes to the debug
// output once, and no new buffers are given to the device until 25 or fewer blocks are queued.
//
// All functions are called from one thread (the connection thread).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/audio/audio_device.h"
#include "core/codecs/adpcm.h"

namespace vantik {

struct AudioCaptureWorker;

// Closes on destruction as audio_capture_close does.
struct AudioCapture {
    std::uint32_t sample_rate = 0;
    int channels = 0;
    std::unique_ptr<AudioCaptureWorker> worker;
    AdpcmState encoder;  // zero at open, carried across every block

    AudioCapture() = default;
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;
    ~AudioCapture();
};

// Bytes in one capture buffer: 64 ms of 16-bit PCM rounded up to a multiple of 256
// (1536 at 11025 Hz mono ... 11520 at 44100 Hz stereo).
std::uint32_t audio_block_size(std::uint32_t sample_rate, int channels);

// Opens the backend's default input device. channels must be 1 or 2. On failure returns null
// and sets *error_text (when given) to "Can't open audio input device"; on success clears it.
std::unique_ptr<AudioCapture> audio_capture_open(AudioBackend& backend, std::uint32_t sample_rate,
                                                 int channels, std::string* error_text);

// Takes the oldest recorded block, if any, and replaces `block` with its ADPCM coding (a
// quarter of the recorded length). Returns false, leaving `block` empty, when none is waiting.
bool audio_capture_read(AudioCapture& capture, std::vector<std::uint8_t>& block);

// True once the sound source has ended (a file device read to its end) and every block it
// recorded has been read. A live microphone never finishes.
bool audio_capture_finished(const AudioCapture& capture);

// Stops the worker once the buffers with the device are filled, closes the device and
// releases every block not yet read. Null does nothing.
void audio_capture_close(std::unique_ptr<AudioCapture> capture);

}  // namespace vantik
