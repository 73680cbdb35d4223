/*
 * Tests decoding JPEG streams into a reusable Bitmap, reshaping and scaling a Bitmap, and
 * decode_bitmap, which combines these steps. Each test builds a synthetic picture with
 * camera_jpeg. Where pixels are compared, decode_jpeg_frame supplies a tightly packed RGB
 * reference, and rgb_at reads the result so that both pixel layouts compare alike. The block
 * pointer and the bitmap_blocks_made counter show when a Bitmap keeps its allocation across
 * reshapes and decodes, including failed ones.
 */
#include "core/video/bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/codecs/jpeg_encode.h"
#include "core/codecs/jpeg_frame.h"

namespace vantik {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A camera-like picture: gradients in all three channels, every row and column different.
Bytes camera_jpeg(int width, int height) {
    // The cast to size_t makes width * height * 3 multiply in size_t rather than int.
    Bytes rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            // Red runs from 0 at x = 0 to 255 at x = width - 1, so width and height must be at
            // least 2 or the divisions fail; for width 97, x = 48 gives 48 * 255 / 96 = 127.
            p[0] = static_cast<std::uint8_t>(x * 255 / (width - 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / (height - 1));
            // Blue alternates between 200 and 60 in 16-pixel squares, adding hard edges to the
            // smooth ramps; for x = 20, y = 5, 1 + 0 is odd, so 200.
            p[2] = static_cast<std::uint8_t>((x / 16 + y / 16) % 2 ? 200 : 60);
        }
    }
    // The encoder quality is 85, so the decoded pictures are close to this RGB but not identical
    // to it.
    return encode_jpeg_rgb(rgb.data(), width, height, 85);
}

// Red, green and blue of pixel (x, y), whatever the layout.
std::array<int, 3> rgb_at(const Bitmap& b, int x, int y) {
    // Rows are row_bytes apart and pixels bytes_per_pixel(layout) apart, so this offset works for
    // either layout.
    const std::uint8_t* p = b.pixels.get() + static_cast<std::size_t>(y) * b.row_bytes() +
                            static_cast<std::size_t>(x) * bytes_per_pixel(b.layout);
    // xrgb32 keeps blue, green and red in bytes 0 to 2, so they are reversed here to return red
    // first like rgb24.
    if (b.layout == PixelLayout::xrgb32) {
        return {p[2], p[1], p[0]};
    }
    return {p[0], p[1], p[2]};
}

TEST(DecodeJpegBitmap, OwnSizeIsPixelForPixelTheFrameDecoderInEitherLayout) {
    // 97 x 61 is not a multiple of 8 or 16, so the last blocks in each row and column are partial.
    const Bytes jpeg = camera_jpeg(97, 61);  // odd sides: partial blocks at the edges
    std::int32_t width = 0;
    std::int32_t height = 0;
    // The reference holds 3 bytes per pixel and 97 * 3 bytes per row, which the index at the want
    // pointer relies on.
    const auto reference = decode_jpeg_frame(jpeg.data(), jpeg.size(), width, height);
    ASSERT_TRUE(reference);

    for (const PixelLayout layout : {PixelLayout::rgb24, PixelLayout::xrgb32}) {
        Bitmap bitmap;
        std::int32_t own_width = 0;
        std::int32_t own_height = 0;
        // A fit size of 0 x 0 asks for the stream's own size, with no DCT shrinking.
        ASSERT_TRUE(decode_jpeg_bitmap(jpeg.data(), jpeg.size(), layout, 0, 0, bitmap, own_width,
                                       own_height));
        EXPECT_EQ(own_width, 97);
        EXPECT_EQ(own_height, 61);
        ASSERT_EQ(bitmap.width, 97);
        ASSERT_EQ(bitmap.height, 61);
        int differing = 0;
        for (int y = 0; y < 61; ++y) {
            for (int x = 0; x < 97; ++x) {
                const std::uint8_t* want = reference.get() + (y * 97 + x) * 3;
                const auto got = rgb_at(bitmap, x, y);
                // Each comparison adds 0 or 1, so differing counts the wrong pixels plus the wrong
                // fill bytes.
                differing += got != std::array<int, 3>{want[0], want[1], want[2]};
                if (layout == PixelLayout::xrgb32) {
                    // The fourth byte of every xrgb32 pixel must be 255.
                    differing += bitmap.pixels[y * bitmap.row_bytes() + x * 4 + 3] != 255;
                }
            }
        }
        EXPECT_EQ(differing, 0) << "layout " << static_cast<int>(layout);
    }
}

