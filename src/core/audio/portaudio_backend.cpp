#include "core/audio/portaudio_backend.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vantik {

namespace {

// PortAudio's initialisation, open, start and close are not safe to call from several threads
// at once; connections open and close their devices on threads of their own. Calls that
// concern one open stream (read, write, stop) need no lock.
std::mutex& portaudio_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Probing absent devices and sound servers, the host APIs' libraries print their findings on
// standard error. Their own hooks take those lines instead, and drop them: what matters comes
// back as PortAudio's return codes. Standard error itself stays untouched, so other threads'
// lines are never lost. ALSA is linked; JACK's hooks are looked up, as PortAudio may have been
// built without it.
void silent_alsa_error(const char*, int, const char*, int, const char*, ...) {}
void silent_jack_message(const char*) {}

void silence_host_libraries() {
    snd_lib_error_set_handler(silent_alsa_error);
    using JackMessageHook = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (void* hook = ::dlsym(RTLD_DEFAULT, name)) {
            reinterpret_cast<JackMessageHook>(hook)(silent_jack_message);
        }
    }
}

// PortAudio, initialised on first use and terminated at exit. Call with portaudio_mutex held.
bool portaudio_ready() {
    struct Library {
        bool ok = false;
        Library() {
            silence_host_libraries();
            ok = Pa_Initialize() == paNoError;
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

// One blocking PortAudio stream in one direction with a thread of its own that works through
// the submitted buffers in order: it writes each to the stream, or reads the stream into it,
// and then marks it done. The device is thus fed or drained only while buffers are waiting,
// and sound goes through in order even on a device that runs faster than real time. Output
// is written in pieces of at most kWritePiece of sound, so a discard takes effect between
// them and closing never waits for long buffers to play.
class Stream {
public:
    ~Stream() {
        if (!stream_) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        thread_.join();
        // Stopping lets the sound already handed over play out, for as long as the device's
        // latency; after a discard it is dropped at once. It concerns this stream alone, as
        // its reads and writes do, so it runs outside the lock: other connections open and
        // close their devices meanwhile.
        if (discarding_.load(std::memory_order_acquire)) {
            Pa_AbortStream(stream_);
        } else {
            Pa_StopStream(stream_);
        }
        std::lock_guard<std::mutex> lock(portaudio_mutex());
        Pa_CloseStream(stream_);
    }

    bool open(bool input, std::uint32_t sample_rate, int channels) {
        input_ = input;
        sample_rate_ = sample_rate == 0 ? 1 : sample_rate;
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
        if (Pa_OpenStream(&stream, input ? &parameters : nullptr, input ? nullptr : &parameters,
                          sample_rate, paFramesPerBufferUnspecified, paNoFlag, nullptr,
                          nullptr) != paNoError) {
            return false;
        }
        if (Pa_StartStream(stream) != paNoError) {
            Pa_CloseStream(stream);
            return false;
        }
        stream_ = stream;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            Pa_AbortStream(stream);
            Pa_CloseStream(stream);
            stream_ = nullptr;
            return false;
        }
        return true;
    }

    void submit(AudioBuffer& buffer) {
        buffer.done.store(false, std::memory_order_relaxed);
        buffer.recorded = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_.push_back(&buffer);
        }
        wake_.notify_all();
    }

    void discard() {
        discarding_.store(true, std::memory_order_release);
        wake_.notify_all();
    }

private:
    static constexpr int kWritePieceMs = 50;

    // Writes one buffer in pieces, stopping between them once discarded.
    PaError write(const AudioBuffer& buffer, unsigned long frames) {
        const unsigned long piece = std::max(1ul, sample_rate_ * kWritePieceMs / 1000ul);
        unsigned long written = 0;
        while (written < frames && !discarding_.load(std::memory_order_acquire)) {
            const unsigned long step = std::min(piece, frames - written);
            const PaError result =
                Pa_WriteStream(stream_, buffer.data + written * frame_bytes_, step);
            if (result != paNoError && result != paOutputUnderflowed) {
                return result;
            }
            written += step;
        }
        return paNoError;
    }

    void run() {
        for (;;) {
            AudioBuffer* buffer = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
                if (waiting_.empty()) {
                    return;
                }
                buffer = waiting_.front();
                waiting_.pop_front();
            }
            const unsigned long frames = buffer->length / frame_bytes_;
            PaError result;
            if (input_) {
                result = Pa_ReadStream(stream_, buffer->data, frames);
                // An overflow still delivers the frames read; only earlier sound was lost.
                if (result == paInputOverflowed) {
                    result = paNoError;
                }
                buffer->recorded = static_cast<std::uint32_t>(frames * frame_bytes_);
            } else {
                result = write(*buffer, frames);
            }
            if (result != paNoError && !discarding_.load(std::memory_order_acquire)) {
                // The device has failed (unplugged, say): go on as a silent device in real
                // time, so that the worker neither spins nor waits for ever.
                if (input_) {
                    std::memset(buffer->data, 0, buffer->recorded);
                }
                std::this_thread::sleep_for(
                    std::chrono::microseconds(std::uint64_t{frames} * 1000000u / sample_rate_));
            }
            buffer->done.store(true, std::memory_order_release);
        }
    }

    PaStream* stream_ = nullptr;
    bool input_ = false;
    std::uint32_t sample_rate_ = 1;
    unsigned frame_bytes_ = 2;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<AudioBuffer*> waiting_;
    bool closing_ = false;
    std::atomic<bool> discarding_{false};
};

class PortAudioOutput : public AudioOutputDevice {
public:
    bool open(std::uint32_t sample_rate, int channels) {
        return stream_.open(false, sample_rate, channels);
    }
    void submit(AudioBuffer& buffer) override { stream_.submit(buffer); }
    void discard() override { stream_.discard(); }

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
