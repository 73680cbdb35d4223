#include "core/codecs/jpeg_frame.h"

#include <csetjmp>
#include <cstdio>
#include <new>

#include <jerror.h>
#include <jpeglib.h>

#include "platform/clock.h"
#include "platform/debug_line.h"

namespace vantik {
namespace {

// The library's standard error manager plus the recovery point of the decode call.
struct FrameErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf recovery;
};

// A source manager over the whole stream, already in memory.
struct MemorySource {
    jpeg_source_mgr pub;
    const std::uint8_t* data;
    std::size_t length;
};

// Library messages, warnings included, are never shown.
void silent_output_message(j_common_ptr) {}

// Ends the decode call: back to its recovery point, never into the library.
[[noreturn]] void jump_to_recovery(j_common_ptr cinfo) {
    (*cinfo->err->output_message)(cinfo);
    std::longjmp(reinterpret_cast<FrameErrorManager*>(cinfo->err)->recovery, 1);
}

// Warnings are dropped, except that the entropy data ran into a marker: the stream's EOI
// came before the picture was complete, and the library would pad the rest with grey.
void refuse_cut_stream(j_common_ptr cinfo, int msg_level) {
    if (msg_level < 0 && cinfo->err->msg_code == JWRN_HIT_MARKER) {
        jump_to_recovery(cinfo);
    }
}

// A progressive stream of endless tiny scans would keep the decoder busy for ever.
void limit_scans(j_common_ptr cinfo) {
    const auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (dinfo->is_decompressor && dinfo->input_scan_number > kMaxJpegScans) {
        cinfo->err->msg_code = JERR_NOTIMPL;
        jump_to_recovery(cinfo);
    }
}

// After the last scan of a progressive frame: every coefficient of every component got
// data in some scan. One that never did means scans are missing, and the picture would
// be an incomplete one.
bool all_coefficients_present(const jpeg_decompress_struct& cinfo) {
    if (!cinfo.progressive_mode || cinfo.coef_bits == nullptr) {
        return true;
    }
    for (int component = 0; component < cinfo.num_components; ++component) {
        for (int k = 0; k < DCTSIZE2; ++k) {
            if (cinfo.coef_bits[component][k] < 0) {
                return false;
            }
        }
    }
    return true;
}

[[noreturn]] void raise_input_eof(j_decompress_ptr cinfo) {
    cinfo->err->msg_code = JERR_INPUT_EOF;
    jump_to_recovery(reinterpret_cast<j_common_ptr>(cinfo));
}

void init_memory_source(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<MemorySource*>(cinfo->src);
    src->pub.next_input_byte = src->data;
    src->pub.bytes_in_buffer = src->length;
}

// The whole stream was in the buffer: asking for more means it is truncated. No EOI marker is
// made up, so a truncated frame never yields a partial picture.
boolean fill_memory_source(j_decompress_ptr cinfo) {
    raise_input_eof(cinfo);
}

void skip_memory_source(j_decompress_ptr cinfo, long count) {
    jpeg_source_mgr* src = cinfo->src;
    const auto skip = static_cast<unsigned long>(count);
    if (skip > src->bytes_in_buffer) {
        raise_input_eof(cinfo);
    }
    src->next_input_byte += skip;
    src->bytes_in_buffer -= skip;
}

void term_memory_source(j_decompress_ptr) {}

bool within_picture_bound(std::uint32_t width, std::uint32_t height) {
    return width <= kMaxJpegFrameSide && height <= kMaxJpegFrameSide &&
           std::uint64_t{width} * height <= kMaxPicturePixels;
}

bool within_frame_limits(std::uint32_t width, std::uint32_t height, std::size_t length) {
    const std::uint64_t bytes = std::uint64_t{width} * height * 3;
    return within_picture_bound(width, height) &&
           (bytes <= kJpegSmallPicture || bytes / kMaxJpegExpansion <= length);
}

// Error handling that never prints and jumps back to the caller's recovery point.
void attach_silent_errors(jpeg_decompress_struct& cinfo, FrameErrorManager& error) {
    cinfo.err = jpeg_std_error(&error.pub);
    error.pub.output_message = silent_output_message;
    error.pub.error_exit = jump_to_recovery;
    cinfo.mem = nullptr;
}

void attach_memory_source(jpeg_decompress_struct& cinfo, MemorySource& source,
                          const std::uint8_t* data, std::size_t length) {
    source.pub.init_source = init_memory_source;
    source.pub.fill_input_buffer = fill_memory_source;
    source.pub.skip_input_data = skip_memory_source;
    source.pub.resync_to_restart = jpeg_resync_to_restart;
    source.pub.term_source = term_memory_source;
    source.pub.next_input_byte = nullptr;
    source.pub.bytes_in_buffer = 0;
    source.data = data;
    source.length = length;
    cinfo.src = &source.pub;
}

// The part of a frame decode that both decoders share: the library's object with its work
// memory capped, scans counted and the stream's premature end refused, then the header.
// True when the picture is within the frame limits and not arithmetic-coded. Runs after
// the caller's recovery point is set; it has nothing with a destructor, so a jump out of
// it skips no clean-up.
bool read_frame_header(jpeg_decompress_struct& cinfo, FrameErrorManager& error,
                       jpeg_progress_mgr& progress, MemorySource& source, const std::uint8_t* data,
                       std::size_t length) {
    jpeg_create_decompress(&cinfo);
    error.pub.emit_message = refuse_cut_stream;
    cinfo.mem->max_memory_to_use = kJpegWorkMemory;
    progress.progress_monitor = limit_scans;
    cinfo.progress = &progress;
    attach_memory_source(cinfo, source, data, length);
    jpeg_read_header(&cinfo, TRUE);
    return within_frame_limits(cinfo.image_width, cinfo.image_height, length) && !cinfo.arith_code;
}

}  // namespace

