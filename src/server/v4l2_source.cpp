// The "--video v4l2:DEVICE" source: a V4L2 camera, streamed through memory-mapped buffers.
// It streams only while somebody watches, at the size the first watcher asked for (or the
// nearest the camera offers); MJPEG pictures pass on as they are, YUYV ones become RGB.
// A camera that fails (unplugged: ENODEV) is closed and its watchers' streams end; the
// next watcher opens the device again.
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "server/v4l2_device.h"
#include "server/v4l2_format.h"
#include "server/video_source.h"

namespace vantik {

namespace {

// capture waits at most this long for a frame, so it returns often enough to notice `stop`.
constexpr int kPollMs = 100;
// The count asked of the driver; it may grant another, and at most 32 are mapped.
constexpr unsigned kBufferCount = 4;

std::string reason(int error) {
    return std::strerror(error);
}

// Holds the device open between watchers. fd_ < 0 means closed; streaming_ and requested_ record
// how far a start got, so stop_streaming can undo exactly that much.
class V4l2Source final : public VideoSource {
public:
    V4l2Source(std::string device, std::shared_ptr<V4l2Device> calls, int fd, std::string card,
               std::uint32_t pixel_format, FrameSize size)
        : device_(std::move(device)),
          calls_(std::move(calls)),
          card_(std::move(card)),
          fd_(fd),
          pixel_format_(pixel_format),
          size_(size) {}

    // Stops streaming, unmaps and frees the buffers, and closes the descriptor.
    ~V4l2Source() override { close_device(); }

    std::string name() const override { return card_ + " (" + device_ + ")"; }

    // size_ is the one field read under mutex_; try_start_streaming writes it under the same lock.
    FrameSize current_size() const override {
        std::lock_guard lock(mutex_);
        return size_;
    }

    bool resizable() const override { return false; }

    // Gives the buffers back but keeps the descriptor, so the next capture restarts at the size
    // its first request asks for.
    bool read_while_idle() override {
        stop_streaming();
        return false;
    }

    // Returns the last failure and clears it, so each one is reported once.
    std::string take_failure() override { return std::exchange(failure_, {}); }

    bool capture(const std::vector<FrameSize>& sizes, std::vector<SourceFrame>& frames,
                 const std::atomic<bool>& stop) override {
        // After lose() the descriptor is -1; the next capture opens the device again.
        if (fd_ < 0 && !reopen()) {
            return false;
        }
        // The size is taken from the first request only and stays until streaming stops
        // (resizable() is false); 640 x 480 when no size is asked for.
        if (!streaming_ && !start_streaming(sizes.empty() ? FrameSize{640, 480} : sizes.front())) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        // A stop, a timeout or an interrupted poll returns false without recording a failure.
        if (stop.load() || xpoll(p) <= 0) {
            return false;
        }
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (xioctl(VIDIOC_DQBUF, &buffer) < 0) {
            const int error = errno;
            // EAGAIN and EIO return false and keep the device; any other error closes it.
            if (error != EAGAIN && error != EIO) {
                lose("the camera stopped: " + reason(error));
            }
            return false;
        }
        // An index past the mapped buffers would read outside mapped_, so the device is dropped
        // instead.
        if (buffer.index >= mapped_.size()) {
            lose("the camera returned a buffer it never had");
            return false;
        }
        const auto* data = static_cast<const std::uint8_t*>(mapped_[buffer.index].start);
        // bytesused is clamped to the mapping's length so no read passes the buffer's end.
        const std::size_t used =
            std::min<std::size_t>(buffer.bytesused, mapped_[buffer.index].length);
        SourceFrame frame;
        frame.size = current_size();
        if (pixel_format_ == V4L2_PIX_FMT_MJPEG) {
            frame.jpeg = std::make_shared<const std::vector<std::uint8_t>>(data, data + used);
        } else if (used >= stride_ * static_cast<std::size_t>(frame.size.height)) {
            yuyv_to_rgb(data, frame.size.width, frame.size.height, stride_, frame.rgb);
        }
        // The data has already been copied or converted, so the buffer goes back to the driver to
        // be filled again.
        xioctl(VIDIOC_QBUF, &buffer);
        if ((!frame.jpeg || frame.jpeg->empty()) && frame.rgb.empty()) {
            return false;  // an empty or short buffer
        }
        frames.push_back(std::move(frame));
        return true;
    }

private:
    // MAP_FAILED marks a slot never mapped, which stop_streaming then skips.
    struct Mapping {
        void* start = MAP_FAILED;
        std::size_t length = 0;
    };

