#pragma once
// The choices a V4L2 camera source makes, kept apart from the device calls so they can be
// tested without a camera: which pixel format to ask for, which of the offered sizes to
// take, and the YUYV to RGB conversion.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/video_source.h"

namespace vantik {

// MJPEG when offered (its pictures pass through as they are), else YUYV (encoded here),
// else 0: the camera has nothing this server can use.
std::uint32_t choose_v4l2_pixel_format(const std::vector<std::uint32_t>& offered);

// The offered size equal to `wanted`; else the smallest that covers it; else the largest.
// An empty offer (a camera with stepwise sizes) gives `wanted` back for the driver to adjust.
FrameSize choose_v4l2_size(const std::vector<FrameSize>& offered, FrameSize wanted);

// Converts a YUYV 4:2:2 picture (rows of `stride` bytes, stride >= width * 2, even width)
// to top-down RGB with BT.601 limited-range coefficients.
void yuyv_to_rgb(const std::uint8_t* yuyv, int width, int height, std::size_t stride,
                 std::vector<std::uint8_t>& rgb);

}  // namespace vantik
