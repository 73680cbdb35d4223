#pragma once
// Where the sound clients send ("ATxS") goes: nowhere, a sound file, or the output device.
// play() never waits; a device that cannot keep up drops blocks instead of queueing them.
// A file takes sound no faster than real time: played back to back from when it arrives,
// what it holds may run at most kSinkLeadMs ahead of the clock (so one burst writes at most
// that much, however long the client was silent before), and at most its size limit in
// all; sound beyond either is refused and the stream must end.
#include <cstdint>
#include <memory>
#include <string>

#include "core/audio/audio_device.h"

namespace vantik {

// How far a file sink may run ahead of real time: enough for a client catching up after a
// stalled link, little enough that one burst writes under a megabyte.
inline constexpr int kSinkLeadMs = 5000;

class SoundSink {
public:
    virtual ~SoundSink() = default;
    // Interleaved 16-bit samples. False when the sink refuses them: the stream must end, and
    // `why` says why.
    virtual bool play(const std::int16_t* pcm, std::size_t samples, std::string& why) = 0;
};

std::unique_ptr<SoundSink> make_null_sink();
// The file a stream that starts at `start` (seconds since the epoch) writes for
// `--audio-out wav:PATH`: PATH with the start time in UTC before its extension
// ("rec.wav" -> "rec-2026-12-13T14-05-09Z.wav"), and "-2", "-3"... after it when such a
// file exists already, so no stream overwrites an earlier one. Empty when 100 exist.
std::string stream_file_path(const std::string& path, std::int64_t start);
// Creates `path` (never overwriting: it must not exist), a WAV file or FLAC by its name.
// A WAV file's header is kept valid while it is written, so it stays readable when the
// server is killed; the header is complete when the sink is destroyed. `limit_bytes`
// bounds the sound written (0: no bound).
std::unique_ptr<SoundSink> make_file_sink(const std::string& path, int sample_rate, int channels,
                                          std::uint64_t limit_bytes, std::string& error);
// The backend's default output device; null when it cannot be opened with this format.
std::unique_ptr<SoundSink> make_device_sink(AudioBackend& backend, int sample_rate, int channels);

}  // namespace vantik
