/*
 * Serves each camera's pictures and sound to browser pages over WebSockets under
 * "/socket/<camera>", and takes talk-back sound from at most one page per camera. Every camera
 * gets a Feed that listens on the camera's connection thread, builds each binary message once
 * there and posts it to the HTTP main loop, where each Client (one page's socket) is served. Flow
 * control per page has two sides: the page's acknowledgements cap the pictures and bytes in
 * flight, while the kernel's unsent queue holds pictures back so that only the newest one waits. A
 * one-second timer sends every page its camera's state and closes pages that stall. attach() hooks
 * the Feeds to the cameras and the server; the destructor unhooks them before dropping every page.
 */
#include "bridge/camera_socket.h"

#include <libsoup/soup.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "bridge/talk_line.h"

namespace vantik::bridge {

namespace {

// Message types in the first byte of each binary message.
constexpr std::uint8_t kPictureMessage = 1;
constexpr std::uint8_t kSoundMessage = 2;
constexpr std::uint8_t kTalkMessage = 3;
// Picture header: type at 0, bytes 1 to 3 zero, picture number at 4, arrival time as a double at
// 8, width at 16, height at 18. Sound header: type, channel count, then the sample rate at 2. A
// talk message has its samples from byte 2 on; only its type byte is read.
constexpr std::size_t kPictureHeader = 20;
constexpr std::size_t kSoundHeader = 6;
constexpr std::size_t kTalkHeader = 2;
// A page acknowledges every fourth picture and any picture within a quarter of a second,
// so that its acknowledgements cost the bridge little; up to eight pictures may be on
// their way.
constexpr std::uint64_t kPicturesInFlight = 8;
// Sound goes to a page only while its unacknowledged bytes, pictures and sound together, stay
// below 1 MiB; blocks beyond that are dropped, not queued.
constexpr std::uint64_t kSoundWindow = 1024 * 1024;
constexpr guint kRetry = 20;                     // ms before a held picture is tried again
constexpr guint64 kLargestIncoming = 64 * 1024;  // about 0.4 s of 44.1 kHz stereo
constexpr guint kStateInterval = 1000;           // ms
constexpr guint kKeepAlive = 15;                 // s between pings

using Bytes = std::shared_ptr<GBytes>;

// The GBytes takes over the g_malloc'd buffer; it is released when the last holder, such as a
// posted task or a client's `waiting`, lets go.
Bytes take_bytes(std::uint8_t* data, std::size_t size) {
    return Bytes(g_bytes_new_take(data, size), g_bytes_unref);
}

// Little-endian, low byte first, and only the low 16 bits: 0x1234 is written as 34 12. put_u32
// writes 0x01020304 as 04 03 02 01.
void put_u16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
    put_u16(at, value & 0xFFFF);
    put_u16(at + 2, value >> 16);
}

// Milliseconds since 1970 at which `arrived` (a steady-clock time) happened.
double wall_milliseconds(Clock::time_point arrived) {
    // Takes the picture's age on the steady clock away from the wall clock's present: a picture
    // 250 ms old when the wall clock reads 1,000,000 ms gets 999,750.
    const auto since =
        std::chrono::system_clock::now().time_since_epoch() -
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - arrived);
    return std::chrono::duration<double, std::milli>(since).count();
}

// The picture number goes out as its low 32 bits and width and height as their low 16 bits.
Bytes picture_message(const Picture& picture) {
    const std::size_t size = kPictureHeader + picture.jpeg.size();
    auto* data = static_cast<std::uint8_t*>(g_malloc0(size));
    data[0] = kPictureMessage;
    put_u32(data + 4, static_cast<std::uint32_t>(picture.number));
    const double arrived = wall_milliseconds(picture.arrived);
    std::memcpy(data + 8, &arrived, 8);  // IEEE double, little-endian on every host we build
    put_u16(data + 16, static_cast<std::uint32_t>(picture.width));
    put_u16(data + 18, static_cast<std::uint32_t>(picture.height));
    std::memcpy(data + kPictureHeader, picture.jpeg.data(), picture.jpeg.size());
    return take_bytes(data, size);
}

// One sample is two bytes: 512 stereo frames make 1024 samples and a message of 6 + 2048 = 2054
// bytes.
Bytes sound_message(const SoundBlock& block) {
    const std::size_t samples = block.frames * static_cast<std::size_t>(block.channels);
    const std::size_t size = kSoundHeader + samples * 2;
    auto* data = static_cast<std::uint8_t*>(g_malloc(size));
    data[0] = kSoundMessage;
    data[1] = static_cast<std::uint8_t>(block.channels);
    put_u32(data + 2, static_cast<std::uint32_t>(block.sample_rate));
    std::memcpy(data + kSoundHeader, block.samples, samples * 2);
    return take_bytes(data, size);
}

