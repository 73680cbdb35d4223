#pragma once
// The camera page's WebSocket, /socket/NAME: the camera's pictures as it sent them, its
// sound, its state, and the browser's microphone back to the camera ("talk-back").
//
// Messages to the page:
//   binary, first byte 1: a picture. Bytes 4-7 its number, 8-15 its arrival at the bridge
//     (milliseconds since 1970 as a double), 16-17 width, 18-19 height (all little-endian),
//     then the JPEG exactly as the camera sent it.
//   binary, first byte 2: sound. Byte 1 channels, bytes 2-5 sample rate, then interleaved
//     16-bit little-endian samples. Only while the page listens.
//   text: JSON objects with a "type": "hello" (camera name, whether talk-back is on),
//     "state" (every second: state, width, height, fps, viewers, sound format, talker:
//     "you", "other" or ""), "talk" (state "waiting", "open" with rate and channels,
//     "closed", "busy" or "refused" with a reason).
// Messages from the page:
//   text: {"type":"ack","pictures":N,"bytes":N} (what it has received so far),
//     {"type":"sound","on":B}, {"type":"talk","on":B}.
//   binary, first byte 3, then a byte of padding: the talker's 16-bit samples in the
//     format of the last "talk"/"open".
//
// Flow: a page acknowledges every fourth picture and anything within 250 ms. It is sent at
// most eight pictures it has not acknowledged, and a picture only once the kernel has sent
// the last one; meanwhile newer ones replace the one waiting (newest wins), so a slow page
// or link skips pictures instead of falling behind. Sound is dropped while more than a
// megabyte is unacknowledged. A page is closed when for `stall_limit` it acknowledges
// nothing it was sent, or its side takes nothing while the kernel holds bytes for it (a
// page may acknowledge what it never read). One talker per camera; talk-back only with
// `talk` on.
//
// Upgrades are refused (403) unless the Origin is the bridge's own page (same scheme and
// Host), so no other web page can watch or speak through the cameras (the access
// password, when there is one, is checked before, as for every request). Everything runs on the
// HTTP server's thread; the cameras' threads hand their pictures and sound over with
// HttpServer::post().
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bridge/camera.h"

#include "bridge/http_server.h"

namespace vantik::bridge {

struct SocketOptions {
    bool talk = false;
    int max_sockets = 64;
    std::chrono::seconds stall_limit{10};
};

// True when `origin` (an Origin header) names the page at `host` (a Host header):
// http:// or https:// and the same host and port, letters in any case.
bool same_origin(const std::string& origin, const std::string& host);

class CameraSockets {
public:
    CameraSockets(std::vector<Camera*> cameras, SocketOptions options);
    // Closes every socket; after the HTTP server has stopped.
    ~CameraSockets();
    CameraSockets(const CameraSockets&) = delete;
    CameraSockets& operator=(const CameraSockets&) = delete;

    // Serves /socket/ on `http`, which must outlive this; before http.start().
    void attach(HttpServer& http);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantik::bridge
