/*
 * Serves each camera over RTSP through the GStreamer RTSP server, run by a GLib main loop on a
 * thread of its own. start() mounts one shared media factory per camera; the client and
 * mount-point subclasses pass request paths through normalize_rtsp_path before they are looked up.
 * Before DESCRIBE and SETUP a request waits for a picture from the named camera and is answered
 * 503 with the reason in its body when none comes. A built pipeline gets a CameraMedia that feeds
 * the camera's JPEG pictures and L16 sound into appsrc elements, stamped with the pipeline clock,
 * and holds a viewer place until the media is unprepared. stop() drops every client, ends the loop
 * and frees the server.
 */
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

// Caps on the bytes each appsrc may queue; past them the appsrc drops its oldest buffers, so a
// pipeline that stops consuming costs bounded memory.
constexpr guint64 kVideoQueueBytes = 4 * 1024 * 1024;
constexpr guint64 kSoundQueueBytes = 1024 * 1024;
// Upper limit on the RTSP thread pool's client threads.
constexpr int kClientThreads = 16;
// A session of a player that went away without TEARDOWN ends after this; players keep
// theirs with GET_PARAMETER, OPTIONS or RTCP well within it.
constexpr guint kSessionTimeout = 20;
// Interval of the timer that purges expired sessions from the pool.
constexpr guint kCleanupSeconds = 2;
constexpr int kAppSrcLeakDownstream = 2;  // GstAppLeakyType: drop the oldest when full

// One pipeline's link to its camera: pushes every picture and block of sound into the
// pipeline's sources, stamped with the pipeline's running time at arrival.
class CameraMedia : public CameraListener {
public:
    // add_listener is called last, so every member is set before the camera can call on_picture or
    // on_sound.
    CameraMedia(Camera& camera, GstElement* video, GstElement* sound)
        : camera_(camera), video_(video), sound_(sound) {
        camera_.add_listener(this);
    }
    // release() runs first, so the camera no longer calls in while the element references taken by
    // gst_bin_get_by_name are dropped.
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
        // exchange makes release() idempotent: both the unprepared signal and the destructor call
        // it, yet the viewer place taken in create_element is given back exactly once.
        if (!released_.exchange(true)) {
            camera_.remove_listener(this);
            camera_.remove_viewer();
        }
    }

    void on_picture(const std::shared_ptr<const Picture>& picture) override {
        // Before the pipeline has a clock the picture is dropped instead of queued.
        const std::optional<GstClockTime> pts = stamp(picture->arrived, last_video_);
        if (!pts) {
            return;
        }
        // The buffer wraps the JPEG bytes without copying; the heap shared_ptr keeps the Picture
        // alive until GStreamer frees the buffer and the destroy notify deletes it.
        auto* keep = new std::shared_ptr<const Picture>(picture);
        GstBuffer* buffer = gst_buffer_new_wrapped_full(
            GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(picture->jpeg.data()),
            picture->jpeg.size(), 0, picture->jpeg.size(), keep,
            [](gpointer data) { delete static_cast<std::shared_ptr<const Picture>*>(data); });
        GST_BUFFER_PTS(buffer) = *pts;
        // gst_app_src_push_buffer takes over the buffer reference.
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
        // Interleaved samples in the block, two bytes each: 160 frames of 2 channels give 320
        // samples and a 640-byte buffer.
        const std::size_t count = block.frames * static_cast<std::size_t>(block.channels);
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, count * 2, nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        // Each signed sample is split high byte first, for example -2 becomes 0xFFFE and is
        // written FF FE.
        for (std::size_t i = 0; i < count; ++i) {
            // L16 is big-endian.
            const auto sample = static_cast<std::uint16_t>(block.samples[i]);
            map.data[2 * i] = static_cast<std::uint8_t>(sample >> 8);
            map.data[2 * i + 1] = static_cast<std::uint8_t>(sample & 0xFF);
        }
        gst_buffer_unmap(buffer, &map);
        GST_BUFFER_PTS(buffer) = *pts;
        // Duration is frames over the sample rate: 480 frames at 48000 Hz give 10 ms.
        GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(
            block.frames, GST_SECOND, static_cast<guint64>(block.sample_rate));
        gst_app_src_push_buffer(GST_APP_SRC(sound_), buffer);
    }

