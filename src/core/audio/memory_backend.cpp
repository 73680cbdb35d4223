/*
 * Test doubles for the audio devices, all sharing one mutex-guarded State with the backend that
 * opened them. Devices queue submitted buffers as Pending entries tagged with their own address,
 * in one deque per direction; backend calls such as complete_output and end_input finish entries
 * from the front, copying output bytes into played or filling input buffers from heard, and set
 * done with release ordering for the owner's acquire in is_done. Devices hold the State by
 * shared_ptr, so it outlives the backend while any device is open.
 */
#include "core/audio/memory_backend.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

namespace vantik {

namespace {

// device is only compared, never dereferenced: it tells which open device submitted the buffer.
struct Pending {
    const void* device;
    AudioBuffer* buffer;
};

}  // namespace

// Every field is read and written with mutex held; the mutex is mutable so the const getters can
// lock it.
struct MemoryAudioBackend::State {
    mutable std::mutex mutex;
    bool refuse_input = false;
    bool refuse_output = false;
    bool output_auto = false;
    bool input_auto = false;
    bool input_ended = false;

    // One deque per direction for all devices together, so complete_output and complete_input
    // finish the oldest buffers whoever submitted them.
    std::deque<Pending> output;
    std::deque<Pending> input;
    std::vector<std::uint8_t> played;
    std::deque<std::uint8_t> heard;  // fed PCM not yet recorded

    int max_output = 0;
    int max_input = 0;
    long output_submits = 0;
    long input_submits = 0;
    int outputs_open = 0;
    int inputs_open = 0;
    long opens = 0;
    int closed_with_pending = 0;

    // The caller holds the mutex in the helpers below.
    void finish_output(AudioBuffer& buffer) {
        // Only buffers finished here reach played; those dropped by discard or forget never do.
        played.insert(played.end(), buffer.data, buffer.data + buffer.length);
        buffer.done.store(true, std::memory_order_release);
    }

    // The source counts as ended only once end_input was called and every fed byte has been
    // recorded.
    bool source_ended() const { return input_ended && heard.empty(); }

    void finish_input(AudioBuffer& buffer) {
        // With length 8 and 3 bytes heard, 3 are copied; a live source pads 5 zero bytes and
        // reports 8, an ended one reports 3, and once heard is empty an ended source reports 0.
        const std::size_t from_feed = std::min<std::size_t>(buffer.length, heard.size());
        std::copy_n(heard.begin(), from_feed, buffer.data);
        heard.erase(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(from_feed));
        std::uint32_t recorded = static_cast<std::uint32_t>(from_feed);
        if (!input_ended) {
            // A live microphone hears silence once the fed sound runs out.
            std::memset(buffer.data + from_feed, 0, buffer.length - from_feed);
            recorded = buffer.length;
        }
        buffer.recorded = recorded;
        // Set after data and recorded are written, so an owner that sees done also sees them.
        buffer.done.store(true, std::memory_order_release);
    }

    // Drops the buffers `device` still has pending, counting the fault.
    void forget(std::deque<Pending>& pending, const void* device) {
        const auto before = pending.size();
        std::erase_if(pending, [device](const Pending& p) { return p.device == device; });
        // Counts the device once, however many of its buffers were dropped.
        if (pending.size() != before) {
            ++closed_with_pending;
        }
    }
};

namespace {

class MemoryOutputDevice : public AudioOutputDevice {
public:
    explicit MemoryOutputDevice(std::shared_ptr<MemoryAudioBackend::State> state)
        : state_(std::move(state)) {}

    // Destroying a device drops its pending entries, so no entry is left pointing into a buffer
    // its owner may free, and records the fault.
    ~MemoryOutputDevice() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->forget(state_->output, this);
        --state_->outputs_open;
    }

    void submit(AudioBuffer& buffer) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        buffer.done.store(false, std::memory_order_relaxed);
        ++state_->output_submits;
        // Finishing at once only when nothing is pending keeps buffers in submission order;
        // otherwise this one waits behind them. The emptiness check covers all output devices.
        if (state_->output_auto && state_->output.empty()) {
            state_->finish_output(buffer);
            return;
        }
        state_->output.push_back({this, &buffer});
        state_->max_output = std::max(state_->max_output, static_cast<int>(state_->output.size()));
    }

    // Pending buffers finish unplayed, as a sound card drops what it has not started.
    void discard() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Each of this device's pending buffers is marked done without being copied into played,
        // then removed; other devices' entries keep their order.
        for (const Pending& p : state_->output) {
            if (p.device == this) {
                p.buffer->done.store(true, std::memory_order_release);
            }
        }
        std::erase_if(state_->output, [this](const Pending& p) { return p.device == this; });
    }

