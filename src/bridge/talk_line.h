#pragma once
// The browser's microphone as a camera connection's sound input. The connection opens the
// input when the server starts the "ATxS" stream (with the rate and channels the server
// chose); the talker's 16-bit PCM then fills, in order, the buffers the connection's capture
// lends the input, and each full buffer goes to the camera as one block. Sound written while
// no buffer is lent, or while the input is closed, is lost, as with a real microphone.
//
// Every member is thread-safe. The observer is called on the connection's thread whenever
// the input opens (with its format) or closes (a zero format), with the line's lock held:
// it must only hand the news on, and once set_observer() returns no call to the old one runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "bridge/camera.h"
#include "core/audio/audio_device.h"

namespace vantik::bridge {

struct TalkLineState;

class TalkLine {
public:
    TalkLine();
    ~TalkLine();
    TalkLine(const TalkLine&) = delete;
    TalkLine& operator=(const TalkLine&) = delete;

    // The connection's side: the input device, or null when one is open already.
    std::unique_ptr<AudioInputDevice> open(std::uint32_t sample_rate, int channels);

    // The talker's side. `samples` are interleaved in the open format; returns how many
    // were taken.
    std::size_t write(const std::int16_t* samples, std::size_t count);
    // Hands over the partly filled buffer, so the end of a sentence is not held back.
    void flush();
    SoundFormat format() const;

    void set_observer(std::function<void(SoundFormat)> observer);

private:
    std::shared_ptr<TalkLineState> state_;
};

}  // namespace vantik::bridge