    // Retries a call interrupted by a signal; any other failure returns -1 with errno kept.
    int xioctl(unsigned long request, void* argument) {
        int result = 0;
        do {
            result = calls_->ioctl(fd_, request, argument);
        } while (result < 0 && errno == EINTR);
        return result;
    }

    int xpoll(pollfd& entry) {
        const int ready = calls_->poll(entry, kPollMs);
        // An interrupted poll counts as a timeout rather than an error.
        return ready < 0 && errno == EINTR ? 0 : ready;
    }

    // The device failed: it is closed, and the watchers are told why.
    void lose(const std::string& why) {
        // Closing first also stops the stream and frees the buffers; the message waits for
        // take_failure.
        close_device();
        failure_ = device_ + ": " + why;
    }

    void close_device() {
        stop_streaming();
        if (fd_ >= 0) {
            calls_->close(fd_);
            fd_ = -1;
        }
    }

    // On failure fd_ stays -1, so the next capture tries again.
    bool reopen() {
        fd_ = calls_->open(device_);
        if (fd_ < 0) {
            failure_ = "cannot open " + device_ + ": " + reason(errno);
            return false;
        }
        return true;
    }

    // Collects discrete sizes only: a stepwise or continuous entry, or a failed call, ends the
    // list, and an empty list makes choose_v4l2_size return the wanted size. The 256 cap bounds a
    // driver that never stops answering.
    std::vector<FrameSize> offered_sizes() {
        std::vector<FrameSize> sizes;
        v4l2_frmsizeenum entry{};
        entry.pixel_format = pixel_format_;
        while (xioctl(VIDIOC_ENUM_FRAMESIZES, &entry) == 0 &&
               entry.type == V4L2_FRMSIZE_TYPE_DISCRETE && sizes.size() < 256) {
            sizes.push_back(
                {static_cast<int>(entry.discrete.width), static_cast<int>(entry.discrete.height)});
            ++entry.index;
        }
        return sizes;
    }

    // lose() also undoes whatever the failed start had already set up.
    bool start_streaming(FrameSize wanted) {
        if (!try_start_streaming(wanted)) {
            lose("cannot start streaming: " + reason(errno));
            return false;
        }
        return true;
    }

    bool try_start_streaming(FrameSize wanted) {
        const FrameSize chosen = choose_v4l2_size(offered_sizes(), wanted);
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = static_cast<std::uint32_t>(chosen.width);
        format.fmt.pix.height = static_cast<std::uint32_t>(chosen.height);
        format.fmt.pix.pixelformat = pixel_format_;
        format.fmt.pix.field = V4L2_FIELD_ANY;
        if (xioctl(VIDIOC_S_FMT, &format) < 0) {
            return false;
        }
        // The driver may adjust the format; a different pixel format, or a width or height of 0 or
        // over 8192, is refused, and EINVAL gives lose() a reason.
        if (format.fmt.pix.pixelformat != pixel_format_ || format.fmt.pix.width == 0 ||
            format.fmt.pix.height == 0 || format.fmt.pix.width > 8192 ||
            format.fmt.pix.height > 8192) {
            errno = EINVAL;
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            size_ = {static_cast<int>(format.fmt.pix.width),
                     static_cast<int>(format.fmt.pix.height)};
        }
        // A bytesperline of 0, or less than a full row, is replaced by width * 2.
        stride_ = std::max<std::size_t>(format.fmt.pix.bytesperline,
                                        static_cast<std::size_t>(format.fmt.pix.width) * 2);
        v4l2_requestbuffers request{};
        request.count = kBufferCount;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (xioctl(VIDIOC_REQBUFS, &request) < 0) {
            return false;
        }
        // Success with no buffers granted; ENOMEM gives lose() a reason.
        if (request.count == 0) {
            errno = ENOMEM;
            return false;
        }
        // Set before mapping, so the buffers are freed even if a later step fails.
        requested_ = true;
        mapped_.assign(std::min(request.count, 32u), {});
        for (unsigned i = 0; i < mapped_.size(); ++i) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = i;
            if (xioctl(VIDIOC_QUERYBUF, &buffer) < 0) {
                return false;
            }
            // Each buffer is mapped at the offset QUERYBUF reports, then queued so the driver can
            // fill it.
            mapped_[i].start = calls_->mmap(buffer.length, fd_, buffer.m.offset);
            if (mapped_[i].start == MAP_FAILED) {
                return false;
            }
            mapped_[i].length = buffer.length;
            if (xioctl(VIDIOC_QBUF, &buffer) < 0) {
                return false;
            }
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(VIDIOC_STREAMON, &type) < 0) {
            return false;
        }
        // Only now does stop_streaming send STREAMOFF.
        streaming_ = true;
        return true;
    }

