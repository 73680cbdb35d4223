/*
 * Records pictures and sound into a Matroska file through a GStreamer pipeline, where appsrc
 * elements feed a matroskamux whose output a filesink writes to `path`. The picture source links
 * to the muxer directly, and each sound lane goes through audioconvert, audioresample and a
 * capsfilter fixed to the file's format. start() builds and plays the pipeline, then restarts the
 * clock, so each buffer's timestamp is the time since that moment. add_picture(), add_sound() and
 * finish() share one Pipeline under its mutex, and after finish() any further additions are
 * ignored.
 */
#include "core/recording/recorder.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>

namespace vantik {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes each queue may hold before what arrives is dropped: a few seconds of pictures
// of the largest size a server sends, and about a minute of sound.
constexpr guint64 kPictureQueueBytes = 64 << 20;
// 64 MiB and 8 MiB; each source's own max-bytes is 0, which appsrc treats as unlimited, so
// queue_full() enforces these.
constexpr guint64 kSoundQueueBytes = 8 << 20;
// A sound track lagging the pictures by more than this is filled with silence up to
// kSilenceBehind before the newest picture (sound that arrives late still fits behind it).
constexpr GstClockTime kSilenceLag = 400 * GST_MSECOND;
// A lane more than 400 ms behind the newest picture is padded until it is 200 ms behind, which
// leaves room for late sound.
constexpr GstClockTime kSilenceBehind = 200 * GST_MSECOND;
// The longest silence pushed as one block.
constexpr GstClockTime kLongestSilence = GST_SECOND;
// How long finish() waits on the bus for end-of-stream or an error.
constexpr GstClockTime kFinishWait = 10 * GST_SECOND;

void init_media_framework() {
    static std::once_flag once;
    // gst_init runs once per process, whichever thread starts the first recording.
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

GstCaps* sound_caps(std::uint32_t sample_rate, int channels) {
    // Signed 16-bit little-endian interleaved samples, so a frame takes 2 bytes per channel, which
    // the byte counts below use.
    return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                               G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT,
                               static_cast<int>(sample_rate), "channels", G_TYPE_INT, channels,
                               nullptr);
}

// Takes ownership of `caps` and unrefs them after setting them; with null caps they are set later,
// as add_picture() does for the first picture.
GstElement* new_source(GstCaps* caps) {
    GstElement* source = gst_element_factory_make("appsrc", nullptr);
    if (source == nullptr) {
        return nullptr;
    }
    // Nobody listens to the source's signals: emitting one for every buffer costs time.
    g_object_set(source, "format", GST_FORMAT_TIME, "is-live", TRUE, "max-bytes",
                 static_cast<guint64>(0), "emit-signals", FALSE, nullptr);
    if (caps != nullptr) {
        gst_app_src_set_caps(GST_APP_SRC(source), caps);
        gst_caps_unref(caps);
    }
    return source;
}

// Links `from`'s source pad to a new request pad of the muxer named after `pad_template`.
bool link_to_muxer(GstElement* from, GstElement* muxer, const char* pad_template) {
    GstPad* sink = gst_element_request_pad_simple(muxer, pad_template);
    if (sink == nullptr) {
        return false;
    }
    GstPad* source = gst_element_get_static_pad(from, "src");
    const bool linked = gst_pad_link(source, sink) == GST_PAD_LINK_OK;
    // The request pad stays with the muxer after linking, and only the references taken here are
    // dropped.
    gst_object_unref(source);
    gst_object_unref(sink);
    return linked;
}

std::string take_error_text(GstMessage* message) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    // The message is copied before the GError is freed, and a missing error yields a fixed text.
    std::string text = error != nullptr ? error->message : "unknown media error";
    g_clear_error(&error);
    return text;
}

}  // namespace

// One sound track: its source and where its next block goes on the timeline.
struct SoundLane {
    GstElement* source = nullptr;
    std::uint32_t sample_rate = 0;  // of the blocks the source takes now
    int channels = 0;
    // Nanoseconds since the recording began where the next block is stamped; each pushed block
    // moves it on by its duration.
    GstClockTime end = 0;
};

