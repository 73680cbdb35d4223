/*
 * Checks History, a ring that keeps the newest 33 values and updates count, start, peak, average
 * and last on each history_push. history_at(h, i) reads the i-th kept value counted from the
 * oldest, which sits at index start; after 40 pushes start is 40 - 33 = 7. The peak is the largest
 * kept value but never below 1. The average is the integer mean of the kept values, truncated
 * toward zero.
 */
#include "core/panel/history.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantik {
namespace {

// Both ends are inclusive, so range(1, 33) has 33 values.
std::vector<std::int32_t> range(std::int32_t from, std::int32_t to) {
    std::vector<std::int32_t> values;
    for (std::int32_t v = from; v <= to; ++v) {
        values.push_back(v);
    }
    return values;
}

std::vector<std::int32_t> concat(std::vector<std::int32_t> a, const std::vector<std::int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct PushCase {
    const char* what;
    std::vector<std::int32_t> pushes;
    std::vector<std::int32_t> oldest_first;
    std::int32_t start;
    std::int32_t peak;
    std::int32_t average;
    std::int32_t last;
};

TEST(HistoryPush, RingPeakAverageLast) {
    const PushCase cases[] = {
        {"nothing pushed", {}, {}, 0, 1, 0, 0},
        {"one value", {5}, {5}, 0, 5, 5, 5},
        {"zeros keep the peak at 1", {0, 0, 0}, {0, 0, 0}, 0, 1, 0, 0},
        {"negatives keep the peak at 1", {-5, -3}, {-5, -3}, 0, 1, -4, -3},
        {"average truncates toward zero", {-7, 2}, {-7, 2}, 0, 2, -2, 2},
        {"exactly full", range(1, 33), range(1, 33), 0, 33, 17, 33},
        {"one past full", range(1, 34), range(2, 34), 1, 34, 18, 34},
        {"after 40 the oldest 7 are gone", range(1, 40), range(8, 40), 7, 40, 24, 40},
        {"peak falls when the largest value leaves",
         concat({100}, std::vector<std::int32_t>(33, 1)), std::vector<std::int32_t>(33, 1), 1, 1, 1,
         1},
        {"extreme values do not overflow the sum", std::vector<std::int32_t>(33, 2147483647),
         std::vector<std::int32_t>(33, 2147483647), 0, 2147483647, 2147483647, 2147483647},
    };
    for (const auto& c : cases) {
        History h;
        for (std::int32_t v : c.pushes) {
            history_push(h, v);
        }
        // The count is checked first, so the loop below never reads past the kept values.
        ASSERT_EQ(h.count, static_cast<std::int32_t>(c.oldest_first.size())) << c.what;
        std::vector<std::int32_t> got;
        for (int i = 0; i < h.count; ++i) {
            got.push_back(history_at(h, i));
        }
        EXPECT_EQ(got, c.oldest_first) << c.what;
        EXPECT_EQ(h.start, c.start) << c.what;
        // The peak reflects only kept values, so it drops from 100 to 1 once the 100 is pushed
        // out.
        EXPECT_EQ(h.peak, c.peak) << c.what;
        EXPECT_EQ(h.average, c.average) << c.what;
        EXPECT_EQ(h.last, c.last) << c.what;
    }
}

}  // namespace
}  // namespace vantik
