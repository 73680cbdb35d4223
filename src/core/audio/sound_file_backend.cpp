/*
 * Provides file-backed audio devices that keep real time. Output writes each buffer to the file at
 * once but marks it done only once its playing time has passed, while input reads from the file
 * only when a buffer's time is up. Both use a Pacer to compute each buffer's end time and keep a
 * FIFO of Scheduled entries. Completion happens inside is_done(), so buffers become done only
 * while someone polls. SoundFileBackend checks each request and opens a new device per call.
 */
#include "core/audio/sound_file_backend.h"

#include <chrono>
#include <deque>

#include "core/audio/sound_file.h"

namespace vantik {

namespace {

using Clock = std::chrono::steady_clock;

// Real-time pacing: each buffer ends its duration after the later of its submission and the
// end of the buffer before it.
class Pacer {
public:
    Pacer(std::uint32_t sample_rate, int channels)
        : bytes_per_second_(std::uint64_t{sample_rate} * 2u * static_cast<unsigned>(channels)) {}

    Clock::time_point schedule(std::uint32_t bytes) {
        const Clock::time_point now = Clock::now();
        // After an idle gap the schedule restarts at now, so lost time is not made up by finishing
        // buffers early.
        if (last_end_ < now) {
            last_end_ = now;
        }
        // e.g. 3840 bytes at 192000 bytes per second adds 20 ms.
        last_end_ += std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(bytes * std::uint64_t{1000000000} / bytes_per_second_));
        return last_end_;
    }

private:
    std::uint64_t bytes_per_second_;
    Clock::time_point last_end_{};
};

struct Scheduled {
    AudioBuffer* buffer;
    Clock::time_point end;
};

class FileOutputDevice : public AudioOutputDevice {
public:
    FileOutputDevice(std::uint32_t sample_rate, int channels) : pacer_(sample_rate, channels) {}

    bool open(const std::string& path, std::uint32_t sample_rate, int channels) {
        return writer_.open(path, SoundFormat{sample_rate, channels}, nullptr);
    }

    void submit(AudioBuffer& buffer) override {
        buffer.done.store(false, std::memory_order_relaxed);
        // The bytes reach the file now; only the done flag waits for the pace.
        writer_.append(buffer.data, buffer.length);
        pending_.push_back({&buffer, pacer_.schedule(buffer.length)});
    }

    bool is_done(AudioBuffer& buffer) override {
        const Clock::time_point now = Clock::now();
        // Entries are popped in order, so a buffer completes only after every buffer submitted
        // before it.
        while (!pending_.empty() && pending_.front().end <= now) {
            pending_.front().buffer->done.store(true, std::memory_order_release);
            pending_.pop_front();
        }
        return buffer.done.load(std::memory_order_acquire);
    }

    // The file already holds every buffer; only the real-time pacing is given up.
    void discard() override {
        for (const Scheduled& each : pending_) {
            each.buffer->done.store(true, std::memory_order_release);
        }
        pending_.clear();
    }

private:
    SoundFileWriter writer_;
    Pacer pacer_;
    std::deque<Scheduled> pending_;
};

class FileInputDevice : public AudioInputDevice {
public:
    FileInputDevice(std::uint32_t sample_rate, int channels) : pacer_(sample_rate, channels) {}

    bool open(const std::string& path, std::uint32_t sample_rate, int channels) {
        return reader_.open(path, SoundFormat{sample_rate, channels}, nullptr);
    }

    void submit(AudioBuffer& buffer) override {
        buffer.done.store(false, std::memory_order_relaxed);
        buffer.recorded = 0;
        // After the end, new buffers come back empty and done at once.
        if (ended_) {
            buffer.done.store(true, std::memory_order_release);
            return;
        }
        // The read itself waits until is_done() finds the time up, so data leaves the file at the
        // pace.
        pending_.push_back({&buffer, pacer_.schedule(buffer.length)});
    }

    bool is_done(AudioBuffer& buffer) override {
        const Clock::time_point now = Clock::now();
        // Once the file has ended, the buffers after it come back empty at once.
        while (!pending_.empty() && (ended_ || pending_.front().end <= now)) {
            fill(*pending_.front().buffer);
            pending_.pop_front();
        }
        return buffer.done.load(std::memory_order_acquire);
    }

    bool source_ended() override { return ended_; }

private:
    void fill(AudioBuffer& buffer) {
        std::uint32_t got = 0;
        if (!ended_) {
            got = static_cast<std::uint32_t>(reader_.read(buffer.data, buffer.length));
            // The reader gives fewer bytes than asked only at the end of the file, so a short read
            // ends the source.
            ended_ = got < buffer.length;
        }
        buffer.recorded = got;
        buffer.done.store(true, std::memory_order_release);
    }

    SoundFileReader reader_;
    Pacer pacer_;
    std::deque<Scheduled> pending_;
    bool ended_ = false;
};

}  // namespace

SoundFileBackend::SoundFileBackend(std::string input_path, std::string output_path)
    : input_path_(std::move(input_path)), output_path_(std::move(output_path)) {}

std::unique_ptr<AudioInputDevice> SoundFileBackend::open_input(std::uint32_t sample_rate,
                                                               int channels) {
    // Only mono or stereo at a nonzero rate is accepted; a null device means the request failed.
    if (input_path_.empty() || sample_rate == 0 || (channels != 1 && channels != 2)) {
        return nullptr;
    }
    auto device = std::make_unique<FileInputDevice>(sample_rate, channels);
    // The reader or writer's error text is dropped; failure shows only as a null device.
    if (!device->open(input_path_, sample_rate, channels)) {
        return nullptr;
    }
    return device;
}

std::unique_ptr<AudioOutputDevice> SoundFileBackend::open_output(std::uint32_t sample_rate,
                                                                 int channels) {
    if (output_path_.empty() || sample_rate == 0 || (channels != 1 && channels != 2)) {
        return nullptr;
    }
    auto device = std::make_unique<FileOutputDevice>(sample_rate, channels);
    if (!device->open(output_path_, sample_rate, channels)) {
        return nullptr;
    }
    return device;
}

}  // namespace vantik
