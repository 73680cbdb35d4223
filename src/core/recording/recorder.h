#pragma once
// Records a camera's stream into a Matroska file: the JPEG pictures exactly as they
// arrived (no re-encoding) stamped with their arrival times, and up to two sound tracks of
// 16-bit PCM (what the camera's microphone sent, what the user sent to its speakers).
//
// Muxing and writing run on the media framework's own threads behind bounded queues:
// adding a picture or a sound block copies it and returns without waiting for the disk.
// What does not fit in a queue is dropped from the recording and counted. A sound track
// that falls silent is filled with silence up to the pictures' time, so the file keeps
// its timeline and the muxer never holds pictures back waiting for sound.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vantik {

enum class SoundTrack { received, sent };

struct RecordingFormat {
    bool received_sound = true;  // a track for the camera's microphone
    bool sent_sound = false;     // a track for what the user sends
    // Format of the sound tracks in the file; blocks in another format are converted.
    std::uint32_t sample_rate = 22050;
    int channels = 1;
};

struct RecordingSummary {
    std::int64_t pictures = 0;          // pictures handed to the file
    std::int64_t dropped_pictures = 0;  // the queue was full, or the picture size changed
    std::int64_t dropped_sound_blocks = 0;
    std::string error;  // empty when the file was finished cleanly
};

// Where sound blocks go: a recording, or whatever else wants a copy of the sound.
class SoundSink {
public:
    virtual ~SoundSink() = default;
    // 16-bit little-endian interleaved samples. Thread-safe in every implementation.
    virtual void add_sound(SoundTrack track, std::span<const std::uint8_t> pcm,
                           std::uint32_t sample_rate, int channels) = 0;
};

class Recorder : public SoundSink {
public:
    // Starts recording into `path` (replaced if it exists). Null, with `error` set, when
    // the file cannot be created or the muxer is missing.
    static std::unique_ptr<Recorder> start(const std::string& path, const RecordingFormat& format,
                                           std::string& error);
    // Finishes the file if finish() was not called.
    ~Recorder() override;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Thread-safe. The first picture fixes the video size; pictures of another size are
    // dropped. Ignored after finish().
    void add_picture(std::span<const std::uint8_t> jpeg, int width, int height);
    // Ignored for a track the format does not have, and after finish().
    void add_sound(SoundTrack track, std::span<const std::uint8_t> pcm, std::uint32_t sample_rate,
                   int channels) override;

    // Ends the file and waits (at most a few seconds) until it is written. Idempotent.
    RecordingSummary finish();

    struct Pipeline;

private:
    explicit Recorder(std::unique_ptr<Pipeline> pipeline);
    std::unique_ptr<Pipeline> pipeline_;
};

}  // namespace vantik