private:
    // The running time of the pipeline at `arrived`, after `last`; none while the pipeline
    // has no clock (it is not playing yet).
    std::optional<GstClockTime> stamp(Clock::time_point arrived, GstClockTime& last) {
        // Sound is stamped with the video source's clock too, so both streams share one running
        // time.
        GstClock* clock = gst_element_get_clock(video_);
        if (clock == nullptr) {
            return std::nullopt;
        }
        const GstClockTime now = gst_clock_get_time(clock);
        gst_object_unref(clock);
        const GstClockTime base = gst_element_get_base_time(video_);
        // How long ago the item arrived; an arrival in the future counts as age 0.
        const auto ago =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - arrived);
        const GstClockTime age = ago.count() > 0 ? static_cast<GstClockTime>(ago.count()) : 0;
        // Running time at arrival: with clock 10 s, base time 4 s and age 0.2 s the stamp is 5.8
        // s; a result that would fall below zero becomes 0.
        GstClockTime pts = now > base + age ? now - base - age : 0;
        // The lock makes the comparison and update of `last` a single step.
        std::lock_guard lock(mutex_);
        // Stamps of each stream stay strictly increasing: an equal or earlier one becomes the
        // previous plus 1 ns.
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
    // parent comes first so that the factory object can be cast to BridgeFactory, as construct()
    // and camera_of() do; camera and limits stay null from init until start() sets them and are
    // both borrowed.
    GstRTSPMediaFactory parent;
    Camera* camera;
    const RtspLimits* limits;
};
struct BridgeFactoryClass {
    GstRTSPMediaFactoryClass parent_class;
};

// Defines bridge_factory_get_type and bridge_factory_parent_class, which construct() chains to.
G_DEFINE_TYPE(BridgeFactory, bridge_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

void on_unprepared(GstRTSPMedia*, gpointer media) {
    // `media` is the CameraMedia that on_media_configure connected with this handler.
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
    // Waits up to start_wait; on failure the client's request gets no media.
    if (camera.wait_picture(0, Clock::now() + self->limits->start_wait, true)) {
        // The result is ignored: whether a sound format arrived in time shows in status().sound,
        // which create_element reads.
        camera.wait_sound(Clock::now() + self->limits->sound_wait);
        // The parent's construct builds the element through create_element below.
        media = GST_RTSP_MEDIA_FACTORY_CLASS(bridge_factory_parent_class)->construct(factory, url);
    } else {
        log_line(camera.name() + ": no picture for an RTSP client (" + camera.status().state + ")");
    }
    // Balances the add_viewer above on both branches; a built pipeline holds its own place from
    // create_element.
    camera.remove_viewer();
    return media;
}

// The pipeline, built by construct() above once the camera streams.
GstElement* create_element(GstRTSPMediaFactory* factory, const GstRTSPUrl*) {
    Camera& camera = *reinterpret_cast<BridgeFactory*>(factory)->camera;
    const CameraStatus status = camera.status();
    // A width of 0 means the camera has no picture format now; returning null fails the
    // construction.
    if (status.width == 0) {
        return nullptr;  // the link dropped just now
    }
    const SoundFormat sound = status.sound;
    // The caps carry the size from the camera status, and framerate 0/1 leaves the rate variable;
    // the RTSP server takes the payloaders named pay0 and pay1 as the streams.
    std::string description =
        "appsrc name=video is-live=true format=time do-timestamp=false block=false "
        "caps=\"image/jpeg,width=" +
        std::to_string(status.width) + ",height=" + std::to_string(status.height) +
        ",framerate=0/1\" ! rtpjpegpay name=pay0 pt=26";
    // The sound branch exists only when the camera reported channels.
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
    // Both lookups return new references that pass to CameraMedia; `audio` is null when there is
    // no sound branch.
    GstElement* video = gst_bin_get_by_name(GST_BIN(bin), "video");
    GstElement* audio = gst_bin_get_by_name(GST_BIN(bin), "sound");
    // The properties are set in-place on the appsrc elements; max-bytes together with leaky-type
    // bounds what waits in each source.
    g_object_set(video, "max-bytes", kVideoQueueBytes, "leaky-type", kAppSrcLeakDownstream,
                 nullptr);
    if (audio != nullptr) {
        g_object_set(audio, "max-bytes", kSoundQueueBytes, "leaky-type", kAppSrcLeakDownstream,
                     nullptr);
    }
    // The link lives as long as the pipeline and holds a viewer place meanwhile.
    camera.add_viewer();
    auto* media = new CameraMedia(camera, video, audio);
    // The bin owns the CameraMedia and deletes it when the bin is freed, which also drops the
    // source references.
    g_object_set_data_full(G_OBJECT(bin), "vantik-camera-media", media,
                           [](gpointer data) { delete static_cast<CameraMedia*>(data); });
    return bin;
}

void bridge_factory_class_init(BridgeFactoryClass* klass) {
    // The overrides apply to every BridgeFactory instance.
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->construct = construct;
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->create_element = create_element;
}

void bridge_factory_init(BridgeFactory* self) {
    self->camera = nullptr;
    self->limits = nullptr;
}

// The pipeline's link is let go as soon as the media stops, not only when it is freed.
void on_media_configure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer) {
    // gst_rtsp_media_get_element returns a reference, dropped at once; `link` stays valid as long
    // as the bin holds it.
    GstElement* element = gst_rtsp_media_get_element(media);
    gpointer link = g_object_get_data(G_OBJECT(element), "vantik-camera-media");
    gst_object_unref(element);
    if (link != nullptr) {
        // With a shared media kept after its clients leave, releasing at unprepared stops the
        // pushes and frees the viewer place without waiting for the bin to be freed.
        g_signal_connect(media, "unprepared", G_CALLBACK(on_unprepared), link);
    }
}

