#include "core/recording/recorder.h"

#include <samplerate.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "core/recording/matroska_file.h"

namespace vantik {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bytes the queue may hold before what arrives is dropped: a few seconds of pictures of
// the largest size a server sends, and about a minute of sound.
constexpr std::size_t kPictureQueueBytes = 64 << 20;
constexpr std::size_t kSoundQueueBytes = 8 << 20;
// A sound stream this far behind the wall clock has stalled, not merely been delayed: its
// next block goes where it is heard and silence fills the gap.
constexpr std::chrono::seconds kSoundStall{3};
// The longest silence written as one block.
constexpr std::int64_t kLongestSilenceMs = 1000;
// The writer wakes this often, or once this much waits, and writes what has come: waking
// it for every picture would cost more than the writing.
constexpr auto kBatchWait = 250ms;
constexpr std::size_t kBatchBytes = 1 << 20;
// How often the writer looks whether its file is still there.
constexpr auto kFileCheck = 1s;

constexpr const char* kTrackNames[] = {"Camera sound", "Sent sound"};

// Converts 16-bit blocks of one format into another: channels mixed down (mean) or up
// (repeated), the rate with libsamplerate, which keeps its state from block to block.
class SoundConverter {
public:
    SoundConverter(std::uint32_t rate, int channels) : out_rate_(rate), out_channels_(channels) {}
    ~SoundConverter() { reset(); }
    SoundConverter(const SoundConverter&) = delete;
    SoundConverter& operator=(const SoundConverter&) = delete;

    // Whole frames of `pcm` in the file's format.
    std::vector<std::uint8_t> convert(std::span<const std::uint8_t> pcm, std::uint32_t rate,
                                      int channels) {
        const std::size_t frames = pcm.size() / (2 * static_cast<std::size_t>(channels));
        if (rate == out_rate_ && channels == out_channels_) {
            return {pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(frames * 2 * channels)};
        }
        if (rate != in_rate_) {
            reset();
            in_rate_ = rate;
        }
        std::vector<float> mapped(frames * static_cast<std::size_t>(out_channels_));
        for (std::size_t f = 0; f < frames; ++f) {
            float sum = 0;
            for (int c = 0; c < channels; ++c) {
                const std::size_t at = (f * static_cast<std::size_t>(channels) + c) * 2;
                sum += static_cast<float>(static_cast<std::int16_t>(pcm[at] | (pcm[at + 1] << 8)));
            }
            for (int c = 0; c < out_channels_; ++c) {
                const std::size_t at = f * static_cast<std::size_t>(channels) +
                                       static_cast<std::size_t>(std::min(c, channels - 1));
                const auto own = static_cast<std::int16_t>(pcm[at * 2] | (pcm[at * 2 + 1] << 8));
                mapped[f * static_cast<std::size_t>(out_channels_) + c] =
                    (out_channels_ < channels ? sum / static_cast<float>(channels)
                                              : static_cast<float>(own)) /
                    32768.0f;
            }
        }
        std::vector<float> out = mapped;
        if (rate != out_rate_) {
            if (state_ == nullptr) {
                int failure = 0;
                state_ = src_new(SRC_SINC_FASTEST, out_channels_, &failure);
            }
            const double ratio = static_cast<double>(out_rate_) / rate;
            out.assign((frames + 16) * static_cast<std::size_t>(ratio + 1) *
                           static_cast<std::size_t>(out_channels_),
                       0.0f);
            SRC_DATA data{};
            data.data_in = mapped.data();
            data.input_frames = static_cast<long>(frames);
            data.data_out = out.data();
            data.output_frames = static_cast<long>(out.size() / out_channels_);
            data.src_ratio = ratio;
            if (state_ == nullptr || src_process(state_, &data) != 0) {
                return {};
            }
            out.resize(static_cast<std::size_t>(data.output_frames_gen) * out_channels_);
        }
        std::vector<std::uint8_t> bytes(out.size() * 2);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto sample =
                static_cast<std::int16_t>(std::clamp(out[i] * 32768.0f, -32768.0f, 32767.0f));
            bytes[i * 2] = static_cast<std::uint8_t>(sample & 0xFF);
            bytes[i * 2 + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xFF);
        }
        return bytes;
    }

private:
    void reset() {
        if (state_ != nullptr) {
            src_delete(state_);
            state_ = nullptr;
        }
    }
    std::uint32_t out_rate_;
    int out_channels_;
    std::uint32_t in_rate_ = 0;
    SRC_STATE* state_ = nullptr;
};