// ASCII case only, through g_ascii_tolower.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    return text;
}

// Bytes written that the kernel has not sent yet. This and delivered_bytes() are what the
// kernel says of the page's connection: the page's own acknowledgements say what it has
// received, but a hostile peer can acknowledge what it never read; this it cannot fake.
int unsent_bytes(GSocket* socket) {
    int unsent = 0;
    // A failed query reads as 0, which counts as not backlogged.
    return ioctl(g_socket_get_fd(socket), SIOCOUTQNSD, &unsent) == 0 ? unsent : 0;
}

// Bytes the page's side has taken into its kernel, read by the page or not.
std::uint64_t delivered_bytes(GSocket* socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    // A failed query reads as 0.
    return getsockopt(g_socket_get_fd(socket), IPPROTO_TCP, TCP_INFO, &info, &size) == 0
               ? info.tcpi_bytes_acked
               : 0;
}

struct Feed;

// One page's socket. Lives on the main loop's thread.
struct Client {
    Feed* feed = nullptr;
    SoupWebsocketConnection* socket = nullptr;
    GSocket* kernel = nullptr;  // the connection's socket, to ask the kernel about it
    // Counters since the socket opened; an acknowledged count is kept between its old value and
    // the sent count.
    std::uint64_t pictures_sent = 0;
    std::uint64_t pictures_acked = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_acked = 0;
    Clock::time_point progress;    // last acknowledgement, or a send into an empty pipe
    std::uint64_t delivered = 0;   // delivered_bytes() when last looked at
    Clock::time_point delivering;  // last seen delivering, or with nothing to deliver
    Bytes waiting;                 // the newest picture not sent yet
    GSource* retry = nullptr;      // while `waiting` waits for the kernel to send the last one
    bool listening = false;
};

}  // namespace

// State shared by every Feed. `sockets` counts open pages over all cameras and is checked against
// max_sockets before an upgrade; `timer` is created with the first page.
struct CameraSockets::Impl {
    SocketOptions options;
    HttpServer* http = nullptr;
    GSource* timer = nullptr;
    std::vector<std::shared_ptr<Feed>> feeds;
    int sockets = 0;

    Feed* find(const std::string& path);
};

namespace {

// A camera's pictures and sound, handed from its connection thread to its pages.
struct Feed : CameraListener, std::enable_shared_from_this<Feed> {
    Feed(Camera* camera_in, CameraSockets::Impl* hub_in) : camera(camera_in), hub(hub_in) {}

    Camera* const camera;
    CameraSockets::Impl* const hub;
    HttpServer* http = nullptr;
    // Atomic because the connection thread reads them to skip building messages nobody wants; the
    // client list itself is only touched on the main loop's thread.
    std::atomic<int> clients_count{0};
    std::atomic<int> listening_count{0};
    // Main loop's thread only.
    bool closed = false;
    std::vector<Client*> clients;
    Client* talker = nullptr;

    // Runs on the connection thread. The message is built once and shared by every page; the
    // posted task holds the Feed alive and does nothing once the Feed is closed.
    void on_picture(const std::shared_ptr<const Picture>& picture) override {
        if (clients_count.load() == 0) {
            return;
        }
        Bytes message = picture_message(*picture);
        http->post([self = shared_from_this(), message] {
            if (self->closed) {
                return;
            }
            for (Client* client : self->clients) {
                self->offer_picture(*client, message);
            }
        });
    }

    // Only mono or stereo blocks are sent. A page gets a block only while it listens and its byte
    // window has room; unlike pictures, a missed block is not kept for later.
    void on_sound(const SoundBlock& block) override {
        if (listening_count.load() == 0 || block.channels < 1 || block.channels > 2) {
            return;
        }
        Bytes message = sound_message(block);
        http->post([self = shared_from_this(), message] {
            if (self->closed) {
                return;
            }
            for (Client* client : self->clients) {
                if (client->listening && client->bytes_sent - client->bytes_acked < kSoundWindow) {
                    self->send(*client, message, false);
                }
            }
        });
    }