private:
    std::shared_ptr<MemoryAudioBackend::State> state_;
};

class MemoryInputDevice : public AudioInputDevice {
public:
    explicit MemoryInputDevice(std::shared_ptr<MemoryAudioBackend::State> state)
        : state_(std::move(state)) {}

    ~MemoryInputDevice() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->forget(state_->input, this);
        --state_->inputs_open;
    }

    void submit(AudioBuffer& buffer) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        buffer.done.store(false, std::memory_order_relaxed);
        ++state_->input_submits;
        // After end_input a buffer finishes at once with whatever heard still holds, unless
        // earlier buffers are pending.
        if ((state_->input_auto || state_->input_ended) && state_->input.empty()) {
            state_->finish_input(buffer);
            return;
        }
        state_->input.push_back({this, &buffer});
        state_->max_input = std::max(state_->max_input, static_cast<int>(state_->input.size()));
    }

    bool source_ended() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->source_ended();
    }

private:
    std::shared_ptr<MemoryAudioBackend::State> state_;
};

}  // namespace

MemoryAudioBackend::MemoryAudioBackend() : state_(std::make_shared<State>()) {}

// The format is ignored; an open fails only while refused, and the counters move only on success.
std::unique_ptr<AudioInputDevice> MemoryAudioBackend::open_input(std::uint32_t, int) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->refuse_input) {
        return nullptr;
    }
    ++state_->inputs_open;
    ++state_->opens;
    return std::make_unique<MemoryInputDevice>(state_);
}

std::unique_ptr<AudioOutputDevice> MemoryAudioBackend::open_output(std::uint32_t, int) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->refuse_output) {
        return nullptr;
    }
    ++state_->outputs_open;
    ++state_->opens;
    return std::make_unique<MemoryOutputDevice>(state_);
}

void MemoryAudioBackend::refuse_input(bool refuse) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->refuse_input = refuse;
}

void MemoryAudioBackend::refuse_output(bool refuse) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->refuse_output = refuse;
}

void MemoryAudioBackend::set_output_auto_complete(bool on) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->output_auto = on;
    // Turning auto-complete on flushes every pending buffer in order; turning it off leaves later
    // submissions pending.
    if (on) {
        for (const Pending& p : state_->output) {
            state_->finish_output(*p.buffer);
        }
        state_->output.clear();
    }
}

// A count of zero or less finishes nothing.
int MemoryAudioBackend::complete_output(int count) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    int finished = 0;
    while (finished < count && !state_->output.empty()) {
        state_->finish_output(*state_->output.front().buffer);
        state_->output.pop_front();
        ++finished;
    }
    return finished;
}

void MemoryAudioBackend::feed_input(const std::vector<std::uint8_t>& pcm) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->heard.insert(state_->heard.end(), pcm.begin(), pcm.end());
}

void MemoryAudioBackend::set_input_auto_complete(bool on) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->input_auto = on;
    if (on) {
        for (const Pending& p : state_->input) {
            state_->finish_input(*p.buffer);
        }
        state_->input.clear();
    }
}

int MemoryAudioBackend::complete_input(int count) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    int finished = 0;
    while (finished < count && !state_->input.empty()) {
        state_->finish_input(*state_->input.front().buffer);
        state_->input.pop_front();
        ++finished;
    }
    return finished;
}

void MemoryAudioBackend::end_input() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->input_ended = true;
    // Pending buffers take what is left of heard in order, so the later ones may record nothing.
    for (const Pending& p : state_->input) {
        state_->finish_input(*p.buffer);
    }
    state_->input.clear();
}

// Returns a copy, so a test can read it while devices keep writing.
std::vector<std::uint8_t> MemoryAudioBackend::played() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->played;
}

int MemoryAudioBackend::output_pending() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<int>(state_->output.size());
}

int MemoryAudioBackend::input_pending() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<int>(state_->input.size());
}

int MemoryAudioBackend::max_output_pending() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->max_output;
}

int MemoryAudioBackend::max_input_pending() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->max_input;
}

long MemoryAudioBackend::output_submits() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->output_submits;
}

long MemoryAudioBackend::input_submits() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->input_submits;
}

int MemoryAudioBackend::outputs_open() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->outputs_open;
}

int MemoryAudioBackend::inputs_open() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->inputs_open;
}

long MemoryAudioBackend::opens() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->opens;
}

int MemoryAudioBackend::closed_with_pending() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->closed_with_pending;
}

}  // namespace vantik
