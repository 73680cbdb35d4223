/*
 * Splits a growing byte buffer into JPEG images with a three-phase state machine. seek_start drops
 * bytes before an FF D8, segments steps over marker segments by their length fields, and entropy
 * scans compressed data for the marker that ends it. position_ survives between feed calls, so a
 * byte already examined is not scanned again however the stream is chunked. A finished image is
 * copied from the buffer's front and erased. jpeg_dimensions walks the same segment layout of one
 * whole image to read its frame header.
 */
#include "server/mjpeg_splitter.h"

namespace vantik {

namespace {

constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kStartOfImage = 0xD8;
constexpr std::uint8_t kEndOfImage = 0xD9;
constexpr std::uint8_t kStartOfScan = 0xDA;

// The eight restart markers, D0 to D7.
bool is_restart(std::uint8_t code) {
    return code >= 0xD0 && code <= 0xD7;
}
// Markers that carry no length field: the restarts and 01.
bool stands_alone(std::uint8_t code) {
    return is_restart(code) || code == 0x01;
}

}  // namespace

void MjpegSplitter::reset() {
    buffer_.clear();
    phase_ = Phase::seek_start;
    position_ = 0;
}

void MjpegSplitter::feed(std::span<const std::uint8_t> bytes,
                         std::vector<std::vector<std::uint8_t>>& images) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    parse(images);
    // Checked after parsing, so images completed by these bytes are taken out first. Only a
    // partial image still over the limit is dropped.
    if (buffer_.size() > kMaxMjpegImage) {
        reset();
    }
}

void MjpegSplitter::parse(std::vector<std::vector<std::uint8_t>>& images) {
    for (;;) {
        const std::size_t size = buffer_.size();
        if (phase_ == Phase::seek_start) {
            std::size_t i = 0;
            // The scan stops one byte short of the end, so a trailing FF whose D8 has not arrived
            // yet is kept. For example, "00 FF" leaves "FF" and waits for more bytes.
            while (i + 1 < size && !(buffer_[i] == kMarker && buffer_[i + 1] == kStartOfImage)) {
                ++i;
            }
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(i));
            if (buffer_.size() < 2) {
                return;
            }
            phase_ = Phase::segments;
            // Just past FF D8, where the first marker segment begins.
            position_ = 2;
            continue;
        }
        if (phase_ == Phase::segments) {
            if (position_ + 2 > size) {
                return;
            }
            if (buffer_[position_] != kMarker) {
                // Not a marker where one must be: damaged; look for the next image.
                buffer_.erase(buffer_.begin(), buffer_.begin() + 1);
                phase_ = Phase::seek_start;
                continue;
            }
            const std::uint8_t code = buffer_[position_ + 1];
            if (code == kMarker) {
                // FF FF is padding: stepping one byte makes the next FF the marker's first byte.
                ++position_;  // fill byte
                continue;
            }
            if (code == kEndOfImage) {
                // Drops out of the branches to the cut below, with position_ just past FF D9.
                position_ += 2;
            } else if (stands_alone(code)) {
                position_ += 2;
                continue;
            } else {
                if (position_ + 4 > size) {
                    return;
                }
                // The big-endian length counts its own two bytes but not the marker, so a length
                // of 16 puts the next marker 18 bytes on.
                const std::size_t length = (static_cast<std::size_t>(buffer_[position_ + 2]) << 8) |
                                           buffer_[position_ + 3];
                // A length below 2 cannot occur in a valid segment, so the image is treated as
                // damaged.
                if (length < 2) {
                    buffer_.erase(buffer_.begin(), buffer_.begin() + 1);
                    phase_ = Phase::seek_start;
                    continue;
                }
                // position_ may run past the buffer's end; the next pass then waits for more bytes
                // at the top of segments.
                position_ += 2 + length;
                // The scan header's own segment has been skipped, so the entropy-coded data starts
                // at position_.
                if (code == kStartOfScan) {
                    phase_ = Phase::entropy;
                }
                continue;
            }
        } else {
            // Entropy-coded data: only FF 00, restart markers and fill bytes belong to it.
            bool ended = false;
            while (position_ + 1 < size) {
                if (buffer_[position_] != kMarker) {
                    ++position_;
                    continue;
                }
                const std::uint8_t code = buffer_[position_ + 1];
                // FF 00 stands for a data byte FF.
                if (code == 0x00 || is_restart(code)) {
                    position_ += 2;
                } else if (code == kMarker) {
                    ++position_;
                } else if (code == kEndOfImage) {
                    position_ += 2;
                    ended = true;
                    break;
                } else {
                    // position_ stays on the FF, so segments reads this marker next.
                    phase_ = Phase::segments;  // tables or a further scan follow
                    break;
                }
            }
            if (!ended) {
                if (phase_ == Phase::segments) {
                    continue;
                }
                // Out of bytes mid-scan: the next feed resumes at position_.
                return;
            }
        }
        // An end of image at position_.
        images.emplace_back(buffer_.begin(),
                            buffer_.begin() + static_cast<std::ptrdiff_t>(position_));
        // What remains after the image is searched for the next start.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(position_));
        phase_ = Phase::seek_start;
        position_ = 0;
    }
}

bool jpeg_dimensions(std::span<const std::uint8_t> image, int& width, int& height) {
    std::size_t i = 2;
    if (image.size() < 4 || image[0] != kMarker || image[1] != kStartOfImage) {
        return false;
    }
    while (i + 4 <= image.size()) {
        if (image[i] != kMarker) {
            return false;
        }
        const std::uint8_t code = image[i + 1];
        if (code == kMarker) {
            ++i;
            continue;
        }
        if (stands_alone(code)) {
            i += 2;
            continue;
        }
        // A scan or the end before any frame header means there is no size to read.
        if (code == kStartOfScan || code == kEndOfImage) {
            return false;
        }
        const std::size_t length = (static_cast<std::size_t>(image[i + 2]) << 8) | image[i + 3];
        // Frame headers are C0 to CF, except C4, C8 and CC, which are other segments.
        const bool frame_header =
            code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (frame_header) {
            if (i + 9 > image.size() || length < 7) {
                return false;
            }
            // After the marker come length (2), precision (1), height (2) and width (2), so height
            // is at i+5 and width at i+7. The i+9 check keeps both inside the image.
            height = (image[i + 5] << 8) | image[i + 6];
            width = (image[i + 7] << 8) | image[i + 8];
            return width > 0 && height > 0;
        }
        if (length < 2) {
            return false;
        }
        i += 2 + length;
    }
    return false;
}

}  // namespace vantik