// One recording's shared state, which every Recorder method reads and changes only while holding
// `mutex`.
struct Recorder::Pipeline {
    GstElement* pipeline = nullptr;
    GstElement* pictures = nullptr;
    std::array<std::optional<SoundLane>, 2> sound;
    Clock::time_point start = Clock::now();
    std::mutex mutex;
    bool finished = false;
    // Width 0 means no picture yet; the first picture's size fixes the caps, and later pictures
    // must match it.
    int width = 0;
    int height = 0;
    // Starts at 0, so the first picture is stamped at 1 ms or later.
    GstClockTime last_picture = 0;
    RecordingSummary summary;

    ~Pipeline() {
        if (pipeline != nullptr) {
            // Setting the NULL state before unreffing stops the pipeline's streaming and releases
            // its elements.
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
    }

    // The steady clock keeps timestamps from stepping back when the wall clock changes.
    GstClockTime now() const {
        return static_cast<GstClockTime>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    }

    // Adds a sound lane feeding the muxer through conversion to the file's format.
    bool add_lane(SoundTrack track, const RecordingFormat& format, GstElement* muxer) {
        GstElement* source = new_source(sound_caps(format.sample_rate, format.channels));
        GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
        GstElement* resample = gst_element_factory_make("audioresample", nullptr);
        GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
        // Elements not yet in a bin are unreffed here; once gst_bin_add_many has run, the bin owns
        // them, so a failed link leaves them for ~Pipeline to release.
        if (source == nullptr || convert == nullptr || resample == nullptr || filter == nullptr) {
            for (GstElement* e : {source, convert, resample, filter}) {
                if (e != nullptr) {
                    gst_object_unref(e);
                }
            }
            return false;
        }
        GstCaps* caps = sound_caps(format.sample_rate, format.channels);
        // The capsfilter pins the muxer's input to the file's rate and channels, so when
        // add_sound() changes the source's caps, audioconvert and audioresample bridge the
        // difference.
        g_object_set(filter, "caps", caps, nullptr);
        gst_caps_unref(caps);
        gst_bin_add_many(GST_BIN(pipeline), source, convert, resample, filter, nullptr);
        if (!gst_element_link_many(source, convert, resample, filter, nullptr) ||
            !link_to_muxer(filter, muxer, "audio_%u")) {
            return false;
        }
        // The lane sits at the track's enum value in the two-entry array, and its timeline starts
        // at 0.
        sound[static_cast<std::size_t>(track)] =
            SoundLane{source, format.sample_rate, format.channels, 0};
        return true;
    }

    bool queue_full(GstElement* source, std::size_t adding, guint64 limit) const {
        // True when the bytes already queued in the appsrc plus `adding` would pass `limit`.
        return gst_app_src_get_current_level_bytes(GST_APP_SRC(source)) + adding > limit;
    }

    void push_sound(SoundLane& lane, GstBuffer* buffer, std::size_t frames) {
        // Duration is frames over the lane's current rate, floored at 1 so there is no division by
        // zero: 480 frames at 48000 Hz last 10 ms. appsrc takes ownership of the buffer.
        const GstClockTime duration =
            gst_util_uint64_scale(frames, GST_SECOND, std::max<std::uint32_t>(lane.sample_rate, 1));
        GST_BUFFER_PTS(buffer) = lane.end;
        GST_BUFFER_DURATION(buffer) = duration;
        lane.end += duration;
        gst_app_src_push_buffer(GST_APP_SRC(lane.source), buffer);
    }

    // Silence from the lane's end up to kSilenceBehind before `time`, when it lags.
    void fill_silence(SoundLane& lane, GstClockTime time) {
        // Example: with lane.end 0 and time 2.5 s, the loop pushes 1 s, 1 s and 0.3 s and stops
        // with the lane at 2.3 s. The loop condition makes time exceed 400 ms, so the subtraction
        // cannot wrap.
        while (lane.end + kSilenceLag < time) {
            const GstClockTime span = std::min(time - kSilenceBehind - lane.end, kLongestSilence);
            const std::size_t frames = gst_util_uint64_scale(span, lane.sample_rate, GST_SECOND);
            // Two bytes per sample per channel, and the zeroed buffer is S16LE silence.
            const std::size_t bytes = frames * 2 * static_cast<std::size_t>(lane.channels);
            if (frames == 0 || queue_full(lane.source, bytes, kSoundQueueBytes)) {
                // Nothing to push, or no room: the gap stays a gap in the file.
                lane.end = time - kSilenceBehind;
                return;
            }
            GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
            gst_buffer_memset(buffer, 0, 0, bytes);
            push_sound(lane, buffer, frames);
        }
    }
};

std::unique_ptr<Recorder> Recorder::start(const std::string& path, const RecordingFormat& format,
                                          std::string& error) {
    init_media_framework();
    auto p = std::make_unique<Pipeline>();
    p->pipeline = gst_pipeline_new("recording");
    p->pictures = new_source(nullptr);
    GstElement* muxer = gst_element_factory_make("matroskamux", nullptr);
    GstElement* file = gst_element_factory_make("filesink", nullptr);
    // Elements not yet added to a bin are unreffed directly, and pictures is cleared so nothing
    // refers to the freed source.
    if (p->pictures == nullptr || muxer == nullptr || file == nullptr) {
        for (GstElement* e : {p->pictures, muxer, file}) {
            if (e != nullptr) {
                gst_object_unref(e);
            }
        }
        p->pictures = nullptr;
        error = "The Matroska muxer is not installed";
        return nullptr;
    }
    g_object_set(file, "location", path.c_str(), nullptr);
    gst_bin_add_many(GST_BIN(p->pipeline), p->pictures, muxer, file, nullptr);
    // Building stops at the first failure, and the received lane is added before the sent one.
    bool linked = gst_element_link(muxer, file) && link_to_muxer(p->pictures, muxer, "video_%u");
    const std::pair<bool, SoundTrack> lanes[] = {{format.received_sound, SoundTrack::received},
                                                 {format.sent_sound, SoundTrack::sent}};
    for (const auto& [wanted, track] : lanes) {
        if (linked && wanted) {
            linked = p->add_lane(track, format, muxer);
        }
    }
    if (!linked) {
        error = "The recording pipeline cannot be built";
        return nullptr;
    }
    if (gst_element_set_state(p->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // When PLAYING fails, the bus is read without waiting, to report an error's text if one
        // was posted.
        GstBus* bus = gst_element_get_bus(p->pipeline);
        GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        error = message != nullptr ? take_error_text(message) : "Can't start the recording";
        if (message != nullptr) {
            gst_message_unref(message);
        }
        gst_object_unref(bus);
        return nullptr;
    }
    // The clock restarts once the pipeline plays, so the first timestamps are near 0 however long
    // building took.
    p->start = Clock::now();
    return std::unique_ptr<Recorder>(new Recorder(std::move(p)));
}

Recorder::Recorder(std::unique_ptr<Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}

Recorder::~Recorder() {
    // finish() returns the kept summary when already finished, so this does no work twice.
    finish();
}

void Recorder::add_picture(std::span<const std::uint8_t> jpeg, int width, int height) {
    Pipeline& p = *pipeline_;
    std::lock_guard lock(p.mutex);
    if (p.finished || jpeg.empty()) {
        return;
    }
    // framerate 0/1 declares a variable rate, and each picture's time comes from its PTS.
    if (p.width == 0) {
        p.width = width;
        p.height = height;
        GstCaps* caps =
            gst_caps_new_simple("image/jpeg", "width", G_TYPE_INT, width, "height", G_TYPE_INT,
                                height, "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
        gst_app_src_set_caps(GST_APP_SRC(p.pictures), caps);
        gst_caps_unref(caps);
    }
    // Pictures of another size than the first are dropped and counted, because the caps stay as
    // first set.
    if (width != p.width || height != p.height ||
        p.queue_full(p.pictures, jpeg.size(), kPictureQueueBytes)) {
        ++p.summary.dropped_pictures;
        return;
    }
    // Strictly rising times in the file's own steps of a millisecond, also for pictures
    // that arrive together (a busy machine delivers a backlog at once).
    const GstClockTime time = std::max(p.now(), p.last_picture + GST_MSECOND);
    // Example: two pictures that arrive together at 120 ms are stamped 120 ms and 121 ms.
    p.last_picture = time;
    // A lane that lags this picture by more than 400 ms is padded with silence, so the sound track
    // does not fall behind the pictures.
    for (auto& lane : p.sound) {
        if (lane) {
            p.fill_silence(*lane, time);
        }
    }
    // The JPEG is copied, so the caller's bytes need not outlive the call, and appsrc takes the
    // buffer whether or not the push succeeds.
    GstBuffer* buffer = gst_buffer_new_memdup(jpeg.data(), jpeg.size());
    GST_BUFFER_PTS(buffer) = time;
    GST_BUFFER_DTS(buffer) = time;
    if (gst_app_src_push_buffer(GST_APP_SRC(p.pictures), buffer) == GST_FLOW_OK) {
        ++p.summary.pictures;
    } else {
        ++p.summary.dropped_pictures;
    }
}

void Recorder::add_sound(SoundTrack track, std::span<const std::uint8_t> pcm,
                         std::uint32_t sample_rate, int channels) {
    Pipeline& p = *pipeline_;
    std::lock_guard lock(p.mutex);
    auto& lane = p.sound[static_cast<std::size_t>(track)];
    // Sound for a lane not set up at start, or with a rate of 0 or channels other than 1 or 2, is
    // ignored without being counted.
    if (p.finished || !lane || sample_rate == 0 || channels < 1 || channels > 2) {
        return;
    }
    // Bytes that do not make a whole frame are left out: 1001 bytes of stereo give 250 frames, and
    // 1000 bytes are pushed.
    const std::size_t frames = pcm.size() / (2 * static_cast<std::size_t>(channels));
    if (frames == 0) {
        return;
    }
    if (p.queue_full(lane->source, pcm.size(), kSoundQueueBytes)) {
        ++p.summary.dropped_sound_blocks;
        return;
    }
    // A format change only updates the source's caps; the conversion keeps the file's format, and
    // later durations use the new rate.
    if (sample_rate != lane->sample_rate || channels != lane->channels) {
        GstCaps* caps = sound_caps(sample_rate, channels);
        gst_app_src_set_caps(GST_APP_SRC(lane->source), caps);
        gst_caps_unref(caps);
        lane->sample_rate = sample_rate;
        lane->channels = channels;
    }
    // Sound that starts (or comes back) after a pause goes where it is heard, not at the
    // end of what came before.
    p.fill_silence(*lane, p.now());
    const std::size_t bytes = frames * 2 * static_cast<std::size_t>(channels);
    // The block is stamped at lane.end after any padding, so a lane's blocks sit back to back and
    // not at their arrival times.
    p.push_sound(*lane, gst_buffer_new_memdup(pcm.data(), bytes), frames);
}

RecordingSummary Recorder::finish() {
    Pipeline& p = *pipeline_;
    std::lock_guard lock(p.mutex);
    if (p.finished) {
        return p.summary;
    }
    // finished is set first, so callers waiting on the mutex push nothing once it is released.
    p.finished = true;
    gst_app_src_end_of_stream(GST_APP_SRC(p.pictures));
    for (auto& lane : p.sound) {
        if (lane) {
            gst_app_src_end_of_stream(GST_APP_SRC(lane->source));
        }
    }
    GstBus* bus = gst_element_get_bus(p.pipeline);
    // The mutex stays held during this wait of up to kFinishWait, so other additions block until
    // finishing ends.
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, kFinishWait, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (message == nullptr) {
        p.summary.error = "The recording did not finish in time";
    } else {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            p.summary.error = take_error_text(message);
        }
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    // The pipeline is stopped even after a timeout or error, and the summary is kept for later
    // calls.
    gst_element_set_state(p.pipeline, GST_STATE_NULL);
    return p.summary;
}

}  // namespace vantik
