#pragma once
// Where the video window puts the picture and how big the window becomes. All sizes
// are pixels; "outer" sizes include the window's border and caption, which the
// caller states in VideoWindowMetrics once when the window is created.
//
// - A picture of a new size resizes the window to show it one to one below the
//   controls, never smaller than the window's initial size.
// - A user's resize is refused below the initial size; the picture keeps its
//   proportions and is centred in what is left.
// - A picture is drawn only when it and its view are at least 16 x 16 pixels.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vantik {

// The margins are 7 dialog units at the left, right and bottom and 57 at the top (the
// picture area starts below the controls), converted to pixels by the window.
struct VideoWindowMetrics {
    int margin_left = 0;
    int margin_right = 0;
    int margin_top = 0;
    int margin_bottom = 0;
    int border_width = 0;      // outer width minus client width
    int border_height = 0;     // outer height minus client height (caption included)
    int min_window_width = 0;  // outer size at creation: the smallest the window gets
    int min_window_height = 0;
};

// The picture's rectangle in client-area pixels.
struct VideoView {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const VideoView&) const = default;
};

// A window rectangle in screen pixels, right and bottom inclusive (outer width is
// right - left + 1).
struct WindowRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const WindowRect&) const = default;
};

// The layout state a video window keeps between pictures.
struct VideoLayout {
    int laid_out_width = -1;  // picture size the window was last sized for; -1 at creation
    int laid_out_height = -1;
    VideoView view;
};

// What a picture of a new size asks of the window.
struct NewPictureLayout {
    int window_width = 0;  // outer size to resize to, keeping the position
    int window_height = 0;
    VideoView view;  // one picture pixel per screen pixel
    bool operator==(const NewPictureLayout&) const = default;
};

// Called for every new picture. When its size differs from the laid-out size, records
// it, sets layout.view (one to one, centred when the picture is smaller than the smallest
// window) and returns the window's new outer size; otherwise nullopt.
std::optional<NewPictureLayout> layout_for_picture(VideoLayout& layout,
                                                   const VideoWindowMetrics& metrics,
                                                   int frame_width, int frame_height);

// The user drags the window to `proposed`. Returns the rectangle the window takes
// (grown back to the minimum size where smaller) and sets layout.view: the area inside
// the margins, shrunk to the picture's proportions when a picture size is known
// (frame_width and frame_height non-zero), and centred.
WindowRect layout_for_resize(VideoLayout& layout, const VideoWindowMetrics& metrics,
                             WindowRect proposed, int frame_width, int frame_height);

// Whether the picture is drawn: picture and view at least 16 x 16 pixels.
bool picture_drawable(const VideoView& view, int frame_width, int frame_height);

// Frames per second over the last 4.5 seconds, from ten slots of 450 ms each. The
// window calls frame() for every picture and tick() every 450 ms.
class FrameRateCounter {
public:
    void frame();
    // Closes the current slot and returns the readout, "%d,%d FPS" (tenths after the
    // comma): the sum of all ten slots counted before the tick, times 10000 / 4500.
    std::string tick();
    // Zeroes the counters, as a newly opened window does. The slot index keeps going.
    void reset();

private:
    std::array<std::uint32_t, 10> counts_{};
    int slot_ = 0;
};

}  // namespace vantik
