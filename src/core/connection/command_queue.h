#pragma once
// The queue of commands from a connection's windows to its loop. Any thread may post;
// only the connection thread takes. An eventfd is readable exactly while commands wait,
// so the loop's idle wait can include it and wake the moment a command arrives. A second
// eventfd becomes readable for good once the client window's close is posted: every
// blocking wait of the connection thread watches it, so the close cuts any of them short.
#include <deque>
#include <mutex>
#include <optional>

#include "core/connection/connection.h"

namespace vantik {

class CommandQueue {
public:
    CommandQueue();
    ~CommandQueue();
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    // Queues `command`, unless the queue was closed (then it is dropped).
    void post(ConnectionCommand command);
    // The oldest waiting command, if any. Never blocks.
    std::optional<ConnectionCommand> take();
    // Drops what waits and refuses every later post.
    void close();
    // Readable while commands wait; -1 when no eventfd could be made (then the loop
    // falls back to its plain pause).
    int wake_fd() const { return wake_fd_; }
    // Readable from the moment a ClientWindowCloseCommand or a CancelCommand is posted;
    // -1 as wake_fd.
    int close_fd() const { return close_fd_; }
    // True once close_fd has been signalled.
    bool closing() const;

private:
    void drain_wake_fd();

    mutable std::mutex mutex_;
    std::deque<ConnectionCommand> commands_;
    bool closed_ = false;
    bool closing_ = false;
    int wake_fd_ = -1;
    int close_fd_ = -1;
};

}  // namespace vantik