    // The talk line opened or closed (the connection's thread).
    void on_talk_format(SoundFormat format) {
        // Only the current talker is told; with no talker the change is not announced.
        http->post([self = shared_from_this(), format] {
            if (self->closed || self->talker == nullptr) {
                return;
            }
            nlohmann::json talk = {{"type", "talk"}};
            if (format.channels != 0) {
                talk["state"] = "open";
                talk["rate"] = format.sample_rate;
                talk["channels"] = format.channels;
            } else {
                talk["state"] = "closed";
            }
            send_text(*self->talker, talk);
        });
    }

    // Messages go only to open sockets. `bytes_sent` counts whole messages, headers included, in
    // the same units the page acknowledges.
    void send(Client& client, const Bytes& message, bool picture) {
        if (soup_websocket_connection_get_state(client.socket) != SOUP_WEBSOCKET_STATE_OPEN) {
            return;
        }
        // When nothing was outstanding, the stall clock restarts at this send, so an idle spell
        // before it is not counted as a stall.
        if (client.bytes_sent == client.bytes_acked) {
            client.progress = Clock::now();
        }
        soup_websocket_connection_send_message(client.socket, SOUP_WEBSOCKET_DATA_BINARY,
                                               message.get());
        client.bytes_sent += g_bytes_get_size(message.get());
        if (picture) {
            ++client.pictures_sent;
        }
    }

    // A picture goes out once the last one has left for the network, so that on a slow link
    // at most one picture waits in the kernel and the page gets the newest, not a backlog.
    static bool backlogged(const Client& client) { return unsent_bytes(client.kernel) > 0; }

    // Either sends the picture now or keeps it as the one waiting, replacing any older waiting
    // picture.
    void offer_picture(Client& client, const Bytes& message) {
        // Eight pictures unacknowledged: the next acknowledgement in on_text offers the waiting
        // one again.
        if (client.pictures_sent - client.pictures_acked >= kPicturesInFlight) {
            client.waiting = message;  // newest wins; the next acknowledgement sends it
        } else if (backlogged(client)) {
            client.waiting = message;
            retry_later(client);
        } else {
            // This picture is newer than any waiting one, which is dropped.
            client.waiting.reset();
            send(client, message, true);
        }
    }

    // Tries the waiting picture again shortly: the kernel says nothing when it has sent.
    void retry_later(Client& client) {
        // At most one retry timer per client.
        if (client.retry != nullptr) {
            return;
        }
        client.retry = g_timeout_source_new(kRetry);
        g_source_set_callback(
            client.retry,
            [](gpointer data) -> gboolean {
                auto& retried = *static_cast<Client*>(data);
                // Cleared before offering so that offer_picture can arm a new timer if the kernel
                // is still backlogged.
                g_source_unref(retried.retry);
                retried.retry = nullptr;
                if (retried.waiting) {
                    Bytes waiting = retried.waiting;
                    // A copy, because offer_picture resets `waiting` when it sends and would
                    // otherwise release the bytes it is sending.
                    retried.feed->offer_picture(retried, waiting);
                }
                return G_SOURCE_REMOVE;
            },
            &client, nullptr);
        // Attached to the calling thread's default context, so the callback runs on the main
        // loop's thread with the clients.
        g_source_attach(client.retry, g_main_context_get_thread_default());
    }

    // Invalid UTF-8 in the texts is replaced rather than raising an exception.
    static void send_text(Client& client, const nlohmann::json& message) {
        if (soup_websocket_connection_get_state(client.socket) == SOUP_WEBSOCKET_STATE_OPEN) {
            const std::string text =
                message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            soup_websocket_connection_send_text(client.socket, text.c_str());
        }
    }

    // Built per page because the "talker" field is "you" for the talker, "other" for the rest, and
    // empty with no talker. fps is rounded to one decimal: 12.34 becomes 12.3.
    nlohmann::json state_for(const Client& client) const {
        const CameraStatus status = camera->status();
        return {
            {"type", "state"},
            {"state", status.state},
            {"width", status.width},
            {"height", status.height},
            {"fps", std::round(status.fps * 10) / 10},
            {"viewers", status.viewers},
            {"sound", {{"rate", status.sound.sample_rate}, {"channels", status.sound.channels}}},
            {"talker", talker == nullptr ? "" : (talker == &client ? "you" : "other")}};
    }

    void send_states() {
        for (Client* client : clients) {
            send_text(*client, state_for(*client));
        }
    }

