#pragma once
// Cuts a byte stream of concatenated JPEG images (an MJPEG file or pipe) into whole
// images. Bytes outside an image are skipped; marker segments are followed by their
// lengths, so a thumbnail inside an APP segment never ends the image early. An image that
// grows beyond kMaxMjpegImage is thrown away and the splitter looks for the next start.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantik {

inline constexpr std::size_t kMaxMjpegImage = 16u * 1024u * 1024u;

class MjpegSplitter {
public:
    // Appends bytes and moves every image completed by them to `images`.
    void feed(std::span<const std::uint8_t> bytes, std::vector<std::vector<std::uint8_t>>& images);
    // Forgets a partial image (for example when a looped file starts again).
    void reset();
    // Bytes held for an image not yet complete.
    std::size_t pending() const { return buffer_.size(); }

private:
    enum class Phase { seek_start, segments, entropy };
    void parse(std::vector<std::vector<std::uint8_t>>& images);

    std::vector<std::uint8_t> buffer_;
    Phase phase_ = Phase::seek_start;
    std::size_t position_ = 0;  // next byte of buffer_ to examine
};

// Width and height from the frame header of a JPEG image; false when none is found.
bool jpeg_dimensions(std::span<const std::uint8_t> image, int& width, int& height);

}  // namespace vantik
