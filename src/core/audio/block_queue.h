#pragma once
// The 51-slot single-producer single-consumer queue of PCM blocks between an audio object's
// worker thread and the connection thread. One slot always stays free, so it holds at most 50
// blocks. Each index is written by one side only and published with release ordering after
// the slot it covers has been filled (producer) or emptied (consumer); the other side reads it
// with acquire ordering. No locks.
#include <atomic>
#include <cstdint>
#include <memory>

namespace vantik {

struct PcmBlock {
    std::unique_ptr<std::int16_t[]> samples;
    std::uint32_t bytes = 0;
};

class BlockQueue {
public:
    static constexpr std::uint32_t kSlots = 51;

    // Producer: stores `block` and returns true, or leaves it with the caller when full.
    bool push(PcmBlock& block) {
        const std::uint32_t write = write_.load(std::memory_order_relaxed);
        const std::uint32_t after = (write + 1) % kSlots;
        if (after == read_.load(std::memory_order_acquire)) {
            return false;
        }
        slots_[write] = std::move(block);
        write_.store(after, std::memory_order_release);
        return true;
    }

    // Consumer: takes the oldest block, or returns false when empty.
    bool pop(PcmBlock& block) {
        const std::uint32_t read = read_.load(std::memory_order_relaxed);
        if (read == write_.load(std::memory_order_acquire)) {
            return false;
        }
        block = std::move(slots_[read]);
        read_.store((read + 1) % kSlots, std::memory_order_release);
        return true;
    }

    // Blocks queued, as seen from either side.
    std::uint32_t size() const {
        const std::uint32_t write = write_.load(std::memory_order_acquire);
        const std::uint32_t read = read_.load(std::memory_order_acquire);
        return (write + kSlots - read) % kSlots;
    }

    bool empty() const { return size() == 0; }

private:
    std::atomic<std::uint32_t> read_{0};
    std::atomic<std::uint32_t> write_{0};
    PcmBlock slots_[kSlots];
};

}  // namespace vantik
