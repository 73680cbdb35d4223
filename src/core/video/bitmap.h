#pragma once
// Decoded pictures (bitmaps) in memory blocks that outlive them: one of the same size or smaller
// reuses its block, so a steady stream of frames allocates nothing once it runs. Also the
// form a view wants its pictures in, and the scaling that brings a picture to it.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantik {

enum class PixelLayout : std::uint8_t {
    rgb24,   // red, green, blue: 3 bytes a pixel
    xrgb32,  // blue, green, red, 255: one 0xffRRGGBB word a pixel on a little-endian machine
};

std::size_t bytes_per_pixel(PixelLayout layout);

// A picture: rows top to bottom, each exactly width * bytes_per_pixel(layout) bytes.
struct Bitmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    PixelLayout layout = PixelLayout::rgb24;
    std::unique_ptr<std::uint8_t[]> pixels;
    std::size_t capacity = 0;  // bytes the block holds; at least row_bytes() * height

    std::size_t row_bytes() const { return bytes_per_pixel(layout) * std::size_t(width); }
    std::size_t size_bytes() const { return row_bytes() * std::size_t(height); }

    // Makes this a width x height picture in `layout` with undefined contents, keeping the
    // block when it is large enough. False when memory runs out: the picture is then empty.
    // Blocks made here are counted in bitmap_blocks_made().
    bool reshape(std::int32_t new_width, std::int32_t new_height, PixelLayout new_layout);
};

// Blocks Bitmap::reshape has allocated in this process so far.
std::uint64_t bitmap_blocks_made();

// The picture a view wants. Width and height 0: the image's own size. A size is kept only
// in xrgb32 and within the decoder's picture limits; rgb24 pictures are always the image's
// own size.
struct BitmapForm {
    PixelLayout layout = PixelLayout::rgb24;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const BitmapForm&) const = default;
};

// Scales `from` to exactly `to`'s width and height with bilinear filtering, both xrgb32.
// `to` must have been reshaped to the wanted size. False when the layouts are not xrgb32 or
// a side is 0.
bool scale_bitmap(const Bitmap& from, Bitmap& to);

// Decodes one JPEG stream (see decode_jpeg_frame for what is refused) into `picture` in
// `form`. A smaller size is reached by libjpeg's own DCT scaling as far as it goes in eighths,
// then by scale_bitmap; a larger one by decoding at the image's size and scale_bitmap.
// `scratch` holds the decoded picture while it is scaled; both blocks are reused. Writes the
// image's own size to image_width and image_height. False when the stream is refused or
// memory runs out; the picture's contents are then undefined.
bool decode_bitmap(const std::uint8_t* jpeg, std::size_t length, const BitmapForm& form,
                   Bitmap& picture, Bitmap& scratch, std::int32_t& image_width,
                   std::int32_t& image_height);

}  // namespace vantik
