/*
 * Runs one capture thread per source and shares each captured picture among all the clients that
 * watch it. The thread repeats a cycle. It gathers the distinct keys now watched and asks the
 * source for one frame per distinct size. It encodes one JPEG per key, or forwards the source's
 * own JPEG. Then, under mutex_, it raises generation_, fills each watched key's slot and signals
 * that key's watchers. Client threads call subscribe, change, take, failure and unsubscribe, and
 * these share subscribers_, slots_, failed_ and generation_ through mutex_. fits checks subscribe
 * and change against the budget, and a source failure ends every subscription at once.
 */
#include "server/video_feed.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "core/codecs/jpeg_encode.h"
#include "server/jpeg_decode.h"

namespace vantik {

namespace {
// Pause after a capture that gave no picture and no failure reason; only stop_ cuts it short,
// since a new subscriber does not satisfy the wait's predicate.
constexpr auto kRetryPause = std::chrono::milliseconds(100);
// Turns the per-second pixel budget into pixels per picture: the default 1920 * 1080 * 30 / 30
// gives 2073600 pixels a picture for all keys together.
constexpr int kBudgetPicturesPerSecond = 30;
// The part of the budget kept for small viewers: a 640 x 480 picture (at most a quarter).
constexpr std::int64_t kReservePixels = 640 * 480;
}  // namespace

// resizable_ is read once here; source_ is declared first, so it already holds the source. The
// thread starts in the body, after every member is built, because run() reads them straight away.
VideoFeed::VideoFeed(std::unique_ptr<VideoSource> source, EncodeBudget budget)
    : source_(std::move(source)), resizable_(source_->resizable()), budget_(budget) {
    thread_ = std::thread([this] { run(); });
}

VideoFeed::~VideoFeed() {
    {
        // stop_ is set under the mutex so the capture thread cannot check the predicate, miss this
        // notify and then sleep forever. capture() also receives stop_, so a capture that is
        // waiting can return.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    // The thread is joined before any member it uses is destroyed.
    thread_.join();
}

// For a source that is not resizable, every size collapses to 0 x 0. Viewers who differ only in
// size then share one key and one encode.
StreamKey VideoFeed::normalised(StreamKey key) const {
    if (!resizable_) {
        key.size = {};
    }
    return key;
}

// Rebuilds the set of distinct keys as it would be without `leaving` and adds `key`. A key already
// in the set is free. A new key must then pass the key count, then (for resizable sources) the
// room kept for large keys, then the total pixels. Example with the default budget: the reserve is
// min(307200, 2073600 / 4) = 307200, so large keys may take 1766400 pixels in all. One 1280 x 720
// key (921600) fits. A second one at another quality would make 1843200 and is refused, and a 1920
// x 1080 key is refused even alone.
bool VideoFeed::fits(const StreamKey& key, int leaving, std::string* why) const {
    std::set<StreamKey> keys;
    for (const auto& [id, subscriber] : subscribers_) {
        // Subscription ids start at 1, so a `leaving` of 0 removes nobody.
        if (id != leaving) {
            keys.insert(subscriber.key);
        }
    }
    if (!keys.insert(key).second) {
        return true;  // encoded for somebody already: shared at no cost
    }
    // The count already includes the new key.
    if (static_cast<int>(keys.size()) > budget_.max_encodes) {
        if (why) {
            *why = "This video source already makes " + std::to_string(budget_.max_encodes) +
                   " different streams; choose the size and quality of another viewer";
        }
        return false;
    }
    if (!resizable_) {
        return true;  // the source's own size: the work is the operator's choice
    }
    // Keys with the same size but another quality each cost their own pixels, because each one is
    // encoded separately.
    std::int64_t pixels = 0;
    for (const StreamKey& watched : keys) {
        pixels += static_cast<std::int64_t>(watched.size.width) * watched.size.height;
    }
    // Room is kept for small viewers: keys above the reserve's size (large ones) take at
    // most the budget less the reserve, in at most max_encodes - 1 keys, so no client
    // that holds a large size can keep a small one out.
    const std::int64_t budget_pixels = budget_.max_pixels_per_second / kBudgetPicturesPerSecond;
    // Capping the reserve at a quarter leaves large keys at least three quarters of a small
    // budget.
    const std::int64_t reserve = std::min<std::int64_t>(kReservePixels, budget_pixels / 4);
    const auto area = [](const StreamKey& watched) {
        return static_cast<std::int64_t>(watched.size.width) * watched.size.height;
    };
    // A key at or below the reserve size skips this check and faces only the total check below.
    if (area(key) > reserve) {
        std::int64_t large = 0;
        int large_keys = 0;
        for (const StreamKey& watched : keys) {
            if (area(watched) > reserve) {
                large += area(watched);
                ++large_keys;
            }
        }
        // Holding large keys to max_encodes - 1 keeps one distinct key free for a small viewer.
        if (large > budget_pixels - reserve || large_keys > budget_.max_encodes - 1) {
            if (why) {
                *why = "This video source keeps room for small viewers: sizes above " +
                       std::to_string(reserve) + " pixels may take " +
                       std::to_string(budget_pixels - reserve) +
                       " pixels a picture in all; choose a smaller size";
            }
            return false;
        }
    }
    if (pixels * kBudgetPicturesPerSecond > budget_.max_pixels_per_second) {
        if (why) {
            *why = "This video source cannot also make " + std::to_string(key.size.width) + " x " +
                   std::to_string(key.size.height) + " pictures: its limit is " +
                   std::to_string(budget_.max_pixels_per_second / kBudgetPicturesPerSecond) +
                   " pixels a picture for all viewers; choose a smaller size";
        }
        return false;
    }
    return true;
}

// The key is normalised before the budget check. `seen` starts at the current generation, so the
// first take() returns only an image from a later capture, never the picture already in a slot.
int VideoFeed::subscribe(StreamKey key, Wakeup& wake, std::string* why) {
    int id = 0;
    {
        std::lock_guard lock(mutex_);
        key = normalised(key);
        if (!fits(key, 0, why)) {
            return 0;
        }
        id = next_id_++;
        subscribers_[id] = Subscriber{key, &wake, generation_};
    }
    // The notify wakes the capture thread if it is sleeping because nobody watched.
    changed_.notify_all();
    return id;
}

// An unknown id returns false without setting `why`. Resetting `seen` to the current generation
// means the next image taken comes from a capture that already saw the new key.
bool VideoFeed::change(int id, StreamKey key, std::string* why) {
    std::lock_guard lock(mutex_);
    const auto found = subscribers_.find(id);
    if (found == subscribers_.end()) {
        return false;
    }
    key = normalised(key);
    if (!fits(key, id, why)) {
        return false;
    }
    found->second.key = key;
    found->second.seen = generation_;
    return true;
}

// The slot of a key nobody watches any more is removed by the capture thread when it next
// publishes.
void VideoFeed::unsubscribe(int id) {
    std::lock_guard lock(mutex_);
    subscribers_.erase(id);
    failed_.erase(id);
}

std::string VideoFeed::failure(int id) {
    std::lock_guard lock(mutex_);
    const auto found = failed_.find(id);
    return found == failed_.end() ? std::string() : found->second;
}

// Returns the slot's shared pointer, so every watcher of a key gets the same buffer. It returns
// null when the id is unknown, when the key has no slot yet, or when this generation was already
// taken.
JpegImage VideoFeed::take(int id) {
    std::lock_guard lock(mutex_);
    const auto found = subscribers_.find(id);
    if (found == subscribers_.end()) {
        return nullptr;
    }
    const auto slot = slots_.find(found->second.key);
    if (slot == slots_.end() || slot->second.generation <= found->second.seen) {
        return nullptr;
    }
    found->second.seen = slot->second.generation;
    return slot->second.image;
}

// These buffers live across pictures so their storage is reused.
void VideoFeed::run() {
    JpegEncoder encoder;
    std::vector<SourceFrame> frames;
    std::vector<std::uint8_t> decoded;
    for (;;) {
        std::set<StreamKey> keys;
        {
            std::unique_lock lock(mutex_);
            // With nobody watching and a source that may rest, the old images are dropped and the
            // thread sleeps until a subscriber arrives or stop is set.
            if (subscribers_.empty() && !source_->read_while_idle()) {
                slots_.clear();
                changed_.wait(lock, [this] { return stop_.load() || !subscribers_.empty(); });
            }
            if (stop_) {
                return;
            }
            for (const auto& [id, subscriber] : subscribers_) {
                keys.insert(subscriber.key);
            }
        }
        // StreamKey compares size first, so equal sizes sit next to each other in the set and
        // comparing with the last entry is enough to skip repeats.
        std::vector<FrameSize> sizes;
        for (const StreamKey& key : keys) {
            if (sizes.empty() || sizes.back() != key.size) {
                sizes.push_back(key.size);
            }
        }
        frames.clear();
        if (!source_->capture(sizes, frames, stop_)) {
            // take_failure clears the reason, so the next capture opens the source afresh.
            const std::string failure = source_->take_failure();
            std::unique_lock lock(mutex_);
            // The subscriptions are removed and each keeps its reason in failed_ until it is
            // unsubscribed. With no subscribers left, the next round sleeps at the idle wait.
            if (!failure.empty()) {
                // Every stream of the source ends; a new watcher starts it again.
                for (auto& [id, subscriber] : subscribers_) {
                    failed_[id] = failure;
                    subscriber.wake->signal();
                }
                subscribers_.clear();
                slots_.clear();
                continue;
            }
            changed_.wait_for(lock, kRetryPause, [this] { return stop_.load(); });
            continue;
        }
        // Counted even when every watcher has gone during the capture.
        ++captured_;
        // Watchers may have come or gone while the source waited for the picture.
        keys.clear();
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, subscriber] : subscribers_) {
                keys.insert(subscriber.key);
            }
        }
        if (keys.empty()) {
            continue;  // a pipe read with nobody watching
        }