    // Only the current talker can stop. The line is flushed and the camera told before the
    // confirmation; then every page gets the new state.
    void stop_talking(Client& client) {
        if (talker != &client) {
            return;
        }
        talker = nullptr;
        camera->talk_line()->flush();
        camera->set_talking(false);
        send_text(client, {{"type", "talk"}, {"state", "closed"}});
        send_states();
    }

    // Off on this bridge: refused. Another page talking: busy. The same page asking again is
    // answered as if it were new.
    void start_talking(Client& client) {
        if (!hub->options.talk) {
            send_text(client,
                      {{"type", "talk"},
                       {"state", "refused"},
                       {"reason", "Talk-back is off on this bridge (start it with --talk)"}});
            return;
        }
        if (talker != nullptr && talker != &client) {
            send_text(client, {{"type", "talk"}, {"state", "busy"}});
            return;
        }
        talker = &client;
        camera->set_talking(true);
        const SoundFormat format = camera->talk_line()->format();
        // With the line's format known, the page may send at once; otherwise it is told to wait,
        // and on_talk_format sends "open" once the line opens.
        if (format.channels != 0) {
            send_text(client, {{"type", "talk"},
                               {"state", "open"},
                               {"rate", format.sample_rate},
                               {"channels", format.channels}});
        } else {
            send_text(client, {{"type", "talk"}, {"state", "waiting"}});
        }
        send_states();
    }

    void on_text(Client& client, const char* data, std::size_t size) {
        // Parsed without exceptions; bad JSON yields a discarded value that fails the object check
        // and is ignored.
        const nlohmann::json message = nlohmann::json::parse(data, data + size, nullptr, false);
        if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) {
            return;
        }
        const std::string type = message["type"];
        if (type == "ack") {
            // Keeps an acknowledgement between the old count and what was sent: with 10 sent and 4
            // acknowledged, 12 becomes 10, 2 stays 4, and a missing or negative value stays 4.
            const auto count = [&](const char* key, std::uint64_t sent, std::uint64_t old) {
                const auto it = message.find(key);
                if (it == message.end() || !it->is_number_unsigned()) {
                    return old;
                }
                return std::clamp(it->get<std::uint64_t>(), old, sent);
            };
            const std::uint64_t bytes = count("bytes", client.bytes_sent, client.bytes_acked);
            client.pictures_acked = count("pictures", client.pictures_sent, client.pictures_acked);
            // Only bytes that move forward count as progress for the stall check.
            if (bytes != client.bytes_acked) {
                client.bytes_acked = bytes;
                client.progress = Clock::now();
            }
            // The acknowledgement may have made room for the waiting picture.
            if (client.waiting) {
                Bytes waiting = client.waiting;
                offer_picture(client, waiting);
            }
        } else if (type == "sound" && message.contains("on") && message["on"].is_boolean()) {
            const bool on = message["on"];
            // The counter changes only on a real switch, so repeated messages do not count twice.
            if (on != client.listening) {
                client.listening = on;
                listening_count += on ? 1 : -1;
            }
        } else if (type == "talk" && message.contains("on") && message["on"].is_boolean()) {
            if (message["on"]) {
                start_talking(client);
            } else {
                stop_talking(client);
            }
        }
    }

    void on_binary(Client& client, const std::uint8_t* data, std::size_t size) {
        // Binary messages are only taken from the current talker, and as talk messages.
        if (size < kTalkHeader || data[0] != kTalkMessage || talker != &client) {
            return;
        }
        TalkLine& line = *camera->talk_line();
        const SoundFormat format = line.format();
        // Ignored until the talk line has a format.
        if (format.channels == 0) {
            return;
        }
        // Rounded down to whole frames: a 1004-byte message holds 501 samples, cut to 500 for
        // stereo.
        std::size_t samples = (size - kTalkHeader) / 2;
        samples -= samples % static_cast<std::size_t>(format.channels);
        line.write(reinterpret_cast<const std::int16_t*>(data + kTalkHeader), samples);
    }
};

// Text messages carry control JSON; binary ones carry talk sound.
void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
    auto& client = *static_cast<Client*>(data);
    gsize size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(g_bytes_get_data(message, &size));
    if (type == SOUP_WEBSOCKET_DATA_TEXT) {
        client.feed->on_text(client, reinterpret_cast<const char*>(bytes), size);
    } else {
        client.feed->on_binary(client, bytes, size);
    }
}

