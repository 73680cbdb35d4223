#pragma once
// Decoding of one in-memory JPEG stream (one video frame) to a 24-bit RGB picture.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantik {

// Largest picture decode_jpeg_frame accepts: a frame above this is refused before its
// picture is allocated, so a short hostile header cannot demand gigabytes.
inline constexpr std::uint32_t kMaxJpegFrameSide = 16384;
inline constexpr std::uint64_t kMaxJpegFrameBytes = 256ull * 1024 * 1024;

// Decodes one whole JPEG stream (SOI to EOI; bytes after EOI are ignored) to top-down RGB,
// 3 bytes a pixel, rows of exactly width * 3 bytes with no padding, at the image's own size.
// On success writes width and height and returns the picture (width * height * 3 bytes),
// then writes one timing line to the debug output. On any failure (truncated or damaged
// stream, no image, a colour space that cannot become RGB, a picture over the limits above,
// no memory) returns null silently and leaves width and height untouched.
// Keeps no state: any number of threads may call it at once.
std::unique_ptr<std::uint8_t[]> decode_jpeg_frame(const std::uint8_t* data, std::size_t length,
                                                  std::int32_t& width, std::int32_t& height);

// Reads only the header of a JPEG stream: its picture size, within the limits above. False
// for a stream whose header is damaged or truncated; the image data is not checked. Silent,
// stateless and thread-safe like decode_jpeg_frame.
bool read_jpeg_size(const std::uint8_t* data, std::size_t length, std::int32_t& width,
                    std::int32_t& height);

}  // namespace vantik
