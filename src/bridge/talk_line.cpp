#include "bridge/talk_line.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace vantik::bridge {

// Shared by the line and its open device, which the connection may keep a little longer.
struct TalkLineState {
    std::mutex mutex;
    bool open = false;
    SoundFormat format;
    std::deque<AudioBuffer*> lent;  // in submission order; the front one is being filled
    Clock::time_point front_since;  // when the front buffer began to record
    std::function<void(SoundFormat)> observer;

    // Marks the front buffer done; called with the mutex held.
    void finish_front() {
        AudioBuffer* buffer = lent.front();
        lent.pop_front();
        buffer->done.store(true, std::memory_order_release);
        front_since = Clock::now();
    }

    // How long a buffer of `bytes` lasts in the open format.
    Clock::duration duration(std::uint32_t bytes) const {
        const double seconds =
            static_cast<double>(bytes) / (2.0 * format.channels * format.sample_rate);
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
};

namespace {

constexpr auto kSlack = std::chrono::milliseconds(50);

class TalkInput : public AudioInputDevice {
public:
    explicit TalkInput(std::shared_ptr<TalkLineState> state) : state_(std::move(state)) {}

    ~TalkInput() override {
        std::lock_guard lock(state_->mutex);
        // The capture closes only with every buffer back; any still lent are released.
        while (!state_->lent.empty()) {
            state_->finish_front();
        }
        state_->open = false;
        state_->format = {};
        if (state_->observer) {
            state_->observer({});
        }
    }

    void submit(AudioBuffer& buffer) override {
        std::lock_guard lock(state_->mutex);
        buffer.recorded = 0;
        buffer.done.store(false, std::memory_order_relaxed);
        if (state_->lent.empty()) {
            state_->front_since = Clock::now();
        }
        state_->lent.push_back(&buffer);
    }

    // Like a live microphone, a buffer comes back once its duration has passed (with some
    // slack for the network's jitter), with what the talker sent meanwhile (nothing when
    // nobody talks), so the capture never waits on a silent talker and can always close.
    bool is_done(AudioBuffer& buffer) override {
        std::lock_guard lock(state_->mutex);
        if (!state_->lent.empty() && state_->lent.front() == &buffer &&
            Clock::now() - state_->front_since >= state_->duration(buffer.length) + kSlack) {
            state_->finish_front();
        }
        return buffer.done.load(std::memory_order_acquire);
    }

private:
    std::shared_ptr<TalkLineState> state_;
};

}  // namespace

TalkLine::TalkLine() : state_(std::make_shared<TalkLineState>()) {}

TalkLine::~TalkLine() = default;

std::unique_ptr<AudioInputDevice> TalkLine::open(std::uint32_t sample_rate, int channels) {
    std::lock_guard lock(state_->mutex);
    if (state_->open) {
        return nullptr;
    }
    state_->open = true;
    state_->format = {static_cast<int>(sample_rate), channels};
    if (state_->observer) {
        state_->observer(state_->format);
    }
    return std::make_unique<TalkInput>(state_);
}

std::size_t TalkLine::write(const std::int16_t* samples, std::size_t count) {
    std::lock_guard lock(state_->mutex);
    std::size_t taken = 0;
    while (taken < count && !state_->lent.empty()) {
        AudioBuffer& buffer = *state_->lent.front();
        const std::size_t room = (buffer.length - buffer.recorded) / 2;
        const std::size_t n = std::min(room, count - taken);
        std::memcpy(buffer.data + buffer.recorded, samples + taken, n * 2);
        buffer.recorded += static_cast<std::uint32_t>(n * 2);
        taken += n;
        if (buffer.length - buffer.recorded < 2) {
            state_->finish_front();
        }
    }
    return taken;
}

void TalkLine::flush() {
    std::lock_guard lock(state_->mutex);
    if (!state_->lent.empty() && state_->lent.front()->recorded > 0) {
        state_->finish_front();
    }
}

SoundFormat TalkLine::format() const {
    std::lock_guard lock(state_->mutex);
    return state_->format;
}

void TalkLine::set_observer(std::function<void(SoundFormat)> observer) {
    std::lock_guard lock(state_->mutex);
    state_->observer = std::move(observer);
}

}  // namespace vantik::bridge