GstRTSPFilterResult remove_client(GstRTSPServer*, GstRTSPClient*, gpointer) {
    // Used by stop() to drop every client.
    return GST_RTSP_FILTER_REMOVE;
}

// Paths are matched whatever the case of their percent-escapes, and also when characters
// that need none are escaped: "/a%2fb", "/a%2Fb" and "/%61%2Fb" name the same camera. The
// client makes the paths of SETUP and PLAY, the mount points that of DESCRIBE; the server
// makes such clients.
struct BridgeClient {
    GstRTSPClient parent;
};
struct BridgeClientClass {
    GstRTSPClientClass parent_class;
};
G_DEFINE_TYPE(BridgeClient, bridge_client, GST_TYPE_RTSP_CLIENT)

gchar* make_path_from_uri(GstRTSPClient*, const GstRTSPUrl* url) {
    // A missing abspath counts as empty; the query is appended untouched, so "/a%2fb?x=1" becomes
    // "/a%2Fb?x=1".
    std::string path = normalize_rtsp_path(url->abspath != nullptr ? url->abspath : "");
    if (url->query != nullptr) {
        path += std::string("?") + url->query;
    }
    return g_strdup(path.c_str());
}

void bridge_client_class_init(BridgeClientClass* klass) {
    GST_RTSP_CLIENT_CLASS(klass)->make_path_from_uri = make_path_from_uri;
}

void bridge_client_init(BridgeClient*) {}

struct BridgeServer {
    GstRTSPServer parent;
};
struct BridgeServerClass {
    GstRTSPServerClass parent_class;
};
G_DEFINE_TYPE(BridgeServer, bridge_server, GST_TYPE_RTSP_SERVER)

GstRTSPClient* create_client(GstRTSPServer* server) {
    // Creates a BridgeClient so its make_path_from_uri is used, wired to the server's session
    // pool, mount points and thread pool; each getter returns a reference that is released once
    // the client holds its own.
    auto* client = static_cast<GstRTSPClient*>(g_object_new(bridge_client_get_type(), nullptr));
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(server);
    gst_rtsp_client_set_session_pool(client, pool);
    gst_rtsp_client_set_mount_points(client, mounts);
    gst_rtsp_client_set_thread_pool(client, threads);
    g_object_unref(pool);
    g_object_unref(mounts);
    g_object_unref(threads);
    return client;
}

void bridge_server_class_init(BridgeServerClass* klass) {
    GST_RTSP_SERVER_CLASS(klass)->create_client = create_client;
}

void bridge_server_init(BridgeServer*) {}

struct BridgeMounts {
    GstRTSPMountPoints parent;
};
struct BridgeMountsClass {
    GstRTSPMountPointsClass parent_class;
};
G_DEFINE_TYPE(BridgeMounts, bridge_mounts, GST_TYPE_RTSP_MOUNT_POINTS)

gchar* make_mount_path(GstRTSPMountPoints*, const GstRTSPUrl* url) {
    // Mount lookups by URL use the same normalization as clients, so both sides compare the same
    // form of a path.
    return make_path_from_uri(nullptr, url);
}

void bridge_mounts_class_init(BridgeMountsClass* klass) {
    GST_RTSP_MOUNT_POINTS_CLASS(klass)->make_path = make_mount_path;
}

void bridge_mounts_init(BridgeMounts*) {}

