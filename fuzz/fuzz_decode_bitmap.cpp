// Feeds one received video frame through decode_bitmap in the forms a video window asks
// for (the stream's choice of form is the input's length, so the bytes stay a JPEG): a
// picture of exactly the asked size comes back with every byte readable, or nothing.
#include <cstdint>
#include <cstdlib>

#include "core/video/bitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vantik::BitmapForm forms[] = {
        {vantik::PixelLayout::rgb24, 0, 0},
        {vantik::PixelLayout::xrgb32, 0, 0},
        {vantik::PixelLayout::xrgb32, 97, 61},
        {vantik::PixelLayout::xrgb32, 700, 500},
    };
    const vantik::BitmapForm& form = forms[size % 4];
    vantik::Bitmap picture;
    vantik::Bitmap scratch;
    std::int32_t width = -7;
    std::int32_t height = -7;
    if (!vantik::decode_bitmap(data, size, form, picture, scratch, width, height)) {
        return 0;
    }
    if (width <= 0 || height <= 0 || picture.width <= 0 || picture.height <= 0 ||
        picture.size_bytes() > picture.capacity ||
        (form.width > 0 && form.layout == vantik::PixelLayout::xrgb32 &&
         (picture.width != form.width || picture.height != form.height))) {
        std::abort();
    }
    volatile std::uint8_t last = picture.pixels[picture.size_bytes() - 1];
    (void)last;
    return 0;
}
