#include "core/video/video_layout.h"

#include <gtest/gtest.h>

namespace vantik {
namespace {

// A window 400 x 120 at creation, controls 86 pixels high, 10-pixel margins, a border
// of 4 pixels a side and a 22-pixel caption.
VideoWindowMetrics metrics() {
    VideoWindowMetrics m;
    m.margin_left = 10;
    m.margin_right = 10;
    m.margin_top = 86;
    m.margin_bottom = 10;
    m.border_width = 8;
    m.border_height = 30;
    m.min_window_width = 400;
    m.min_window_height = 120;
    return m;
}

TEST(LayoutForPicture, ResizesOncePerNewSizeNeverBelowInitialSize) {
    struct Step {
        int frame_width;
        int frame_height;
        std::optional<NewPictureLayout> expected;
    };
    const Step steps[] = {
        // One to one plus margins and border; the width stays at the initial 400 and the
        // narrower picture is centred in it: (400 - 8 - 20 - 320) / 2 = 26 further right.
        {320, 240, NewPictureLayout{400, 366, {36, 86, 320, 240}}},
        {320, 240, std::nullopt},  // same size: nothing to do
        {640, 480, NewPictureLayout{668, 606, {10, 86, 640, 480}}},
        {8, 8, NewPictureLayout{400, 134, {192, 86, 8, 8}}},
        {0, 0, NewPictureLayout{400, 126, {196, 86, 0, 0}}},
        {372, 50, NewPictureLayout{400, 176, {10, 86, 372, 50}}},  // exactly as wide
    };
    VideoLayout layout;
    for (const auto& s : steps) {
        EXPECT_EQ(layout_for_picture(layout, metrics(), s.frame_width, s.frame_height), s.expected)
            << s.frame_width << "x" << s.frame_height;
        EXPECT_EQ(layout.laid_out_width, s.frame_width);
        EXPECT_EQ(layout.laid_out_height, s.frame_height);
    }
}

TEST(LayoutForPicture, FirstPictureAlwaysLaysOut) {
    VideoLayout layout;  // -1 x -1 until the first picture
    EXPECT_TRUE(layout_for_picture(layout, metrics(), 16, 16).has_value());
}

struct ResizeCase {
    const char* what;
    WindowRect proposed;
    int frame_width;
    int frame_height;
    WindowRect rect;
    VideoView view;
};

TEST(LayoutForResize, MinimumProportionsAndCentring) {
    const ResizeCase cases[] = {
        // 800 x 400 outer: the area is 772 x 274, the 4:3 picture fits as 365 x 274 and is
        // centred horizontally.
        {"wider than the picture",
         {100, 50, 899, 449},
         320,
         240,
         {100, 50, 899, 449},
         {213, 86, 365, 274}},
        // 400 x 600 outer: the area is 372 x 474, the picture 372 x 279, centred vertically.
        {"taller than the picture",
         {0, 0, 399, 599},
         320,
         240,
         {0, 0, 399, 599},
         {10, 183, 372, 279}},
        // Grown to the minimum width, where the picture fits exactly: no offset.
        {"exact fit", {0, 0, 347, 365}, 372, 240, {0, 0, 399, 365}, {10, 86, 372, 240}},
        // The same drag with a 4:3 picture shrinks it to 320 wide and centres it.
        {"grown, then fitted", {0, 0, 347, 365}, 320, 240, {0, 0, 399, 365}, {36, 86, 320, 240}},
        // Smaller than the initial size: grown back to 400 x 120.
        {"too small", {5, 5, 104, 54}, 0, 0, {5, 5, 404, 124}, {10, 86, 372, -6}},
        // No picture yet: the whole area.
        {"no picture", {0, 0, 599, 399}, 0, 0, {0, 0, 599, 399}, {10, 86, 572, 274}},
        // Only one dimension known: proportions are not applied.
        {"half-known size", {0, 0, 599, 399}, 320, 0, {0, 0, 599, 399}, {10, 86, 572, 274}},
    };
    for (const auto& c : cases) {
        VideoLayout layout;
        WindowRect rect =
            layout_for_resize(layout, metrics(), c.proposed, c.frame_width, c.frame_height);
        EXPECT_EQ(rect, c.rect) << c.what;
        EXPECT_EQ(layout.view, c.view) << c.what;
    }
}

TEST(LayoutForResize, HugeWindowDoesNotOverflow) {
    VideoLayout layout;
    layout_for_resize(layout, metrics(), {0, 0, 100000, 100000}, 100000, 30000);
    EXPECT_EQ(layout.view.width, 100001 - 28);
    EXPECT_EQ(layout.view.height, std::int64_t{layout.view.width} * 30000 / 100000);
}

TEST(PictureDrawable, BothPictureAndViewAtLeast16) {
    struct Case {
        VideoView view;
        int frame_width;
        int frame_height;
        bool drawable;
    };
    const Case cases[] = {
        {{0, 0, 16, 16}, 16, 16, true},    {{0, 0, 15, 16}, 320, 240, false},
        {{0, 0, 16, 15}, 320, 240, false}, {{0, 0, 320, 240}, 15, 240, false},
        {{0, 0, 320, 240}, 320, 8, false}, {{0, 0, -6, 300}, 320, 240, false},
        {{0, 0, 320, 240}, 0, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(picture_drawable(c.view, c.frame_width, c.frame_height), c.drawable)
            << c.view.width << "x" << c.view.height << " " << c.frame_width << "x"
            << c.frame_height;
    }
}

TEST(FrameRateCounter, ReadoutFromTheLastTenSlots) {
    struct Case {
        int frames;
        const char* readout;
    };
    const Case cases[] = {
        {45, "10,0 FPS"}, {2, "0,4 FPS"}, {0, "0,0 FPS"}, {1, "0,2 FPS"}, {300, "66,6 FPS"},
    };
    for (const auto& c : cases) {
        FrameRateCounter counter;
        for (int i = 0; i < c.frames; ++i) {
            counter.frame();
        }
        EXPECT_EQ(counter.tick(), c.readout) << c.frames;
    }
}

TEST(FrameRateCounter, FramesCountForTenTicksThenDropOut) {
    FrameRateCounter counter;
    for (int i = 0; i < 10; ++i) {
        counter.frame();
    }
    for (int tick = 1; tick <= 10; ++tick) {
        EXPECT_EQ(counter.tick(), "2,2 FPS") << tick;
    }
    EXPECT_EQ(counter.tick(), "0,0 FPS");
}

TEST(FrameRateCounter, SpreadOverSlotsAndReset) {
    FrameRateCounter counter;
    for (int slot = 0; slot < 9; ++slot) {
        for (int i = 0; i < 5; ++i) {
            counter.frame();
        }
        counter.tick();
    }
    for (int i = 0; i < 5; ++i) {
        counter.frame();
    }
    EXPECT_EQ(counter.tick(), "11,1 FPS");  // 50 frames over 4.5 seconds
    counter.reset();
    EXPECT_EQ(counter.tick(), "0,0 FPS");
}

}  // namespace
}  // namespace vantik
