/*
 * Every public call takes one mutex, so a test thread and the source's capture thread can drive
 * the camera together; poll lets go of it while it sleeps. Streaming runs through one shared
 * state. S_FMT sets pix_ and, for MJPEG, encodes a single flat picture. REQBUFS allocates up to
 * three buffers of sizeimage bytes and makes the calling descriptor the streamer. QUERYBUF hands
 * out offsets that mmap maps back to a buffer. QBUF appends to a first-in first-out queue that
 * STREAMON needs to be non-empty and DQBUF empties one buffer at a time. Closing the streamer's
 * descriptor ends streaming, and frees the buffers only once none of them is mapped.
 */
#pragma once
// A scripted V4L2 camera behind the source's device seam. It follows the streaming API
// (QUERYCAP, ENUM_FMT, ENUM_FRAMESIZES, G_FMT/S_FMT, REQBUFS, QUERYBUF, mmap, QBUF,
// STREAMON, poll, DQBUF, STREAMOFF, munmap, close) the way a driver does, answers misuse
// with the driver's errno, and notes every misuse in faults() so a test can assert that
// the source never commits one. It can be busy (EBUSY at open) and be unplugged and plugged
// back in: unplugged, every call on an open descriptor fails with ENODEV, poll reports
// POLLERR, and a new open fails with ENOENT.
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/codecs/jpeg_encode.h"
#include "server/v4l2_device.h"
#include "server/video_source.h"

namespace vantik::testing {

class FakeCamera final : public V4l2Device {
public:
    struct Script {
        std::string card = "Fake camera";
        // The first format is the one the camera starts in and falls back to.
        std::vector<std::uint32_t> formats;  // pixel formats offered, in order
        // The same list serves every format; the first size is the default and the fallback.
        std::vector<FrameSize> sizes;        // discrete sizes offered for each
        bool busy = false;                   // another program holds it
    };

    // If either list is empty, pix_ stays zeroed until an S_FMT.
    explicit FakeCamera(Script script) : script_(std::move(script)) {
        if (!script_.formats.empty() && !script_.sizes.empty()) {
            set_format(script_.formats.front(), script_.sizes.front());
        }
    }

    // Open descriptors stay known, so close still succeeds while other calls fail.
    void unplug() {
        std::lock_guard lock(mutex_);
        plugged_ = false;
    }
    void plug_in() {
        std::lock_guard lock(mutex_);
        plugged_ = true;
    }
    void set_busy(bool busy) {
        std::lock_guard lock(mutex_);
        script_.busy = busy;
    }

    std::vector<std::string> faults() const {
        std::lock_guard lock(mutex_);
        return faults_;
    }
    // True when nothing is left open or mapped.
    bool released() const {
        std::lock_guard lock(mutex_);
        return open_fds_.empty() && std::none_of(buffers_.begin(), buffers_.end(),
                                                 [](const Buffer& b) { return b.mapped; });
    }
    // Counts successful opens only; the count also sets each new descriptor number.
    int opens() const {
        std::lock_guard lock(mutex_);
        return opens_;
    }
    // The JPEG an MJPEG camera delivers at its current size.
    std::vector<std::uint8_t> jpeg() const {
        std::lock_guard lock(mutex_);
        return jpeg_;
    }

    int open(const std::string&) override {
        std::lock_guard lock(mutex_);
        if (!plugged_) {
            return fail(ENOENT);
        }
        if (script_.busy) {
            return fail(EBUSY);
        }
        // Descriptors run 100, 101, ... and are never reused, because opens_ only grows.
        const int fd = 100 + opens_++;
        open_fds_.push_back(fd);
        return fd;
    }

    int close(int fd) override {
        std::lock_guard lock(mutex_);
        if (!known(fd)) {
            return fault(EBADF, "close of an unknown descriptor");
        }
        open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
        // Only closing the descriptor that made the REQBUFS call stops the stream.
        if (fd == streamer_) {
            // The driver stops the stream and frees the buffers no mapping holds.
            streaming_ = false;
            streamer_ = -1;
            // Buffers that are still mapped are kept, so a later munmap can still find them.
            if (std::none_of(buffers_.begin(), buffers_.end(),
                             [](const Buffer& b) { return b.mapped; })) {
                buffers_.clear();
            }
        }
        return 0;
    }

