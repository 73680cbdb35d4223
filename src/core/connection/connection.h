#pragma once
// One open connection to a camera server: its own thread connects, logs in, opens the
// client window (through the ConnectionView), keeps the link alive and turns the server's
// messages into view events, frames and sound. Windows talk back with ConnectionCommands,
// posted through a ConnectionHandle; the loop runs one command per pass, where the window
// handler would have run, and wakes at once when a command or a message arrives. Messages
// are read in steps, so commands also run while a long or stalled message is half received.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "core/connection/connection_view.h"
#include "core/phonebook/contact.h"
#include "platform/clock.h"

namespace vantik {

class AudioBackend;

// ZIP toggled: true when it is now checked.
struct ZipCommand {
    bool on = true;
};
// "Open" with the video device list's selection (-1: none, nothing happens).
struct OpenVideoDeviceCommand {
    std::int32_t selection = -1;
};
enum class AudioDirection { receive, send };  // "ARxS", "ATxS"
// An audio "Start" click: the button's state and the device and format selections.
struct AudioStartCommand {
    AudioDirection direction = AudioDirection::receive;
    bool running = false;  // the button is checked: ask the server to stop
    std::int32_t device_selection = -1;
    std::int32_t format_selection = -1;
};
// The video "Start" click: the button's state and the texts of the fields.
struct VideoStartCommand {
    bool running = false;
    std::string format;
    std::string bpp;
    std::string resolution;
    std::string quality;
    bool no_internal_decoder = false;
};
// An entry of the Quality list chosen (0 to 6 for 95 ... 5; -1: none).
struct QualitySelectCommand {
    std::int32_t selection = -1;
};
// The Quality field's text after a keystroke.
struct QualityEditCommand {
    std::string text;
};
// The video window's close box: asks the server to close the device.
struct VideoWindowCloseCommand {};
// The client window closes: its selections go into the contact, the connection ends.
struct ClientWindowCloseCommand {
    std::int32_t video_device = -1;
    std::int32_t audio_rx_device = -1;
    std::int32_t audio_tx_device = -1;
    std::int32_t audio_rx_format = -1;
    std::int32_t audio_tx_format = -1;
};

// Ends the connection wherever it is (resolving, connecting, logging in or running; a
// password question waits for the view's answer first) without touching the contact: Esc
// on a row still logging in, quitting. Cuts every wait short as the client window's close.
struct CancelCommand {};

using ConnectionCommand =
    std::variant<ZipCommand, OpenVideoDeviceCommand, AudioStartCommand, VideoStartCommand,
                 QualitySelectCommand, QualityEditCommand, VideoWindowCloseCommand,
                 ClientWindowCloseCommand, CancelCommand>;

// How a pass with nothing to do waits: until a message or a command arrives, 50 ms at
// most; or a plain 50-ms sleep (kept to measure the difference).
enum class IdleStrategy { wake_early, fixed_sleep };

struct ConnectionOptions {
    TickSource ticks;  // empty: the system's monotonic milliseconds
    IdleStrategy idle = IdleStrategy::wake_early;
    // Each message of the handshake and the login must come within this.
    int handshake_timeout_ms = 20000;
    // The whole of connecting and logging in must end within this, the time the view's
    // password question takes not counted; 0: no such deadline. When it passes the view
    // hears on_connect_error(login_timeout_text(login_timeout_ms), "Error") and the
    // connection ends.
    int login_timeout_ms = 0;
    // Each connection attempt to one of the host's addresses gives up after this (the
    // addresses race 250 ms apart, so a silent address never holds the others up).
    int connect_attempt_timeout_ms = 5000;
    // False: frames are not decoded; each VideoFrame carries the JPEG stream and its size
    // from the header, and no pixels. For a view that passes the pictures on as they came.
    bool decode_frames = true;
};

struct TrafficCounters {
    std::uint32_t bytes_received = 0;
    std::uint32_t bytes_sent = 0;
};

struct ConnectionShared;

// The windows' side of a connection. Copies share one connection. Every member is
// thread-safe; commands posted after the connection has ended are dropped.
class ConnectionHandle {
public:
    ConnectionHandle() = default;
    explicit ConnectionHandle(std::shared_ptr<ConnectionShared> shared);

    void post(ConnectionCommand command) const;
    // The transport's byte counters as the loop last published them.
    TrafficCounters traffic() const;
    // The slot the frames of this connection arrive in.
    std::shared_ptr<FrameSlot> frames() const;
    // True once the connection thread has finished (active count already lowered).
    bool ended() const;
    // Waits until ended() or the timeout; returns ended().
    bool wait_ended(std::chrono::milliseconds timeout) const;

private:
    std::shared_ptr<ConnectionShared> shared_;
};

// "Login timed out: no login within 20 seconds": what a view is told when the login
// deadline passes.
std::string login_timeout_text(int login_timeout_ms);

// Starts the thread of a new connection to `contact` and returns at once. The thread
// raises `active_count` as its first step and lowers it as its last, also when resolving
// or connecting fails. The thread keeps `view` alive; `backend` and `active_count` must
// outlive it (wait for ended() before destroying them).
ConnectionHandle start_connection(ContactPtr contact, std::shared_ptr<ConnectionView> view,
                                  AudioBackend& backend, std::atomic<int>& active_count,
                                  ConnectionOptions options = {});

}  // namespace vantik
