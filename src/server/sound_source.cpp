/*
 * Produces the sound blocks the server streams to clients, from a generated tone, a sound file
 * played in a loop, or an input device. Tone and file sources have no device to pace them, so each
 * pairs with a BlockClock and read_block returns false until the next block is due; the device
 * source returns false until its oldest buffer is filled. Callers poll read_block, and a true
 * return leaves one block of interleaved 16-bit samples in pcm. Free helpers size blocks, take the
 * path out of a file: or wav: argument, and check a file against the lowest and highest stream
 * rates.
 */
#include "server/sound_source.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include "core/audio/sound_file.h"
#include "platform/clock.h"

namespace vantik {

namespace {

// Input ring: all four buffers are submitted at construction and each is resubmitted as soon as it
// is read.
constexpr int kDeviceBuffers = 4;
constexpr int kMaxCatchUpBlocks = 10;  // further behind than this, the clock starts again

// Says when the next block is due: block n is due once n + 1 blocks of time have passed.
class BlockClock {
public:
    BlockClock(int sample_rate, int block_frames)
        : sample_rate_(sample_rate), block_frames_(block_frames), start_(monotonic_ms()) {}

    // Example at 1000 Hz with 100-frame blocks: 250 ms after the start owed is 2, so two calls
    // return true (blocks_ becomes 1, then 2) and the next is false until 300 ms.
    bool due() {
        // The cast to 64 bits comes before the multiplication by the rate, so long-running streams
        // do not overflow.
        const std::uint64_t elapsed_frames =
            static_cast<std::uint64_t>(monotonic_ms() - start_) * sample_rate_ / 1000;
        const std::uint64_t owed = elapsed_frames / block_frames_;
        if (owed <= blocks_) {
            return false;
        }
        // Rather than sending a backlog of more than ten blocks in a burst, the clock restarts and
        // the next block is due one block time later.
        if (owed - blocks_ > kMaxCatchUpBlocks) {
            start_ = monotonic_ms();
            blocks_ = 0;
            return false;
        }
        // One block per call, so a smaller backlog is drained by calling again.
        ++blocks_;
        return true;
    }

private:
    int sample_rate_;
    int block_frames_;
    std::uint32_t start_;
    std::uint64_t blocks_ = 0;
};

class ToneSource final : public SoundSource {
public:
    ToneSource(int sample_rate, int channels, double frequency)
        : sample_rate_(sample_rate),
          channels_(channels),
          frequency_(frequency),
          clock_(sample_rate, audio_block_frames(sample_rate)) {}

    int sample_rate() const override { return sample_rate_; }
    int channels() const override { return channels_; }

    bool read_block(std::vector<std::int16_t>& pcm) override {
        if (!clock_.due()) {
            return false;
        }
        // generate_tone carries phase_ over from block to block, so the tone has no jump at block
        // boundaries.
        generate_tone(sample_rate_, channels_, frequency_, phase_, audio_block_frames(sample_rate_),
                      pcm);
        return true;
    }

private:
    int sample_rate_;
    int channels_;
    double frequency_;
    double phase_ = 0;
    BlockClock clock_;
};

class FileSource final : public SoundSource {
public:
    // The clock uses the format the reader reports; reader_ is declared before format_, so it is
    // already set when format_ is initialised.
    explicit FileSource(std::unique_ptr<SoundFileReader> reader)
        : reader_(std::move(reader)),
          format_(reader_->format()),
          clock_(static_cast<int>(format_.sample_rate),
                 audio_block_frames(static_cast<int>(format_.sample_rate))) {}

    int sample_rate() const override { return static_cast<int>(format_.sample_rate); }
    int channels() const override { return format_.channels; }

    bool read_block(std::vector<std::int16_t>& pcm) override {
        if (!clock_.due()) {
            return false;
        }
        const std::size_t samples =
            static_cast<std::size_t>(audio_block_frames(sample_rate())) * channels();
        // The block starts zeroed, so whatever the reads do not fill stays silent.
        pcm.assign(samples, 0);
        std::size_t filled = 0;
        bool restarted = false;
        while (filled < samples) {
            // The reader counts bytes; halving turns them into samples.
            const std::size_t got =
                reader_->read(reinterpret_cast<std::uint8_t*>(pcm.data() + filled),
                              (samples - filled) * 2) /
                2;
            filled += got;
            if (got == 0) {
                // The end of the file: start it again (once per block, so an empty file
                // gives silence instead of a busy loop).
                if (restarted || !reader_->rewind()) {
                    break;
                }
                restarted = true;
            }
        }
        // True even when part or all of the block is silence, so the stream keeps its pace.
        return true;
    }

private:
    std::unique_ptr<SoundFileReader> reader_;
    SoundFormat format_;
    BlockClock clock_;
};

class DeviceSource final : public SoundSource {
public:
    DeviceSource(std::unique_ptr<AudioInputDevice> device, int sample_rate, int channels)
        : device_(std::move(device)), sample_rate_(sample_rate), channels_(channels) {
        // Each slot holds exactly one block: frames times channels times two bytes.
        const std::size_t bytes =
            static_cast<std::size_t>(audio_block_frames(sample_rate)) * channels * 2;
        for (Slot& slot : slots_) {
            slot.memory.resize(bytes);
            slot.buffer.data = slot.memory.data();
            slot.buffer.length = static_cast<std::uint32_t>(bytes);
            device_->submit(slot.buffer);
        }
    }

