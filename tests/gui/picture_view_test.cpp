// The video window's picture path with real decoded frames: the form the window asks the
// decoder for, pixels on screen against the decoder's own output, and the frame pool.
#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "core/codecs/jpeg_encode.h"
#include "core/codecs/jpeg_frame.h"
#include "gui/fake_prompts.h"
#include "gui/video_window.h"

namespace vantik {
namespace {

std::vector<std::uint8_t> camera_jpeg(int width, int height) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = static_cast<std::uint8_t>(x * 255 / (width - 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / (height - 1));
            p[2] = static_cast<std::uint8_t>((x / 8 + y / 8) % 2 ? 220 : 30);
        }
    }
    return encode_jpeg_rgb(rgb.data(), width, height, 80);
}

class PictureViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = std::make_unique<VideoWindow>(
            VideoWindowSetup{"Camera @ Office - Vantik 2", 50}, [](ConnectionCommand) {}, prompts);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 20000));
    }

    // What the connection thread does with a frame, then the window's notification.
    void deliver(const std::vector<std::uint8_t>& jpeg) {
        std::unique_ptr<VideoFrame> frame = slot.acquire();
        ASSERT_TRUE(decode_bitmap(jpeg.data(), jpeg.size(), slot.form(), frame->picture, scratch,
                                  frame->width, frame->height));
        slot.publish(std::move(frame));
        window->show_frame(slot);
        QCoreApplication::processEvents();
    }

    // The pixels of the window's view that differ from `expected` (rows of 3-byte RGB).
    int differing_pixels(const std::uint8_t* expected, int width, int height) {
        const VideoView v = window->view();
        EXPECT_EQ(v.width, width);
        EXPECT_EQ(v.height, height);
        const QImage shot = window->grab().toImage();
        int differing = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* p = expected + (static_cast<std::size_t>(y) * width + x) * 3;
                differing += shot.pixel(v.x + x, v.y + y) != qRgb(p[0], p[1], p[2]);
            }
        }
        return differing;
    }

    test::FakePrompts prompts;
    std::unique_ptr<VideoWindow> window;
    FrameSlot slot;
    Bitmap scratch;
};

TEST_F(PictureViewTest, OneToOneIsPixelForPixelTheDecoderAndNeedsNoConversion) {
    const auto jpeg = camera_jpeg(320, 240);
    std::int32_t width = 0;
    std::int32_t height = 0;
    const auto decoded = decode_jpeg_frame(jpeg.data(), jpeg.size(), width, height);
    ASSERT_TRUE(decoded);

    deliver(jpeg);  // the first frame comes in the default form and sizes the window
    EXPECT_EQ(slot.form(), (BitmapForm{PixelLayout::xrgb32, 320, 240}));
    EXPECT_EQ(differing_pixels(decoded.get(), 320, 240), 0);
    deliver(jpeg);  // later ones in the window's own form
    EXPECT_EQ(differing_pixels(decoded.get(), 320, 240), 0);
}

TEST_F(PictureViewTest, ScaledPicturesArriveReadyToCopy) {
    const auto jpeg = camera_jpeg(320, 240);
    deliver(jpeg);
    const VideoWindowMetrics& m = window->metrics();
    const int across = m.margin_left + m.margin_right;
    const int down = m.margin_top + m.margin_bottom;
    for (const auto& [width, height] : {std::pair{640, 480}, {160, 120}, {400, 300}}) {
        window->resize(across + width, down + height);
        QCoreApplication::processEvents();
        deliver(jpeg);  // still in the old form; the window asks for the new one
        EXPECT_EQ(slot.form(), (BitmapForm{PixelLayout::xrgb32, width, height}));
        deliver(jpeg);

        // The view shows the decoder's scaled picture unchanged.
        Bitmap expected;
        Bitmap expected_scratch;
        std::int32_t own_width = 0;
        std::int32_t own_height = 0;
        ASSERT_TRUE(decode_bitmap(jpeg.data(), jpeg.size(), slot.form(), expected, expected_scratch,
                                  own_width, own_height));
        std::vector<std::uint8_t> rgb;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* p = expected.pixels.get() + y * expected.row_bytes() + x * 4;
                rgb.insert(rgb.end(), {p[2], p[1], p[0]});
            }
        }
        EXPECT_EQ(differing_pixels(rgb.data(), width, height), 0) << width << "x" << height;
        EXPECT_EQ(window->picture_size(), QSize(320, 240));
    }
}

TEST_F(PictureViewTest, SteadyStreamMakesNoPictureBlocksPerFrame) {
    const auto jpeg = camera_jpeg(320, 240);
    const VideoWindowMetrics& m = window->metrics();
    deliver(jpeg);
    window->resize(m.margin_left + m.margin_right + 480, m.margin_top + m.margin_bottom + 360);
    QCoreApplication::processEvents();
    const std::uint64_t before = bitmap_blocks_made();
    for (int i = 0; i < 60; ++i) {
        deliver(jpeg);
        window->repaint();
    }
    // The frames in circulation and the decoder's scratch, each made once.
    EXPECT_LE(bitmap_blocks_made() - before, 5u);
}

}  // namespace
}  // namespace vantik
