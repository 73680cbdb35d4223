#pragma once
// Monotonic milliseconds as an unsigned 32-bit count that wraps after about 49.7 days.
// Code that measures intervals takes a TickSource so tests can drive time themselves;
// intervals are always computed as `now - then` in unsigned arithmetic, which stays
// right across the wrap.
#include <cstdint>
#include <functional>

namespace vantik {

using TickSource = std::function<std::uint32_t()>;

// Milliseconds since an unspecified start, from CLOCK_MONOTONIC, truncated to 32 bits.
std::uint32_t monotonic_ms();

// The TickSource that reads monotonic_ms().
TickSource system_ticks();

}  // namespace vantik
