#include "core/audio/portaudio_backend.h"

#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace vantik {

namespace {

// PortAudio's open, start, stop and close are not safe to call from several threads at once;
// connections open and close their devices on threads of their own.
std::mutex& portaudio_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Runs `action` with standard error pointed at /dev/null: host APIs print their probing of
// absent devices and servers there.
template <typename Action>
auto without_stderr(Action action) {
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null_fd >= 0) {
        ::dup2(null_fd, STDERR_FILENO);
    }
    auto result = action();
    if (saved >= 0 && null_fd >= 0) {
        ::dup2(saved, STDERR_FILENO);
    }
    if (null_fd >= 0) {
        ::close(null_fd);
    }
    if (saved >= 0) {
        ::close(saved);
    }
    return result;
}

// PortAudio, initialised on first use and terminated at exit. Call with portaudio_mutex held.
bool portaudio_ready() {
    struct Library {
        bool ok = false;
        Library() {
            ok = without_stderr([] { return Pa_Initialize(); }) == paNoError;
        }
        ~Library() {
            if (ok) {
                Pa_Terminate();
            }
        }
    };
    static Library library;
    return library.ok;
}

// Submitted buffers on their way from the worker (the only producer) to the stream callback
// (the only consumer). The audio objects keep at most four buffers with a device.
class BufferRing {
public:
    bool push(AudioBuffer* buffer) {
        const unsigned write = write_.load(std::memory_order_relaxed);
        const unsigned after = (write + 1) % kSlots;
        if (after == read_.load(std::memory_order_acquire)) {
            return false;
        }
        slots_[write] = buffer;
        write_.store(after, std::memory_order_release);
        return true;
    }

    AudioBuffer* pop() {
        const unsigned read = read_.load(std::memory_order_relaxed);
        if (read == write_.load(std::memory_order_acquire)) {
            return nullptr;
        }
        AudioBuffer* buffer = slots_[read];
        read_.store((read + 1) % kSlots, std::memory_order_release);
        return buffer;
    }

private:
    static constexpr unsigned kSlots = 16;
    std::atomic<unsigned> read_{0};
    std::atomic<unsigned> write_{0};
    AudioBuffer* slots_[kSlots] = {};
};

// One PortAudio stream in one direction working through the submitted buffers in order.
// Only the callback touches `current_` and `offset_`.
class Stream {
public:
    ~Stream() {
        if (stream_) {
            std::lock_guard<std::mutex> lock(portaudio_mutex());
            Pa_StopStream(stream_);  // lets the sound already handed over play out
            Pa_CloseStream(stream_);
        }
    }

    bool open(bool input, std::uint32_t sample_rate, int channels) {
        input_ = input;
        frame_bytes_ = 2u * static_cast<unsigned>(channels);
        std::lock_guard<std::mutex> lock(portaudio_mutex());
        if (!portaudio_ready()) {
            return false;
        }
        const PaDeviceIndex device =
            input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
        if (device == paNoDevice) {
            return false;
        }
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        PaStreamParameters parameters{};
        parameters.device = device;
        parameters.channelCount = channels;
        parameters.sampleFormat = paInt16;
        parameters.suggestedLatency =
            info ? (input ? info->defaultHighInputLatency : info->defaultHighOutputLatency) : 0.1;
        PaStream* stream = nullptr;
        const PaError opened = without_stderr([&] {
            return Pa_OpenStream(&stream, input ? &parameters : nullptr,
                                 input ? nullptr : &parameters, sample_rate,
                                 paFramesPerBufferUnspecified, paNoFlag, &Stream::callback, this);
        });
        if (opened != paNoError) {
            return false;
        }
        if (Pa_StartStream(stream) != paNoError) {
            Pa_CloseStream(stream);
            return false;
        }
        stream_ = stream;
        return true;
    }

    void submit(AudioBuffer& buffer) {
        buffer.done.store(false, std::memory_order_relaxed);
        buffer.recorded = 0;
        if (!ring_.push(&buffer)) {
            buffer.done.store(true, std::memory_order_release);  // more than the ring holds
        }
    }

private:
    static int callback(const void* input, void* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* self) {
        auto& stream = *static_cast<Stream*>(self);
        if (stream.input_) {
            stream.record(static_cast<const std::uint8_t*>(input), frames * stream.frame_bytes_);
        } else {
            stream.play(static_cast<std::uint8_t*>(output), frames * stream.frame_bytes_);
        }
        return paContinue;
    }

    // Takes the next buffer when none is in hand; false when none is waiting.
    bool have_buffer() {
        if (!current_) {
            current_ = ring_.pop();
            offset_ = 0;
        }
        return current_ != nullptr;
    }

    void play(std::uint8_t* out, std::size_t bytes) {
        while (bytes > 0 && have_buffer()) {
            const std::size_t n = std::min<std::size_t>(bytes, current_->length - offset_);
            std::memcpy(out, current_->data + offset_, n);
            out += n;
            bytes -= n;
            offset_ += n;
            if (offset_ == current_->length) {
                current_->done.store(true, std::memory_order_release);
                current_ = nullptr;
            }
        }
        std::memset(out, 0, bytes);  // silence while nothing is waiting
    }

    void record(const std::uint8_t* in, std::size_t bytes) {
        if (!in) {
            return;
        }
        while (bytes > 0 && have_buffer()) {
            const std::size_t n = std::min<std::size_t>(bytes, current_->length - offset_);
            std::memcpy(current_->data + offset_, in, n);
            in += n;
            bytes -= n;
            offset_ += n;
            if (offset_ == current_->length) {
                current_->recorded = current_->length;
                current_->done.store(true, std::memory_order_release);
                current_ = nullptr;
            }
        }
        // Sound that arrives while no buffer is waiting is lost.
    }

    PaStream* stream_ = nullptr;
    bool input_ = false;
    unsigned frame_bytes_ = 2;
    BufferRing ring_;
    AudioBuffer* current_ = nullptr;
    std::size_t offset_ = 0;
};

class PortAudioOutput : public AudioOutputDevice {
public:
    bool open(std::uint32_t sample_rate, int channels) {
        return stream_.open(false, sample_rate, channels);
    }
    void submit(AudioBuffer& buffer) override { stream_.submit(buffer); }

private:
    Stream stream_;
};

class PortAudioInput : public AudioInputDevice {
public:
    bool open(std::uint32_t sample_rate, int channels) {
        return stream_.open(true, sample_rate, channels);
    }
    void submit(AudioBuffer& buffer) override { stream_.submit(buffer); }

private:
    Stream stream_;
};

}  // namespace

std::unique_ptr<AudioInputDevice> PortAudioBackend::open_input(std::uint32_t sample_rate,
                                                               int channels) {
    auto device = std::make_unique<PortAudioInput>();
    if (!device->open(sample_rate, channels)) {
        return nullptr;
    }
    return device;
}

std::unique_ptr<AudioOutputDevice> PortAudioBackend::open_output(std::uint32_t sample_rate,
                                                                 int channels) {
    auto device = std::make_unique<PortAudioOutput>();
    if (!device->open(sample_rate, channels)) {
        return nullptr;
    }
    return device;
}

}  // namespace vantik
