/*
 * Builds a source from a --video argument by its prefix and passes on the rest, so "mjpeg:-" opens
 * standard input. An unknown argument yields null with `error` set.
 */
#include "server/video_source.h"

namespace vantik {

std::unique_ptr<VideoSource> make_video_source(const std::string& argument, std::string& error) {
    if (argument == "test") {
        return make_test_pattern_source();
    }
    if (argument.rfind("mjpeg:", 0) == 0) {
        return make_mjpeg_source(argument.substr(6), error);
    }
    if (argument.rfind("v4l2:", 0) == 0) {
        return make_v4l2_source(argument.substr(5), error);
    }
    error = "unknown video source '" + argument + "'";
    return nullptr;
}

}  // namespace vantik
