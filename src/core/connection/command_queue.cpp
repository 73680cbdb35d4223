/*
 * Commands wait in a deque guarded by a mutex, next to two nonblocking eventfds. post appends
 * under the lock and signals wake_fd_, and a close or cancel also signals close_fd_. Nothing ever
 * drains close_fd_, so it stays readable for good. take pops the front and drains wake_fd_ only
 * once the deque is empty, so that fd is readable exactly while commands wait.
 */
#include "core/connection/command_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vantik {

namespace {

// Adds one to the eventfd counter. A -1 fd, left when eventfd failed, is skipped.
void signal(int fd) {
    if (fd >= 0) {
        const std::uint64_t one = 1;
        // A full counter still leaves the fd readable, so a failed write loses nothing.
        [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
    }
}

}  // namespace

CommandQueue::CommandQueue()
    : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      close_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CommandQueue::~CommandQueue() {
    for (const int fd : {wake_fd_, close_fd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void CommandQueue::post(ConnectionCommand command) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return;
    }
    // close_fd_ is signalled before the command is even queued, so a wait watching it can end
    // before the loop takes the command.
    if (std::holds_alternative<ClientWindowCloseCommand>(command) ||
        std::holds_alternative<CancelCommand>(command)) {
        signal(close_fd_);
        closing_ = true;
    }
    commands_.push_back(std::move(command));
    signal(wake_fd_);
}

std::optional<ConnectionCommand> CommandQueue::take() {
    std::lock_guard lock(mutex_);
    if (commands_.empty()) {
        return std::nullopt;
    }
    ConnectionCommand command = std::move(commands_.front());
    commands_.pop_front();
    if (commands_.empty()) {
        // Without EFD_SEMAPHORE, one read resets the whole counter however many posts raised it,
        // so a single drain at empty suffices.
        drain_wake_fd();
    }
    return command;
}

bool CommandQueue::closing() const {
    std::lock_guard lock(mutex_);
    return closing_;
}

void CommandQueue::close() {
    std::lock_guard lock(mutex_);
    // closed_ is never cleared, and close_fd_ keeps whatever state it had.
    closed_ = true;
    commands_.clear();
    drain_wake_fd();
}

void CommandQueue::drain_wake_fd() {
    if (wake_fd_ >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = read(wake_fd_, &count, sizeof count);
    }
}

}  // namespace vantik