// One sound track: where its next sample goes, counted in the file's samples from the
// recording's start.
struct SoundLane {
    SoundLane(std::uint32_t rate, int channels) : converter(rate, channels) {}
    SoundConverter converter;
    std::int64_t next_frame = 0;
    bool new_stream = true;
};

struct Item {
    bool picture = false;
    int track = 0;          // sound: 0 received, 1 sent
    std::int64_t time = 0;  // picture: ms; sound: the first sample's number
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> data;
};

}  // namespace

std::string recording_part_path(const std::string& path, int part) {
    if (part <= 1) {
        return path;
    }
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    const bool has_suffix = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = has_suffix ? path.substr(0, dot) : path;
    const std::string suffix = has_suffix ? path.substr(dot) : std::string();
    return stem + " part " + std::to_string(part) + suffix;
}

struct Recorder::State {
    RecordingFormat format;
    std::string path;
    std::vector<MatroskaSoundTrack> tracks;
    std::array<int, 2> track_index = {-1, -1};  // file sound track of each SoundTrack
    Clock::time_point start = Clock::now();

    std::mutex mutex;
    std::condition_variable woken;
    std::deque<Item> queue;
    std::size_t picture_bytes = 0;
    std::size_t sound_bytes = 0;
    std::array<std::optional<SoundLane>, 2> lanes;
    std::int64_t last_picture_ms = -1;
    bool finishing = false;
    bool stopped = false;
    std::function<void(const std::string&)> stop_handler;
    RecordingSummary summary;
    std::thread writer;

    // The writer's own; no lock.
    std::unique_ptr<MatroskaFile> file;
    bool file_open = false;
    bool file_has_size = false;
    int part = 1;
    int width = 0;
    int height = 0;
    std::int64_t origin_ms = 0;       // recording time of the file's time 0
    std::int64_t given_pictures = 0;  // to the current file

