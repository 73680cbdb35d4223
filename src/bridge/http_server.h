#pragma once
// The bridge's HTTP side (libmicrohttpd, a thread per connection):
//   GET /                               status page: every camera, its state and stream
//   GET /cameras                        JSON list of the cameras
//   GET /camera/NAME/stream.mjpg        multipart/x-mixed-replace MJPEG, pictures as sent
//   GET /camera/NAME/snapshot.jpg       the newest picture (503 when the camera fails)
// A stream sends each viewer the newest picture whenever it is ready for one, so a slow
// viewer skips pictures and holds at most one; one that takes nothing for `stall_limit`
// is dropped. Streams and snapshots together are limited to `max_viewers`.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_options.h"
#include "bridge/camera.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace vantik::bridge {

struct HttpLimits {
    int max_viewers = 64;
    std::chrono::seconds stall_limit{10};
    std::chrono::seconds snapshot_wait{15};
};

class HttpServer {
public:
    HttpServer(std::vector<Camera*> cameras, HttpLimits limits);
    ~HttpServer();  // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on `address` (port 0: any free one); false with a reason in `error`.
    bool start(const ListenAddress& address, std::string& error);
    int port() const { return port_; }
    // Ends every stream and stops; the cameras must be shut down first so that no
    // response waits for a picture.
    void stop();

    // Request handling, public for the library's C callbacks.
    struct Request;
    int handle(MHD_Connection* connection, const std::string& url, const std::string& method);
    void viewer_gone();
    bool stopping() const { return stopping_.load(); }

private:
    int serve_stream(MHD_Connection* connection, Camera& camera);
    int serve_snapshot(MHD_Connection* connection, Camera& camera);
    int serve_cameras(MHD_Connection* connection);
    int serve_status_page(MHD_Connection* connection);
    Camera* find(const std::string& name) const;
    bool take_viewer_place();

    std::vector<Camera*> cameras_;
    HttpLimits limits_;
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
    std::atomic<int> viewers_{0};
    std::atomic<bool> stopping_{false};
};

// The status page's HTML for these cameras.
std::string status_page(const std::vector<Camera*>& cameras);
// The /cameras JSON for these cameras.
std::string cameras_json(const std::vector<Camera*>& cameras);

}  // namespace vantik::bridge
