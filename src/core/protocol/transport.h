#pragma once
// One TCP link to a camera server (or, on the server, to one client): framing of each
// message behind a 24-byte header, per-direction sequence numbers, zlib compression of
// payloads from 80 bytes, no socket call over 3000 bytes, and the two byte counters.
// A Transport is used by one thread at a time; nothing here locks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/protocol/fourcc.h"
#include "platform/ip_address.h"

namespace vantik {

inline constexpr std::uint32_t kMessageMagic = 0x566E7432;  // "Vnt2"
inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kMaxChunk = 3000;
inline constexpr std::uint32_t kCompressFrom = 80;
// Largest payload_length or uncompressed_length accepted from a peer. The largest
// legitimate payload is one JPEG frame; anything above is refused before allocating.
inline constexpr std::uint32_t kMaxPayload = 64u * 1024u * 1024u;

struct Transport {
    int sock = -1;
    int compression_off = 0;  // non-zero: never compress outgoing payloads
    IpAddress address;        // the peer's
    int port = 0;             // the peer's
    std::uint32_t bytes_received = 0;
    std::uint32_t bytes_sent = 0;
    std::uint32_t receive_sequence = 0;
    std::uint32_t send_sequence = 0;
    // Largest payload accepted from this peer, compressed or not; a side that knows its
    // peer only sends small messages lowers it.
    std::uint32_t max_payload = kMaxPayload;
    // When set, the largest payload of each class and kind, compressed or not; checked
    // with the header. A larger message is read past without being stored or inflated
    // and received as an empty Message (class and kind 0), which no handler takes.
    std::function<std::uint32_t(FourCC class_code, FourCC kind_code)> payload_limit;
    // Bounds of the blocking calls. When either is set, every wait of send_message and
    // receive_message (and transport_wait_readable) also watches `cancel_fd`, and fails
    // at once when it is readable; and each whole message must be sent or received
    // within `message_timeout_ms` of its first byte (0: no limit). With neither, the calls
    // block as the socket's own options say.
    int cancel_fd = -1;
    int message_timeout_ms = 0;
    // No wait of the blocking calls goes past this moment (an overall deadline, such as the
    // login's); max(): none.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Set once a send or receive failed: the stream is out of step, the link unusable.
    bool failed = false;
    // A side that knows its peer sends only short plain messages (a server before the
    // login) sets it: a compressed payload then fails the receive before it is inflated.
    bool refuse_compressed = false;
};

// A message as the rest of the system sees it, without its header. A received message
// owns its payload, already decompressed.
struct Message {
    FourCC class_code = 0;
    FourCC kind_code = 0;
    std::vector<std::uint8_t> payload;

    std::uint32_t payload_length() const { return static_cast<std::uint32_t>(payload.size()); }
};

// An outgoing message: the caller keeps the payload; send_message only reads it.
struct OutgoingMessage {
    FourCC class_code = 0;
    FourCC kind_code = 0;
    std::span<const std::uint8_t> payload;
};

// Connects to an IPv4 or IPv6 address and port; null on failure. The wait for the
// connection ends early when `cancel_fd` (if not -1) becomes readable, or after
// `timeout_ms` (-1: the system's own limit).
std::unique_ptr<Transport> transport_connect(const IpAddress& address, int port, int cancel_fd = -1,
                                             int timeout_ms = -1);
// Wraps an already connected stream socket (the server's accepted sockets, test pairs)
// and sets TCP_NODELAY on it, as transport_connect does. The Transport owns the socket
// from here on.
std::unique_ptr<Transport> transport_adopt(int sock, const IpAddress& address, int port);
// Shuts the sending direction down and closes the socket. Null does nothing.
void transport_close(std::unique_ptr<Transport> transport);
// True when data or an end of stream waits on the socket within `milliseconds`
// (0 polls). A time-out, an error and a readable cancel_fd are all false.
bool transport_wait_readable(const Transport& transport, int milliseconds);
// True when the transport's cancel_fd is readable: every blocking call now fails.
bool transport_cancelled(const Transport& transport);
// True when the transport's deadline has passed: every blocking call now fails.
bool transport_past_deadline(const Transport& transport);
// Frames and sends one message; true when every byte was accepted by the socket. A
// payload of 80 bytes or more is sent zlib-compressed when compression_off is 0 and
// that saves at least one byte. A failed send keeps send_sequence; bytes that did leave
// stay counted in bytes_sent. A closed peer never raises SIGPIPE.
bool send_message(Transport& transport, const OutgoingMessage& message);
// Receives one whole message, blocking. False on a closed or failed socket, wrong magic,
// unexpected sequence, a length above max_payload, a compressed payload when
// refuse_compressed is set, bad zlib data, a cancel or the message's time limit; then `out`
// is empty
// and receive_sequence is unchanged. A compressed payload is always decompressed, whatever
// compression_off says; it is taken at the size zlib reports when that is no larger than
// the header's uncompressed length.
bool receive_message(Transport& transport, Message& out);
// A message being received in steps: what has arrived of it so far.
struct MessageReader {
    std::uint8_t header[kHeaderSize] = {};
    std::size_t header_received = 0;
    FourCC class_code = 0;
    FourCC kind_code = 0;
    std::uint32_t length = 0;               // of the payload as it travels
    std::uint32_t uncompressed_length = 0;  // 0: not compressed
    bool skipping = false;                  // over its kind's limit: read past, not kept
    std::vector<std::uint8_t> body;         // the payload as it travels, while kept
    std::size_t body_received = 0;
    // The message must be whole by then: set from message_timeout_ms (and the transport's
    // deadline) when its first byte arrives, unless already set.
    std::chrono::steady_clock::time_point deadline{};

    bool started() const { return header_received > 0; }
};

enum class ReceiveStep { complete, pending, failed };

// Takes what the socket holds of the next message without waiting, up to `budget` bytes:
// complete (then `out` holds the message and `reader` starts afresh), pending (more is to
// come; call again when the socket is readable) or failed, for every reason
// receive_message fails, and when the message is not whole by its deadline. A caller that
// has other work between the steps (the connection loop) never blocks in a receive.
ReceiveStep receive_step(Transport& transport, MessageReader& reader, Message& out,
                         std::size_t budget = 256u * 1024u);

// A message without payload.
bool send_simple_message(Transport& transport, FourCC class_code, FourCC kind_code);

}  // namespace vantik
