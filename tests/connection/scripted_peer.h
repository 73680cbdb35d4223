#pragma once
// A camera server played by a test: listens on 127.0.0.1 (or another loopback address such
// as ::1), accepts one client, and sends and expects messages one by one through the real
// framing, so a test states the exact conversation. Also shared by the command-line client's
// tests.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/protocol/catalogue.h"
#include "core/protocol/transport.h"

namespace vantik::testing {

class ScriptedPeer {
public:
    ScriptedPeer();
    explicit ScriptedPeer(const IpAddress& address);
    ~ScriptedPeer();

    int port() const { return port_; }
    // Accepts the client; false when none came in time.
    bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Answers the hello and grants access without a challenge.
    bool login();
    // A challenge answered with the MD5 response for `password`, then access granted.
    bool login_with_password(const std::string& password);

    // The next message, or nullopt on time-out or a failed receive.
    std::optional<Message> receive(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // True when the next message has this class and kind (payload in *out when given).
    bool expect(FourCC class_code, FourCC kind_code, Message* out = nullptr,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // True when nothing arrives within `quiet`.
    bool expect_silence(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
    // True when the client has closed the link (end of stream) within the time-out.
    bool expect_closed(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    bool send(FourCC class_code, FourCC kind_code, std::span<const std::uint8_t> payload = {});
    bool send_text(FourCC class_code, FourCC kind_code, const std::string& text);
    // Bytes straight onto the socket, past the framing.
    bool send_raw(std::span<const std::uint8_t> bytes);
    // Closes the peer's end of the link.
    void close();

    Transport& transport() { return *transport_; }

    // When set, receive() passes over the client's keep-alives (for clients on the real
    // clock, whose keep-alives come when they come).
    bool skip_keepalives = false;

private:
    IpAddress address_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::unique_ptr<Transport> transport_;
};

// The class and kind of a message as text, for failure output ("VidS/Fram").
std::string describe(const Message& message);

}  // namespace vantik::testing