    std::int64_t now_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }

    // Finishes the current file and notes what it holds; false, with the reason, when it
    // could not be finished.
    bool close_file(std::string* error) {
        if (!file_open) {
            return true;
        }
        file_open = false;
        const std::string name = recording_part_path(path, part);
        const std::int64_t kept = file->finish(error);
        std::lock_guard lock(mutex);
        summary.lost_pictures += given_pictures - std::max<std::int64_t>(kept, 0);
        given_pictures = 0;
        if (kept > 0) {
            summary.pictures += kept;
            summary.files.push_back(RecordedFile{name, kept, file->duration_seconds()});
        } else {
            ::unlink(name.c_str());
        }
        return kept >= 0;
    }

    bool open_file(int number, std::string* error) {
        part = number;
        file = std::make_unique<MatroskaFile>();
        file_has_size = false;
        given_pictures = 0;
        if (!file->create(recording_part_path(path, part), tracks, error)) {
            return false;
        }
        file_open = true;
        return true;
    }

    bool write_picture(Item& item, std::string* error) {
        if (file_has_size && (item.width != width || item.height != height)) {
            if (!close_file(error) || !open_file(part + 1, error)) {
                return false;
            }
            origin_ms = item.time;
        }
        if (!file_has_size) {
            width = item.width;
            height = item.height;
            file_has_size = true;
            if (!file->set_picture_size(width, height, error)) {
                return false;
            }
        }
        ++given_pictures;
        return file->add_picture(item.time - origin_ms, item.data, error);
    }

    bool write_sound(Item& item, std::string* error) {
        const std::uint32_t rate = format.sample_rate;
        const std::size_t frame_bytes = 2 * static_cast<std::size_t>(format.channels);
        // Sound from before the file's start (late sound of the file before) is cut off.
        const std::int64_t first = origin_ms * rate / 1000;
        std::int64_t frame = item.time;
        std::size_t skip = 0;
        if (frame < first) {
            skip = static_cast<std::size_t>(first - frame) * frame_bytes;
            frame = first;
        }
        if (skip >= item.data.size()) {
            return true;
        }
        const std::span<const std::uint8_t> pcm = std::span(item.data).subspan(skip);
        const std::int64_t frames = static_cast<std::int64_t>(pcm.size() / frame_bytes);
        const std::int64_t time = frame * 1000 / rate - origin_ms;
        const std::int64_t duration = (frames * 1000 + rate - 1) / rate;
        return file->add_sound(track_index[item.track], time, duration, pcm, error);
    }

    // Stops the recording because writing failed: the file is finished, the rest dropped.
    void stop(const std::string& reason, std::int64_t unwritten) {
        std::string ignored;
        close_file(&ignored);
        std::function<void(const std::string&)> handler;
        {
            std::lock_guard lock(mutex);
            stopped = true;
            summary.error = reason;
            summary.lost_pictures += unwritten;
            for (const Item& item : queue) {
                summary.lost_pictures += item.picture ? 1 : 0;
            }
            queue.clear();
            picture_bytes = 0;
            sound_bytes = 0;
            handler = stop_handler;
        }
        if (handler) {
            handler(reason);
        }
    }

    void run() {
        Clock::time_point checked = Clock::now();
        std::deque<Item> batch;
        std::unique_lock lock(mutex);
        for (;;) {
            woken.wait_for(lock, kBatchWait,
                           [&] { return finishing || picture_bytes + sound_bytes >= kBatchBytes; });
            batch.swap(queue);
            picture_bytes = 0;
            sound_bytes = 0;
            const bool done = finishing;
            const bool failed = stopped;
            lock.unlock();
            std::string error;
            bool ok = true;
            std::int64_t unwritten = 0;
            for (Item& item : batch) {
                if (failed || !ok) {
                    unwritten += item.picture ? 1 : 0;
                } else {
                    ok = item.picture ? write_picture(item, &error) : write_sound(item, &error);
                }
            }
            // The file refers to the batch's bytes until they are written.
            if (ok && !failed && file_open) {
                ok = file->flush(&error);
            }
            batch.clear();
            if (ok && !failed && Clock::now() - checked >= kFileCheck) {
                checked = Clock::now();
                if (file_open && !file->still_linked()) {
                    ok = false;
                    error = std::strerror(ENOENT);
                }
            }
            if (!ok) {
                stop(error, unwritten);
            }
            lock.lock();
            if (done) {
                break;
            }
        }
        lock.unlock();
        std::string error;
        if (!stopped && !close_file(&error)) {
            std::lock_guard guard(mutex);
            summary.error = error;
        }
    }

    // Queues `item` unless its share of the queue is full; under the lock.
    bool enqueue(Item item) {
        std::size_t& bytes = item.picture ? picture_bytes : sound_bytes;
        const std::size_t limit = item.picture ? kPictureQueueBytes : kSoundQueueBytes;
        if (bytes + item.data.size() > limit) {
            return false;
        }
        bytes += item.data.size();
        queue.push_back(std::move(item));
        if (picture_bytes + sound_bytes >= kBatchBytes) {
            woken.notify_one();
        }
        return true;
    }

    // Silence on `track` from the lane's end up to `frame`.
    void fill_silence(int track, SoundLane& lane, std::int64_t frame) {
        const std::int64_t longest = kLongestSilenceMs * format.sample_rate / 1000;
        while (lane.next_frame < frame) {
            const std::int64_t frames = std::min(frame - lane.next_frame, longest);
            Item item;
            item.track = track;
            item.time = lane.next_frame;
            item.data.assign(static_cast<std::size_t>(frames) * 2 * format.channels, 0);
            if (!enqueue(std::move(item))) {
                ++summary.dropped_sound_blocks;
            }
            lane.next_frame += frames;
        }
    }
};

