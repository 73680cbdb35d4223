// The "--video v4l2:DEVICE" source: a V4L2 camera, streamed through memory-mapped buffers.
// It streams only while somebody watches, at the size the first watcher asked for (or the
// nearest the camera offers); MJPEG pictures pass on as they are, YUYV ones become RGB.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "server/v4l2_format.h"
#include "server/video_source.h"

namespace vantik {

namespace {

constexpr int kPollMs = 100;
constexpr unsigned kBufferCount = 4;

int xioctl(int fd, unsigned long request, void* argument) {
    int result = 0;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

class V4l2Source final : public VideoSource {
public:
    V4l2Source(std::string device, int fd, std::string card, std::uint32_t pixel_format)
        : device_(std::move(device)),
          card_(std::move(card)),
          fd_(fd),
          pixel_format_(pixel_format) {}

    ~V4l2Source() override {
        stop_streaming();
        ::close(fd_);
    }

    std::string name() const override { return card_ + " (" + device_ + ")"; }

    FrameSize current_size() const override {
        std::lock_guard lock(mutex_);
        return size_;
    }

    bool resizable() const override { return false; }

    bool read_while_idle() override {
        stop_streaming();
        return false;
    }

    bool capture(const std::vector<FrameSize>& sizes, std::vector<SourceFrame>& frames,
                 const std::atomic<bool>& stop) override {
        if (!streaming_ && !start_streaming(sizes.empty() ? FrameSize{640, 480} : sizes.front())) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        if (stop.load() || ::poll(&p, 1, kPollMs) <= 0) {
            return false;
        }
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_DQBUF, &buffer) < 0) {
            if (errno != EAGAIN) {
                stop_streaming();  // try again from the start on the next call
            }
            return false;
        }
        const auto* data = static_cast<const std::uint8_t*>(mapped_[buffer.index].start);
        const std::size_t used =
            std::min<std::size_t>(buffer.bytesused, mapped_[buffer.index].length);
        SourceFrame frame;
        frame.size = size_;
        if (pixel_format_ == V4L2_PIX_FMT_MJPEG) {
            frame.jpeg = std::make_shared<const std::vector<std::uint8_t>>(data, data + used);
        } else if (used >= stride_ * static_cast<std::size_t>(size_.height)) {
            yuyv_to_rgb(data, size_.width, size_.height, stride_, frame.rgb);
        }
        xioctl(fd_, VIDIOC_QBUF, &buffer);
        if (!frame.jpeg && frame.rgb.empty()) {
            return false;  // a short YUYV buffer
        }
        frames.push_back(std::move(frame));
        return true;
    }

private:
    struct Mapping {
        void* start = MAP_FAILED;
        std::size_t length = 0;
    };

    std::vector<FrameSize> offered_sizes() const {
        std::vector<FrameSize> sizes;
        v4l2_frmsizeenum entry{};
        entry.pixel_format = pixel_format_;
        while (xioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &entry) == 0 &&
               entry.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            sizes.push_back(
                {static_cast<int>(entry.discrete.width), static_cast<int>(entry.discrete.height)});
            ++entry.index;
        }
        return sizes;
    }

    bool start_streaming(FrameSize wanted) {
        const FrameSize chosen = choose_v4l2_size(offered_sizes(), wanted);
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = static_cast<std::uint32_t>(chosen.width);
        format.fmt.pix.height = static_cast<std::uint32_t>(chosen.height);
        format.fmt.pix.pixelformat = pixel_format_;
        format.fmt.pix.field = V4L2_FIELD_ANY;
        if (xioctl(fd_, VIDIOC_S_FMT, &format) < 0 || format.fmt.pix.pixelformat != pixel_format_) {
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            size_ = {static_cast<int>(format.fmt.pix.width),
                     static_cast<int>(format.fmt.pix.height)};
        }
        stride_ = std::max<std::size_t>(format.fmt.pix.bytesperline,
                                        static_cast<std::size_t>(size_.width) * 2);
        v4l2_requestbuffers request{};
        request.count = kBufferCount;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_REQBUFS, &request) < 0 || request.count == 0) {
            return false;
        }
        mapped_.assign(request.count, {});
        for (unsigned i = 0; i < request.count; ++i) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = i;
            if (xioctl(fd_, VIDIOC_QUERYBUF, &buffer) < 0) {
                stop_streaming();
                return false;
            }
            mapped_[i].length = buffer.length;
            mapped_[i].start = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED,
                                      fd_, buffer.m.offset);
            if (mapped_[i].start == MAP_FAILED || xioctl(fd_, VIDIOC_QBUF, &buffer) < 0) {
                stop_streaming();
                return false;
            }
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) {
            stop_streaming();
            return false;
        }
        streaming_ = true;
        return true;
    }

    void stop_streaming() {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (streaming_) {
            xioctl(fd_, VIDIOC_STREAMOFF, &type);
            streaming_ = false;
        }
        for (Mapping& mapping : mapped_) {
            if (mapping.start != MAP_FAILED) {
                ::munmap(mapping.start, mapping.length);
            }
        }
        if (!mapped_.empty()) {
            mapped_.clear();
            v4l2_requestbuffers request{};
            request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            request.memory = V4L2_MEMORY_MMAP;
            xioctl(fd_, VIDIOC_REQBUFS, &request);
        }
    }

    std::string device_;
    std::string card_;
    int fd_;
    std::uint32_t pixel_format_;
    bool streaming_ = false;
    std::vector<Mapping> mapped_;
    std::size_t stride_ = 0;
    mutable std::mutex mutex_;
    FrameSize size_;
};

}  // namespace

std::unique_ptr<VideoSource> make_v4l2_source(const std::string& device, std::string& error) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + device + ": " + std::strerror(errno);
        return nullptr;
    }
    v4l2_capability capability{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &capability) < 0 ||
        !(capability.device_caps & V4L2_CAP_VIDEO_CAPTURE) ||
        !(capability.device_caps & V4L2_CAP_STREAMING)) {
        error = device + " is not a streaming video capture device";
        ::close(fd);
        return nullptr;
    }
    std::vector<std::uint32_t> offered;
    v4l2_fmtdesc description{};
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    while (xioctl(fd, VIDIOC_ENUM_FMT, &description) == 0) {
        offered.push_back(description.pixelformat);
        ++description.index;
    }
    const std::uint32_t pixel_format = choose_v4l2_pixel_format(offered);
    if (pixel_format == 0) {
        error = device + " offers neither MJPEG nor YUYV";
        ::close(fd);
        return nullptr;
    }
    const auto* card = reinterpret_cast<const char*>(capability.card);
    return std::make_unique<V4l2Source>(
        device, fd, std::string(card, strnlen(card, sizeof capability.card)), pixel_format);
}

}  // namespace vantik
