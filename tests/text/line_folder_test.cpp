#include "core/text/line_folder.h"

#include <gtest/gtest.h>

namespace vantik {
namespace {

// Three lines of a kind pass in each 10-s window, the rest are counted; the count is told
// with the first line of that kind after the window, or by a flush.
TEST(LineFolder, PassesAFewPerWindowThenTellsTheCount) {
    LineFolder folder(10000, 3, 4);
    std::uint32_t now = 0xFFFFF000u;  // the window spans the clock's wrap
    int passed = 0;
    for (int i = 0; i < 3000; ++i) {
        const LineFolder::Outcome out =
            folder.add("Server error", "error " + std::to_string(i), now);
        EXPECT_TRUE(out.folds.empty());
        passed += out.pass ? 1 : 0;
        now += 3;  // 3000 texts in 9 s
    }
    EXPECT_EQ(passed, 3);
    // Another kind has windows of its own.
    EXPECT_TRUE(folder.add("Server message", "hello", now).pass);
    EXPECT_TRUE(folder.flush(now).empty());  // the window has not ended

    now += 1000;
    const LineFolder::Outcome next = folder.add("Server error", "later", now);
    EXPECT_TRUE(next.pass);
    ASSERT_EQ(next.folds.size(), 1u);
    EXPECT_EQ(next.folds[0].kind, "Server error");
    EXPECT_EQ(next.folds[0].count, 2997);
    EXPECT_EQ(next.folds[0].last, "error 2999");

    for (int i = 0; i < 5; ++i) {
        folder.add("Server error", "again", now);
    }
    const std::vector<Fold> rest = folder.flush_all();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].count, 3);
    EXPECT_TRUE(folder.flush_all().empty());
}

// When more kinds come than are followed, the one begun longest ago is summed up first.
TEST(LineFolder, KeepsABoundedNumberOfKinds) {
    LineFolder folder(10000, 1, 2);
    folder.add("a", "a1", 0);
    folder.add("a", "a2", 1);
    folder.add("b", "b1", 2);
    const LineFolder::Outcome third = folder.add("c", "c1", 3);
    EXPECT_TRUE(third.pass);
    ASSERT_EQ(third.folds.size(), 1u);
    EXPECT_EQ(third.folds[0].kind, "a");
    EXPECT_EQ(third.folds[0].count, 1);
    EXPECT_EQ(without_digits("client 12 127.0.0.5:40012"), "client  ...:");
}

}  // namespace
}  // namespace vantik
