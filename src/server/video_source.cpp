#include "server/video_source.h"

namespace vantik {

std::unique_ptr<VideoSource> make_video_source(const std::string& spec, std::string& error) {
    if (spec == "test") {
        return make_test_pattern_source();
    }
    if (spec.rfind("mjpeg:", 0) == 0) {
        return make_mjpeg_source(spec.substr(6), error);
    }
    if (spec.rfind("v4l2:", 0) == 0) {
        return make_v4l2_source(spec.substr(5), error);
    }
    error = "unknown video source '" + spec + "'";
    return nullptr;
}

}  // namespace vantik
