#pragma once
// The bridge's HTTP side: libsoup 3 in a GLib main loop on a thread of its own.
//   GET /cameras                        JSON list of the cameras and their state
//   GET /camera/NAME/stream.mjpg        multipart/x-mixed-replace MJPEG, pictures as sent
//   GET /camera/NAME/snapshot.jpg       the newest picture (503 when the camera fails)
// Every answer but a stream keeps its connection open for the next request. A client has
// `header_deadline` for the whole head of each request (which is also how long a kept
// connection may idle), and an address may hold `connections_per_address` connections
// besides its streams. A stream sends each viewer the newest picture whenever it is ready
// for one, so a slow viewer skips pictures and holds at most one; one that takes nothing
// for `stall_limit` is dropped. While its camera is away a stream sends a picture that says
// why every `placeholder_every`, and the camera's pictures again once it is back. Streams
// and snapshots together are limited to `max_viewers`.
//
// Other modules add pages before start():
//   add_handler(h)     h(message, path) runs for each request the URLs above do not take,
//                      in order of registration, on the HTTP thread; it answers through
//                      libsoup (soup_server_message_set_status / _set_response) and returns
//                      true, or returns false to pass. It must not block: to answer later,
//                      soup_server_message_pause() the message and, from the HTTP thread
//                      (post()), set the answer and soup_server_message_unpause() it.
//   add_websocket(prefix, check, opened)
//                      WebSocket upgrades of paths starting with `prefix`: check(message,
//                      path) may refuse one by setting a status (403 for a foreign Origin);
//                      otherwise libsoup completes the handshake and frames the messages,
//                      and opened(connection, socket, path) gets the SoupWebsocketConnection
//                      and its GSocket (borrowed: ref it to keep it), which tells what the
//                      kernel holds for the peer.
//                      An open WebSocket no longer counts against its address's limit.
//   add_gate(g)        g(message, path) runs first for every request (an access check);
//                      returning true means it answered.
// Paths that neither the URLs above nor a handler take answer 404 (405 for methods other than GET
// and HEAD).
#include <libsoup/soup.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_options.h"
#include "bridge/camera.h"

namespace vantik::bridge {

struct HttpLimits {
    int max_viewers = 64;
    std::chrono::seconds stall_limit{10};
    std::chrono::seconds snapshot_wait{15};
    std::chrono::seconds header_deadline{5};
    int connections_per_address = 8;  // besides the address's streams
    int max_connections = 256;        // of all addresses, streams not counted
    std::chrono::milliseconds placeholder_every{2000};
};

class HttpServer {
public:
    using Handler = std::function<bool(SoupServerMessage* message, const std::string& path)>;
    using WebsocketCheck = std::function<void(SoupServerMessage* message, const std::string& path)>;
    using WebsocketOpened = std::function<void(SoupWebsocketConnection* connection, GSocket* socket,
                                               const std::string& path)>;

    HttpServer(std::vector<Camera*> cameras, HttpLimits limits);
    ~HttpServer();  // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void add_handler(Handler handler);
    void add_websocket(const std::string& prefix, WebsocketCheck check, WebsocketOpened opened);
    void add_gate(Handler gate);

    // Listens on `address` (port 0: any free one); false with a reason in `error`.
    bool start(const ListenAddress& address, std::string& error);
    int port() const { return port_; }
    // Ends every stream and connection and stops.
    void stop();

    // Runs `task` on the HTTP thread, soon; from any thread.
    void post(std::function<void()> task);

    const std::vector<Camera*>& cameras() const { return cameras_; }
    Camera* find(const std::string& name) const;

    // Public for the library's C callbacks.
    struct Feed;
    struct Stream;
    struct Snapshot;
    struct Peer;
    void route(SoupServerMessage* message, const std::string& path);
    void accept_all();
    void request_started(SoupServerMessage* message);
    void answered(SoupServerMessage* message);
    void headers_read(SoupServerMessage* message);
    void deliver(Feed& feed);
    void tick();
    void wrote_chunk(Stream& stream);
    void stream_finished(Stream& stream);
    void snapshot_finished(Snapshot& snapshot);

private:
    struct WebsocketRoute {
        HttpServer* server;
        std::string prefix;
        WebsocketCheck check;
        WebsocketOpened opened;
    };

    void serve_stream(SoupServerMessage* message, Camera& camera);
    void serve_snapshot(SoupServerMessage* message, Camera& camera);
    bool answer_snapshot(Snapshot& snapshot, bool expired);
    void send_picture(Stream& stream, std::shared_ptr<const Picture> picture);
    std::shared_ptr<const Picture> placeholder(Feed& feed);
    bool take_viewer_place();
    void forget_closed();
    Peer* peer_of(SoupServerMessage* message);
    Feed& feed_of(const Camera& camera);

    std::vector<Camera*> cameras_;
    HttpLimits limits_;
    std::vector<Handler> gates_;
    std::vector<Handler> handlers_;
    std::vector<std::unique_ptr<WebsocketRoute>> websockets_;
    std::vector<std::unique_ptr<Feed>> feeds_;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::vector<std::unique_ptr<Snapshot>> snapshots_;
    std::map<std::string, Peer> peers_;  // open connections; only on the HTTP thread
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    SoupServer* server_ = nullptr;
    GSocket* listener_ = nullptr;
    GSource* accepting_ = nullptr;
    std::thread thread_;
    int port_ = 0;
    int viewers_ = 0;  // only on the HTTP thread
};

// The /cameras JSON for these cameras.
std::string cameras_json(const std::vector<Camera*>& cameras);
// A JPEG of `width` x `height` that says "Camera unavailable: `reason`".
std::vector<std::uint8_t> unavailable_picture(const std::string& reason, int width, int height);

}  // namespace vantik::bridge
