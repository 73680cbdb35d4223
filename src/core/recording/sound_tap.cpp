/*
 * Wraps each device that another backend opens so that its sound is also copied to whatever
 * SoundSink is attached at that moment. Output devices copy each buffer as it is submitted for
 * playing, onto the received track. Input devices copy a buffer only when the inner device reports
 * it done, using the count of recorded bytes, onto the sent track. Every device shares the tap's
 * one Target, so attach() also redirects devices that are already open. Opening a device signals
 * started() on its track, which begins a new stream in the recording.
 */
#include "core/recording/sound_tap.h"

#include <algorithm>
#include <vector>

namespace vantik {

// The sink is copied under the lock and called outside it. The shared_ptr keeps the sink alive for
// the call even if attach() replaces or clears it meanwhile, and attach() is never held up by a
// slow add_sound.
void SoundTap::Target::copy(SoundTrack track, const std::uint8_t* data, std::uint32_t length,
                            std::uint32_t sample_rate, int channels) {
    std::shared_ptr<SoundSink> current;
    {
        std::lock_guard lock(mutex);
        current = sink;
    }
    // Empty buffers are not passed on.
    if (current && length > 0) {
        current->add_sound(track, {data, length}, sample_rate, channels);
    }
}

void SoundTap::Target::started(SoundTrack track) {
    std::shared_ptr<SoundSink> current;
    {
        std::lock_guard lock(mutex);
        current = sink;
    }
    if (current) {
        current->sound_started(track);
    }
}

namespace {

using Target = SoundTap::Target;

// Copies every buffer as it goes to the device to be played.
class TappedOutput : public AudioOutputDevice {
public:
    TappedOutput(std::unique_ptr<AudioOutputDevice> inner, std::shared_ptr<Target> target,
                 std::uint32_t sample_rate, int channels)
        : inner_(std::move(inner)),
          target_(std::move(target)),
          sample_rate_(sample_rate),
          channels_(channels) {
        // Opening the device begins a new stream of received sound, so the recorder places its
        // first block by the wall clock.
        target_->started(SoundTrack::received);
    }

    void submit(AudioBuffer& buffer) override {
        // The buffer is copied before it is handed to the device, while its data is still the
        // sound about to be played.
        target_->copy(SoundTrack::received, buffer.data, buffer.length, sample_rate_, channels_);
        inner_->submit(buffer);
    }
    bool is_done(AudioBuffer& buffer) override { return inner_->is_done(buffer); }
    void discard() override { inner_->discard(); }

private:
    std::unique_ptr<AudioOutputDevice> inner_;
    std::shared_ptr<Target> target_;
    std::uint32_t sample_rate_;
    int channels_;
};

// Copies every buffer once, when the device has filled it.
class TappedInput : public AudioInputDevice {
public:
    TappedInput(std::unique_ptr<AudioInputDevice> inner, std::shared_ptr<Target> target,
                std::uint32_t sample_rate, int channels)
        : inner_(std::move(inner)),
          target_(std::move(target)),
          sample_rate_(sample_rate),
          channels_(channels) {
        target_->started(SoundTrack::sent);
    }

    void submit(AudioBuffer& buffer) override {
        // The buffer is remembered so that is_done can copy it exactly once, after the device has
        // filled it.
        pending_.push_back(&buffer);
        inner_->submit(buffer);
    }
    // is_done may be polled many times for the same buffer. Only the first true answer for a
    // pending buffer copies it; a buffer that was not submitted through this wrapper is reported
    // without any copy.
    bool is_done(AudioBuffer& buffer) override {
        if (!inner_->is_done(buffer)) {
            return false;
        }
        const auto it = std::find(pending_.begin(), pending_.end(), &buffer);
        if (it != pending_.end()) {
            pending_.erase(it);
            // recorded, not length, is the number of bytes the device actually filled.
            target_->copy(SoundTrack::sent, buffer.data, buffer.recorded, sample_rate_, channels_);
        }
        return true;
    }
    bool source_ended() override { return inner_->source_ended(); }

private:
    std::unique_ptr<AudioInputDevice> inner_;
    std::shared_ptr<Target> target_;
    std::uint32_t sample_rate_;
    int channels_;
    std::vector<AudioBuffer*> pending_;  // with the device, not yet copied
};

}  // namespace

// The tap holds only a reference to inner, which must stay alive as long as the tap opens devices.
SoundTap::SoundTap(AudioBackend& inner) : inner_(inner) {}

void SoundTap::attach(std::shared_ptr<SoundSink> sink) {
    std::lock_guard lock(target_->mutex);
    target_->sink = std::move(sink);
}

std::unique_ptr<AudioInputDevice> SoundTap::open_input(std::uint32_t sample_rate, int channels) {
    auto device = inner_.open_input(sample_rate, channels);
    if (!device) {
        return nullptr;
    }
    // A failed open returns null, and no stream is signalled to the sink.
    return std::make_unique<TappedInput>(std::move(device), target_, sample_rate, channels);
}

std::unique_ptr<AudioOutputDevice> SoundTap::open_output(std::uint32_t sample_rate, int channels) {
    auto device = inner_.open_output(sample_rate, channels);
    if (!device) {
        return nullptr;
    }
    return std::make_unique<TappedOutput>(std::move(device), target_, sample_rate, channels);
}

}  // namespace vantik
