#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/codecs/jpeg_encode.h"
#include "core/connection/connection_view.h"

namespace vantik {
namespace {

std::vector<std::uint8_t> grey_jpeg(int width, int height, int level) {
    const std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3,
                                        static_cast<std::uint8_t>(level));
    return encode_jpeg_rgb(rgb.data(), width, height, 75);
}

TEST(FrameSlot, NewestWinsAndReplacedFramesGoBackToThePool) {
    FrameSlot slot;
    auto first = slot.acquire();
    VideoFrame* const first_address = first.get();
    first->width = 1;
    slot.publish(std::move(first));
    auto second = slot.acquire();  // the pool is empty: a new frame
    EXPECT_NE(second.get(), first_address);
    second->width = 2;
    slot.publish(std::move(second));  // the untaken first frame returns to the pool
    EXPECT_EQ(slot.acquire().get(), first_address);

    auto newest = slot.take();
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->width, 2);
    EXPECT_FALSE(slot.take());
    slot.recycle(nullptr);  // nothing to give back
}

// The connection thread decodes a steady stream while a view takes the newest frame and
// gives back the one it showed before. At most four frames are ever in circulation (being
// decoded, waiting, just taken, still shown) plus the decoder's scratch picture, so the
// picture blocks made over the whole stream stay within five, however the threads interleave.
TEST(FrameSlot, SteadyStreamMakesNoNewBlocks) {
    const std::vector<std::uint8_t> jpeg = grey_jpeg(320, 240, 90);
    const BitmapForm forms[] = {
        {PixelLayout::rgb24, 0, 0},       // what the command-line client gets
        {PixelLayout::xrgb32, 320, 240},  // one to one
        {PixelLayout::xrgb32, 160, 120},  // a DCT step
        {PixelLayout::xrgb32, 500, 375},  // decoded, then scaled
    };
    for (const BitmapForm& form : forms) {
        FrameSlot slot;
        slot.set_form(form);
        constexpr int kFrames = 120;
        std::atomic<int> decoded{0};
        const std::uint64_t blocks_before = bitmap_blocks_made();
        std::thread connection([&] {
            Bitmap scratch;
            for (int i = 0; i < kFrames; ++i) {
                std::unique_ptr<VideoFrame> frame = slot.acquire();
                if (!decode_bitmap(jpeg.data(), jpeg.size(), slot.form(), frame->picture, scratch,
                                   frame->width, frame->height)) {
                    ADD_FAILURE() << "decode failed";
                    decoded = kFrames;
                    return;
                }
                slot.publish(std::move(frame));
                ++decoded;
            }
        });
        std::unique_ptr<VideoFrame> shown;
        const auto view_takes = [&] {
            if (std::unique_ptr<VideoFrame> next = slot.take()) {
                slot.recycle(std::move(shown));
                shown = std::move(next);
            }
        };
        while (decoded < kFrames) {
            view_takes();
            std::this_thread::yield();
        }
        connection.join();
        view_takes();
        ASSERT_TRUE(shown);
        EXPECT_LE(bitmap_blocks_made() - blocks_before, 5u)
            << "form " << form.width << "x" << form.height;
        const int want_width =
            form.width > 0 && form.layout == PixelLayout::xrgb32 ? form.width : 320;
        EXPECT_EQ(shown->picture.width, want_width);
        EXPECT_EQ(shown->width, 320);
    }
}

}  // namespace
}  // namespace vantik
