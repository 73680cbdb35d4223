#include "bridge/rtsp_server.h"

#include "bridge/bridge_log.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

namespace vantik::bridge {

namespace {

constexpr guint64 kVideoQueueBytes = 4 * 1024 * 1024;
constexpr guint64 kSoundQueueBytes = 1024 * 1024;
constexpr int kClientThreads = 16;
constexpr int kAppSrcLeakDownstream = 2;  // GstAppLeakyType: drop the oldest when full

// One pipeline's link to its camera: pushes every picture and block of sound into the
// pipeline's sources, stamped with the pipeline's running time at arrival.
class CameraMedia : public CameraListener {
public:
    CameraMedia(Camera& camera, GstElement* video, GstElement* sound)
        : camera_(camera), video_(video), sound_(sound) {
        camera_.add_listener(this);
    }
    ~CameraMedia() override {
        release();
        gst_object_unref(video_);
        if (sound_ != nullptr) {
            gst_object_unref(sound_);
        }
    }

    // Lets go of the camera; called when the pipeline stops and again on destruction.
    // No lock of this object is held meanwhile: the camera calls on_picture under its own.
    void release() {
        if (!released_.exchange(true)) {
            camera_.remove_listener(this);
            camera_.remove_viewer();
        }
    }

    void on_picture(const std::shared_ptr<const Picture>& picture) override {
        const std::optional<GstClockTime> pts = stamp(picture->arrived, last_video_);
        if (!pts) {
            return;
        }
        auto* keep = new std::shared_ptr<const Picture>(picture);
        GstBuffer* buffer = gst_buffer_new_wrapped_full(
            GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(picture->jpeg.data()),
            picture->jpeg.size(), 0, picture->jpeg.size(), keep,
            [](gpointer data) { delete static_cast<std::shared_ptr<const Picture>*>(data); });
        GST_BUFFER_PTS(buffer) = *pts;
        gst_app_src_push_buffer(GST_APP_SRC(video_), buffer);
    }

    void on_sound(const SoundBlock& block) override {
        if (sound_ == nullptr) {
            return;
        }
        const std::optional<GstClockTime> pts = stamp(block.captured, last_sound_);
        if (!pts) {
            return;
        }
        const std::size_t count = block.frames * static_cast<std::size_t>(block.channels);
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, count * 2, nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        for (std::size_t i = 0; i < count; ++i) {
            // L16 is big-endian.
            const auto sample = static_cast<std::uint16_t>(block.samples[i]);
            map.data[2 * i] = static_cast<std::uint8_t>(sample >> 8);
            map.data[2 * i + 1] = static_cast<std::uint8_t>(sample & 0xFF);
        }
        gst_buffer_unmap(buffer, &map);
        GST_BUFFER_PTS(buffer) = *pts;
        GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(
            block.frames, GST_SECOND, static_cast<guint64>(block.sample_rate));
        gst_app_src_push_buffer(GST_APP_SRC(sound_), buffer);
    }

private:
    // The running time of the pipeline at `arrived`, after `last`; none while the pipeline
    // has no clock (it is not playing yet).
    std::optional<GstClockTime> stamp(Clock::time_point arrived, GstClockTime& last) {
        GstClock* clock = gst_element_get_clock(video_);
        if (clock == nullptr) {
            return std::nullopt;
        }
        const GstClockTime now = gst_clock_get_time(clock);
        gst_object_unref(clock);
        const GstClockTime base = gst_element_get_base_time(video_);
        const auto ago =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - arrived);
        const GstClockTime age = ago.count() > 0 ? static_cast<GstClockTime>(ago.count()) : 0;
        GstClockTime pts = now > base + age ? now - base - age : 0;
        std::lock_guard lock(mutex_);
        if (last != GST_CLOCK_TIME_NONE && pts <= last) {
            pts = last + 1;
        }
        last = pts;
        return pts;
    }

