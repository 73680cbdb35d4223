/*
 * Keeps one upstream connection per camera alive while it has viewers and hands its pictures and
 * sound to them. A supervisor thread per Camera waits for the first add_viewer and starts a
 * connection whose UpstreamView records each event in CameraShared. The supervisor then steps the
 * connection on from those records: open the video device, start video, start sound, switch
 * talk-back. Pictures and sound reach waiters through the condition variable and listeners through
 * callbacks. After a failure the supervisor waits with a doubling pause, after the last viewer it
 * closes once the idle time has passed, and events of a closed connection are dropped by their
 * number.
 */
#include "bridge/camera.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "bridge/bridge_log.h"
#include "bridge/bridge_options.h"
#include "bridge/sound_output.h"
#include "bridge/talk_line.h"
#include "core/connection/connection.h"
#include "core/phonebook/contact.h"
#include "core/text/printable.h"

namespace vantik::bridge {

// What the camera's supervisor, its connection's view, its sound device and its viewers
// share. The view and the sound device hold their own share, so they stay valid while an
// engine thread runs on after the camera has gone.
struct CameraShared {
    // Guards every field below except listeners, which have listeners_mutex; changed is notified
    // after changes so waiters check again.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool shut_down = false;
    int viewers = 0;
    Clock::time_point last_viewer_left;
    // "idle", "connecting", "streaming", or the text of the last failure, which stays until the
    // next attempt.
    std::string state = "idle";
    std::uint64_t failures = 0;      // connection attempts that failed, ever
    Clock::time_point next_attempt;  // no attempt before this, after a failure

    // Pictures are numbered from 1 and the count is never reset between connections, so a viewer
    // can always wait for one newer than the last it had.
    std::shared_ptr<const Picture> newest;
    std::int32_t last_width = 0;
    std::int32_t last_height = 0;
    std::uint64_t pictures = 0;
    std::deque<Clock::time_point> recent;  // arrivals of the last second, for the rate
    SoundFormat sound;

    // The number of the current connection. Events of an earlier one, whose thread was
    // slow to end, are dropped.
    std::uint64_t connection = 0;
    // What the view has seen of the connection so far; reset with each connection.
    bool logged_in = false;
    bool password_refused = false;
    bool client_window = false;
    bool video_window = false;
    bool video_running = false;
    bool audio_devices = false;
    bool ended = false;
    std::optional<std::string> connect_error;
    std::optional<std::string> lost;
    std::optional<VideoFormatFields> format;

    // One talk line per camera, given to each connection's sound device; talk_wanted is what the
    // pages ask for, and the supervisor follows it.
    const std::shared_ptr<TalkLine> talk = std::make_shared<TalkLine>();
    bool talk_wanted = false;

    std::mutex listeners_mutex;  // held while listeners are called
    // Raw pointers: a listener must remove itself before it is destroyed. Because listeners_mutex
    // is held during each call, remove_listener waits for a call in progress, and calling
    // add_listener or remove_listener from inside a callback would block on that same mutex.
    std::vector<CameraListener*> listeners;

    // The Picture is built before the lock is taken, then numbered and stored under it only when
    // its connection is still the current one.
    void publish(std::uint64_t from, std::unique_ptr<VideoFrame> frame) {
        auto picture = std::make_shared<Picture>();
        picture->jpeg = std::move(frame->jpeg);
        picture->width = frame->width;
        picture->height = frame->height;
        picture->arrived = Clock::now();
        {
            std::lock_guard lock(mutex);
            if (from != connection) {
                return;
            }
            picture->number = ++pictures;
            recent.push_back(picture->arrived);
            // Keeps only arrivals within a second of this one: at 25 pictures a second about 25
            // stay, and status() derives the rate from them.
            while (!recent.empty() && picture->arrived - recent.front() > std::chrono::seconds(1)) {
                recent.pop_front();
            }
            newest = picture;
            last_width = picture->width;
            last_height = picture->height;
        }
        changed.notify_all();
        // Listeners are called after mutex is released, so a listener may call status() or
        // newest() without blocking on the camera's state.
        std::lock_guard lock(listeners_mutex);
        for (CameraListener* listener : listeners) {
            listener->on_picture(picture);
        }
    }

