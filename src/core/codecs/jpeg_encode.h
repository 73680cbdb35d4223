#pragma once
// JPEG compression of RGB and grayscale pictures (baseline, 4:2:0 for colour).
#include <cstdint>
#include <memory>
#include <vector>

namespace vantik {

// A compressor kept across frames, so a stream of frames pays for the library's setup once.
// One instance belongs to one thread at a time.
class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Compresses a top-down picture whose rows are width * 3 bytes of red, green, blue.
    // quality is 1..100 (clamped). Returns the complete stream, or empty when width or
    // height is outside 1..65500 or the library fails.
    std::vector<std::uint8_t> encode_rgb(const std::uint8_t* rgb, int width, int height,
                                         int quality);

    // The same for a grayscale picture, 1 byte a pixel; the stream has one component.
    std::vector<std::uint8_t> encode_gray(const std::uint8_t* gray, int width, int height,
                                          int quality);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One-shot forms, each on a compressor of the calling thread kept for later calls.
std::vector<std::uint8_t> encode_jpeg_rgb(const std::uint8_t* rgb, int width, int height,
                                          int quality);
std::vector<std::uint8_t> encode_jpeg_gray(const std::uint8_t* gray, int width, int height,
                                           int quality);

}  // namespace vantik
