#pragma once
// The wave-device layer under AudioCapture and AudioPlayback: what they rely on of a sound
// device, and nothing more.
//
// A backend opens the default input or output device for 16-bit PCM at a sample rate and
// channel count, or fails (returns null). The owner hands the device buffers with submit();
// the device works through them strictly in submission order (playing them back to back, or
// filling them with recorded sound) and marks each one done when it has finished with it.
// The owner polls is_done(); once it returns true the buffer, and for input its `recorded`
// byte count, belong to the owner again. A device is destroyed (closed) only when no buffer
// is with it. An output device told to discard() finishes its buffers within a fraction of
// a second without playing what has not started, so closing never waits for sound to play.
//
// submit() and is_done() are called from one thread (the audio object's worker); a device
// may finish buffers on a thread of its own.
#include <atomic>
#include <cstdint>
#include <memory>

namespace vantik {

// Sample rates an audio stream may be opened with. The rate comes from the server's
// stream start, so it bounds the buffer sizes a peer can ask for; real devices offer far
// less than this range anyway.
inline constexpr std::uint32_t kLowestSampleRate = 4000;
inline constexpr std::uint32_t kHighestSampleRate = 192000;

// One buffer lent to a device. The owner sets data and length before submit(); the device
// sets recorded (input) and then done, with release ordering.
struct AudioBuffer {
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;    // bytes to play, or room to record into
    std::uint32_t recorded = 0;  // input: bytes recorded, valid once done
    std::atomic<bool> done{false};
};

class AudioOutputDevice {
public:
    virtual ~AudioOutputDevice() = default;
    // Queues `buffer` to play after every buffer submitted before it. Clears its done flag.
    virtual void submit(AudioBuffer& buffer) = 0;
    // True once the device has finished playing `buffer`.
    virtual bool is_done(AudioBuffer& buffer) {
        return buffer.done.load(std::memory_order_acquire);
    }
    // The owner is closing: every buffer with the device, and any submitted later, is done
    // within a fraction of a second; sound not yet played is dropped. A device that keeps
    // the default plays its buffers out (a wrapper passes the call on to what it wraps).
    virtual void discard() {}
};

class AudioInputDevice {
public:
    virtual ~AudioInputDevice() = default;
    // Queues `buffer` to be filled after every buffer submitted before it. Recording runs from
    // open; sound that arrives while no buffer is with the device is lost.
    virtual void submit(AudioBuffer& buffer) = 0;
    // True once the device has filled `buffer` (buffer.recorded bytes, at most its length).
    virtual bool is_done(AudioBuffer& buffer) {
        return buffer.done.load(std::memory_order_acquire);
    }
    // True when the sound source has ended for good (a file read to its end); buffers
    // submitted from then on finish at once with nothing recorded. Live devices never end.
    virtual bool source_ended() { return false; }
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // The default input device recording 16-bit PCM, or null when it cannot be opened with
    // this format.
    virtual std::unique_ptr<AudioInputDevice> open_input(std::uint32_t sample_rate,
                                                         int channels) = 0;
    // The default output device playing 16-bit PCM, or null when it cannot be opened with
    // this format.
    virtual std::unique_ptr<AudioOutputDevice> open_output(std::uint32_t sample_rate,
                                                           int channels) = 0;
};

}  // namespace vantik
