#pragma once
// A wake-up a thread can wait for in poll() next to its socket: signal() from any thread
// makes the descriptor readable until clear() is called. Backed by an eventfd.
namespace vantik {

class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void signal();
    void clear();

private:
    int fd_;
};

}  // namespace vantik
