/*
 * Reads any file libsndfile opens and hands it out as interleaved 16-bit samples at a requested
 * rate and channel count, and writes 16-bit PCM as WAV or FLAC. The reader's State pulls
 * fixed-size chunks from the file and mixes each frame to the output channel count into `mixed`.
 * read() then either copies those frames or feeds them through libsamplerate into `converted`,
 * turns them into 16-bit samples and copies them out, with mixed_used tracking how much of the
 * chunk is consumed. rewind() resets the file position, the chunk counters and the resampler
 * together. The writer's ok_ flag stays false after the first failed write until the next open.
 */
#include "core/audio/sound_file.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vantik {

namespace {

// Also sizes the writer's stack buffer, so one append() step copies at most this many samples.
constexpr std::size_t kChunkSamples = 8192;  // samples read from the file at a time

// Called with a null handle after a failed sf_open, libsndfile reports that open's error.
std::string sndfile_reason(SNDFILE* file) {
    return sf_strerror(file);
}

bool is_flac_name(const std::string& path) {
    static const char kSuffix[] = ".flac";
    // kSuffix counts its terminator, so n is 5; "song.FLAC" matches because each file character is
    // lowered before comparing.
    const std::size_t n = sizeof kSuffix - 1;
    if (path.size() < n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(path[path.size() - n + i])) != kSuffix[i]) {
            return false;
        }
    }
    return true;
}

// Maps one frame of `from` channels onto `to` channels.
void mix_frame(const float* in, int from, float* out, int to) {
    if (to == from) {
        std::copy(in, in + from, out);
    } else if (to == 1) {
        float sum = 0;
        for (int c = 0; c < from; ++c) {
            sum += in[c];
        }
        out[0] = sum / static_cast<float>(from);
    } else if (from == 1) {
        std::fill(out, out + to, in[0]);
    } else {
        for (int c = 0; c < to; ++c) {
            out[c] = in[c % from];
        }
    }
}

}  // namespace

// Lives between read() calls; `raw` and `mixed` are sized once in open() and reused for every
// chunk.
struct SoundFileReader::State {
    SNDFILE* file = nullptr;
    SoundFormat own;
    SoundFormat out;
    SRC_STATE* resampler = nullptr;  // null when the rates are equal
    double ratio = 1.0;
    std::vector<float> raw;    // a chunk as the file has it
    std::vector<float> mixed;  // the chunk in the output's channels
    // mixed_frames is how many frames the last fill produced and mixed_used how many of them are
    // consumed; equal values mean the chunk is spent.
    std::size_t mixed_frames = 0;
    std::size_t mixed_used = 0;
    std::vector<float> converted;  // resampler output before it becomes 16-bit
    // Once set, it is passed to the resampler as end_of_input so that it flushes the frames it
    // still holds.
    bool file_ended = false;

    ~State() {
        if (resampler != nullptr) {
            src_delete(resampler);
        }
        if (file != nullptr) {
            sf_close(file);
        }
    }

    void fill() {
        const std::size_t chunk_frames = raw.size() / static_cast<std::size_t>(own.channels);
        const sf_count_t got =
            sf_readf_float(file, raw.data(), static_cast<sf_count_t>(chunk_frames));
        mixed_used = 0;
        // A read error gives got <= 0 and is treated like the end of the file.
        mixed_frames = got > 0 ? static_cast<std::size_t>(got) : 0;
        file_ended = mixed_frames == 0;
        for (std::size_t i = 0; i < mixed_frames; ++i) {
            mix_frame(raw.data() + i * own.channels, own.channels, mixed.data() + i * out.channels,
                      out.channels);
        }
    }
};

SoundFileReader::SoundFileReader() = default;
SoundFileReader::~SoundFileReader() = default;

