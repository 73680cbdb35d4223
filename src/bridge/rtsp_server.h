#pragma once
// The bridge's RTSP side (GStreamer's RTSP server): rtsp://ADDR:PORT/NAME, NAME
// percent-encoded, carries the camera's JPEG pictures as RTP/JPEG (payload type 26, the
// bytes as the camera sent them) and, when the camera's microphone runs, its sound as
// RTP/L16. Timestamps come from arrival. All RTSP clients of a camera share one pipeline,
// which counts as one viewer of the camera while it exists. A camera that cannot stream is
// answered "503 Service Unavailable" with the reason in the body. A player's session ends
// 20 s after it was last heard of (requests or RTCP), whether or not it said TEARDOWN.
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_options.h"
#include "bridge/camera.h"

namespace vantik::bridge {

// `path` with the case of its percent-escapes made upper and escapes of characters that
// need none undone, as percent_encode() writes camera names: how RTSP paths are matched.
std::string normalize_rtsp_path(const std::string& path);

struct RtspLimits {
    int max_sessions = 32;
    std::chrono::seconds start_wait{20};  // for the first picture when a client asks
    std::chrono::seconds sound_wait{3};   // then for the first sound
};

class RtspServer {
public:
    RtspServer(std::vector<Camera*> cameras, RtspLimits limits);
    ~RtspServer();  // stops
    RtspServer(const RtspServer&) = delete;
    RtspServer& operator=(const RtspServer&) = delete;

    // Listens on `address` (port 0: any free one); false with a reason in `error`.
    bool start(const ListenAddress& address, std::string& error);
    int port() const;
    void stop();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace vantik::bridge
