#pragma once
// Sound files through libsndfile, as 16-bit PCM at the rate and channel count a stream uses.
//
// A reader takes whatever libsndfile reads (WAV with integer or float samples, FLAC, Ogg,
// ...) at any rate and channel count and delivers interleaved 16-bit samples in the host's
// byte order, converted to the format asked for: channels are mixed down (to mono: their
// mean; to fewer: the first ones) or up (mono repeated), and the rate is converted with
// libsamplerate. Asking for the file's own format reads its samples unchanged.
// A writer creates a FLAC file when the name ends in ".flac" (any case), else a 16-bit PCM
// WAV file; the header is complete once close() returns.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantik {

struct SoundFormat {
    std::uint32_t sample_rate = 0;  // 0 in a request: the file's own
    int channels = 0;               // 0 in a request: the file's own
};

class SoundFileReader {
public:
    SoundFileReader();
    SoundFileReader(const SoundFileReader&) = delete;
    SoundFileReader& operator=(const SoundFileReader&) = delete;
    ~SoundFileReader();

    // Opens `path` to deliver `wanted`. On failure returns false with the file's name and
    // the reason in *error.
    bool open(const std::string& path, SoundFormat wanted, std::string* error);
    // The file's own format, and the one read() delivers.
    SoundFormat file_format() const;
    SoundFormat format() const;
    // Fills up to `max_bytes` (whole frames) with converted samples; returns how many
    // bytes, fewer than asked only at the end of the file (0 once it is over).
    std::size_t read(std::uint8_t* out, std::size_t max_bytes);
    // Goes back to the start of the file (for looping); false when the file cannot.
    bool rewind();

private:
    struct State;
    std::unique_ptr<State> state_;
};

class SoundFileWriter {
public:
    SoundFileWriter() = default;
    SoundFileWriter(const SoundFileWriter&) = delete;
    SoundFileWriter& operator=(const SoundFileWriter&) = delete;
    ~SoundFileWriter();  // closes when still open

    // Creates (or truncates) `path`. On failure returns false with the reason in *error.
    bool open(const std::string& path, SoundFormat format, std::string* error);
    // Keeps the header valid after every append, so a process killed while writing
    // leaves a readable file (libsndfile rewrites it each time; WAV only). Call after
    // open(); false when the format cannot.
    bool keep_header_valid();
    // Appends 16-bit PCM bytes (whole frames); false when the file cannot take them.
    bool append(const std::uint8_t* pcm, std::size_t bytes);
    // Completes the header and closes the file; false when that fails.
    bool close();

private:
    void* file_ = nullptr;  // SNDFILE
    int channels_ = 1;
    bool ok_ = true;
};

// Reads a whole file converted to `wanted` into `pcm`; `format` says what was delivered.
// On failure returns false with a reason in *error.
bool read_sound_file(const std::string& path, SoundFormat wanted, SoundFormat& format,
                     std::vector<std::uint8_t>& pcm, std::string* error);

// Writes `bytes` bytes of 16-bit PCM as a complete file (WAV or FLAC by the name).
bool write_sound_file(const std::string& path, SoundFormat format, const std::uint8_t* pcm,
                      std::size_t bytes, std::string* error);

}  // namespace vantik
