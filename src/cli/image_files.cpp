/*
 * Writes one video frame to a file in the format its path's extension names: the JPEG bytes as
 * received, or the decoded RGB picture as a binary PPM or an 8-bit PNG. Each writer opens the file
 * through open_for_writing, writes, and then hands it to finish, which turns an earlier stream
 * error or a failed close into false. Every failing path sets *error, so error must not be null.
 */
#include "cli/image_files.h"

#include <png.h>

#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vantik::cli {

namespace {

// Lets File close its stream with fclose on every early return, including those of save_png.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_for_writing(const std::string& path, std::string* error) {
    // Mode wb truncates any existing file at path.
    File file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        *error = "can't write " + path + ": " + std::strerror(errno);
    }
    return file;
}

// Closes the file and reports a write that did not reach it.
bool finish(File file, const std::string& path, std::string* error) {
    const bool written = std::ferror(file.get()) == 0;
    // release() hands the stream to this fclose so the deleter does not close it a second time; a
    // close fails when buffered bytes cannot be flushed.
    const bool closed = std::fclose(file.release()) == 0;
    if (!written || !closed) {
        *error = "can't write " + path;
        return false;
    }
    return true;
}

std::string lower_extension(const std::string& path) {
    // Everything from the last dot on: "shot.PNG" gives ".png", a path without a dot gives an
    // empty string, and "dir.d/file" gives ".d/file", which matches no format.
    const std::size_t dot = path.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : path.substr(dot);
    for (char& c : extension) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return extension;
}

}  // namespace

bool save_jpeg(const VideoFrame& frame, const std::string& path, std::string* error) {
    File file = open_for_writing(path, error);
    if (!file) {
        return false;
    }
    std::fwrite(frame.jpeg.data(), 1, frame.jpeg.size(), file.get());
    return finish(std::move(file), path, error);
}

bool save_ppm(const VideoFrame& frame, const std::string& path, std::string* error) {
    File file = open_for_writing(path, error);
    if (!file) {
        return false;
    }
    std::fprintf(file.get(), "P6\n%d %d\n255\n", frame.width, frame.height);
    // The header, then exactly width times height times 3 bytes, row after row; a 640 by 480 frame
    // writes 921600 pixel bytes.
    std::fwrite(frame.picture.pixels.get(), 1,
                static_cast<std::size_t>(frame.width) * frame.height * 3, file.get());
    return finish(std::move(file), path, error);
}

bool save_png(const VideoFrame& frame, const std::string& path, std::string* error) {
    File file = open_for_writing(path, error);
    if (!file) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        png_destroy_write_struct(&png, &info);
        *error = "can't write " + path + ": out of memory";
        return false;
    }
    // libpng jumps back here on an error in any call below; the File still closes the stream when
    // this returns.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        *error = "can't write " + path;
        return false;
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(frame.width),
                 static_cast<png_uint_32>(frame.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::size_t stride = static_cast<std::size_t>(frame.width) * 3;
    for (std::int32_t row = 0; row < frame.height; ++row) {
        png_write_row(png, frame.picture.pixels.get() + stride * static_cast<std::size_t>(row));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return finish(std::move(file), path, error);
}

bool save_frame(const VideoFrame& frame, const std::string& path, std::string* error) {
    const std::string extension = lower_extension(path);
    // Only these three spellings match, so ".jpeg" is refused as unknown.
    if (extension == ".jpg") {
        return save_jpeg(frame, path, error);
    }
    if (extension == ".ppm") {
        return save_ppm(frame, path, error);
    }
    if (extension == ".png") {
        return save_png(frame, path, error);
    }
    *error = "unknown picture format for " + path;
    return false;
}

}  // namespace vantik::cli