    ~DeviceSource() override {
        // The device may be closed only once it holds none of our buffers.
        for (Slot& slot : slots_) {
            // read_block resubmits every buffer it takes, so every slot is waited for here.
            while (!device_->is_done(slot.buffer)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

    int sample_rate() const override { return sample_rate_; }
    int channels() const override { return channels_; }

    bool read_block(std::vector<std::int16_t>& pcm) override {
        Slot& slot = slots_[oldest_];
        // Buffers complete in the order they were submitted, so only the oldest needs checking.
        if (!device_->is_done(slot.buffer)) {
            return false;
        }
        // The block is sized by the bytes actually recorded, which can be fewer than the buffer
        // holds.
        pcm.assign(slot.buffer.recorded / 2, 0);
        std::memcpy(pcm.data(), slot.memory.data(), pcm.size() * 2);
        device_->submit(slot.buffer);
        oldest_ = (oldest_ + 1) % kDeviceBuffers;
        return true;
    }

private:
    struct Slot {
        std::vector<std::uint8_t> memory;
        AudioBuffer buffer;
    };
    std::unique_ptr<AudioInputDevice> device_;
    int sample_rate_;
    int channels_;
    Slot slots_[kDeviceBuffers];
    int oldest_ = 0;
};

}  // namespace

// The truncated frame count is rounded down to an even number: 705 frames become 704.
int audio_block_frames(int sample_rate) {
    return sample_rate * kAudioBlockMs / 1000 / 2 * 2;
}

void generate_tone(int sample_rate, int channels, double frequency, double& phase, int frames,
                   std::vector<std::int16_t>& pcm) {
    pcm.resize(static_cast<std::size_t>(frames) * channels);
    // Phase advance per frame in radians.
    const double step = 2 * std::numbers::pi * frequency / sample_rate;
    for (int i = 0; i < frames; ++i) {
        // An amplitude of 16383 is about half of full scale; each channel of a frame gets the same
        // sample.
        const auto sample = static_cast<std::int16_t>(std::lround(16383.0 * std::sin(phase)));
        for (int c = 0; c < channels; ++c) {
            pcm[static_cast<std::size_t>(i) * channels + c] = sample;
        }
        phase += step;
    }
    // Folding the phase back into one turn keeps it small, so precision does not drift over a long
    // stream.
    phase = std::fmod(phase, 2 * std::numbers::pi);
}

std::unique_ptr<SoundSource> make_tone_source(int sample_rate, int channels, double frequency) {
    return std::make_unique<ToneSource>(sample_rate, channels, frequency);
}

// Returns what follows a "file:" or "wav:" prefix, and empty for any other argument.
std::string sound_file_path(const std::string& argument) {
    for (const char* prefix : {"file:", "wav:"}) {
        const std::string text(prefix);
        if (argument.rfind(text, 0) == 0) {
            return argument.substr(text.size());
        }
    }
    return {};
}

bool check_sound_file(const std::string& path, std::string& error) {
    // Streams run at 11025, 22050 or 44100 Hz: the file must convert to the lowest and the
    // highest of them.
    for (const std::uint32_t rate : {11025u, 44100u}) {
        SoundFileReader reader;
        // Mono is enough to test conversion; the first rate that fails stops the check, with the
        // reader's error.
        if (!reader.open(path, SoundFormat{rate, 1}, &error)) {
            return false;
        }
    }
    return true;
}

std::unique_ptr<SoundSource> make_file_source(const std::string& path, int sample_rate,
                                              int channels, std::string& error) {
    auto reader = std::make_unique<SoundFileReader>();
    if (!reader->open(path, SoundFormat{static_cast<std::uint32_t>(sample_rate), channels},
                      &error)) {
        return nullptr;
    }
    return std::make_unique<FileSource>(std::move(reader));
}

std::unique_ptr<SoundSource> make_device_source(AudioBackend& backend, int sample_rate,
                                                int channels) {
    // Null when the backend cannot open an input device with this rate and channel count.
    auto device = backend.open_input(static_cast<std::uint32_t>(sample_rate), channels);
    if (!device) {
        return nullptr;
    }
    return std::make_unique<DeviceSource>(std::move(device), sample_rate, channels);
}

}  // namespace vantik