// The camera a request names, when one does.
Camera* camera_of(GstRTSPClient* client, GstRTSPContext* context) {
    // Requests without a URI name no camera.
    if (context->uri == nullptr) {
        return nullptr;
    }
    GstRTSPMountPoints* mounts = gst_rtsp_client_get_mount_points(client);
    if (mounts == nullptr) {
        return nullptr;
    }
    gchar* path = make_path_from_uri(client, context->uri);
    // A match returns a reference to the factory, released below, or null when no mount fits.
    GstRTSPMediaFactory* factory = gst_rtsp_mount_points_match(mounts, path, nullptr);
    g_free(path);
    g_object_unref(mounts);
    if (factory == nullptr) {
        return nullptr;
    }
    // The cast holds because start() mounts only BridgeFactory objects.
    Camera* camera = reinterpret_cast<BridgeFactory*>(factory)->camera;
    g_object_unref(factory);
    return camera;
}

// Key of the client's per-request failure text, read by on_send_message.
constexpr char kFailureKey[] = "vantik-failure";

// Before DESCRIBE and SETUP: a camera that cannot stream is answered 503, and the answer's
// body says why (added in on_send_message).
GstRTSPStatusCode check_camera(GstRTSPClient* client, GstRTSPContext* context, gpointer limits) {
    // Clears the reason of an earlier request, so a later 503 from elsewhere does not carry it.
    g_object_set_data_full(G_OBJECT(client), kFailureKey, nullptr, nullptr);
    Camera* camera = camera_of(client, context);
    // A path with no camera passes here.
    if (camera == nullptr) {
        return GST_RTSP_STS_OK;  // the server answers 404
    }
    // The client counts as a viewer only while it waits, so the camera streams for the check.
    camera->add_viewer();
    const bool streams =
        camera->wait_picture(0, Clock::now() + static_cast<const RtspLimits*>(limits)->start_wait,
                             true) != nullptr;
    camera->remove_viewer();
    if (streams) {
        return GST_RTSP_STS_OK;
    }
    const std::string state = camera->status().state;
    log_line(camera->name() + ": no picture for an RTSP client (" + state + ")");
    // The text is freed with g_free when replaced or when the client is finalized.
    g_object_set_data_full(G_OBJECT(client), kFailureKey,
                           g_strdup(("Camera unavailable: " + state + "\r\n").c_str()), g_free);
    // A status other than OK makes the server answer with it instead of handling the request.
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
}

void on_send_message(GstRTSPClient* client, GstRTSPContext*, GstRTSPMessage* message, gpointer) {
    GstRTSPStatusCode code = GST_RTSP_STS_OK;
    // Only 503 responses get a body here; every other message passes unchanged.
    if (gst_rtsp_message_get_type(message) != GST_RTSP_MESSAGE_RESPONSE ||
        gst_rtsp_message_parse_response(message, &code, nullptr, nullptr) != GST_RTSP_OK ||
        code != GST_RTSP_STS_SERVICE_UNAVAILABLE) {
        return;
    }
    const auto* failure =
        static_cast<const char*>(g_object_get_data(G_OBJECT(client), kFailureKey));
    // A 503 with no stored reason gets the fixed session-limit text.
    const std::string body = failure != nullptr ? failure : "Too many RTSP sessions\r\n";
    gst_rtsp_message_add_header(message, GST_RTSP_HDR_CONTENT_TYPE, "text/plain; charset=utf-8");
    gst_rtsp_message_set_body(message, reinterpret_cast<const guint8*>(body.data()),
                              static_cast<guint>(body.size()));
}

void on_new_session(GstRTSPClient*, GstRTSPSession* session, gpointer) {
    // The timeout is in seconds.
    gst_rtsp_session_set_timeout(session, kSessionTimeout);
}

void on_client_connected(GstRTSPServer*, GstRTSPClient* client, gpointer limits) {
    g_signal_connect(client, "new-session", G_CALLBACK(on_new_session), nullptr);
    // Both hooks receive a pointer to State::limits, which lives as long as the server.
    g_signal_connect(client, "pre-describe-request", G_CALLBACK(check_camera), limits);
    g_signal_connect(client, "pre-setup-request", G_CALLBACK(check_camera), limits);
    g_signal_connect(client, "send-message", G_CALLBACK(on_send_message), nullptr);
}

// Sessions whose players went away are removed on a timer; the pool never does it alone.
gboolean clean_sessions(gpointer pool) {
    // G_SOURCE_CONTINUE keeps the timer firing every kCleanupSeconds.
    gst_rtsp_session_pool_cleanup(static_cast<GstRTSPSessionPool*>(pool));
    return G_SOURCE_CONTINUE;
}

}  // namespace