    void publish_sound(std::uint64_t from, const SoundBlock& block) {
        {
            std::lock_guard lock(mutex);
            if (from != connection) {
                return;
            }
            // Waiters are woken only when the format changes, which is what wait_sound looks for;
            // every block still goes to the listeners.
            if (sound.sample_rate != block.sample_rate || sound.channels != block.channels) {
                sound = {block.sample_rate, block.channels};
                changed.notify_all();
            }
        }
        std::lock_guard lock(listeners_mutex);
        for (CameraListener* listener : listeners) {
            listener->on_sound(block);
        }
    }

    // update_from serves the events of one connection and does nothing once that connection's
    // number is stale; update serves the camera's own changes and always applies.
    void update_from(std::uint64_t from, const std::function<void(CameraShared&)>& change) {
        {
            std::lock_guard lock(mutex);
            if (from != connection) {
                return;
            }
            change(*this);
        }
        changed.notify_all();
    }

    void update(const std::function<void(CameraShared&)>& change) {
        {
            std::lock_guard lock(mutex);
            change(*this);
        }
        changed.notify_all();
    }
};

namespace {

void log_line(const std::string& camera, const std::string& text) {
    bridge::log_line(camera + ": " + text);
}

// Every block of the connection's sound goes to the camera's listeners.
class CameraSoundSink : public SoundSink {
public:
    // Tags each block with its connection number, so a late block from a closed connection is
    // dropped by publish_sound.
    CameraSoundSink(std::shared_ptr<CameraShared> shared, std::uint64_t connection)
        : shared_(std::move(shared)), connection_(connection) {}
    void on_sound(const SoundBlock& block) override { shared_->publish_sound(connection_, block); }

private:
    std::shared_ptr<CameraShared> shared_;
    const std::uint64_t connection_;
};

// Connections of every camera; static, so it outlives any connection thread.
std::atomic<int> g_active_connections{0};

// The connection's windows, as the bridge plays them: it records what happened for the
// supervisor, which decides what to click, and passes the pictures on.
class UpstreamView : public ConnectionView {
public:
    // The view holds its own share of CameraShared and owns the sound device, so the connection
    // thread may use both after the supervisor has let go of the view.
    UpstreamView(std::shared_ptr<CameraShared> shared, std::uint64_t connection, std::string name,
                 std::string password)
        : shared_(shared),
          connection_(connection),
          name_(std::move(name)),
          password_(std::move(password)),
          sink_(shared, connection),
          sound_(sink_, shared->talk) {}

    // The connection's sound device. It lives in the view, which the connection thread
    // keeps until it no longer plays sound.
    AudioBackend& sound() { return sound_; }

    void on_connect_error(std::string text, std::string) override {
        report([&](CameraShared& s) { s.connect_error = text; });
    }
    bool ask_password(std::string& text, bool& save) override {
        save = false;
        // The configured password is given once; a second request means the server refused it, so
        // false is answered rather than the same password again.
        if (password_given_) {
            return false;  // the saved password was refused: asking again would not help
        }
        password_given_ = true;
        text = password_;
        return true;
    }
    void on_password_refused() override {
        report([](CameraShared& s) { s.password_refused = true; });
    }
    void on_logged_in() override {
        report([](CameraShared& s) { s.logged_in = true; });
    }
    void on_client_window_open(ClientWindowSetup) override {
        report([](CameraShared& s) { s.client_window = true; });
    }
    void on_connection_lost() override {
        report([](CameraShared& s) { s.lost = "Connection lost"; });
    }
    void on_remote_cpu(std::int32_t) override {}
    // The server's texts are logged; an error box does not end the connection.
    void on_server_message(std::string text) override {
        log_line(name_, "server message: " + escape_bytes(text));
    }
    void on_server_error(std::string text) override {
        log_line(name_, "server error: " + escape_bytes(text));
    }
    void on_video_frame(std::shared_ptr<FrameSlot> frames) override {
        // take() may return nothing; then no picture is published.
        if (std::unique_ptr<VideoFrame> frame = frames->take()) {
            shared_->publish(connection_, std::move(frame));
        }
    }
    void on_video_devices(std::vector<std::string>, std::int32_t) override {}
    void on_audio_rx_devices(std::vector<std::string>, std::int32_t) override {
        report([](CameraShared& s) { s.audio_devices = true; });
    }
    void on_audio_tx_devices(std::vector<std::string>, std::int32_t) override {}
    void on_video_stream(bool running) override {
        report([&](CameraShared& s) { s.video_running = running; });
    }
    void on_audio_rx_stream(bool) override {}
    void on_audio_tx_stream(bool) override {}
    void on_video_window_open(VideoWindowSetup) override {
        report([](CameraShared& s) { s.video_window = true; });
    }
    void on_video_window_closed() override {
        // Closing the video window counts as losing the connection, which makes the supervisor
        // fail the attempt and retry.
        report([](CameraShared& s) {
            s.video_window = false;
            s.lost = "The camera closed the video device";
        });
    }
    void on_video_format(VideoFormatFields fields) override {
        report([&](CameraShared& s) { s.format = fields; });
    }
    void on_local_error(std::string) override {}  // no sound then; pictures go on
    void on_validation_error(std::string text) override {
        report([&](CameraShared& s) { s.lost = text; });
    }
    void on_ended() override {
        report([](CameraShared& s) { s.ended = true; });
    }

private:
    // Every recorded event goes through update_from, so an event of a superseded connection
    // changes nothing.
    void report(const std::function<void(CameraShared&)>& change) {
        shared_->update_from(connection_, change);
    }

