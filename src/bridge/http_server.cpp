/*
 * Runs an HTTP server with libsoup on a thread of its own, with its own GLib main loop.
 * Connections are accepted here and counted per address before libsoup gets them. Requests then
 * pass through the gates, the WebSocket prefixes, the camera stream and snapshot paths and the
 * added handlers, in that order. A camera's new picture reaches the HTTP thread through its Feed,
 * which feeds MJPEG streams and answers snapshots that are waiting. A 250 ms tick enforces
 * connection deadlines, cuts stalled streams, sends placeholders and times out snapshots. peers_,
 * streams_ and snapshots_ are changed only on that thread, and WebSocket routes reach libsoup only
 * when start() runs.
 */
#include "bridge/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>

#include "bridge/bridge_log.h"
#include "core/about/about_font.h"
#include "core/codecs/jpeg_encode.h"

namespace vantik::bridge {

namespace {

// Separates the parts of every MJPEG stream. send_picture writes it after "--" before each
// picture, and serve_stream names it in the Content-Type header.
constexpr char kBoundary[] = "vantikpicture";
// Period of tick(). Deadlines, stalls and snapshot waits are therefore noticed up to this much
// late.
constexpr auto kTick = std::chrono::milliseconds(250);
constexpr int kPlaceholderWidth = 640;  // before the camera's first picture
constexpr int kPlaceholderHeight = 480;
constexpr int kPlaceholderQuality = 60;
// A declared Content-Length above this makes headers_read shut the connection.
constexpr goffset kMaxRequestBody = 64 * 1024;

// "ADDRESS PORT" of a peer, which names its connection.
std::string peer_key(GSocketAddress* address) {
    // Null or non-inet addresses give the empty key.
    if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS(address)) {
        return "";
    }
    auto* inet = G_INET_SOCKET_ADDRESS(address);
    gchar* host = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
    std::string key =
        std::string(host) + " " + std::to_string(g_inet_socket_address_get_port(inet));
    g_free(host);
    return key;
}

// Sets status and body in one go. The text is copied, so the caller's string may go away at once.
// Answers are never cached.
void send_text(SoupServerMessage* message, unsigned status, const std::string& text,
               const char* type = "text/plain; charset=utf-8") {
    soup_server_message_set_status(message, status, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Cache-Control",
                                 "no-store");
    soup_server_message_set_response(message, type, SOUP_MEMORY_COPY, text.data(), text.size());
}

// The bytes of `picture`, kept alive by the GBytes.
GBytes* picture_bytes(const std::shared_ptr<const Picture>& picture) {
    // A heap copy of the shared_ptr rides in the GBytes and is deleted by its free function, so
    // the Picture outlives every write libsoup makes. The JPEG is sent from its own buffer without
    // being copied.
    auto* keep = new std::shared_ptr<const Picture>(picture);
    return g_bytes_new_with_free_func(
        picture->jpeg.data(), picture->jpeg.size(),
        [](gpointer data) { delete static_cast<std::shared_ptr<const Picture>*>(data); }, keep);
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// These trampolines turn libsoup and GLib callbacks into member calls on the HttpServer passed as
// user data. A null path is routed as "/".
void on_route(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
              gpointer self) {
    static_cast<HttpServer*>(self)->route(message, path != nullptr ? path : "/");
}

void on_request_started(SoupServer*, SoupServerMessage* message, gpointer self) {
    static_cast<HttpServer*>(self)->request_started(message);
}

void on_headers_read(SoupServerMessage* message, gpointer self) {
    static_cast<HttpServer*>(self)->headers_read(message);
}

void on_answered(SoupServerMessage* message, gpointer self) {
    static_cast<HttpServer*>(self)->answered(message);
}

gboolean on_accept(GSocket*, GIOCondition, gpointer self) {
    static_cast<HttpServer*>(self)->accept_all();
    // Keeps the listening socket watched after each batch of accepts.
    return G_SOURCE_CONTINUE;
}

gboolean on_tick(gpointer self) {
    static_cast<HttpServer*>(self)->tick();
    return G_SOURCE_CONTINUE;
}

// Attaches to `context` rather than the default context, so `function` runs on whichever thread
// iterates that context. After the unref only the context holds the source.
void attach_idle(GMainContext* context, GSourceFunc function, gpointer data,
                 GDestroyNotify destroy) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, function, data, destroy);
    g_source_attach(source, context);
    g_source_unref(source);
}

}  // namespace

// One connection, from its first request until libsoup lets go of its socket.
struct HttpServer::Peer {
    // Also holds the socket, so tick and headers_read can shut it down whatever libsoup does.
    GSocketConnection* connection = nullptr;  // held
    // The address alone, without port. accept_all counts connections against it.
    std::string address;
    // MJPEG streams on this connection. While nonzero the peer is left out of the connection
    // counts and its deadline is not renewed.
    int streams = 0;
    bool kept_open = false;  // a WebSocket
    // The connection is closed when this passes: the head of a request is due, or the
    // answer to one. None while it streams.
    std::optional<Clock::time_point> deadline;
};

