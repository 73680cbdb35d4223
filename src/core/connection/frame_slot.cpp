#include "core/connection/connection_view.h"

namespace vantik {

std::unique_ptr<VideoFrame> FrameSlot::acquire() {
    {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            std::unique_ptr<VideoFrame> frame = std::move(spare_.back());
            spare_.pop_back();
            return frame;
        }
    }
    return std::make_unique<VideoFrame>();
}

void FrameSlot::publish(std::unique_ptr<VideoFrame> frame) {
    std::unique_ptr<VideoFrame> replaced;
    {
        std::lock_guard lock(mutex_);
        replaced = std::move(frame_);
        frame_ = std::move(frame);
    }
    recycle(std::move(replaced));
}

std::unique_ptr<VideoFrame> FrameSlot::take() {
    std::lock_guard lock(mutex_);
    return std::move(frame_);
}

void FrameSlot::recycle(std::unique_ptr<VideoFrame> frame) {
    if (!frame) {
        return;
    }
    frame->jpeg = {};  // the stream's bytes are not kept with a spare frame
    {
        std::lock_guard lock(mutex_);
        if (spare_.size() < kSpareFrames) {
            spare_.push_back(std::move(frame));
            return;
        }
    }
    // A frame the pool has no room for is released here, outside the lock.
}

void FrameSlot::set_form(const BitmapForm& form) {
    std::lock_guard lock(mutex_);
    form_ = form;
}

BitmapForm FrameSlot::form() const {
    std::lock_guard lock(mutex_);
    return form_;
}

}  // namespace vantik