    std::shared_ptr<CameraShared> shared_;
    const std::uint64_t connection_;
    std::string name_;
    std::string password_;
    bool password_given_ = false;
    CameraSoundSink sink_;
    SoundOutputBackend sound_;
};

}  // namespace

int active_connections() {
    return g_active_connections.load();
}

namespace {

constexpr auto kCloseWait = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(250);

// "1.00 s", "300 s".
std::string seconds_text(std::chrono::milliseconds wait) {
    char text[32];
    const double seconds = static_cast<double>(wait.count()) / 1000.0;
    // Below ten seconds two decimals, otherwise whole seconds: 1000 ms gives "1.00 s", 300000 ms
    // gives "300 s".
    std::snprintf(text, sizeof text, seconds < 10 ? "%.2f s" : "%.0f s", seconds);
    return text;
}

}  // namespace

// The supervisor thread starts inside the constructor and runs supervise until shut_down.
Camera::Camera(CameraSettings settings, CameraTiming timing)
    : settings_(std::move(settings)),
      timing_(timing),
      shared_(std::make_shared<CameraShared>()),
      supervisor_([this] { supervise(); }) {}

// shut_down wakes the supervisor; the join can take up to kCloseWait while an open connection is
// being closed.
Camera::~Camera() {
    shut_down();
    if (supervisor_.joinable()) {
        supervisor_.join();
    }
}

void Camera::shut_down() {
    shared_->update([](CameraShared& s) { s.shut_down = true; });
}

bool Camera::is_shut_down() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->shut_down;
}

void Camera::add_viewer() {
    shared_->update([](CameraShared& s) { ++s.viewers; });
}

void Camera::remove_viewer() {
    shared_->update([](CameraShared& s) {
        // Only the last viewer leaving starts the idle clock that the supervisor compares with
        // timing_.idle.
        if (--s.viewers == 0) {
            s.last_viewer_left = Clock::now();
        }
    });
}

std::shared_ptr<const Picture> Camera::wait_picture(std::uint64_t newer_than,
                                                    Clock::time_point deadline,
                                                    bool until_failure) const {
    std::unique_lock lock(shared_->mutex);
    // failures is read at entry, so with until_failure an attempt failing during the wait ends it.
    const std::uint64_t failures = shared_->failures;
    // With until_failure the wait also ends while a retry pause is pending, including one already
    // pending at entry, so a caller is not held for a camera that is failing.
    shared_->changed.wait_until(lock, deadline, [&] {
        return shared_->shut_down || (shared_->newest && shared_->newest->number > newer_than) ||
               (until_failure &&
                (shared_->failures != failures || shared_->next_attempt > Clock::now()));
    });
    // Null on shut-down, timeout or failure; only a picture numbered above newer_than is returned,
    // and with newer_than 0 any picture will do.
    if (shared_->shut_down || !shared_->newest || shared_->newest->number <= newer_than) {
        return nullptr;
    }
    return shared_->newest;
}

std::shared_ptr<const Picture> Camera::newest(std::uint64_t newer_than) const {
    std::lock_guard lock(shared_->mutex);
    if (shared_->newest && shared_->newest->number > newer_than) {
        return shared_->newest;
    }
    return nullptr;
}

SoundFormat Camera::wait_sound(Clock::time_point deadline) const {
    std::unique_lock lock(shared_->mutex);
    // Returns the empty format when the deadline passes first; channels becomes nonzero with a
    // connection's first sound block.
    shared_->changed.wait_until(lock, deadline,
                                [&] { return shared_->shut_down || shared_->sound.channels != 0; });
    return shared_->sound;
}