    int ioctl(int fd, unsigned long request, void* argument) override {
        std::lock_guard lock(mutex_);
        // Unknown descriptors count as misuse; an unplugged device answers ENODEV without counting
        // it, and unrecognised requests get ENOTTY.
        if (!known(fd)) {
            return fault(EBADF, "ioctl on an unknown descriptor");
        }
        if (!plugged_) {
            return fail(ENODEV);
        }
        switch (request) {
            case VIDIOC_QUERYCAP: {
                auto* cap = static_cast<v4l2_capability*>(argument);
                *cap = {};
                // Copying at most size-1 bytes leaves the last byte zero from the cleared struct.
                std::strncpy(reinterpret_cast<char*>(cap->card), script_.card.c_str(),
                             sizeof cap->card - 1);
                cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
                // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in.
                cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
                return 0;
            }
            case VIDIOC_ENUM_FMT: {
                auto* desc = static_cast<v4l2_fmtdesc*>(argument);
                // EINVAL past the last index is how enumeration ends, not a misuse.
                if (desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
                    desc->index >= script_.formats.size()) {
                    return fail(EINVAL);
                }
                desc->pixelformat = script_.formats[desc->index];
                return 0;
            }
            case VIDIOC_ENUM_FRAMESIZES: {
                auto* entry = static_cast<v4l2_frmsizeenum*>(argument);
                // Any offered format lists the same sizes; an unoffered format or an index past
                // the end ends the enumeration.
                if (!offers(entry->pixel_format) || entry->index >= script_.sizes.size()) {
                    return fail(EINVAL);
                }
                entry->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                entry->discrete.width =
                    static_cast<std::uint32_t>(script_.sizes[entry->index].width);
                entry->discrete.height =
                    static_cast<std::uint32_t>(script_.sizes[entry->index].height);
                return 0;
            }
            case VIDIOC_G_FMT: {
                auto* format = static_cast<v4l2_format*>(argument);
                if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
                    return fail(EINVAL);
                }
                format->fmt.pix = pix_;
                return 0;
            }
            case VIDIOC_S_FMT: {
                auto* format = static_cast<v4l2_format*>(argument);
                if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
                    return fail(EINVAL);
                }
                if (!buffers_.empty()) {
                    return fault(EBUSY, "S_FMT while buffers are allocated");
                }
                const FrameSize asked{static_cast<int>(format->fmt.pix.width),
                                      static_cast<int>(format->fmt.pix.height)};
                const bool offered = std::find(script_.sizes.begin(), script_.sizes.end(), asked) !=
                                     script_.sizes.end();
                // Like a driver, an unknown format or size is adjusted rather than refused, and
                // the result is written back: asking 1000x1000 when the sizes are 640x480 and
                // 320x240 gives 640x480.
                set_format(offers(format->fmt.pix.pixelformat) ? format->fmt.pix.pixelformat
                                                               : script_.formats.front(),
                           offered ? asked : script_.sizes.front());
                format->fmt.pix = pix_;
                return 0;
            }
            case VIDIOC_REQBUFS: {
                auto* request_buffers = static_cast<v4l2_requestbuffers*>(argument);
                if (request_buffers->memory != V4L2_MEMORY_MMAP ||
                    request_buffers->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
                    return fail(EINVAL);
                }
                if (streaming_) {
                    return fault(EBUSY, "REQBUFS while streaming");
                }
                if (std::any_of(buffers_.begin(), buffers_.end(),
                                [](const Buffer& b) { return b.mapped; })) {
                    return fault(EBUSY, "REQBUFS while buffers are mapped");
                }
                // The count is capped at 3, so asking for 4 gets 3; a count of 0 frees every
                // buffer and leaves no streamer.
                buffers_.assign(std::min<std::uint32_t>(request_buffers->count, 3), Buffer{});
                for (Buffer& buffer : buffers_) {
                    buffer.memory.assign(pix_.sizeimage, 0);
                }
                request_buffers->count = static_cast<std::uint32_t>(buffers_.size());
                streamer_ = buffers_.empty() ? -1 : fd;
                return 0;
            }
            case VIDIOC_QUERYBUF:
            case VIDIOC_QBUF: {
                auto* buffer = static_cast<v4l2_buffer*>(argument);
                if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
                    buffer->memory != V4L2_MEMORY_MMAP || buffer->index >= buffers_.size()) {
                    return fault(EINVAL, "buffer index out of range or wrong type");
                }
                Buffer& own = buffers_[buffer->index];
                if (request == VIDIOC_QUERYBUF) {
                    buffer->length = static_cast<std::uint32_t>(own.memory.size());
                    // Offsets are (index+1)*0x10000, e.g. 65536 for index 0 and 196608 for index
                    // 2, so none is zero.
                    buffer->m.offset = offset_of(buffer->index);
                    return 0;
                }
                if (own.queued) {
                    return fault(EINVAL, "QBUF of a buffer already queued");
                }
                own.queued = true;
                queue_.push_back(buffer->index);
                return 0;
            }
            case VIDIOC_STREAMON:
                if (queue_.empty()) {
                    return fault(EINVAL, "STREAMON without queued buffers");
                }
                streaming_ = true;
                return 0;
            case VIDIOC_STREAMOFF:
                // STREAMOFF returns every buffer to the caller but keeps the buffers and their
                // mappings.
                streaming_ = false;
                queue_.clear();
                for (Buffer& buffer : buffers_) {
                    buffer.queued = false;
                }
                return 0;
            case VIDIOC_DQBUF: {
                auto* buffer = static_cast<v4l2_buffer*>(argument);
                if (!streaming_) {
                    return fault(EINVAL, "DQBUF while not streaming");
                }
                if (queue_.empty()) {
                    // An empty queue answers EAGAIN, the non-blocking reply, which does not count
                    // as misuse.
                    return fail(EAGAIN);
                }
                const std::uint32_t index = queue_.front();
                queue_.erase(queue_.begin());
                Buffer& own = buffers_[index];
                own.queued = false;
                if (!own.mapped) {
                    // Noted as misuse, but the buffer is still filled and returned.
                    faults_.push_back("DQBUF of a buffer that is not mapped");
                }
                std::size_t used = own.memory.size();
                // MJPEG buffers get the JPEG copied to their front, with bytesused set to its
                // length; other formats fill the whole buffer with 128, a flat grey in YUYV.
                if (pix_.pixelformat == V4L2_PIX_FMT_MJPEG) {
                    std::copy(jpeg_.begin(), jpeg_.end(), own.memory.begin());
                    used = jpeg_.size();
                } else {
                    std::fill(own.memory.begin(), own.memory.end(), std::uint8_t{128});
                }
                buffer->index = index;
                buffer->bytesused = static_cast<std::uint32_t>(used);
                // The sequence keeps rising across buffers and streams and is never reset.
                buffer->sequence = sequence_++;
                return 0;
            }
            default:
                return fail(ENOTTY);
        }
    }

    void* mmap(std::size_t length, int fd, off_t offset) override {
        std::lock_guard lock(mutex_);
        // An unknown descriptor answers EBADF and an unplugged device ENODEV, and neither is
        // counted as misuse.
        if (!known(fd) || !plugged_) {
            errno = known(fd) ? ENODEV : EBADF;
            return MAP_FAILED;
        }
        for (std::uint32_t i = 0; i < buffers_.size(); ++i) {
            // The length may be smaller than the buffer; the pointer returned is the buffer's own
            // storage, which munmap matches later.
            if (offset_of(i) == static_cast<std::uint32_t>(offset) &&
                length <= buffers_[i].memory.size()) {
                buffers_[i].mapped = true;
                return buffers_[i].memory.data();
            }
        }
        faults_.push_back("mmap of an offset QUERYBUF never gave");
        errno = EINVAL;
        return MAP_FAILED;
    }

    int munmap(void* start, std::size_t) override {
        std::lock_guard lock(mutex_);
        for (Buffer& buffer : buffers_) {
            // Matches only on the start pointer of a mapped buffer; the length is not checked.
            if (buffer.memory.data() == start && buffer.mapped) {
                buffer.mapped = false;
                return 0;
            }
        }
        return fault(EINVAL, "munmap of memory that is not mapped");
    }

    int poll(pollfd& entry, int timeout_ms) override {
        {
            std::lock_guard lock(mutex_);
            // An unknown descriptor or an unplugged device is reported at once, without sleeping.
            entry.revents = 0;
            if (!known(entry.fd)) {
                entry.revents = POLLNVAL;
                return 1;
            }
            if (!plugged_) {
                entry.revents = POLLERR;
                return 1;
            }
        }
        // A picture every 10 ms while buffers are queued.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 10)));
        // Taken again after sleeping without the lock, so other calls, such as QBUF from another
        // thread, can go ahead meanwhile.
        std::lock_guard lock(mutex_);
        if (streaming_ && !queue_.empty()) {
            entry.revents = POLLIN;
            return 1;
        }
        return 0;
    }

