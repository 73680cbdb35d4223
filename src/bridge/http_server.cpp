#include "bridge/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace vantik::bridge {

namespace {

constexpr char kBoundary[] = "vantikpicture";
constexpr std::size_t kStreamBlock = 64 * 1024;
constexpr std::size_t kRequestMemory = 16 * 1024;  // headers of one request, at most
constexpr auto kReaderWait = std::chrono::milliseconds(500);

enum MHD_Result send_text(MHD_Connection* connection, unsigned status, const std::string& text,
                          const char* type = "text/plain; charset=utf-8") {
    MHD_Response* response = MHD_create_response_from_buffer(
        text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const enum MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

// One viewer's MJPEG stream: the picture being sent and how far it has gone.
struct ViewerStream {
    HttpServer* server = nullptr;
    Camera* camera = nullptr;
    std::shared_ptr<const Picture> picture;
    std::uint64_t last = 0;
    std::string head;
    std::size_t offset = 0;  // into head, then the JPEG, then the closing line end
    std::size_t total = 0;
};

ssize_t read_stream(void* cls, std::uint64_t, char* buffer, std::size_t max) {
    auto& stream = *static_cast<ViewerStream*>(cls);
    if (stream.offset == stream.total) {
        std::shared_ptr<const Picture> picture =
            stream.camera->wait_picture(stream.last, Clock::now() + kReaderWait);
        if (stream.server->stopping() || stream.camera->is_shut_down()) {
            return MHD_CONTENT_READER_END_OF_STREAM;
        }
        if (!picture) {
            return 0;  // asked again in a moment
        }
        stream.last = picture->number;
        stream.head = std::string("--") + kBoundary +
                      "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                      std::to_string(picture->jpeg.size()) + "\r\n\r\n";
        stream.total = stream.head.size() + picture->jpeg.size() + 2;
        stream.offset = 0;
        stream.picture = std::move(picture);
    }
    std::size_t written = 0;
    auto copy = [&](const char* data, std::size_t size, std::size_t start) {
        if (stream.offset >= start && stream.offset < start + size && written < max) {
            const std::size_t n = std::min(start + size - stream.offset, max - written);
            std::memcpy(buffer + written, data + (stream.offset - start), n);
            written += n;
            stream.offset += n;
        }
    };
    const auto& jpeg = stream.picture->jpeg;
    copy(stream.head.data(), stream.head.size(), 0);
    copy(reinterpret_cast<const char*>(jpeg.data()), jpeg.size(), stream.head.size());
    copy("\r\n", 2, stream.head.size() + jpeg.size());
    if (stream.offset == stream.total) {
        stream.picture.reset();  // hold no picture while waiting for the next
    }
    return static_cast<ssize_t>(written);
}

void free_stream(void* cls) {
    auto* stream = static_cast<ViewerStream*>(cls);
    stream->camera->remove_viewer();
    stream->server->viewer_gone();
    delete stream;
}

enum MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char*, std::size_t*, void**) {
    return static_cast<enum MHD_Result>(
        static_cast<HttpServer*>(cls)->handle(connection, url, method));
}

std::string html_escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

HttpServer::HttpServer(std::vector<Camera*> cameras, HttpLimits limits)
    : cameras_(std::move(cameras)), limits_(limits) {}

HttpServer::~HttpServer() {
    stop();
}

bool HttpServer::start(const ListenAddress& address, std::string& error) {
    sockaddr_storage storage{};
    unsigned flags =
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
    if (address.host.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(address.port));
        inet_pton(AF_INET6, address.host.c_str(), &v6->sin6_addr);
        flags |= MHD_USE_IPv6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(address.port));
        inet_pton(AF_INET, address.host.c_str(), &v4->sin_addr);
    }
    // Streams and snapshots, plus room for the status page and the JSON list.
    const auto connections = static_cast<unsigned>(limits_.max_viewers + 16);
    daemon_ = MHD_start_daemon(
        flags, static_cast<std::uint16_t>(address.port), nullptr, nullptr, &on_request, this,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&storage),
        MHD_OPTION_CONNECTION_LIMIT, connections, MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(limits_.stall_limit.count()), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kRequestMemory, MHD_OPTION_THREAD_STACK_SIZE, static_cast<std::size_t>(256 * 1024),
        MHD_OPTION_END);
    if (daemon_ == nullptr) {
        error = "can't listen for HTTP on " + address.text();
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : address.port;
    return true;
}

void HttpServer::stop() {
    stopping_ = true;
    if (daemon_ != nullptr) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
}

Camera* HttpServer::find(const std::string& name) const {
    for (Camera* camera : cameras_) {
        if (camera->name() == name) {
            return camera;
        }
    }
    return nullptr;
}

bool HttpServer::take_viewer_place() {
    if (viewers_.fetch_add(1) >= limits_.max_viewers) {
        viewers_.fetch_sub(1);
        return false;
    }
    return true;
}

void HttpServer::viewer_gone() {
    viewers_.fetch_sub(1);
}