// Decodes a %XX escape only when it names a letter, digit or one of "-._~", and rewrites every
// other escape in upper case: "/%61%2fb" becomes "/a%2Fb". A '%' without two hex digits after it
// is copied as it is.
std::string normalize_rtsp_path(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const int high = i + 2 < path.size() ? g_ascii_xdigit_value(path[i + 1]) : -1;
        const int low = i + 2 < path.size() ? g_ascii_xdigit_value(path[i + 2]) : -1;
        if (path[i] != '%' || high < 0 || low < 0) {
            out += path[i];
            continue;
        }
        // For "%7e" this gives 126, which is '~', so it is decoded.
        const auto c = static_cast<unsigned char>(high * 16 + low);
        if (g_ascii_isalnum(static_cast<gchar>(c)) || c == '-' || c == '.' || c == '_' ||
            c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[high];
            out += kHex[low];
        }
        // Skips the two hex digits just consumed.
        i += 2;
    }
    return out;
}

// Kept behind a unique_ptr so its address is fixed: callbacks hold &limits.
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
    // Initializes GStreamer before start() builds any element.
    gst_init(nullptr, nullptr);
    state_->cameras = std::move(cameras);
    state_->limits = limits;
}

RtspServer::~RtspServer() {
    stop();
}

bool RtspServer::start(const ListenAddress& address, std::string& error) {
    State& s = *state_;
    // A context of its own, so the server's sources run only on the thread started below.
    s.context = g_main_context_new();
    s.loop = g_main_loop_new(s.context, FALSE);
    s.server = static_cast<GstRTSPServer*>(g_object_new(bridge_server_get_type(), nullptr));
    gst_rtsp_server_set_address(s.server, address.host.c_str());
    gst_rtsp_server_set_service(s.server, std::to_string(address.port).c_str());
    gst_rtsp_server_set_backlog(s.server, kListenQueue);
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(s.server);
    // The session pool's cap on open sessions comes from the limits.
    gst_rtsp_session_pool_set_max_sessions(pool, static_cast<guint>(s.limits.max_sessions));
    GSource* cleanup = g_timeout_source_new_seconds(kCleanupSeconds);
    // The reference from the getter goes to the timer, and g_object_unref releases it when the
    // source is destroyed.
    g_source_set_callback(cleanup, clean_sessions, pool, g_object_unref);  // holds the pool
    g_source_attach(cleanup, s.context);
    g_source_unref(cleanup);
    g_signal_connect(s.server, "client-connected", G_CALLBACK(on_client_connected), &s.limits);
    GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(s.server);
    gst_rtsp_thread_pool_set_max_threads(threads, kClientThreads);
    g_object_unref(threads);

    auto* mounts =
        static_cast<GstRTSPMountPoints*>(g_object_new(bridge_mounts_get_type(), nullptr));
    gst_rtsp_server_set_mount_points(s.server, mounts);
    for (Camera* camera : s.cameras) {
        auto* factory =
            static_cast<BridgeFactory*>(g_object_new(bridge_factory_get_type(), nullptr));
        factory->camera = camera;
        factory->limits = &s.limits;
        auto* media_factory = GST_RTSP_MEDIA_FACTORY(factory);
        // Shared: clients of the same camera use one media, so at most one CameraMedia feeds it at
        // a time.
        gst_rtsp_media_factory_set_shared(media_factory, TRUE);
        g_signal_connect(media_factory, "media-configure", G_CALLBACK(on_media_configure), nullptr);
        // Each camera is mounted at "/" followed by its percent-encoded name.
        const std::string path = "/" + percent_encode(camera->name());
        gst_rtsp_mount_points_add_factory(mounts, path.c_str(), media_factory);
    }
    g_object_unref(mounts);

    // A zero id means the server could not listen; no thread is started, and stop() still frees
    // what was made since `server` is set.
    s.source = gst_rtsp_server_attach(s.server, s.context);
    if (s.source == 0) {
        error = "can't listen for RTSP on " + address.text();
        return false;
    }
    s.thread = std::thread([loop = s.loop] { g_main_loop_run(loop); });
    return true;
}

int RtspServer::port() const {
    // The bound port, which is the chosen one when the address asked for port 0.
    return state_->server != nullptr ? gst_rtsp_server_get_bound_port(state_->server) : 0;
}

void RtspServer::stop() {
    State& s = *state_;
    if (s.server == nullptr) {
        return;
    }
    // Clients are removed while the loop still runs.
    gst_rtsp_server_client_filter(s.server, remove_client, nullptr);
    // The loop must stop and its thread end before the source and context are torn down.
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
    // A null server makes a second stop(), such as the destructor's, return at once.
    s.server = nullptr;
    g_main_loop_unref(s.loop);
    g_main_context_unref(s.context);
}

}  // namespace vantik::bridge