    // Stops the stream and gives the buffers back (every step also after a partial start).
    void stop_streaming() {
        if (streaming_) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(VIDIOC_STREAMOFF, &type);
            streaming_ = false;
        }
        for (Mapping& mapping : mapped_) {
            if (mapping.start != MAP_FAILED) {
                calls_->munmap(mapping.start, mapping.length);
            }
        }
        mapped_.clear();
        if (requested_) {
            requested_ = false;
            v4l2_requestbuffers request{};
            request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            request.memory = V4L2_MEMORY_MMAP;
            // A count of 0 asks the driver to free its buffers, done once every mapping has been
            // undone.
            xioctl(VIDIOC_REQBUFS, &request);
        }
    }

    std::string device_;
    std::shared_ptr<V4l2Device> calls_;
    std::string card_;
    // -1 while the device is closed.
    int fd_;
    std::uint32_t pixel_format_;
    bool streaming_ = false;
    bool requested_ = false;
    std::vector<Mapping> mapped_;
    // Bytes in one YUYV row, at least width * 2.
    std::size_t stride_ = 0;
    std::string failure_;
    mutable std::mutex mutex_;
    FrameSize size_;
};

}  // namespace

// The same source on the real system calls.
std::unique_ptr<VideoSource> make_v4l2_source(const std::string& device, std::string& error) {
    return make_v4l2_source(device, system_v4l2_device(), error);
}

std::unique_ptr<VideoSource> make_v4l2_source(const std::string& device,
                                              std::shared_ptr<V4l2Device> calls,
                                              std::string& error) {
    // The device is opened once to check it, and the descriptor is kept by the source.
    const int fd = calls->open(device);
    if (fd < 0) {
        error = "cannot open " + device + ": " + reason(errno);
        return nullptr;
    }
    // Closes the descriptor on every later refusal, so none is left open.
    auto refuse = [&](const std::string& why) -> std::unique_ptr<VideoSource> {
        error = why;
        calls->close(fd);
        return nullptr;
    };
    v4l2_capability capability{};
    if (calls->ioctl(fd, VIDIOC_QUERYCAP, &capability) < 0) {
        return refuse(device + " is not a V4L2 device: " + reason(errno));
    }
    // When V4L2_CAP_DEVICE_CAPS is set, device_caps describes this node rather than the whole
    // device.
    const std::uint32_t caps = capability.capabilities & V4L2_CAP_DEVICE_CAPS
                                   ? capability.device_caps
                                   : capability.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
        return refuse(device + " is not a streaming video capture device");
    }
    std::vector<std::uint32_t> offered;
    v4l2_fmtdesc description{};
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Reads formats until the call fails, keeping at most 256.
    while (offered.size() < 256 && calls->ioctl(fd, VIDIOC_ENUM_FMT, &description) == 0) {
        offered.push_back(description.pixelformat);
        ++description.index;
    }
    const std::uint32_t pixel_format = choose_v4l2_pixel_format(offered);
    if (pixel_format == 0) {
        return refuse(device + " offers neither MJPEG nor YUYV");
    }
    // The size the camera is set to now, so that "GetF" can tell it before anyone streams.
    FrameSize size;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // If G_FMT fails or reports a size over 8192, size keeps its default value.
    if (calls->ioctl(fd, VIDIOC_G_FMT, &format) == 0 && format.fmt.pix.width <= 8192 &&
        format.fmt.pix.height <= 8192) {
        size = {static_cast<int>(format.fmt.pix.width), static_cast<int>(format.fmt.pix.height)};
    }
    // card is a fixed array that need not end in a null, so strnlen bounds the name to it.
    const auto* card = reinterpret_cast<const char*>(capability.card);
    return std::make_unique<V4l2Source>(device, std::move(calls), fd,
                                        std::string(card, strnlen(card, sizeof capability.card)),
                                        pixel_format, size);
}

}  // namespace vantik
