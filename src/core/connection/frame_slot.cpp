#include "core/connection/connection_view.h"

namespace vantik {

void FrameSlot::publish(std::unique_ptr<VideoFrame> frame) {
    std::unique_ptr<VideoFrame> replaced;
    {
        std::lock_guard lock(mutex_);
        replaced = std::move(frame_);
        frame_ = std::move(frame);
    }
    // `replaced` is released here, outside the lock.
}

std::unique_ptr<VideoFrame> FrameSlot::take() {
    std::lock_guard lock(mutex_);
    return std::move(frame_);
}

}  // namespace vantik
