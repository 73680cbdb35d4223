/*
 * Decodes a JPEG held in memory into top-down RGB rows with libjpeg. The library's fatal errors
 * become a longjmp back into decode_jpeg_rgb, which then returns false, and its warning messages
 * are dropped. The header is read before anything else, so a picture larger than max_side is
 * refused before the pixel buffer is sized.
 */
#include "server/jpeg_decode.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace vantik {

namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf recovery;
};

void error_exit(j_common_ptr info) {
    // libjpeg expects error_exit never to return. The cast holds because base is ErrorManager's
    // first member, so the library's pointer to it is also a pointer to the whole struct.
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->recovery, 1);
}

// Left empty so warnings about damaged data print nothing.
void output_message(j_common_ptr) {}

}  // namespace

bool decode_jpeg_rgb(std::span<const std::uint8_t> jpeg, std::vector<std::uint8_t>& rgb, int& width,
                     int& height, int max_side) {
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = error_exit;
    errors.base.output_message = output_message;
    // Nothing that needs destruction lives between here and the library calls.
    if (setjmp(errors.recovery)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    // Set after jpeg_read_header, which fills in the default output colour space and would
    // otherwise overwrite this choice.
    info.out_color_space = JCS_RGB;
    if (static_cast<int>(info.image_width) > max_side ||
        static_cast<int>(info.image_height) > max_side) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_start_decompress(&info);
    const std::size_t row_bytes = static_cast<std::size_t>(info.output_width) * 3;
    rgb.resize(row_bytes * info.output_height);
    while (info.output_scanline < info.output_height) {
        // Each jpeg_read_scanlines call advances output_scanline by one, so each row lands at its
        // own offset in rgb.
        JSAMPROW row = rgb.data() + info.output_scanline * row_bytes;
        jpeg_read_scanlines(&info, &row, 1);
    }
    width = static_cast<int>(info.output_width);
    height = static_cast<int>(info.output_height);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace vantik