// The recovery point and every library call stay in this one function, and nothing here has
// a destructor between them: the jump back discards the library's frames and skips no
// clean-up. The picture pointer is volatile because it changes after the recovery point is
// set and is read again after a jump.
std::unique_ptr<std::uint8_t[]> decode_jpeg_frame(const std::uint8_t* data, std::size_t length,
                                                  std::int32_t& width, std::int32_t& height) {
    const std::uint32_t start_ms = monotonic_ms();

    jpeg_decompress_struct cinfo;
    FrameErrorManager error;
    MemorySource source;
    std::uint8_t* volatile picture = nullptr;

    attach_silent_errors(cinfo, error);
    if (setjmp(error.recovery) != 0) {
        delete[] picture;
        jpeg_destroy_decompress(&cinfo);  // does nothing when the memory manager is not made
        return nullptr;
    }

    jpeg_progress_mgr progress{};
    // Refuse an oversized picture before the library sets up its buffers or this call
    // allocates the picture. No scaling is asked for, so the output size is the image size.
    if (!read_frame_header(cinfo, error, progress, source, data, length)) {
        jpeg_destroy_decompress(&cinfo);
        return nullptr;
    }
    cinfo.out_color_space = JCS_RGB;
    cinfo.dct_method = JDCT_FLOAT;

    jpeg_start_decompress(&cinfo);
    // A progressive frame is read whole by now.
    if (!all_coefficients_present(cinfo)) {
        jpeg_destroy_decompress(&cinfo);
        return nullptr;
    }
    const std::uint32_t out_width = cinfo.output_width;
    const std::uint32_t out_height = cinfo.output_height;
    const std::size_t row_bytes = std::size_t{out_width} * 3;
    picture = new (std::nothrow) std::uint8_t[row_bytes * out_height];
    if (picture == nullptr) {
        jpeg_abort_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        return nullptr;
    }

    while (cinfo.output_scanline < out_height) {
        JSAMPROW row = picture + std::size_t{cinfo.output_scanline} * row_bytes;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);

    width = static_cast<std::int32_t>(out_width);
    height = static_cast<std::int32_t>(out_height);
    const std::uint32_t elapsed_ms = monotonic_ms() - start_ms;
    debug_linef("Frame decompression time = %d ms, input length = %d, output length = %d\n",
                static_cast<int>(elapsed_ms), static_cast<int>(length),
                static_cast<int>(row_bytes * out_height));
    return std::unique_ptr<std::uint8_t[]>(picture);
}