// Forgets the client; its socket is closed or about to be.
void drop_client(Client* client) {
    Feed& feed = *client->feed;
    // Talking stops first, while the client is still listed, so its state change reaches every
    // page.
    feed.stop_talking(*client);
    std::erase(feed.clients, client);
    --feed.clients_count;
    if (client->listening) {
        --feed.listening_count;
    }
    --feed.hub->sockets;
    feed.camera->remove_viewer();
    // The retry timer is destroyed so its callback cannot reach the deleted client.
    if (client->retry != nullptr) {
        g_source_destroy(client->retry);
        g_source_unref(client->retry);
    }
    // Handlers go before the last reference, so no later signal reaches the freed client.
    g_signal_handlers_disconnect_by_data(client->socket, client);
    g_object_unref(client->socket);
    g_object_unref(client->kernel);
    delete client;
}

void on_closed(SoupWebsocketConnection*, gpointer data) {
    drop_client(static_cast<Client*>(data));
}

// The text is copied into the response.
void refuse(SoupServerMessage* message, guint status, const char* text) {
    soup_server_message_set_status(message, status, nullptr);
    soup_server_message_set_response(message, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text,
                                     std::strlen(text));
}

// Before the upgrade: the Origin, the camera, the room and the admission.
void check_request(CameraSockets::Impl& hub, SoupServerMessage* message, const std::string& path) {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    const char* host = soup_message_headers_get_one(headers, "Host");
    if (origin == nullptr || host == nullptr || !same_origin(origin, host)) {
        refuse(message, SOUP_STATUS_FORBIDDEN,
               "WebSocket refused: it must come from this bridge's own page\n");
        return;
    }
    if (hub.find(path) == nullptr) {
        refuse(message, SOUP_STATUS_NOT_FOUND, "No such camera\n");
        return;
    }
    // The count rises only in open_socket, so this check guards the upgrade.
    if (hub.sockets >= hub.options.max_sockets) {
        refuse(message, SOUP_STATUS_SERVICE_UNAVAILABLE, "Too many viewers\n");
        return;
    }
    // Pictures are JPEG already: compressing them again would cost time for nothing.
    soup_message_headers_remove(headers, "Sec-WebSocket-Extensions");
}

gboolean on_timer(gpointer data);

// The camera is looked up again because it was checked before the upgrade. Without the kernel
// socket there is no flow control, so such a page is closed.
void open_socket(CameraSockets::Impl& hub, SoupWebsocketConnection* socket, GSocket* kernel,
                 const std::string& path) {
    Feed* feed = hub.find(path);
    if (feed == nullptr || kernel == nullptr) {
        soup_websocket_connection_close(socket, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, nullptr);
        return;
    }
    if (hub.timer == nullptr) {
        // The states go out every second from a timer of the HTTP thread's main loop.
        hub.timer = g_timeout_source_new(kStateInterval);
        g_source_set_callback(hub.timer, on_timer, &hub, nullptr);
        g_source_attach(hub.timer, g_main_context_get_thread_default());
    }
    auto* client = new Client;
    client->feed = feed;
    client->socket = static_cast<SoupWebsocketConnection*>(g_object_ref(socket));
    client->kernel = static_cast<GSocket*>(g_object_ref(kernel));
    // Both stall clocks start at opening.
    client->progress = Clock::now();
    client->delivering = client->progress;
    soup_websocket_connection_set_max_incoming_payload_size(socket, kLargestIncoming);
    soup_websocket_connection_set_keepalive_interval(socket, kKeepAlive);
    g_signal_connect(socket, "message", G_CALLBACK(on_message), client);
    g_signal_connect(socket, "closed", G_CALLBACK(on_closed), client);
    feed->clients.push_back(client);
    ++feed->clients_count;
    ++hub.sockets;
    // Paired with remove_viewer in drop_client; the first viewer opens the camera's connection.
    feed->camera->add_viewer();
    Feed::send_text(
        *client, {{"type", "hello"}, {"camera", feed->camera->name()}, {"talk", hub.options.talk}});
    Feed::send_text(*client, feed->state_for(*client));
    // A deadline of now means no waiting: the newest picture, if any, goes out at once, so a new
    // page does not wait for the next one.
    if (std::shared_ptr<const Picture> newest =
            feed->camera->wait_picture(0, Clock::now(), false)) {
        feed->offer_picture(*client, picture_message(*newest));
    }
}

