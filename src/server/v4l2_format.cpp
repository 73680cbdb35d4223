/*
 * Makes the V4L2 source's choices without touching a device. It picks a pixel format by fixed
 * preference and a frame size by exact match, then the smallest covering size, then the largest.
 * It also converts YUYV to RGB in integer fixed point.
 */
#include "server/v4l2_format.h"

#include <linux/videodev2.h>

#include <algorithm>

namespace vantik {

std::uint32_t choose_v4l2_pixel_format(const std::vector<std::uint32_t>& offered) {
    // The order of this list, not the camera's order of offer, gives MJPEG precedence over YUYV.
    for (std::uint32_t wanted :
         {std::uint32_t{V4L2_PIX_FMT_MJPEG}, std::uint32_t{V4L2_PIX_FMT_YUYV}}) {
        if (std::find(offered.begin(), offered.end(), wanted) != offered.end()) {
            return wanted;
        }
    }
    return 0;
}

FrameSize choose_v4l2_size(const std::vector<FrameSize>& offered, FrameSize wanted) {
    if (offered.empty()) {
        return wanted;
    }
    const FrameSize* covering = nullptr;
    const FrameSize* largest = &offered.front();
    // long long keeps width * height from overflowing int.
    auto area = [](const FrameSize& s) { return static_cast<long long>(s.width) * s.height; };
    for (const FrameSize& size : offered) {
        if (size == wanted) {
            return size;
        }
        // Keeps the smallest area that covers `wanted`. Wanted 800 x 600 from 640 x 480, 1280 x
        // 720 and 1920 x 1080 gives 1280 x 720; wanted 2000 x 2000 is covered by none, so the
        // largest, 1920 x 1080, is returned.
        if (size.width >= wanted.width && size.height >= wanted.height &&
            (!covering || area(size) < area(*covering))) {
            covering = &size;
        }
        if (area(size) > area(*largest)) {
            largest = &size;
        }
    }
    return covering ? *covering : *largest;
}

namespace {
std::uint8_t clamp_byte(int value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}
}  // namespace

void yuyv_to_rgb(const std::uint8_t* yuyv, int width, int height, std::size_t stride,
                 std::vector<std::uint8_t>& rgb) {
    rgb.resize(static_cast<std::size_t>(width) * height * 3);
    std::uint8_t* out = rgb.data();
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = yuyv + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const int luma = in[x * 2];
            // Each pair of pixels is stored as Y0 U Y1 V; x & ~1 rounds down to the pair's start,
            // so both pixels share its U and V.
            const int u = in[(x & ~1) * 2 + 1] - 128;
            const int v = in[(x & ~1) * 2 + 3] - 128;
            // Coefficients are scaled by 256 and +128 rounds before >> 8. Luma 16 gives 0; luma
            // 235 with no colour gives (298 * 219 + 128) >> 8 = 255.
            const int c = 298 * (luma - 16);
            *out++ = clamp_byte((c + 409 * v + 128) >> 8);
            *out++ = clamp_byte((c - 100 * u - 208 * v + 128) >> 8);
            *out++ = clamp_byte((c + 516 * u + 128) >> 8);
        }
    }
}

}  // namespace vantik