// One camera as the HTTP side sees it: its streams and waiting snapshots, woken on the
// HTTP thread when a picture comes.
struct HttpServer::Feed : CameraListener {
    HttpServer* server = nullptr;
    Camera* camera = nullptr;
    // Merges bursts of pictures into one pending idle. The flag is cleared before deliver runs, so
    // a picture arriving during deliver posts a new idle. deliver reads newest(), so a merged
    // picture is not missed.
    std::atomic<bool> wake_posted{false};
    std::vector<Stream*> streams;
    std::vector<Snapshot*> snapshots;
    // The last placeholder drawn, kept while its text and size hold.
    std::string placeholder_text;
    std::shared_ptr<const Picture> placeholder;

    // May be called off the HTTP thread, so it touches only the atomic flag and posts. The picture
    // itself is not used: deliver asks the camera for its newest.
    void on_picture(const std::shared_ptr<const Picture>&) override {
        if (!wake_posted.exchange(true)) {
            attach_idle(
                server->context_,
                [](gpointer data) -> gboolean {
                    auto* feed = static_cast<Feed*>(data);
                    feed->wake_posted = false;
                    feed->server->deliver(*feed);
                    return G_SOURCE_REMOVE;
                },
                this, nullptr);
        }
    }
    // MJPEG streams and snapshots carry no sound.
    void on_sound(const SoundBlock&) override {}
};

// One viewer's MJPEG stream.
struct HttpServer::Stream {
    SoupServerMessage* message = nullptr;
    GSocket* socket = nullptr;  // held; null if its connection was not seen
    std::string peer;
    Feed* feed = nullptr;
    // Handed to the camera's newest() by wrote_chunk and deliver. Placeholders, whose number is 0,
    // leave it as it was.
    std::uint64_t last = 0;  // number of the last picture sent
    // Three per picture (part head, JPEG, CRLF), counted down on each "wrote-chunk". Zero means
    // the stream is idle and may take the next picture.
    int chunks = 0;          // of the picture being sent, not yet written
    // Set when a picture is queued and on each chunk written. tick shuts the socket if this is
    // older than stall_limit while chunks remain.
    Clock::time_point progress;
    // tick sends a placeholder once placeholder_every has passed since this.
    Clock::time_point sent;  // the last picture or placeholder
};

struct HttpServer::Snapshot {
    SoupServerMessage* message = nullptr;
    Feed* feed = nullptr;
    // Any change in the camera's failure count while waiting ends the wait with a 503.
    std::uint64_t failures = 0;  // of the camera when asked
    Clock::time_point deadline;
    // Zero until the snapshot is paused to wait. answer_snapshot uses this to tell whether it must
    // disconnect and unpause.
    gulong finished_handler = 0;
};

// One Feed per camera, made up front, so feed_of finds each camera's feed for the server's whole
// life.
HttpServer::HttpServer(std::vector<Camera*> cameras, HttpLimits limits)
    : cameras_(std::move(cameras)), limits_(limits) {
    for (Camera* camera : cameras_) {
        auto feed = std::make_unique<Feed>();
        feed->server = this;
        feed->camera = camera;
        feeds_.push_back(std::move(feed));
    }
}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::add_handler(Handler handler) {
    handlers_.push_back(std::move(handler));
}

void HttpServer::add_gate(Handler gate) {
    gates_.push_back(std::move(gate));
}

void HttpServer::add_websocket(const std::string& prefix, WebsocketCheck check,
                               WebsocketOpened opened) {
    websockets_.push_back(std::make_unique<WebsocketRoute>(
        WebsocketRoute{this, prefix, std::move(check), std::move(opened)}));
}

