#pragma once
// A place pictures come from: the test pattern, an MJPEG stream, a V4L2 camera.
// A source is driven by one capture thread (its VideoFeed); only current_size() and
// name() may be called from other threads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantik {

struct FrameSize {
    int width = 0;
    int height = 0;
    auto operator<=>(const FrameSize&) const = default;
};

// One captured picture: top-down RGB pixels, or the JPEG image the source delivered.
struct SourceFrame {
    FrameSize size;
    std::vector<std::uint8_t> rgb;
    std::shared_ptr<const std::vector<std::uint8_t>> jpeg;
};

class VideoSource {
public:
    virtual ~VideoSource() = default;
    // The entry in the video device list (at most 63 bytes are sent).
    virtual std::string name() const = 0;
    // The size of the pictures delivered now; before the first picture, the size the
    // source expects to deliver (0 x 0 when unknown).
    virtual FrameSize current_size() const = 0;
    // True when the source draws each picture at any size asked for.
    virtual bool resizable() const = 0;
    // Waits until the next picture is due and delivers it: one frame per entry of `sizes`
    // for a resizable source, else one frame at the source's own size (`sizes` then says
    // what the watchers would like). Returns false when no picture came (end of a pipe,
    // a device error, or `stop`); the caller waits a little and tries again.
    virtual bool capture(const std::vector<FrameSize>& sizes, std::vector<SourceFrame>& frames,
                         const std::atomic<bool>& stop) = 0;
    // Called when nobody watches any more: a camera stops streaming. Sources that must be
    // read even then (a pipe whose writer would otherwise block) return true.
    virtual bool read_while_idle() { return false; }
    // After capture() returned false: why the streams of this source have ended (a camera
    // unplugged or that cannot be opened), or empty when the source will simply try again.
    // Reading it clears it; the next capture() starts afresh (opens the device again).
    virtual std::string take_failure() { return {}; }
};

class V4l2Device;

// The test pattern (test_pattern.h), 30 pictures a second at any size.
std::unique_ptr<VideoSource> make_test_pattern_source();
// Concatenated JPEG images from a regular file (looped, 30 a second), a FIFO (reopened
// when its writer goes) or "-" for standard input (read as fast as it comes).
std::unique_ptr<VideoSource> make_mjpeg_source(const std::string& path, std::string& error);
// A V4L2 capture device such as /dev/video0, through the system calls or `calls`
// (v4l2_device.h). The device is opened and checked at once; null with `error` set when it
// cannot be opened or offers neither MJPEG nor YUYV capture.
std::unique_ptr<VideoSource> make_v4l2_source(const std::string& device, std::string& error);
std::unique_ptr<VideoSource> make_v4l2_source(const std::string& device,
                                              std::shared_ptr<V4l2Device> calls,
                                              std::string& error);

// Builds the source named by a --video argument ("test", "mjpeg:PATH", "v4l2:DEVICE").
// Null with `error` set when it cannot be opened.
std::unique_ptr<VideoSource> make_video_source(const std::string& argument, std::string& error);

}  // namespace vantik