        // One image per key, encoded here once for all its watchers.
        std::map<StreamKey, JpegImage> images;
        // A source JPEG is decoded at most once per picture for all the keys that need pixels.
        // After a failed decode the flag stays false, so each later key tries again and gets no
        // image.
        bool decoded_valid = false;
        int decoded_width = 0;
        int decoded_height = 0;
        // A resizable source must supply a frame of exactly the key's size. Any other source's
        // first frame serves every key. A key with no frame gets no image this round, and its
        // watchers are not signalled.
        for (const StreamKey& key : keys) {
            const SourceFrame* frame = nullptr;
            for (const SourceFrame& candidate : frames) {
                if (!resizable_ || candidate.size == key.size) {
                    frame = &candidate;
                    break;
                }
            }
            if (!frame) {
                continue;
            }
            // Pass-through forwards the source's own buffer without re-encoding. It applies only
            // when the source delivered a JPEG; otherwise the RGB pixels are encoded.
            if (frame->jpeg && key.passthrough) {
                images[key] = frame->jpeg;
                continue;
            }
            const std::uint8_t* pixels = frame->rgb.data();
            int width = frame->size.width;
            int height = frame->size.height;
            if (frame->jpeg) {
                if (!decoded_valid) {
                    decoded_valid =
                        decode_jpeg_rgb(*frame->jpeg, decoded, decoded_width, decoded_height);
                }
                if (!decoded_valid) {
                    continue;  // a damaged picture from the source is skipped
                }
                // The decoded dimensions are used rather than the frame's stated size.
                pixels = decoded.data();
                width = decoded_width;
                height = decoded_height;
            }
            // An empty result counts as a failed encode and leaves the key without an image.
            auto image = encoder.encode_rgb(pixels, width, height, key.quality);
            if (!image.empty()) {
                ++encoded_;
                images[key] = std::make_shared<const std::vector<std::uint8_t>>(std::move(image));
            }
        }

        std::lock_guard lock(mutex_);
        // The generation rises with every published picture. Keys that got no new image keep their
        // older slot generation, so take() returns null for watchers who already had it.
        ++generation_;
        // The watched keys are read again, because subscriptions may have changed during encoding.
        std::set<StreamKey> watched;
        for (auto& [id, subscriber] : subscribers_) {
            watched.insert(subscriber.key);
        }
        for (auto slot = slots_.begin(); slot != slots_.end();) {
            slot = watched.count(slot->first) ? std::next(slot) : slots_.erase(slot);
        }
        // An image for a key that lost its last watcher while encoding is discarded.
        for (auto& [key, image] : images) {
            if (watched.count(key)) {
                slots_[key] = Slot{std::move(image), generation_};
            }
        }
        for (auto& [id, subscriber] : subscribers_) {
            if (images.count(subscriber.key)) {
                subscriber.wake->signal();
            }
        }
    }
}

}  // namespace vantik
