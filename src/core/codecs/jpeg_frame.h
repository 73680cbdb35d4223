#pragma once
// Decoding of one in-memory JPEG stream (one video frame) to a 24-bit RGB picture.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/video/bitmap.h"

namespace vantik {

// Largest picture decode_jpeg_frame accepts: a frame above this is refused before its
// picture is allocated, so a short hostile header cannot demand gigabytes.
// A picture holds at most kMaxPicturePixels: 4096 x 4096 or any picture of that area (4000 x
// 3000 and 3840 x 2160 among them), 48 MiB in rgb24 and 64 MiB in xrgb32, with a side of at
// most kMaxJpegFrameSide.
inline constexpr std::uint32_t kMaxJpegFrameSide = 16384;
inline constexpr std::uint64_t kMaxPicturePixels = 4096ull * 4096;
inline constexpr std::uint64_t kMaxJpegFrameBytes = kMaxPicturePixels * 4;
// A picture may also be at most kMaxJpegExpansion times its stream (but always up to
// kJpegSmallPicture): even a flat picture with the tightest Huffman coding costs at least a
// bit per 8x8 block, so a few hundred bytes that claim a huge picture lie.
inline constexpr std::uint64_t kMaxJpegExpansion = 4096;
inline constexpr std::uint64_t kJpegSmallPicture = 4ull * 1024 * 1024;
// The decoder's own working memory (the whole-image coefficients of a progressive frame
// among it); a 4K frame needs about 50 MB at most.
inline constexpr long kJpegWorkMemory = 96L * 1024 * 1024;
// Scans of one progressive frame; real encoders use about ten.
inline constexpr int kMaxJpegScans = 256;

// Decodes one whole JPEG stream (SOI to EOI; bytes after EOI are ignored) to top-down RGB,
// 3 bytes a pixel, rows of exactly width * 3 bytes with no padding, at the image's own size.
// On success writes width and height and returns the picture (width * height * 3 bytes),
// then writes one timing line to the debug output. On any failure (truncated or damaged
// stream, an EOI before the picture is complete, arithmetic coding, no image, a colour
// space that cannot become RGB, a picture or working memory over the limits above, no
// memory) returns null silently and leaves width and height untouched.
// Keeps no state: any number of threads may call it at once.
std::unique_ptr<std::uint8_t[]> decode_jpeg_frame(const std::uint8_t* data, std::size_t length,
                                                  std::int32_t& width, std::int32_t& height);

// Reads only the header of a JPEG stream: its picture size, within the limits above. False
// for a stream whose header is damaged or truncated; the image data is not checked. Silent,
// stateless and thread-safe like decode_jpeg_frame.
bool read_jpeg_size(const std::uint8_t* data, std::size_t length, std::int32_t& width,
                    std::int32_t& height);

// The one text a client shows for a stream whose header is readable and whose picture is
// over kMaxPicturePixels or kMaxJpegFrameSide, e.g. "Picture of 9000 x 9000 pixels refused:
// at most 16777216 pixels (4096 x 4096)"; nullopt for every other stream. Reads only the
// header; silent, stateless and thread-safe.
std::optional<std::string> picture_over_bound(const std::uint8_t* data, std::size_t length);

// Decodes like decode_jpeg_frame, refusing the same streams, but into `picture` in `layout`,
// keeping its block when it is large enough. The picture is reduced by libjpeg's DCT scaling
// to the smallest of 1/8, 2/8 ... 8/8 of the image's size that still covers fit_width x
// fit_height; 0 x 0 gives the image's own size, pixel for pixel what decode_jpeg_frame gives
// (in rgb24; in xrgb32 the same colours). Writes the image's own size to image_width and
// image_height and one timing line to the debug output. False on any failure, leaving the
// picture's contents undefined. Keeps no state of its own.
bool decode_jpeg_bitmap(const std::uint8_t* data, std::size_t length, PixelLayout layout,
                        std::int32_t fit_width, std::int32_t fit_height, Bitmap& picture,
                        std::int32_t& image_width, std::int32_t& image_height);

}  // namespace vantik