// The decoder shrinks only by n/8 and picks the smallest n whose result still covers the fit box
// in both sides. For 321 x 240, 4/8 gives a width of 320, which is too narrow, so 5/8 gives 400 x
// 300. For 100 x 400, 6/8 gives a height of 360, which is below 400, so 7/8 gives 560 x 420.
TEST(DecodeJpegBitmap, ShrinksByTheSmallestDctStepThatStillCoversTheWantedSize) {
    const Bytes jpeg = camera_jpeg(640, 480);
    const struct {
        int fit_width, fit_height, width, height;
    } cases[] = {
        {0, 0, 640, 480},       // own size
        {640, 480, 640, 480},   // one to one
        {1280, 960, 640, 480},  // larger: never grown by the decoder
        {320, 240, 320, 240},   // exactly 4/8
        {321, 240, 400, 300},   // just over: 5/8
        {80, 60, 80, 60},       // 1/8
        {10, 10, 80, 60},       // below 1/8: 1/8
        {100, 400, 560, 420},   // the taller side decides
    };
    // One Bitmap is reused across the cases, so each decode starts from the previous size.
    Bitmap bitmap;
    for (const auto& c : cases) {
        std::int32_t own_width = 0;
        std::int32_t own_height = 0;
        ASSERT_TRUE(decode_jpeg_bitmap(jpeg.data(), jpeg.size(), PixelLayout::xrgb32, c.fit_width,
                                       c.fit_height, bitmap, own_width, own_height));
        EXPECT_EQ(bitmap.width, c.width) << c.fit_width << "x" << c.fit_height;
        EXPECT_EQ(bitmap.height, c.height) << c.fit_width << "x" << c.fit_height;
        // own_width and own_height always report the stream's size, not the decoded size.
        EXPECT_EQ(own_width, 640);
        EXPECT_EQ(own_height, 480);
    }
}

// A failed decode returns false, leaves the size outputs at their -1 sentinels and keeps the
// Bitmap's existing block.
TEST(DecodeJpegBitmap, RefusedStreamsLeaveTheSizesAndKeepTheBlock) {
    const Bytes jpeg = camera_jpeg(64, 48);
    Bitmap bitmap;
    std::int32_t width = 0;
    std::int32_t height = 0;
    ASSERT_TRUE(decode_jpeg_bitmap(jpeg.data(), jpeg.size(), PixelLayout::xrgb32, 0, 0, bitmap,
                                   width, height));
    const std::uint8_t* block = bitmap.pixels.get();

    const Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
    const Bytes empty;
    // Start-of-image followed directly by end-of-image: well-formed markers, but no frame.
    const Bytes no_image = {0xFF, 0xD8, 0xFF, 0xD9};
    for (const Bytes* bad : {&cut, &empty, static_cast<const Bytes*>(&no_image)}) {
        std::int32_t w = -1;
        std::int32_t h = -1;
        EXPECT_FALSE(
            decode_jpeg_bitmap(bad->data(), bad->size(), PixelLayout::xrgb32, 0, 0, bitmap, w, h));
        EXPECT_EQ(w, -1);
        EXPECT_EQ(h, -1);
    }
    EXPECT_EQ(bitmap.pixels.get(), block);
}

TEST(Bitmap, ReshapeKeepsABlockThatIsLargeEnough) {
    Bitmap bitmap;
    const std::uint64_t made = bitmap_blocks_made();
    ASSERT_TRUE(bitmap.reshape(64, 48, PixelLayout::xrgb32));
    const std::uint8_t* block = bitmap.pixels.get();
    // 32 * 24 * 3 = 2304 bytes fits in the 64 * 48 * 4 = 12288-byte block.
    ASSERT_TRUE(bitmap.reshape(32, 24, PixelLayout::rgb24));  // smaller: same block
    ASSERT_TRUE(bitmap.reshape(64, 48, PixelLayout::xrgb32));
    EXPECT_EQ(bitmap.pixels.get(), block);
    // Only the first reshape allocated.
    EXPECT_EQ(bitmap_blocks_made(), made + 1);
    // 65 * 48 * 4 = 12480 bytes exceeds 12288, so a second block is made.
    ASSERT_TRUE(bitmap.reshape(65, 48, PixelLayout::xrgb32));  // larger: a new one
    EXPECT_EQ(bitmap_blocks_made(), made + 2);
    EXPECT_GE(bitmap.capacity, bitmap.size_bytes());
}