    Camera& camera_;
    GstElement* video_;
    GstElement* sound_;
    std::mutex mutex_;  // the last stamps
    std::atomic<bool> released_{false};
    GstClockTime last_video_ = GST_CLOCK_TIME_NONE;
    GstClockTime last_sound_ = GST_CLOCK_TIME_NONE;
};

// A media factory that builds each camera's pipeline once the camera's first picture (and
// sound, if any) shows its formats.
struct BridgeFactory {
    GstRTSPMediaFactory parent;
    Camera* camera;
    const RtspLimits* limits;
};
struct BridgeFactoryClass {
    GstRTSPMediaFactoryClass parent_class;
};

G_DEFINE_TYPE(BridgeFactory, bridge_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

void on_unprepared(GstRTSPMedia*, gpointer media) {
    static_cast<CameraMedia*>(media)->release();
}

// A new pipeline for a client: first the camera's first picture and sound (the camera
// counts the client as a viewer meanwhile), so that the pipeline can be built with their
// formats. Without a picture in time, no pipeline: the client's request fails.
GstRTSPMedia* construct(GstRTSPMediaFactory* factory, const GstRTSPUrl* url) {
    auto* self = reinterpret_cast<BridgeFactory*>(factory);
    Camera& camera = *self->camera;
    camera.add_viewer();
    GstRTSPMedia* media = nullptr;
    if (camera.wait_picture(0, Clock::now() + self->limits->start_wait, true)) {
        camera.wait_sound(Clock::now() + self->limits->sound_wait);
        media = GST_RTSP_MEDIA_FACTORY_CLASS(bridge_factory_parent_class)->construct(factory, url);
    } else {
        log_line(camera.name() + ": no picture for an RTSP client (" + camera.status().state + ")");
    }
    camera.remove_viewer();
    return media;
}

// The pipeline, built by construct() above once the camera streams.
GstElement* create_element(GstRTSPMediaFactory* factory, const GstRTSPUrl*) {
    Camera& camera = *reinterpret_cast<BridgeFactory*>(factory)->camera;
    const CameraStatus status = camera.status();
    if (status.width == 0) {
        return nullptr;  // the link dropped just now
    }
    const SoundFormat sound = status.sound;
    std::string description =
        "appsrc name=video is-live=true format=time do-timestamp=false block=false "
        "caps=\"image/jpeg,width=" +
        std::to_string(status.width) + ",height=" + std::to_string(status.height) +
        ",framerate=0/1\" ! rtpjpegpay name=pay0 pt=26";
    if (sound.channels != 0) {
        description +=
            " appsrc name=sound is-live=true format=time do-timestamp=false block=false "
            "caps=\"audio/x-raw,format=S16BE,layout=interleaved,rate=" +
            std::to_string(sound.sample_rate) + ",channels=" + std::to_string(sound.channels) +
            "\" ! rtpL16pay name=pay1 pt=96";
    }
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(description.c_str(), FALSE, &error);
    if (bin == nullptr) {
        log_line(camera.name() + ": can't build the RTSP pipeline: " +
                 (error != nullptr ? error->message : "unknown error"));
        g_clear_error(&error);
        return nullptr;
    }
    g_clear_error(&error);
    GstElement* video = gst_bin_get_by_name(GST_BIN(bin), "video");
    GstElement* audio = gst_bin_get_by_name(GST_BIN(bin), "sound");
    g_object_set(video, "max-bytes", kVideoQueueBytes, "leaky-type", kAppSrcLeakDownstream,
                 nullptr);
    if (audio != nullptr) {
        g_object_set(audio, "max-bytes", kSoundQueueBytes, "leaky-type", kAppSrcLeakDownstream,
                     nullptr);
    }
    // The link lives as long as the pipeline and holds a viewer place meanwhile.
    camera.add_viewer();
    auto* media = new CameraMedia(camera, video, audio);
    g_object_set_data_full(G_OBJECT(bin), "vantik-camera-media", media,
                           [](gpointer data) { delete static_cast<CameraMedia*>(data); });
    return bin;
}

void bridge_factory_class_init(BridgeFactoryClass* klass) {
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->construct = construct;
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->create_element = create_element;
}

void bridge_factory_init(BridgeFactory* self) {
    self->camera = nullptr;
    self->limits = nullptr;
}

// The pipeline's link is let go as soon as the media stops, not only when it is freed.
void on_media_configure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer) {
    GstElement* element = gst_rtsp_media_get_element(media);
    gpointer link = g_object_get_data(G_OBJECT(element), "vantik-camera-media");
    gst_object_unref(element);
    if (link != nullptr) {
        g_signal_connect(media, "unprepared", G_CALLBACK(on_unprepared), link);
    }
}

GstRTSPFilterResult remove_client(GstRTSPServer*, GstRTSPClient*, gpointer) {
    return GST_RTSP_FILTER_REMOVE;
}

}  // namespace

