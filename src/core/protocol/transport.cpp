#include "core/protocol/transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "core/protocol/byte_order.h"

namespace vantik {

namespace {

// The header and the payload leave in separate sends; without TCP_NODELAY Nagle's
// algorithm and delayed acknowledgements could hold the payload back. It fails
// harmlessly on sockets that are not TCP (test socket pairs).
void set_no_delay(int sock) {
    int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

using Clock = std::chrono::steady_clock;

// A transport whose waits watch its cancel descriptor, a message time limit or a deadline.
bool bounded(const Transport& transport) {
    return transport.cancel_fd >= 0 || transport.message_timeout_ms > 0 ||
           transport.deadline != Clock::time_point::max();
}

Clock::time_point message_deadline(const Transport& transport) {
    const Clock::time_point own =
        transport.message_timeout_ms > 0
            ? Clock::now() + std::chrono::milliseconds(transport.message_timeout_ms)
            : Clock::time_point::max();
    return std::min(own, transport.deadline);
}

// Waits until `sock` is ready for `events` (or has an error or end of stream, which the
// next call then reports). False when `cancel_fd` (if not -1) becomes readable first or
// `deadline` passes.
bool wait_ready(int sock, short events, int cancel_fd, Clock::time_point deadline) {
    for (;;) {
        int milliseconds = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            milliseconds = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
        }
        pollfd fds[2] = {{sock, events, 0}, {cancel_fd, POLLIN, 0}};
        const nfds_t count = cancel_fd >= 0 ? 2 : 1;
        const int ready = ::poll(fds, count, milliseconds);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (count == 2 && fds[1].revents != 0) {
            return false;
        }
        if (fds[0].revents != 0) {
            return true;
        }
        if (milliseconds == 0) {
            return false;  // the deadline has passed
        }
    }
}

// Sends n bytes in calls of at most kMaxChunk bytes. Every accepted byte is counted
// at once, so the bytes of a transfer that fails half-way stay counted. A bounded
// transport waits for room in the socket with its cancel descriptor and `deadline`.
bool send_all(Transport& transport, const std::uint8_t* data, std::size_t n,
              Clock::time_point deadline) {
    const bool wait_first = bounded(transport);
    const int flags = MSG_NOSIGNAL | (wait_first ? MSG_DONTWAIT : 0);
    std::size_t moved = 0;
    while (moved < n) {
        if (wait_first && !wait_ready(transport.sock, POLLOUT, transport.cancel_fd, deadline)) {
            return false;
        }
        std::size_t step = std::min(n - moved, kMaxChunk);
        ssize_t result = ::send(transport.sock, data + moved, step, flags);
        if (result < 0 && (errno == EINTR || (wait_first && errno == EAGAIN))) {
            continue;
        }
        if (result <= 0) {
            return false;
        }
        transport.bytes_sent += static_cast<std::uint32_t>(result);
        moved += static_cast<std::size_t>(result);
    }
    return true;
}

// The connection of a non-blocking socket: waits for it, then takes its outcome.
bool finish_connect(int sock, int cancel_fd, int timeout_ms) {
    const Clock::time_point deadline = timeout_ms < 0
                                           ? Clock::time_point::max()
                                           : Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!wait_ready(sock, POLLOUT, cancel_fd, deadline)) {
        return false;
    }
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// Takes up to `n` bytes (at most kMaxChunk) without waiting and counts them: the bytes
// taken, 0 when none wait, -1 at the end of the stream or on an error.
long receive_some(Transport& transport, std::uint8_t* data, std::size_t n) {
    for (;;) {
        const ssize_t result = ::recv(transport.sock, data, std::min(n, kMaxChunk), MSG_DONTWAIT);
        if (result > 0) {
            transport.bytes_received += static_cast<std::uint32_t>(result);
            return result;
        }
        if (result == 0) {
            return -1;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

// The header is whole: checks it and makes room for the payload. False when the stream is
// out of step or the payload is refused.
bool take_header(const Transport& transport, MessageReader& reader) {
    const std::uint8_t* header = reader.header;
    // A wrong magic or sequence means the stream is out of step; nothing more is read.
    if (load_be32(header) != kMessageMagic ||
        load_le32(header + 12) != transport.receive_sequence) {
        return false;
    }
    reader.class_code = load_be32(header + 4);
    reader.kind_code = load_be32(header + 8);
    reader.length = load_le32(header + 16);
    reader.uncompressed_length = load_le32(header + 20);
    // Refused before allocating: a peer must not make us allocate gigabytes.
    if (reader.length > transport.max_payload ||
        reader.uncompressed_length > transport.max_payload ||
        (reader.uncompressed_length != 0 && transport.refuse_compressed)) {
        return false;
    }
    // Nor may a message of a kind that is always small make us inflate megabytes: it is
    // read past and dropped, and the link goes on.
    if (transport.payload_limit) {
        const std::uint32_t limit = transport.payload_limit(reader.class_code, reader.kind_code);
        reader.skipping = reader.length > limit || reader.uncompressed_length > limit;
    }
    if (!reader.skipping) {
        try {
            reader.body.resize(reader.length);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    return true;
}

// The payload is whole: the message as the rest of the system sees it, empty for one read
// past. False on bad zlib data.
bool finish_message(MessageReader& reader, Message& out) {
    Message message;
    if (!reader.skipping) {
        message.class_code = reader.class_code;
        message.kind_code = reader.kind_code;
        if (reader.uncompressed_length == 0) {
            message.payload = std::move(reader.body);
        } else {
            // Accepted with the size zlib reports, as long as it fits the header's size.
            try {
                message.payload.resize(reader.uncompressed_length);
            } catch (const std::bad_alloc&) {
                return false;
            }
            uLongf unpacked = reader.uncompressed_length;
            if (uncompress(message.payload.data(), &unpacked, reader.body.data(), reader.length) !=
                Z_OK) {
                return false;
            }
            message.payload.resize(unpacked);
        }
    }
    out = std::move(message);
    return true;
}

}  // namespace

std::unique_ptr<Transport> transport_connect(const IpAddress& address, int port, int cancel_fd,
                                             int timeout_ms) {
    sockaddr_storage peer{};
    const socklen_t peer_length = to_socket_address(address, port, peer);
    if (peer_length == 0) {
        return nullptr;
    }
    // Connected without blocking, so the wait can watch the cancel descriptor; the
    // socket blocks again afterwards, as its users expect.
    int sock = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (sock < 0) {
        return nullptr;
    }
    int result = ::connect(sock, reinterpret_cast<const sockaddr*>(&peer), peer_length);
    bool connected = result == 0 || ((errno == EINPROGRESS || errno == EINTR) &&
                                     finish_connect(sock, cancel_fd, timeout_ms));
    if (!connected || ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(sock);
        return nullptr;
    }
    return transport_adopt(sock, address, port);
}

std::unique_ptr<Transport> transport_adopt(int sock, const IpAddress& address, int port) {
    set_no_delay(sock);
    auto transport = std::make_unique<Transport>();
    transport->sock = sock;
    transport->address = address;
    transport->port = port;
    return transport;
}

void transport_close(std::unique_ptr<Transport> transport) {
    if (!transport) {
        return;
    }
    ::shutdown(transport->sock, SHUT_WR);
    ::close(transport->sock);
}

bool transport_wait_readable(const Transport& transport, int milliseconds) {
    constexpr int kLongestWait = 2147483;
    milliseconds = std::clamp(milliseconds, 0, kLongestWait);
    return wait_ready(
        transport.sock, POLLIN, transport.cancel_fd,
        std::min(transport.deadline, Clock::now() + std::chrono::milliseconds(milliseconds)));
}

bool transport_past_deadline(const Transport& transport) {
    return Clock::now() >= transport.deadline;
}

bool transport_cancelled(const Transport& transport) {
    if (transport.cancel_fd < 0) {
        return false;
    }
    pollfd entry{transport.cancel_fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

bool send_message(Transport& transport, const OutgoingMessage& message) {
    if (message.payload.size() > UINT32_MAX) {
        return false;  // cannot be framed
    }
    auto length = static_cast<std::uint32_t>(message.payload.size());
    const std::uint8_t* body = message.payload.data();
    std::uint32_t body_length = length;
    std::uint32_t uncompressed_length = 0;

    // Compression is kept only when it saves at least one byte: the output buffer is
    // one byte shorter than the payload, and zlib fails when the result does not fit.
    std::unique_ptr<std::uint8_t[]> scratch;
    if (transport.compression_off == 0 && length >= kCompressFrom) {
        scratch.reset(new (std::nothrow) std::uint8_t[length - 1]);
        uLongf packed = length - 1;
        if (scratch && compress2(scratch.get(), &packed, body, length, 6) == Z_OK) {
            body = scratch.get();
            body_length = static_cast<std::uint32_t>(packed);
            uncompressed_length = length;
        }
    }

    std::uint8_t header[kHeaderSize];
    store_be32(header, kMessageMagic);
    store_be32(header + 4, message.class_code);
    store_be32(header + 8, message.kind_code);
    store_le32(header + 12, transport.send_sequence);
    store_le32(header + 16, body_length);
    store_le32(header + 20, uncompressed_length);

    const Clock::time_point deadline = message_deadline(transport);
    if (!send_all(transport, header, kHeaderSize, deadline) ||
        !send_all(transport, body, body_length, deadline)) {
        transport.failed = true;
        return false;
    }
    ++transport.send_sequence;
    return true;
}

ReceiveStep receive_step(Transport& transport, MessageReader& reader, Message& out,
                         std::size_t budget) {
    const auto fail = [&] {
        reader = MessageReader{};
        out = Message{};
        transport.failed = true;
        return ReceiveStep::failed;
    };
    std::size_t moved = 0;
    for (;;) {
        const bool header_whole = reader.header_received == kHeaderSize;
        if (header_whole && reader.body_received == reader.length) {
            if (!finish_message(reader, out)) {
                return fail();
            }
            ++transport.receive_sequence;
            reader = MessageReader{};
            return ReceiveStep::complete;
        }
        if (moved >= budget) {
            break;
        }
        long got = 0;
        if (!header_whole) {
            got = receive_some(transport, reader.header + reader.header_received,
                               kHeaderSize - reader.header_received);
        } else if (reader.skipping) {
            std::uint8_t scratch[kMaxChunk];
            got = receive_some(
                transport, scratch,
                std::min<std::size_t>(reader.length - reader.body_received, sizeof scratch));
        } else {
            got = receive_some(transport, reader.body.data() + reader.body_received,
                               reader.length - reader.body_received);
        }
        if (got < 0) {
            return fail();
        }
        if (got == 0) {
            break;
        }
        if (reader.deadline == Clock::time_point{}) {
            reader.deadline = message_deadline(transport);
        }
        moved += static_cast<std::size_t>(got);
        if (!header_whole) {
            reader.header_received += static_cast<std::size_t>(got);
            if (reader.header_received == kHeaderSize && !take_header(transport, reader)) {
                return fail();
            }
        } else {
            reader.body_received += static_cast<std::size_t>(got);
        }
    }
    if (reader.started() && Clock::now() >= reader.deadline) {
        return fail();
    }
    return ReceiveStep::pending;
}

bool receive_message(Transport& transport, Message& out) {
    out = Message{};
    MessageReader reader;
    reader.deadline = message_deadline(transport);
    for (;;) {
        switch (receive_step(transport, reader, out, SIZE_MAX)) {
            case ReceiveStep::complete:
                return true;
            case ReceiveStep::failed:
                return false;
            case ReceiveStep::pending:
                break;
        }
        if (!wait_ready(transport.sock, POLLIN, transport.cancel_fd, reader.deadline)) {
            out = Message{};
            transport.failed = true;
            return false;
        }
    }
}

bool send_simple_message(Transport& transport, FourCC class_code, FourCC kind_code) {
    return send_message(transport, OutgoingMessage{class_code, kind_code, {}});
}

}  // namespace vantik