CameraStatus Camera::status() const {
    std::lock_guard lock(shared_->mutex);
    CameraStatus status;
    status.state = shared_->state;
    status.viewers = shared_->viewers;
    status.sound = shared_->sound;
    status.last_width = shared_->last_width;
    status.last_height = shared_->last_height;
    status.failures = shared_->failures;
    const auto now = Clock::now();
    if (shared_->next_attempt > now) {
        // Rounded up, so 1.2 ms left reports 2 ms and a pending pause never reports zero.
        status.retry_in = std::chrono::ceil<std::chrono::milliseconds>(shared_->next_attempt - now);
    }
    if (shared_->newest) {
        status.width = shared_->newest->width;
        status.height = shared_->newest->height;
    }
    const auto& recent = shared_->recent;
    // A rate is given only while streaming, with at least two arrivals and the newest under two
    // seconds old: 11 arrivals spanning 0.5 s give 20 fps.
    if (shared_->state == "streaming" && recent.size() >= 2 &&
        Clock::now() - recent.back() < std::chrono::seconds(2)) {
        const double span = std::chrono::duration<double>(recent.back() - recent.front()).count();
        status.fps = span > 0 ? static_cast<double>(recent.size() - 1) / span : 0;
    }
    return status;
}

std::shared_ptr<TalkLine> Camera::talk_line() const {
    return shared_->talk;
}

void Camera::set_talking(bool on) {
    shared_->update([on](CameraShared& s) { s.talk_wanted = on; });
}

void Camera::add_listener(CameraListener* listener) {
    std::lock_guard lock(shared_->listeners_mutex);
    shared_->listeners.push_back(listener);
}

void Camera::remove_listener(CameraListener* listener) {
    std::lock_guard lock(shared_->listeners_mutex);
    // Removes every entry of this listener.
    std::erase(shared_->listeners, listener);
}

// The engine's "Can't connect to HOST" with the port: a camera is often one of several
// servers on one host.
std::string Camera::with_port(const std::string& text) const {
    const std::string host = ListenAddress{settings_.host, settings_.port}.text();
    const std::string bare = host.substr(0, host.rfind(':'));
    if (text.size() >= bare.size() &&
        text.compare(text.size() - bare.size(), bare.size(), bare) == 0) {
        return text.substr(0, text.size() - bare.size()) + host;
    }
    return text;
}

