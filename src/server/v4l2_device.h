#pragma once
// The calls a V4L2 camera source makes on its device (open, ioctl, mmap, munmap, poll,
// close), behind one small interface so that the capture can be tested against a scripted
// camera. Each behaves as the system call of its name: on failure it returns -1 (mmap:
// MAP_FAILED) with errno set. The calls may come from any one thread at a time.
#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace vantik {

class V4l2Device {
public:
    virtual ~V4l2Device() = default;
    // Opens `path` for reading and writing without blocking (O_RDWR | O_NONBLOCK | O_CLOEXEC).
    virtual int open(const std::string& path) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    // Maps `length` bytes of a buffer of `fd` at `offset`, shared, for reading and writing.
    virtual void* mmap(std::size_t length, int fd, off_t offset) = 0;
    virtual int munmap(void* start, std::size_t length) = 0;
    // Waits for the events of one descriptor, as poll() with a single entry.
    virtual int poll(pollfd& entry, int timeout_ms) = 0;
};

// The system calls themselves.
std::shared_ptr<V4l2Device> system_v4l2_device();

}  // namespace vantik
