#pragma once
// Silent JPEG to RGB decoding for re-encoding a source's pictures at another quality.
// (The client's frame decoder writes a timing line per frame, which a server serving
// thirty pictures a second must not.)
#include <cstdint>
#include <span>
#include <vector>

namespace vantik {

// Decodes to top-down RGB, 3 bytes a pixel. False on any error, or when the picture is
// larger than max_side on either side; `rgb` is then unspecified.
bool decode_jpeg_rgb(std::span<const std::uint8_t> jpeg, std::vector<std::uint8_t>& rgb, int& width,
                     int& height, int max_side = 8192);

}  // namespace vantik
