/*
 * Keeps decoded pictures in reusable blocks and brings JPEG frames to a view's form.
 * Bitmap::reshape allocates a new block only when the old one is too small or absent, and counts
 * each allocation. scale_bitmap wraps two xrgb32 bitmaps as pixman images without copying and
 * resamples one into the other. decode_bitmap decodes into scratch, then either swaps the result
 * into picture or scales it there. The allocation counter is the only state shared across calls
 * and threads.
 */
#include "core/video/bitmap.h"

#include <pixman.h>

#include <atomic>
#include <new>
#include <utility>

#include "core/codecs/jpeg_frame.h"

namespace vantik {

namespace {

// Relaxed ordering is enough for a counter that is only ever read as a total.
std::atomic<std::uint64_t> blocks_made{0};

pixman_image_t* wrap_xrgb32(const Bitmap& picture) {
    // The image points at the bitmap's own pixels with row_bytes() as its stride, 4 * width for
    // xrgb32, so pixman writes straight into the block.
    return pixman_image_create_bits_no_clear(PIXMAN_x8r8g8b8, picture.width, picture.height,
                                             reinterpret_cast<std::uint32_t*>(picture.pixels.get()),
                                             static_cast<int>(picture.row_bytes()));
}

}  // namespace

std::size_t bytes_per_pixel(PixelLayout layout) {
    return layout == PixelLayout::xrgb32 ? 4 : 3;
}

bool Bitmap::reshape(std::int32_t new_width, std::int32_t new_height, PixelLayout new_layout) {
    const std::size_t needed =
        bytes_per_pixel(new_layout) * std::size_t(new_width) * std::size_t(new_height);
    // Example: a 640x480 xrgb32 block of 1228800 bytes is kept for a later 320x240 rgb24 picture
    // needing 230400. The old block is freed before a new one is made, and its contents are not
    // carried over. The fields are zeroed first, so a failed allocation leaves an empty picture.
    if (needed > capacity || !pixels) {
        pixels.reset();
        capacity = 0;
        width = 0;
        height = 0;
        // A zero-sized picture still gets a one-byte block, so pixels is non-null after every
        // success.
        pixels.reset(new (std::nothrow) std::uint8_t[needed == 0 ? 1 : needed]);
        if (!pixels) {
            return false;
        }
        capacity = needed;
        blocks_made.fetch_add(1, std::memory_order_relaxed);
    }
    width = new_width;
    height = new_height;
    layout = new_layout;
    return true;
}

std::uint64_t bitmap_blocks_made() {
    return blocks_made.load(std::memory_order_relaxed);
}

bool scale_bitmap(const Bitmap& from, Bitmap& to) {
    if (from.layout != PixelLayout::xrgb32 || to.layout != PixelLayout::xrgb32 || from.width <= 0 ||
        from.height <= 0 || to.width <= 0 || to.height <= 0) {
        return false;
    }
    pixman_image_t* source = wrap_xrgb32(from);
    pixman_image_t* target = wrap_xrgb32(to);
    bool done = false;
    if (source != nullptr && target != nullptr) {
        // Each target pixel samples the source at its centre; the edges repeat outwards.
        pixman_transform_t transform;
        // The transform maps target coordinates to source ones, so each factor is source over
        // target: 640 to 320 wide gives 2.0.
        pixman_transform_init_scale(&transform,
                                    pixman_double_to_fixed(double(from.width) / to.width),
                                    pixman_double_to_fixed(double(from.height) / to.height));
        pixman_image_set_transform(source, &transform);
        pixman_image_set_filter(source, PIXMAN_FILTER_BILINEAR, nullptr, 0);
        pixman_image_set_repeat(source, PIXMAN_REPEAT_PAD);
        // PIXMAN_OP_SRC overwrites every target pixel instead of blending with what the block
        // held.
        pixman_image_composite32(PIXMAN_OP_SRC, source, nullptr, target, 0, 0, 0, 0, 0, 0, to.width,
                                 to.height);
        done = true;
    }
    if (source != nullptr) {
        // Unreferencing frees only the wrappers; pixman does not free bits it was handed.
        pixman_image_unref(source);
    }
    if (target != nullptr) {
        pixman_image_unref(target);
    }
    return done;
}

bool decode_bitmap(const std::uint8_t* jpeg, std::size_t length, const BitmapForm& form,
                   Bitmap& picture, Bitmap& scratch, std::int32_t& image_width,
                   std::int32_t& image_height) {
    // A size beyond what the decoder itself would make is not scaled to either.
    const bool sized =
        form.layout == PixelLayout::xrgb32 && form.width > 0 && form.height > 0 &&
        std::uint32_t(form.width) <= kMaxJpegFrameSide &&
        std::uint32_t(form.height) <= kMaxJpegFrameSide &&
        std::uint64_t(form.width) * std::uint64_t(form.height) * 4 <= kMaxJpegFrameBytes;
    if (!sized) {
        return decode_jpeg_bitmap(jpeg, length, form.layout, 0, 0, picture, image_width,
                                  image_height);
    }
    // The common case, a picture shown one to one or at a DCT step, needs no second pass.
    if (!decode_jpeg_bitmap(jpeg, length, form.layout, form.width, form.height, scratch,
                            image_width, image_height)) {
        return false;
    }
    if (scratch.width == form.width && scratch.height == form.height) {
        // Swapping instead of copying moves the decoded block into picture and leaves picture's
        // old block in scratch for the next frame.
        std::swap(picture, scratch);
        return true;
    }
    // Otherwise picture is reshaped to the form and filled by scaling from scratch, which keeps
    // the decoded picture.
    return picture.reshape(form.width, form.height, form.layout) && scale_bitmap(scratch, picture);
}

}  // namespace vantik
