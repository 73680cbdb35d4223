/*
 * Plays a decoded ADPCM stream: audio_playback_write decodes each block on the caller's thread and
 * pushes the PCM onto the worker's BlockQueue, and run_playback, on its own thread, pops blocks
 * and lends them to the device through a five-slot ring of AudioBuffers. Closing stops the
 * WorkerPause; the loop then discards, waits for every buffer to come back and exits, and only
 * after the join is the device destroyed.
 */
#include "core/audio/audio_playback.h"

#include <new>
#include <system_error>
#include <thread>

#include "core/audio/block_queue.h"
#include "core/audio/worker_pause.h"
#include "core/codecs/adpcm.h"
#include "platform/debug_line.h"

namespace vantik {

namespace {

constexpr char kOpenError[] = "Can't open audio output device";
constexpr std::uint32_t kPrebufferBlocks = 25;
constexpr int kRingSlots = 5;  // headers; one stays free, so at most 4 buffers at the device

}  // namespace

struct AudioPlaybackWorker {
    std::unique_ptr<AudioOutputDevice> device;
    BlockQueue queue;
    WorkerPause pause;
    std::thread thread;
};

namespace {

// Feeds the device from the queue until stopped; then has the device drop what it holds and
// waits until it has let go of every buffer.
void run_playback(AudioPlaybackWorker& worker) {
    AudioOutputDevice& device = *worker.device;
    // ring and playing share indices: playing[i] owns the samples that ring[i].data points into,
    // so a block stays alive until the device has marked its buffer done. Slots oldest up to next
    // - 1 are with the device; oldest == next means none are.
    AudioBuffer ring[kRingSlots];
    PcmBlock playing[kRingSlots];
    int oldest = 0;
    int next = 0;
    bool prebuffering = true;
    bool discarded = false;

    for (;;) {
        const bool running = worker.pause.running();
        // Exit only once every lent buffer is back, so neither the device nor the blocks in
        // playing are freed while it still holds them.
        if (!running && oldest == next) {
            break;
        }
        if (!running && !discarded) {
            device.discard();
            discarded = true;
        }
        bool busy = false;
        if (running) {
            if (prebuffering && worker.queue.size() >= kPrebufferBlocks) {
                prebuffering = false;
            }
            // With oldest = 0 and next = 4 the ring holds four buffers and (4 + 1) % 5 == 0
            // reports it full; the slot left free keeps full apart from empty.
            const bool ring_full = (next + 1) % kRingSlots == oldest;
            if (!prebuffering && !ring_full) {
                PcmBlock block;
                if (!worker.queue.pop(block)) {
                    debug_line("Wave output buffer underflow\n");
                    prebuffering = true;
                } else {
                    AudioBuffer& buffer = ring[next];
                    buffer.data = reinterpret_cast<std::uint8_t*>(block.samples.get());
                    buffer.length = block.bytes;
                    buffer.recorded = 0;
                    playing[next] = std::move(block);
                    device.submit(buffer);
                    next = (next + 1) % kRingSlots;
                    busy = true;
                }
            }
        }
        if (oldest != next && device.is_done(ring[oldest])) {
            playing[oldest] = PcmBlock{};
            oldest = (oldest + 1) % kRingSlots;
            // Going back to the top without idling lets several finished buffers be reclaimed and
            // replaced in a row.
            continue;
        }
        if (!busy) {
            worker.pause.idle();
        }
    }
    // Queued blocks are released unplayed with the queue itself.
}

}  // namespace

std::unique_ptr<AudioPlayback> audio_playback_open(AudioBackend& backend, std::uint32_t sample_rate,
                                                   int channels, std::string* error_text) {
    auto fail = [error_text]() -> std::unique_ptr<AudioPlayback> {
        if (error_text) {
            *error_text = kOpenError;
        }
        return nullptr;
    };
    if ((channels != 1 && channels != 2) || sample_rate < kLowestSampleRate ||
        sample_rate > kHighestSampleRate) {
        return fail();
    }
    auto playback = std::make_unique<AudioPlayback>();
    playback->worker = std::make_unique<AudioPlaybackWorker>();
    AudioPlaybackWorker& worker = *playback->worker;
    worker.device = backend.open_output(sample_rate, channels);
    if (!worker.device) {
        return fail();
    }
    try {
        worker.thread = std::thread(run_playback, std::ref(worker));
    } catch (const std::system_error&) {
        return fail();  // the device closes with the worker state; nothing was submitted
    }
    playback->sample_rate = sample_rate;
    playback->channels = channels;
    if (error_text) {
        error_text->clear();
    }
    return playback;
}

bool audio_playback_write(AudioPlayback& playback, const std::uint8_t* adpcm, std::uint32_t bytes) {
    if (bytes > max_sound_block(playback.sample_rate, playback.channels)) {
        return false;  // more than a second: a block no server sends
    }
    PcmBlock block;
    // Each ADPCM byte decodes to two 16-bit samples: 100 coded bytes give 200 samples, 400 PCM
    // bytes.
    block.bytes = bytes * 4;
    block.samples.reset(new (std::nothrow) std::int16_t[bytes * 2]);
    // Allocation failure drops the block before decoding, so unlike a full queue it leaves the
    // decoder state unchanged.
    if (!block.samples) {
        return false;
    }
    adpcm_decode(playback.channels, adpcm, bytes, playback.decoder, block.samples.get());
    return playback.worker->queue.push(block);
}

AudioPlayback::~AudioPlayback() {
    if (!worker) {
        return;
    }
    worker->pause.stop();
    // After a failed open the thread is not joinable, and only the device, if it was opened, is
    // released.
    if (worker->thread.joinable()) {
        worker->thread.join();
    }
    worker->device.reset();
}

void audio_playback_close(std::unique_ptr<AudioPlayback> playback) {
    playback.reset();
}

}  // namespace vantik