struct RtspServer::State {
    std::vector<Camera*> cameras;
    RtspLimits limits;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GstRTSPServer* server = nullptr;
    guint source = 0;
    std::thread thread;
};

RtspServer::RtspServer(std::vector<Camera*> cameras, RtspLimits limits)
    : state_(std::make_unique<State>()) {
    gst_init(nullptr, nullptr);
    state_->cameras = std::move(cameras);
    state_->limits = limits;
}

RtspServer::~RtspServer() {
    stop();
}

bool RtspServer::start(const ListenAddress& address, std::string& error) {
    State& s = *state_;
    s.context = g_main_context_new();
    s.loop = g_main_loop_new(s.context, FALSE);
    s.server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(s.server, address.host.c_str());
    gst_rtsp_server_set_service(s.server, std::to_string(address.port).c_str());
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(s.server);
    gst_rtsp_session_pool_set_max_sessions(pool, static_cast<guint>(s.limits.max_sessions));
    g_object_unref(pool);
    GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(s.server);
    gst_rtsp_thread_pool_set_max_threads(threads, kClientThreads);
    g_object_unref(threads);

    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(s.server);
    for (Camera* camera : s.cameras) {
        auto* factory =
            static_cast<BridgeFactory*>(g_object_new(bridge_factory_get_type(), nullptr));
        factory->camera = camera;
        factory->limits = &s.limits;
        auto* media_factory = GST_RTSP_MEDIA_FACTORY(factory);
        gst_rtsp_media_factory_set_shared(media_factory, TRUE);
        g_signal_connect(media_factory, "media-configure", G_CALLBACK(on_media_configure), nullptr);
        const std::string path = "/" + percent_encode(camera->name());
        gst_rtsp_mount_points_add_factory(mounts, path.c_str(), media_factory);
    }
    g_object_unref(mounts);

    s.source = gst_rtsp_server_attach(s.server, s.context);
    if (s.source == 0) {
        error = "can't listen for RTSP on " + address.text();
        return false;
    }
    s.thread = std::thread([loop = s.loop] { g_main_loop_run(loop); });
    return true;
}

int RtspServer::port() const {
    return state_->server != nullptr ? gst_rtsp_server_get_bound_port(state_->server) : 0;
}

void RtspServer::stop() {
    State& s = *state_;
    if (s.server == nullptr) {
        return;
    }
    gst_rtsp_server_client_filter(s.server, remove_client, nullptr);
    if (s.thread.joinable()) {
        g_main_loop_quit(s.loop);
        s.thread.join();
    }
    if (s.source != 0) {
        GSource* source = g_main_context_find_source_by_id(s.context, s.source);
        if (source != nullptr) {
            g_source_destroy(source);
        }
    }
    g_object_unref(s.server);
    s.server = nullptr;
    g_main_loop_unref(s.loop);
    g_main_context_unref(s.context);
}

}  // namespace vantik::bridge
