// Sharing of one source between clients: one encode per key and picture, newest image
// wins, a quality change takes effect with the next picture.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <semaphore>
#include <thread>

#include "platform/clock.h"
#include "server/video_feed.h"

namespace vantik {
namespace {

// Delivers a picture only when the test allows one, at every size asked for.
class GatedSource final : public VideoSource {
public:
    explicit GatedSource(std::counting_semaphore<>& gate) : gate_(gate) {}
    std::string name() const override { return "gated"; }
    FrameSize current_size() const override { return {}; }
    bool resizable() const override { return true; }
    bool capture(const std::vector<FrameSize>& sizes, std::vector<SourceFrame>& frames,
                 const std::atomic<bool>& stop) override {
        while (!gate_.try_acquire_for(std::chrono::milliseconds(20))) {
            if (stop.load()) {
                return false;
            }
        }
        for (const FrameSize size : sizes) {
            SourceFrame frame;
            frame.size = size;
            frame.rgb.assign(static_cast<std::size_t>(size.width) * size.height * 3,
                             static_cast<std::uint8_t>(count_ * 40));
            frames.push_back(std::move(frame));
        }
        ++count_;
        return true;
    }

private:
    std::counting_semaphore<>& gate_;
    int count_ = 0;
};

bool wait_until(const std::function<bool()>& condition) {
    const std::uint32_t start = monotonic_ms();
    while (!condition()) {
        if (monotonic_ms() - start > 15000) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool signalled(const Wakeup& wake) {
    pollfd p{wake.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(VideoFeed, OneEncodePerKeySharedByItsWatchersNewestWins) {
    std::counting_semaphore<> gate(0);
    VideoFeed feed(std::make_unique<GatedSource>(gate));
    Wakeup wake_a;
    Wakeup wake_b;
    Wakeup wake_c;
    const StreamKey coarse{{64, 48}, 20, false};
    const StreamKey fine{{64, 48}, 90, false};
    const int a = feed.subscribe(coarse, wake_a);
    const int b = feed.subscribe(coarse, wake_b);
    const int c = feed.subscribe(fine, wake_c);
    EXPECT_EQ(feed.take(a), nullptr);  // nothing captured yet

    // The first picture may have been asked for before every key was there; from the
    // second on, all three watchers are known.
    gate.release(1);
    ASSERT_TRUE(wait_until([&] { return feed.take(a) != nullptr; }));
    feed.take(c);
    const std::uint64_t first = feed.encoded();
    gate.release(3);
    ASSERT_TRUE(wait_until([&] { return feed.encoded() == first + 6; }));
    EXPECT_EQ(feed.captured(), 4u);  // two keys, three pictures: six encodes
    EXPECT_TRUE(signalled(wake_a));
    EXPECT_TRUE(signalled(wake_c));

    const JpegImage newest = feed.take(a);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(feed.take(a), nullptr);  // the two older pictures were skipped
    EXPECT_EQ(feed.take(b), newest);   // the same image, not a copy
    const JpegImage other = feed.take(c);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(*other, *newest);  // another quality, another image

    // A new quality: nothing until the next picture, then the image of that key.
    feed.change(a, fine);
    EXPECT_EQ(feed.take(a), nullptr);
    gate.release(1);
    ASSERT_TRUE(wait_until([&] { return feed.encoded() == first + 8; }));
    const JpegImage after_change = feed.take(a);
    ASSERT_NE(after_change, nullptr);
    EXPECT_EQ(feed.take(c), after_change);

    // Without watchers the source is left alone: the capture already waiting for a
    // picture finishes, and no further one starts.
    feed.unsubscribe(a);
    feed.unsubscribe(b);
    feed.unsubscribe(c);
    EXPECT_EQ(feed.take(a), nullptr);
    gate.release(2);
    ASSERT_TRUE(wait_until([&] { return feed.captured() == 6; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(feed.captured(), 6u);
    EXPECT_TRUE(gate.try_acquire());
}

TEST(VideoFeed, KeysOfDifferentSizesGetPicturesOfTheirSize) {
    std::counting_semaphore<> gate(0);
    VideoFeed feed(std::make_unique<GatedSource>(gate));
    Wakeup wake;
    const int small = feed.subscribe({{32, 16}, 50, false}, wake);
    const int large = feed.subscribe({{96, 64}, 50, false}, wake);
    JpegImage small_image;
    JpegImage large_image;
    gate.release(2);  // the first picture may predate the second key
    ASSERT_TRUE(wait_until([&] {
        small_image = small_image ? small_image : feed.take(small);
        large_image = large_image ? large_image : feed.take(large);
        return small_image && large_image;
    }));
    EXPECT_LT(small_image->size(), large_image->size());
}

TEST(VideoFeed, BudgetRefusesNewKeysBeyondItsEncodesOrPixelsAndSharesOldOnes) {
    std::counting_semaphore<> gate(0);
    // Room for 100 x 100 pixels a picture in at most three keys.
    VideoFeed feed(std::make_unique<GatedSource>(gate), EncodeBudget{3, 100 * 100 * 30});
    Wakeup wake;
    const StreamKey small{{40, 40}, 50, false};
    const int first = feed.subscribe(small, wake);
    ASSERT_NE(first, 0);
    std::string why;
    EXPECT_EQ(feed.subscribe({{100, 90}, 50, false}, wake, &why), 0);  // 1600 + 9000 pixels
    EXPECT_NE(why.find("choose a smaller size"), std::string::npos) << why;
    EXPECT_NE(feed.subscribe(small, wake), 0);  // the same key is shared at no cost
    const int other = feed.subscribe({{40, 40}, 90, false}, wake);
    ASSERT_NE(other, 0);
    EXPECT_NE(feed.subscribe({{20, 20}, 50, false}, wake), 0);
    why.clear();
    EXPECT_EQ(feed.subscribe({{10, 10}, 50, false}, wake, &why), 0);  // a fourth key
    EXPECT_NE(why.find("3 different streams"), std::string::npos) << why;
    // A change may not break the budget either, and keeps the key it had...
    EXPECT_FALSE(feed.change(other, {{90, 90}, 90, false}));
    gate.release(1);
    ASSERT_TRUE(wait_until([&] { return feed.take(other) != nullptr; }));
    // ...but the key a subscription leaves no longer counts against it.
    EXPECT_TRUE(feed.change(other, {{40, 40}, 10, false}));
    EXPECT_TRUE(feed.change(other, {{70, 70}, 10, false}));  // 70 x 70 + 40 x 40 + 20 x 20
}

// A client holding the largest size the budget lets one take leaves room for a late
// small viewer, whatever it asked first.
TEST(VideoFeed, LargeSizesLeaveRoomForASmallViewer) {
    std::counting_semaphore<> gate(0);
    VideoFeed feed(std::make_unique<GatedSource>(gate));  // 1920 x 1080 pixels a picture
    Wakeup wake;
    std::string why;
    EXPECT_EQ(feed.subscribe({{1920, 1080}, 100, false}, wake, &why), 0);
    EXPECT_NE(why.find("keeps room for small viewers"), std::string::npos) << why;
    ASSERT_NE(feed.subscribe({{1920, 920}, 100, false}, wake), 0);  // all but 640 x 480
    EXPECT_EQ(feed.subscribe({{800, 600}, 50, false}, wake), 0);    // another large one
    EXPECT_NE(feed.subscribe({{320, 240}, 50, false}, wake), 0);
    EXPECT_NE(feed.subscribe({{640, 360}, 75, false}, wake), 0);
    EXPECT_EQ(feed.subscribe({{640, 480}, 30, false}, wake), 0);  // beyond the whole budget
}

}  // namespace
}  // namespace vantik
