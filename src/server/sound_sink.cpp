/*
 * Implements the three kinds of SoundSink behind the factory functions: one that accepts and
 * discards every block, one that appends blocks to a sound file while pacing them against the
 * steady clock and a byte limit, and one that hands copies of blocks to an output device through a
 * fixed ring of buffers. stream_file_path picks an unused name for a stream's file, and
 * make_file_sink then creates that name exclusively before the writer opens it. Each sink owns its
 * writer or device and finishes with it in its destructor.
 */
#include "server/sound_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "core/audio/sound_file.h"

namespace vantik {

namespace {

// Size of DeviceSink's ring: a slot is reused only once the device has finished the buffer
// submitted in it sixteen blocks earlier.
constexpr int kDeviceBuffers = 16;  // about a second of the client's 64-ms blocks

class NullSink final : public SoundSink {
public:
    bool play(const std::int16_t*, std::size_t, std::string&) override { return true; }
};

class FileSink final : public SoundSink {
public:
    FileSink(std::unique_ptr<SoundFileWriter> writer, int sample_rate, int channels,
             std::uint64_t limit_bytes)
        : writer_(std::move(writer)),
          samples_per_second_(static_cast<std::uint64_t>(sample_rate) * channels),
          limit_bytes_(limit_bytes) {}
    // Closing the writer is what completes the file's header, so a sink that is never destroyed
    // leaves only the header kept valid while writing.
    ~FileSink() override { writer_->close(); }

    bool play(const std::int16_t* pcm, std::size_t samples, std::string& why) override {
        // Samples are 16-bit, two bytes each: a block of 5644 samples is 11288 bytes.
        const std::uint64_t bytes = std::uint64_t{samples} * 2;
        // A block that would bring the total exactly to the limit is still accepted; a limit of 0
        // skips this check.
        if (limit_bytes_ != 0 && written_bytes_ + bytes > limit_bytes_) {
            why = "the sound file reached its limit of " + std::to_string(limit_bytes_) + " bytes";
            return false;
        }
        // The sound plays out back to back from when it arrives; time spent idle earns no
        // credit, so no burst can exceed the lead.
        const Clock::time_point now = Clock::now();
        // Example: 44100 Hz stereo gives 88200 samples per second, so a 5644-sample block adds
        // 5644000000 / 88200 = 63990 µs. played_until_ starts at the clock's epoch, so the first
        // block is timed from now.
        const Clock::time_point until =
            std::max(played_until_, now) +
            std::chrono::microseconds(std::uint64_t{samples} * 1000000 / samples_per_second_);
        // A refused block changes neither played_until_ nor written_bytes_.
        if (until - now > std::chrono::milliseconds(kSinkLeadMs)) {
            why = "sound arrived faster than real time";
            return false;
        }
        if (!writer_->append(reinterpret_cast<const std::uint8_t*>(pcm), bytes)) {
            why = "the sound file cannot be written";
            return false;
        }
        // Both totals advance only after the append succeeded, so a failed write leaves the pacing
        // as it was.
        played_until_ = until;
        written_bytes_ += bytes;
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;

    std::unique_ptr<SoundFileWriter> writer_;
    std::uint64_t samples_per_second_;
    std::uint64_t limit_bytes_;
    Clock::time_point played_until_{};
    std::uint64_t written_bytes_ = 0;
};

class DeviceSink final : public SoundSink {
public:
    explicit DeviceSink(std::unique_ptr<AudioOutputDevice> device) : device_(std::move(device)) {}

    ~DeviceSink() override {
        for (int i = 0; i < kDeviceBuffers; ++i) {
            // The buffers point into the slots' memory, so every submitted buffer must be reported
            // done, polled every 5 ms, before that memory is freed.
            while (slots_[i].submitted && !device_->is_done(slots_[i].buffer)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

    bool play(const std::int16_t* pcm, std::size_t samples, std::string&) override {
        // Buffers go to the device in ring order and finish in that order.
        Slot& slot = slots_[next_];
        // The block is dropped, not queued, and true keeps the stream going; next_ stays put, so
        // the next block tries the same slot again.
        if (slot.submitted && !device_->is_done(slot.buffer)) {
            return true;  // the device is a second behind: drop this block
        }
        // The samples are copied into the slot's own memory, which the buffer points at until the
        // device reports it done.
        slot.memory.assign(reinterpret_cast<const std::uint8_t*>(pcm),
                           reinterpret_cast<const std::uint8_t*>(pcm + samples));
        slot.buffer.data = slot.memory.data();
        slot.buffer.length = static_cast<std::uint32_t>(slot.memory.size());
        device_->submit(slot.buffer);
        slot.submitted = true;
        next_ = (next_ + 1) % kDeviceBuffers;
        return true;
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

std::string stream_file_path(const std::string& path, std::int64_t start) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot counts as the extension only when it follows the last slash by at least one character:
    // "out/rec.wav" gives stem "out/rec" and ".wav", while "out.d/rec" and "dir/.wav" get no
    // extension.
    const bool has_extension =
        dot != std::string::npos && dot != 0 && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = has_extension ? path.substr(0, dot) : path;
    const std::string extension = has_extension ? path.substr(dot) : std::string();
    const std::time_t seconds = static_cast<std::time_t>(start);
    std::tm utc{};
    // The stamp is in UTC, with hyphens in the time so the name holds no colons.
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "-%Y-%m-%dT%H-%M-%SZ", &utc);
    // Numbers 1 to 100 are tried; the first candidate carries no number suffix.
    for (int number = 1; number <= 100; ++number) {
        const std::string candidate =
            stem + stamp + (number > 1 ? "-" + std::to_string(number) : std::string()) + extension;
        struct stat info {};
        // lstat sees a dangling link as existing, and any error other than ENOENT also passes over
        // the name.
        if (::lstat(candidate.c_str(), &info) != 0 && errno == ENOENT) {
            return candidate;
        }
    }
    return {};
}

std::unique_ptr<SoundSink> make_file_sink(const std::string& path, int sample_rate, int channels,
                                          std::uint64_t limit_bytes, std::string& error) {
    // Created here first, so that an existing file (or a link put in its place) is never
    // written through.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    // The error names the path and the reason the exclusive create failed.
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    ::close(fd);
    auto writer = std::make_unique<SoundFileWriter>();
    // On failure the writer has filled `error`, and the empty file just created is removed.
    if (!writer->open(path, SoundFormat{static_cast<std::uint32_t>(sample_rate), channels},
                      &error)) {
        ::unlink(path.c_str());
        return nullptr;
    }
    writer->keep_header_valid();  // FLAC cannot: it is complete only once closed
    return std::make_unique<FileSink>(std::move(writer), sample_rate, channels, limit_bytes);
}

std::unique_ptr<SoundSink> make_device_sink(AudioBackend& backend, int sample_rate, int channels) {
    // Null when the backend cannot open an output device with this rate and channel count.
    auto device = backend.open_output(static_cast<std::uint32_t>(sample_rate), channels);
    if (!device) {
        return nullptr;
    }
    return std::make_unique<DeviceSink>(std::move(device));
}

}  // namespace vantik