bool SoundFileReader::open(const std::string& path, SoundFormat wanted, std::string* error) {
    // Resets state_ so that format() and read() behave as if nothing were open after a failed
    // open.
    auto fail = [&](const std::string& reason) {
        state_.reset();
        if (error != nullptr) {
            *error = path + ": " + reason;
        }
        return false;
    };
    state_ = std::make_unique<State>();
    SF_INFO info{};
    state_->file = sf_open(path.c_str(), SFM_READ, &info);
    if (state_->file == nullptr) {
        return fail(sndfile_reason(nullptr));
    }
    if (info.samplerate <= 0 || info.channels <= 0) {
        return fail("no sample rate or channels");
    }
    State& s = *state_;
    s.own = {static_cast<std::uint32_t>(info.samplerate), info.channels};
    // A zero rate or non-positive channel count in `wanted` keeps the file's own value.
    s.out = {wanted.sample_rate == 0 ? s.own.sample_rate : wanted.sample_rate,
             wanted.channels <= 0 ? s.own.channels : wanted.channels};
    if (s.out.sample_rate != s.own.sample_rate) {
        // e.g. 44100 Hz to 48000 Hz gives a ratio of about 1.088.
        s.ratio = static_cast<double>(s.out.sample_rate) / s.own.sample_rate;
        if (!src_is_valid_ratio(s.ratio)) {
            return fail("cannot convert " + std::to_string(s.own.sample_rate) + " Hz to " +
                        std::to_string(s.out.sample_rate) + " Hz");
        }
        int src_error = 0;
        // Built for the output channel count because mixing happens before resampling.
        s.resampler = src_new(SRC_SINC_MEDIUM_QUALITY, s.out.channels, &src_error);
        if (s.resampler == nullptr) {
            return fail(src_strerror(src_error));
        }
    }
    const std::size_t chunk_frames =
        std::max<std::size_t>(1, kChunkSamples / static_cast<std::size_t>(s.own.channels));
    s.raw.resize(chunk_frames * s.own.channels);
    s.mixed.resize(chunk_frames * s.out.channels);
    return true;
}

SoundFormat SoundFileReader::file_format() const {
    return state_ ? state_->own : SoundFormat{};
}

SoundFormat SoundFileReader::format() const {
    return state_ ? state_->out : SoundFormat{};
}

std::size_t SoundFileReader::read(std::uint8_t* out, std::size_t max_bytes) {
    if (!state_) {
        return 0;
    }
    State& s = *state_;
    const auto channels = static_cast<std::size_t>(s.out.channels);
    // Counts whole frames: 4096 bytes of stereo is 1024 frames, and any leftover bytes stay
    // unfilled.
    const std::size_t wanted = max_bytes / (2 * channels);
    std::size_t produced = 0;
    std::vector<short> samples;
    while (produced < wanted) {
        // Refills only when the chunk is spent; after the end, passes run with nothing available
        // so the resampler can drain its tail.
        if (s.mixed_used == s.mixed_frames && !s.file_ended) {
            s.fill();
        }
        const std::size_t available = s.mixed_frames - s.mixed_used;
        const float* from = s.mixed.data() + s.mixed_used * channels;
        std::size_t made = 0;
        std::size_t used = 0;
        if (s.resampler == nullptr) {
            made = used = std::min(available, wanted - produced);
            s.converted.assign(from, from + made * channels);
        } else {
            // The resampler may take only part of the chunk; the rest stays for the next pass or
            // call.
            s.converted.resize((wanted - produced) * channels);
            SRC_DATA data{};
            data.data_in = from;
            data.input_frames = static_cast<long>(available);
            data.data_out = s.converted.data();
            data.output_frames = static_cast<long>(wanted - produced);
            data.end_of_input = s.file_ended ? 1 : 0;
            data.src_ratio = s.ratio;
            // On a resampler error, the frames produced so far are returned.
            if (src_process(s.resampler, &data) != 0) {
                break;
            }
            used = static_cast<std::size_t>(data.input_frames_used);
            made = static_cast<std::size_t>(data.output_frames_gen);
        }
        s.mixed_used += used;
        if (made > 0) {
            samples.resize(made * channels);
            src_float_to_short_array(s.converted.data(), samples.data(),
                                     static_cast<int>(samples.size()));
            // Written byte-wise at the frame offset, in host byte order.
            std::memcpy(out + produced * channels * 2, samples.data(), samples.size() * 2);
            produced += made;
        }
        // Stops when a pass moved nothing, either at the end of the file with the resampler
        // drained, or when input was waiting but none of it was taken.
        if (made == 0 && used == 0 && (s.file_ended || available > 0)) {
            break;  // all of the file is out
        }
    }
    return produced * channels * 2;
}

