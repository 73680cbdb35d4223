#pragma once
// In-memory audio devices for tests: a stand-in for the sound card that a test drives by hand.
//
// Output devices keep submitted buffers pending until complete_output() (or at once with
// auto-complete) and record the bytes of every finished buffer in order. Input devices fill
// pending buffers from the PCM given to feed_input() (silence once it runs out) when
// complete_input() is called (or at once with auto-complete); after end_input() the source
// has ended. The backend can refuse either direction. All members are thread-safe; devices
// stay valid while their owner holds them, even after the backend is gone.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/audio/audio_device.h"

namespace vantik {

class MemoryAudioBackend : public AudioBackend {
public:
    MemoryAudioBackend();

    std::unique_ptr<AudioInputDevice> open_input(std::uint32_t sample_rate, int channels) override;
    std::unique_ptr<AudioOutputDevice> open_output(std::uint32_t sample_rate,
                                                   int channels) override;

    // Opens fail while refused (a format the device does not take). Both accepted at first.
    void refuse_input(bool refuse);
    void refuse_output(bool refuse);

    // Output buffers finish as they are submitted (true) or wait for complete_output (false,
    // the default: a stalled device).
    void set_output_auto_complete(bool on);
    // Finishes up to `count` of the oldest pending output buffers; returns how many finished.
    int complete_output(int count);

    // Appends PCM for the microphone to hear.
    void feed_input(const std::vector<std::uint8_t>& pcm);
    // Input buffers are filled as they are submitted (true) or wait for complete_input.
    void set_input_auto_complete(bool on);
    // Fills and finishes up to `count` of the oldest pending input buffers; returns how many.
    int complete_input(int count);
    // The source ends: pending and later input buffers finish with what is left, then empty.
    void end_input();

    // What the output devices finished, in order.
    std::vector<std::uint8_t> played() const;
    int output_pending() const;
    int input_pending() const;
    int max_output_pending() const;  // most output buffers ever pending at once
    int max_input_pending() const;
    long output_submits() const;
    long input_submits() const;
    int outputs_open() const;
    int inputs_open() const;
    long opens() const;               // successful opens in either direction
    int closed_with_pending() const;  // devices destroyed while buffers were with them

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vantik
