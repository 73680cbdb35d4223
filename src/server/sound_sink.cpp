#include "server/sound_sink.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/audio/wav_file.h"

namespace vantik {

namespace {

constexpr int kDeviceBuffers = 16;  // about a second of the client's 64-ms blocks

class NullSink final : public SoundSink {
public:
    void play(const std::int16_t*, std::size_t) override {}
};

class WavSink final : public SoundSink {
public:
    explicit WavSink(std::unique_ptr<WavWriter> writer) : writer_(std::move(writer)) {}
    ~WavSink() override { writer_->close(); }

    void play(const std::int16_t* pcm, std::size_t samples) override {
        writer_->append(reinterpret_cast<const std::uint8_t*>(pcm), samples * 2);
    }

private:
    std::unique_ptr<WavWriter> writer_;
};

class DeviceSink final : public SoundSink {
public:
    explicit DeviceSink(std::unique_ptr<AudioOutputDevice> device) : device_(std::move(device)) {}

    ~DeviceSink() override {
        for (int i = 0; i < kDeviceBuffers; ++i) {
            while (slots_[i].submitted && !device_->is_done(slots_[i].buffer)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

    void play(const std::int16_t* pcm, std::size_t samples) override {
        // Buffers go to the device in ring order and finish in that order.
        Slot& slot = slots_[next_];
        if (slot.submitted && !device_->is_done(slot.buffer)) {
            return;  // the device is a second behind: drop this block
        }
        slot.memory.assign(reinterpret_cast<const std::uint8_t*>(pcm),
                           reinterpret_cast<const std::uint8_t*>(pcm + samples));
        slot.buffer.data = slot.memory.data();
        slot.buffer.length = static_cast<std::uint32_t>(slot.memory.size());
        device_->submit(slot.buffer);
        slot.submitted = true;
        next_ = (next_ + 1) % kDeviceBuffers;
    }

private:
    struct Slot {
        std::vector<std::uint8_t> memory;
        AudioBuffer buffer;
        bool submitted = false;
    };
    std::unique_ptr<AudioOutputDevice> device_;
    Slot slots_[kDeviceBuffers];
    int next_ = 0;
};

}  // namespace

std::unique_ptr<SoundSink> make_null_sink() {
    return std::make_unique<NullSink>();
}

std::unique_ptr<SoundSink> make_wav_sink(const std::string& path, int sample_rate, int channels,
                                         std::string& error) {
    auto writer = std::make_unique<WavWriter>();
    if (!writer->open(path, WavFormat{static_cast<std::uint32_t>(sample_rate), channels}, &error)) {
        return nullptr;
    }
    return std::make_unique<WavSink>(std::move(writer));
}

std::unique_ptr<SoundSink> make_device_sink(AudioBackend& backend, int sample_rate, int channels) {
    auto device = backend.open_output(static_cast<std::uint32_t>(sample_rate), channels);
    if (!device) {
        return nullptr;
    }
    return std::make_unique<DeviceSink>(std::move(device));
}

}  // namespace vantik