// The context and loop are made on the caller's thread; sockets, libsoup and all callbacks live on
// the new thread. The caller blocks on the future until listening has succeeded or failed. On
// failure the thread skips the loop, runs the cleanup below and ends, and stop() joins it.
bool HttpServer::start(const ListenAddress& address, std::string& error) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Shared, as the thread runs on after telling how the start went.
    auto started = std::make_shared<std::promise<std::string>>();
    std::future<std::string> result = started->get_future();
    thread_ = std::thread([this, address, started] {
        // Makes context_ the thread default, so the sources libsoup creates attach to it.
        g_main_context_push_thread_default(context_);
        server_ = soup_server_new("server-header", nullptr, nullptr);
        g_signal_connect(server_, "request-started", G_CALLBACK(on_request_started), this);
        // The "/" handler catches every path; route() does the dispatching.
        soup_server_add_handler(server_, "/", on_route, this, nullptr);
        for (const auto& websocket : websockets_) {
            // The prefix's own entry routes plain requests as "/" does; upgrades that pass
            // the check are completed by libsoup.
            soup_server_add_handler(server_, websocket->prefix.c_str(), on_route, this, nullptr);
            // libsoup runs this only for upgrades that route() let through with status 0. The
            // socket comes from peers_, so it may be null when the connection was not seen.
            soup_server_add_websocket_handler(
                server_, websocket->prefix.c_str(), nullptr, nullptr,
                [](SoupServer*, SoupServerMessage* message, const char* path,
                   SoupWebsocketConnection* connection, gpointer data) {
                    auto* route = static_cast<WebsocketRoute*>(data);
                    // libsoup has let go of the message's socket by now; ours still holds it.
                    Peer* peer = route->server->peer_of(message);
                    route->opened(connection,
                                  peer != nullptr ? g_socket_connection_get_socket(peer->connection)
                                                  : nullptr,
                                  path);
                },
                websocket.get(), nullptr);
        }
        std::string failure;
        GError* gerror = nullptr;
        const bool v6 = address.host.find(':') != std::string::npos;
        listener_ = g_socket_new(v6 ? G_SOCKET_FAMILY_IPV6 : G_SOCKET_FAMILY_IPV4,
                                 G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &gerror);
        GSocketAddress* bind_to =
            g_inet_socket_address_new_from_string(address.host.c_str(), address.port);
        if (listener_ != nullptr) {
            // Non-blocking, so accept_all can loop until nothing is waiting instead of blocking
            // the loop.
            g_socket_set_blocking(listener_, FALSE);
            g_socket_set_listen_backlog(listener_, kListenQueue);
        }
        if (listener_ == nullptr || bind_to == nullptr ||
            !g_socket_bind(listener_, bind_to, TRUE, &gerror) ||
            !g_socket_listen(listener_, &gerror)) {
            failure = "can't listen for HTTP on " + address.text() +
                      (gerror != nullptr ? std::string(": ") + gerror->message : "");
        } else {
            // Read back from the socket, so port 0 yields the port the kernel picked.
            GSocketAddress* bound = g_socket_get_local_address(listener_, nullptr);
            port_ = bound != nullptr ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound))
                                     : address.port;
            g_clear_object(&bound);
            // Connections are accepted here rather than by libsoup, so that each is
            // counted against its address before libsoup sees it.
            accepting_ = g_socket_create_source(listener_, G_IO_IN, nullptr);
            g_source_set_callback(accepting_, G_SOURCE_FUNC(on_accept), this, nullptr);
            g_source_attach(accepting_, context_);
            // Listeners are added only once listening works; stop() removes them before quitting,
            // so no wake is posted to a context being torn down.
            for (const auto& feed : feeds_) {
                feed->camera->add_listener(feed.get());
            }
            GSource* tick = g_timeout_source_new(static_cast<guint>(kTick.count()));
            g_source_set_callback(tick, on_tick, this, nullptr);
            g_source_attach(tick, context_);
            g_source_unref(tick);
        }
        g_clear_error(&gerror);
        g_clear_object(&bind_to);
        // Unblocks start(). An empty string means success.
        started->set_value(failure);
        if (failure.empty()) {
            g_main_loop_run(loop_);
        }
        // Whatever still runs is let go of here, on the thread that ran it.
        if (accepting_ != nullptr) {
            g_source_destroy(accepting_);
            g_source_unref(accepting_);
            accepting_ = nullptr;
        }
        if (listener_ != nullptr) {
            g_socket_close(listener_, nullptr);
            g_clear_object(&listener_);
        }
        for (auto& [key, peer] : peers_) {
            g_socket_shutdown(g_socket_connection_get_socket(peer.connection), TRUE, TRUE, nullptr);
        }
        soup_server_disconnect(server_);
        while (g_main_context_iteration(context_, FALSE)) {
        }
        for (auto& stream : streams_) {
            // Handlers go first so the unref cannot call back into stream_finished for a stream
            // being destroyed here.
            g_signal_handlers_disconnect_by_data(stream->message, stream.get());
            stream->feed->camera->remove_viewer();
            g_clear_object(&stream->socket);
            g_object_unref(stream->message);
        }
        streams_.clear();
        for (auto& snapshot : snapshots_) {
            g_signal_handler_disconnect(snapshot->message, snapshot->finished_handler);
            snapshot->feed->camera->remove_viewer();
            g_object_unref(snapshot->message);
        }
        snapshots_.clear();
        for (auto& [key, peer] : peers_) {
            g_io_stream_close(G_IO_STREAM(peer.connection), nullptr, nullptr);
            g_object_unref(peer.connection);
        }
        peers_.clear();
        g_clear_object(&server_);
        g_main_context_pop_thread_default(context_);
    });
    // Blocks until the thread has either started listening or given up.
    error = result.get();
    if (!error.empty()) {
        stop();
        return false;
    }
    return true;
}