// Every second: sends every page its state, then closes pages that stall.
gboolean on_timer(gpointer data) {
    auto& hub = *static_cast<CameraSockets::Impl*>(data);
    const Clock::time_point now = Clock::now();
    for (const std::shared_ptr<Feed>& feed : hub.feeds) {
        feed->send_states();
        const std::vector<Client*> clients = feed->clients;  // a close may drop one
        for (Client* client : clients) {
            const std::uint64_t delivered = delivered_bytes(client->kernel);
            // A page counts as taking data while the kernel's delivered count moves or nothing is
            // left unsent.
            if (delivered != client->delivered || !Feed::backlogged(*client)) {
                client->delivered = delivered;
                client->delivering = now;
            }
            // A page that reads but does not acknowledge, or one whose side takes nothing
            // while the kernel holds bytes for it, whatever it acknowledges.
            const char* stalled = nullptr;
            if (client->bytes_sent != client->bytes_acked &&
                now - client->progress > hub.options.stall_limit) {
                stalled = "nothing acknowledged for too long";
            } else if (now - client->delivering > hub.options.stall_limit) {
                stalled = "nothing taken for too long";
            }
            // A closing one waits for libsoup to finish closing it.
            if (stalled != nullptr &&
                soup_websocket_connection_get_state(client->socket) == SOUP_WEBSOCKET_STATE_OPEN) {
                soup_websocket_connection_close(client->socket,
                                                SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, stalled);
            }
        }
    }
    // The timer keeps running until the destructor destroys it.
    return G_SOURCE_CONTINUE;
}

}  // namespace

// Paths outside "/socket/" name no camera.
Feed* CameraSockets::Impl::find(const std::string& path) {
    static const std::string kPrefix = "/socket/";
    if (path.compare(0, kPrefix.size(), kPrefix) != 0) {
        return nullptr;
    }
    // The server hands the path decoded or, with raw paths, as sent; either matches.
    const std::string rest = path.substr(kPrefix.size());
    for (const std::shared_ptr<Feed>& feed : feeds) {
        // Matches the decoded name exactly, or its percent-encoding ignoring case: "Front door"
        // matches "/socket/Front door" and "/socket/front%20door".
        if (feed->camera->name() == rest ||
            lower(percent_encode(feed->camera->name())) == lower(rest)) {
            return feed.get();
        }
    }
    return nullptr;
}

bool same_origin(const std::string& origin, const std::string& host) {
    if (host.empty()) {
        return false;
    }
    const std::string want = lower(host);
    const std::string have = lower(origin);
    return have == "http://" + want || have == "https://" + want;
}

// One Feed per camera, held by a shared_ptr so posted tasks can keep it alive past the destructor.
CameraSockets::CameraSockets(std::vector<Camera*> cameras, SocketOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    for (Camera* camera : cameras) {
        impl_->feeds.push_back(std::make_shared<Feed>(camera, impl_.get()));
    }
}

// Listeners are removed first, so no call from a connection thread is running while the clients
// are dropped.
CameraSockets::~CameraSockets() {
    for (const std::shared_ptr<Feed>& feed : impl_->feeds) {
        feed->camera->remove_listener(feed.get());
        feed->camera->talk_line()->set_observer(nullptr);
        while (!feed->clients.empty()) {
            Client* client = feed->clients.back();
            SoupWebsocketConnection* socket = client->socket;
            // An extra reference keeps the socket alive past drop_client's unref, so it can still
            // be closed.
            g_object_ref(socket);
            drop_client(client);
            soup_websocket_connection_close(socket, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
            g_object_unref(socket);
        }
        // Tasks already posted find the Feed closed and do nothing.
        feed->closed = true;
    }
    if (impl_->timer != nullptr) {
        g_source_destroy(impl_->timer);
        g_source_unref(impl_->timer);
    }
}

// Each Feed's server pointer is set before add_listener, because on_picture posts through it.
void CameraSockets::attach(HttpServer& http) {
    Impl* impl = impl_.get();
    impl->http = &http;
    http.add_websocket(
        "/socket/",
        [impl](SoupServerMessage* message, const std::string& path) {
            check_request(*impl, message, path);
        },
        [impl](SoupWebsocketConnection* socket, GSocket* kernel, const std::string& path) {
            open_socket(*impl, socket, kernel, path);
        });
    for (const std::shared_ptr<Feed>& feed : impl_->feeds) {
        feed->http = &http;
        std::weak_ptr<Feed> weak = feed;
        // The observer holds the Feed only weakly, so the talk line does not keep it alive.
        feed->camera->talk_line()->set_observer([weak](SoundFormat format) {
            if (std::shared_ptr<Feed> live = weak.lock()) {
                live->on_talk_format(format);
            }
        });
        feed->camera->add_listener(feed.get());
    }
}

}  // namespace vantik::bridge
