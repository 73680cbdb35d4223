// The "--video mjpeg:PATH" source: JPEG images cut from a file, a FIFO or standard input.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "server/mjpeg_splitter.h"
#include "server/video_source.h"

namespace vantik {

namespace {

// Files carry no timing: 30 pictures a second.
constexpr auto kFrameInterval = std::chrono::microseconds(1000000 / 30);
constexpr int kMaxLateFrames = 5;  // further behind than this, the schedule starts again
constexpr int kPollMs = 100;
constexpr std::size_t kReadChunk = 64 * 1024;
// How far into a file the first picture is looked for at start-up.
constexpr std::size_t kProbeLimit = 2 * kMaxMjpegImage;

using Clock = std::chrono::steady_clock;

class MjpegSource final : public VideoSource {
public:
    MjpegSource(std::string path, int fd, bool regular)
        : path_(std::move(path)), fd_(fd), regular_(regular) {}

    // Reads a file up to its first picture to learn the size it delivers, then starts it
    // again from the top. False when no picture is found.
    bool probe_size() {
        MjpegSplitter splitter;
        std::vector<std::vector<std::uint8_t>> cut;
        std::vector<std::uint8_t> chunk(kReadChunk);
        std::size_t read_so_far = 0;
        while (read_so_far < kProbeLimit) {
            const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            read_so_far += static_cast<std::size_t>(n);
            splitter.feed(std::span(chunk.data(), static_cast<std::size_t>(n)), cut);
            for (const auto& image : cut) {
                int width = 0;
                int height = 0;
                if (jpeg_dimensions(image, width, height)) {
                    size_ = {width, height};
                    return ::lseek(fd_, 0, SEEK_SET) == 0;
                }
            }
            cut.clear();
        }
        return false;
    }

    ~MjpegSource() override {
        if (fd_ > 0) {
            ::close(fd_);
        }
    }

    std::string name() const override {
        if (path_ == "-") {
            return "MJPEG standard input";
        }
        const auto slash = path_.rfind('/');
        return "MJPEG " + (slash == std::string::npos ? path_ : path_.substr(slash + 1));
    }

    FrameSize current_size() const override {
        std::lock_guard lock(mutex_);
        return size_;
    }

    bool resizable() const override { return false; }

    bool read_while_idle() override { return !regular_; }

    bool capture(const std::vector<FrameSize>&, std::vector<SourceFrame>& frames,
                 const std::atomic<bool>& stop) override {
        while (images_.empty()) {
            if (stop.load() || !read_some()) {
                return false;
            }
        }
        if (regular_) {
            pace(stop);
        } else {
            // A live pipe: only the newest picture matters.
            while (images_.size() > 1) {
                images_.pop_front();
            }
        }
        SourceFrame frame;
        frame.jpeg = std::make_shared<const std::vector<std::uint8_t>>(std::move(images_.front()));
        images_.pop_front();
        int width = 0;
        int height = 0;
        if (jpeg_dimensions(*frame.jpeg, width, height)) {
            frame.size = {width, height};
            std::lock_guard lock(mutex_);
            size_ = frame.size;
        }
        frames.push_back(std::move(frame));
        return true;
    }

private:
    // Reads what is there within kPollMs. False when the stream has ended for good or
    // nothing is readable now (the caller retries).
    bool read_some() {
        if (fd_ < 0) {
            if (!reopen()) {
                return false;
            }
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollMs);
        if (ready <= 0) {
            return ready == 0 || errno == EINTR;
        }
        std::vector<std::uint8_t> chunk(kReadChunk);
        const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
        if (n < 0) {
            return errno == EINTR || errno == EAGAIN;
        }
        if (n == 0) {
            return at_end();
        }
        chunk.resize(static_cast<std::size_t>(n));
        std::vector<std::vector<std::uint8_t>> cut;
        splitter_.feed(chunk, cut);
        for (auto& image : cut) {
            images_.push_back(std::move(image));
            seen_image_in_pass_ = true;
        }
        // A file is read only when its queue is empty, so the queue holds at most one
        // chunk's pictures; every one of them is shown.
        return true;
    }

    // End of data: a file starts again, a FIFO waits for its next writer, stdin is over.
    bool at_end() {
        splitter_.reset();
        if (regular_) {
            if (!seen_image_in_pass_) {
                return false;  // a file without a single image: nothing to loop
            }
            seen_image_in_pass_ = false;
            return ::lseek(fd_, 0, SEEK_SET) == 0;
        }
        if (path_ == "-") {
            return false;
        }
        ::close(fd_);
        fd_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        return true;
    }

    bool reopen() {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return fd_ >= 0;
    }

    // Waits for the next picture's turn on a fixed schedule, so that sleeping late does not
    // slow the rate; a source far behind (nobody watched for a while) starts anew.
    void pace(const std::atomic<bool>& stop) {
        const Clock::time_point now = Clock::now();
        if (next_frame_ == Clock::time_point{} ||
            now - next_frame_ > kMaxLateFrames * kFrameInterval) {
            next_frame_ = now;
        }
        while (!stop.load() && Clock::now() < next_frame_) {
            std::this_thread::sleep_until(
                std::min(next_frame_, Clock::now() + std::chrono::milliseconds(kPollMs)));
        }
        next_frame_ += kFrameInterval;
    }

    std::string path_;
    int fd_;
    bool regular_;
    bool seen_image_in_pass_ = false;
    MjpegSplitter splitter_;
    std::deque<std::vector<std::uint8_t>> images_;
    mutable std::mutex mutex_;
    FrameSize size_;
    Clock::time_point next_frame_{};
};

}  // namespace

std::unique_ptr<VideoSource> make_mjpeg_source(const std::string& path, std::string& error) {
    int fd = 0;
    if (path != "-") {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error = "cannot open " + path + ": " + std::strerror(errno);
            return nullptr;
        }
    }
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    auto source = std::make_unique<MjpegSource>(path, fd, regular);
    if (regular && !source->probe_size()) {
        error = path + " holds no JPEG picture";
        return nullptr;
    }
    return source;
}

}  // namespace vantik
