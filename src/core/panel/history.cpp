/*
 * Keeps a fixed ring of 33 samples: pushes fill slots 0 to 32, then overwrite the slot at start
 * and advance it, and history_at counts ages from start.
 */
#include "core/panel/history.h"

namespace vantik {

void history_push(History& history, std::int32_t value) {
    if (history.count == kHistorySize) {
        history.samples[static_cast<std::size_t>(history.start)] = value;
        history.start = (history.start + 1) % kHistorySize;
    } else {
        history.samples[static_cast<std::size_t>(history.count)] = value;
        history.count += 1;
    }
    // count is at least 1 here, so the average never divides by zero.
    history.peak = 1;
    std::int64_t sum = 0;  // 33 values of 32 bits cannot overflow 64 bits
    for (int i = 0; i < history.count; ++i) {
        std::int32_t sample = history_at(history, i);
        if (sample > history.peak) {
            history.peak = sample;
        }
        sum += sample;
    }
    history.last = value;
    history.average = static_cast<std::int32_t>(sum / history.count);
}

std::int32_t history_at(const History& history, int i) {
    return history.samples[static_cast<std::size_t>((i + history.start) % kHistorySize)];
}

}  // namespace vantik