private:
    struct Buffer {
        std::vector<std::uint8_t> memory;
        bool queued = false;
        // mapped survives STREAMOFF and close, and is cleared only by munmap.
        bool mapped = false;
    };

    static std::uint32_t offset_of(std::uint32_t index) { return (index + 1) * 0x10000; }

    int fail(int error) {
        errno = error;
        return -1;
    }
    // fault records the misuse before failing; fail alone is for errors a driver also gives to
    // correct callers.
    int fault(int error, const char* what) {
        faults_.push_back(what);
        return fail(error);
    }
    bool known(int fd) const {
        return std::find(open_fds_.begin(), open_fds_.end(), fd) != open_fds_.end();
    }
    bool offers(std::uint32_t format) const {
        return std::find(script_.formats.begin(), script_.formats.end(), format) !=
               script_.formats.end();
    }

    void set_format(std::uint32_t pixel_format, FrameSize size) {
        pix_ = {};
        pix_.width = static_cast<std::uint32_t>(size.width);
        pix_.height = static_cast<std::uint32_t>(size.height);
        pix_.pixelformat = pixel_format;
        pix_.field = V4L2_FIELD_NONE;
        // bytesperline is twice the width only for YUYV and 0 otherwise, while sizeimage is
        // width*height*2 for every format, e.g. 614400 for 640x480.
        pix_.bytesperline = pixel_format == V4L2_PIX_FMT_YUYV ? pix_.width * 2 : 0;
        pix_.sizeimage = pix_.width * pix_.height * 2;
        if (pixel_format == V4L2_PIX_FMT_MJPEG) {
            // A single grey picture is encoded per format change, so every DQBUF delivers the same
            // bytes; for other formats jpeg_ keeps whatever it held before.
            std::vector<std::uint8_t> rgb(static_cast<std::size_t>(size.width) * size.height * 3,
                                          90);
            jpeg_ = JpegEncoder().encode_rgb(rgb.data(), size.width, size.height, 80);
        }
    }

    // mutable so the const accessors can lock it.
    mutable std::mutex mutex_;
    Script script_;
    bool plugged_ = true;
    int opens_ = 0;
    std::vector<int> open_fds_;
    v4l2_pix_format pix_{};
    std::vector<std::uint8_t> jpeg_;
    std::vector<Buffer> buffers_;
    // Indices of queued buffers in the order QBUF added them; DQBUF takes from the front.
    std::vector<std::uint32_t> queue_;
    // The descriptor whose REQBUFS allocated the buffers, or -1 when there is none.
    int streamer_ = -1;
    bool streaming_ = false;
    std::uint32_t sequence_ = 0;
    std::vector<std::string> faults_;
};

}  // namespace vantik::testing
