#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/connection/connection_state.h"
#include "core/protocol/catalogue.h"
#include "core/protocol/connect_race.h"
#include "core/protocol/handshake.h"
#include "platform/ip_address.h"

namespace vantik {

namespace {

// The view's password question in the shape the login expects. The time the question takes
// moves the login's deadline back.
class ViewPasswordPrompt : public PasswordPrompt {
public:
    ViewPasswordPrompt(ConnectionView& view, Transport& transport)
        : view_(view), transport_(transport) {}

    std::optional<PasswordAnswer> ask_password(const std::string& initial, std::size_t /*capacity*/,
                                               bool save) override {
        std::string text = initial;
        const auto asked = std::chrono::steady_clock::now();
        const bool answered = view_.ask_password(text, save);
        if (transport_.deadline != std::chrono::steady_clock::time_point::max()) {
            transport_.deadline += std::chrono::steady_clock::now() - asked;
        }
        if (!answered) {
            cancelled_ = true;
            return std::nullopt;
        }
        return PasswordAnswer{std::move(text), save};
    }

    void password_refused() override { view_.on_password_refused(); }

    // The user (or the view for them) declined to give a password.
    bool cancelled() const { return cancelled_; }

private:
    ConnectionView& view_;
    Transport& transport_;
    bool cancelled_ = false;
};

class ViewErrorReport : public ErrorReport {
public:
    explicit ViewErrorReport(ConnectionView& view) : view_(view) {}
    void show_error(const std::string& text, const std::string& title) override {
        view_.on_connect_error(text, title);
    }

private:
    ConnectionView& view_;
};

void mark_ended(ConnectionShared& shared) {
    {
        std::lock_guard lock(shared.ended_mutex);
        shared.ended = true;
    }
    shared.ended_changed.notify_all();
}

void publish_counters(Connection& connection) {
    connection.shared->bytes_received.store(connection.transport->bytes_received,
                                            std::memory_order_relaxed);
    connection.shared->bytes_sent.store(connection.transport->bytes_sent,
                                        std::memory_order_relaxed);
}

// The pause of a pass in which nothing happened: up to 50 ms, ended early by a readable
// socket (unless the link is lost) or a waiting command.
void idle_pause(Connection& connection, const ConnectionLoopState& state) {
    const int wake_fd = connection.shared->commands.wake_fd();
    if (connection.idle == IdleStrategy::fixed_sleep || wake_fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdlePauseMs));
        return;
    }
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {connection.transport->sock, POLLIN, 0}};
    const nfds_t count = state.lost ? 1 : 2;
    while (poll(fds, count, kIdlePauseMs) < 0 && errno == EINTR) {
    }
}

// One pass of the loop: at most one command, one message, the keep-alive, one captured
// block. Returns true when the pass did something (no pause follows).
bool run_loop_pass(Connection& connection, ConnectionLoopState& state) {
    bool busy = false;
    if (std::optional<ConnectionCommand> command = connection.shared->commands.take()) {
        execute_command(connection, state, *command);
        if (state.quit) {
            return true;
        }
        busy = true;
    }
    if (state.lost) {
        return busy;
    }
    // A message arrives in steps, with the commands of the passes between them: a server
    // that stalls half-way through a frame holds up no window. A half message that is not
    // whole within the keep-alive limit of its first byte loses the link.
    if (state.reader.started() || transport_wait_readable(*connection.transport, 0)) {
        const std::uint32_t before = connection.transport->bytes_received;
        Message message;
        switch (receive_step(*connection.transport, state.reader, message)) {
            case ReceiveStep::complete:
                dispatch_message(connection, state, message);
                busy = true;
                break;
            case ReceiveStep::failed:
                report_lost(connection, state);
                return true;
            case ReceiveStep::pending:
                busy = busy || connection.transport->bytes_received != before;
                break;
        }
    }
    const std::uint32_t now = connection.ticks();
    if (static_cast<std::uint32_t>(now - state.last_keepalive_received) > kKeepaliveTimeout) {
        report_lost(connection, state);
    }
    if (!state.lost &&
        static_cast<std::uint32_t>(now - state.last_keepalive_sent) >= kKeepaliveInterval) {
        send_simple_message(*connection.transport, kClassAux, kKindKpAl);
        state.last_keepalive_sent = now;
        busy = true;
    }
    if (!state.lost && send_captured_audio(connection, state)) {
        return true;
    }
    return busy;
}

