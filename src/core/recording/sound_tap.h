#pragma once
// A sound device layer that lends out the devices of another backend and copies what they
// play (the camera's microphone) or record (what the user sends) to a recording, while
// one is attached. Each device opened starts a new stream of sound for the recording. One tap per
// connection, so each recording hears only its own camera.
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/audio/audio_device.h"
#include "core/recording/recorder.h"

namespace vantik {

class SoundTap : public AudioBackend {
public:
    explicit SoundTap(AudioBackend& inner);

    // Sound from now on goes to `sink` as well; null stops the copying.
    void attach(std::shared_ptr<SoundSink> sink);

    std::unique_ptr<AudioInputDevice> open_input(std::uint32_t sample_rate, int channels) override;
    std::unique_ptr<AudioOutputDevice> open_output(std::uint32_t sample_rate,
                                                   int channels) override;

    // Shared with the devices handed out, which may outlive the tap's owner's interest.
    struct Target {
        std::mutex mutex;
        std::shared_ptr<SoundSink> sink;
        // A device was opened: a new stream of sound begins on `track`.
        void started(SoundTrack track);
        void copy(SoundTrack track, const std::uint8_t* data, std::uint32_t length,
                  std::uint32_t sample_rate, int channels);
    };

private:
    AudioBackend& inner_;
    std::shared_ptr<Target> target_ = std::make_shared<Target>();
};

}  // namespace vantik
