/*
 * Forwards each V4l2Device call unchanged to the system call of the same name, and hands every
 * caller one shared instance of it.
 */
#include "server/v4l2_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vantik {

namespace {

class SystemV4l2Device final : public V4l2Device {
public:
    int open(const std::string& path) override {
        // O_NONBLOCK makes VIDIOC_DQBUF fail with EAGAIN instead of blocking, so readiness is
        // waited for through poll.
        return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* argument) override {
        return ::ioctl(fd, request, argument);
    }
    void* mmap(std::size_t length, int fd, off_t offset) override {
        return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    }
    int munmap(void* start, std::size_t length) override { return ::munmap(start, length); }
    int poll(pollfd& entry, int timeout_ms) override { return ::poll(&entry, 1, timeout_ms); }
};

}  // namespace

std::shared_ptr<V4l2Device> system_v4l2_device() {
    // A function-local static is built once, on first call, and every caller shares it.
    static const auto device = std::make_shared<SystemV4l2Device>();
    return device;
}

}  // namespace vantik
