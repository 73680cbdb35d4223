#pragma once
// One video source shared by every client that watches it.
//
// A feed owns its source and one capture thread. For each captured picture it encodes one
// JPEG per distinct StreamKey (size, quality, pass-through) that some client watches, and
// puts it in that key's latest-wins slot with a new generation number. A client takes the
// newest image it has not had yet; one that falls behind skips pictures, never slows the
// capture or the other clients, and holds at most one image. Memory is one image per
// watched key plus one per client.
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

using JpegImage = std::shared_ptr<const std::vector<std::uint8_t>>;

class VideoFeed {
public:
    explicit VideoFeed(std::unique_ptr<VideoSource> source);
    ~VideoFeed();  // stops and joins the capture thread
    VideoFeed(const VideoFeed&) = delete;
    VideoFeed& operator=(const VideoFeed&) = delete;

    const VideoSource& source() const { return *source_; }

    // Starts watching with `key`; `wake` is signalled whenever a newer image is ready and
    // must outlive the subscription. Returns the subscription's id.
    int subscribe(StreamKey key, Wakeup& wake);
    // Changes what a subscription watches (a new quality mid-stream); the next image
    // taken is one encoded with the new key.
    void change(int id, StreamKey key);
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

    std::unique_ptr<VideoSource> source_;
    bool resizable_;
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