int HttpServer::handle(MHD_Connection* connection, const std::string& url,
                       const std::string& method) {
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
        return send_text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET and HEAD\n");
    }
    if (url == "/") {
        return serve_status_page(connection);
    }
    if (url == "/cameras") {
        return serve_cameras(connection);
    }
    // The name between "/camera/" and the last part; it may hold "/" once decoded.
    const std::string prefix = "/camera/";
    for (const std::string tail : {"/stream.mjpg", "/snapshot.jpg"}) {
        if (url.rfind(prefix, 0) == 0 && ends_with(url, tail) &&
            url.size() > prefix.size() + tail.size()) {
            Camera* camera =
                find(url.substr(prefix.size(), url.size() - prefix.size() - tail.size()));
            if (camera == nullptr) {
                return send_text(connection, MHD_HTTP_NOT_FOUND, "No such camera\n");
            }
            return tail == "/stream.mjpg" ? serve_stream(connection, *camera)
                                          : serve_snapshot(connection, *camera);
        }
    }
    return send_text(connection, MHD_HTTP_NOT_FOUND, "Not found\n");
}

int HttpServer::serve_stream(MHD_Connection* connection, Camera& camera) {
    if (!take_viewer_place()) {
        return send_text(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "Too many viewers\n");
    }
    auto* stream = new ViewerStream;
    stream->server = this;
    stream->camera = &camera;
    camera.add_viewer();
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock,
                                                               &read_stream, stream, &free_stream);
    if (response == nullptr) {
        free_stream(stream);
        return MHD_NO;
    }
    MHD_add_response_header(
        response, MHD_HTTP_HEADER_CONTENT_TYPE,
        (std::string("multipart/x-mixed-replace; boundary=") + kBoundary).c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const enum MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

int HttpServer::serve_snapshot(MHD_Connection* connection, Camera& camera) {
    if (!take_viewer_place()) {
        return send_text(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "Too many viewers\n");
    }
    camera.add_viewer();
    const std::shared_ptr<const Picture> picture =
        camera.wait_picture(0, Clock::now() + limits_.snapshot_wait, true);
    const std::string state = camera.status().state;
    camera.remove_viewer();
    viewer_gone();
    if (!picture) {
        return send_text(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                         "No picture from camera " + camera.name() + ": " + state + "\n");
    }
    MHD_Response* response = MHD_create_response_from_buffer(
        picture->jpeg.size(), const_cast<std::uint8_t*>(picture->jpeg.data()),
        MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "image/jpeg");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const enum MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

int HttpServer::serve_cameras(MHD_Connection* connection) {
    return send_text(connection, MHD_HTTP_OK, cameras_json(cameras_), "application/json");
}

int HttpServer::serve_status_page(MHD_Connection* connection) {
    return send_text(connection, MHD_HTTP_OK, status_page(cameras_), "text/html; charset=utf-8");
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
                        {"viewers", status.viewers}});
    }
    // Texts from a phonebook may hold bytes that are not UTF-8: replaced, not refused.
    return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string status_page(const std::vector<Camera*>& cameras) {
    std::string html = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Vantik bridge</title>
<style>
body{font-family:sans-serif;margin:1.5em;background:#f4f4f4;color:#222}
.cams{display:flex;flex-wrap:wrap;gap:1em}
.cam{background:#fff;border:1px solid #ccc;border-radius:6px;padding:.8em;width:340px}
.cam h2{font-size:1.1em;margin:0 0 .3em}
.state{font-size:.9em;color:#555;margin-bottom:.5em}
.cam img{width:320px;height:240px;background:#333;display:block;object-fit:contain}
.links{font-size:.85em;margin-top:.4em}
</style></head><body>
<h1>Vantik bridge</h1>
<div class="cams">
)";
    std::size_t index = 0;
    for (const Camera* camera : cameras) {
        const std::string name = html_escape(camera->name());
        const std::string path = "/camera/" + percent_encode(camera->name());
        html += "<div class=\"cam\"><h2>" + name + "</h2>\n<div class=\"state\" id=\"state" +
                std::to_string(index) + "\">" + html_escape(camera->status().state) +
                "</div>\n<img src=\"" + path + "/stream.mjpg\" alt=\"" + name +
                "\">\n<div class=\"links\"><a href=\"" + path +
                "/snapshot.jpg\">snapshot</a> &middot; rtsp path /" +
                html_escape(percent_encode(camera->name())) + "</div></div>\n";
        ++index;
    }
    html += R"(</div>
<script>
async function refresh() {
  try {
    const cameras = await (await fetch('/cameras')).json();
    cameras.forEach((c, i) => {
      const cell = document.getElementById('state' + i);
      if (cell) cell.textContent = c.state + (c.width ? ' \u00b7 ' + c.width + 'x' + c.height +
        ' \u00b7 ' + c.fps + ' fps' : '') + ' \u00b7 ' + c.viewers + ' viewers';
    });
  } catch (e) {}
}
refresh();
setInterval(refresh, 2000);
</script>
</body></html>
)";
    return html;
}

}  // namespace vantik::bridge
