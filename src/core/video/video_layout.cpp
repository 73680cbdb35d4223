/*
 * Sizes the video window around the picture and places the picture inside it, keeping its state in
 * a VideoLayout that the window holds between calls. layout_for_picture acts only when the picture
 * size changes. layout_for_resize refits the view as the user drags. FrameRateCounter turns the
 * per-frame counts in ten rotating slots into a readout at each tick.
 */
#include "core/video/video_layout.h"

#include <algorithm>
#include <cstdio>

namespace vantik {

std::optional<NewPictureLayout> layout_for_picture(VideoLayout& layout,
                                                   const VideoWindowMetrics& metrics,
                                                   int frame_width, int frame_height) {
    if (frame_width == layout.laid_out_width && frame_height == layout.laid_out_height) {
        return std::nullopt;
    }
    layout.laid_out_width = frame_width;
    layout.laid_out_height = frame_height;

    NewPictureLayout result;
    const int needed_width =
        metrics.border_width + metrics.margin_left + metrics.margin_right + frame_width;
    const int needed_height =
        metrics.border_height + metrics.margin_top + metrics.margin_bottom + frame_height;
    // Example: margins 10 and 10, border 16, smallest width 300 and a picture 160 wide give a
    // needed width of 196 and a window width of 300, so the view's x below is 10 + (300 - 196) / 2
    // = 62.
    result.window_width = std::max(needed_width, metrics.min_window_width);
    result.window_height = std::max(needed_height, metrics.min_window_height);
    // One to one; a picture smaller than the smallest window is centred in the room left.
    layout.view = {metrics.margin_left + (result.window_width - needed_width) / 2,
                   metrics.margin_top + (result.window_height - needed_height) / 2, frame_width,
                   frame_height};
    result.view = layout.view;
    return result;
}

WindowRect layout_for_resize(VideoLayout& layout, const VideoWindowMetrics& metrics,
                             WindowRect proposed, int frame_width, int frame_height) {
    WindowRect rect = proposed;
    // The rectangle is inclusive, so the width is the difference plus one. A side that is too
    // small is grown at the right or bottom, and the left and top edges stay put.
    int w = rect.right - rect.left + 1;
    if (w < metrics.min_window_width) {
        rect.right = rect.left + metrics.min_window_width - 1;
        w = metrics.min_window_width;
    }
    int h = rect.bottom - rect.top + 1;
    if (h < metrics.min_window_height) {
        rect.bottom = rect.top + metrics.min_window_height - 1;
        h = metrics.min_window_height;
    }

    int picture_width = w - metrics.margin_left - metrics.margin_right - metrics.border_width;
    int picture_height = h - metrics.margin_top - metrics.margin_bottom - metrics.border_height;
    if (frame_width != 0 && frame_height != 0) {
        // Both from the unshrunk area; 64-bit so large windows cannot overflow.
        std::int64_t fit_width = std::int64_t{picture_height} * frame_width / frame_height;
        std::int64_t fit_height = std::int64_t{picture_width} * frame_height / frame_width;
        int new_width = static_cast<int>(std::min<std::int64_t>(picture_width, fit_width));
        int new_height = static_cast<int>(std::min<std::int64_t>(picture_height, fit_height));
        picture_width = new_width;
        picture_height = new_height;
    }

    layout.view.width = picture_width;
    layout.view.height = picture_height;
    // The view starts at the margin plus half the space left once picture, margins and border are
    // taken from the outer width. Integer division puts an odd leftover pixel on the right.
    layout.view.x =
        metrics.margin_left + (rect.right - rect.left - picture_width - metrics.margin_left -
                               metrics.margin_right - metrics.border_width + 1) /
                                  2;
    layout.view.y =
        metrics.margin_top + (rect.bottom - rect.top - picture_height - metrics.margin_top -
                              metrics.margin_bottom - metrics.border_height + 1) /
                                 2;
    return rect;
}

bool picture_drawable(const VideoView& view, int frame_width, int frame_height) {
    return view.width >= 16 && view.height >= 16 && frame_width >= 16 && frame_height >= 16;
}

void FrameRateCounter::frame() {
    ++counts_[static_cast<std::size_t>(slot_)];
}

std::string FrameRateCounter::tick() {
    std::uint32_t sum = 0;
    for (std::uint32_t count : counts_) {
        sum += count;
    }
    // The new slot is zeroed before it starts counting, so the next sum drops the oldest 450 ms.
    slot_ = (slot_ + 1) % 10;
    counts_[static_cast<std::size_t>(slot_)] = 0;
    // Frames counted in 4.5 seconds become tenths of a frame per second: 45 frames give 100, shown
    // as "10,0 FPS", and 7 frames give 15, shown as "1,5 FPS".
    std::uint32_t tenths = sum * 10000u / 4500u;
    char text[32];
    std::snprintf(text, sizeof text, "%u,%u FPS", tenths / 10, tenths % 10);
    return text;
}

void FrameRateCounter::reset() {
    counts_.fill(0);
}

}  // namespace vantik