namespace {

// Same recovery pattern as decode_jpeg_frame, stopping after the header: the picture's
// size as the header states it, unchecked; false when the header cannot be read.
bool read_header_size(const std::uint8_t* data, std::size_t length, std::uint32_t& image_width,
                      std::uint32_t& image_height) {
    jpeg_decompress_struct cinfo;
    FrameErrorManager error;
    MemorySource source;

    attach_silent_errors(cinfo, error);
    if (setjmp(error.recovery) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }

    jpeg_create_decompress(&cinfo);
    attach_memory_source(cinfo, source, data, length);

    jpeg_read_header(&cinfo, TRUE);
    image_width = cinfo.image_width;
    image_height = cinfo.image_height;
    jpeg_destroy_decompress(&cinfo);
    return image_width != 0 && image_height != 0;
}

}  // namespace

bool read_jpeg_size(const std::uint8_t* data, std::size_t length, std::int32_t& width,
                    std::int32_t& height) {
    std::uint32_t image_width = 0;
    std::uint32_t image_height = 0;
    if (!read_header_size(data, length, image_width, image_height) ||
        !within_frame_limits(image_width, image_height, length)) {
        return false;
    }
    width = static_cast<std::int32_t>(image_width);
    height = static_cast<std::int32_t>(image_height);
    return true;
}

std::optional<std::string> picture_over_bound(const std::uint8_t* data, std::size_t length) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (!read_header_size(data, length, width, height) || within_picture_bound(width, height)) {
        return std::nullopt;
    }
    return "Picture of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels refused: at most " + std::to_string(kMaxPicturePixels) +
           " pixels (4096 x 4096)";
}

namespace {

// The smallest numerator over 8 whose output still covers the wanted size (8 when no size is
// wanted); libjpeg rounds the scaled sides up.
int reduction_eighths(std::uint32_t width, std::uint32_t height, std::int32_t fit_width,
                      std::int32_t fit_height) {
    if (fit_width <= 0 || fit_height <= 0) {
        return 8;
    }
    for (int eighths = 1; eighths < 8; ++eighths) {
        const std::uint64_t scaled_width = (std::uint64_t{width} * eighths + 7) / 8;
        const std::uint64_t scaled_height = (std::uint64_t{height} * eighths + 7) / 8;
        if (scaled_width >= std::uint64_t(fit_width) &&
            scaled_height >= std::uint64_t(fit_height)) {
            return eighths;
        }
    }
    return 8;
}

}  // namespace

// Set up as decode_jpeg_frame, with the same care around the recovery point: nothing in
// this function has a destructor, and `picture` outlives the call.
bool decode_jpeg_bitmap(const std::uint8_t* data, std::size_t length, PixelLayout layout,
                        std::int32_t fit_width, std::int32_t fit_height, Bitmap& picture,
                        std::int32_t& image_width, std::int32_t& image_height) {
    const std::uint32_t start_ms = monotonic_ms();

    jpeg_decompress_struct cinfo;
    FrameErrorManager error;
    MemorySource source;

    attach_silent_errors(cinfo, error);
    if (setjmp(error.recovery) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }

    jpeg_progress_mgr progress{};
    if (!read_frame_header(cinfo, error, progress, source, data, length)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    cinfo.out_color_space = layout == PixelLayout::xrgb32 ? JCS_EXT_BGRX : JCS_RGB;
    cinfo.dct_method = JDCT_FLOAT;
    cinfo.scale_num = static_cast<unsigned int>(
        reduction_eighths(cinfo.image_width, cinfo.image_height, fit_width, fit_height));
    cinfo.scale_denom = 8;

    jpeg_start_decompress(&cinfo);
    if (!all_coefficients_present(cinfo)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    if (!picture.reshape(static_cast<std::int32_t>(cinfo.output_width),
                         static_cast<std::int32_t>(cinfo.output_height), layout)) {
        jpeg_abort_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    const std::size_t row_bytes = picture.row_bytes();
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = picture.pixels.get() + std::size_t{cinfo.output_scanline} * row_bytes;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    const std::uint32_t own_width = cinfo.image_width;
    const std::uint32_t own_height = cinfo.image_height;
    jpeg_destroy_decompress(&cinfo);

    image_width = static_cast<std::int32_t>(own_width);
    image_height = static_cast<std::int32_t>(own_height);
    const std::uint32_t elapsed_ms = monotonic_ms() - start_ms;
    debug_linef("Frame decompression time = %d ms, input length = %d, output length = %d\n",
                static_cast<int>(elapsed_ms), static_cast<int>(length),
                static_cast<int>(picture.size_bytes()));
    return true;
}

}  // namespace vantik
