#pragma once
// The running flag of an audio worker and its idle pause. The worker polls the device and,
// on an iteration that did nothing, pauses 50 ms; a stop request cuts a pause short so that
// close returns promptly when nothing is left with the device.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vantik {

class WorkerPause {
public:
    static constexpr std::chrono::milliseconds kIdlePause{50};

    bool running() const { return running_.load(std::memory_order_acquire); }

    // Connection thread: asks the worker to stop.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_.store(false, std::memory_order_release);
        }
        wake_.notify_all();
    }

    // Worker: one idle pause, shortened by stop() while running.
    void idle() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (running_.load(std::memory_order_acquire)) {
            wake_.wait_for(lock, kIdlePause, [this] { return !running(); });
        } else {
            lock.unlock();
            std::this_thread::sleep_for(kIdlePause);
        }
    }

private:
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::condition_variable wake_;
};

}  // namespace vantik
