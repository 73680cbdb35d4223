/*
 * Reads and writes plain WAV files of 16-bit PCM with one or two channels, using only C stdio.
 * WavReader walks the RIFF chunks, taking the format from "fmt " and skipping the others until
 * "data". It then leaves the stream on the samples, with data_left_ limiting reads to that chunk.
 * WavWriter writes a 44-byte header with zero sizes and appends raw bytes while counting them, and
 * close() seeks back to patch both size fields.
 */
#include "core/audio/wav_file.h"

#include <cerrno>
#include <cstring>

namespace vantik {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// RIFF header (12) + a 16-byte fmt chunk with its 8-byte header (24) + the data chunk header (8).
constexpr std::uint32_t kHeaderBytes = 44;

std::uint32_t get_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::uint16_t get_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

bool fail(std::string* error, const std::string& path, const char* reason) {
    if (error) {
        *error = path + ": " + reason;
    }
    return false;
}

// Checks a "fmt " chunk body and takes the format from it.
bool parse_format(const std::uint8_t* body, std::uint32_t size, WavFormat& format) {
    // 16 bytes is the basic PCM fmt body; offsets 12-13 (block align) are not checked.
    if (size < 16) {
        return false;
    }
    const std::uint16_t tag = get_le16(body);
    const std::uint16_t channels = get_le16(body + 2);
    const std::uint32_t rate = get_le32(body + 4);
    const std::uint16_t bits = get_le16(body + 14);
    bool pcm = tag == kFormatPcm;
    // The extensible layout carries a sub-format at offset 24 of a 40-byte body.
    if (tag == kFormatExtensible && size >= 40) {
        pcm = get_le16(body + 24) == kFormatPcm;  // first two bytes of the sub-format GUID
    }
    if (!pcm || bits != 16 || (channels != 1 && channels != 2) || rate == 0) {
        return false;
    }
    format.sample_rate = rate;
    format.channels = channels;
    return true;
}

}  // namespace

WavReader::~WavReader() {
    if (file_) {
        std::fclose(file_);
    }
}

bool WavReader::open(const std::string& path, std::string* error) {
    // Reopening drops any file already open.
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        return fail(error, path, std::strerror(errno));
    }
    std::uint8_t riff[12];
    if (std::fread(riff, 1, 12, file) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        std::fclose(file);
        return fail(error, path, "not a WAV file");
    }
    bool have_format = false;
    for (;;) {
        std::uint8_t chunk[8];
        if (std::fread(chunk, 1, 8, file) != 8) {
            std::fclose(file);
            // Running out of chunk headers before "data" fails, with the reason depending on
            // whether a format was seen.
            return fail(error, path, have_format ? "no sound data" : "no format chunk");
        }
        const std::uint32_t size = get_le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            std::uint8_t body[40] = {};
            // At most 40 bytes are read, while parse_format gets the declared size.
            const std::uint32_t take = size < sizeof body ? size : sizeof body;
            if (std::fread(body, 1, take, file) != take || !parse_format(body, size, format_)) {
                std::fclose(file);
                return fail(error, path, "not 16-bit PCM with 1 or 2 channels");
            }
            have_format = true;
            // Skips the unread rest plus the pad byte of an odd size, e.g. a declared 41 reads 40
            // and skips 1 + 1.
            const long rest = static_cast<long>(size - take) + static_cast<long>(size & 1);
            if (rest > 0 && std::fseek(file, rest, SEEK_CUR) != 0) {
                std::fclose(file);
                return fail(error, path, "truncated");
            }
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) {
                std::fclose(file);
                return fail(error, path, "sound data before the format chunk");
            }
            // The handle passes to file_ only on success; each failure path closes it first.
            file_ = file;
            data_left_ = size;
            return true;
        } else if (std::fseek(file, static_cast<long>(size) + (size & 1), SEEK_CUR) != 0) {
            std::fclose(file);
            return fail(error, path, "truncated");
        }
    }
}

