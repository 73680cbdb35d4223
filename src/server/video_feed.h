#pragma once
// One video source shared by every client that watches it.
//
// A feed owns its source and one capture thread. For each captured picture it encodes one
// JPEG per distinct StreamKey (size, quality, pass-through) that some client watches, and
// puts it in that key's latest-wins slot with a new generation number. A client takes the
// newest image it has not had yet; one that falls behind skips pictures, never slows the
// capture or the other clients, and holds at most one image. Memory is one image per
// watched key plus one per client.
//
// The work is bounded by an EncodeBudget: a key nobody watches yet is refused when it
// would make more distinct keys than `max_encodes` or, for a source that draws at any
// size, more pixels per picture than `max_pixels_per_second` / 30. Of those pixels a
// reserve (640 x 480, at most a quarter) is kept for small keys: keys larger than the
// reserve together take at most the rest, in at most `max_encodes` - 1 keys. So one client
// asking for the largest size at the best quality can neither slow down the pictures of
// the others nor keep a later small viewer out.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/video_source.h"
#include "server/wakeup.h"

namespace vantik {

struct StreamKey {
    FrameSize size;            // ignored (0 x 0) for sources that are not resizable
    int quality = 75;          // 0 .. 100; 0 is encoded as 1
    bool passthrough = false;  // a JPEG the source delivers goes out unchanged
    auto operator<=>(const StreamKey&) const = default;
};

struct EncodeBudget {
    int max_encodes = 4;
    std::int64_t max_pixels_per_second = 1920LL * 1080 * 30;
};

using JpegImage = std::shared_ptr<const std::vector<std::uint8_t>>;

class VideoFeed {
public:
    explicit VideoFeed(std::unique_ptr<VideoSource> source, EncodeBudget budget = {});
    ~VideoFeed();  // stops and joins the capture thread
    VideoFeed(const VideoFeed&) = delete;
    VideoFeed& operator=(const VideoFeed&) = delete;

    const VideoSource& source() const { return *source_; }

    // Starts watching with `key`; `wake` is signalled whenever a newer image is ready and
    // must outlive the subscription. Returns the subscription's id, or 0 when the key does
    // not fit the budget (then `why`, when given, says so in a sentence for the client).
    int subscribe(StreamKey key, Wakeup& wake, std::string* why = nullptr);
    // Changes what a subscription watches (a new quality mid-stream); the next image
    // taken is one encoded with the new key. False, with the old key kept, when the new
    // one does not fit the budget.
    bool change(int id, StreamKey key, std::string* why = nullptr);
    void unsubscribe(int id);
    // The newest image for `id` not taken before, or null.
    JpegImage take(int id);
    // Why the stream of `id` has ended (its source failed: a camera unplugged), or empty
    // while it runs. An ended subscription gets no more images and is still unsubscribed.
    std::string failure(int id);

    // Pictures captured and images encoded since the feed started (for the benchmark).
    std::uint64_t captured() const { return captured_.load(); }
    std::uint64_t encoded() const { return encoded_.load(); }

private:
    struct Subscriber {
        StreamKey key;
        Wakeup* wake = nullptr;
        std::uint64_t seen = 0;  // generation of the last image taken
    };
    struct Slot {
        JpegImage image;
        std::uint64_t generation = 0;
    };

    void run();
    StreamKey normalised(StreamKey key) const;
    // Whether watching `key` fits the budget once subscription `leaving` (0: none) no
    // longer counts. Called with mutex_ held.
    bool fits(const StreamKey& key, int leaving, std::string* why) const;

    std::unique_ptr<VideoSource> source_;
    bool resizable_;
    EncodeBudget budget_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Subscriber> subscribers_;
    std::map<int, std::string> failed_;  // ended subscriptions, with the reason
    std::map<StreamKey, Slot> slots_;
    std::uint64_t generation_ = 0;
    int next_id_ = 1;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> captured_{0};
    std::atomic<std::uint64_t> encoded_{0};
    std::thread thread_;
};

}  // namespace vantik
