#include "core/codecs/jpeg_encode.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <new>

#include <jerror.h>
#include <jpeglib.h>

namespace vantik {
namespace {

struct EncoderErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf recovery;
};

void silent_output_message(j_common_ptr) {}

[[noreturn]] void jump_to_recovery(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<EncoderErrorManager*>(cinfo->err)->recovery, 1);
}

// A destination that grows one byte block kept across frames: `storage` never shrinks, so a
// stream of similar frames stops allocating after the first few; `used` is this frame's size.
struct GrowingDestination {
    jpeg_destination_mgr pub;
    std::vector<std::uint8_t> storage;
    std::size_t used = 0;
};

constexpr std::size_t kInitialDestinationBytes = 64 * 1024;

// Makes storage at least `size` bytes; false when memory runs out. Kept apart from the
// library callbacks so no exception and no jump ever cross each other.
bool grow_storage(std::vector<std::uint8_t>& storage, std::size_t size) {
    try {
        if (storage.size() < size) {
            storage.resize(size);
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void init_destination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<GrowingDestination*>(cinfo->dest);
    if (!grow_storage(dest->storage, kInitialDestinationBytes)) {
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    }
    dest->pub.next_output_byte = dest->storage.data();
    dest->pub.free_in_buffer = dest->storage.size();
    dest->used = 0;
}

// Called when the whole block is full: double it and go on after what is written.
boolean empty_destination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<GrowingDestination*>(cinfo->dest);
    const std::size_t written = dest->storage.size();
    if (!grow_storage(dest->storage, written * 2)) {
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    }
    dest->pub.next_output_byte = dest->storage.data() + written;
    dest->pub.free_in_buffer = dest->storage.size() - written;
    return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<GrowingDestination*>(cinfo->dest);
    dest->used = dest->storage.size() - dest->pub.free_in_buffer;
}

}  // namespace

struct JpegEncoder::Impl {
    jpeg_compress_struct cinfo;
    EncoderErrorManager error;
    GrowingDestination dest;

    Impl() {
        cinfo.err = jpeg_std_error(&error.pub);
        error.pub.output_message = silent_output_message;
        error.pub.error_exit = jump_to_recovery;
        // Creating the compressor fails only when the library cannot get memory.
        if (setjmp(error.recovery) != 0) {
            throw std::bad_alloc();
        }
        jpeg_create_compress(&cinfo);
        dest.pub.init_destination = init_destination;
        dest.pub.empty_output_buffer = empty_destination;
        dest.pub.term_destination = term_destination;
        cinfo.dest = &dest.pub;
    }

    ~Impl() { jpeg_destroy_compress(&cinfo); }

    // Compresses one picture into dest.storage[0, dest.used). The recovery point and the
    // library calls share this one activation, in which nothing has a destructor. The library
    // refuses sizes outside 1..65500 (a negative int becomes a huge unsigned size) before it
    // reads any pixel.
    bool compress(const std::uint8_t* pixels, int width, int height, int components,
                  J_COLOR_SPACE space, int quality) {
        if (setjmp(error.recovery) != 0) {
            jpeg_abort_compress(&cinfo);  // the compressor stays usable for the next frame
            return false;
        }
        cinfo.image_width = static_cast<JDIMENSION>(width);
        cinfo.image_height = static_cast<JDIMENSION>(height);
        cinfo.input_components = components;
        cinfo.in_color_space = space;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
        jpeg_start_compress(&cinfo, TRUE);

        const std::size_t row_bytes = static_cast<std::size_t>(width) * components;
        constexpr int kRowsPerCall = 16;
        JSAMPROW rows[kRowsPerCall];
        while (cinfo.next_scanline < cinfo.image_height) {
            const JDIMENSION first = cinfo.next_scanline;
            const JDIMENSION count = std::min<JDIMENSION>(kRowsPerCall, cinfo.image_height - first);
            for (JDIMENSION i = 0; i < count; ++i) {
                rows[i] = const_cast<JSAMPROW>(pixels + (first + i) * row_bytes);
            }
            jpeg_write_scanlines(&cinfo, rows, count);
        }
        jpeg_finish_compress(&cinfo);
        return true;
    }

    std::vector<std::uint8_t> encode(const std::uint8_t* pixels, int width, int height,
                                     int components, J_COLOR_SPACE space, int quality) {
        if (!compress(pixels, width, height, components, space, quality)) {
            return {};
        }
        return std::vector<std::uint8_t>(dest.storage.begin(),
                                         dest.storage.begin() + static_cast<long>(dest.used));
    }
};

JpegEncoder::JpegEncoder() : impl_(std::make_unique<Impl>()) {}

JpegEncoder::~JpegEncoder() = default;

std::vector<std::uint8_t> JpegEncoder::encode_rgb(const std::uint8_t* rgb, int width, int height,
                                                  int quality) {
    return impl_->encode(rgb, width, height, 3, JCS_RGB, quality);
}

std::vector<std::uint8_t> JpegEncoder::encode_gray(const std::uint8_t* gray, int width, int height,
                                                   int quality) {
    return impl_->encode(gray, width, height, 1, JCS_GRAYSCALE, quality);
}

std::vector<std::uint8_t> encode_jpeg_rgb(const std::uint8_t* rgb, int width, int height,
                                          int quality) {
    thread_local JpegEncoder encoder;
    return encoder.encode_rgb(rgb, width, height, quality);
}

std::vector<std::uint8_t> encode_jpeg_gray(const std::uint8_t* gray, int width, int height,
                                           int quality) {
    thread_local JpegEncoder encoder;
    return encoder.encode_gray(gray, width, height, quality);
}

}  // namespace vantik
