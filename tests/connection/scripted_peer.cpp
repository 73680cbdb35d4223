/*
 * Plays the server side of one test connection. The constructor opens a listening socket on the
 * given address with a port the system picks, and accept() takes one client and wraps it in a
 * Transport. The send, receive and expect calls then go through that Transport's framing. accept()
 * must succeed first: receive, send and send_raw return nullopt or false without a Transport,
 * while expect_silence, expect_closed and transport() dereference it directly. login and
 * login_with_password chain expect and send, so the first mismatch stops the script.
 */
#include "connection/scripted_peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/protocol/handshake.h"

namespace vantik::testing {

ScriptedPeer::ScriptedPeer() : ScriptedPeer(ipv4_address(INADDR_LOOPBACK)) {}

ScriptedPeer::ScriptedPeer(const IpAddress& address) : address_(address) {
    listen_fd_ = socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage local{};
    // Port 0 lets the system choose a free port; getsockname below reads the chosen port back so
    // port() can hand it to the client under test.
    socklen_t length = to_socket_address(address, 0, local);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&local), length);
    listen(listen_fd_, 4);
    length = sizeof local;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&local), &length);
    from_socket_address(reinterpret_cast<sockaddr&>(local), &port_);
}

ScriptedPeer::~ScriptedPeer() {
    close();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
    }
}

bool ScriptedPeer::accept(std::chrono::milliseconds timeout) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    // poll returns 1 only when the listening socket is readable, so both a time-out (0) and a poll
    // error (-1) count as no client.
    if (poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) {
        return false;
    }
    const int sock = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) {
        return false;
    }
    transport_ = transport_adopt(sock, address_, port_);
    return transport_ != nullptr;
}

bool ScriptedPeer::login() {
    return expect(kClassConn, kKindPrev) && send(kClassConn, kKindMedv) &&
           expect(kClassAuth, kKindAuRq) && send(kClassAuth, kKindGran);
}

bool ScriptedPeer::login_with_password(const std::string& password) {
    // A fixed challenge makes the expected response depend only on the password.
    const Challenge challenge{1, 2, 3, 4, 5, 6, 7, 8};
    Message response;
    if (!(expect(kClassConn, kKindPrev) && send(kClassConn, kKindMedv) &&
          expect(kClassAuth, kKindAuRq) &&
          send(kClassAuth, kKindChal, build_challenge(challenge)) &&
          expect(kClassAuth, kKindResp, &response))) {
        return false;
    }
    const auto wanted = auth_response(password, std::span<const std::uint8_t, 8>(challenge));
    // The client's payload is compared with the response computed here from the same password and
    // challenge; on a mismatch the client is sent a refusal before the script fails.
    if (response.payload != std::vector<std::uint8_t>(wanted.begin(), wanted.end())) {
        send(kClassAuth, kKindDeny);
        return false;
    }
    return send(kClassAuth, kKindGran);
}

std::optional<Message> ScriptedPeer::receive(std::chrono::milliseconds timeout) {
    // The loop repeats only after a skipped keep-alive, and each pass waits the full timeout
    // again, so steady keep-alives can stretch the total wait.
    for (;;) {
        if (!transport_ ||
            !transport_wait_readable(*transport_, static_cast<int>(timeout.count()))) {
            return std::nullopt;
        }
        Message message;
        if (!receive_message(*transport_, message)) {
            return std::nullopt;
        }
        if (!(skip_keepalives && message.class_code == kClassAux &&
              message.kind_code == kKindKpAl)) {
            return message;
        }
    }
}

bool ScriptedPeer::expect(FourCC class_code, FourCC kind_code, Message* out,
                          std::chrono::milliseconds timeout) {
    std::optional<Message> message = receive(timeout);
    // A message of another class or kind is still consumed; the caller only sees false.
    if (!message || message->class_code != class_code || message->kind_code != kind_code) {
        return false;
    }
    if (out != nullptr) {
        *out = std::move(*message);
    }
    return true;
}

bool ScriptedPeer::expect_silence(std::chrono::milliseconds quiet) {
    return !transport_wait_readable(*transport_, static_cast<int>(quiet.count()));
}

bool ScriptedPeer::expect_closed(std::chrono::milliseconds timeout) {
    if (!transport_wait_readable(*transport_, static_cast<int>(timeout.count()))) {
        return false;
    }
    std::uint8_t byte = 0;
    // MSG_PEEK leaves the byte in place; recv returns 0 only at an orderly end of stream, while a
    // pending byte (1) or an error (-1) means not closed.
    return recv(transport_->sock, &byte, 1, MSG_PEEK) == 0;
}

bool ScriptedPeer::send(FourCC class_code, FourCC kind_code,
                        std::span<const std::uint8_t> payload) {
    return transport_ && send_message(*transport_, OutgoingMessage{class_code, kind_code, payload});
}

bool ScriptedPeer::send_text(FourCC class_code, FourCC kind_code, const std::string& text) {
    return send(class_code, kind_code, build_text(text));
}

bool ScriptedPeer::send_raw(std::span<const std::uint8_t> bytes) {
    // Succeeds only when one send call takes the whole buffer; MSG_NOSIGNAL turns a write to a
    // closed link into an error instead of SIGPIPE.
    return transport_ && ::send(transport_->sock, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
}

void ScriptedPeer::close() {
    if (transport_) {
        // The moved-from pointer is left empty, so later sends and receives fail and a second
        // close, as from the destructor, does nothing.
        transport_close(std::move(transport_));
    }
}

std::string describe(const Message& message) {
    return fourcc_text(message.class_code) + "/" + fourcc_text(message.kind_code);
}

}  // namespace vantik::testing