bool SoundFileReader::rewind() {
    // The resampler is reset as well, so frames it holds from the end of the file do not come out
    // at the start.
    if (!state_ || sf_seek(state_->file, 0, SEEK_SET) != 0) {
        return false;
    }
    state_->mixed_frames = state_->mixed_used = 0;
    state_->file_ended = false;
    if (state_->resampler != nullptr) {
        src_reset(state_->resampler);
    }
    return true;
}

SoundFileWriter::~SoundFileWriter() {
    close();
}

bool SoundFileWriter::open(const std::string& path, SoundFormat format, std::string* error) {
    // Reopening first finishes any file still open.
    close();
    SF_INFO info{};
    info.samplerate = static_cast<int>(format.sample_rate);
    info.channels = format.channels;
    info.format = (is_flac_name(path) ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        if (error != nullptr) {
            *error = path + ": " + sndfile_reason(nullptr);
        }
        return false;
    }
    file_ = file;
    channels_ = format.channels;
    // A new file starts with a clean write status.
    ok_ = true;
    return true;
}

bool SoundFileWriter::keep_header_valid() {
    return file_ != nullptr && sf_command(static_cast<SNDFILE*>(file_), SFC_SET_UPDATE_HEADER_AUTO,
                                          nullptr, SF_TRUE) == SF_TRUE;
}

bool SoundFileWriter::append(const std::uint8_t* pcm, std::size_t bytes) {
    if (file_ == nullptr) {
        return false;
    }
    // Copied through an aligned buffer: the bytes may sit at any address.
    short chunk[kChunkSamples];
    const std::size_t frame_bytes = 2 * static_cast<std::size_t>(channels_);
    const std::size_t chunk_frames = kChunkSamples / static_cast<std::size_t>(channels_);
    // A trailing partial frame is ignored.
    std::size_t frames = bytes / frame_bytes;
    // After one failed write the remaining chunks are skipped and ok_ stays false.
    while (frames > 0 && ok_) {
        const std::size_t n = std::min(frames, chunk_frames);
        std::memcpy(chunk, pcm, n * frame_bytes);
        ok_ = sf_writef_short(static_cast<SNDFILE*>(file_), chunk, static_cast<sf_count_t>(n)) ==
              static_cast<sf_count_t>(n);
        pcm += n * frame_bytes;
        frames -= n;
    }
    return ok_;
}

bool SoundFileWriter::close() {
    if (file_ == nullptr) {
        // With no file open only the write status is returned, so the destructor's close after an
        // explicit close does nothing more.
        return ok_;
    }
    const bool closed = sf_close(static_cast<SNDFILE*>(file_)) == 0;
    file_ = nullptr;
    return ok_ && closed;
}

bool read_sound_file(const std::string& path, SoundFormat wanted, SoundFormat& format,
                     std::vector<std::uint8_t>& pcm, std::string* error) {
    SoundFileReader reader;
    if (!reader.open(path, wanted, error)) {
        return false;
    }
    format = reader.format();
    pcm.clear();
    std::uint8_t chunk[16384];
    for (;;) {
        const std::size_t got = reader.read(chunk, sizeof chunk);
        // Appending before the check is harmless: a zero-byte read adds nothing and marks the end.
        pcm.insert(pcm.end(), chunk, chunk + got);
        if (got == 0) {
            return true;
        }
    }
}

bool write_sound_file(const std::string& path, SoundFormat format, const std::uint8_t* pcm,
                      std::size_t bytes, std::string* error) {
    SoundFileWriter writer;
    if (!writer.open(path, format, error)) {
        return false;
    }
    // Append and close failures share one generic reason.
    if (!writer.append(pcm, bytes) || !writer.close()) {
        if (error != nullptr) {
            *error = path + ": cannot write the sound";
        }
        return false;
    }
    return true;
}

}  // namespace vantik