void open_client_window(Connection& connection, ConnectionLoopState& state) {
    const ContactFields contact = connection.contact->get();
    ClientWindowSetup setup;
    setup.title = contact.name + " - Vantik 2";
    setup.audio_rx_format = contact.audio_rx_format;
    setup.audio_tx_format = contact.audio_tx_format;
    setup.zip = connection.transport->compression_off == 0;
    connection.view->on_client_window_open(std::move(setup));
    send_to_server(connection, state, kClassVidS, kKindRqLs);
    send_to_server(connection, state, kClassARxS, kKindDsRq);
    send_to_server(connection, state, kClassATxS, kKindDsRq);
}

// Every wait of the link watches the client window's close, and each message must be
// sent or received whole within `timeout_ms` of its first byte.
void bound_transport(Connection& connection, int timeout_ms) {
    Transport& transport = *connection.transport;
    transport.cancel_fd = connection.shared->commands.close_fd();
    transport.message_timeout_ms = timeout_ms;
    transport.payload_limit = server_payload_limit;
}

}  // namespace

void report_lost(Connection& connection, ConnectionLoopState& state) {
    state.lost = true;
    connection.view->on_connection_lost();
}

void report_protocol_error(Connection& connection, ConnectionLoopState& state,
                           const std::string& text) {
    if (state.lost) {
        return;
    }
    connection.view->on_protocol_error(text);
    report_lost(connection, state);
}

void dispatch_message(Connection& connection, ConnectionLoopState& state, Message& message) {
    switch (message.class_code) {
        case kClassAux:
            handle_aux_message(connection, state, message);
            break;
        case kClassVidS:
            handle_video_message(connection, state, message);
            break;
        case kClassARxS:
            handle_audio_rx_message(connection, state, message);
            break;
        case kClassATxS:
            handle_audio_tx_message(connection, state, message);
            break;
        default:
            break;
    }
}

void send_to_server(Connection& connection, const ConnectionLoopState& state, FourCC class_code,
                    FourCC kind_code, std::span<const std::uint8_t> payload) {
    if (state.lost || connection.transport->failed) {
        return;
    }
    send_message(*connection.transport, OutgoingMessage{class_code, kind_code, payload});
}

std::unique_ptr<Transport> resolve_and_connect(ConnectionView& view, const std::string& host,
                                               int port, int cancel_fd, int attempt_timeout_ms,
                                               std::chrono::steady_clock::time_point deadline) {
    const std::vector<IpAddress> addresses = resolve_host(host);
    if (addresses.empty()) {
        view.on_connect_error("Can't resolve " + host, "Error");
        return nullptr;
    }
    if (std::unique_ptr<Transport> transport =
            connect_race(addresses, port, cancel_fd, attempt_timeout_ms, deadline)) {
        return transport;
    }
    pollfd cancel{cancel_fd, POLLIN, 0};
    const bool cancelled = cancel_fd >= 0 && ::poll(&cancel, 1, 0) == 1;
    if (!cancelled && std::chrono::steady_clock::now() < deadline) {
        view.on_connect_error("Can't connect to " + host, "Error");
    }
    return nullptr;
}

std::string login_timeout_text(int login_timeout_ms) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", login_timeout_ms / 1000.0);
    return std::string("Login timed out: no login within ") + seconds + " seconds";
}

void run_connection(Connection& connection) {
    ConnectionLoopState state;
    connection.video_window_open = false;

    // The login's messages each get the handshake's time, and all of them the login's
    // deadline; after it, the keep-alive limit.
    bound_transport(connection, connection.handshake_timeout_ms);
    Transport& transport = *connection.transport;
    transport.deadline = connection.login_deadline;
    ViewErrorReport errors(*connection.view);
    if (!perform_handshake(transport, errors, connection.handshake_timeout_ms)) {
        if (!transport_cancelled(transport) && transport_past_deadline(transport)) {
            connection.view->on_connect_error(login_timeout_text(connection.login_timeout_ms),
                                              "Error");
        }
        return;
    }
    ViewPasswordPrompt prompt(*connection.view, transport);
    std::string protocol_error;
    if (!authenticate(transport, *connection.contact, prompt, &protocol_error)) {
        if (!protocol_error.empty()) {
            connection.view->on_protocol_error(protocol_error);
            connection.view->on_connect_error("Protocol error: " + protocol_error, "Error");
        } else if (prompt.cancelled() || transport_cancelled(transport)) {
            // A login cut short by the window's close or a cancel is no error.
        } else if (transport_past_deadline(transport)) {
            connection.view->on_connect_error(login_timeout_text(connection.login_timeout_ms),
                                              "Error");
        } else {
            // The server hung up (after a third refused password, say) or the link broke.
            connection.view->on_connect_error("Connection ended during login", "Error");
        }
        return;
    }
    transport.deadline = std::chrono::steady_clock::time_point::max();
    transport.message_timeout_ms = static_cast<int>(kKeepaliveTimeout);
    connection.view->on_logged_in();
    open_client_window(connection, state);
    state.last_keepalive_received = connection.ticks();
    publish_counters(connection);

    while (!state.quit) {
        const bool busy = run_loop_pass(connection, state);
        // A send that could not finish within the keep-alive limit loses the link as a
        // silent server does; one cut short by the window's close does not.
        if (!state.lost && connection.transport->failed &&
            !transport_cancelled(*connection.transport)) {
            report_lost(connection, state);
        }
        publish_counters(connection);
        if (!busy) {
            idle_pause(connection, state);
        }
    }

    if (state.capture) {
        audio_capture_close(std::move(state.capture));
    }
    if (state.playback) {
        audio_playback_close(std::move(state.playback));
    }
}

