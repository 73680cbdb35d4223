#pragma once
// 16-bit PCM WAV files: reading and writing, for file audio devices, the command-line
// client, the server and tests.
//
// A reader accepts RIFF/WAVE files whose "fmt " chunk says PCM (format 1 or a PCM
// extensible format), 16 bits, 1 or 2 channels, and reads the "data" chunk, stopping at the
// end of the file when the chunk claims more than is there. A writer puts a header with zero
// sizes first and fills the sizes in when it is closed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vantik {

struct WavFormat {
    std::uint32_t sample_rate = 0;
    int channels = 0;  // 16-bit samples, interleaved left first
};

class WavReader {
public:
    WavReader() = default;
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;
    ~WavReader();

    // Opens `path` and reads its header. On failure returns false with a reason in *error.
    bool open(const std::string& path, std::string* error);
    const WavFormat& format() const { return format_; }
    // Reads up to `max_bytes` PCM bytes; returns how many (0 at the end of the data).
    std::size_t read(std::uint8_t* out, std::size_t max_bytes);

private:
    std::FILE* file_ = nullptr;
    WavFormat format_;
    std::uint32_t data_left_ = 0;
};

class WavWriter {
public:
    WavWriter() = default;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter();  // closes when still open

    // Creates (or truncates) `path`. On failure returns false with a reason in *error.
    bool open(const std::string& path, WavFormat format, std::string* error);
    // Appends PCM bytes; false when the file cannot take them.
    bool append(const std::uint8_t* pcm, std::size_t bytes);
    // Writes the final sizes and closes the file; false when that fails.
    bool close();

private:
    std::FILE* file_ = nullptr;
    std::uint64_t data_bytes_ = 0;
    bool ok_ = true;
};

// Reads a whole WAV file into `pcm`. On failure returns false with a reason in *error.
bool read_wav_file(const std::string& path, WavFormat& format, std::vector<std::uint8_t>& pcm,
                   std::string* error);

// Writes `bytes` bytes of PCM as a complete WAV file.
bool write_wav_file(const std::string& path, WavFormat format, const std::uint8_t* pcm,
                    std::size_t bytes, std::string* error);

}  // namespace vantik
