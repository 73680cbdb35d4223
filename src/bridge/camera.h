#pragma once
// One camera of the bridge: its single upstream connection, shared by every viewer.
//
// The connection opens when the first viewer comes (add_viewer) and closes `idle` after
// the last one leaves. A failed or dropped link is tried again after a pause that doubles
// from `first_retry` up to `longest_retry`, for as long as anyone watches; the failure's
// text is the camera's state meanwhile. A refused password waits `denied_retry` instead,
// however many viewers come meanwhile, so that the bridge alone never makes the server
// lock its address out. The newest picture waits in the camera (newest
// wins): viewers take it at their own pace and skip what they missed, so a slow viewer
// never holds up the others. Listeners (the RTSP pipelines) are called on the connection's
// thread with every picture and every block of sound.
//
// Every member is thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/text/code_page.h"

namespace vantik::bridge {

using Clock = std::chrono::steady_clock;

// What the bridge knows of a camera: a phonebook contact or a --camera option.
struct CameraSettings {
    std::string name;
    std::string host;
    int port = 0;
    std::string password;  // never logged or shown
    std::int32_t video_device = 0;
    std::int32_t video_quality = 50;
    std::int32_t audio_rx_device = 0;  // selection in the list with "Default" first
    std::int32_t audio_rx_format = 0;  // 0..5: 1x11, 2x11, 1x22, 2x22, 1x44, 2x44
    std::int32_t audio_tx_device = 0;  // the camera's speaker, for talk-back; as above
    std::int32_t audio_tx_format = 0;
    CodePage code_page;  // of the server's texts and password bytes
};

struct CameraTiming {
    std::chrono::milliseconds idle{10000};
    std::chrono::milliseconds first_retry{1000};
    std::chrono::milliseconds longest_retry{60000};
    std::chrono::milliseconds denied_retry{300000};  // after "Access denied"
    // From connecting until the first picture; longer counts as a failure.
    std::chrono::milliseconds start_limit{20000};
};

// One JPEG picture exactly as the camera sent it.
struct Picture {
    std::vector<std::uint8_t> jpeg;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint64_t number = 0;  // 1, 2, 3 ... over the camera's life
    Clock::time_point arrived;
};

// A block of the camera's microphone: interleaved 16-bit samples in host order.
struct SoundBlock {
    const std::int16_t* samples = nullptr;
    std::size_t frames = 0;  // samples per channel
    int sample_rate = 0;
    int channels = 0;
    Clock::time_point captured;  // when its first sample arrived, as near as known
};

class CameraListener {
public:
    virtual ~CameraListener() = default;
    virtual void on_picture(const std::shared_ptr<const Picture>& picture) = 0;
    virtual void on_sound(const SoundBlock& block) = 0;
};

struct SoundFormat {
    int sample_rate = 0;
    int channels = 0;
};

struct CameraStatus {
    // "idle", "connecting", "streaming", or the last failure until the next attempt.
    std::string state;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double fps = 0;
    int viewers = 0;
    SoundFormat sound;  // zero until the first block of sound
    // Size of the newest picture of any connection so far (zero before the first).
    std::int32_t last_width = 0;
    std::int32_t last_height = 0;
    std::uint64_t failures = 0;             // connection attempts that failed, ever
    std::chrono::milliseconds retry_in{0};  // until the next attempt after a failure
};

struct CameraShared;
class TalkLine;

class Camera {
public:
    Camera(CameraSettings settings, CameraTiming timing);
    ~Camera();  // closes the connection
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    const std::string& name() const { return settings_.name; }
    const std::string& host() const { return settings_.host; }
    int port() const { return settings_.port; }

    void add_viewer();
    void remove_viewer();

    // The newest picture if its number is above `newer_than`, waiting for one until
    // `deadline`. Null on time-out, on shut_down(), and, when `until_failure`, as soon as
    // a connection attempt fails or while the camera waits to try again after a failure.
    std::shared_ptr<const Picture> wait_picture(std::uint64_t newer_than,
                                                Clock::time_point deadline,
                                                bool until_failure = false) const;
    // The newest picture of the current connection, if its number is above `newer_than`.
    std::shared_ptr<const Picture> newest(std::uint64_t newer_than = 0) const;
    // Waits until the connection's first block of sound has come, or until `deadline`;
    // returns its format (zero when none came).
    SoundFormat wait_sound(Clock::time_point deadline) const;

    CameraStatus status() const;

    void add_listener(CameraListener* listener);
    void remove_listener(CameraListener* listener);  // no call to it is running on return

    // Talk-back: the camera's microphone input, fed by a browser's talker.
    std::shared_ptr<TalkLine> talk_line() const;
    // Asks the camera to start (or stop) playing the talk line on its speaker, now or as
    // soon as the connection can (the connection runs only while anyone watches).
    void set_talking(bool on);

    // Wakes every waiter for good and closes the connection; also done by the destructor.
    void shut_down();
    bool is_shut_down() const;

private:
    void supervise();
    std::string with_port(const std::string& text) const;

    const CameraSettings settings_;
    const CameraTiming timing_;
    std::shared_ptr<CameraShared> shared_;
    std::thread supervisor_;
};

// Connection threads of every camera still running; wait for none before the process ends.
int active_connections();

// `name` percent-encoded for a URL path segment: letters, digits and "-._~" stay.
std::string percent_encode(const std::string& name);

}  // namespace vantik::bridge
