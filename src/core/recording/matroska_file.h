#pragma once
// One Matroska file being written: a picture track of JPEG pictures (V_MJPEG) and up to
// two 16-bit PCM sound tracks, blocks stamped in milliseconds and written to the file in
// batches, one system call each. The writer knows where every block it wrote starts and
// ends, so a file whose writing failed (disk full, file too large, write error) is still
// finished: what was cut half-way is removed, and when the ending (the index, the
// duration and the sizes) does not fit, the last clusters make room for it.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantik {

struct MatroskaSoundTrack {
    std::string name;  // shown by players
    std::uint32_t sample_rate = 0;
    int channels = 0;
};

class MatroskaFile {
public:
    MatroskaFile() = default;
    MatroskaFile(const MatroskaFile&) = delete;
    MatroskaFile& operator=(const MatroskaFile&) = delete;
    ~MatroskaFile();  // closes without finishing

    // Creates (or replaces) `path` and writes the header for a picture track and the sound
    // tracks given (track numbers 2, 3, ... in that order). On failure returns false with
    // errno's text in *error.
    bool create(const std::string& path, const std::vector<MatroskaSoundTrack>& sound,
                std::string* error);
    // The pictures' size, given once before the first picture.
    bool set_picture_size(int width, int height, std::string* error);

    // Appends a picture at `time_ms` (at least the previous picture's plus 1) or a block of
    // sound for sound track `index` (0 first) starting at `time_ms`. The bytes are written
    // by the next flush() and must stay as they are until then. False, with errno's text
    // in *error, when the file failed; nothing more is written after that.
    bool add_picture(std::int64_t time_ms, std::span<const std::uint8_t> jpeg, std::string* error);
    bool add_sound(int index, std::int64_t time_ms, std::int64_t duration_ms,
                   std::span<const std::uint8_t> pcm, std::string* error);
    // Writes what was appended, in one go. False, with errno's text in *error, when the
    // file cannot take it.
    bool flush(std::string* error);
    // False when the file has vanished from its folder (deleted, or the folder removed).
    bool still_linked() const;

    // Writes the ending and closes the file; after a failed write the file ends with the
    // last whole picture that leaves room for the ending. Returns the pictures the file
    // holds; on failure to finish at all, -1 with the reason in *error.
    std::int64_t finish(std::string* error);
    // Seconds the finished file lasts.
    double duration_seconds() const { return static_cast<double>(duration_ms_) / 1000.0; }

private:
    struct Cluster {
        std::uint64_t position = 0;    // of its ID, from the file's start
        std::uint64_t data_start = 0;  // of its contents
        std::int64_t time_ms = 0;
        std::int64_t end_ms = 0;  // where the last of its blocks ends
    };
    struct Cue {
        std::int64_t time_ms = 0;
        std::size_t cluster = 0;
        std::uint64_t position = 0;  // of the block
        std::uint64_t end = 0;       // of the block
    };

    // One piece to write: `head` copied, `body` referred to until the flush.
    void append(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
    bool patch(std::uint64_t position, std::span<const std::uint8_t> bytes, std::string* error);
    bool add_block(int track, std::int64_t time_ms, std::int64_t end_ms,
                   std::span<const std::uint8_t> data, bool picture, std::string* error);
    bool start_cluster(std::int64_t time_ms, std::string* error);
    bool close_cluster(std::uint64_t end, std::string* error);
    // The ending for a file cut at `end`; false when it could not be written.
    bool write_ending(std::uint64_t end, std::string* error);

    struct Piece {
        std::size_t head = 0;  // in pending_heads_
        std::size_t head_size = 0;
        std::span<const std::uint8_t> body;
        std::uint64_t end = 0;  // in the file
    };

    int fd_ = -1;
    bool failed_ = false;
    std::string failure_;
    std::uint64_t written_ = 0;      // bytes the file surely holds
    std::uint64_t pending_end_ = 0;  // and what is appended after them
    std::vector<Piece> pieces_;
    std::vector<std::uint8_t> pending_heads_;
    std::uint64_t segment_data_ = 0;
    std::uint64_t seek_head_ = 0;
    std::uint64_t info_ = 0;
    std::uint64_t tracks_ = 0;
    std::uint64_t duration_value_ = 0;
    std::uint64_t pixel_width_ = 0;
    std::uint64_t pixel_height_ = 0;
    std::vector<Cluster> clusters_;
    std::vector<Cue> cues_;
    std::int64_t last_picture_ms_ = -1;
    std::int64_t duration_ms_ = 0;
};

}  // namespace vantik
