#pragma once
// One strip chart's values: a ring of the last 33 samples with their peak (at least 1,
// the scale of the traffic charts), integer mean and the value pushed last.
#include <array>
#include <cstdint>

namespace vantik {

inline constexpr int kHistorySize = 33;

struct History {
    std::array<std::int32_t, kHistorySize> samples{};
    std::int32_t count = 0;    // valid samples, 0 to 33
    std::int32_t start = 0;    // index of the oldest sample once full; 0 before
    std::int32_t peak = 1;     // largest valid sample, but at least 1
    std::int32_t average = 0;  // integer mean of the valid samples
    std::int32_t last = 0;     // the value pushed last; printed as digits
};

// Appends a value (overwriting the oldest once full) and recomputes peak, average and
// last over the valid samples.
void history_push(History& history, std::int32_t value);

// The i-th valid sample, oldest first (0 <= i < count).
std::int32_t history_at(const History& history, int i);

}  // namespace vantik
