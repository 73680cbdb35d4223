// Feeds one received video frame to decode_jpeg_frame: a picture comes back with a
// plausible size, or nothing and the outputs untouched. read_jpeg_size, which reads the
// header alone, gives the same size for every stream the decoder takes.
#include <cstdint>
#include <cstdlib>

#include "core/codecs/jpeg_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::int32_t width = -7;
    std::int32_t height = -7;
    auto picture = vantik::decode_jpeg_frame(data, size, width, height);
    std::int32_t header_width = -7;
    std::int32_t header_height = -7;
    const bool sized = vantik::read_jpeg_size(data, size, header_width, header_height);
    if (sized != (header_width > 0 && header_height > 0)) {
        std::abort();
    }
    if (picture != nullptr && (!sized || header_width != width || header_height != height)) {
        std::abort();
    }
    if (picture == nullptr) {
        if (width != -7 || height != -7) {
            std::abort();
        }
        return 0;
    }
    if (width <= 0 || height <= 0) {
        std::abort();
    }
    // Touch the last pixel: the block must hold width * height * 3 bytes.
    volatile std::uint8_t last = picture[static_cast<std::size_t>(width) * height * 3 - 1];
    (void)last;
    return 0;
}
