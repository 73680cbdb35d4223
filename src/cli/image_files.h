#pragma once
// Saving one video frame: the received JPEG bytes as they are, or the decoded picture as
// a binary PPM (P6) or a PNG. Each returns false with a reason in *error.
#include <string>

#include "core/connection/connection_view.h"

namespace vantik::cli {

// Picks the writer by the extension of `path` (.jpg, .ppm, .png, any case).
bool save_frame(const VideoFrame& frame, const std::string& path, std::string* error);

bool save_jpeg(const VideoFrame& frame, const std::string& path, std::string* error);
bool save_ppm(const VideoFrame& frame, const std::string& path, std::string* error);
bool save_png(const VideoFrame& frame, const std::string& path, std::string* error);

}  // namespace vantik::cli
