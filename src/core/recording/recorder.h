#pragma once
// Records a camera's stream into Matroska files: the JPEG pictures exactly as they arrived
// (no re-encoding) stamped with their arrival times in milliseconds, always increasing, and
// up to two sound tracks of 16-bit PCM ("Camera sound": what the camera's microphone sent;
// "Sent sound": what the user sent to its speakers).
//
// Sound is placed by its own sample count from the start of its stream, so sound that a
// busy machine delivers late still goes where it belongs; the wall clock only places the
// first block of a stream (and one that comes back after a stall of seconds), and silence
// fills the time between streams.
//
// A thread of the recorder writes the file, a few times a second, behind a bounded
// queue: adding a picture or a sound block hands it over and returns without waiting for
// the disk; what does not fit in the queue is dropped and counted. When the pictures
// change size the recording goes on in a new file beside the first ("name part 2.mkv",
// ...). When writing fails (disk full, file too large, write error, the file deleted) the
// recording stops within a second: the file is finished up to its last whole picture and
// the stop handler is told why.
//
// A recorder ignores SIGXFSZ for the whole process, so that a file-size limit shows up as a
// failed write instead of ending the program.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vantik {

enum class SoundTrack { received, sent };

struct RecordingFormat {
    bool received_sound = true;  // a track for the camera's microphone
    bool sent_sound = false;     // a track for what the user sends
    // Format of the sound tracks in the file; blocks in another format are converted.
    std::uint32_t sample_rate = 22050;
    int channels = 1;
};

struct RecordedFile {
    std::string path;
    std::int64_t pictures = 0;
    double seconds = 0;
};

struct RecordingSummary {
    std::int64_t pictures = 0;  // pictures the files hold
    // Pictures missing from the files, by cause: the writing fell behind and the queue was
    // full; the writing failed before they were written (see error).
    std::int64_t dropped_pictures = 0;
    std::int64_t lost_pictures = 0;
    std::int64_t dropped_sound_blocks = 0;
    std::vector<RecordedFile> files;  // in order; none when no picture was recorded
    std::string error;                // why the writing stopped; empty when it did not
};

// Where sound blocks go: a recording, or whatever else wants a copy of the sound.
class SoundSink {
public:
    virtual ~SoundSink() = default;
    // A new stream of sound begins on `track`: its first block is heard now.
    virtual void sound_started(SoundTrack track) { (void)track; }
    // 16-bit little-endian interleaved samples. Thread-safe in every implementation.
    virtual void add_sound(SoundTrack track, std::span<const std::uint8_t> pcm,
                           std::uint32_t sample_rate, int channels) = 0;
};

class Recorder : public SoundSink {
public:
    // Starts recording into `path` (replaced if it exists). Null, with errno's text in
    // `error`, when the file cannot be created.
    static std::unique_ptr<Recorder> start(const std::string& path, const RecordingFormat& format,
                                           std::string& error);
    // Finishes the file if finish() was not called.
    ~Recorder() override;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Called once, on the recorder's thread, when the recording stops on its own because the
    // writing failed; the file is finished by then. Called at once when that happened
    // already. The handler must not call finish().
    void set_stop_handler(std::function<void(const std::string& reason)> handler);

    // Thread-safe. A picture of another size than the one before starts a new file.
    // Ignored after finish() and once the recording has stopped.
    void add_picture(std::span<const std::uint8_t> jpeg, int width, int height);
    // The same, taking the bytes over instead of copying them.
    void add_picture(std::vector<std::uint8_t>&& jpeg, int width, int height);
    // Ignored for a track the format does not have, after finish() and after a stop.
    void sound_started(SoundTrack track) override;
    void add_sound(SoundTrack track, std::span<const std::uint8_t> pcm, std::uint32_t sample_rate,
                   int channels) override;

    // Writes what is queued, finishes the file and returns what was recorded; a file with
    // no picture is removed. Idempotent.
    RecordingSummary finish();

    struct State;

private:
    explicit Recorder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The file the recording continues in after `part` - 1 size changes: `path` itself for
// part 1, else "name part N.mkv" beside it.
std::string recording_part_path(const std::string& path, int part);

}  // namespace vantik