std::unique_ptr<Recorder> Recorder::start(const std::string& path, const RecordingFormat& format,
                                          std::string& error) {
    std::signal(SIGXFSZ, SIG_IGN);
    auto state = std::make_unique<State>();
    state->format = format;
    state->path = path;
    const bool wanted[] = {format.received_sound, format.sent_sound};
    for (int track = 0; track < 2; ++track) {
        if (wanted[track]) {
            state->track_index[track] = static_cast<int>(state->tracks.size());
            state->tracks.push_back({kTrackNames[track], format.sample_rate, format.channels});
            state->lanes[track].emplace(format.sample_rate, format.channels);
        }
    }
    if (format.sample_rate == 0 || format.channels < 1 || format.channels > 2) {
        error = "Unsupported sound format";
        return nullptr;
    }
    if (!state->open_file(1, &error)) {
        return nullptr;
    }
    state->start = Clock::now();
    State* raw = state.get();
    state->writer = std::thread([raw] { raw->run(); });
    return std::unique_ptr<Recorder>(new Recorder(std::move(state)));
}

Recorder::Recorder(std::unique_ptr<State> state) : state_(std::move(state)) {}

Recorder::~Recorder() {
    finish();
}

void Recorder::set_stop_handler(std::function<void(const std::string&)> handler) {
    std::unique_lock lock(state_->mutex);
    if (state_->stopped) {
        const std::string reason = state_->summary.error;
        lock.unlock();
        handler(reason);
        return;
    }
    state_->stop_handler = std::move(handler);
}

void Recorder::add_picture(std::span<const std::uint8_t> jpeg, int width, int height) {
    add_picture(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()), width, height);
}

void Recorder::add_picture(std::vector<std::uint8_t>&& jpeg, int width, int height) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.finishing || s.stopped || jpeg.empty() || width <= 0 || height <= 0) {
        return;
    }
    // Strictly rising at the file's resolution, also for two pictures within a millisecond.
    const std::int64_t time = std::max(s.now_ms(), s.last_picture_ms + 1);
    Item item;
    item.picture = true;
    item.time = time;
    item.width = width;
    item.height = height;
    item.data = std::move(jpeg);
    if (s.enqueue(std::move(item))) {
        s.last_picture_ms = time;
    } else {
        ++s.summary.dropped_pictures;
    }
}

void Recorder::sound_started(SoundTrack track) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    auto& lane = s.lanes[static_cast<std::size_t>(track)];
    if (lane) {
        lane->new_stream = true;
    }
}

void Recorder::add_sound(SoundTrack track, std::span<const std::uint8_t> pcm,
                         std::uint32_t sample_rate, int channels) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    auto& lane = s.lanes[static_cast<std::size_t>(track)];
    if (s.finishing || s.stopped || !lane || sample_rate == 0 || channels < 1 || channels > 2) {
        return;
    }
    std::vector<std::uint8_t> converted = lane->converter.convert(pcm, sample_rate, channels);
    const auto frames = static_cast<std::int64_t>(converted.size() / (2 * s.format.channels));
    if (frames == 0) {
        return;
    }
    // A stream's first block is heard now; the blocks after it follow by their samples,
    // unless the stream stalled for seconds.
    const std::int64_t rate = s.format.sample_rate;
    const std::int64_t now_frame = s.now_ms() * rate / 1000;
    const int index = static_cast<int>(track);
    if (lane->new_stream || now_frame - lane->next_frame > kSoundStall.count() * rate) {
        lane->new_stream = false;
        s.fill_silence(index, *lane, now_frame);
    }
    Item item;
    item.track = index;
    item.time = lane->next_frame;
    item.data = std::move(converted);
    lane->next_frame += frames;
    if (!s.enqueue(std::move(item))) {
        ++s.summary.dropped_sound_blocks;
    }
}

RecordingSummary Recorder::finish() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        s.finishing = true;
        s.woken.notify_one();
    }
    if (s.writer.joinable()) {
        s.writer.join();
    }
    std::lock_guard lock(s.mutex);
    return s.summary;
}

}  // namespace vantik