std::size_t WavReader::read(std::uint8_t* out, std::size_t max_bytes) {
    if (!file_) {
        return 0;
    }
    // Capped at data_left_ so chunks after the data are never returned as sound.
    const std::size_t want = max_bytes < data_left_ ? max_bytes : data_left_;
    const std::size_t got = std::fread(out, 1, want, file_);
    data_left_ -= static_cast<std::uint32_t>(got);
    if (got < want) {
        data_left_ = 0;  // the file is shorter than its header says
    }
    return got;
}

WavWriter::~WavWriter() {
    close();
}

bool WavWriter::open(const std::string& path, WavFormat format, std::string* error) {
    close();
    if (format.channels != 1 && format.channels != 2) {
        return fail(error, path, "only 1 or 2 channels can be written");
    }
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        return fail(error, path, std::strerror(errno));
    }
    const auto channels = static_cast<std::uint16_t>(format.channels);
    const auto block_align = static_cast<std::uint16_t>(2 * channels);
    std::uint8_t header[kHeaderBytes];
    std::memcpy(header, "RIFF", 4);
    // Both size fields start at zero and are patched by close().
    put_le32(header + 4, 0);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put_le32(header + 16, 16);
    put_le16(header + 20, kFormatPcm);
    put_le16(header + 22, channels);
    put_le32(header + 24, format.sample_rate);
    // Byte rate, e.g. 48000 Hz stereo: 48000 * 4 = 192000.
    put_le32(header + 28, format.sample_rate * block_align);
    put_le16(header + 32, block_align);
    put_le16(header + 34, 16);
    std::memcpy(header + 36, "data", 4);
    put_le32(header + 40, 0);
    data_bytes_ = 0;
    ok_ = std::fwrite(header, 1, kHeaderBytes, file_) == kHeaderBytes;
    if (!ok_) {
        close();
        return fail(error, path, "cannot write");
    }
    return true;
}

bool WavWriter::append(const std::uint8_t* pcm, std::size_t bytes) {
    if (!file_ || !ok_) {
        return false;
    }
    ok_ = std::fwrite(pcm, 1, bytes, file_) == bytes;
    // Counted even when the write fails; ok_ then makes close() report failure.
    data_bytes_ += bytes;
    return ok_;
}

bool WavWriter::close() {
    if (!file_) {
        // Returns false when nothing is open.
        return false;
    }
    // Sizes past 4 GiB cannot be told; readers then stop at the end of the file.
    const std::uint64_t limit = 0xFFFFFFFFu - (kHeaderBytes - 8);
    const auto data = static_cast<std::uint32_t>(data_bytes_ < limit ? data_bytes_ : limit);
    std::uint8_t size[4];
    // The RIFF size covers everything after its own 8 bytes: data plus 36.
    put_le32(size, data + (kHeaderBytes - 8));
    bool ok = ok_ && std::fseek(file_, 4, SEEK_SET) == 0 && std::fwrite(size, 1, 4, file_) == 4;
    put_le32(size, data);
    ok = ok && std::fseek(file_, 40, SEEK_SET) == 0 && std::fwrite(size, 1, 4, file_) == 4;
    // fclose runs whatever the patching did, and both results decide the return.
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    return ok;
}

bool read_wav_file(const std::string& path, WavFormat& format, std::vector<std::uint8_t>& pcm,
                   std::string* error) {
    WavReader reader;
    if (!reader.open(path, error)) {
        return false;
    }
    format = reader.format();
    pcm.clear();
    // Read in 64 KiB steps until a read returns nothing.
    std::vector<std::uint8_t> chunk(65536);
    for (;;) {
        const std::size_t got = reader.read(chunk.data(), chunk.size());
        if (got == 0) {
            return true;
        }
        pcm.insert(pcm.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    }
}

bool write_wav_file(const std::string& path, WavFormat format, const std::uint8_t* pcm,
                    std::size_t bytes, std::string* error) {
    WavWriter writer;
    if (!writer.open(path, format, error)) {
        return false;
    }
    if (!writer.append(pcm, bytes) || !writer.close()) {
        // Append and close failures share one generic reason.
        return fail(error, path, "cannot write");
    }
    return true;
}

}  // namespace vantik
