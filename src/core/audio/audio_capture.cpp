#include "core/audio/audio_capture.h"

#include <new>
#include <system_error>
#include <thread>

#include "core/audio/block_queue.h"
#include "core/audio/worker_pause.h"
#include "core/codecs/adpcm.h"
#include "platform/debug_line.h"

namespace vantik {

namespace {

constexpr char kOpenError[] = "Can't open audio input device";
constexpr std::uint32_t kResumeBlocks = 25;
constexpr int kRingSlots = 5;  // headers; one stays free, so at most 4 buffers at the device

}  // namespace

struct AudioCaptureWorker {
    std::unique_ptr<AudioInputDevice> device;
    std::uint32_t block_size = 0;
    BlockQueue queue;
    WorkerPause pause;
    std::atomic<bool> source_done{false};  // set once the source ended and the ring is empty
    std::thread thread;
};

namespace {

// Keeps the device supplied with empty buffers and queues the filled ones until stopped and
// every buffer at the device has come back.
void run_capture(AudioCaptureWorker& worker) {
    AudioInputDevice& device = *worker.device;
    AudioBuffer ring[kRingSlots];
    PcmBlock recording[kRingSlots];
    int oldest = 0;
    int next = 0;
    bool overflowed = false;

    for (;;) {
        const bool running = worker.pause.running();
        if (!running && oldest == next) {
            break;
        }
        bool busy = false;
        if (running) {
            if (overflowed && worker.queue.size() <= kResumeBlocks) {
                overflowed = false;
            }
            const bool ring_full = (next + 1) % kRingSlots == oldest;
            if (device.source_ended()) {
                // Nothing more will be recorded: submit no more and report the end once
                // every buffer has come back.
                if (oldest == next) {
                    worker.source_done.store(true, std::memory_order_release);
                }
            } else if (!overflowed && !ring_full) {
                PcmBlock block;
                block.samples.reset(new (std::nothrow) std::int16_t[worker.block_size / 2]);
                if (block.samples) {
                    AudioBuffer& buffer = ring[next];
                    buffer.data = reinterpret_cast<std::uint8_t*>(block.samples.get());
                    buffer.length = worker.block_size;
                    buffer.recorded = 0;
                    recording[next] = std::move(block);
                    device.submit(buffer);
                    next = (next + 1) % kRingSlots;
                }
                busy = true;  // also when out of memory: try again on the next iteration
            }
        }
        if (oldest != next && device.is_done(ring[oldest])) {
            PcmBlock& block = recording[oldest];
            block.bytes = std::min(ring[oldest].recorded, ring[oldest].length);
            if (block.bytes == 0) {
                // An empty buffer from a source that has ended: nothing to send.
            } else if (!worker.queue.push(block)) {
                if (!overflowed) {
                    debug_line("Wave input buffer overflow\n");
                    overflowed = true;
                }
            }
            block = PcmBlock{};
            oldest = (oldest + 1) % kRingSlots;
            continue;
        }
        if (!busy) {
            worker.pause.idle();
        }
    }
    // Blocks not read are released with the queue itself.
}

}  // namespace

std::uint32_t audio_block_size(std::uint32_t sample_rate, int channels) {
    const std::uint32_t block_align = 16u * static_cast<std::uint32_t>(channels) / 8u;
    const std::uint32_t bytes_per_second = sample_rate * block_align;
    return (bytes_per_second * 64u / 1000u + 255u) & ~std::uint32_t{255};
}

std::unique_ptr<AudioCapture> audio_capture_open(AudioBackend& backend, std::uint32_t sample_rate,
                                                 int channels, std::string* error_text) {
    auto fail = [error_text]() -> std::unique_ptr<AudioCapture> {
        if (error_text) {
            *error_text = kOpenError;
        }
        return nullptr;
    };
    if ((channels != 1 && channels != 2) || sample_rate < kLowestSampleRate ||
        sample_rate > kHighestSampleRate) {
        return fail();
    }
    auto capture = std::make_unique<AudioCapture>();
    capture->worker = std::make_unique<AudioCaptureWorker>();
    AudioCaptureWorker& worker = *capture->worker;
    worker.block_size = audio_block_size(sample_rate, channels);
    worker.device = backend.open_input(sample_rate, channels);
    if (!worker.device) {
        return fail();
    }
    try {
        worker.thread = std::thread(run_capture, std::ref(worker));
    } catch (const std::system_error&) {
        return fail();  // the device closes with the worker state; nothing was submitted
    }
    capture->sample_rate = sample_rate;
    capture->channels = channels;
    if (error_text) {
        error_text->clear();
    }
    return capture;
}

bool audio_capture_read(AudioCapture& capture, std::vector<std::uint8_t>& block) {
    block.clear();
    PcmBlock pcm;
    if (!capture.worker->queue.pop(pcm)) {
        return false;
    }
    try {
        block.resize(pcm.bytes / 4);
    } catch (const std::bad_alloc&) {
        return false;  // that stretch of sound is lost; the encoder state does not move
    }
    adpcm_encode(capture.channels, pcm.samples.get(), pcm.bytes, capture.encoder, block.data());
    return true;
}

bool audio_capture_finished(const AudioCapture& capture) {
    const AudioCaptureWorker& worker = *capture.worker;
    return worker.source_done.load(std::memory_order_acquire) && worker.queue.empty();
}

AudioCapture::~AudioCapture() {
    if (!worker) {
        return;
    }
    worker->pause.stop();
    if (worker->thread.joinable()) {
        worker->thread.join();
    }
    worker->device.reset();
}

void audio_capture_close(std::unique_ptr<AudioCapture> capture) {
    capture.reset();
}

}  // namespace vantik
