#pragma once
// The inside of a connection: the record the thread works on, the loop's own state, and
// the steps of the thread, the loop and the message handlers. Everything here runs on the
// connection thread, except ConnectionShared, which the windows reach through their
// ConnectionHandle.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/audio/audio_capture.h"
#include "core/audio/audio_playback.h"
#include "core/connection/command_queue.h"
#include "core/connection/connection.h"
#include "core/protocol/catalogue.h"
#include "core/protocol/transport.h"

namespace vantik {

// What the windows and the connection thread share.
struct ConnectionShared {
    CommandQueue commands;
    std::shared_ptr<FrameSlot> frames = std::make_shared<FrameSlot>();
    std::atomic<std::uint32_t> bytes_received{0};
    std::atomic<std::uint32_t> bytes_sent{0};
    std::mutex ended_mutex;
    std::condition_variable ended_changed;
    bool ended = false;
};

// The record of one connection, owned by its thread.
struct Connection {
    ContactPtr contact;
    std::shared_ptr<ConnectionView> view;
    AudioBackend* audio = nullptr;
    std::atomic<int>* active_count = nullptr;
    std::shared_ptr<ConnectionShared> shared;
    TickSource ticks;
    IdleStrategy idle = IdleStrategy::wake_early;
    int handshake_timeout_ms = 20000;
    int login_timeout_ms = 0;
    int connect_attempt_timeout_ms = 5000;
    bool decode_frames = true;
    // The end of the login (connecting included); pushed back by the time the password
    // question takes. max(): no deadline.
    std::chrono::steady_clock::time_point login_deadline =
        std::chrono::steady_clock::time_point::max();

    std::unique_ptr<Transport> transport;  // null until connected
    bool video_window_open = false;
    std::int32_t selected_video_device = 0;  // the device last opened with "Open"
    std::string quality_text;                // the video window's Quality field
    Bitmap decode_scratch;              // a frame's picture before it is scaled to the view's size
    bool picture_refusal_told = false;  // a picture over the bound was told in this stream
};

inline constexpr std::uint32_t kKeepaliveInterval = 30000;
inline constexpr std::uint32_t kKeepaliveTimeout = 90000;
inline constexpr int kIdlePauseMs = 50;

// The loop's own state, shared with the message handlers.
struct ConnectionLoopState {
    std::unique_ptr<AudioCapture> capture;    // the "ATxS" stream, null when none
    bool capture_end_reported = false;        // the capture's source end was told
    std::unique_ptr<AudioPlayback> playback;  // the "ARxS" stream, null when none
    MessageReader reader;                     // the message being received
    bool lost = false;                        // the link is dead: no more socket activity
    bool quit = false;                        // the client window has closed
    std::uint32_t last_keepalive_sent = 0;
    std::uint32_t last_keepalive_received = 0;
    std::string text;  // error text of the audio devices
    std::array<std::string, kVideoDeviceCount> video_devices;
};

// The thread routine: counts itself active, connects, runs the connection, cleans up.
void connection_thread(std::unique_ptr<Connection> connection);
// Resolves `host` (a dotted IPv4 address, an IPv6 address or a name with IPv4 and IPv6
// addresses) and races connections to its addresses (connect_race). On failure tells the
// view "Can't resolve %s" (no address) or "Can't connect to %s" (none answered), title
// "Error", and returns null; a cancel through `cancel_fd` or the passing of `deadline` is
// not told here. Each attempt lasts `attempt_timeout_ms` at most (-1: the system's limit).
std::unique_ptr<Transport> resolve_and_connect(
    ConnectionView& view, const std::string& host, int port, int cancel_fd = -1,
    int attempt_timeout_ms = -1,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
// Handshake, login, the client window and the loop, until the client window closes.
void run_connection(Connection& connection);

// The link is dead: no more socket activity; the view hears of it.
void report_lost(Connection& connection, ConnectionLoopState& state);
// The server broke the protocol: the view is told `text`, then the link is given up as lost.
void report_protocol_error(Connection& connection, ConnectionLoopState& state,
                           const std::string& text);

// Sends one message unless the link is lost; the result of the send is not used.
void send_to_server(Connection& connection, const ConnectionLoopState& state, FourCC class_code,
                    FourCC kind_code, std::span<const std::uint8_t> payload = {});

// Hands one received message to the handler of its class; other classes are ignored.
void dispatch_message(Connection& connection, ConnectionLoopState& state, Message& message);
// Handlers of one received message each. They may take the payload.
void handle_aux_message(Connection& connection, ConnectionLoopState& state, Message& message);
void handle_video_message(Connection& connection, ConnectionLoopState& state, Message& message);
void handle_audio_rx_message(Connection& connection, ConnectionLoopState& state, Message& message);
void handle_audio_tx_message(Connection& connection, ConnectionLoopState& state, Message& message);
// Sends the next captured block, if any; true when one was sent.
bool send_captured_audio(Connection& connection, ConnectionLoopState& state);

// One window command, run where the window handler would have run.
void execute_command(Connection& connection, ConnectionLoopState& state,
                     ConnectionCommand& command);
// The video window goes away: its quality is stored in the contact and the view told.
void close_video_window(Connection& connection);

}  // namespace vantik