// A second call returns at once, since the thread is then no longer joinable.
void HttpServer::stop() {
    if (!thread_.joinable()) {
        return;
    }
    for (const auto& feed : feeds_) {
        feed->camera->remove_listener(feed.get());
    }
    // The quit is posted rather than called, because the loop belongs to the server thread.
    post([this] { g_main_loop_quit(loop_); });
    thread_.join();
    // Unref only after join, when nothing else can touch the loop or context.
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    loop_ = nullptr;
    context_ = nullptr;
}

// Runs `task` once on the HTTP thread. The copy lives on the heap and is deleted by the destroy
// notify, whether it ran or its source was destroyed unrun.
void HttpServer::post(std::function<void()> task) {
    attach_idle(
        context_,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// First camera with that exact name, or null.
Camera* HttpServer::find(const std::string& name) const {
    for (Camera* camera : cameras_) {
        if (camera->name() == name) {
            return camera;
        }
    }
    return nullptr;
}

HttpServer::Feed& HttpServer::feed_of(const Camera& camera) {
    for (const auto& feed : feeds_) {
        if (feed->camera == &camera) {
            return *feed;
        }
    }
    std::abort();  // every camera has its feed from the constructor on
}

// One shared count of streams and snapshots across all cameras. Each place taken is given back by
// stream_finished, answer_snapshot, snapshot_finished or serve_stream's HEAD branch.
bool HttpServer::take_viewer_place() {
    if (viewers_ >= limits_.max_viewers) {
        return false;
    }
    ++viewers_;
    return true;
}

// Each connection, as it comes, is counted against its address and handed to libsoup.
void HttpServer::accept_all() {
    for (;;) {
        GSocket* socket = g_socket_accept(listener_, nullptr, nullptr);
        if (socket == nullptr) {
            return;  // none waiting (or a connection already gone)
        }
        // Closed connections are dropped first so they do not count against the limits below.
        forget_closed();
        GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
        GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
        const std::string key = peer_key(remote);
        const std::string address = key.substr(0, key.find(' '));
        int from_address = 0;
        int total = 0;
        // Only plain HTTP connections count: streaming and WebSocket peers are left out, so
        // long-lived viewers do not stop an address's further requests. Example: with a
        // per-address limit of 4, four idle keep-alive connections from one address refuse its
        // fifth, even with no streams.
        for (const auto& [other, peer] : peers_) {
            if (peer.streams == 0 && !peer.kept_open) {
                ++total;
                from_address += peer.address == address ? 1 : 0;
            }
        }
        if (from_address >= limits_.connections_per_address || total >= limits_.max_connections) {
            log_folded(from_address >= limits_.connections_per_address
                           ? "HTTP: too many connections from " + address + "; one refused"
                           : "HTTP: too many connections; one from " + address + " refused");
            g_socket_close(socket, nullptr);
            g_object_unref(socket);
            g_clear_object(&local);
            g_clear_object(&remote);
            continue;
        }
        // Answers, pictures and WebSocket messages leave whole: Nagle's algorithm would only
        // hold each one back until the peer acknowledged the last, up to its delayed ACK.
        g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
        // The connection takes its own reference to the socket, released at the end of each pass.
        GSocketConnection* connection = g_socket_connection_factory_create_connection(socket);
        Peer peer;
        peer.connection = connection;
        peer.address = address;
        // The head of the first request is due within header_deadline.
        peer.deadline = Clock::now() + limits_.header_deadline;
        // Keyed as peer_key gives it, so peer_of can find it again from a message's remote
        // address.
        peers_[key] = peer;
        soup_server_accept_iostream(server_, G_IO_STREAM(connection), local, remote, nullptr);
        g_clear_object(&local);
        g_clear_object(&remote);
        g_object_unref(socket);  // the connection holds it
    }
}

// A request begins: its head is due within the deadline.
void HttpServer::request_started(SoupServerMessage* message) {
    // A streaming connection keeps no deadline, so none is set here.
    if (Peer* peer = peer_of(message); peer != nullptr && peer->streams == 0) {
        peer->deadline = Clock::now() + limits_.header_deadline;
    }
    // Connected per message, so every request on the connection gets its own deadline updates.
    g_signal_connect(message, "got-headers", G_CALLBACK(on_headers_read), this);
    g_signal_connect(message, "finished", G_CALLBACK(on_answered), this);
}

// An answer is out: a kept connection may idle until the deadline, then it is closed.
void HttpServer::answered(SoupServerMessage* message) {
    Peer* peer = peer_of(message);
    // WebSockets and streams keep no deadline.
    if (peer != nullptr && peer->streams == 0 && !peer->kept_open) {
        peer->deadline = Clock::now() + limits_.header_deadline;
    }
}

// The head is in: the answer is due next, within the time a snapshot may take. A request
// with a body longer than any page here takes loses its connection at once: libsoup would
// read the whole body into memory before anything could answer it.
void HttpServer::headers_read(SoupServerMessage* message) {
    Peer* peer = peer_of(message);
    SoupMessageHeaders* request = soup_server_message_get_request_headers(message);
    // A chunked body has no length to check in advance, so it is refused like an oversized one.
    const bool chunked = soup_message_headers_get_encoding(request) == SOUP_ENCODING_CHUNKED;
    if (chunked || soup_message_headers_get_content_length(request) > kMaxRequestBody) {
        if (peer != nullptr) {
            log_folded("HTTP: a request body too large from " + peer->address + "; closed");
            g_socket_shutdown(g_socket_connection_get_socket(peer->connection), TRUE, TRUE,
                              nullptr);
            // The socket is already shut, so no deadline needs to fire.
            peer->deadline.reset();
        }
        return;
    }
    // Only connections with a deadline get a new one; streams and WebSockets stay without.
    if (peer != nullptr && peer->deadline) {
        // Time for a snapshot's full wait, plus stall_limit to send the answer.
        peer->deadline = Clock::now() + limits_.snapshot_wait + limits_.stall_limit;
    }
}

// Null once forget_closed has dropped the connection, or for connections never accepted here.
HttpServer::Peer* HttpServer::peer_of(SoupServerMessage* message) {
    const auto peer = peers_.find(peer_key(soup_server_message_get_remote_address(message)));
    return peer != peers_.end() ? &peer->second : nullptr;
}

// Connections closed since, by libsoup or by the peer.
void HttpServer::forget_closed() {
    for (auto peer = peers_.begin(); peer != peers_.end();) {
        // The entry's reference to the connection is dropped along with it.
        if (g_io_stream_is_closed(G_IO_STREAM(peer->second.connection))) {
            g_object_unref(peer->second.connection);
            peer = peers_.erase(peer);
        } else {
            ++peer;
        }
    }
}

void HttpServer::route(SoupServerMessage* message, const std::string& path) {
    // Gates run first, so anything they answer, such as a password refusal, is refused before any
    // route.
    for (const Handler& gate : gates_) {
        if (gate(message, path)) {
            return;
        }
    }
    SoupMessageHeaders* request = soup_server_message_get_request_headers(message);
    if (soup_message_headers_header_contains(request, "Upgrade", "websocket")) {
        for (const auto& websocket : websockets_) {
            if (path.rfind(websocket->prefix, 0) == 0) {
                // A check that leaves status 0 accepts. Any status it sets is a refusal libsoup
                // sends instead of the handshake.
                websocket->check(message, path);
                if (soup_server_message_get_status(message) == 0) {
                    if (Peer* peer = peer_of(message)) {
                        peer->kept_open = true;
                        // A WebSocket is neither counted nor timed out as an HTTP connection.
                        peer->deadline.reset();
                    }
                }
                return;  // libsoup completes the handshake, or answers the refusal
            }
        }
    }
    const std::string method = soup_server_message_get_method(message);
    const bool get = method == "GET" || method == "HEAD";
    if (get && path == "/cameras") {
        send_text(message, SOUP_STATUS_OK, cameras_json(cameras_), "application/json");
        return;
    }
    // The name between "/camera/" and the last part; it may hold "/" once decoded.
    const std::string prefix = "/camera/";
    // Example: "/camera/front/stream.mjpg" has 25 characters; the prefix takes 8 and the tail 12,
    // leaving "front". The size test keeps the empty name of "/camera//stream.mjpg" from being
    // looked up.
    for (const std::string tail : {"/stream.mjpg", "/snapshot.jpg"}) {
        if (get && path.rfind(prefix, 0) == 0 && ends_with(path, tail) &&
            path.size() > prefix.size() + tail.size()) {
            Camera* camera =
                find(path.substr(prefix.size(), path.size() - prefix.size() - tail.size()));
            if (camera == nullptr) {
                send_text(message, SOUP_STATUS_NOT_FOUND, "No such camera\n");
            } else if (tail == "/stream.mjpg") {
                serve_stream(message, *camera);
            } else {
                serve_snapshot(message, *camera);
            }
            return;
        }
    }
    for (const Handler& handler : handlers_) {
        if (handler(message, path)) {
            return;
        }
    }
    // A method no route took: 405 for anything but GET and HEAD, else 404.
    if (!get) {
        send_text(message, SOUP_STATUS_METHOD_NOT_ALLOWED, "Only GET and HEAD\n");
    } else {
        send_text(message, SOUP_STATUS_NOT_FOUND, "Not found\n");
    }
}

// A viewer place is taken before anything is set up; the status and headers are set before the
// HEAD check, so HEAD gets them without a body.
void HttpServer::serve_stream(SoupServerMessage* message, Camera& camera) {
    if (!take_viewer_place()) {
        send_text(message, SOUP_STATUS_SERVICE_UNAVAILABLE, "Too many viewers\n");
        return;
    }
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_replace(
        headers, "Content-Type",
        (std::string("multipart/x-mixed-replace; boundary=") + kBoundary).c_str());
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    if (std::strcmp(soup_server_message_get_method(message), "HEAD") == 0) {
        // HEAD gets headers only and gives its place back at once.
        --viewers_;
        return;
    }
    // The stream ends with the connection: no length, no chunks, no reuse.
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_EOF);
    // Without accumulation libsoup drops each chunk once written, so an endless stream does not
    // pile up in memory.
    soup_message_body_set_accumulate(soup_server_message_get_response_body(message), FALSE);

    auto stream = std::make_unique<Stream>();
    // Held until stream_finished or stop.
    stream->message = static_cast<SoupServerMessage*>(g_object_ref(message));
    Peer* peer = peer_of(message);
    stream->peer = peer_key(soup_server_message_get_remote_address(message));
    stream->feed = &feed_of(camera);
    const auto now = Clock::now();
    stream->progress = now;
    // The first placeholder comes sooner than the later ones.
    stream->sent = now - limits_.placeholder_every / 2;
    // The socket is held so tick can shut a stalled stream. Clearing the deadline keeps a long
    // stream from being cut as an idle connection.
    if (peer != nullptr) {
        stream->socket =
            static_cast<GSocket*>(g_object_ref(g_socket_connection_get_socket(peer->connection)));
        ++peer->streams;
        peer->deadline.reset();
    }
    g_signal_connect_swapped(message, "wrote-chunk",
                             G_CALLBACK(+[](Stream* s) { s->feed->server->wrote_chunk(*s); }),
                             stream.get());
    g_signal_connect_swapped(message, "finished",
                             G_CALLBACK(+[](Stream* s) { s->feed->server->stream_finished(*s); }),
                             stream.get());
    camera.add_viewer();
    // Taken before the unique_ptr is moved into streams_.
    Stream& added = *stream;
    stream->feed->streams.push_back(stream.get());
    streams_.push_back(std::move(stream));
    // The newest picture goes out at once if there is one; otherwise the stream waits for deliver
    // or a placeholder.
    if (std::shared_ptr<const Picture> picture = camera.newest()) {
        send_picture(added, std::move(picture));
    }
}

// Queues one multipart part as three chunks, matching `chunks = 3`. Example head:
// "--vantikpicture\r\nContent-Type: image/jpeg\r\nContent-Length: 48213\r\n\r\n". Unpausing lets
// libsoup resume writing the appended chunks.
void HttpServer::send_picture(Stream& stream, std::shared_ptr<const Picture> picture) {
    SoupMessageBody* body = soup_server_message_get_response_body(stream.message);
    const std::string head =
        std::string("--") + kBoundary +
        "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(picture->jpeg.size()) +
        "\r\n\r\n";
    soup_message_body_append(body, SOUP_MEMORY_COPY, head.data(), head.size());
    GBytes* jpeg = picture_bytes(picture);
    soup_message_body_append_bytes(body, jpeg);
    g_bytes_unref(jpeg);
    soup_message_body_append(body, SOUP_MEMORY_STATIC, "\r\n", 2);
    if (picture->number != 0) {
        stream.last = picture->number;
    }
    const auto now = Clock::now();
    stream.chunks = 3;
    stream.progress = now;
    stream.sent = now;
    soup_server_message_unpause(stream.message);
}

// When the third chunk of a picture has been written, a newer picture goes out at once; if there
// is none, deliver or tick sends the next.
void HttpServer::wrote_chunk(Stream& stream) {
    stream.progress = Clock::now();
    if (--stream.chunks > 0) {
        return;
    }
    if (std::shared_ptr<const Picture> picture = stream.feed->camera->newest(stream.last)) {
        send_picture(stream, std::move(picture));
    }
}

void HttpServer::stream_finished(Stream& stream) {
    // Handlers are dropped first and the stream erased last, because erasing destroys it.
    g_signal_handlers_disconnect_by_data(stream.message, &stream);
    std::erase(stream.feed->streams, &stream);
    stream.feed->camera->remove_viewer();
    --viewers_;
    const auto peer = peers_.find(stream.peer);
    // The peer may already be gone from peers_.
    if (peer != peers_.end()) {
        --peer->second.streams;
    }
    g_clear_object(&stream.socket);
    g_object_unref(stream.message);
    std::erase_if(streams_, [&](const auto& s) { return s.get() == &stream; });
}

// A snapshot takes a viewer place and a camera viewer for as long as it waits.
void HttpServer::serve_snapshot(SoupServerMessage* message, Camera& camera) {
    if (!take_viewer_place()) {
        send_text(message, SOUP_STATUS_SERVICE_UNAVAILABLE, "Too many viewers\n");
        return;
    }
    camera.add_viewer();
    auto snapshot = std::make_unique<Snapshot>();
    snapshot->message = static_cast<SoupServerMessage*>(g_object_ref(message));
    snapshot->feed = &feed_of(camera);
    snapshot->failures = camera.status().failures;
    snapshot->deadline = Clock::now() + limits_.snapshot_wait;
    // Answered on the spot when possible; the snapshot is then destroyed on return without being
    // listed.
    if (answer_snapshot(*snapshot, false)) {
        return;
    }
    // Answered when a picture comes, the camera fails or the wait is over; dropped if the
    // connection goes first.
    snapshot->finished_handler = g_signal_connect_swapped(
        message, "finished",
        G_CALLBACK(+[](Snapshot* s) { s->feed->server->snapshot_finished(*s); }), snapshot.get());
    // Paused so libsoup sends nothing until answer_snapshot writes the reply.
    soup_server_message_pause(message);
    snapshot->feed->snapshots.push_back(snapshot.get());
    snapshots_.push_back(std::move(snapshot));
}

// Answers `snapshot` if its camera has a picture or has failed; false while it may still
// get one. An answer ends the snapshot.
bool HttpServer::answer_snapshot(Snapshot& snapshot, bool expired) {
    Camera& camera = *snapshot.feed->camera;
    const std::shared_ptr<const Picture> picture = camera.newest();
    const CameraStatus status = camera.status();
    if (!picture && !expired && status.failures == snapshot.failures &&
        status.retry_in.count() == 0) {
        return false;
    }
    SoupServerMessage* message = snapshot.message;
    if (picture) {
        soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
        soup_message_headers_replace(headers, "Content-Type", "image/jpeg");
        soup_message_headers_replace(headers, "Cache-Control", "no-store");
        GBytes* jpeg = picture_bytes(picture);
        soup_message_body_append_bytes(soup_server_message_get_response_body(message), jpeg);
        g_bytes_unref(jpeg);
    } else {
        send_text(message, SOUP_STATUS_SERVICE_UNAVAILABLE,
                  "No picture from camera " + camera.name() + ": " + status.state + "\n");
    }
    // A nonzero handler means the message was paused to wait. The handler is dropped before
    // unpausing, so finishing the message cannot call snapshot_finished for a snapshot freed
    // below.
    if (snapshot.finished_handler != 0) {
        g_signal_handler_disconnect(message, snapshot.finished_handler);
        soup_server_message_unpause(message);
    }
    camera.remove_viewer();
    --viewers_;
    std::erase(snapshot.feed->snapshots, &snapshot);
    g_object_unref(message);
    // Erased last, since this destroys `snapshot`.
    std::erase_if(snapshots_, [&](const auto& s) { return s.get() == &snapshot; });
    return true;
}

// The connection ended before an answer; the place is given back and nothing is sent.
void HttpServer::snapshot_finished(Snapshot& snapshot) {
    g_signal_handler_disconnect(snapshot.message, snapshot.finished_handler);
    snapshot.feed->camera->remove_viewer();
    --viewers_;
    std::erase(snapshot.feed->snapshots, &snapshot);
    g_object_unref(snapshot.message);
    std::erase_if(snapshots_, [&](const auto& s) { return s.get() == &snapshot; });
}

void HttpServer::deliver(Feed& feed) {
    // A real picture makes any placeholder stale. Cleared, it also keeps placeholder() from
    // showing one while the camera merely reconnects.
    feed.placeholder.reset();  // the camera is back
    // The lists are copied because answer_snapshot removes entries from feed.snapshots during the
    // loop.
    for (Stream* stream : std::vector<Stream*>(feed.streams)) {
        // Streams still writing are skipped; wrote_chunk picks up the newest when they finish.
        if (stream->chunks == 0) {
            if (std::shared_ptr<const Picture> picture = feed.camera->newest(stream->last)) {
                send_picture(*stream, std::move(picture));
            }
        }
    }
    for (Snapshot* snapshot : std::vector<Snapshot*>(feed.snapshots)) {
        answer_snapshot(*snapshot, false);
    }
}

// Deadlines of connections, stalled streams, placeholders and waiting snapshots.
void HttpServer::tick() {
    const auto now = Clock::now();
    forget_closed();
    for (auto& [key, peer] : peers_) {
        if (peer.deadline && now > *peer.deadline) {
            // Cleared so each expired connection is shut only once.
            peer.deadline.reset();
            g_socket_shutdown(g_socket_connection_get_socket(peer.connection), TRUE, TRUE, nullptr);
        }
    }
    for (Stream* stream : [&] {
             std::vector<Stream*> all;
             for (const auto& s : streams_) {
                 all.push_back(s.get());
             }
             return all;
         }()) {
        if (stream->chunks > 0) {
            // Streams whose connection was not seen have no socket to shut and are left as they
            // are.
            if (now - stream->progress > limits_.stall_limit && stream->socket != nullptr) {
                stream->progress = now;  // shut once
                g_socket_shutdown(stream->socket, TRUE, TRUE, nullptr);
            }
        } else if (now - stream->sent >= limits_.placeholder_every) {
            if (std::shared_ptr<const Picture> picture = placeholder(*stream->feed)) {
                send_picture(*stream, std::move(picture));
            }
        }
    }
    for (Snapshot* snapshot : [&] {
             std::vector<Snapshot*> all;
             for (const auto& s : snapshots_) {
                 all.push_back(s.get());
             }
             return all;
         }()) {
        // Once past its deadline, a snapshot with no picture is answered with a 503.
        answer_snapshot(*snapshot, now > snapshot->deadline);
    }
}

// The picture that stands in for the camera's while it is away: at its last size, or a
// fixed one before it sent any, saying why. None while it streams, and none while it
// connects unless it was away just before (then the reason stays up meanwhile), so that a
// camera that takes a moment to answer is not called unavailable.
std::shared_ptr<const Picture> HttpServer::placeholder(Feed& feed) {
    const CameraStatus status = feed.camera->status();
    if (status.state == "streaming") {
        return nullptr;
    }
    if (status.state == "connecting" || status.state == "idle") {
        return feed.placeholder;
    }
    const int width = status.last_width > 0 ? status.last_width : kPlaceholderWidth;
    const int height = status.last_height > 0 ? status.last_height : kPlaceholderHeight;
    const std::string key =
        status.state + "\n" + std::to_string(width) + "x" + std::to_string(height);
    if (!feed.placeholder || feed.placeholder_text != key) {
        auto picture = std::make_shared<Picture>();
        picture->jpeg = unavailable_picture(status.state, width, height);
        picture->width = width;
        picture->height = height;
        picture->arrived = Clock::now();
        feed.placeholder = std::move(picture);
        feed.placeholder_text = key;
    }
    return feed.placeholder;
}

// Draws two lines of text, light on dark grey, centred on an RGB canvas, and encodes it as JPEG.
// Each set glyph dot becomes a square of `cell` by `cell` pixels.
std::vector<std::uint8_t> unavailable_picture(const std::string& reason, int width, int height) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3, 48);
    const std::string lines[2] = {"Camera unavailable:", reason};
    // The larger line fills at most nine tenths of the width.
    std::size_t longest = std::max(lines[0].size(), lines[1].size());
    // The cell is chosen so the longest line, at kAboutGlyphColumns plus one spacing column per
    // character, spans at most nine tenths of the width.
    int cell = static_cast<int>(width * 9 / 10 /
                                (std::max<std::size_t>(longest, 1) * (kAboutGlyphColumns + 1)));
    // The cell is at least 1 and also capped by the height so both lines fit. Pixels that still
    // fall outside are clipped below.
    cell = std::clamp(cell, 1, std::max(1, height / (3 * (kAboutGlyphRows + 2))));
    const int line_height = (kAboutGlyphRows + 3) * cell;
    // Starts one line height above the middle, so the two lines sit around the centre.
    int y = height / 2 - line_height;
    for (const std::string& line : lines) {
        const int line_width = static_cast<int>(line.size()) * (kAboutGlyphColumns + 1) * cell;
        // A line wider than the picture starts at 0 and is clipped on the right.
        int x = std::max(0, (width - line_width) / 2);
        for (const char c : line) {
            const AboutGlyph& glyph = about_glyph(c);
            for (int row = 0; row < kAboutGlyphRows; ++row) {
                for (int column = 0; column < kAboutGlyphColumns; ++column) {
                    // Each glyph row is a bit mask with the leftmost column in bit 0x10.
                    if ((glyph[row] & (0x10 >> column)) == 0) {
                        continue;
                    }
                    for (int dy = 0; dy < cell; ++dy) {
                        for (int dx = 0; dx < cell; ++dx) {
                            const int px = x + column * cell + dx;
                            const int py = y + row * cell + dy;
                            if (px >= 0 && px < width && py >= 0 && py < height) {
                                std::uint8_t* pixel =
                                    &rgb[(static_cast<std::size_t>(py) * width + px) * 3];
                                pixel[0] = 240;
                                pixel[1] = 240;
                                pixel[2] = 240;
                            }
                        }
                    }
                }
            }
            x += (kAboutGlyphColumns + 1) * cell;
        }
        y += line_height;
    }
    return encode_jpeg_rgb(rgb.data(), width, height, kPlaceholderQuality);
}

std::string cameras_json(const std::vector<Camera*>& cameras) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Camera* camera : cameras) {
        const CameraStatus status = camera->status();
        list.push_back({{"name", camera->name()},
                        {"host", camera->host()},
                        {"port", camera->port()},
                        {"state", status.state},
                        {"width", status.width},
                        {"height", status.height},
                        {"fps", std::round(status.fps * 10) / 10},
                        {"viewers", status.viewers},
                        {"retry_in", (status.retry_in.count() + 999) / 1000}});
    }
    // Texts from a phonebook may hold bytes that are not UTF-8: replaced, not refused.
    return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace vantik::bridge