void connection_thread(std::unique_ptr<Connection> connection) {
    connection->active_count->fetch_add(1);
    const ContactFields contact = connection->contact->get();
    if (connection->login_timeout_ms > 0) {
        connection->login_deadline = std::chrono::steady_clock::now() +
                                     std::chrono::milliseconds(connection->login_timeout_ms);
    }
    connection->transport = resolve_and_connect(
        *connection->view, contact.host, contact.port, connection->shared->commands.close_fd(),
        connection->connect_attempt_timeout_ms, connection->login_deadline);
    if (!connection->transport && !connection->shared->commands.closing() &&
        std::chrono::steady_clock::now() >= connection->login_deadline) {
        connection->view->on_connect_error(login_timeout_text(connection->login_timeout_ms),
                                           "Error");
    }
    if (connection->transport) {
        run_connection(*connection);
        publish_counters(*connection);
        transport_close(std::move(connection->transport));
    }
    connection->shared->commands.close();
    // The login's digest left per-thread state in the crypto library; it is released
    // here, before the owner hears of the end and perhaps ends the process.
    OPENSSL_thread_stop();
    connection->view->on_ended();

    std::shared_ptr<ConnectionShared> shared = connection->shared;
    std::atomic<int>* active_count = connection->active_count;
    connection.reset();  // the view and the contact are released here
    active_count->fetch_sub(1);
    mark_ended(*shared);
}

ConnectionHandle::ConnectionHandle(std::shared_ptr<ConnectionShared> shared)
    : shared_(std::move(shared)) {}

void ConnectionHandle::post(ConnectionCommand command) const {
    if (shared_) {
        shared_->commands.post(std::move(command));
    }
}

TrafficCounters ConnectionHandle::traffic() const {
    if (!shared_) {
        return {};
    }
    return {shared_->bytes_received.load(std::memory_order_relaxed),
            shared_->bytes_sent.load(std::memory_order_relaxed)};
}

std::shared_ptr<FrameSlot> ConnectionHandle::frames() const {
    return shared_ ? shared_->frames : nullptr;
}

bool ConnectionHandle::ended() const {
    if (!shared_) {
        return true;
    }
    std::lock_guard lock(shared_->ended_mutex);
    return shared_->ended;
}

bool ConnectionHandle::wait_ended(std::chrono::milliseconds timeout) const {
    if (!shared_) {
        return true;
    }
    std::unique_lock lock(shared_->ended_mutex);
    return shared_->ended_changed.wait_for(lock, timeout, [this] { return shared_->ended; });
}

ConnectionHandle start_connection(ContactPtr contact, std::shared_ptr<ConnectionView> view,
                                  AudioBackend& backend, std::atomic<int>& active_count,
                                  ConnectionOptions options) {
    auto connection = std::make_unique<Connection>();
    connection->contact = std::move(contact);
    connection->view = std::move(view);
    connection->audio = &backend;
    connection->active_count = &active_count;
    connection->shared = std::make_shared<ConnectionShared>();
    connection->ticks = options.ticks ? std::move(options.ticks) : system_ticks();
    connection->idle = options.idle;
    connection->handshake_timeout_ms = options.handshake_timeout_ms;
    connection->login_timeout_ms = options.login_timeout_ms;
    connection->connect_attempt_timeout_ms = options.connect_attempt_timeout_ms;
    connection->decode_frames = options.decode_frames;
    std::shared_ptr<ConnectionShared> shared = connection->shared;
    try {
        std::thread(connection_thread, std::move(connection)).detach();
    } catch (const std::system_error&) {
        // No thread: the record is gone with it and nothing happens.
        mark_ended(*shared);
    }
    return ConnectionHandle(std::move(shared));
}

}  // namespace vantik