// Connects while anyone watches; runs on the camera's own thread.
void Camera::supervise() {
    CameraShared& s = *shared_;
    auto retry = timing_.first_retry;
    std::unique_lock lock(s.mutex);
    for (;;) {
        // Waits here, with no connection, until a viewer arrives or the camera shuts down.
        s.changed.wait(lock, [&] { return s.shut_down || s.viewers > 0; });
        // After a failure the pause holds even when the viewers left and came back.
        s.changed.wait_until(lock, s.next_attempt, [&] { return s.shut_down || s.viewers == 0; });
        if (s.shut_down) {
            return;
        }
        // Every viewer left during the pause: back to waiting for one, with the pause still in
        // force.
        if (s.viewers == 0) {
            continue;
        }
        // A new connection: forget what the last one saw.
        const std::uint64_t connection = ++s.connection;
        s.state = "connecting";
        s.logged_in = s.password_refused = s.client_window = s.video_window = false;
        s.video_running = s.audio_devices = s.ended = false;
        s.connect_error.reset();
        s.lost.reset();
        s.format.reset();
        s.newest.reset();
        s.recent.clear();
        s.sound = {};
        lock.unlock();
        log_line(settings_.name,
                 "connecting to " + ListenAddress{settings_.host, settings_.port}.text());

        ContactFields fields;
        fields.name = settings_.name;
        fields.host = settings_.host;
        fields.port = settings_.port;
        fields.video_device = settings_.video_device;
        fields.video_quality = settings_.video_quality;
        fields.audio_rx_device = settings_.audio_rx_device;
        fields.audio_rx_format = settings_.audio_rx_format;
        auto view =
            std::make_shared<UpstreamView>(shared_, connection, settings_.name, settings_.password);
        ConnectionOptions options;
        // With decode_frames off, the frames carry the JPEG data that publish passes on.
        options.decode_frames = false;
        const ConnectionHandle handle =
            start_connection(std::make_shared<Contact>(fields, settings_.code_page), view,
                             view->sound(), g_active_connections, options);
        // The supervisor keeps only the handle; from here the connection holds the view.
        view.reset();
        const Clock::time_point started = Clock::now();
        bool video_asked = false;
        bool start_asked = false;
        bool sound_asked = false;
        bool talk_asked = false;
        std::optional<std::string> failure;
        bool idle_close = false;

        lock.lock();
        while (!failure && !idle_close && !s.shut_down) {
            // Wakes on each change and at least every kPoll, so start_limit and the idle time are
            // checked even when no event comes.
            s.changed.wait_for(lock, kPoll);
            // The first matching record decides, in the order connect error, refused password,
            // loss, end, then the start limit.
            if (s.connect_error) {
                failure = with_port(*s.connect_error);
            } else if (s.password_refused) {
                failure = "Access denied";
            } else if (s.lost) {
                failure = *s.lost;
            } else if (s.ended) {
                failure = "Connection ended";
            } else if (!s.newest && Clock::now() - started > timing_.start_limit) {
                failure = s.logged_in ? "No pictures from the camera" : "No answer from the camera";
            }
            if (failure) {
                break;
            }
            // An idle close needs no viewers for the full idle time since the last one left; a
            // viewer joining meanwhile cancels it.
            if (s.viewers == 0 && Clock::now() - s.last_viewer_left >= timing_.idle) {
                idle_close = true;
                break;
            }
            // Each step is posted once per connection, when the event it needs has been recorded:
            // the client window leads to opening the video device, and the video window with its
            // format leads to starting video.
            if (s.client_window && !video_asked) {
                video_asked = true;
                handle.post(OpenVideoDeviceCommand{settings_.video_device});
            }
            if (s.video_window && s.format && !start_asked) {
                start_asked = true;
                VideoStartCommand start;
                start.format = s.format->format;
                start.bpp = s.format->bpp;
                start.resolution = s.format->resolution;
                start.no_internal_decoder = s.format->no_internal_decoder;
                start.quality = std::to_string(settings_.video_quality);
                handle.post(start);
            }
            if (s.audio_devices && !sound_asked) {
                sound_asked = true;
                handle.post(AudioStartCommand{AudioDirection::receive, false,
                                              settings_.audio_rx_device,
                                              settings_.audio_rx_format});
            }
            // Posted whenever talk_wanted differs from what was last asked, so each switch within
            // one connection is posted; like receiving, it waits for the audio devices.
            if (s.audio_devices && s.talk_wanted != talk_asked) {
                talk_asked = s.talk_wanted;
                handle.post(AudioStartCommand{AudioDirection::send, !talk_asked,
                                              settings_.audio_tx_device,
                                              settings_.audio_tx_format});
            }
            // The first picture marks the connection streaming and resets the retry pause to
            // first_retry; the lock is dropped around log_line so logging never happens inside the
            // camera's lock.
            if (s.newest && s.state != "streaming") {
                s.state = "streaming";
                retry = timing_.first_retry;
                lock.unlock();
                log_line(settings_.name, "streaming");
                lock.lock();
            }
        }
        lock.unlock();

        // Closing and waiting run without the lock, since the connection's view takes it to report
        // its events.
        handle.post(ClientWindowCloseCommand{});
        if (!handle.wait_ended(kCloseWait)) {
            log_line(settings_.name, "the connection is slow to close; going on without it");
        }

        lock.lock();
        ++s.connection;  // whatever the old connection still says is dropped
        s.newest.reset();
        s.recent.clear();
        if (failure) {
            ++s.failures;
            s.state = *failure;
            // A refused password is not tried again soon: each try counts against the
            // bridge's address at the server.
            const auto wait = *failure == "Access denied" ? timing_.denied_retry : retry;
            // This notify wakes wait_picture callers that wait with until_failure.
            s.next_attempt = Clock::now() + wait;
            s.changed.notify_all();
            lock.unlock();
            log_line(settings_.name, *failure + "; trying again in " + seconds_text(wait) +
                                         " while anyone watches");
            lock.lock();
            // The failure stays the state until the next attempt, also when nobody watches.
            retry = std::min(retry * 2, timing_.longest_retry);
        } else {
            // An idle close or shut-down is no failure and leaves the pause alone; when shut down,
            // the loop returns at its top.
            s.state = "idle";
            const char* why = s.shut_down ? "closed" : "closed: nobody watching";
            lock.unlock();
            log_line(settings_.name, why);
            lock.lock();
        }
    }
}

// Keeps letters, digits and "-._~" and writes every other byte as %XX in capital hex, each byte of
// a UTF-8 character separately: "Front door" becomes "Front%20door", "é" becomes "%C3%A9".
std::string percent_encode(const std::string& name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace vantik::bridge
