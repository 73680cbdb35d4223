#pragma once
// What a connection tells its windows. The connection thread calls a ConnectionView for
// everything the loop would have posted or done to a window; each call carries copies of
// its data, so a view may re-post it to another thread and use it later. Calls come from
// the connection thread, one at a time, in the order things happened. Only ask_password
// blocks the connection thread until the user answers.
//
// Decoded pictures do not travel in the events: the newest one waits in a FrameSlot
// (latest wins) and on_video_frame tells the view once per new frame. A view that falls
// behind takes the newest picture and finds the slot empty for the older notifications.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/video/bitmap.h"

namespace vantik {

// One decoded video frame.
struct VideoFrame {
    // The image's own size, as the stream carries it.
    std::int32_t width = 0;
    std::int32_t height = 0;
    // The decoded picture, in the form the slot's view asked for (FrameSlot::set_form); by
    // default the image's own size in rgb24: width * height * 3 bytes, rows without gaps.
    // Empty when the connection does not decode frames (ConnectionOptions::decode_frames).
    Bitmap picture;
    // The JPEG stream exactly as it arrived.
    std::vector<std::uint8_t> jpeg;
    // Time the decoder took, in microseconds.
    std::uint32_t decode_us = 0;
};

// The latest-wins hand-over of decoded frames from the connection thread to a view, and
// the small pool their picture blocks circulate in: a frame the view is done with, or one
// replaced before anybody took it, is filled again, so a steady stream allocates nothing.
// Thread-safe.
class FrameSlot {
public:
    // A frame to fill: a recycled one (its picture block kept), or a new one.
    std::unique_ptr<VideoFrame> acquire();
    // Stores `frame` as the newest; a frame nobody has taken yet goes back to the pool.
    void publish(std::unique_ptr<VideoFrame> frame);
    // The newest frame, or null when it was taken already. The slot is empty afterwards.
    std::unique_ptr<VideoFrame> take();
    // Gives back a frame the view has finished with. The pool keeps a few; more are released.
    void recycle(std::unique_ptr<VideoFrame> frame);

    // The form the view wants pictures in; the decoder reads it for every frame.
    void set_form(const BitmapForm& form);
    BitmapForm form() const;

private:
    // Frames in circulation: one being decoded, one waiting, one the view has just taken and
    // the one it still shows. All but the shown one can be spare at once.
    static constexpr std::size_t kSpareFrames = 3;
    mutable std::mutex mutex_;
    std::unique_ptr<VideoFrame> frame_;
    std::vector<std::unique_ptr<VideoFrame>> spare_;
    BitmapForm form_;
};

// The texts of the video window's capture fields as the server's "Fmt " answer sets them.
struct VideoFormatFields {
    std::string format;      // e.g. "MJPG", "BI_RGB", "0x1234"
    std::string bpp;         // signed decimal
    std::string resolution;  // "%dx%d"
    bool no_internal_decoder = false;
};

// What the client window shows when it opens.
struct ClientWindowSetup {
    std::string title;                 // "%s - Vantik 2" with the contact's name
    std::int32_t audio_rx_format = 0;  // selection of the receive format list (-1: none)
    std::int32_t audio_tx_format = 0;  // selection of the send format list (-1: none)
    bool zip = true;                   // the ZIP button starts checked
};

// What the video window shows when it opens.
struct VideoWindowSetup {
    std::string title;          // "%s @ %s - Vantik 2": device name, contact name
    std::int32_t quality = 50;  // the contact's video quality, for the Quality field
};

class ConnectionView {
public:
    virtual ~ConnectionView() = default;

    // Connecting phase. A failure to connect or handshake, or a link that ended during the
    // login without the user cancelling it: text and title ("Error"). Once at most.
    virtual void on_connect_error(std::string text, std::string title) = 0;
    // The password for a challenge. `text` holds the initial text and receives the answer
    // (at most 291 characters are used), `save` the "Save" box in both directions.
    // False: the user cancelled. Blocks the connection thread only.
    virtual bool ask_password(std::string& text, bool& save) = 0;
    // The server refused the last password ("Deny"); the next ask_password is a retry.
    virtual void on_password_refused() {}
    // The server granted access.
    virtual void on_logged_in() = 0;
    // The client window exists from here on.
    virtual void on_client_window_open(ClientWindowSetup setup) = 0;

    // The five events of the loop.
    virtual void on_connection_lost() = 0;
    // The server broke the protocol (a sound stream outside the rates and channel counts a
    // device takes, a block of more than a second, a second challenge before a verdict):
    // `text` says how, in English. The link is given up: on_connection_lost (once logged in)
    // or the end of the login follows.
    virtual void on_protocol_error(std::string /*text*/) {}
    virtual void on_remote_cpu(std::int32_t percent) = 0;
    virtual void on_server_message(std::string text) = 0;  // title "Server message"
    virtual void on_server_error(std::string text) = 0;    // title "Server error"
    // A new frame waits in `frames`. Sent only while the video window is open; frames
    // that arrive without one still replace the slot's content.
    virtual void on_video_frame(std::shared_ptr<FrameSlot> frames) = 0;

    // Device lists: video always 10 names; audio lists with "Default" first. `selected`
    // is the contact's stored choice; outside the list means no selection.
    virtual void on_video_devices(std::vector<std::string> names, std::int32_t selected) = 0;
    virtual void on_audio_rx_devices(std::vector<std::string> names, std::int32_t selected) = 0;
    virtual void on_audio_tx_devices(std::vector<std::string> names, std::int32_t selected) = 0;

    // Stream states as the server reports them: the Start buttons and the locked controls.
    virtual void on_video_stream(bool running) = 0;
    virtual void on_audio_rx_stream(bool running) = 0;
    virtual void on_audio_tx_stream(bool running) = 0;
    // The capture's sound source has ended (a file read to its end) and every block it
    // recorded has been sent. A live microphone never ends.
    virtual void on_audio_tx_source_ended() {}

    // The video window: opened on the server's confirmation, destroyed on its "Disc" or
    // when the client window closes, and its capture fields set from the server's answer.
    virtual void on_video_window_open(VideoWindowSetup setup) = 0;
    virtual void on_video_window_closed() = 0;
    virtual void on_video_format(VideoFormatFields fields) = 0;

    // A local audio device failed: text for a box titled "Local error".
    virtual void on_local_error(std::string text) = 0;
    // Video Start refused: "Invalid format" or "Invalid resolution", box titled "Error".
    virtual void on_validation_error(std::string text) = 0;

    // The connection thread is done with this view; nothing follows.
    virtual void on_ended() = 0;
};

}  // namespace vantik