TEST(ScaleBitmap, FillsTheTargetSmoothlyWithoutShiftingThePicture) {
    // Green rises to the right, red downwards, blue is constant: scaled either way, the
    // ramps stay ramps centred where they were, and the constant stays exact.
    Bitmap from;
    ASSERT_TRUE(from.reshape(64, 32, PixelLayout::xrgb32));
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            std::uint8_t* p = from.pixels.get() + y * from.row_bytes() + x * 4;
            // Byte order is blue, green, red, fill: blue stays 40, green is x * 4 (0 to 252) and
            // red is y * 8 (0 to 248).
            p[0] = 40;
            p[1] = static_cast<std::uint8_t>(x * 4);
            p[2] = static_cast<std::uint8_t>(y * 8);
            p[3] = 255;
        }
    }
    // A 2x enlargement, a 3/4 reduction, and a target that is wider but much shorter than the
    // source.
    for (const auto& [width, height] : {std::pair{128, 64}, {48, 24}, {200, 10}}) {
        Bitmap to;
        ASSERT_TRUE(to.reshape(width, height, PixelLayout::xrgb32));
        ASSERT_TRUE(scale_bitmap(from, to));
        for (int x = 1; x < width; ++x) {
            // Along the middle row, green must never fall from left to right.
            EXPECT_GE(rgb_at(to, x, height / 2)[1], rgb_at(to, x - 1, height / 2)[1]);
        }
        // The middle of the target shows the middle of the source.
        EXPECT_NEAR(rgb_at(to, width / 2, height / 2)[1], 128, 6);
        // Source red at the middle row y = 16 is 128.
        EXPECT_NEAR(rgb_at(to, width / 2, height / 2)[0], 128, 10);
        EXPECT_LE(rgb_at(to, 0, 0)[0], 10);  // the top row samples near the top
        // The constant blue must survive interpolation exactly.
        EXPECT_EQ(rgb_at(to, width / 3, height / 3)[2], 40);
        // Byte 3 is the fill byte of the first target pixel.
        EXPECT_EQ(to.pixels[3], 255);
    }
    Bitmap rgb;
    ASSERT_TRUE(rgb.reshape(8, 8, PixelLayout::rgb24));
    // scale_bitmap refuses this rgb24 target and returns false.
    EXPECT_FALSE(scale_bitmap(from, rgb));
}

// decode_bitmap returns exactly the requested form. rgb24 keeps the stream's own size, while
// xrgb32 reaches the requested size with a DCT step and then the scaler. For 250 x 190 from 320 x
// 240, 7/8 gives 280 x 210, the smallest step that covers the request, which is then scaled down.
// Requests beyond its limits, such as 20000 x 100, fall back to the own size.
TEST(DecodeBitmap, GivesExactlyTheWantedFormCloseToTheFullPicture) {
    const Bytes jpeg = camera_jpeg(320, 240);
    std::int32_t width = 0;
    std::int32_t height = 0;
    const auto full = decode_jpeg_frame(jpeg.data(), jpeg.size(), width, height);
    ASSERT_TRUE(full);
    const struct {
        BitmapForm form;
        int width, height;
    } cases[] = {
        {{PixelLayout::rgb24, 0, 0}, 320, 240},
        {{PixelLayout::rgb24, 640, 480}, 320, 240},  // rgb24 keeps the own size
        {{PixelLayout::xrgb32, 0, 0}, 320, 240},
        {{PixelLayout::xrgb32, 640, 480}, 640, 480},  // grown by the scaler
        {{PixelLayout::xrgb32, 160, 120}, 160, 120},  // a DCT step
        {{PixelLayout::xrgb32, 250, 190}, 250, 190},  // a DCT step, then the scaler
        {{PixelLayout::xrgb32, 1000, 500}, 1000, 500},
        {{PixelLayout::xrgb32, 20000, 100}, 320, 240},  // beyond the limits: own size
    };
    Bitmap bitmap;
    // scratch is handed to every call and reused across the cases.
    Bitmap scratch;
    for (const auto& c : cases) {
        std::int32_t own_width = 0;
        std::int32_t own_height = 0;
        ASSERT_TRUE(decode_bitmap(jpeg.data(), jpeg.size(), c.form, bitmap, scratch, own_width,
                                  own_height));
        ASSERT_EQ(bitmap.width, c.width);
        ASSERT_EQ(bitmap.height, c.height);
        EXPECT_EQ(own_width, 320);
        EXPECT_EQ(own_height, 240);
        // Sampled away from the checker edges, every scaled pixel is near the full picture.
        for (const auto& [fx, fy] : {std::pair{0.3, 0.3}, {0.55, 0.7}, {0.9, 0.15}}) {
            // Points are taken as fractions of each size, so the same spot is compared in the full
            // picture and the result; only red and green, the smooth ramps, are checked.
            const int sx = static_cast<int>(fx * 320);
            const int sy = static_cast<int>(fy * 240);
            const std::uint8_t* want = full.get() + (sy * 320 + sx) * 3;
            const auto got =
                rgb_at(bitmap, static_cast<int>(fx * c.width), static_cast<int>(fy * c.height));
            EXPECT_NEAR(got[0], want[0], 8) << c.width << "x" << c.height;
            EXPECT_NEAR(got[1], want[1], 8) << c.width << "x" << c.height;
        }
    }
    // Dropping the last 100 bytes must also fail when the form needs a DCT step and then scaling.
    const Bytes cut(jpeg.begin(), jpeg.end() - 100);
    EXPECT_FALSE(decode_bitmap(cut.data(), cut.size(), {PixelLayout::xrgb32, 250, 190}, bitmap,
                               scratch, width, height));
}

}  // namespace
}  // namespace vantik
